// kyrane-plot: renders one sequence of a CSV data file to a PNG, with the visualisation window's
// own chart, without building the window.

#include "clockaxis.h"
#include "csvreader.h"
#include "dialogs.h"
#include "pixelcolumns.h"
#include "plot_nights.h"
#include "plot_trend.h"
#include "sequencechart.h"
#include "skyshading.h"
#include "stations.h"
#include "text.h"

#include "orderedseries.h"
#include <QApplication>
#include <QFile>
#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <exception>
#include <optional>
#include <qcustomplot.h>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

constexpr kyrane::cli::Program Plot { "kyrane-plot",
    "Usage: kyrane-plot FILE.csv [--sequence N] --png OUT.png [--size WxH] [--stations FILE] "
    "[--msas]\n"
    "       kyrane-plot --nights FILE.csv|FOLDER... --png OUT.png [--size WxH] [--overlay]\n"
    "                   [--stations FILE]\n"
    "       kyrane-plot --nights --archive URL --station ID [--from DATE] [--to DATE]\n"
    "                   --png OUT.png [--size WxH] [--overlay]\n"
    "       kyrane-plot --trend FILE.csv|FOLDER... [--png-trend OUT.png]\n"
    "                   [--png-hourglass OUT.png] [--size WxH] [--stations FILE]\n"
    "       kyrane-plot --trend --archive URL --station ID [--from DATE] [--to DATE]\n"
    "                   [--png-trend OUT.png] [--png-hourglass OUT.png] [--size WxH]\n"
    "Renders sequence N (default 1) of a CSV data file to a PNG image.\n"
    "  --sequence N   sequence number, from 1\n"
    "  --png OUT.png  image to write\n"
    "  --size WxH     image size in pixels (default 1004x411)\n"
    "  --stations FILE  station profiles (default ~/KyraneData/stations.ini)\n"
    "  --msas         sky brightness in mag/arcsec^2 where the station has a zero point\n"
    "  --help         show this text\n"
    "  --version      show the version\n"
    "  --             every argument after it is a file name\n"
    "Exit status: 0 written, 1 file or sequence error, 2 bad usage.\n" };

struct Options {
    std::string csv;
    std::string png;
    std::string stations; // empty: the data folder's stations.ini
    bool msas = false;
    int sequence = 1;
    int width = 1004;
    int height = 411;
};

// The file the image is drawn from, which it must never replace.
std::vector<std::string> inputsOf(const Options& options)
{
    return { options.csv };
}

// The chart's points of a sequence's measures, handed on in file order to `use(key, value)`.
template <typename Use> class PointSink : public kyrane::CsvMeasureSink {
public:
    PointSink(const kyrane::StationBook& stations, bool msas, Use use)
        : m_stations(stations)
        , m_msas(msas)
        , m_use(std::move(use))
    {
    }
    void start(const kyrane::CsvSequence& header) override
    {
        m_frame = kyrane::sequenceFrame(header, m_stations, m_msas);
        m_clock = kyrane::StampClock(m_frame.header);
    }
    void measure(std::uint32_t stamp, std::uint32_t raw) override
    {
        double key = 0;
        double value = 0;
        if (kyrane::sequencePoint(m_clock, m_frame, stamp, raw, key, value))
            m_use(key, value);
    }

private:
    const kyrane::StationBook& m_stations;
    bool m_msas;
    Use m_use;
    kyrane::SequenceFrame m_frame;
    kyrane::StampClock m_clock { kyrane::HeaderClock {} };
};

// The extent of a sequence's points on the chart.
struct Extent {
    std::size_t points = 0;
    bool sorted = true; // keys never step back
    double keyMin = 0, keyMax = 0, valueMin = 0, valueMax = 0;

    void add(double key, double value)
    {
        if (points == 0) {
            keyMin = keyMax = key;
            valueMin = valueMax = value;
        }
        sorted = sorted && key >= keyMax;
        keyMin = std::min(keyMin, key);
        keyMax = std::max(keyMax, key);
        valueMin = std::min(valueMin, value);
        valueMax = std::max(valueMax, value);
        ++points;
    }
};

