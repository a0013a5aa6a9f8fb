// kyrane-archive: every night of every station in one database. Imports CSV files, writes nights
// back as CSV files, lists holes, statistics and stations.

#include "archive_serve.h"
#include "archiveimport.h"
#include "archivenights.h"
#include "archivestore.h"
#include "cli.h"
#include "conversion.h"
#include "exportformat.h"
#include "filewriter.h"
#include "identity.h"
#include "night.h"
#include "text.h"
#include "timemodel.h"
#include "trend_plot.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QSaveFile>
#include <QTimeZone>
#include <charconv>
#include <cstdio>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <unistd.h>
#include <vector>

using namespace kyrane;

namespace {

// Shared by the parser, usageError, failed and drawTrendPictures. Some facts in the text live
// elsewhere as well: the 600 seconds of gaps is Options::minSeconds, and the commands are listed
// again in main, so a change in one place needs the other.
constexpr cli::Program Archive { "kyrane-archive",
    "Usage: kyrane-archive import FILE.csv|FOLDER... [--archive URL] [--stations FILE]\n"
    "       kyrane-archive nights --station ID [--from DATE] [--to DATE] --output FOLDER\n"
    "                             [--archive URL]\n"
    "       kyrane-archive gaps --station ID [--min SECONDS] [--archive URL]\n"
    "       kyrane-archive stats [--station ID] [--from DATE] [--to DATE] [--output PATH]\n"
    "                            [--archive URL]\n"
    "       kyrane-archive trend --station ID [--from DATE] [--to DATE] [--output PATH]\n"
    "                            [--png-trend OUT.png] [--png-hourglass OUT.png] [--archive URL]\n"
    "       kyrane-archive stations [--archive URL]\n"
    "       kyrane-archive serve --broker URL ... (kyrane-archive serve --help)\n"
    "Every reading of every station in one database, keyed by identity and time: importing a\n"
    "file twice adds nothing.\n"
    "  import     CSV files in the converter's layout (downloads and live recordings); the\n"
    "             station from each header's identity and its profile (--stations FILE,\n"
    "             default ~/KyraneData/stations.ini); a summary at the end\n"
    "  nights     the nights (by the local date of their evening, DATE as YYYY-MM-DD) back as\n"
    "             CSV files, one a night, named YYYYMMDD_HHMMSS_<identity>.csv\n"
    "  gaps       holes of at least SECONDS (default 600) between readings of one night (from\n"
    "             local noon to the next, in the station's zone); the day between two nights is\n"
    "             no hole\n"
    "  stats      the statistics of kyrane-export --stats, one row a night; on stderr, each\n"
    "             station's bytes a reading on disk\n"
    "  trend      the trend of the station's clear-dark sky over the years, as kyrane-export\n"
    "             --trend gives it for the files, from the nights' figures; its pictures drawn\n"
    "             by kyrane-plot, installed beside it\n"
    "  stations   the stations, their zero points, first and last reading, and the bytes a\n"
    "             reading their readings take on disk\n"
    "  --archive URL  sqlite:PATH or postgresql://USER@HOST:PORT/DB (default\n"
    "                 sqlite:~/KyraneData/archive.sqlite); the password comes from the password\n"
    "                 file (~/.pgpass or PGPASSFILE), never from the URL\n"
    "  --help         show this text\n"
    "  --version      show the version\n"
    "Exit status: 0 done, 1 failed (archive, file), 2 bad usage.\n" };

// What the command line gave, filled by the parser in main and then only read by the commands. An
// empty string means the option was not given.
struct Options {
    std::string command;
    std::vector<std::string> paths;
    std::string archive;
    std::string stations;
    std::string station;
    std::string output;
    std::string trendPng;
    std::string hourglassPng;
    // The 32-bit limits stand for "no bound". runTrend compares with the values of a fresh Options
    // to see whether a date was given, so the defaults must stay values that nobody would type as
    // a date.
    std::int64_t from = std::numeric_limits<std::int32_t>::min(); // days since 1970-01-01
    std::int64_t to = std::numeric_limits<std::int32_t>::max();
    std::int64_t minSeconds = 600;
};

// The result is the exit status, so that a check in main can report and leave in one statement.
int usageError(const std::string& why)
{
    return Archive.usageError(why);
}

// Prints the reason and gives the exit status that most callers return at once. The callback in
// runNights uses it for the message alone and has to keep the failure in a flag.
int failed(const std::string& why)
{
    return Archive.failed(why);
}

// An empty output means standard output. On false, error holds the reason; inputs are files that
// the output must not replace, and they matter only when a file is written.
bool writeOut(const std::string& output, const std::string& text, std::string& error,
    const std::vector<std::string>& inputs = {})
{
    if (output.empty()) {
        // stdout is buffered, so a full disk or a closed pipe may show only at the flush. Without
        // that test the command could end with status 0 and its text lost.
        if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size() ||
            std::fflush(stdout) != 0) {
            error = "Cannot write to standard output";
            return false;
        }
        return true;
    }
    error = writeFileWhole(output, text, ExistingFile::Replace, inputs).error;
    return error.empty();
}

