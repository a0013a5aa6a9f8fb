#include "trendcharts.h"

#include "nightscharts.h"

#include <algorithm>
#include <cmath>

namespace kyrane {

namespace {

constexpr double SecondsPerDay = 86400;
constexpr double DaysPerYear = 365.25;

QSharedPointer<QCPAxisTickerDateTime> yearTicker()
{
    QSharedPointer<QCPAxisTickerDateTime> ticker(new QCPAxisTickerDateTime);
    ticker->setDateTimeFormat(QStringLiteral("yyyy-MM"));
    ticker->setDateTimeSpec(Qt::UTC);
    ticker->setTickCount(8);
    return ticker;
}

} // namespace

void drawTrend(QCustomPlot* plot, const std::vector<TrendPoint>& points, const Trend& trend)
{
    plot->clearGraphs();
    plot->xAxis->setTicker(yearTicker());
    plot->xAxis->setLabel(QObject::tr("Evening"));
    plot->yAxis->setLabel(QObject::tr("Clear-dark median (mag/arcsec²)"));
    QCPGraph* nights = plot->addGraph();
    nights->setLineStyle(QCPGraph::lsNone);
    nights->setScatterStyle(QCPScatterStyle(QCPScatterStyle::ssDisc, QColor(40, 70, 160, 140), 4));
    nights->setName(QObject::tr("Nights"));
    if (points.empty())
        return;
    std::int64_t first = points.front().evening, last = first;
    double lo = points.front().msas, hi = lo;
    QVector<double> keys, values;
    for (const TrendPoint& p : points) {
        first = std::min(first, p.evening);
        last = std::max(last, p.evening);
        lo = std::min(lo, p.msas);
        hi = std::max(hi, p.msas);
    }
    std::vector<TrendPoint> sorted = points;
    std::sort(sorted.begin(), sorted.end(),
        [](const TrendPoint& a, const TrendPoint& b) { return a.evening < b.evening; });
    for (const TrendPoint& p : sorted) {
        keys.push_back(double(p.evening) * SecondsPerDay);
        values.push_back(p.msas);
    }
    nights->setData(keys, values, true);
    const double margin = std::max(0.05, (hi - lo) * 0.05);
    plot->xAxis->setRange(double(first - 15) * SecondsPerDay, double(last + 15) * SecondsPerDay);
    plot->yAxis->setRange(lo - margin, hi + margin);
    if (!trend.ok())
        return;
    // The line without the month offsets (the mean of the year's cycle), and the band of the
    // slopes of the interval through the middle of the span.
    double meanOffset = 0;
    for (const double o : trend.monthOffsets)
        meanOffset += o / 12;
    const double years = double(last - first) / DaysPerYear;
    const double middle = years / 2;
    const auto at = [&](double slope, double t) {
        return trend.intercept + meanOffset + trend.slope * middle + slope * (t - middle);
    };
    const int steps = 50;
    QVector<double> lineKeys, line, bandLow, bandHigh;
    for (int i = 0; i <= steps; ++i) {
        const double t = years * i / steps;
        lineKeys.push_back((double(first) + t * DaysPerYear) * SecondsPerDay);
        line.push_back(at(trend.slope, t));
        bandLow.push_back(std::min(at(trend.low, t), at(trend.high, t)));
        bandHigh.push_back(std::max(at(trend.low, t), at(trend.high, t)));
    }
    QCPGraph* low = plot->addGraph();
    low->setData(lineKeys, bandLow, true);
    low->setPen(QPen(QColor(200, 60, 40, 90)));
    low->removeFromLegend();
    QCPGraph* high = plot->addGraph();
    high->setData(lineKeys, bandHigh, true);
    high->setPen(QPen(QColor(200, 60, 40, 90)));
    high->setBrush(QBrush(QColor(200, 60, 40, 60)));
    high->setChannelFillGraph(low);
    high->setName(QObject::tr("95% interval"));
    QCPGraph* fit = plot->addGraph();
    fit->setData(lineKeys, line, true);
    fit->setPen(QPen(QColor(200, 40, 20), 2));
    fit->setName(QObject::tr("Theil-Sen fit"));
    plot->legend->setVisible(true);
}

void drawHourglass(QCustomPlot* plot, const std::vector<HourglassNight>& nights)
{
    plot->clearPlottables();
    plot->xAxis->setTicker(yearTicker());
    plot->xAxis->setLabel(QObject::tr("Evening"));
    plot->yAxis->setTicker(QSharedPointer<QCPAxisTicker>(new TimeOfNightTicker));
    plot->yAxis->setLabel(QObject::tr("Local time"));
    plot->yAxis->setRange(HourglassFromHour, HourglassToHour);
    plot->axisRect()->setBackground(QBrush(NoDataColour));
    if (nights.empty())
        return;
    std::int64_t first = nights.front().evening, last = first;
    float lo = NAN, hi = NAN;
    for (const HourglassNight& n : nights) {
        first = std::min(first, n.evening);
        last = std::max(last, n.evening);
        for (const float v : n.bins) {
            if (std::isnan(v))
                continue;
            lo = std::isnan(lo) ? v : std::min(lo, v);
            hi = std::isnan(hi) ? v : std::max(hi, v);
        }
    }
    const int columns = int(last - first) + 1;
    auto* map = new QCPColorMap(plot->xAxis, plot->yAxis);
    map->setInterpolate(false);
    auto* data = new QCPColorMapData(columns, HourglassBins,
        QCPRange(double(first) * SecondsPerDay, double(last) * SecondsPerDay),
        QCPRange(HourglassFromHour + HourglassBinMinutes / 120.0,
            HourglassToHour - HourglassBinMinutes / 120.0));
    for (int c = 0; c < columns; ++c)
        for (int r = 0; r < HourglassBins; ++r)
            data->setCell(c, r, NAN);
    for (const HourglassNight& n : nights)
        for (int r = 0; r < HourglassBins && std::size_t(r) < n.bins.size(); ++r)
            if (!std::isnan(n.bins[std::size_t(r)]))
                data->setCell(int(n.evening - first), r, double(n.bins[std::size_t(r)]));
    map->setData(data);
    auto* scale = new QCPColorScale(plot);
    plot->plotLayout()->addElement(0, 1, scale);
    scale->setLabel(QObject::tr("Clear-dark sky (mag/arcsec²)"));
    // The scale hands its gradient to the map: set on the scale once the map is tied to it.
    map->setColorScale(scale);
    scale->setGradient(heatGradient(true));
    if (!std::isnan(lo))
        map->setDataRange(QCPRange(lo, std::max(hi, lo + 0.1f)));
    plot->xAxis->setRange(double(first - 1) * SecondsPerDay, double(last + 1) * SecondsPerDay);
}

} // namespace kyrane
