// kyrane-export --trend: the clear-dark sky of every night of the files, and its trend over the
// years.

#include "export_trend.h"

#include "clearnights.h"
#include "cli.h"
#include "filewriter.h"
#include "timemodel.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <cstdio>
#include <string>
#include <vector>

namespace kyrane {

namespace {

constexpr cli::Program TrendProgram { "kyrane-export",
    "Usage: kyrane-export --trend FILE.csv|FOLDER... [--stations FILE] [--output PATH]\n"
    "                     [--png-trend OUT.png] [--png-hourglass OUT.png]\n"
    "The trend of the clear-dark sky (clear, sun below -18, moon below -10, no Milky Way\n"
    "overhead): one point per night, the median of its clear-dark measures in mag/arcsec^2,\n"
    "nights with under 30 minutes of them left out; the annual cycle taken out by month-of-year\n"
    "offsets; the Theil-Sen slope with a bootstrap 95% interval. The pictures are drawn by\n"
    "kyrane-plot --trend, installed beside it.\n" };

std::string fixedText(double v, int decimals)
{
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", decimals, v);
    return text;
}

// The report: what was read, and the slope or why there is none.
std::string trendText(const Trend& t, const std::vector<TrendPoint>& points, std::size_t nights,
    std::size_t leftOut, const TrendSettings& settings)
{
    std::string text = "nights: " + std::to_string(nights) + " read, " +
        std::to_string(points.size()) + " with at least " + fixedText(MinimumClearDarkMinutes, 0) +
        " minutes of clear-dark sky, " + std::to_string(leftOut) + " left out\n";
    if (!points.empty()) {
        std::int64_t first = points.front().evening, last = first;
        for (const TrendPoint& p : points) {
            first = std::min(first, p.evening);
            last = std::max(last, p.evening);
        }
        text += "span: " + isoDay(first) + " to " + isoDay(last) + " (" + fixedText(t.years, 2) +
            " years, " + std::to_string(t.nights) + " evenings)\n";
    }
    if (!t.ok())
        return text + "no trend: " + t.refusal + "\n";
    text += "slope: " + fixedText(t.slope, 4) + " mag/arcsec^2 per year (95% interval " +
        fixedText(t.low, 4) + " to " + fixedText(t.high, 4) + ")\n";
    text += "brightening: " + fixedText(brighteningPercent(t.slope), 2) +
        " % per year (95% interval " + fixedText(brighteningPercent(t.high), 2) + " to " +
        fixedText(brighteningPercent(t.low), 2) +
        "); positive: the sky grows brighter, its mag/arcsec^2 fall\n";
    text += "annual cycle removed (mag/arcsec^2, nights):";
    static const char* const Months[] = { "Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug",
        "Sep", "Oct", "Nov", "Dec" };
    for (std::size_t m = 0; m < 12; ++m)
        text += std::string(" ") + Months[m] + " " + fixedText(t.monthOffsets[m], 2) + " (" +
            std::to_string(t.monthNights[m]) + ")";
    text += "\ninterval: " + std::to_string(settings.resamples) + " bootstrap resamples of " +
        std::to_string(std::min(t.nights, settings.resampleNights)) +
        " nights (m out of n, scaled to all), seed " + std::to_string(settings.seed) + "\n";
    return text;
}

} // namespace

int exportTrend(int argc, char** argv)
{
    std::vector<std::string> paths;
    std::string stations, output, trendPng, hourglassPng;
    const auto refused = [](std::string_view option) {
        return [option](
                   std::string_view) { return std::string(option) + " does not apply to --trend"; };
    };
    const auto stop = cli::Parser(TrendProgram,
        {
            { "--trend", {}, [](std::string_view) { return std::string(); } },
            { "--stations", "a file name", cli::into(stations) },
            { "--output", "a path", cli::into(output) },
            { "--png-trend", "a file name", cli::into(trendPng) },
            { "--png-hourglass", "a file name", cli::into(hourglassPng) },
            { "--sequence", {}, refused("--sequence") },
            { "--format", {}, refused("--format") },
            { "--stats", {}, refused("--stats") },
            { "--sky", {}, refused("--sky") },
        })
                          .operands(cli::every(paths))
                          .parse(argc, argv);
    if (stop)
        return *stop;
    if (paths.empty())
        return TrendProgram.usageError("no CSV file or folder given");
    StationBook book;
    if (const StationsResult read = readNamedOrDefaultStations(stations, book); !read.ok())
        return TrendProgram.failed(read.error);
    std::vector<NightsProblem> problems;
    const std::vector<std::string> files = csvFilesOf(paths, problems);
    std::vector<std::string> inputs = files;
    if (!stations.empty())
        inputs.push_back(stations);
    for (const std::string* out : { &output, &trendPng, &hourglassPng })
        if (!out->empty())
            if (const WriteResult check = checkOutput(*out, inputs); !check.ok())
                return TrendProgram.failed(check.error);

    const ClearNights clear = readClearNights(files, book);
    problems.insert(problems.end(), clear.problems.begin(), clear.problems.end());
    for (const NightsProblem& p : problems)
        std::fprintf(stderr, "kyrane-export: %s: %s\n", p.file.c_str(), p.error.c_str());
    const std::vector<TrendPoint>& points = clear.points;

    const TrendSettings settings;
    const Trend trend = trendOf(points, settings);
    const std::string text = trendText(trend, points, clear.nights, clear.leftOut, settings);
    if (output.empty()) {
        if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size() ||
            std::fflush(stdout) != 0)
            return TrendProgram.failed("Cannot write to standard output");
    } else if (const WriteResult w = writeFileWhole(output, text, ExistingFile::Replace, inputs);
               !w.ok()) {
        return TrendProgram.failed(w.error);
    }
    if (!trendPng.empty() || !hourglassPng.empty()) {
        // Drawn by kyrane-plot from the same files: this program stays free of the GUI's
        // libraries, which every export would load.
        QStringList arguments { QStringLiteral("--trend") };
        for (const std::string& path : paths)
            arguments << QFile::decodeName(path.c_str());
        const auto pass = [&arguments](const char* option, const std::string& value) {
            if (!value.empty())
                arguments << QString::fromLatin1(option) << QFile::decodeName(value.c_str());
        };
        pass("--stations", stations);
        pass("--png-trend", trendPng);
        pass("--png-hourglass", hourglassPng);
        QProcess plot;
        plot.setProcessChannelMode(QProcess::ForwardedChannels);
        const QString program =
            QDir(QCoreApplication::applicationDirPath()).filePath(QStringLiteral("kyrane-plot"));
        plot.start(program, arguments);
        if (!plot.waitForStarted(-1) || !plot.waitForFinished(-1) ||
            plot.exitStatus() != QProcess::NormalExit)
            return TrendProgram.failed(QFile::encodeName(program).toStdString() + ": " +
                plot.errorString().toLocal8Bit().toStdString());
        if (plot.exitCode() != 0)
            return plot.exitCode();
    }
    return problems.empty() ? 0 : 1;
}

} // namespace kyrane