// One mark for each full 5 percent, 20 in all: 7 of 12 files give 700 / 12 = 58 percent and 58 / 5
// = 11 marks. The carriage return draws each state over the last one. A total of 0 counts as 100
// percent, which avoids the division.
void progressBar(std::size_t done, std::size_t total)
{
    const int percent = total > 0 ? int(done * 100 / total) : 100;
    std::fprintf(stderr, "\r[%-20s] %3d%%  %zu of %zu files",
        std::string(std::size_t(percent / 5), '#').c_str(), percent, done, total);
    // Only the finished bar ends its line; a newline at each call would leave a column of bars.
    if (done == total)
        std::fputc('\n', stderr);
}

// The counts go to standard output even when the import stopped early, so the user sees what was
// reached. One file with a problem is enough for status 1, although the other files may have been
// imported.
int runImport(ArchiveStore& store, const Options& o)
{
    StationBook book;
    const StationsResult read = readNamedOrDefaultStations(o.stations, book);
    if (!read.ok())
        return failed(read.error);
    // Descriptor 2 is stderr, where the bar is drawn. When it is redirected to a file there is no
    // callback, so a log is not filled with carriage returns.
    const bool terminal = ::isatty(2) == 1;
    const ImportSummary s =
        importCsvFiles(store, o.paths, book, terminal ? ImportProgress(progressBar) : nullptr);
    for (const ImportProblem& p : s.problems)
        std::fprintf(stderr, "kyrane-archive: %s: %s\n", p.file.c_str(), p.error.c_str());
    // The archive failing (a full disk) stopped the import: a problem too, said last.
    const std::size_t problems = s.problems.size() + (s.ok() ? 0 : 1);
    // The casts make the 64-bit counts match %llu, as printf cannot convert its arguments and the
    // type behind such a count differs between platforms.
    std::printf("files: %zu\nsequences: %zu\nreadings: %llu\nadded: %llu\nduplicates: %llu\n"
                "nights added: %llu\nproblems: %zu\n",
        s.files, s.sequences, static_cast<unsigned long long>(s.readings),
        static_cast<unsigned long long>(s.added), static_cast<unsigned long long>(s.duplicates()),
        static_cast<unsigned long long>(s.nightsAdded), problems);
    if (!s.ok())
        return failed(s.error + "; run the import again to complete it");
    return s.problems.empty() ? 0 : 1;
}

// The options' station and dates.
ArchiveNightsFilter filterOf(const Options& o)
{
    // Filled by position: station, first day, last day. The station goes in as it was typed, and
    // stays empty when stats is asked without one.
    return { o.station, o.from, o.to };
}

// Writes each night as the archive hands it over, so the nights are not all held in memory here.
// The callback returns false to stop the walk. Nights written before a failure stay in the folder,
// their paths already printed.
int runNights(ArchiveStore& store, const Options& o)
{
    const QString folder = QFile::decodeName(o.output.c_str());
    std::size_t written = 0;
    bool done = true;
    const ArchiveResult read =
        forEachArchivedNight(store, filterOf(o), [&](const NightRecord& n, const CsvSequence& s) {
            // Made with the first night: a search that finds nothing leaves no folder behind.
            if (written == 0 && !QDir().mkpath(folder)) {
                // The status that failed returns would be lost inside the callback, whose result
                // only says whether to go on. The flag carries the failure out to the code after
                // the walk.
                failed("Cannot create the folder " + o.output);
                done = false;
                return false;
            }
            std::string text;
            appendConverterText(s, text);
            const std::string path =
                QFile::encodeName(QDir(folder).filePath(QString::fromStdString(nightFileName(n))))
                    .toStdString();
            const std::string error = writeFileWhole(path, text).error;
            if (!error.empty()) {
                failed(error);
                done = false;
                return false;
            }
            // Printed only once the file is written, so the list on standard output names no file
            // that failed.
            std::printf("%s\n", path.c_str());
            ++written;
            return true;
        });
    if (!read.ok())
        return failed(read.error);
    // Must come before the test for no nights: when the very first file fails, written is still 0,
    // and a second message would wrongly say that the station has no night.
    if (!done)
        return 1;
    if (written == 0)
        return failed("No night of station " + o.station + " in those dates");
    return 0;
}