// The sequence read by the first pass, its measures gone through and not kept.
struct FirstPass {
    kyrane::CsvReadResult read;
    kyrane::CsvOneSequence one; // header lines, where it is in the file, the file's counts
    Extent extent;
};

// The first pass finds the sequence and its extent on the chart, and checks every line of the
// file; no measure is kept.
FirstPass readFirstPass(const Options& options, const kyrane::StationBook& stations)
{
    FirstPass first;
    PointSink extentSink(
        stations, options.msas, [&](double key, double value) { first.extent.add(key, value); });
    try {
        first.read = kyrane::readCsvSequence(
            options.csv, std::size_t(options.sequence), first.one, &extentSink);
    } catch (const std::exception& e) {
        first.read.error = "Cannot read \"" + options.csv + "\": " + e.what();
    }
    return first;
}

// A plot that is laid out at an image's size before it is drawn.
class ImagePlot : public QCustomPlot {
public:
    /// Lays the plot out as toPixmap() at `size` lays it out: the axis rect takes its place.
    void layOutAt(const QSize& size)
    {
        const QRect old = viewport();
        setViewport(QRect(QPoint(0, 0), size));
        updateLayout();
        setViewport(old);
    }
};

// The line of the chart: the sequence's measures read again from the file, all of them (with
// marks) or thinned to the pixel columns of `scale`.
struct SecondPass {
    kyrane::CsvReadResult read;
    QVector<QCPGraphData> points;
};

SecondPass readSecondPass(const Options& options, const FirstPass& first,
    const kyrane::StationBook& stations, const kyrane::ColumnScale& scale, bool marks)
{
    using namespace kyrane;
    SecondPass second;
    const auto readAgain = [&](auto use) {
        PointSink sink(stations, options.msas, use);
        try {
            second.read = readCsvSequenceAgain(options.csv, first.one, sink);
        } catch (const std::exception& e) {
            second.read.error = "Cannot read \"" + options.csv + "\": " + e.what();
        }
    };
    if (marks) {
        second.points.reserve(qsizetype(first.extent.points));
        readAgain([&](double key, double value) { second.points.append({ key, value }); });
        return second;
    }
    ColumnThinner thinner(scale);
    readAgain([&](double key, double value) { thinner.add(key, value); });
    const std::vector<ColumnPoint> kept = thinner.take();
    second.points.reserve(qsizetype(kept.size()));
    for (const ColumnPoint& p : kept)
        second.points.append({ p.key, p.value });
    return second;
}

// The pixel columns of the plot's key axis as last laid out.
kyrane::ColumnScale columnScale(QCustomPlot& plot)
{
    const QCPRange range = plot.xAxis->range();
    return { range.lower, range.upper, double(plot.axisRect()->left()),
        double(plot.axisRect()->width()) };
}

