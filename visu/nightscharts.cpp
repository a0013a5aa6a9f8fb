#include "nightscharts.h"

#include "nightclear.h"

#include "clockaxis.h"

#include "sky.h"
#include "timemodel.h"

#include <QEvent>
#include <QPainter>
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <unordered_set>
#include <vector>

namespace kyrane {

namespace {

constexpr double SecondsPerDay = 86400;
const double NaN = std::numeric_limits<double>::quiet_NaN();

// Lines of the heat map: the sun's altitude (degrees) and how each is drawn.
struct Contour {
    double altitude;
    QColor colour;
};
const Contour contours[] = {
    { SunsetAltitude, QColor(255, 200, 80) },
    { CivilAltitude, QColor(120, 200, 255) },
    { NauticalAltitude, QColor(70, 140, 255) },
    { AstronomicalAltitude, QColor(40, 80, 230) },
};

// Calls `fit` when the plot it watches is resized, before the plot lays itself out again.
class ResizeWatch : public QObject {
public:
    ResizeWatch(QObject* plot, std::function<void()> fit)
        : QObject(plot)
        , m_fit(std::move(fit))
    {
        plot->installEventFilter(this);
    }

protected:
    bool eventFilter(QObject*, QEvent* event) override
    {
        if (event->type() == QEvent::Resize)
            m_fit();
        return false;
    }

private:
    std::function<void()> m_fit;
};

// A float's bits made an unsigned key in the order of the values.
std::uint32_t orderKey(float v)
{
    const auto bits = std::bit_cast<std::uint32_t>(v);
    return (bits & 0x80000000u) != 0 ? ~bits : bits | 0x80000000u;
}

float keyValue(std::uint32_t key)
{
    return std::bit_cast<float>((key & 0x80000000u) != 0 ? key & 0x7FFFFFFFu : ~key);
}

// The k-th smallest (from 0) of the cells `shown` takes, by radix selection on their keys: the
// count of each top half of a key finds the one that holds it, the count of each bottom half
// under that top its key. Two passes over the grid, and no copy of it.
template <typename Shown>
float kthCell(const std::vector<float>& cells, const Shown& shown, std::size_t k)
{
    std::vector<std::uint32_t> counts(1u << 16);
    const auto pick = [&counts](std::size_t& rank) {
        std::uint32_t half = 0;
        while (rank >= counts[half])
            rank -= counts[half++];
        return half;
    };
    for (const float v : cells)
        if (shown(v))
            ++counts[orderKey(v) >> 16];
    const std::uint32_t top = pick(k);
    std::fill(counts.begin(), counts.end(), 0u);
    for (const float v : cells)
        if (shown(v) && orderKey(v) >> 16 == top)
            ++counts[orderKey(v) & 0xFFFFu];
    return keyValue(top << 16 | pick(k));
}

// The range of the cells shown between two quantiles, so that a few sunlit or erased measures
// do not wash out the night's colours.
template <typename Shown>
QCPRange quantileRange(const std::vector<float>& cells, const Shown& shown, double low, double high)
{
    const auto n = std::size_t(std::count_if(cells.begin(), cells.end(), shown));
    if (n == 0)
        return QCPRange(1, 10);
    const auto at = [&](double q) {
        return double(kthCell(cells, shown, static_cast<std::size_t>(q * double(n - 1))));
    };
    double lo = at(low);
    double hi = at(high);
    if (!(hi > lo))
        hi = lo + std::max(std::abs(lo) * 0.01, 0.01);
    return QCPRange(lo, hi);
}

QCPAxisTickerDateTime* dateTicker()
{
    auto* ticker = new QCPAxisTickerDateTime;
    ticker->setDateTimeFormat(QStringLiteral("yyyy-MM-dd"));
    ticker->setDateTimeSpec(Qt::UTC);
    ticker->setTickCount(6);
    return ticker;
}

int yearOf(std::int64_t day)
{
    int y = 0, m = 0, d = 0;
    civilFromDays(day, y, m, d);
    return y;
}

// The date ticker of a band over a few weeks of each year: "23 May", the year in the band's
// title.
QCPAxisTickerDateTime* dayOfYearTicker()
{
    auto* ticker = dateTicker();
    ticker->setDateTimeFormat(QStringLiteral("d MMM"));
    return ticker;
}

} // namespace

QVector<QCPGraphData> eveningLine(std::vector<EveningValue> values, double markDays)
{
    std::stable_sort(values.begin(), values.end(),
        [](const EveningValue& a, const EveningValue& b) { return a.evening < b.evening; });
    // One value per evening (the first given), and none for an evening without one.
    std::vector<EveningValue> kept;
    for (const EveningValue& v : values) {
        if (!kept.empty() && kept.back().evening == v.evening)
            continue;
        kept.push_back(v);
    }
    QVector<QCPGraphData> points;
    std::size_t i = 0;
    while (i < kept.size()) {
        if (std::isnan(kept[i].hour)) {
            ++i;
            continue;
        }
        // A run of evenings one after the other, each with a value.
        std::size_t j = i + 1;
        while (j < kept.size() && kept[j].evening == kept[j - 1].evening + 1 &&
            !std::isnan(kept[j].hour))
            ++j;
        if (!points.isEmpty())
            points.push_back({ double(kept[i].evening) * SecondsPerDay - SecondsPerDay / 2, NaN });
        if (j == i + 1) {
            const double key = double(kept[i].evening) * SecondsPerDay;
            const double half = markDays / 2 * SecondsPerDay;
            points.push_back({ key - half, kept[i].hour });
            points.push_back({ key + half, kept[i].hour });
        } else {
            for (std::size_t k = i; k < j; ++k)
                points.push_back({ double(kept[k].evening) * SecondsPerDay, kept[k].hour });
        }
        i = j;
    }
    return points;
}

QString dayText(std::int64_t day)
{
    int y = 0, m = 0, d = 0;
    civilFromDays(day, y, m, d);
    return QStringLiteral("%1-%2-%3")
        .arg(y, 4, 10, QLatin1Char('0'))
        .arg(m, 2, 10, QLatin1Char('0'))
        .arg(d, 2, 10, QLatin1Char('0'));
}

NightsHeatMap::NightsHeatMap(QCustomPlot* plot)
    : m_plot(plot)
{
    plot->setNotAntialiasedElements(QCP::aeAll);
    // The bands stand in a grid of their own, the colour scale beside it, as high as all.
    QCPAxisRect* first = plot->axisRect();
    plot->plotLayout()->take(first);
    m_bandLayout = new QCPLayoutGrid;
    m_bandLayout->setRowSpacing(4);
    plot->plotLayout()->addElement(0, 0, m_bandLayout);
    m_bandLayout->addElement(0, 0, first);
    m_scale = new QCPColorScale(plot);
    plot->plotLayout()->addElement(0, 1, m_scale);
    m_scale->setType(QCPAxis::atRight);
    m_sides = new QCPMarginGroup(plot);
    m_ends = new QCPMarginGroup(plot);

    // No data is a grey hatch that no colour of the scale takes, so the brightest night never
    // reads as a blank one; the dots keep a dark rim to stand out on it and on the light colours.
    m_hatch = QPixmap(8, 8);
    m_hatch.fill(NoDataColour);
    {
        QPainter painter(&m_hatch);
        painter.setPen(QColor(0xB0, 0xB0, 0xB0));
        painter.drawLine(0, 7, 7, 0);
    }
    m_plots.push_back(makeBand(first));

    m_empty = new QCPItemText(plot);
    m_empty->setClipToAxisRect(false);
    m_empty->position->setType(QCPItemPosition::ptAxisRectRatio);
    m_empty->position->setCoords(0.5, 0.5);
    m_empty->setText(QObject::tr("No night to show"));
    m_empty->setVisible(false);
    m_resizeWatch = new ResizeWatch(plot, [this] { fit(); });
}

NightsHeatMap::~NightsHeatMap()
{
    delete m_resizeWatch; // null when the plot went first
}

NightsHeatMap::BandPlot NightsHeatMap::makeBand(QCPAxisRect* rect)
{
    BandPlot band;
    band.rect = rect;
    QCPAxis* x = rect->axis(QCPAxis::atBottom);
    QCPAxis* y = rect->axis(QCPAxis::atLeft);
    band.dates = QSharedPointer<QCPAxisTicker>(dateTicker());
    x->setTicker(band.dates);
    band.hours = QSharedPointer<TimeOfNightTicker>(new TimeOfNightTicker);
    y->setTicker(band.hours);
    y->setRange(FromHour, ToHour);
    x->grid()->setVisible(false);
    y->grid()->setVisible(false);
    rect->setBackground(QBrush(m_hatch));

    band.map = new QCPColorMap(x, y);
    band.map->setInterpolate(false);
    band.map->setColorScale(m_scale);
    for (const Contour& c : contours) {
        for (int evening = 0; evening < 2; ++evening) {
            QCPGraph* g = m_plot->addGraph(x, y);
            g->setPen(QPen(c.colour, 1));
            g->setName(QObject::tr("Sun at %1°").arg(c.altitude, 0, 'f', c.altitude > -1 ? 1 : 0));
            band.contours.push_back(g);
        }
    }
    const auto dots = [&](const QColor& colour, const QString& name) {
        QCPGraph* g = m_plot->addGraph(x, y);
        g->setLineStyle(QCPGraph::lsNone);
        g->setScatterStyle(
            QCPScatterStyle(QCPScatterStyle::ssCircle, MarkRim, colour, MoonMarkSize));
        g->setName(name);
        return g;
    };
    band.moonRise = dots(MoonriseFill, QObject::tr("Moonrise"));
    band.moonSet = dots(MoonsetFill, QObject::tr("Moonset"));
    return band;
}

void NightsHeatMap::setBandCount(std::size_t count)
{
    count = std::max<std::size_t>(count, 1);
    while (m_plots.size() > count) {
        const BandPlot band = m_plots.back();
        m_plots.pop_back();
        for (QCPGraph* g : band.contours)
            m_plot->removeGraph(g);
        m_plot->removeGraph(band.moonRise);
        m_plot->removeGraph(band.moonSet);
        m_plot->removePlottable(band.map);
        m_bandLayout->remove(band.rect);
    }
    while (m_plots.size() < count) {
        auto* rect = new QCPAxisRect(m_plot);
        m_bandLayout->addElement(int(m_plots.size()), 0, rect);
        m_plots.push_back(makeBand(rect));
    }
    m_bandLayout->simplify();
}

QCPAxisRect* NightsHeatMap::bandRect(int band) const
{
    return band >= 0 && std::size_t(band) < m_plots.size() ? m_plots[std::size_t(band)].rect
                                                           : nullptr;
}

QCPColorMap* NightsHeatMap::colorMap(int band) const
{
    return band >= 0 && std::size_t(band) < m_plots.size() ? m_plots[std::size_t(band)].map
                                                           : nullptr;
}

int NightsHeatMap::bandOf(std::int64_t evening) const
{
    for (std::size_t i = 0; i < m_bands.size(); ++i) {
        const HeatBand& b = m_bands[i];
        if (b.year == 0) {
            if (evening >= b.firstEvening && evening <= b.lastEvening)
                return int(i);
            continue;
        }
        const std::int64_t from = daysFromCivil(b.year, 1, 1) + b.startDay;
        if (evening >= from && evening < daysFromCivil(b.year + 1, 1, 1) + b.startDay)
            return int(i);
    }
    return -1;
}

QCPColorGradient heatGradient(bool msas)
{
    // Black for the darkest sky through purple and red to a pale yellow for the brightest,
    // never white nor grey: those are the colours of no data.
    QCPColorGradient gradient;
    gradient.setColorStopAt(0, QColor(0, 0, 0));
    gradient.setColorStopAt(0.25, QColor(80, 18, 123));
    gradient.setColorStopAt(0.5, QColor(182, 54, 121));
    gradient.setColorStopAt(0.75, QColor(251, 136, 97));
    gradient.setColorStopAt(1, QColor(252, 236, 160));
    gradient.setColorInterpolation(QCPColorGradient::ciRGB);
    gradient.setNanHandling(QCPColorGradient::nhTransparent);
    // Darker sky, higher figure: the darkest nights are black in both pictures.
    return msas ? gradient.inverted() : gradient;
}

int NightsHeatMap::contourPoints() const
{
    int n = 0;
    for (const BandPlot& band : m_plots) {
        n += band.moonRise->dataCount() + band.moonSet->dataCount();
        for (const QCPGraph* g : band.contours)
            for (auto it = g->data()->constBegin(); it != g->data()->constEnd(); ++it)
                n += std::isnan(it->value) ? 0 : 1;
    }
    return n;
}

QString bandTitle(const HeatBand& band)
{
    if (band.startDay == 0)
        return QString::number(band.year);
    return QStringLiteral("%1–%2").arg(band.year).arg((band.year + 1) % 100, 2, 10, QChar('0'));
}

void NightsHeatMap::chooseBands(const NightsResult& result, const std::vector<bool>& shown)
{
    // The shown evenings, and the days of the year they fall on.
    std::vector<std::int64_t> evenings;
    std::vector<bool> taken(366, false);
    for (std::size_t i = 0; i < result.nights.size(); ++i) {
        const Night& night = result.nights[i];
        if (!night.dated || (!shown.empty() && (i >= shown.size() || !shown[i])))
            continue;
        evenings.push_back(night.evening);
        taken[std::size_t(night.evening - daysFromCivil(yearOf(night.evening), 1, 1))] = true;
    }
    m_bands.clear();
    if (evenings.empty())
        return;
    std::sort(evenings.begin(), evenings.end());
    const std::int64_t first = evenings.front(), last = evenings.back();
    if (last - first + 1 <= 366) {
        // A season across the new year stays one band.
        m_bands.push_back({ 0, 0, first, last, 0, 0 });
        return;
    }

    // The longest stretch of days of the year without an evening (round the year's end); the
    // bands start in it: on 1 January, else on the first of a month, else where it ends.
    int gapStart = 0, gapLength = 0;
    for (int d = 0; d < 366; ++d) {
        if (taken[std::size_t(d)] || taken[std::size_t((d + 365) % 366)] == false)
            continue; // not the first free day after a taken one
        int n = 0;
        while (n < 366 && !taken[std::size_t((d + n) % 366)])
            ++n;
        if (n > gapLength) {
            gapStart = d;
            gapLength = n;
        }
    }
    const auto inGap = [&](int d) { return (d - gapStart + 366) % 366 < gapLength; };
    int start = (gapStart + gapLength) % 366;
    static constexpr int monthStarts[] = { 0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334 };
    if (gapLength == 0 || inGap(0)) {
        start = 0;
    } else {
        for (int k = 0; k < gapLength; ++k) {
            const int d = (gapStart + k) % 366;
            if (std::find(std::begin(monthStarts), std::end(monthStarts), d) !=
                std::end(monthStarts)) {
                start = d;
                break;
            }
        }
    }

    for (const std::int64_t evening : evenings) {
        const int y = yearOf(evening);
        const int year = evening - daysFromCivil(y, 1, 1) >= start ? y : y - 1;
        if (m_bands.empty() || m_bands.back().year != year)
            m_bands.push_back({ year, start, evening, evening, 0, 0 });
        m_bands.back().lastEvening = evening;
    }
    if (m_bands.size() > std::size_t(MaxBands)) {
        m_bands.clear();
        m_bands.push_back({ 0, 0, first, last, 0, 0 });
    }
}

void NightsHeatMap::drawBand(std::size_t index, std::int64_t fromDay, std::int64_t toDay)
{
    // One cell per column (an evening, or several over a long span) and bin; a single column
    // gets a blank one on each side, as the map needs two columns to know their width. A
    // column's key is the middle of its evenings.
    const HeatGrid& g = m_grid;
    const HeatBand& band = m_bands[index];
    const BandPlot& plot = m_plots[index];
    const std::int64_t n = band.lastColumn - band.firstColumn + 1;
    const int pad = n == 1 ? 1 : 0;
    const int columns = int(n) + 2 * pad;
    const double columnDays = g.daysPerColumn;
    const double columnWidth = columnDays * SecondsPerDay;
    const double firstKey =
        (double(g.firstDay + band.firstColumn * g.daysPerColumn) + (columnDays - 1) / 2) *
            SecondsPerDay -
        pad * columnWidth;
    const double binHours = g.binSeconds / 3600.0;
    const double firstRow = (g.firstBin + 0.5) * binHours;
    auto* data = new QCPColorMapData(columns, std::max(g.rows, 2),
        QCPRange(firstKey, firstKey + (columns - 1) * columnWidth),
        QCPRange(firstRow, firstRow + (std::max(g.rows, 2) - 1) * binHours));
    data->fill(NaN);
    for (std::int64_t c = band.firstColumn; c <= band.lastColumn; ++c) {
        for (int r = 0; r < g.rows; ++r) {
            const float v = g.at(int(c), r);
            if (std::isnan(v) || (!g.msas && v <= 0))
                continue;
            data->setCell(int(c - band.firstColumn) + pad, r, v);
        }
    }
    plot.map->setData(data); // the map owns it

    QCPAxis* x = plot.rect->axis(QCPAxis::atBottom);
    QCPAxis* y = plot.rect->axis(QCPAxis::atLeft);
    if (band.year == 0) {
        x->setRange(firstKey - columnWidth / 2, firstKey + (columns - 0.5) * columnWidth);
    } else {
        // The same dates of every year, whatever its first evening.
        const double start = double(daysFromCivil(band.year, 1, 1) + band.startDay);
        x->setRange((start + double(fromDay) - 0.5) * SecondsPerDay,
            (start + double(toDay) + 0.5) * SecondsPerDay);
    }
    y->setRange(FromHour, ToHour);
}

void NightsHeatMap::show(const NightsResult& result, const std::vector<bool>& shown)
{
    m_result = &result;
    m_shown = shown;
    chooseBands(result, shown);
    // A band a year holds a year of columns at most; one date axis over many years holds up to
    // the most columns asked for.
    const bool oneAxis = m_bands.size() == 1 && m_bands.front().year == 0;
    m_grid = heatGrid(result, shown, FromHour, ToHour, oneAxis ? m_maxColumns : MaxHeatColumns);
    for (HeatBand& b : m_bands) {
        b.firstColumn = m_grid.columnOf(b.firstEvening);
        b.lastColumn = m_grid.columnOf(b.lastEvening);
    }
    const HeatGrid& g = m_grid;
    m_empty->setVisible(g.days == 0);
    setBandCount(m_bands.size());
    const bool byYear = !m_bands.empty() && m_bands.front().year != 0;

    // The dates of the year every band spans (days from its 1 January), and their ticks: the
    // months over a season or more, the days over a few weeks.
    std::int64_t fromDay = 366, toDay = 0;
    for (const HeatBand& b : m_bands) {
        if (b.year == 0)
            continue;
        const std::int64_t start = daysFromCivil(b.year, 1, 1) + b.startDay;
        fromDay = std::min(fromDay, b.firstEvening - start);
        toDay = std::max(toDay, b.lastEvening - start);
    }
    const bool months = byYear && toDay - fromDay >= 60;
    m_byYear = byYear;
    m_months = months;
    for (std::size_t i = 0; i < m_plots.size(); ++i) {
        QCPAxis* x = m_plots[i].rect->axis(QCPAxis::atBottom);
        QCPAxis* y = m_plots[i].rect->axis(QCPAxis::atLeft);
        QCPAxisTicker* ticker = nullptr;
        if (months)
            ticker = new MonthTicker;
        else if (byYear)
            ticker = dayOfYearTicker();
        else
            ticker = dateTicker();
        m_plots[i].dates = QSharedPointer<QCPAxisTicker>(ticker);
        x->setTicker(m_plots[i].dates);
        y->setLabel(byYear ? bandTitle(m_bands[i]) : QObject::tr("Local time of night"));
        QFont font = y->labelFont();
        font.setBold(byYear);
        y->setLabelFont(font);
    }

    if (m_bands.empty()) {
        m_bands.push_back({}); // a blank band under "No night to show"
        auto* blank = new QCPColorMapData(2, 2, QCPRange(0, 1), QCPRange(FromHour, ToHour));
        blank->fill(NaN);
        m_plots[0].map->setData(blank);
    }
    for (std::size_t i = 0; i < m_bands.size(); ++i) {
        if (g.days > 0)
            drawBand(i, fromDay, toDay);
        m_plots[i].map->setGradient(heatGradient(g.msas));
    }
    if (g.days == 0)
        m_bands.clear();

    if (g.msas) {
        m_scale->setDataScaleType(QCPAxis::stLinear);
        m_scale->axis()->setTicker(QSharedPointer<QCPAxisTicker>(new RoundTicker));
        m_scale->axis()->setLabel(QObject::tr("Sky brightness (mag/arcsec²)"));
        m_scale->axis()->setRangeReversed(false); // darker sky up, as on every chart
    } else {
        m_scale->setDataScaleType(QCPAxis::stLogarithmic);
        m_scale->axis()->setTicker(QSharedPointer<QCPAxisTicker>(new QCPAxisTickerLog));
        m_scale->axis()->setLabel(QObject::tr("Raw value (counts)"));
        m_scale->axis()->setRangeReversed(false);
    }
    const bool msas = g.msas;
    const QCPRange range = quantileRange(
        g.cells, [msas](float v) { return !std::isnan(v) && (msas || v > 0); }, 0.005, 0.995);
    for (const BandPlot& band : m_plots)
        band.map->setDataRange(range);

    // Twilight lines and moon dots, from one sky per evening present, in date order, each in
    // its band.
    const double step = result.skyStepSeconds / 3600.0;
    const std::size_t lines = std::size_t(m_plots.front().contours.size());
    std::vector<std::vector<std::vector<EveningValue>>> values(
        m_plots.size(), std::vector<std::vector<EveningValue>>(lines));
    std::vector<QVector<QCPGraphData>> rises(m_plots.size()), sets(m_plots.size());
    std::unordered_set<std::int64_t> seen;
    for (std::size_t i = 0; i < result.nights.size(); ++i) {
        const Night& night = result.nights[i];
        if (!night.dated || !night.sky || (!shown.empty() && (i >= shown.size() || !shown[i])))
            continue;
        if (!seen.insert(night.evening).second)
            continue; // one sky per evening
        const int b = bandOf(night.evening);
        if (b < 0)
            continue;
        const double key = double(night.evening) * SecondsPerDay;
        for (std::size_t c = 0; c < lines; ++c) {
            const bool falling = c % 2 == 0;
            const auto h =
                crossingHour(night.sky->sunAltitude, step, contours[c / 2].altitude, falling);
            values[std::size_t(b)][c].push_back({ night.evening, h ? *h : NaN });
        }
        const std::vector<float>& moon = night.sky->moonAltitude;
        for (const auto& [from, to] : spansAbove(moon, step, MoonHorizonAltitude)) {
            if (from > 0)
                rises[std::size_t(b)].push_back({ key, from });
            if (to < double(moon.size() - 1) * step)
                sets[std::size_t(b)].push_back({ key, to });
        }
    }
    // A lone evening's mark is as wide as most of its column.
    const double mark = 0.8 * std::max(1, g.daysPerColumn);
    for (std::size_t b = 0; b < m_plots.size(); ++b) {
        BandPlot& band = m_plots[b];
        for (std::size_t c = 0; c < lines; ++c)
            band.contours[qsizetype(c)]->data()->set(
                eveningLine(std::move(values[b][c]), mark), true);
        band.rises = std::move(rises[b]);
        band.sets = std::move(sets[b]);
    }
    fit();
    m_plot->replot(QCustomPlot::rpQueuedReplot);
}

int NightsHeatMap::nightAt(const QPointF& position) const
{
    if (!m_result)
        return -1;
    const QCPAxisRect* rect = nullptr;
    for (const BandPlot& band : m_plots)
        if (band.rect->rect().contains(position.toPoint()))
            rect = band.rect;
    if (!rect)
        return -1;
    const double key = rect->axis(QCPAxis::atBottom)->pixelToCoord(position.x());
    const double hour = rect->axis(QCPAxis::atLeft)->pixelToCoord(position.y());
    // The evening under the point, then the column that holds it.
    const auto day = static_cast<std::int64_t>(std::floor(key / SecondsPerDay + 0.5));
    const std::int64_t column = m_grid.columnOf(day);
    const int bin = int(std::floor(hour * 3600 / m_result->binSeconds));
    int found = -1;
    for (std::size_t i = 0; i < m_result->nights.size(); ++i) {
        const Night& night = m_result->nights[i];
        if (!night.dated || m_grid.columnOf(night.evening) != column ||
            (!m_shown.empty() && (i >= m_shown.size() || !m_shown[i])))
            continue;
        if (!std::isnan(night.meanOf(bin)))
            return int(i);
        if (found < 0)
            found = int(i);
    }
    return found;
}

NightsOverlay::NightsOverlay(QCustomPlot* plot)
    : m_plot(plot)
{
    plot->setNotAntialiasedElements(QCP::aeAll);
    plot->xAxis->setTicker(QSharedPointer<QCPAxisTicker>(new TimeOfNightTicker));
    plot->xAxis->setLabel(QObject::tr("Local time of night"));
    plot->xAxis->setRange(NightsHeatMap::FromHour, NightsHeatMap::ToHour);
    plot->legend->setVisible(true);
    plot->legend->setFont(QFont(QStringLiteral("Arial"), 8));
    plot->axisRect()->insetLayout()->setInsetAlignment(0, Qt::AlignTop | Qt::AlignRight);
    plot->setInteractions(QCP::iRangeDrag | QCP::iRangeZoom);
}

void NightsOverlay::show(const NightsResult& result, const std::vector<bool>& shown,
    const std::vector<NightClear>* clear)
{
    m_plot->clearGraphs();
    m_plot->clearItems();
    std::vector<std::size_t> nights;
    bool calibrated = true;
    for (std::size_t i = 0; i < result.nights.size(); ++i) {
        if (!shown.empty() && (i >= shown.size() || !shown[i]))
            continue;
        nights.push_back(i);
        calibrated = calibrated && result.nights[i].zeroPoint.has_value();
    }
    m_nights = int(nights.size());
    const bool msas = calibrated && !nights.empty();
    QCPAxis* y = m_plot->yAxis;
    if (msas) {
        y->setScaleType(QCPAxis::stLinear);
        y->setTicker(QSharedPointer<QCPAxisTicker>(new RoundTicker));
        y->setLabel(QObject::tr("Sky brightness (mag/arcsec²)"));
        y->setRangeReversed(false); // darker sky (a higher figure) up, as on every chart
    } else {
        y->setScaleType(QCPAxis::stLogarithmic);
        y->setTicker(QSharedPointer<QCPAxisTicker>(new QCPAxisTickerLog));
        y->setLabel(QObject::tr("Raw value (counts)"));
        y->setRangeReversed(false);
    }

    const double binHours = result.binSeconds / 3600.0;
    double lo = std::numeric_limits<double>::max(), hi = std::numeric_limits<double>::lowest();
    int k = 0;
    for (const std::size_t i : nights) {
        const Night& night = result.nights[i];
        const NightClear* flags =
            clear && i < clear->size() && !(*clear)[i].flags.empty() ? &(*clear)[i] : nullptr;
        QVector<QCPGraphData> points;
        points.reserve(qsizetype(night.bins.size()) * 2);
        QVector<QCPGraphData> clearPoints; // the clear bins alone, a break between their runs
        bool gap = false;
        for (std::size_t b = 0; b < night.bins.size(); ++b) {
            const NightBin& bin = night.bins[b];
            const double h = (double(night.firstBin) + double(b) + 0.5) * binHours;
            double a = bin.min, z = bin.max;
            bool ok = bin.count > 0;
            if (ok && msas) {
                // The zero point in force over this bin, not the night's first.
                const int index = night.firstBin + int(b);
                const auto ma = night.msasOfBin(index, a), mz = night.msasOfBin(index, z);
                ok = ma && mz;
                if (ok) {
                    a = *ma;
                    z = *mz;
                }
            } else if (ok) {
                ok = a > 0;
            }
            if (!ok) {
                if (!gap && !points.isEmpty())
                    points.push_back({ h, NaN }); // a hole in the night breaks its line
                gap = true;
                continue;
            }
            gap = false;
            points.push_back({ h, a });
            if (z != a)
                points.push_back({ h, z });
            if (flags) {
                const bool clearBin =
                    flags->at(night.firstBin + int(b), night.firstBin) & NightClear::Clear;
                if (clearBin) {
                    clearPoints.push_back({ h, a });
                    if (z != a)
                        clearPoints.push_back({ h, z });
                } else if (!clearPoints.isEmpty() && !std::isnan(clearPoints.back().value)) {
                    clearPoints.push_back({ h, NaN });
                }
            }
            lo = std::min({ lo, a, z });
            hi = std::max({ hi, a, z });
        }
        const QColor colour = QColor::fromHsvF(std::fmod(k * 0.61803, 1.0), 0.85, 0.85);
        QCPGraph* g = m_plot->addGraph();
        g->data()->set(points, true);
        QCPGraph* named = g;
        if (flags) {
            // The whole night faint under its clear stretches drawn solid; the legend shows the
            // solid colour.
            QColor faint = colour;
            faint.setAlpha(CloudyAlpha);
            g->setPen(QPen(faint, 1));
            g->removeFromLegend();
            named = m_plot->addGraph();
            named->data()->set(clearPoints, true);
        }
        named->setPen(QPen(colour, 1));
        named->setName(QStringLiteral("%1  %2 #%3")
                           .arg(night.dated ? dayText(night.evening) : QObject::tr("no date"),
                               QString::fromStdString(night.identity))
                           .arg(night.sequence));
        if (k >= MaxLegendRows)
            named->removeFromLegend();
        ++k;
    }
    if (k > MaxLegendRows) {
        // The rest of the nights in one line of the legend.
        QCPGraph* more = m_plot->addGraph();
        more->setPen(Qt::NoPen);
        more->setName(QObject::tr("... and %1 more nights").arg(k - MaxLegendRows));
    }
    if (hi >= lo) {
        if (msas)
            y->setRange(lo - 0.1, hi + 0.1);
        else
            y->setRange(std::max(lo, 1.0) / 1.2, hi * 1.2);
    }
    m_plot->xAxis->setRange(NightsHeatMap::FromHour, NightsHeatMap::ToHour);
    m_plot->legend->setVisible(k > 0);
    m_plot->replot(QCustomPlot::rpQueuedReplot);
}

} // namespace kyrane