// What a station's readings take on disk a reading ("2.31"), empty when it has none.
std::string bytesPerReading(const StationSummary& s)
{
    // Keeps the division below from a zero divisor; the stations table then shows an empty field.
    if (s.readings == 0)
        return {};
    char text[32];
    std::snprintf(text, sizeof text, "%.2f", double(s.bytes) / double(s.readings));
    return text;
}

// The table goes to the output or to standard output, the disk figures to stderr, so a piped table
// holds nothing but its rows. The archive's own files are handed to writeOut again, as the check
// here comes before a read that may take a while.
int runStats(ArchiveStore& store, const Options& o)
{
    // Checked before the archive is read: the table must not replace it.
    const std::vector<std::string> archive = archiveFiles(o.archive);
    if (!o.output.empty()) {
        if (const WriteResult check = checkOutput(o.output, archive); !check.ok())
            return failed(check.error);
    }
    std::string text;
    const ArchiveResult r = archivedStatsText(store, filterOf(o), text);
    if (!r.ok())
        return failed(r.error);
    std::string error;
    if (!writeOut(o.output, text, error, archive))
        return failed(error);
    // The table is the one kyrane-export gives for the files: what the archive takes is said
    // beside it.
    std::vector<StationSummary> stations;
    if (const ArchiveResult counted = store.stations(stations); !counted.ok())
        return failed(counted.error);
    // Put in canonical form because it is compared with the identities the archive holds. Without
    // --station it stays empty, and the loop then reports each station that has readings.
    const std::string only = o.station.empty() ? "" : PhotometerIdentity(o.station).canonical();
    for (const StationSummary& s : stations)
        if (s.readings > 0 && (only.empty() || s.station.identity == only))
            std::fprintf(stderr, "station %s: %llu readings, %s bytes a reading on disk\n",
                s.station.identity.c_str(), static_cast<unsigned long long>(s.readings),
                bytesPerReading(s).c_str());
    return 0;
}

// Writes the report first and draws pictures only when one was asked for. If the drawing fails,
// the report is already out and the exit status tells of the failure.
int runTrend(ArchiveStore& store, const Options& o)
{
    // Checked before the archive is read: no output may replace it.
    const std::vector<std::string> archive = archiveFiles(o.archive);
    for (const std::string* out : { &o.output, &o.trendPng, &o.hourglassPng })
        if (!out->empty())
            if (const WriteResult check = checkOutput(*out, archive); !check.ok())
                return failed(check.error);
    // Only found is used from this lookup: it lets an unknown station be reported as such, before
    // its nights are read.
    StationSummary station;
    bool found = false;
    ArchiveResult r = store.profile(PhotometerIdentity(o.station).canonical(), station, found);
    if (!r.ok())
        return failed(r.error);
    if (!found)
        return failed("Station " + o.station + " is not in the archive");
    ClearNights nights;
    r = readArchivedClearNights(store, filterOf(o), nights);
    if (!r.ok())
        return failed(r.error);
    // The same settings go to the calculation and to the report, so the report describes the trend
    // that was really computed.
    const TrendSettings settings;
    std::string error;
    if (!writeOut(o.output, trendReport(nights, trendOf(nights.points, settings), settings), error,
            archive))
        return failed(error);
    if (o.trendPng.empty() && o.hourglassPng.empty())
        return 0;
    // The request is put together again as command line arguments for the drawing step. It must
    // name the same archive, station and dates as above, or the pictures would show other nights
    // than the report.
    QStringList arguments { QStringLiteral("--archive"), QString::fromStdString(o.archive),
        QStringLiteral("--station"), QString::fromStdString(o.station) };
    const auto pass = [&arguments](const char* option, const std::string& value) {
        if (!value.empty())
            arguments << QString::fromLatin1(option) << QFile::decodeName(value.c_str());
    };
    // A bound that was not given is left out, as its default is a limit and no real date. A given
    // one is turned from its day number back into text: 19723 becomes 2024-01-01.
    if (o.from != Options {}.from)
        pass("--from", isoDay(o.from));
    if (o.to != Options {}.to)
        pass("--to", isoDay(o.to));
    pass("--png-trend", o.trendPng);
    pass("--png-hourglass", o.hourglassPng);
    return drawTrendPictures(Archive, arguments);
}