// Draws the sequence found by `first` in the file at `options.csv` (named `csvName` in
// messages) as the visualisation window's chart draws it, and writes it as a PNG image. Only the
// chart is built, not the window: the same set-up, axes, sky bands and title line, and a line of
// the same pixels through the first, lowest, highest and last point of each pixel column (a few
// thousand points, read again from the file once the columns are known) instead of every measure.
int drawChart(const Options& options, const FirstPass& first, const kyrane::StationBook& stations,
    const QString& csvName, ImagePlot& plot, kyrane::SequenceChartParts& chart)
{
    using namespace kyrane;
    const CsvSequence& sequence = first.one.sequence;
    const Extent& extent = first.extent;
    const SequenceFrame frame = sequenceFrame(sequence, stations, options.msas);
    labelSequenceAxes(&plot, *chart.ticker, frame);
    if (extent.points == 0)
        showEmptyRange(&plot);
    else
        showSequenceRange(&plot, extent.keyMin, extent.keyMax, extent.valueMin, extent.valueMax);
    const QString title =
        sequenceTitle(sequence, options.sequence, first.one.sequenceCount, csvName);
    QCPLayoutElement* const titleText = addImageTitle(&plot, title);

    // The pixel columns depend on where the layout puts the axis rect, which depends on the
    // axes' ranges, set already. Laid out now, the columns are known before drawing: the file is
    // read again on a thread of its own while the sky is worked out.
    plot.layOutAt(QSize(options.width, options.height));
    const ColumnScale scale = columnScale(plot);
    const int pixels = std::max(plot.axisRect()->width(), 1);
    // Few enough points to mark each of them, as the window does: all of them, with marks.
    const bool marks = extent.points <= std::size_t(MarksPerPixel) * std::size_t(pixels);
    SecondPass second;
    std::jthread reader;
    if (extent.points > 0)
        reader =
            std::jthread([&] { second = readSecondPass(options, first, stations, scale, marks); });
    if (extent.points > 0 && frame.header.hasDate)
        showSequenceSky(*chart.shading, sequence, frame.station, extent.keyMin, extent.keyMax);

    // The points go in once the image's layout is done, the very layout of before.
    bool drawn = false;
    QObject::connect(&plot, &QCustomPlot::afterLayout, &plot, [&] {
        if (drawn || extent.points == 0)
            return;
        drawn = true;
        reader.join();
        // Nothing changes the layout in between; were it to move all the same, the columns are
        // read again for where the axis rect is now.
        if (second.read.ok() && columnScale(plot) != scale)
            second = readSecondPass(options, first, stations, columnScale(plot), marks);
        chart.series->setPoints(std::move(second.points), extent.sorted);
        chart.series->setScatterStyle(
            marks ? pointMark() : QCPScatterStyle(QCPScatterStyle::ssNone));
        // The thinned points are the line already: sampled again, it would draw less than them.
        for (int i = 0; i < plot.graphCount(); ++i)
            plot.graph(i)->setAdaptiveSampling(false);
    });
    const QImage image = plotImage(&plot, options.width, options.height);
    removeImageTitle(&plot, titleText);
    // Not drawn at all (no memory for the image): the second pass is waited for all the same.
    if (reader.joinable())
        reader.join();
    if (!second.read.ok()) {
        std::fprintf(stderr, "kyrane-plot: %s\n",
            kyrane::loadErrorMessage(csvName, second.read).toLocal8Bit().constData());
        return 1;
    }
    const QString why = writeChartImage(image, options.png, inputsOf(options));
    if (!why.isEmpty()) {
        std::fprintf(stderr, "kyrane-plot: Cannot write %s: %s\n",
            kyrane::printableText(options.png, true).c_str(), why.toLocal8Bit().constData());
        return 1;
    }
    return 0;
}

// Writes the image of the sequence that `reader` reads into `first`, with the profiles of
// `stations` (`defaultStations` tells why the default file could not be read, if so). File names
// are passed on as the bytes given, so a name that is not UTF-8 (kyrane-convert writes such names
// when the raw file has one) still opens. Messages and their order are the visualisation window's.
int plot(const Options& options, const kyrane::StationBook& stations,
    const kyrane::StationsResult& defaultStations, std::jthread& reader, const FirstPass& first)
{
    // The chart is set up while the file is read: its fonts take as long to load as a few
    // megabytes of text to check.
    ImagePlot plot; // never shown: only rendered into the image
    // Its paint buffers for the screen, made at the size of its viewport as each layer is added,
    // are never drawn: toPixmap() draws straight into the image, at the image's size. Kept to one
    // pixel, they cost no memory to fill.
    plot.setViewport(QRect(0, 0, 1, 1));
    kyrane::SequenceChartParts chart = kyrane::setupSequenceChart(&plot);
    reader.join();

    // The full path, uncut: the window's 255-character limit is for names kept from its dialog.
    const QString csvName = QFile::decodeName(options.csv.c_str());
    if (!first.read.ok()) {
        std::fprintf(stderr, "kyrane-plot: %s\n",
            kyrane::loadErrorMessage(csvName, first.read).toLocal8Bit().constData());
        return 1;
    }
    if (!defaultStations.ok())
        std::fprintf(stderr, "kyrane-plot: %s\n", defaultStations.error.c_str());
    // Read without error, yet most likely not a photometer's file: said, and drawn as it is.
    if (!first.one.warning.empty())
        std::fprintf(stderr, "kyrane-plot: %s: %s\n", csvName.toLocal8Bit().constData(),
            first.one.warning.c_str());
    const std::size_t count = first.one.sequenceCount;
    if (std::size_t(options.sequence) > count) {
        std::fprintf(stderr, "kyrane-plot: File has %zu sequence%s; --sequence %d does not exist\n",
            count, count == 1 ? "" : "s", options.sequence);
        return 1;
    }
    return drawChart(options, first, stations, csvName, plot, chart);
}

} // namespace

