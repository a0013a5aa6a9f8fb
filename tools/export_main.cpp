// kyrane-export: the measures of a CSV data file with their date-time, sky brightness and the sun
// and moon, as a plain CSV or in the skyglow community's text format; or per-sequence statistics.

#include "csvreader.h"
#include "export_many.h"
#include "exportformat.h"
#include "night.h"
#include "text.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <charconv>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

using namespace kyrane;

namespace {

constexpr const char* usageText =
    "Usage: kyrane-export FILE.csv [--sequence N] [--format csv|ida] [--stations FILE]\n"
    "                     [--output PATH]\n"
    "       kyrane-export FILE.csv --stats [--sequence N] [--stations FILE] [--output PATH]\n"
    "       kyrane-export --stats FILE.csv|FOLDER... [--stations FILE] [--output PATH]\n"
    "Writes the measures of every sequence (or of sequence N) with their UTC and local date-time.\n"
    "  --format csv     one row per measure, \";\"-separated, with a header row (default)\n"
    "  --format ida     the skyglow community's text format (version 1.0), one file per\n"
    "                   sequence named YYYYMMDD_HHMMSS_<identity>.dat when --output is a folder\n"
    "  --stats          one row of statistics per sequence instead of the measures\n"
    "  --stations FILE  station profiles (default ~/KyraneData/stations.ini)\n"
    "  --output PATH    file (or, for ida, folder) to write; standard output by default\n"
    "Exit status: 0 written, 1 file or sequence error, 2 bad usage.\n";

struct Options {
    std::string csv;
    std::string stations;
    std::string output;
    int sequence = 0; // 0: every sequence
    bool ida = false;
    bool stats = false;
};

int usageError(const std::string& why)
{
    std::fprintf(stderr, "kyrane-export: %s\n%s", why.c_str(), usageText);
    return 2;
}

int fileError(const std::string& why)
{
    std::fprintf(stderr, "kyrane-export: %s\n", why.c_str());
    return 1;
}

// Every row of one sequence, in file order; measures without a time are left out.
template <class Sink> void forEachRow(const CsvSequence& sequence, const NightView& view, Sink sink)
{
    ZoneOffsets offsets(view.zone);
    ZeroPointClock zeroPoints(view.station);
    for (std::size_t i = 0; i < view.instants.size(); ++i) {
        const std::int64_t t = view.instants[i];
        if (t == NoInstant)
            continue;
        ExportRow row;
        row.dated = view.clock.hasDate;
        row.instant = t;
        const double seconds = double(t) / 100.0;
        row.offset = offsets.offsetAt(seconds);
        row.timeStamp = sequence.timeStamps[i];
        row.value = sequence.values[i];
        double msas = 0;
        const std::optional<double> zp = view.zeroPoint ? zeroPoints.at(t) : std::nullopt;
        if (zp && skyBrightness(*zp, row.value, msas))
            row.msas = msas;
        if (view.sky) {
            row.hasSky = true;
            row.sunAltitude = view.sky->sunAltitude(seconds);
            row.moonAltitude = view.sky->moonAltitude(seconds);
            row.moonIllumination = view.sky->moonIllumination(seconds);
        }
        sink(row);
    }
}

// Writes `text` to `path` through a temporary file renamed into place.
bool writeFile(const QString& path, const std::string& text, std::string& error)
{
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly) ||
        file.write(text.data(), qint64(text.size())) != qint64(text.size()) || !file.commit()) {
        error = "Cannot write " + QFile::encodeName(path).toStdString() + ": " +
            file.errorString().toStdString();
        return false;
    }
    return true;
}

