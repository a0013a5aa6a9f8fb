// kyrane-export --trend: the clear-dark sky of every night of the files, and its trend over the
// years.

#include "export_trend.h"

#include "clearnights.h"
#include "cli.h"
#include "filewriter.h"
#include "trend_plot.h"

#include <QFile>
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

} // namespace

// Works in a fixed order: parse the options, load the stations, list the files, check every output
// path, read the nights, write the report, then draw the pictures. A file with a problem does not
// stop the run, but it turns the final status into 1.
int exportTrend(int argc, char** argv)
{
    std::vector<std::string> paths;
    std::string stations, output, trendPng, hourglassPng;
    // Builds an option handler that turns the option down: a handler accepts by returning an empty
    // string, as the one for --trend does, and any other text is the error message.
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
    // A value here is an exit status, and parsing has already settled the run.
    if (stop)
        return *stop;
    if (paths.empty())
        return TrendProgram.usageError("no CSV file or folder given");
    StationBook book;
    if (const StationsResult read = readNamedOrDefaultStations(stations, book); !read.ok())
        return TrendProgram.failed(read.error);
    std::vector<NightsProblem> problems;
    const std::vector<std::string> files = csvFilesOf(paths, problems);
    // What the outputs are checked against: the files found inside the folders, not the folders as
    // typed, and the stations file when one was named.
    std::vector<std::string> inputs = files;
    if (!stations.empty())
        inputs.push_back(stations);
    // All three outputs are checked before any night is read, so a bad picture path fails at once
    // and not after the whole reading.
    for (const std::string* out : { &output, &trendPng, &hourglassPng })
        if (!out->empty())
            if (const WriteResult check = checkOutput(*out, inputs); !check.ok())
                return TrendProgram.failed(check.error);

    const ClearNights clear = readClearNights(files, book);
    // Problems from listing the folders come first, then those from reading; both are printed
    // before the report is written.
    problems.insert(problems.end(), clear.problems.begin(), clear.problems.end());
    for (const NightsProblem& p : problems)
        std::fprintf(stderr, "kyrane-export: %s: %s\n", p.file.c_str(), p.error.c_str());
    // One settings object serves both the computation and the report, so the text describes the
    // settings the figures were made with.
    const TrendSettings settings;
    const std::string text = trendReport(clear, trendOf(clear.points, settings), settings);
    if (output.empty()) {
        // stdout is buffered, so a full disk or closed pipe may show only at the flush.
        if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size() ||
            std::fflush(stdout) != 0)
            return TrendProgram.failed("Cannot write to standard output");
    } else if (const WriteResult w = writeFileWhole(output, text, ExistingFile::Replace, inputs);
               !w.ok()) {
        return TrendProgram.failed(w.error);
    }
    // The report is already written here, so a failed drawing leaves it in place. kyrane-plot gets
    // the paths as typed, folders included, and not the expanded list.
    if (!trendPng.empty() || !hourglassPng.empty()) {
        QStringList arguments;
        for (const std::string& path : paths)
            arguments << QFile::decodeName(path.c_str());
        const auto pass = [&arguments](const char* option, const std::string& value) {
            if (!value.empty())
                arguments << QString::fromLatin1(option) << QFile::decodeName(value.c_str());
        };
        pass("--stations", stations);
        pass("--png-trend", trendPng);
        pass("--png-hourglass", hourglassPng);
        // A failed drawing decides the exit status, ahead of any file problems.
        if (const int status = drawTrendPictures(TrendProgram, arguments); status != 0)
            return status;
    }
    return problems.empty() ? 0 : 1;
}

} // namespace kyrane