int main(int argc, char** argv)
{
    for (int i = 1; i < argc; ++i)
        if (std::string_view(argv[i]) == "--nights")
            return kyrane::nightsPlotMain(argc, argv);
        else if (std::string_view(argv[i]) == "--trend")
            return kyrane::trendPlotMain(argc, argv);
    Options options;
    const auto stop = kyrane::cli::Parser(Plot,
        {
            { "--sequence", "a number",
                [&options](std::string_view text) {
                    const auto n = kyrane::parsePositive(text);
                    options.sequence = n.value_or(1);
                    return n
                        ? std::string()
                        : "--sequence needs a number from 1, not \"" + std::string(text) + "\"";
                },
                true },
            kyrane::pngOption(options.png),
            kyrane::sizeOption(options.width, options.height),
            { "--msas", {}, kyrane::cli::set(options.msas) },
            { "--stations", "a file name", kyrane::cli::into(options.stations) },
        })
                          .operands(kyrane::cli::single(options.csv, "one CSV file only"))
                          .parse(argc, argv);
    if (stop)
        return *stop;
    if (options.csv.empty())
        return Plot.usageError("no CSV file given");
    if (options.png.empty())
        return Plot.usageError("--png is required");
    // Before any reading or drawing: the image would replace a file it is drawn from, or a node
    // that is no file.
    if (const QString refusal = kyrane::imageOutputRefusal(options.png, inputsOf(options));
        !refusal.isEmpty()) {
        std::fprintf(stderr, "kyrane-plot: Cannot write %s: %s\n",
            kyrane::printableText(options.png, true).c_str(), refusal.toLocal8Bit().constData());
        return 1;
    }

    kyrane::StationBook stations;
    kyrane::StationsResult defaultStations;
    const kyrane::StationsResult profiles =
        kyrane::readNamedOrDefaultStations(options.stations, stations);
    if (!profiles.ok()) {
        stations = kyrane::StationBook {};
        // A broken file named on the command line stops the plot. A broken default file is said
        // once the data is read, and the plot goes on without it.
        if (!options.stations.empty()) {
            std::fprintf(stderr, "kyrane-plot: %s\n", profiles.error.c_str());
            return 1;
        }
        defaultStations = profiles;
    }

    // The first pass over the file runs on a thread of its own while Qt starts: each takes tens
    // of milliseconds. Joined before `first` goes, whatever happens.
    FirstPass first;
    std::jthread reader([&] { first = readFirstPass(options, stations); });

    // No window is ever shown: render offscreen unless the caller chose a platform.
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    qInstallMessageHandler(kyrane::quietMessageHandler);
    QApplication app(argc, argv);
    // The platform plugin is loaded by now and nothing else is: the image is encoded by the
    // program itself, and no image-format plugin is needed.
    QCoreApplication::setLibraryPaths({});

    try {
        return plot(options, stations, defaultStations, reader, first);
    } catch (const std::exception& e) {
        // Out of memory, most likely: said, never an abort.
        std::fprintf(stderr, "kyrane-plot: %s\n", e.what());
        return 1;
    }
}