// The local date of the evening an instant (ms) belongs to: readings from local noon to the next
// local noon are one night, as every view of nights counts them.
std::int64_t eveningOf(std::int64_t utcMs, ZoneOffsets& offsets)
{
    // Works in hundredths of a second, and the offset in seconds is scaled to match. Taking off
    // half a day makes the day number change at local noon. Example: 1970-01-02 01:00 UTC at one
    // hour east is 9000000 + 360000 - 4320000 = 5040000, less than a day of 8640000, so day 0, the
    // evening of 1 January.
    const std::int64_t hundredths = utcMs / 10;
    const std::int64_t fromNoon =
        hundredths + std::int64_t(offsets.offsetAtInstant(hundredths)) * 100 - HundredthsPerDay / 2;
    // Division in C++ rounds towards zero, which would give the days on both sides of 1970-01-01
    // noon the number 0. The second branch rounds down instead: -1 gives -(8640000 / 8640000) =
    // -1.
    return fromNoon >= 0 ? fromNoon / HundredthsPerDay
                         : -((HundredthsPerDay - 1 - fromNoon) / HundredthsPerDay);
}

// The archive looks for holes by length alone; which of them lie within one night is decided here,
// as that needs the station's zone. The header is written even when no hole is left.
int runGaps(ArchiveStore& store, const Options& o)
{
    const std::string identity = PhotometerIdentity(o.station).canonical();
    std::vector<Gap> gaps;
    // Instants in the archive are in milliseconds, hence the factor: the default of 600 seconds is
    // asked for as 600000.
    ArchiveResult r = store.gaps(identity, o.minSeconds * 1000, gaps);
    StationSummary station;
    bool found = false;
    if (r.ok())
        r = store.profile(identity, station, found);
    if (!r.ok())
        return failed(r.error);
    // The holes of the nights: the day between two nights (a gap across local noon) is none.
    ZoneOffsets offsets(QTimeZone(QByteArray::fromStdString(station.station.zone)));
    std::string text = "from_utc;to_utc;seconds\n";
    // A hole from 22:00 to 03:00 local time has one evening at both ends and is listed; one from
    // 05:00 to 19:00 crosses noon and is dropped. Instants are divided by 10 for isoUtc, and the
    // length is cut to whole seconds.
    for (const Gap& g : gaps)
        if (eveningOf(g.from, offsets) == eveningOf(g.to, offsets))
            text += isoUtc(g.from / 10) + ";" + isoUtc(g.to / 10) + ";" +
                std::to_string((g.to - g.from) / 1000) + "\n";
    std::string error;
    if (!writeOut({}, text, error))
        return failed(error);
    return 0;
}

// A missing coordinate becomes an empty field and not 0, which would be a real place on the
// equator or the prime meridian.
std::string optionalText(const std::optional<double>& value)
{
    if (!value)
        return {};
    char text[32];
    std::snprintf(text, sizeof text, "%.5f", *value);
    return text;
}

