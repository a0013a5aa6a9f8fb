#include "sequencechart.h"

#include "clockaxis.h"
#include "filewriter.h"
#include "night.h"
#include "orderedseries.h"
#include "pngencode.h"
#include "skyshading.h"

#include <QFile>
#include <QFileInfo>
#include <new>
#include <qcustomplot.h>

namespace kyrane {

namespace {

// The axes with nothing to show: the chart's own range at start.
const QCPRange EmptyRange(0, 5);

// Header lines are single-byte text copied from the photometer without any check: Latin-1
// shows every byte as some character.
QString headerText(const std::string& line)
{
    return QString::fromLatin1(line.data(), qsizetype(line.size()));
}

// A range QCustomPlot accepts: a single point, or equal values, would give an empty range that
// setRange() silently refuses, so it is widened around that value.
QCPRange usableRange(double lo, double hi, double halfWidth)
{
    if (hi - lo < 1e-9)
        return QCPRange(lo - halfWidth, hi + halfWidth);
    return QCPRange(lo, hi);
}

// Why an image must not be written to `path` (a data file it is drawn from, a device, a FIFO,
// a folder), in the words of the window's error dialog; empty when it may be written.
QString imageRefusal(const WriteResult& check)
{
    if (check.refusal == OutputRefusal::Input)
        return QObject::tr("it is the CSV file shown, which the image would replace");
    return QFile::decodeName(check.reason.c_str());
}

} // namespace

QString imageOutputRefusal(const std::string& path, const std::vector<std::string>& inputs)
{
    const WriteResult check = checkOutput(path, inputs);
    return check.ok() ? QString() : imageRefusal(check);
}

namespace {

std::vector<std::string> shownFile(const std::string& csvPath)
{
    if (csvPath.empty())
        return {};
    return { csvPath };
}

} // namespace

QCPScatterStyle pointMark()
{
    return QCPScatterStyle(QCPScatterStyle::ssDot, Qt::blue, 1);
}

SequenceChartParts setupSequenceChart(QCustomPlot* plot)
{
    SequenceChartParts parts;
    // Debian's QCustomPlot has no OpenGL: thin, aliased lines keep a million points fast.
    plot->setNotAntialiasedElements(QCP::aeAll);
    plot->setPlottingHints(QCP::phFastPolylines | QCP::phCacheLabels);

    parts.series = std::make_unique<OrderedSeries>(plot, QPen(Qt::blue, 1));
    parts.series->graph()->setScatterStyle(pointMark());
    parts.shading = std::make_unique<SkyShading>(plot);

    // Keys are seconds since 1970-01-01T00:00Z (UTC), read as clock time in the station's zone;
    // labels stay short, so they read across.
    parts.ticker = setupClockAxis(plot->xAxis, QTimeZone::utc(), true);
    plot->xAxis->setTickLabelPadding(5); // pixels from the axis
    plot->yAxis->setLabel(QObject::tr("Raw value (counts)"));
    plot->yAxis->setNumberFormat(QStringLiteral("f"));
    plot->yAxis->setNumberPrecision(0);
    plot->yAxis->setTicker(QSharedPointer<QCPAxisTicker>(new RoundTicker));
    const QPen silver(QColor(0xC0, 0xC0, 0xC0), 0, Qt::DotLine);
    plot->xAxis->grid()->setPen(silver);
    plot->yAxis->grid()->setPen(silver);
    return parts;
}

SequenceFrame sequenceFrame(
    const CsvSequence& sequence, const StationBook& stations, bool msasWanted)
{
    // The photometer's profile: the time zone of the axis, the position's signs, the zero point.
    SequenceFrame frame;
    frame.station = stations.stationFor(identityOf(sequence.idLine));
    frame.header = parseHeaderClock(sequence.dateLine, sequence.timeLine);
    frame.zeroPoint =
        frame.header.hasDate ? frame.station.zeroPointOn(frame.header.day) : std::nullopt;
    frame.msas = msasWanted && frame.zeroPoint;
    frame.zeroPoints = ZeroPointClock(frame.station);
    return frame;
}

void labelSequenceAxes(QCustomPlot* plot, ClockTicker& ticker, const SequenceFrame& frame)
{
    ticker.setZone(stationZone(frame.station), frame.header.hasDate);
    plot->xAxis->setLabel(ticker.axisTitle());
    plot->yAxis->setLabel(frame.msas ? QObject::tr("Sky brightness (mag/arcsec²)")
                                     : QObject::tr("Raw value (counts)"));
    plot->yAxis->setNumberPrecision(frame.msas ? 2 : 0);
}

void showSequenceSky(SkyShading& shading, const CsvSequence& sequence, const Station& station,
    double first, double last)
{
    Site site;
    if (last - first > MaxSkySpan ||
        !station.siteFrom(sequence.latitudeLine, sequence.longitudeLine, site)) {
        shading.clear();
        return;
    }
    // A few dozen ephemeris calls and a handful of bands, whatever the number of points.
    const SkyTrack sky(site, first, last);
    const std::vector<TimeSpan> moon = sky.moonUpSpans(first, last);
    const double illumination =
        moon.empty() ? 0 : sky.moonIllumination((moon.front().start + moon.front().end) / 2);
    shading.show(sky.phases(first, last), moon, illumination);
}

void showSequenceRange(
    QCustomPlot* plot, double keyMin, double keyMax, double valueMin, double valueMax)
{
    plot->xAxis->setRange(usableRange(keyMin, keyMax, 1.0)); // +-1 s
    plot->yAxis->setRange(usableRange(valueMin, valueMax, 1.0)); // +-1 count
}

void showEmptyRange(QCustomPlot* plot)
{
    // Nothing to show: the axes go back to where they started rather than keeping the previous
    // file's range, which would read as if it still applied.
    plot->xAxis->setRange(EmptyRange);
    plot->yAxis->setRange(EmptyRange);
}

QString sequenceTitle(
    const CsvSequence& sequence, int number, std::size_t count, const QString& fileName)
{
    return QObject::tr("%1   %2   sequence %3 of %4   %5")
        .arg(headerText(sequence.idLine), headerText(sequence.dateLine))
        .arg(number)
        .arg(count)
        .arg(QFileInfo(fileName).fileName());
}

QString fileTitle(const QString& fileName)
{
    return QFileInfo(fileName).fileName();
}

QString loadErrorMessage(const QString& path, const CsvReadResult& result)
{
    QString reason = QString::fromLocal8Bit(result.error);
    const QString lineText = QStringLiteral("Line %1").arg(result.line);
    if (result.line > 0 && !reason.contains(lineText))
        reason = QObject::tr("%1 cannot be read: %2").arg(lineText, reason);
    if (reason.contains(path))
        return reason;
    return QObject::tr("Cannot read %1: %2").arg(path, reason);
}

QCPLayoutElement* addImageTitle(QCustomPlot* plot, const QString& title)
{
    // The image says what it shows: a title line above the chart, only in the image.
    plot->plotLayout()->insertRow(0);
    auto* titleText =
        new QCPTextElement(plot, title, QFont(QStringLiteral("Arial"), 9, QFont::Bold));
    plot->plotLayout()->addElement(0, 0, titleText);
    return titleText;
}

void removeImageTitle(QCustomPlot* plot, QCPLayoutElement* title)
{
    plot->plotLayout()->remove(title);
    plot->plotLayout()->simplify();
}

QImage chartImage(QCustomPlot* plot, const QString& title, int width, int height)
{
    QCPLayoutElement* const titleText = addImageTitle(plot, title);
    QImage image = plotImage(plot, width, height);
    removeImageTitle(plot, titleText);
    return image;
}

QImage plotImage(QCustomPlot* plot, int width, int height)
{
    QImage image = plot->toPixmap(width, height, 1.0).toImage();
    // Dots per metre as QCustomPlot's own savePng() sets them (96 dpi).
    const int dotsPerMeter = static_cast<int>(96 / 0.0254); // truncated, as savePng() does
    image.setDotsPerMeterX(dotsPerMeter);
    image.setDotsPerMeterY(dotsPerMeter);
    return image;
}

QString writeChartImage(
    const QImage& image, const std::string& path, const std::vector<std::string>& inputs)
{
    if (const QString refusal = imageOutputRefusal(path, inputs); !refusal.isEmpty())
        return refusal;
    // Encoded in memory, then written whole: a full disk never leaves a cut image in place of a
    // good one.
    QByteArray png;
    try {
        png = encodePng(image);
    } catch (const std::bad_alloc&) {
        return QObject::tr("the image could not be encoded: out of memory");
    }
    if (png.isEmpty())
        return QObject::tr("the image could not be drawn, most likely for want of memory");
    const WriteResult written = writeFileWhole(path,
        { png.constData(), static_cast<std::size_t>(png.size()) }, ExistingFile::Replace, inputs);
    if (written.refusal != OutputRefusal::None)
        return imageRefusal(written);
    if (!written.ok())
        return QFile::decodeName(written.error.c_str());
    return {};
}

QString writeChartPng(QCustomPlot* plot, const QString& title, int width, int height,
    const std::string& path, const std::string& csvPath)
{
    // The cheap refusal first, before any drawing.
    if (const QString refusal = imageOutputRefusal(path, shownFile(csvPath)); !refusal.isEmpty())
        return refusal;
    return writeChartImage(chartImage(plot, title, width, height), path, shownFile(csvPath));
}

} // namespace kyrane
