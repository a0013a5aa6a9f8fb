#pragma once

#include "nights.h"

#include <QPointer>
#include <QVector>
#include <qcustomplot.h>

#include <vector>

namespace kyrane {

/// Labels an axis of time of night (hours from local noon) as clock times: 6 reads "18:00".
class TimeOfNightTicker : public QCPAxisTickerFixed {
public:
    TimeOfNightTicker();
    /// Ticks at least `minStep` hours apart (1, 2, 3, 4, 6 or 12), none within `edge` hours of
    /// either end of the range (a label there would reach into the band next to it).
    void setLimits(double minStep, double edge);

protected:
    double getTickStep(const QCPRange& range) override;
    QVector<double> createTickVector(double tickStep, const QCPRange& range) override;
    QString getTickLabel(
        double tick, const QLocale& locale, QChar formatChar, int precision) override;

private:
    double m_minStep = 0;
    double m_edge = 0;
};

/// Ticks on the first of each month of a date axis (keys in seconds since the epoch, UTC),
/// labelled "Jan", "Feb", ...: the same ticks in every year's band.
class MonthTicker : public QCPAxisTicker {
public:
    /// A tick every `months` months (1, 2, 3, 4, 6 or 12; 0: every month over a year or less,
    /// every other month beyond).
    void setEvery(int months) { m_every = months; }

protected:
    double getTickStep(const QCPRange& range) override;
    int getSubTickCount(double tickStep) override;
    QString getTickLabel(
        double tick, const QLocale& locale, QChar formatChar, int precision) override;
    QVector<double> createTickVector(double tickStep, const QCPRange& range) override;

private:
    int m_every = 0;
};

/// A band of the heat map: all its evenings, or those of one year when the nights span more
/// than a year (one band a year, stacked, the date of the year across). A band's year starts on
/// the same day of the year for every band, chosen in the longest stretch of dates that no
/// year has an evening in: 1 January when that stretch holds it, so that a season of winter
/// nights is never cut at the new year.
struct HeatBand {
    int year = 0; // the year the band starts in; 0: the one band over the whole span
    int startDay = 0; // the band's first day, days from 1 January of `year`
    std::int64_t firstEvening = 0; // the band's shown evenings, days since 1970-01-01
    std::int64_t lastEvening = 0;
    std::int64_t firstColumn = 0; // its columns of the grid
    std::int64_t lastColumn = 0;
};
/// "2022" of a band starting on 1 January, "2022–23" of one starting later in 2022.
QString bandTitle(const HeatBand& band);

/// The hourglass heat map on a QCustomPlot: x = local date of the evening, y = local time of
/// night from 18:00 at the bottom to 08:00 at the top, colour = brightness (raw value on a log
/// scale, or mag/arcsec^2 when every shown night is calibrated) with its colour scale. Lines
/// mark sunset and the ends of civil, nautical and astronomical twilight, dots moonrise and
/// moonset, where the station's position is known. Cells without data are hatched grey.
/// Nights spanning more than a year are drawn one band a year, stacked from the first year at
/// the top, each over the same dates of its year, so that seasons line up and a long gap
/// between campaigns takes no room. Bands keep MinBandHeight pixels: when the plot is too low
/// for that, they stand in columns, the years down each column then across. The ticks of a band
/// thin out so that no two labels touch, and its moon marks shrink with it and thin out so
/// that they never heap up.
class NightsHeatMap {
public:
    explicit NightsHeatMap(QCustomPlot* plot);
    ~NightsHeatMap();
    NightsHeatMap(const NightsHeatMap&) = delete;
    NightsHeatMap& operator=(const NightsHeatMap&) = delete;

    /// Draws the nights of `result` whose flag in `shown` is set (all when it is empty).
    /// `result` must outlive the next show(). Its nights may keep their bins' means alone.
    void show(const NightsResult& result, const std::vector<bool>& shown);
    /// The most columns the grid of the next show() has on one date axis (MaxHeatColumns at
    /// most; a band a year holds a year of columns whatever this is): an image of a fixed size
    /// needs no more columns than it has pixels across, and no more is kept.
    void setMaxColumns(int columns) { m_maxColumns = columns; }
    /// Lays the bands out for the plot's present size: the columns of bands, the ticks of each
    /// band and its moon marks. show() calls it, and so does every resize of the plot.
    void fit();
    /// The columns the bands stand in (1: one above the other).
    int bandColumns() const { return m_columns; }
    /// The shown night of the column under a point of the plot (pixels), preferring one with
    /// data at that time of night; -1 when there is none.
    int nightAt(const QPointF& position) const;
    /// The grid on screen (tests read it).
    const HeatGrid& grid() const { return m_grid; }
    /// The bands drawn, top first, and the one an evening is drawn in (-1: none).
    const std::vector<HeatBand>& bands() const { return m_bands; }
    int bandOf(std::int64_t evening) const;
    /// The axes of band `band` (its rect holds the date and time-of-night axes).
    QCPAxisRect* bandRect(int band) const;
    QCPColorMap* colorMap(int band = 0) const;
    /// The moonrise and the moonset marks of band `band`.
    QCPGraph* moonRise(int band) const { return m_plots.at(std::size_t(band)).moonRise; }
    QCPGraph* moonSet(int band) const { return m_plots.at(std::size_t(band)).moonSet; }
    /// Twilight lines and moon dots drawn (tests read them).
    int contourPoints() const;