int runStations(ArchiveStore& store)
{
    std::vector<StationSummary> stations;
    const ArchiveResult r = store.stations(stations);
    if (!r.ok())
        return failed(r.error);
    // The 13 names must stay in the order in which the loop below joins the fields, as nothing
    // else ties a value to its column.
    std::string text = "identity;name;site;latitude;longitude;altitude;zone;readings;nights;"
                       "first_utc;last_utc;zero_points;bytes_per_reading\n";
    for (const StationSummary& s : stations) {
        std::string points;
        // Joined with commas because the semicolon separates the columns; the first one gets no
        // comma before it.
        for (const ZeroPoint& z : s.zeroPoints)
            points += (points.empty() ? "" : ",") + zeroPointText(z);
        char altitude[32];
        std::snprintf(altitude, sizeof altitude, "%.1f", s.station.altitude);
        // Text fields pass through tableField, while the numbers are formatted here. The first and
        // last instants mean nothing for a station without readings, so both fields stay empty
        // rather than show a date in 1970.
        text += tableField(s.station.identity) + ";" + tableField(s.station.name) + ";" +
            tableField(s.station.site) + ";" + optionalText(s.station.latitude) + ";" +
            optionalText(s.station.longitude) + ";" + altitude + ";" + tableField(s.station.zone) +
            ";" + std::to_string(s.readings) + ";" + std::to_string(s.nights) + ";" +
            (s.readings ? isoUtc(s.first / 10) : "") + ";" +
            (s.readings ? isoUtc(s.last / 10) : "") + ";" + points + ";" + bytesPerReading(s) +
            "\n";
    }
    std::string error;
    if (!writeOut({}, text, error))
        return failed(error);
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    // Tested before the parser runs, because serve takes options of its own. It has to be the
    // first argument: anywhere later it is an ordinary operand.
    if (argc > 1 && std::string_view(argv[1]) == "serve")
        return serveMain(argc, argv);
    Options o;
    const auto stop = cli::Parser(Archive,
        {
            { "--archive", "a URL", cli::into(o.archive) },
            { "--stations", "a file name", cli::into(o.stations) },
            { "--station", "an identity", cli::into(o.station) },
            { "--output", "a path", cli::into(o.output) },
            { "--png-trend", "a file name", cli::into(o.trendPng) },
            { "--png-hourglass", "a file name", cli::into(o.hourglassPng) },
            cli::dayOption("--from", o.from),
            cli::dayOption("--to", o.to),
            { "--min", "a number of seconds from 1",
                [&o](std::string_view text) {
                    // The returned text is the parser's answer: empty accepts the value, anything
                    // else is the complaint to show.
                    const auto seconds = parsePositive(text);
                    o.minSeconds = seconds.value_or(0);
                    return seconds ? std::string() : "--min needs a number of seconds from 1";
                } },
        })
                          .operands([&o](std::string_view arg) {
                              // The first operand is the command and the later ones are paths:
                              // "import a.csv b.csv" gives import and two paths. Whether the
                              // command takes paths at all is judged after parsing.
                              if (o.command.empty())
                                  o.command = arg;
                              else
                                  o.paths.emplace_back(arg);
                              return std::string();
                          })
                          .parse(argc, argv);
    // A value here is already the exit status, and the run ends without touching the archive.
    if (stop)
        return *stop;
    const std::string& c = o.command;
    if (c.empty())
        return usageError("no command given");
    // These names must match the dispatch at the end of main. stations has no test of its own
    // there, so a command added only here would run as stations.
    if (c != "import" && c != "nights" && c != "gaps" && c != "stats" && c != "trend" &&
        c != "stations")
        return usageError("unknown command " + c);
    if (c == "import" && o.paths.empty())
        return usageError("import needs CSV files or folders");
    if (c != "import" && !o.paths.empty())
        return usageError(c + " takes no file");
    if (c != "trend" && (!o.trendPng.empty() || !o.hourglassPng.empty()))
        return usageError("--png-trend and --png-hourglass apply to trend");
    if ((c == "nights" || c == "gaps" || c == "trend") && o.station.empty())
        return usageError(c + " needs --station ID");
    if (c == "nights" && o.output.empty())
        return usageError("nights needs --output FOLDER");
    // Equal dates pass and ask for a single night. With one date given, the other keeps its limit,
    // so the comparison holds.
    if (o.from > o.to)
        return usageError("--from is after --to");

    ArchiveStore store;
    // Only an import writes: the other commands read an archive they may not write.
    const ArchiveResult opened =
        store.open(o.archive, c == "import" ? ArchiveAccess::ReadWrite : ArchiveAccess::ReadOnly);
    if (!opened.ok())
        return failed(opened.error);
    if (c == "import")
        return runImport(store, o);
    if (c == "nights")
        return runNights(store, o);
    if (c == "stats")
        return runStats(store, o);
    if (c == "trend")
        return runTrend(store, o);
    if (c == "gaps")
        return runGaps(store, o);
    return runStations(store);
}
