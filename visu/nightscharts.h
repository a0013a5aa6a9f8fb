#pragma once

#include "nights.h"

#include <QVector>
#include <qcustomplot.h>

#include <vector>

namespace kyrane {

/// Labels an axis of time of night (hours from local noon) as clock times: 6 reads "18:00".
class TimeOfNightTicker : public QCPAxisTickerFixed {
public:
    TimeOfNightTicker();

protected:
    QString getTickLabel(
        double tick, const QLocale& locale, QChar formatChar, int precision) override;
};

/// The hourglass heat map on a QCustomPlot: x = local date of the evening, y = local time of
/// night from 18:00 at the bottom to 08:00 at the top, colour = brightness (raw value on a log
/// scale, or mag/arcsec^2 when every shown night is calibrated) with its colour scale. Lines
/// mark sunset and the ends of civil, nautical and astronomical twilight, dots moonrise and
/// moonset, where the station's position is known. Cells without data stay blank.
class NightsHeatMap {
public:
    explicit NightsHeatMap(QCustomPlot* plot);

    /// Draws the nights of `result` whose flag in `shown` is set (all when it is empty).
    /// `result` must outlive the next show().
    void show(const NightsResult& result, const std::vector<bool>& shown);
    /// The shown night of the column under a point of the plot (pixels), preferring one with
    /// data at that time of night; -1 when there is none.
    int nightAt(const QPointF& position) const;
    /// The grid on screen (tests read it).
    const HeatGrid& grid() const { return m_grid; }
    QCPColorMap* colorMap() const { return m_map; }
    /// Twilight lines and moon dots drawn (tests read them).
    int contourPoints() const;

    static constexpr double FromHour = 6; // 18:00
    static constexpr double ToHour = 20; // 08:00

private:
    QCustomPlot* m_plot;
    QCPColorMap* m_map;
    QCPColorScale* m_scale;
    QVector<QCPGraph*> m_contours;
    QCPGraph* m_moonRise;
    QCPGraph* m_moonSet;
    QCPItemText* m_empty;
    HeatGrid m_grid;
    const NightsResult* m_result = nullptr;
    std::vector<bool> m_shown;
};

/// The shown nights overlaid on one time-of-night axis, one colour each, with a legend: each
/// night drawn from its thinned bins (the smallest and the largest value of each, so a flash
/// of light survives the thinning).
class NightsOverlay {
public:
    explicit NightsOverlay(QCustomPlot* plot);

    /// Draws the nights of `result` whose flag in `shown` is set (all when it is empty).
    void show(const NightsResult& result, const std::vector<bool>& shown);
    /// Nights drawn (tests read it).
    int nightCount() const { return m_nights; }

    static constexpr int MaxLegendRows = 16; // more nights are summed up in one line

private:
    QCustomPlot* m_plot;
    int m_nights = 0;
};

/// The colour of no data behind the heat map (under its hatch).
inline const QColor NoDataColour(0xD8, 0xD8, 0xD8);
/// The heat map's colours, darkest sky first (black); with `msas` the scale runs from high
/// figures (dark) to low ones. No colour of it is white or grey, the look of no data.
QCPColorGradient heatGradient(bool msas);

/// An evening's point of a line across the heat map: its date and the time of night (hours
/// from local noon; NaN when the line has none that evening).
struct EveningValue {
    std::int64_t evening = 0; // days since 1970-01-01
    double hour = 0;
};
/// The points of a line across the heat map (keys in seconds since the epoch): the evenings in
/// date order, whatever the order of the files, each evening once; a break at every missing
/// evening, never a line across it; an evening without a neighbour drawn as a mark of
/// `markDays` across its own column.
QVector<QCPGraphData> eveningLine(std::vector<EveningValue> values, double markDays);

/// "2017-05-23" of a day number (days since 1970-01-01).
QString dayText(std::int64_t day);

} // namespace kyrane
