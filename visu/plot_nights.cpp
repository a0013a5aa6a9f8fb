// kyrane-plot --nights: the hourglass heat map (or the overlay) of many CSV data files, into a
// PNG image, without showing any window.

#include "plot_nights.h"

#include "nightclear.h"

#include "archivenights.h"
#include "nightscharts.h"
#include "sequencechart.h"
#include "stations.h"
#include "text.h"
#include "timemodel.h"

#include <QApplication>
#include <algorithm>
#include <charconv>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kyrane {

namespace {

constexpr cli::Program NightsPlot { "kyrane-plot",
    "Usage: kyrane-plot --nights FILE.csv|FOLDER... --png OUT.png [--size WxH]\n"
    "                   [--overlay|--clear-dark] [--stations FILE]\n"
    "       kyrane-plot --nights --archive URL --station ID [--from DATE] [--to DATE]\n"
    "                   --png OUT.png [--size WxH] [--overlay|--clear-dark]\n"
    "Draws every sequence of the CSV data files (a folder: its *.csv files) as a night: the\n"
    "hourglass heat map (local date of the evening across, local time of night up), or with\n"
    "--overlay the nights on one time-of-night axis (clear stretches solid, cloudy ones faint).\n"
    "  --png OUT.png    image to write\n"
    "  --size WxH       image size in pixels (default 1200x600)\n"
    "  --overlay        the nights overlaid instead of the heat map\n"
    "  --clear-dark     the heat map of the clear-dark sky alone (clear, the sun below -18,\n"
    "                   the moon below -10, no Milky Way overhead)\n"
    "  --stations FILE  station profiles (default ~/KyraneData/stations.ini)\n"
    "  --archive URL    the nights of a station from an archive (kyrane-archive), with its\n"
    "                   station profiles, instead of files: sqlite:PATH or\n"
    "                   postgresql://USER@HOST:PORT/DB\n"
    "  --station ID     the station, with --archive\n"
    "  --from, --to DATE  the first and last evening (YYYY-MM-DD), with --archive\n"
    "  --help           show this text\n"
    "  --version        show the version\n"
    "Exit status: 0 written, 1 a file (or the archive) could not be read (the image shows the\n"
    "other files) or no night was found, 2 bad usage.\n" };

constexpr int maxSide = 20000; // pixels

int usageError(const std::string& why)
{
    return NightsPlot.usageError(why);
}

} // namespace

cli::Option pngOption(std::string& png)
{
    return { "--png", "a file name", cli::into(png) };
}

cli::Option sizeOption(int& width, int& height)
{
    return { "--size", "WxH",
        [&width, &height](std::string_view text) {
            const auto size = parseImageSize(text, maxSide);
            if (!size)
                return "--size needs WxH, each from 1 to " + std::to_string(maxSide) + ", not \"" +
                    std::string(text) + "\"";
            width = size->width;
            height = size->height;
            return std::string();
        },
        true };
}

void quietMessageHandler(QtMsgType type, const QMessageLogContext& context, const QString& text)
{
    if (type == QtWarningMsg && text.startsWith(QLatin1String("QStandardPaths: XDG_RUNTIME_DIR")))
        return;
    std::fprintf(stderr, "%s\n", qPrintable(qFormatLogMessage(type, context, text)));
}

