// kyrane-export: the measures of a CSV data file with their date-time, sky brightness and the sun
// and moon, as a plain CSV or in the skyglow community's text format; or per-sequence statistics.

#include "cli.h"
#include "csvreader.h"
#include "export_many.h"
#include "export_trend.h"
#include "exportformat.h"
#include "filewriter.h"
#include "night.h"
#include "nights.h"
#include "text.h"

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

using namespace kyrane;

namespace {

constexpr cli::Program Export { "kyrane-export",
    "Usage: kyrane-export FILE.csv [--sequence N] [--format csv|ida] [--stations FILE]\n"
    "                     [--output PATH]\n"
    "       kyrane-export FILE.csv --stats [--sequence N] [--stations FILE] [--output PATH]\n"
    "                     [--no-clear]\n"
    "       kyrane-export --stats FILE.csv|FOLDER... [--stations FILE] [--output PATH]\n"
    "                     [--no-clear]\n"
    "       kyrane-export --stats --archive URL [--station ID] [--from DATE] [--to DATE]\n"
    "                     [--output PATH]\n"
    "       kyrane-export FILE.csv|FOLDER... --sky [--stations FILE] [--output PATH]\n"
    "       kyrane-export --trend FILE.csv|FOLDER... [--stations FILE] [--output PATH]\n"
    "                     [--png-trend OUT.png] [--png-hourglass OUT.png]\n"
    "Writes the measures of every sequence (or of sequence N) with their UTC and local date-time.\n"
    "  --format csv     one row per measure, \";\"-separated, with a header row (default)\n"
    "  --format ida     the skyglow community's text format (version 1.0), one file per\n"
    "                   sequence named YYYYMMDD_HHMMSS_<identity>.dat when --output is a folder\n"
    "  --stats          one row of statistics per sequence instead of the measures\n"
    "  --no-clear       --stats without the clear-sky test: its columns left empty\n"
    "  --sky            every measure with its sky: sun, moon, galactic latitude of the zenith,\n"
    "                   the clear-sky test's residual and flag\n"
    "  --trend          the trend of the clear-dark sky over the years, one point per night\n"
    "  --stations FILE  station profiles (default ~/KyraneData/stations.ini)\n"
    "  --archive URL    the nights of an archive (kyrane-archive), by the local date of their\n"
    "                   evening (DATE as YYYY-MM-DD), with its station profiles\n"
    "  --output PATH    file (or, for ida, folder) to write; standard output by default\n"
    "  --help           show this text\n"
    "  --version        show the version\n"
    "Exit status: 0 written, 1 file or sequence error, 2 bad usage.\n" };

struct Options {
    std::string csv;
    std::string stations;
    std::string output;
    int sequence = 0; // 0: every sequence
    bool ida = false;
    bool stats = false;
    bool noClear = false;
};

int usageError(const std::string& why)
{
    return Export.usageError(why);
}

int fileError(const std::string& why)
{
    return Export.failed(why);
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

// Where the export goes: standard output, or a file written whole. Rows go out as they are
// made, so memory stays flat however many measures a file holds.
class Output {
public:
    /// Standard output when `path` is empty; false, with error(), when the file is refused.
    bool open(const std::string& path, const std::vector<std::string>& inputs)
    {
        m_toFile = !path.empty();
        return !m_toFile || m_file.open(path, ExistingFile::Replace, inputs);
    }
    /// Adds `text`; after a failed write the rest is dropped and finish() says so.
    void put(std::string_view text)
    {
        if (m_toFile)
            m_file.append(text);
        else if (!m_failed)
            m_failed = std::fwrite(text.data(), 1, text.size(), stdout) != text.size();
    }
    /// Puts the file in place (or flushes standard output); false when any write failed.
    bool finish()
    {
        if (m_toFile)
            return m_file.commit();
        m_failed = m_failed || std::fflush(stdout) != 0;
        return !m_failed;
    }
    std::string error() const
    {
        return m_toFile ? m_file.result().error : "Cannot write to standard output";
    }

private:
    WholeFileWriter m_file;
    bool m_toFile = false;
    bool m_failed = false;
};

// A name in the folder not taken by an earlier file of this run: sequences that start at the
// same instant on the same photometer get "_2", "_3"... before ".dat" (files of an earlier run
// are replaced, so running the export again gives the same files).
std::string unusedName(std::string name, std::set<std::string>& used)
{
    const auto dot = name.rfind('.');
    const std::string stem = name.substr(0, dot);
    const std::string extension = dot == std::string::npos ? std::string() : name.substr(dot);
    for (int n = 2; !used.insert(name).second; ++n)
        name = stem + "_" + std::to_string(n) + extension;
    return name;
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

// No photometer writes a stamp or a value over 24 bits: such lines are left out, and said.
void reportBeyond24Bits(int sequence, const NightView& view)
{
    if (view.beyond24Bits > 0)
        std::fprintf(stderr,
            "kyrane-export: sequence %d: %zu measure%s left out, stamp or value over 16777215\n",
            sequence, view.beyond24Bits, view.beyond24Bits == 1 ? "" : "s");
}

std::string noSuchSequence(int count, int sequence)
{
    return "File has " + std::to_string(count) + " sequence" + (count == 1 ? "" : "s") +
        "; --sequence " + std::to_string(sequence) + " does not exist";
}

// The statistics and the plain export take each sequence as soon as it is read: a file of a
// million sequences, or of ten million measures, is never held whole.
class EachSequenceExport : public CsvSequenceSink {
public:
    EachSequenceExport(const Options& options, const StationBook& book, Output& out)
        : m_options(options)
        , m_book(book)
        , m_out(out)
    {
        m_settings.clearFigures = !options.noClear;
    }
    void sequence(CsvSequence& sequence, std::size_t number) override
    {
        count = number;
        if (m_options.sequence > 0 && number != std::size_t(m_options.sequence))
            return;
        const NightView view = nightViewOf(sequence, m_book, &m_cache);
        reportBeyond24Bits(int(number), view);
        if (m_options.stats)
            m_out.put(statsRow(int(number), sequenceStats(sequence, view, m_settings)));
        else
            forEachRow(sequence, view, [&](const ExportRow& row) { m_out.put(plainRow(row)); });
    }
    std::size_t count = 0; // sequences read so far

private:
    const Options& m_options;
    const StationBook& m_book;
    Output& m_out;
    NightViewCache m_cache; // many short sequences share a zone and the sun's and moon's nodes
    ClearDarkSettings m_settings;
};

// kyrane-export FILE.csv|FOLDER... --sky: every measure of every file in file order, with its
// sky, written as it is made.
class SkyRows : public CsvSequenceSink {
public:
    SkyRows(const StationBook& book, Output& out)
        : m_book(book)
        , m_out(out)
    {
    }
    void setFile(const std::string& path)
    {
        m_name = tableField(QFileInfo(QFile::decodeName(path.c_str())).fileName().toStdString());
    }
    void sequence(CsvSequence& sequence, std::size_t number) override
    {
        const NightView view = nightViewOf(sequence, m_book, &m_cache);
        reportBeyond24Bits(int(number), view);
        const SkyConditions conditions = skyConditionsOf(sequence, view);
        ZoneOffsets offsets(view.zone);
        ZeroPointClock zeroPoints(view.station);
        SkyRow row;
        row.file = m_name;
        row.sequence = int(number);
        row.dated = view.clock.hasDate;
        row.hasSky = view.sky != nullptr;
        for (std::size_t i = 0; i < view.instants.size(); ++i) {
            const std::int64_t t = view.instants[i];
            if (t == NoInstant)
                continue;
            const double seconds = double(t) / 100.0;
            row.instant = t;
            row.offset = offsets.offsetAtInstant(t);
            row.value = sequence.values[i];
            double msas = 0;
            const std::optional<double> zp = view.zeroPoint ? zeroPoints.at(t) : std::nullopt;
            row.msas =
                zp && skyBrightness(*zp, row.value, msas) ? std::optional(msas) : std::nullopt;
            const double r = conditions.residual[i];
            row.residual = std::isnan(r) ? std::nullopt : std::optional(r);
            const std::uint8_t flags = conditions.flags[i];
            row.clear = isClear(r);
            if (view.sky) {
                view.sky->altitudes(seconds, row.sunAltitude, row.moonAltitude);
                row.galacticLatitude = view.sky->zenithGalacticLatitude(seconds);
                row.milkyWay = flags & SkyConditions::MilkyWay;
                row.clearDark = conditions.clearDark(i);
            }
            m_out.put(skyRow(row));
        }
    }

private:
    const StationBook& m_book;
    Output& m_out;
    std::string m_name;
    NightViewCache m_cache;
};

bool wantsMode(int argc, char** argv, std::string_view mode)
{
    for (int i = 1; i < argc; ++i)
        if (argv[i] == mode)
            return true;
    return false;
}

// "--sequence" and "--format" name one file's sequences or its layout.
cli::Take notWith(std::string_view option, std::string_view mode)
{
    return [option, mode](std::string_view) {
        return std::string(option) + " does not apply to " + std::string(mode);
    };
}

int exportSky(int argc, char** argv)
{
    std::vector<std::string> paths;
    std::string stations, output;
    const auto stop = cli::Parser(Export,
        {
            { "--sky", {}, [](std::string_view) { return std::string(); } },
            { "--stations", "a file name", cli::into(stations) },
            { "--output", "a path", cli::into(output) },
            { "--sequence", {}, notWith("--sequence", "--sky") },
            { "--format", {}, notWith("--format", "--sky") },
            { "--stats", {}, notWith("--stats", "--sky") },
        })
                          .operands(cli::every(paths))
                          .parse(argc, argv);
    if (stop)
        return *stop;
    if (paths.empty())
        return usageError("no CSV file or folder given");
    StationBook book;
    if (const StationsResult read = readNamedOrDefaultStations(stations, book); !read.ok())
        return fileError(read.error);
    std::vector<NightsProblem> problems;
    const std::vector<std::string> files = csvFilesOf(paths, problems);
    std::vector<std::string> inputs = files;
    if (!stations.empty())
        inputs.push_back(stations);
    Output out;
    if (!output.empty()) {
        if (const WriteResult check = checkOutput(output, inputs); !check.ok())
            return fileError(check.error);
    }
    if (!out.open(output, inputs))
        return fileError(out.error());
    out.put(skyHeader());
    SkyRows rows(book, out);
    for (const std::string& file : files) {
        rows.setFile(file);
        if (const CsvReadResult read = readCsvFileEach(file, rows); !read.ok())
            problems.push_back({ file, read.error });
    }
    for (const NightsProblem& p : problems)
        std::fprintf(stderr, "kyrane-export: %s: %s\n", p.file.c_str(), p.error.c_str());
    if (!out.finish())
        return fileError(out.error());
    return problems.empty() ? 0 : 1;
}

int exportEachSequence(
    const Options& options, const StationBook& book, const std::vector<std::string>& inputs)
{
    Output out;
    if (!out.open(options.output, inputs))
        return fileError(out.error());
    out.put(options.stats ? statsHeader() : plainHeader());
    EachSequenceExport each(options, book, out);
    // On an error the file being written is dropped (standard output has had the rows before
    // the bad line).
    const CsvReadResult read = readCsvFileEach(options.csv, each);
    if (!read.ok())
        return fileError(read.error);
    if (options.sequence > 0 && std::size_t(options.sequence) > each.count)
        return fileError(noSuchSequence(int(each.count), options.sequence));
    if (!out.finish())
        return fileError(out.error());
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    // Ctrl+C or SIGTERM in the middle of an export: the hidden temporary file goes.
    removeUnfinishedFilesOnStop();
    if (wantsMode(argc, argv, "--trend"))
        return exportTrend(argc, argv);
    if (wantsMode(argc, argv, "--sky"))
        return exportSky(argc, argv);
    if (wantsArchiveStats(argc, argv))
        return exportArchiveStats(argc, argv);
    if (wantsManyStats(argc, argv))
        return exportManyStats(argc, argv);
    Options options;
    bool formatGiven = false;
    const auto stop = cli::Parser(Export,
        {
            { "--sequence", "a number from 1",
                [&](std::string_view text) {
                    const auto n = parsePositive(text);
                    options.sequence = n.value_or(0);
                    return n ? std::string() : "--sequence needs a number from 1";
                } },
            { "--format", "csv or ida",
                [&](std::string_view text) {
                    options.ida = text == "ida";
                    formatGiven = true;
                    return text == "csv" || text == "ida" ? std::string()
                                                          : "--format is csv or ida";
                },
                true },
            { "--stats", {}, cli::set(options.stats) },
            { "--no-clear", {}, cli::set(options.noClear) },
            { "--stations", "a file name", cli::into(options.stations) },
            { "--output", "a path", cli::into(options.output) },
        })
                          .operands(cli::single(options.csv, "one CSV file only"))
                          .parse(argc, argv);
    if (stop)
        return *stop;
    if (options.csv.empty())
        return usageError("no CSV file given");
    if (options.stats && formatGiven)
        return usageError("--stats writes statistics; --format does not apply");
    if (options.noClear && !options.stats)
        return usageError("--no-clear applies to --stats");

    // Station profiles: a file named on the command line must be there.
    StationBook book;
    const StationsResult stations = readNamedOrDefaultStations(options.stations, book);
    if (!stations.ok())
        return fileError(stations.error);

    // The output is checked before the file is read: it must not be a file read, a device, a FIFO
    // or a folder (a folder takes the skyglow files of --format ida).
    std::vector<std::string> inputs { options.csv };
    if (!options.stations.empty())
        inputs.push_back(options.stations);
    std::error_code notFolder;
    const bool toFolder = !options.output.empty() && options.ida &&
        std::filesystem::is_directory(options.output, notFolder);
    if (!options.output.empty() && !toFolder) {
        if (const WriteResult check = checkOutput(options.output, inputs); !check.ok()) {
            if (check.refusal == OutputRefusal::Folder)
                return usageError(
                    "--output is a folder: only --format ida writes one file per sequence");
            return fileError(check.error);
        }
    }

    if (!options.ida)
        return exportEachSequence(options, book, inputs);

    CsvData data;
    const CsvReadResult read = readCsvFile(options.csv, data);
    if (!read.ok())
        return fileError(read.error);
    const int count = int(data.sequences.size());
    if (options.sequence > count)
        return fileError(noSuchSequence(count, options.sequence));
    const int first = options.sequence > 0 ? options.sequence : 1;
    const int last = options.sequence > 0 ? options.sequence : count;

    if (!toFolder && last > first)
        return usageError("--format ida writes one file per sequence: give --sequence N or a "
                          "folder as --output");

    // The skyglow format: one file per sequence.
    Output out;
    if (!toFolder && !out.open(options.output, inputs))
        return fileError(out.error());
    std::set<std::string> idaNames;
    NightViewCache cache; // many short sequences share a zone and the sun's and moon's nodes
    for (int n = first; n <= last; ++n) {
        const CsvSequence& sequence = data.sequences[std::size_t(n) - 1];
        const NightView view = nightViewOf(sequence, book, &cache);
        reportBeyond24Bits(n, view);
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
        const bool withMsas = view.zeroPoint.has_value();
        if (!toFolder) {
            out.put(idaHeader(idaHeaderOf(view, options.csv, n)));
            forEachRow(
                sequence, view, [&](const ExportRow& row) { out.put(idaRow(row, withMsas)); });
            continue;
        }
        if (view.timed == 0) {
            std::fprintf(
                stderr, "kyrane-export: sequence %d has no measure with a time; no file\n", n);
            continue;
        }
        const std::string path = options.output + "/" +
            unusedName(idaFileName(view.first, view.station.identity), idaNames);
        Output file;
        if (!file.open(path, inputs))
            return fileError(file.error());
        file.put(idaHeader(idaHeaderOf(view, options.csv, n)));
        forEachRow(sequence, view, [&](const ExportRow& row) { file.put(idaRow(row, withMsas)); });
        if (!file.finish())
            return fileError(file.error());
        std::printf("%s\n", path.c_str());
    }
    if (toFolder)
        return 0;
    if (!out.finish())
        return fileError(out.error());
    return 0;
}
