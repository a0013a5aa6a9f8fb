// The heat map's layout for the plot's size: the columns its bands stand in, the ticks of each
// band, and its moon marks, thinned so that no two labels touch and no marks heap up.

#include "nightscharts.h"

#include "timemodel.h"

#include <QFontMetrics>
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <unordered_map>
#include <vector>

namespace kyrane {

namespace {

constexpr double SecondsPerDay = 86400;

} // namespace

double MonthTicker::getTickStep(const QCPRange&)
{
    return 30 * SecondsPerDay; // only its order of size: the ticks are the months' first days
}

int MonthTicker::getSubTickCount(double)
{
    return 0;
}

QString MonthTicker::getTickLabel(double tick, const QLocale&, QChar, int)
{
    int y = 0, m = 0, d = 0;
    civilFromDays(static_cast<std::int64_t>(std::floor(tick / SecondsPerDay + 0.5)), y, m, d);
    return QLocale::c().monthName(m, QLocale::ShortFormat);
}

QVector<double> MonthTicker::createTickVector(double, const QCPRange& range)
{
    QVector<double> ticks;
    int y = 0, m = 0, d = 0;
    civilFromDays(static_cast<std::int64_t>(std::floor(range.lower / SecondsPerDay)), y, m, d);
    // Every month over a year or less, every other month beyond, unless told.
    const int step = m_every > 0 ? m_every : range.size() > 400 * SecondsPerDay ? 2 : 1;
    for (int k = 0; k < 400; ++k) {
        const double key = double(daysFromCivil(y, m, 1)) * SecondsPerDay;
        if (key > range.upper)
            break;
        if (key >= range.lower && (m - 1) % step == 0)
            ticks.push_back(key);
        if (++m > 12) {
            m = 1;
            ++y;
        }
    }
    return ticks;
}

TimeOfNightTicker::TimeOfNightTicker()
{
    setTickStep(1); // hour
    setScaleStrategy(QCPAxisTickerFixed::ssMultiples);
}

void TimeOfNightTicker::setLimits(double minStep, double edge)
{
    m_minStep = minStep;
    m_edge = edge;
}

double TimeOfNightTicker::getTickStep(const QCPRange& range)
{
    const double step = QCPAxisTickerFixed::getTickStep(range);
    if (step >= m_minStep)
        return step;
    for (const double hours : { 1.0, 2.0, 3.0, 4.0, 6.0 })
        if (hours >= m_minStep)
            return hours;
    return 12;
}

QVector<double> TimeOfNightTicker::createTickVector(double tickStep, const QCPRange& range)
{
    QVector<double> ticks = QCPAxisTickerFixed::createTickVector(tickStep, range);
    if (m_edge > 0)
        ticks.removeIf(
            [&](double t) { return t < range.lower + m_edge || t > range.upper - m_edge; });
    return ticks;
}

QString TimeOfNightTicker::getTickLabel(double tick, const QLocale&, QChar, int)
{
    return QString::fromStdString(timeOfNightText(tick));
}

void NightsHeatMap::placeBands(int columns)
{
    // The years down each column, then across; every band's y axis in one line with the
    // others', the first row's tops and the last row's bottoms in line with the scale's ends.
    const int n = int(m_plots.size());
    const int rows = (n + columns - 1) / columns;
    for (const BandPlot& band : m_plots)
        m_bandLayout->take(band.rect);
    m_bandLayout->simplify();
    for (int i = 0; i < n; ++i) {
        const int row = i % rows;
        QCPAxisRect* rect = m_plots[std::size_t(i)].rect;
        m_bandLayout->addElement(row, i / rows, rect);
        rect->setAutoMargins(QCP::msAll);
        rect->setMarginGroup(QCP::msAll, nullptr);
        rect->setMarginGroup(QCP::msLeft | QCP::msRight, m_sides);
        if (row == 0)
            rect->setMarginGroup(QCP::msTop, m_ends);
        if (row == rows - 1)
            rect->setMarginGroup(QCP::msBottom, m_ends);
        // The dates under the last band of each column (months line up in every band), the
        // days of a few weeks under every band; the axis title under the middle column (a
        // narrow band's would run out of the picture), the first of two.
        const bool last = row == rows - 1 || i == n - 1;
        QCPAxis* x = rect->axis(QCPAxis::atBottom);
        x->setTickLabels(last || (m_byYear && !m_months));
        x->setLabel(!last || i / rows != (columns - 1) / 2 ? QString()
                : m_byYear ? QObject::tr("Local date of the evening, one band a year")
                           : QObject::tr("Local date of the evening"));
    }
    m_scale->setMarginGroup(QCP::msTop | QCP::msBottom, m_ends);
    m_columns = columns;
}

int NightsHeatMap::layOut(const QSize& size)
{
    // The layout alone, without drawing: the bands' sizes for what they show.
    QCPLayoutGrid* layout = m_plot->plotLayout();
    layout->setOuterRect(QRect(QPoint(0, 0), size));
    layout->update(QCPLayoutElement::upPreparation);
    layout->update(QCPLayoutElement::upMargins);
    layout->update(QCPLayoutElement::upLayout);
    int lowest = std::numeric_limits<int>::max();
    for (const BandPlot& band : m_plots)
        lowest = std::min(lowest, band.rect->height());
    return lowest;
}

void NightsHeatMap::fit()
{
    const QSize size = m_plot->size();
    const int n = int(m_plots.size());
    if (size.isEmpty() || n == 0)
        return;
    // The fewest columns that keep every band MinBandHeight high, then the fewest that fill
    // its rows.
    int columns = 1;
    placeBands(columns);
    int lowest = layOut(size);
    while (lowest < MinBandHeight && columns < n) {
        placeBands(++columns);
        lowest = layOut(size);
    }
    const int needed = (n + columns - 1) / columns; // rows
    if (const int even = (n + needed - 1) / needed; even != columns) {
        placeBands(even);
        lowest = layOut(size);
    }
    const int rows = (n + m_columns - 1) / m_columns;
    // The last band of a short column keeps the height of its row: its dates go in the empty
    // cell below it.
    if (n % rows != 0 && rows > 1 && !(m_byYear && !m_months)) {
        QCPAxisRect* last = m_plots.back().rect;
        last->setAutoMargins(QCP::msLeft | QCP::msRight | QCP::msTop);
        last->setMargins(QMargins(0, 0, 0, m_plots.front().rect->margins().bottom()));
        lowest = layOut(size);
    }

    // The same hours on every band, as many as the lowest holds.
    const double hoursPerPixel = (ToHour - FromHour) / std::max(lowest, 1);
    for (BandPlot& band : m_plots) {
        const QCPAxis* y = band.rect->axis(QCPAxis::atLeft);
        const QCPAxis* x = band.rect->axis(QCPAxis::atBottom);
        const QFontMetrics metrics(y->tickLabelFont());
        // Hour labels with a gap between them, none reaching into the band above or below.
        band.hours->setLimits((metrics.height() + 6) * hoursPerPixel,
            rows > 1 ? (metrics.height() / 2.0 + 2) * hoursPerPixel : 0);
        const QFontMetrics dateMetrics(x->tickLabelFont());
        const double width = std::max(band.rect->width(), 1);
        if (auto months = band.dates.dynamicCast<MonthTicker>()) {
            const double monthWidth = width * 30.44 * SecondsPerDay / x->range().size();
            const double label = dateMetrics.horizontalAdvance(QStringLiteral("May")) + 10;
            int every = 12;
            for (const int m : { 1, 2, 3, 4, 6 })
                if (m * monthWidth >= label) {
                    every = m;
                    break;
                }
            months->setEvery(every == 1 ? 0 : every);
        } else if (auto dates = band.dates.dynamicCast<QCPAxisTickerDateTime>()) {
            const double label =
                dateMetrics.horizontalAdvance(dates->dateTimeFormat() + QStringLiteral("MM"));
            dates->setTickCount(std::clamp(int(width / (2 * label)), 2, 6));
        }
        fitMarks(band);
    }
}

void NightsHeatMap::fitMarks(BandPlot& band)
{
    // A mark at most an hour of the band high and three evenings wide; taken in date
    // order, each kept only as far as three quarters of its size (and a few pixels) from every
    // mark kept before it, rises and sets alike: marks may touch, as those of evenings a few
    // minutes apart do on a year's band, but never heap up into a line.
    const QCPAxis* x = band.rect->axis(QCPAxis::atBottom);
    const QCPAxis* y = band.rect->axis(QCPAxis::atLeft);
    const double hour = band.rect->height() / (ToHour - FromHour);
    const double evening = band.rect->width() * SecondsPerDay / x->range().size();
    const int size = std::clamp(int(std::min(hour, 3 * evening)), 3, int(MoonMarkSize));
    band.moonRise->setScatterStyle(
        QCPScatterStyle(QCPScatterStyle::ssCircle, MarkRim, MoonriseFill, size));
    band.moonSet->setScatterStyle(
        QCPScatterStyle(QCPScatterStyle::ssCircle, MarkRim, MoonsetFill, size));
    const double spacing = std::max(MoonMarkSpacing * size, 4.0);
    const auto rises = qsizetype(band.rises.size());
    const auto total = rises + qsizetype(band.sets.size());
    const auto mark = [&](qsizetype i) -> const QCPGraphData& {
        return i < rises ? band.rises[i] : band.sets[i - rises];
    };
    std::vector<qsizetype> order(static_cast<std::size_t>(total));
    for (qsizetype i = 0; i < total; ++i)
        order[std::size_t(i)] = i;
    std::stable_sort(order.begin(), order.end(),
        [&](qsizetype a, qsizetype b) { return mark(a).key < mark(b).key; });
    // The kept marks by square of `spacing` pixels: a mark too near one kept is in its square
    // or in one next to it.
    std::unordered_map<std::int64_t, std::vector<QPointF>> squares;
    const auto square = [](std::int64_t column, std::int64_t row) {
        return column * 0x100000000LL + row;
    };
    std::vector<bool> kept(std::size_t(total), false);
    for (const qsizetype i : order) {
        const QPointF at(x->coordToPixel(mark(i).key), y->coordToPixel(mark(i).value));
        const auto column = static_cast<std::int64_t>(std::floor(at.x() / spacing));
        const auto row = static_cast<std::int64_t>(std::floor(at.y() / spacing));
        bool near = false;
        for (std::int64_t c = column - 1; c <= column + 1 && !near; ++c)
            for (std::int64_t r = row - 1; r <= row + 1 && !near; ++r) {
                const auto found = squares.find(square(c, r));
                if (found == squares.end())
                    continue;
                for (const QPointF& other : found->second)
                    near = near || std::hypot(other.x() - at.x(), other.y() - at.y()) < spacing;
            }
        if (near)
            continue;
        kept[std::size_t(i)] = true;
        squares[square(column, row)].push_back(at);
    }
    QVector<QCPGraphData> keptRises, keptSets;
    for (qsizetype i = 0; i < total; ++i)
        if (kept[std::size_t(i)])
            (i < rises ? keptRises : keptSets).push_back(mark(i));
    band.moonRise->data()->set(keptRises, false);
    band.moonSet->data()->set(keptSets, false);
}

} // namespace kyrane
