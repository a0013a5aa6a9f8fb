#include "nightscharts.h"

#include "sky.h"
#include "timemodel.h"

#include <algorithm>
#include <cmath>
#include <limits>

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

// The range of the finite values between two quantiles, so that a few sunlit or erased measures
// do not wash out the night's colours.
QCPRange quantileRange(std::vector<float> values, double low, double high)
{
    if (values.empty())
        return QCPRange(1, 10);
    const auto at = [&](double q) {
        const auto k = static_cast<std::size_t>(q * double(values.size() - 1));
        std::nth_element(values.begin(), values.begin() + std::ptrdiff_t(k), values.end());
        return double(values[k]);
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

} // namespace

QString dayText(std::int64_t day)
{
    int y = 0, m = 0, d = 0;
    civilFromDays(day, y, m, d);
    return QStringLiteral("%1-%2-%3")
        .arg(y, 4, 10, QLatin1Char('0'))
        .arg(m, 2, 10, QLatin1Char('0'))
        .arg(d, 2, 10, QLatin1Char('0'));
}

TimeOfNightTicker::TimeOfNightTicker()
{
    setTickStep(1); // hour
    setScaleStrategy(QCPAxisTickerFixed::ssMultiples);
}

QString TimeOfNightTicker::getTickLabel(double tick, const QLocale&, QChar, int)
{
    return QString::fromStdString(timeOfNightText(tick));
}

NightsHeatMap::NightsHeatMap(QCustomPlot* plot)
    : m_plot(plot)
{
    plot->setNotAntialiasedElements(QCP::aeAll);
    plot->xAxis->setTicker(QSharedPointer<QCPAxisTicker>(dateTicker()));
    plot->xAxis->setLabel(QObject::tr("Local date of the evening"));
    plot->yAxis->setTicker(QSharedPointer<QCPAxisTicker>(new TimeOfNightTicker));
    plot->yAxis->setLabel(QObject::tr("Local time of night"));
    plot->yAxis->setRange(FromHour, ToHour);
    plot->xAxis->grid()->setVisible(false);
    plot->yAxis->grid()->setVisible(false);

    m_map = new QCPColorMap(plot->xAxis, plot->yAxis);
    m_map->setInterpolate(false);
    m_scale = new QCPColorScale(plot);
    plot->plotLayout()->addElement(0, 1, m_scale);
    m_scale->setType(QCPAxis::atRight);
    m_map->setColorScale(m_scale);
    // The scale stands beside the map, as high as its axis rect.
    auto* margins = new QCPMarginGroup(plot);
    plot->axisRect()->setMarginGroup(QCP::msBottom | QCP::msTop, margins);
    m_scale->setMarginGroup(QCP::msBottom | QCP::msTop, margins);

    for (const Contour& c : contours) {
        for (int evening = 0; evening < 2; ++evening) {
            QCPGraph* g = plot->addGraph();
            g->setPen(QPen(c.colour, 1));
            g->setName(QObject::tr("Sun at %1°").arg(c.altitude, 0, 'f', c.altitude > -1 ? 1 : 0));
            m_contours.push_back(g);
        }
    }
    const auto dots = [&](const QColor& colour, const QString& name) {
        QCPGraph* g = plot->addGraph();
        g->setLineStyle(QCPGraph::lsNone);
        g->setScatterStyle(QCPScatterStyle(QCPScatterStyle::ssDisc, colour, colour, 3));
        g->setName(name);
        return g;
    };
    m_moonRise = dots(QColor(255, 255, 255), QObject::tr("Moonrise"));
    m_moonSet = dots(QColor(170, 170, 170), QObject::tr("Moonset"));

    m_empty = new QCPItemText(plot);
    m_empty->position->setType(QCPItemPosition::ptAxisRectRatio);
    m_empty->position->setCoords(0.5, 0.5);
    m_empty->setText(QObject::tr("No night to show"));
    m_empty->setVisible(false);
}

int NightsHeatMap::contourPoints() const
{
    int n = m_moonRise->dataCount() + m_moonSet->dataCount();
    for (const QCPGraph* g : m_contours)
        for (auto it = g->data()->constBegin(); it != g->data()->constEnd(); ++it)
            n += std::isnan(it->value) ? 0 : 1;
    return n;
}

void NightsHeatMap::show(const NightsResult& result, const std::vector<bool>& shown)
{
    m_result = &result;
    m_shown = shown;
    m_grid = heatGrid(result, shown, FromHour, ToHour);
    const HeatGrid& g = m_grid;
    m_empty->setVisible(g.days == 0);

    // One cell per column (an evening, or several over a long span) and bin; a single column
    // gets a blank one on each side, as the map needs two columns to know their width. A
    // column's key is the middle of its evenings.
    const int pad = g.days == 1 ? 1 : 0;
    const int columns = std::max(g.days + 2 * pad, 2);
    const double columnDays = g.daysPerColumn;
    const double columnWidth = columnDays * SecondsPerDay;
    const double firstKey =
        (double(g.firstDay) + (columnDays - 1) / 2) * SecondsPerDay - pad * columnWidth;
    const double binHours = g.binSeconds / 3600.0;
    const double firstRow = (g.firstBin + 0.5) * binHours;
    auto* data = new QCPColorMapData(columns, std::max(g.rows, 2),
        QCPRange(firstKey, firstKey + (columns - 1) * columnWidth),
        QCPRange(firstRow, firstRow + (std::max(g.rows, 2) - 1) * binHours));
    data->fill(NaN);
    std::vector<float> finite;
    finite.reserve(g.cells.size());
    for (int d = 0; d < g.days; ++d) {
        for (int r = 0; r < g.rows; ++r) {
            const float v = g.at(d, r);
            if (std::isnan(v) || (!g.msas && v <= 0))
                continue;
            data->setCell(d + pad, r, v);
            finite.push_back(v);
        }
    }
    m_map->setData(data); // the map owns it

    QCPColorGradient gradient(QCPColorGradient::gpThermal);
    gradient.setNanHandling(QCPColorGradient::nhTransparent);
    if (g.msas) {
        // Darker sky, higher figure: the darkest nights are black as in the raw picture.
        gradient = gradient.inverted();
        m_scale->setDataScaleType(QCPAxis::stLinear);
        m_scale->axis()->setTicker(QSharedPointer<QCPAxisTicker>(new QCPAxisTicker));
        m_scale->axis()->setLabel(QObject::tr("Sky brightness (mag/arcsec²)"));
        m_scale->axis()->setRangeReversed(true);
    } else {
        m_scale->setDataScaleType(QCPAxis::stLogarithmic);
        m_scale->axis()->setTicker(QSharedPointer<QCPAxisTicker>(new QCPAxisTickerLog));
        m_scale->axis()->setLabel(QObject::tr("Raw value (counts)"));
        m_scale->axis()->setRangeReversed(false);
    }
    m_map->setGradient(gradient);
    m_map->setDataRange(quantileRange(std::move(finite), 0.005, 0.995));

    // Twilight lines and moon dots, one point per evening with a known sky.
    const double step = result.skyStepSeconds / 3600.0;
    QVector<QVector<QCPGraphData>> lines(m_contours.size());
    QVector<QCPGraphData> rises, sets;
    std::int64_t previous = std::numeric_limits<std::int64_t>::min();
    for (std::size_t i = 0; i < result.nights.size(); ++i) {
        const Night& night = result.nights[i];
        if (!night.dated || !night.sky || (!shown.empty() && (i >= shown.size() || !shown[i])))
            continue;
        if (night.evening == previous)
            continue; // one sky per evening
        const double key = double(night.evening) * SecondsPerDay;
        // A missing evening breaks the lines.
        const bool gap =
            previous != std::numeric_limits<std::int64_t>::min() && night.evening != previous + 1;
        previous = night.evening;
        for (qsizetype c = 0; c < m_contours.size(); ++c) {
            const bool falling = c % 2 == 0;
            const auto h =
                crossingHour(night.sky->sunAltitude, step, contours[c / 2].altitude, falling);
            if (gap)
                lines[c].push_back({ key - SecondsPerDay / 2, NaN });
            lines[c].push_back({ key, h ? *h : NaN });
        }
        const std::vector<float>& moon = night.sky->moonAltitude;
        for (const auto& [from, to] : spansAbove(moon, step, MoonHorizonAltitude)) {
            if (from > 0)
                rises.push_back({ key, from });
            if (to < double(moon.size() - 1) * step)
                sets.push_back({ key, to });
        }
    }
    for (qsizetype c = 0; c < m_contours.size(); ++c) {
        // Nights may come in any order of files: the lines run by date.
        std::sort(lines[c].begin(), lines[c].end(),
            [](const QCPGraphData& a, const QCPGraphData& b) { return a.key < b.key; });
        m_contours[c]->data()->set(lines[c], true);
    }
    m_moonRise->data()->set(rises, false);
    m_moonSet->data()->set(sets, false);

    m_plot->xAxis->setRange(firstKey - columnWidth / 2, firstKey + (columns - 0.5) * columnWidth);
    m_plot->yAxis->setRange(FromHour, ToHour);
    m_plot->replot(QCustomPlot::rpQueuedReplot);
}

int NightsHeatMap::nightAt(const QPointF& position) const
{
    if (!m_result || !m_plot->axisRect()->rect().contains(position.toPoint()))
        return -1;
    const double key = m_plot->xAxis->pixelToCoord(position.x());
    const double hour = m_plot->yAxis->pixelToCoord(position.y());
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
        if (night.bin(bin).count > 0)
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

void NightsOverlay::show(const NightsResult& result, const std::vector<bool>& shown)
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
        y->setTicker(QSharedPointer<QCPAxisTicker>(new QCPAxisTicker));
        y->setLabel(QObject::tr("Sky brightness (mag/arcsec²)"));
        y->setRangeReversed(true); // brighter sky higher up, as on the raw scale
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
        QVector<QCPGraphData> points;
        points.reserve(qsizetype(night.bins.size()) * 2);
        bool gap = false;
        for (std::size_t b = 0; b < night.bins.size(); ++b) {
            const NightBin& bin = night.bins[b];
            const double h = (double(night.firstBin) + double(b) + 0.5) * binHours;
            double a = bin.min, z = bin.max;
            bool ok = bin.count > 0;
            if (ok && msas) {
                const auto ma = night.msasOf(a), mz = night.msasOf(z);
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
            lo = std::min({ lo, a, z });
            hi = std::max({ hi, a, z });
        }
        QCPGraph* g = m_plot->addGraph();
        g->setPen(QPen(QColor::fromHsvF(std::fmod(k * 0.61803, 1.0), 0.85, 0.85), 1));
        g->setName(QStringLiteral("%1  %2 #%3")
                       .arg(night.dated ? dayText(night.evening) : QObject::tr("no date"),
                           QString::fromStdString(night.identity))
                       .arg(night.sequence));
        g->data()->set(points, true);
        if (k >= MaxLegendRows)
            g->removeFromLegend();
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