    static constexpr double FromHour = 6; // 18:00
    static constexpr double ToHour = 20; // 08:00
    /// Nights over more years than this are drawn on one date axis again.
    static constexpr int MaxBands = 12;
    /// The height a band keeps (pixels of its plot area) while the plot is at least as high.
    static constexpr int MinBandHeight = 80;
    /// The largest moon mark (pixels across), in a band at least 7 hours of 14 pixels high.
    static constexpr int MoonMarkSize = 7;
    /// The least distance between two moon marks of a band, in marks' sizes (and 4 pixels).
    static constexpr double MoonMarkSpacing = 0.75;

private:
    struct BandPlot {
        QCPAxisRect* rect = nullptr;
        QCPColorMap* map = nullptr;
        QVector<QCPGraph*> contours;
        QCPGraph* moonRise = nullptr;
        QCPGraph* moonSet = nullptr;
        QSharedPointer<TimeOfNightTicker> hours;
        QSharedPointer<QCPAxisTicker> dates;
        QVector<QCPGraphData> rises; // every moon mark, before thinning
        QVector<QCPGraphData> sets;
    };
    BandPlot makeBand(QCPAxisRect* rect);
    void setBandCount(std::size_t count);
    void placeBands(int columns);
    int layOut(const QSize& size); // the lowest band's height
    void fitMarks(BandPlot& band);
    void chooseBands(const NightsResult& result, const std::vector<bool>& shown);
    void drawBand(std::size_t band, std::int64_t fromDay, std::int64_t toDay);

    QCustomPlot* m_plot;
    QPointer<QObject> m_resizeWatch; // calls fit(); owned by the plot, deleted with this
    int m_columns = 1;
    bool m_byYear = false; // a band a year
    bool m_months = false; // their dates ticked by month
    QCPLayoutGrid* m_bandLayout;
    QCPColorScale* m_scale;
    QCPMarginGroup* m_sides; // the bands' y axes in one line
    QCPMarginGroup* m_ends; // the scale as high as the bands
    QPixmap m_hatch;
    std::vector<BandPlot> m_plots;
    std::vector<HeatBand> m_bands;
    QCPItemText* m_empty;
    HeatGrid m_grid;
    int m_maxColumns = MaxHeatColumns;
    const NightsResult* m_result = nullptr;
    std::vector<bool> m_shown;
};

struct NightClear;

/// The shown nights overlaid on one time-of-night axis, one colour each, with a legend: each
/// night drawn from its thinned bins (the smallest and the largest value of each, so a flash
/// of light survives the thinning). Where the clear sky of the nights is given, a night's clear
/// bins are drawn solid and its cloudy ones faint.
class NightsOverlay {
public:
    explicit NightsOverlay(QCustomPlot* plot);

    /// Draws the nights of `result` whose flag in `shown` is set (all when it is empty), with
    /// their clear sky from `clear` (one per night of `result`; none: all drawn solid).
    void show(const NightsResult& result, const std::vector<bool>& shown,
        const std::vector<NightClear>* clear = nullptr);
    /// Nights drawn (tests read it).
    int nightCount() const { return m_nights; }

    static constexpr int MaxLegendRows = 16; // more nights are summed up in one line

private:
    QCustomPlot* m_plot;
    int m_nights = 0;
};

/// The alpha of a cloudy stretch of a curve whose clear ones are drawn solid.
constexpr int CloudyAlpha = 60;

/// The colour of no data behind the heat map (under its hatch).
inline const QColor NoDataColour(0xD8, 0xD8, 0xD8);
/// The heat map's moon marks: a dark rim on light fills, to stand out on the hatch and on the
/// light colours.
inline const QColor MarkRim(40, 40, 40);
inline const QColor MoonriseFill(255, 255, 255);
inline const QColor MoonsetFill(170, 170, 170);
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
