#pragma once

#include "csvreader.h"
#include "stations.h"
#include "stats.h"
#include "timemodel.h"

#include <QImage>
#include <QSharedPointer>
#include <QString>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class QCustomPlot;
class QCPScatterStyle;
class QCPLayoutElement;

namespace kyrane {

class ClockTicker;
class OrderedSeries;
class SkyShading;

// The chart of one recorded sequence, as the visualisation window shows it and kyrane-plot
// writes it: its set-up, axes, sky and image are made here for both, so the two look alike.

/// Most visible points per pixel across the chart for which each measure is still marked.
inline constexpr int MarksPerPixel = 2;
/// The mark of a measure: a dot of one pixel on the line.
QCPScatterStyle pointMark();

/// The parts of a sequence chart, owned by its user; the plot owns what they draw.
struct SequenceChartParts {
    std::unique_ptr<OrderedSeries> series; // the line through the measures
    std::unique_ptr<SkyShading> shading; // twilight bands and the moon
    QSharedPointer<ClockTicker> ticker; // the time axis
};

/// Sets `plot` up as the chart of a sequence (drawing hints, line, sky bands, clock-time axis,
/// value axis, grid) and gives its parts.
SequenceChartParts setupSequenceChart(QCustomPlot* plot);

/// What a sequence is shown in: its photometer's station, its header's clock, and whether the
/// values are sky brightness (asked for and a zero point known on the header's date).
struct SequenceFrame {
    Station station;
    HeaderClock header;
    std::optional<double> zeroPoint; // mag/arcsec^2 on the header's date, when known
    bool msas = false; // values shown in mag/arcsec^2
    // Each measure takes the zero point of its own UTC date; kept here with its last day.
    mutable ZeroPointClock zeroPoints;
};

/// The frame of `sequence` with the profiles of `stations`; `msasWanted` asks for sky brightness.
SequenceFrame sequenceFrame(
    const CsvSequence& sequence, const StationBook& stations, bool msasWanted);

/// Titles and zone of both axes for `frame`.
void labelSequenceAxes(QCustomPlot* plot, ClockTicker& ticker, const SequenceFrame& frame);

/// The chart's point of measure (stamp, raw value), the stamps taken in file order by `clock`:
/// key in seconds since the epoch, value in counts or mag/arcsec^2. False for a measure without
/// a point: erased memory (no time), or no sky brightness to show.
inline bool sequencePoint(StampClock& clock, const SequenceFrame& frame, std::uint32_t stamp,
    std::uint32_t raw, double& key, double& value);

/// Shows the sky of the sequence from `first` to `last` (seconds since the epoch) behind the
/// chart; clears it when the header gives no position or the span is too long.
void showSequenceSky(SkyShading& shading, const CsvSequence& sequence, const Station& station,
    double first, double last);

/// Shows keys from `keyMin` to `keyMax` and values from `valueMin` to `valueMax`; a single point or
/// equal values are widened (+-1 s, +-1 count), since QCustomPlot refuses an empty range.
void showSequenceRange(
    QCustomPlot* plot, double keyMin, double keyMax, double valueMin, double valueMax);
/// Shows the axes as they start, for a chart with nothing to show.
void showEmptyRange(QCustomPlot* plot);

/// The title line of the image of sequence `number` (from 1) of `count` in file `fileName`.
QString sequenceTitle(
    const CsvSequence& sequence, int number, std::size_t count, const QString& fileName);
/// The title line of the image of a file without any sequence shown.
QString fileTitle(const QString& fileName);

/// The reader's message, completed so that it always names the file `path` and the bad line.
QString loadErrorMessage(const QString& path, const CsvReadResult& result);

/// Puts the image's `title` line above the chart; gives the element for removeImageTitle().
QCPLayoutElement* addImageTitle(QCustomPlot* plot, const QString& title);
/// Takes the title line put there by addImageTitle() away again.
void removeImageTitle(QCustomPlot* plot, QCPLayoutElement* title);
/// The chart with `title` above it as an image of `width` x `height` pixels (0: the chart's own).
QImage chartImage(QCustomPlot* plot, const QString& title, int width, int height);
/// The plot as an image of `width` x `height` pixels (0: the plot's own), at 96 dpi.
QImage plotImage(QCustomPlot* plot, int width, int height);
/// Why no image may be written to `path`: it is one of `inputs` (the data files drawn), a folder,
/// a device or a FIFO. Empty when one may; nothing is written.
QString imageOutputRefusal(const std::string& path, const std::vector<std::string>& inputs);
/// Writes `image` as a PNG file to `path` (the system's bytes of the name), whole (see
/// WholeFileWriter). Refuses to write over `inputs`, the data files drawn, and a folder, a device
/// or a FIFO. Empty on success, else the reason.
QString writeChartImage(
    const QImage& image, const std::string& path, const std::vector<std::string>& inputs);
/// chartImage() written by writeChartImage(); `csvPath` is the data file shown (empty: none).
QString writeChartPng(QCustomPlot* plot, const QString& title, int width, int height,
    const std::string& path, const std::string& csvPath);

inline bool sequencePoint(StampClock& clock, const SequenceFrame& frame, std::uint32_t stamp,
    std::uint32_t raw, double& key, double& value)
{
    // Each stamp becomes its instant: on the header's date, the next day past 24:00 or after a
    // wrap at midnight, so a night across midnight stays one night.
    std::int64_t instant = 0;
    if (!clock.next(stamp, instant))
        return false;
    value = raw;
    if (frame.msas) {
        const std::optional<double> zp = frame.zeroPoints.at(instant);
        if (!zp || !skyBrightness(*zp, value, value))
            return false;
    }
    key = double(instant) / 100.0; // seconds
    return true;
}

} // namespace kyrane
