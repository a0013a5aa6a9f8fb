// kyrane-export --stats over several CSV files and folders: one statistics row per sequence of
// every file, each row led by its file's name.

#include "export_many.h"

#include "cli.h"
#include "csvreader.h"
#include "exportformat.h"
#include "filewriter.h"
#include "night.h"
#include "nights.h"
#include "text.h"
#include "timemodel.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <atomic>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kyrane {

namespace {

// One statistics row per sequence as the reader hands it on: no file's sequences are kept.
class StatsRows : public CsvSequenceSink {
public:
    StatsRows(const StationBook& book, NightViewCache& cache, const ClearDarkSettings& settings,
        std::string name, std::string& text)
        : m_book(book)
        , m_cache(cache)
        , m_settings(settings)
        , m_name(std::move(name))
        , m_text(text)
    {
    }
    void sequence(CsvSequence& sequence, std::size_t number) override
    {
        const NightView view = nightViewOf(sequence, m_book, &m_cache);
        m_text += m_name + ";" + statsRow(int(number), sequenceStats(sequence, view, m_settings));
    }

private:
    const StationBook& m_book;
    NightViewCache& m_cache;
    const ClearDarkSettings& m_settings;
    std::string m_name;
    std::string& m_text;
};

constexpr cli::Program ManyStats { "kyrane-export",
    "Usage: kyrane-export --stats FILE.csv|FOLDER... [--stations FILE] [--output PATH] "
    "[--no-clear]\n" };

// "--sequence" and "--format" name one file's sequences or its layout: refused over several.
cli::Take oneFileOnly(std::string_view option)
{
    return [option](std::string_view) { return std::string(option) + " applies to one file only"; };
}

constexpr cli::Program ArchiveStats { "kyrane-export",
    "Usage: kyrane-export --stats --archive URL [--station ID] [--from DATE] [--to DATE] "
    "[--output PATH]\n" };

// The table written whole to `output`, or to standard output when it is empty; the exit status.
int writeTable(
    const std::string& output, const std::string& text, const std::vector<std::string>& inputs)
{
    if (output.empty()) {
        if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size() ||
            std::fflush(stdout) != 0) {
            std::fprintf(stderr, "kyrane-export: Cannot write to standard output\n");
            return 1;
        }
    } else if (const WriteResult written =
                   writeFileWhole(output, text, ExistingFile::Replace, inputs);
               !written.ok()) {
        std::fprintf(stderr, "kyrane-export: %s\n", written.error.c_str());
        return 1;
    }
    return 0;
}

} // namespace

bool wantsManyStats(int argc, char** argv)
{
    bool stats = false;
    int files = 0;
    bool folder = false;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--stats") {
            stats = true;
        } else if (arg == "--stations" || arg == "--output" || arg == "--sequence" ||
            arg == "--format") {
            ++i; // its value
        } else if (!arg.empty() && arg.front() != '-') {
            ++files;
            folder = folder || QFileInfo(QFile::decodeName(argv[i])).isDir();
        }
    }
    return stats && (files > 1 || folder);
}