int nightsPlotMain(int argc, char** argv)
{
    std::vector<std::string> paths;
    std::string png, stations;
    int width = 1200, height = 600;
    bool overlay = false;
    bool clearDark = false;
    std::optional<std::string> archive; // the URL; may be empty: the data folder's archive
    ArchiveNightsFilter filter;
    const auto stop = cli::Parser(NightsPlot,
        {
            { "--nights", {}, [](std::string_view) { return std::string(); } },
            { "--overlay", {}, cli::set(overlay) },
            { "--clear-dark", {}, cli::set(clearDark) },
            pngOption(png),
            { "--stations", "a file name", cli::into(stations) },
            { "--archive", "a URL",
                [&archive](std::string_view text) {
                    archive = std::string(text);
                    return std::string();
                },
                true },
            { "--station", "an identity", cli::into(filter.station) },
            cli::dayOption("--from", filter.fromDay),
            cli::dayOption("--to", filter.toDay),
            sizeOption(width, height),
        })
                          .operands(cli::every(paths))
                          .parse(argc, argv);
    if (stop)
        return *stop;
    if (archive) {
        if (!paths.empty())
            return usageError("--archive reads no CSV file or folder");
        if (filter.station.empty())
            return usageError("--archive needs --station ID");
        if (!stations.empty())
            return usageError("--stations applies to files: the archive keeps the station "
                              "profiles it was given");
        if (filter.fromDay > filter.toDay)
            return usageError("--from is after --to");
    } else {
        if (!filter.station.empty() || filter.fromDay != ArchiveNightsFilter {}.fromDay ||
            filter.toDay != ArchiveNightsFilter {}.toDay)
            return usageError("--station, --from and --to apply to --archive");
        if (paths.empty())
            return usageError("no CSV file or folder given");
    }
    if (png.empty())
        return usageError("--png is required");
    if (clearDark && overlay)
        return usageError("--clear-dark is a heat map's: the overlay draws clear and cloudy alike");

    // Before any reading or drawing: the image would replace one of the CSV files (or the
    // archive) it is drawn from, or a node that is no file.
    std::vector<NightsProblem> unlisted; // said when the files are read
    const std::vector<std::string> inputs =
        archive ? archiveFiles(*archive) : csvFilesOf(paths, unlisted);
    if (const QString refusal = imageOutputRefusal(png, inputs); !refusal.isEmpty()) {
        std::fprintf(stderr, "kyrane-plot: Cannot write %s: %s\n", printableText(png, true).c_str(),
            refusal.toLocal8Bit().constData());
        return 1;
    }

    // Read before the GUI starts: the files take all the cores meanwhile. The heat map draws
    // the bins' means alone: the nights keep nothing else of their measures.
    NightsResult result;
    NightsOptions options;
    options.keep = overlay ? NightsKeep::All : NightsKeep::Means;
    if (archive) {
        // The same nights code as for the files, with the profiles the archive keeps.
        ArchiveStore store;
        ArchiveResult r = store.open(*archive, ArchiveAccess::ReadOnly);
        if (r.ok())
            r = readArchivedNights(store, filter, options, result);
        if (!r.ok()) {
            std::fprintf(stderr, "kyrane-plot: %s\n", r.error.c_str());
            return 1;
        }
    } else {
        StationBook book;
        const StationsResult read = readNamedOrDefaultStations(stations, book);
        if (!read.ok())
            return NightsPlot.failed(read.error);
        result = readNights(paths, book, options);
    }
    for (const NightsProblem& p : result.problems)
        std::fprintf(stderr, "kyrane-plot: %s: %s\n", p.file.c_str(), p.error.c_str());
    if (result.nights.empty()) {
        std::fprintf(stderr, "kyrane-plot: no night found\n");
        return 1;
    }
    // The heat map places a night by its date: nights without one (a monitor's output, a
    // header date such as 2017/13/45) would draw "No night to show" under a title counting
    // them. The overlay draws them on the time of night.
    const bool anyDated = std::any_of(
        result.nights.begin(), result.nights.end(), [](const Night& n) { return n.dated; });
    if (!overlay && !anyDated) {
        std::fprintf(stderr,
            "kyrane-plot: no night can be placed on the heat map: no sequence has a date in its "
            "header (--overlay draws them)\n");
        return 1;
    }

    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    qInstallMessageHandler(quietMessageHandler);
    QApplication app(argc, argv);
    QCoreApplication::setLibraryPaths({}); // the built-in PNG writer; no plugin scan

    QCustomPlot plot;
    plot.resize(width, height);
    std::int64_t first = 0, last = 0;
    bool dated = false;
    for (const Night& n : result.nights) {
        if (!n.dated)
            continue;
        first = dated ? std::min(first, n.evening) : n.evening;
        last = dated ? std::max(last, n.evening) : n.evening;
        dated = true;
    }
    const QString title =
        QObject::tr("%1 night%2 from %3 file%4%5%6")
            .arg(result.nights.size())
            .arg(result.nights.size() == 1 ? "" : "s")
            .arg(result.files)
            .arg(result.files == 1 ? "" : "s")
            .arg(
                dated ? QStringLiteral(", %1 to %2").arg(dayText(first), dayText(last)) : QString())
            .arg(clearDark ? QObject::tr(", clear-dark sky only") : QString());
    // The clear sky of every night, from its bins as the Nights window has it: for the overlay
    // and the clear-dark map only (the plain map's years of nights need none).
    const std::vector<NightClear> clear =
        overlay || clearDark ? nightsClearOf(result) : std::vector<NightClear> {};
    std::optional<NightsHeatMap> heatMap;
    std::optional<NightsOverlay> lines;
    if (overlay) {
        lines.emplace(&plot);
        addImageTitle(&plot, title);
        lines->show(result, {}, &clear);
    } else {
        heatMap.emplace(&plot);
        // The title first: the bands are laid out in the room it leaves.
        addImageTitle(&plot, title);
        // No more columns than the image has pixels across: over many years the image would
        // otherwise show one column in several, and hold them all.
        heatMap->setMaxColumns(width);
        if (clearDark)
            result = clearDarkOnly(result, clear);
        heatMap->show(result, {});
        // The map now holds its grid and its lines: the nights go before the image is drawn,
        // which needs memory of its own (over sixteen years, a quarter of the peak).
        result.nights = {};
        returnFreedMemory();
    }
    // Written whole, as the sequence's image: a full disk never leaves a cut image in place of a
    // good one.
    if (const QString why = writeChartImage(plotImage(&plot, width, height), png, inputs);
        !why.isEmpty()) {
        std::fprintf(stderr, "kyrane-plot: Cannot write %s: %s\n", printableText(png, true).c_str(),
            why.toLocal8Bit().constData());
        return 1;
    }
    return result.problems.empty() ? 0 : 1;
}

} // namespace kyrane
