// kyrane-plot --trend: the two pictures of the trend of the clear-dark sky of many CSV files
// (the text is kyrane-export --trend's), without showing any window.

#include "plot_trend.h"

#include "archivenights.h"
#include "clearnights.h"
#include "cli.h"
#include "plot_nights.h"
#include "sequencechart.h"
#include "text.h"
#include "trendcharts.h"

#include <QApplication>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

namespace kyrane {

namespace {

// Runs one batch job: the command line is parsed and checked, the nights come either from CSV
// files or from an archive, and up to two charts go out as PNG files. Both sources fill the same
// ClearNights value, whose points feed the fit and the trend chart and whose hourglass feeds the
// other. Choices that need no data are refused first, and Qt starts only once the nights are read.
// A problem with a single file does not stop the run, but it does change the exit status.
constexpr cli::Program TrendPlot { "kyrane-plot",
    "Usage: kyrane-plot --trend FILE.csv|FOLDER... [--png-trend OUT.png]\n"
    "                   [--png-hourglass OUT.png] [--size WxH] [--stations FILE]\n"
    "       kyrane-plot --trend --archive URL --station ID [--from DATE] [--to DATE]\n"
    "                   [--png-trend OUT.png] [--png-hourglass OUT.png] [--size WxH]\n"
    "Draws the trend of the clear-dark sky of the nights (kyrane-export --trend says it in\n"
    "figures): each night's clear-dark median with the Theil-Sen line and the band of its 95%\n"
    "interval; and the hourglass of the clear-dark sky (date across, time of night up).\n" };

} // namespace

int trendPlotMain(int argc, char** argv)
{
    std::vector<std::string> paths;
    std::string stations, trendPng, hourglassPng;
    int width = 1200, height = 600;
    std::optional<std::string> archive; // the URL; may be empty: the data folder's archive
    ArchiveNightsFilter filter;
    const auto stop = cli::Parser(TrendPlot,
        {
            { "--trend", {}, [](std::string_view) { return std::string(); } },
            { "--archive", "a URL",
                [&archive](std::string_view text) {
                    // An optional keeps `--archive ""` apart from no --archive at all: the empty
                    // text still sets it, so the archive branches below are taken.
                    archive = std::string(text);
                    return std::string();
                },
                true },
            { "--station", "an identity", cli::into(filter.station) },
            cli::dayOption("--from", filter.fromDay),
            cli::dayOption("--to", filter.toDay),
            { "--png-trend", "a file name", cli::into(trendPng) },
            { "--png-hourglass", "a file name", cli::into(hourglassPng) },
            { "--stations", "a file name", cli::into(stations) },
            sizeOption(width, height),
        })
                          .operands(cli::every(paths))
                          .parse(argc, argv);
    if (stop)
        return *stop;
    if (archive) {
        if (!paths.empty() || !stations.empty())
            return TrendPlot.usageError("--archive reads no file: it keeps the station profiles");
        if (filter.station.empty())
            return TrendPlot.usageError("--archive needs --station ID");
    } else if (paths.empty()) {
        return TrendPlot.usageError("no CSV file or folder given");
    }
    if (trendPng.empty() && hourglassPng.empty())
        return TrendPlot.usageError("--png-trend or --png-hourglass is required");
    StationBook book;
    // Only the CSV way needs the book, and a failure to read it ends the run before any night is
    // read.
    if (!archive)
        if (const StationsResult read = readNamedOrDefaultStations(stations, book); !read.ok())
            return TrendPlot.failed(read.error);
    std::vector<NightsProblem> problems;
    // The list serves twice: as what to read (CSV only) and as the inputs that no image may
    // replace, so it is needed for an archive too.
    const std::vector<std::string> files =
        archive ? archiveFiles(*archive) : csvFilesOf(paths, problems);
    // Both names are tested before the nights are read, so a bad one costs no long wait.
    // writeChartImage() tests again at the moment of writing.
    for (const std::string* png : { &trendPng, &hourglassPng })
        if (!png->empty())
            if (const QString refusal = imageOutputRefusal(*png, files); !refusal.isEmpty())
                return TrendPlot.failed("Cannot write " + printableText(*png, true) + ": " +
                    refusal.toLocal8Bit().toStdString());

    ClearNights clear;
    if (archive) {
        ArchiveStore store;
        // Unlike a bad CSV file, which is only reported, a failure to open or read the archive
        // ends the run without an image.
        ArchiveResult r = store.open(*archive);
        if (r.ok())
            r = readArchivedClearNights(store, filter, clear);
        if (!r.ok())
            return TrendPlot.failed(r.error);
    } else {
        clear = readClearNights(files, book);
    }
    problems.insert(problems.end(), clear.problems.begin(), clear.problems.end());
    for (const NightsProblem& p : problems)
        std::fprintf(stderr, "kyrane-plot: %s: %s\n", p.file.c_str(), p.error.c_str());
    const Trend trend = trendOf(clear.points);

    // Qt picks its platform while QApplication is constructed, so this must come first; a value
    // set by the user is kept.
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    qInstallMessageHandler(quietMessageHandler);
    QApplication app(argc, argv);
    // Must follow the constructor, which finds the platform plugin through these paths.
    QCoreApplication::setLibraryPaths({}); // the built-in PNG writer; no plugin scan
    const auto write = [&](QCustomPlot& plot, const std::string& path, const QString& title) {
        // The title row is never taken out again, so each plot can go through here only once.
        addImageTitle(&plot, title);
        const QString why = writeChartImage(plotImage(&plot, width, height), path, files);
        if (!why.isEmpty())
            std::fprintf(stderr, "kyrane-plot: Cannot write %s: %s\n",
                printableText(path, true).c_str(), why.toLocal8Bit().constData());
        return why.isEmpty();
    };
    // Magnitudes fall as the sky brightens, so the interval's ends swap: slopes from -0.02 to
    // -0.01 mean about 1.86 % down to 0.93 % brighter, and `high` goes first to print the smaller
    // figure first.
    const QString summary = trend.ok()
        ? QObject::tr("%1 nights: %2 mag/arcsec² a year, %3 % brighter a year (95%: %4 to %5)")
              .arg(trend.nights)
              .arg(trend.slope, 0, 'f', 4)
              .arg(brighteningPercent(trend.slope), 0, 'f', 2)
              .arg(brighteningPercent(trend.high), 0, 'f', 2)
              .arg(brighteningPercent(trend.low), 0, 'f', 2)
        : QObject::tr("%1 nights: no trend, %2")
              .arg(trend.nights)
              .arg(QString::fromStdString(trend.refusal));
    // Drawn even when the fit was refused; the title then gives the reason. A failed write returns
    // at once, so the hourglass is not tried.
    if (!trendPng.empty()) {
        QCustomPlot plot;
        plot.resize(width, height);
        drawTrend(&plot, clear.points, trend);
        if (!write(plot, trendPng, summary))
            return 1;
    }
    if (!hourglassPng.empty()) {
        QCustomPlot plot;
        plot.resize(width, height);
        drawHourglass(&plot, clear.hourglass);
        if (!write(plot, hourglassPng,
                QObject::tr("Clear-dark sky of %1 nights").arg(clear.hourglass.size())))
            return 1;
    }
    // Status 1 can therefore come with both images written, when some input had a problem.
    return problems.empty() ? 0 : 1;
}

} // namespace kyrane