int exportManyStats(int argc, char** argv)
{
    std::vector<std::string> paths;
    std::string stations, output;
    ClearDarkSettings settings;
    bool noClear = false;
    const auto stop = cli::Parser(ManyStats,
        {
            { "--stats", {}, [](std::string_view) { return std::string(); } },
            { "--no-clear", {}, cli::set(noClear) },
            { "--stations", "a file name", cli::into(stations) },
            { "--output", "a path", cli::into(output) },
            { "--sequence", {}, oneFileOnly("--sequence") },
            { "--format", {}, oneFileOnly("--format") },
        })
                          .operands(cli::every(paths))
                          .parse(argc, argv);
    if (stop)
        return *stop;
    settings.clearFigures = !noClear;

    StationBook book;
    const StationsResult read = readNamedOrDefaultStations(stations, book);
    if (!read.ok()) {
        std::fprintf(stderr, "kyrane-export: %s\n", read.error.c_str());
        return 1;
    }

    // Files that cannot be read are named on standard error; the others still give their rows.
    std::vector<NightsProblem> problems;
    const std::vector<std::string> files = csvFilesOf(paths, problems);
    // Checked before any file is read: the output must not be one of them, nor a device, a FIFO
    // or a folder.
    std::vector<std::string> inputs = files;
    if (!stations.empty())
        inputs.push_back(stations);
    if (!output.empty()) {
        if (const WriteResult check = checkOutput(output, inputs); !check.ok()) {
            std::fprintf(stderr, "kyrane-export: %s\n", check.error.c_str());
            return 1;
        }
    }
    // The files are read in parallel, one per core at a time, each worker with its own season
    // ephemeris and zone; the rows are joined in file order.
    struct FileRows {
        std::string text;
        std::string error;
    };
    std::vector<FileRows> rows(files.size());
    std::atomic<std::size_t> next { 0 };
    const auto work = [&] {
        NightViewCache cache;
        for (std::size_t f = next++; f < files.size(); f = next++) {
            const std::string name =
                tableField(QFileInfo(QFile::decodeName(files[f].c_str())).fileName().toStdString());
            StatsRows sink(book, cache, settings, name, rows[f].text);
            const CsvReadResult result = readCsvFileEach(files[f], sink);
            if (!result.ok()) {
                rows[f].text.clear(); // the file's rows are left out, as its error says
                rows[f].error = result.error;
            }
        }
    };
    onEveryCore(files.size(), 0, work);
    std::size_t size = 0;
    for (const FileRows& r : rows)
        size += r.text.size();
    std::string text = "file;" + statsHeader();
    text.reserve(text.size() + size);
    for (std::size_t f = 0; f < files.size(); ++f) {
        text += rows[f].text;
        std::string().swap(rows[f].text);
        if (!rows[f].error.empty())
            problems.push_back({ files[f], rows[f].error });
    }
    for (const NightsProblem& p : problems)
        std::fprintf(stderr, "kyrane-export: %s: %s\n", p.file.c_str(), p.error.c_str());

    if (writeTable(output, text, inputs) != 0)
        return 1;
    return problems.empty() ? 0 : 1;
}

bool wantsArchiveStats(int argc, char** argv)
{
    bool stats = false, archive = false;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        stats = stats || arg == "--stats";
        archive = archive || arg == "--archive" || arg.starts_with("--archive=");
    }
    return stats && archive;
}

int exportArchiveStats(int argc, char** argv)
{
    // The table is kyrane-archive stats's, made by that program: one implementation, and this
    // one stays free of the database clients (their libraries cost every export memory).
    QStringList arguments { QStringLiteral("stats") };
    std::int64_t from = 0, to = 0;
    bool fromGiven = false, toGiven = false;
    const auto forwarded = [&](std::string_view option, bool* given = nullptr) {
        return [&arguments, option, given](std::string_view value) {
            arguments << QString::fromUtf8(option.data(), qsizetype(option.size()))
                      << QString::fromLocal8Bit(value.data(), qsizetype(value.size()));
            if (given)
                *given = true;
            return std::string();
        };
    };
    const auto stop = cli::Parser(ArchiveStats,
        {
            { "--stats", {}, [](std::string_view) { return std::string(); } },
            { "--archive", "a URL", forwarded("--archive") },
            { "--station", "an identity", forwarded("--station") },
            { "--output", "a path", forwarded("--output") },
            cli::dayOption("--from", from, forwarded("--from", &fromGiven)),
            cli::dayOption("--to", to, forwarded("--to", &toGiven)),
            { "--stations", {},
                [](std::string_view) {
                    return std::string("--stations applies to files: the archive keeps the "
                                       "station profiles it was given");
                } },
            { "--sequence", {}, oneFileOnly("--sequence") },
            { "--format", {}, oneFileOnly("--format") },
        })
                          .operands([](std::string_view file) {
                              return "--archive reads no file: " + std::string(file);
                          })
                          .parse(argc, argv);
    if (stop)
        return *stop;
    if (fromGiven && toGiven && from > to)
        return ArchiveStats.usageError("--from is after --to");

    QProcess archive;
    archive.setProcessChannelMode(QProcess::ForwardedChannels);
    archive.setInputChannelMode(QProcess::ForwardedInputChannel);
    const QString program =
        QDir(QCoreApplication::applicationDirPath()).filePath(QStringLiteral("kyrane-archive"));
    archive.start(program, arguments);
    if (!archive.waitForStarted(-1) || !archive.waitForFinished(-1) ||
        archive.exitStatus() != QProcess::NormalExit) {
        std::fprintf(stderr, "kyrane-export: %s: %s\n", QFile::encodeName(program).constData(),
            archive.errorString().toLocal8Bit().constData());
        return 1;
    }
    return archive.exitCode();
}

} // namespace kyrane