IdaHeader idaHeaderOf(const NightView& view, const std::string& csv, int sequence)
{
    IdaHeader h;
    h.identity = view.station.identity;
    h.site = view.station.site;
    h.hasPosition = view.hasSite;
    h.latitude = view.site.latitude;
    h.longitude = view.site.longitude;
    h.elevation = view.station.altitude;
    h.timeZone = QString::fromLatin1(view.zone.id()).toStdString();
    h.zeroPoint = view.zeroPoint;
    h.comment = "sequence " + std::to_string(sequence) + " of " +
        QFileInfo(QFile::decodeName(csv.c_str())).fileName().toStdString();
    return h;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    if (wantsManyStats(argc, argv))
        return exportManyStats(argc, argv);
    Options options;
    bool formatGiven = false;
    bool onlyFiles = false; // after "--"
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        const auto value = [&]() -> std::optional<std::string_view> {
            if (i + 1 >= argc)
                return std::nullopt;
            return std::string_view(argv[++i]);
        };
        if (onlyFiles || arg.empty() || arg.front() != '-' || arg == "-") {
            if (!options.csv.empty())
                return usageError("one CSV file only");
            options.csv = arg;
        } else if (arg == "--") {
            onlyFiles = true;
        } else if (arg == "--help" || arg == "-h") {
            std::fputs(usageText, stdout);
            return 0;
        } else if (arg == "--sequence") {
            const auto text = value();
            const auto n = text ? parsePositive(*text) : std::nullopt;
            if (!n)
                return usageError("--sequence needs a number from 1");
            options.sequence = *n;
        } else if (arg == "--format") {
            const auto text = value();
            if (!text || (*text != "csv" && *text != "ida"))
                return usageError("--format is csv or ida");
            options.ida = *text == "ida";
            formatGiven = true;
        } else if (arg == "--stats") {
            options.stats = true;
        } else if (arg == "--stations") {
            const auto text = value();
            if (!text || text->empty())
                return usageError("--stations needs a file name");
            options.stations = *text;
        } else if (arg == "--output") {
            const auto text = value();
            if (!text || text->empty())
                return usageError("--output needs a path");
            options.output = *text;
        } else {
            return usageError("unknown option " + std::string(arg));
        }
    }
    if (options.csv.empty())
        return usageError("no CSV file given");
    if (options.stats && formatGiven)
        return usageError("--stats writes statistics; --format does not apply");

    // Station profiles: a file named on the command line must be there.
    StationBook book;
    const StationsResult stations = readNamedOrDefaultStations(options.stations, book);
    if (!stations.ok())
        return fileError(stations.error);

    CsvData data;
    const CsvReadResult read = readCsvFile(options.csv, data);
    if (!read.ok())
        return fileError(read.error);
    const int count = int(data.sequences.size());
    if (options.sequence > count)
        return fileError("File has " + std::to_string(count) + " sequence" +
            (count == 1 ? "" : "s") + "; --sequence " + std::to_string(options.sequence) +
            " does not exist");
    const int first = options.sequence > 0 ? options.sequence : 1;
    const int last = options.sequence > 0 ? options.sequence : count;

    const QString output = QFile::decodeName(options.output.c_str());
    const bool toFolder = !options.output.empty() && QFileInfo(output).isDir();
    if (toFolder && !options.ida)
        return usageError("--output is a folder: only --format ida writes one file per sequence");
    if (options.ida && !toFolder && last > first)
        return usageError("--format ida writes one file per sequence: give --sequence N or a "
                          "folder as --output");

    std::string text;
    std::string error;
    if (options.stats)
        text = statsHeader();
    else if (!options.ida)
        text = plainHeader();
    NightViewCache cache; // many short sequences share a zone and the sun's and moon's nodes
    for (int n = first; n <= last; ++n) {
        const CsvSequence& sequence = data.sequences[std::size_t(n) - 1];
        const NightView view = nightViewOf(sequence, book, &cache);
        if (view.beyond24Bits > 0)
            std::fprintf(stderr,
                "kyrane-export: sequence %d: %zu measure%s left out, stamp or value over "
                "16777215\n",
                n, view.beyond24Bits, view.beyond24Bits == 1 ? "" : "s");
        if (options.stats) {
            text += statsRow(n, sequenceStats(sequence, view));
            continue;
        }
        if (!options.ida) {
            forEachRow(sequence, view, [&](const ExportRow& row) { text += plainRow(row); });
            continue;
        }
        if (!view.clock.hasDate && view.timed > 0) {
            // The format's two first columns are date-times: no file rather than one on
            // 1970-01-01.
            const std::string why = "sequence " + std::to_string(n) +
                " has no date in its header; the ida format needs one";
            if (!toFolder)
                return fileError(why);
            std::fprintf(stderr, "kyrane-export: %s; no file\n", why.c_str());
            continue;
        }
        std::string file = idaHeader(idaHeaderOf(view, options.csv, n));
        const bool withMsas = view.zeroPoint.has_value();
        forEachRow(sequence, view, [&](const ExportRow& row) { file += idaRow(row, withMsas); });
        if (toFolder) {
            if (view.timed == 0) {
                std::fprintf(
                    stderr, "kyrane-export: sequence %d has no measure with a time; no file\n", n);
                continue;
            }
            const QString path = QDir(output).filePath(
                QString::fromStdString(idaFileName(view.first, view.station.identity)));
            if (!writeFile(path, file, error))
                return fileError(error);
            std::printf("%s\n", QFile::encodeName(path).constData());
        } else {
            text += file;
        }
    }
    if (options.ida && toFolder)
        return 0;
    if (options.output.empty()) {
        if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size() ||
            std::fflush(stdout) != 0)
            return fileError("Cannot write to standard output");
        return 0;
    }
    if (!writeFile(output, text, error))
        return fileError(error);
    return 0;
}
