// kyrane-archive run as a process on both engines: import twice, nights back as files, the
// statistics kyrane-export gives for the same file, and its command line.

#include "archive_support.h"
#include "test_files.h"
#include "timemodel.h"

#include <QDir>
#include <QTemporaryDir>
#include <cstdlib>
#include <gtest/gtest.h>
#include <sys/wait.h>

using namespace kyrane;
using namespace kyrane::testing;

namespace {

struct ToolRun {
    int status = -1;
    std::string out;
    std::string err;
};

class ArchiveToolTest : public ArchiveEngineTest {
protected:
    // Runs a program with HOME in the test's folder (no stations file there).
    ToolRun run(const std::string& program, const std::string& arguments)
    {
        const std::string out = dir.filePath("out.txt").toStdString();
        const std::string err = dir.filePath("err.txt").toStdString();
        const std::string command = "cd '" + dir.path().toStdString() + "' && HOME='" +
            dir.path().toStdString() + "' '" + program + "' " + arguments + " >'" + out + "' 2>'" +
            err + "'";
        const int raw = std::system(command.c_str());
        ToolRun r;
        if (raw != -1 && WIFEXITED(raw))
            r.status = WEXITSTATUS(raw);
        r.out = readFile(QString::fromStdString(out)).toStdString();
        r.err = readFile(QString::fromStdString(err)).toStdString();
        return r;
    }

    ToolRun archive(const std::string& arguments)
    {
        return run(KYRANE_ARCHIVE_PATH, arguments + " --archive '" + url + "'");
    }
};

} // namespace

TEST_P(ArchiveToolTest, ImportsOnceAndGivesTheNightsAndTheirFiguresBack)
{
    const std::string text =
        sequenceText("Id : 0000042", "2024/01/19", 7'200'000, 6000, 600, false) +
        sequenceText("Id : 0000042", "2024/01/20", 7'200'000, 6000, 100, false);
    ASSERT_TRUE(writeFile(dir.filePath("a.csv"), QByteArray::fromStdString(text)));

    const ToolRun first = archive("import a.csv");
    EXPECT_EQ(first.status, 0) << first.err;
    EXPECT_NE(first.out.find("added: 700\nduplicates: 0\nnights added: 2\n"), std::string::npos)
        << first.out;
    const ToolRun second = archive("import a.csv");
    EXPECT_EQ(second.status, 0) << second.err;
    EXPECT_NE(second.out.find("added: 0\nduplicates: 700\nnights added: 0\n"), std::string::npos)
        << second.out;

    // Each night as its own file in the converter's layout: together, the file imported.
    const ToolRun nights =
        archive("nights --station 42 --from 2024-01-19 --to 2024-01-20 --output back");
    ASSERT_EQ(nights.status, 0) << nights.err;
    EXPECT_NE(nights.out.find("back/20240119_200000_42.csv\n"), std::string::npos) << nights.out;
    const QByteArray back = readFile(dir.filePath("back/20240119_200000_42.csv")) +
        readFile(dir.filePath("back/20240120_200000_42.csv"));
    EXPECT_EQ(back.toStdString(), text);

    // The figures kyrane-export gives for the file, from the archive.
    const ToolRun fromFile = run(KYRANE_EXPORT_PATH, "--stats a.csv");
    ASSERT_EQ(fromFile.status, 0) << fromFile.err;
    const ToolRun fromArchive = archive("stats --station 0042");
    ASSERT_EQ(fromArchive.status, 0) << fromArchive.err;
    EXPECT_NE(fromArchive.err.find("station 42: 700 readings, "), std::string::npos)
        << fromArchive.err;
    std::string expected;
    for (std::size_t at = fromFile.out.find('\n') + 1; at < fromFile.out.size();) {
        const std::size_t end = fromFile.out.find('\n', at) + 1;
        expected += "a.csv;" + fromFile.out.substr(at, end - at);
        at = end;
    }
    EXPECT_EQ(
        fromArchive.out, "file;" + fromFile.out.substr(0, fromFile.out.find('\n') + 1) + expected);

    const ToolRun stations = archive("stations");
    ASSERT_EQ(stations.status, 0) << stations.err;
    const std::string row = "\n42;0000042;;43.28539;5.39239;0.0;UTC;700;2;"
                            "2024-01-19T20:00:00.00;2024-01-20T21:39:00.00;;";
    const std::size_t at = stations.out.find(row);
    ASSERT_NE(at, std::string::npos) << stations.out;
    // The bytes a reading: the readings' share of the disk, a few bytes each.
    const double bytes = std::stod(stations.out.substr(at + row.size()));
    EXPECT_GT(bytes, 0.5);
    EXPECT_LT(bytes, 100.0);
    const ToolRun gaps = archive("gaps --station 42 --min 3600");
    ASSERT_EQ(gaps.status, 0) << gaps.err;
    EXPECT_EQ(
        gaps.out, "from_utc;to_utc;seconds\n2024-01-20T05:59:00.00;2024-01-20T20:00:00.00;50460\n");
}

TEST_P(ArchiveToolTest, AnUnreadableFileFailsTheImportAndIsNamed)
{
    ASSERT_TRUE(QDir(dir.path()).mkdir("season"));
    writeFile(dir.filePath("season/a.csv"),
        QByteArray::fromStdString(
            sequenceText("Id : 0000042", "2024/03/01", 7'200'000, 6000, 10, false)));
    writeFile(dir.filePath("season/b.csv"), "Id : 0000042\r\n12;x\r\n");
    const ToolRun r = archive("import season");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("added: 10\n"), std::string::npos) << r.out;
    EXPECT_NE(r.err.find("b.csv"), std::string::npos) << r.err;
}

// The heat map and the statistics of a station's nights are the same from its files and from
// the archive they were imported into: the profile (zone, hemisphere, zero point) comes back from
// the archive, a night across midnight keeps its stamps, another station's night stays out.
TEST_P(ArchiveToolTest, NightsFromTheArchiveDrawAndCountAsTheirFiles)
{
    ASSERT_TRUE(QDir(dir.path()).mkpath("season"));
    ASSERT_TRUE(writeFile(dir.filePath("stations.ini"),
        "[42]\nsite = Hill\nhemisphere = N W\ntimezone = America/New_York\n"
        "zeropoint = 2024-01-01 20.5\n"));
    ASSERT_TRUE(writeFile(dir.filePath("season/a.csv"),
        QByteArray::fromStdString(
            sequenceText("Id : 0000042", "2024/01/19", 7'200'000, 6000, 600, false) +
            sequenceText("Id : 0000042", "2024/01/20", 7'900'000, 3000, 900, true, 900))));
    ASSERT_TRUE(writeFile(dir.filePath("season/b.csv"),
        QByteArray::fromStdString(
            sequenceText("Id : 0000042", "2024/01/23", 7'500'000, 6000, 400, false, 200000))));
    ASSERT_TRUE(writeFile(dir.filePath("other.csv"),
        QByteArray::fromStdString(
            sequenceText("Id : 0000099", "2024/01/21", 7'200'000, 6000, 300, false))));
    const ToolRun imported = archive("import season other.csv --stations stations.ini");
    ASSERT_EQ(imported.status, 0) << imported.err;

    const ToolRun files =
        run(KYRANE_PLOT_PATH, "--nights season --stations stations.ini --png files.png");
    ASSERT_EQ(files.status, 0) << files.err;
    const ToolRun archived =
        run(KYRANE_PLOT_PATH, "--nights --archive '" + url + "' --station 0042 --png archive.png");
    ASSERT_EQ(archived.status, 0) << archived.err;
    const QByteArray png = readFile(dir.filePath("files.png"));
    ASSERT_FALSE(png.isEmpty());
    EXPECT_TRUE(readFile(dir.filePath("archive.png")) == png) << "the two heat maps differ";

    // The overlay too, over the evenings asked for: the files of those evenings alone.
    ASSERT_EQ(
        run(KYRANE_PLOT_PATH, "--nights season/b.csv --stations stations.ini --overlay --png b.png")
            .status,
        0);
    const ToolRun late = run(KYRANE_PLOT_PATH,
        "--nights --archive '" + url +
            "' --station 42 --from 2024-01-21 --to 2024-01-31 --overlay --png late.png");
    ASSERT_EQ(late.status, 0) << late.err;
    EXPECT_TRUE(readFile(dir.filePath("late.png")) == readFile(dir.filePath("b.png")))
        << "the two overlays differ";

    const ToolRun table = run(KYRANE_EXPORT_PATH, "--stats season --stations stations.ini");
    ASSERT_EQ(table.status, 0) << table.err;
    ASSERT_NE(table.out.find("\nb.csv;1;"), std::string::npos) << table.out;
    for (const std::string& command : { std::string("stats --station 42"), std::string("stats") }) {
        SCOPED_TRACE(command);
        const ToolRun exported =
            run(KYRANE_EXPORT_PATH, "--" + command + " --archive '" + url + "'");
        ASSERT_EQ(exported.status, 0) << exported.err;
        const ToolRun stats = archive(command);
        ASSERT_EQ(stats.status, 0) << stats.err;
        EXPECT_EQ(exported.out, stats.out);
        if (command == "stats") // station 99 follows station 42
            EXPECT_EQ(exported.out.substr(0, table.out.size()), table.out);
        else
            EXPECT_EQ(exported.out, table.out);
    }
    // From the evening of 2024-01-20: the night across midnight and b.csv's.
    const ToolRun dated = run(KYRANE_EXPORT_PATH,
        "--stats --archive '" + url + "' --station 42 --from 2024-01-20 --to 2024-01-23");
    ASSERT_EQ(dated.status, 0) << dated.err;
    const std::size_t second = table.out.find("\na.csv;2;") + 1;
    EXPECT_EQ(dated.out, table.out.substr(0, table.out.find('\n') + 1) + table.out.substr(second));
}

// The trend of a station from the archive is that kyrane-export --trend gives for the files
// imported, its text and its pictures to the byte; the clear columns of stats are --stats'.
TEST_P(ArchiveToolTest, TheTrendAndTheClearFiguresFromTheArchiveAreThoseOfItsFiles)
{
    ASSERT_TRUE(writeFile(dir.filePath("stations.ini"), SkyStations));
    ASSERT_TRUE(writeFile(dir.filePath("years.csv"),
        QByteArray::fromStdString(skyNightsText(daysFromCivil(2021, 1, 1), 3 * 365, 300))));
    const ToolRun imported = archive("import years.csv --stations stations.ini");
    ASSERT_EQ(imported.status, 0) << imported.err;

    const ToolRun fromFiles = run(KYRANE_EXPORT_PATH,
        "--trend years.csv --stations stations.ini --png-trend file-trend.png"
        " --png-hourglass file-hourglass.png");
    ASSERT_EQ(fromFiles.status, 0) << fromFiles.err;
    ASSERT_NE(fromFiles.out.find("\nbrightening: "), std::string::npos) << fromFiles.out;
    const ToolRun fromArchive =
        archive("trend --station 0042 --png-trend trend.png --png-hourglass hourglass.png");
    ASSERT_EQ(fromArchive.status, 0) << fromArchive.err;
    EXPECT_EQ(fromArchive.out, fromFiles.out);
    for (const char* picture : { "trend.png", "hourglass.png" }) {
        SCOPED_TRACE(picture);
        const QByteArray png = readFile(dir.filePath(picture));
        EXPECT_TRUE(png.startsWith("\x89PNG"));
        EXPECT_TRUE(png == readFile(dir.filePath(QStringLiteral("file-") + picture)))
            << "the pictures differ";
    }
    // One year of them: too short for a slope.
    const ToolRun year = archive("trend --station 42 --from 2021-01-01 --to 2021-12-31");
    ASSERT_EQ(year.status, 0) << year.err;
    EXPECT_NE(year.out.find("\nno trend: too short"), std::string::npos) << year.out;

    const ToolRun table = run(KYRANE_EXPORT_PATH, "--stats years.csv --stations stations.ini");
    ASSERT_EQ(table.status, 0) << table.err;
    ASSERT_NE(table.out.find("clear_msas_darkest\n"), std::string::npos) << table.out;
    std::string expected = "file;" + table.out.substr(0, table.out.find('\n') + 1);
    for (std::size_t at = table.out.find('\n') + 1; at < table.out.size();) {
        const std::size_t end = table.out.find('\n', at) + 1;
        expected += "years.csv;" + table.out.substr(at, end - at);
        at = end;
    }
    const ToolRun stats = archive("stats --station 42");
    ASSERT_EQ(stats.status, 0) << stats.err;
    EXPECT_EQ(stats.out, expected);
}

KYRANE_ON_BOTH_ENGINES(ArchiveToolTest);

TEST(ArchiveTool, CommandLine)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    struct Case {
        const char* arguments;
        int status;
        const char* says; // on standard error (or output for --help)
    };
    const Case cases[] = {
        { "--help", 0, "Usage: kyrane-archive import" },
        { "", 2, "no command given" },
        { "export", 2, "unknown command export" },
        { "import", 2, "import needs CSV files" },
        { "nights --output x", 2, "nights needs --station ID" },
        { "nights --station 42", 2, "nights needs --output FOLDER" },
        { "stats --from 2024-02-30", 2, "--from needs a date YYYY-MM-DD" },
        { "gaps --station 42 --min 0", 2, "--min needs a number" },
        { "trend --png-trend t.png", 2, "trend needs --station ID" },
        { "stats --png-hourglass h.png", 2, "--png-trend and --png-hourglass apply to trend" },
        { "stations --archive postgresql://me:hunter2@db/sky", 1, "~/.pgpass or PGPASSWORD" },
        { "stations --archive mysql://db", 1, "Unknown archive URL" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.arguments);
        const std::string out = dir.filePath("out.txt").toStdString();
        const std::string command = "HOME='" + dir.path().toStdString() + "' '" +
            KYRANE_ARCHIVE_PATH + "' " + c.arguments + " >'" + out + "' 2>&1";
        const int raw = std::system(command.c_str());
        ASSERT_TRUE(WIFEXITED(raw));
        EXPECT_EQ(WEXITSTATUS(raw), c.status);
        const std::string said = readFile(QString::fromStdString(out)).toStdString();
        EXPECT_NE(said.find(c.says), std::string::npos) << said;
        EXPECT_EQ(said.find("hunter2"), std::string::npos);
    }
}

// kyrane-plot --nights and kyrane-export --stats over an archive: their usage, and outputs that
// would replace the archive they read.
TEST(ArchiveTool, PlotAndExportOfAnArchiveCommandLines)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    ASSERT_TRUE(writeFile(dir.filePath("a.csv"),
        QByteArray::fromStdString(
            sequenceText("Id : 0000042", "2024/03/01", 7'200'000, 6000, 10, false))));
    const std::string archive = "sqlite:" + dir.filePath("a.sqlite").toStdString();
    struct Case {
        const char* program;
        std::string arguments;
        int status;
        const char* says;
    };
    const std::string a = " --archive '" + archive + "'";
    const Case cases[] = {
        { KYRANE_PLOT_PATH, "--nights --png o.png" + a, 2, "--archive needs --station ID" },
        { KYRANE_PLOT_PATH, "--nights a.csv --station 42 --png o.png" + a, 2,
            "--archive reads no CSV file" },
        { KYRANE_PLOT_PATH, "--nights a.csv --station 42 --png o.png", 2,
            "--station, --from and --to apply to --archive" },
        { KYRANE_PLOT_PATH, "--nights --station 42 --stations s.ini --png o.png" + a, 2,
            "--stations applies to files" },
        { KYRANE_PLOT_PATH,
            "--nights --station 42 --from 2024-03-02 --to 2024-03-01 --png o.png" + a, 2,
            "--from is after --to" },
        { KYRANE_PLOT_PATH, "--nights --station 42 --from 2024-3-1 --png o.png" + a, 2,
            "--from needs a date YYYY-MM-DD" },
        { KYRANE_PLOT_PATH, "--nights --station 42 --png a.sqlite" + a, 1, "Cannot write" },
        { KYRANE_PLOT_PATH, "--nights --station 7 --png o.png" + a, 1, "no night found" },
        { KYRANE_PLOT_PATH,
            "--nights --station 42 --png o.png --archive postgresql://me:hunter2@db/sky", 1,
            "~/.pgpass or PGPASSWORD" },
        { KYRANE_PLOT_PATH, "--trend --png-trend o.png" + a, 2, "--archive needs --station ID" },
        { KYRANE_PLOT_PATH, "--trend a.csv --station 42 --png-trend o.png" + a, 2,
            "--archive reads no file" },
        { KYRANE_ARCHIVE_PATH, "trend --station 7 --png-trend o.png" + a, 1,
            "Station 7 is not in the archive" },
        { KYRANE_ARCHIVE_PATH, "trend --station 42 --png-hourglass a.sqlite" + a, 1, "a.sqlite" },
        { KYRANE_EXPORT_PATH, "--stats a.csv" + a, 2, "--archive reads no file" },
        { KYRANE_EXPORT_PATH, "--stats --stations s.ini" + a, 2, "--stations applies to files" },
        { KYRANE_EXPORT_PATH, "--stats --to 2024-02-30" + a, 2, "--to needs a date YYYY-MM-DD" },
        { KYRANE_EXPORT_PATH, "--stats --output a.sqlite" + a, 1, "a.sqlite" },
        { KYRANE_EXPORT_PATH, "--stats --archive mysql://db", 1, "Unknown archive URL" },
        { KYRANE_EXPORT_PATH, "--help", 0, "--stats --archive URL" },
    };
    const std::string out = dir.filePath("out.txt").toStdString();
    const auto run = [&](const std::string& program, const std::string& arguments) {
        const std::string command = "cd '" + dir.path().toStdString() + "' && HOME='" +
            dir.path().toStdString() + "' '" + program + "' " + arguments + " >'" + out + "' 2>&1";
        const int raw = std::system(command.c_str());
        return WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    };
    ASSERT_EQ(run(KYRANE_ARCHIVE_PATH, "import a.csv" + a), 0);
    const QByteArray stored = readFile(dir.filePath("a.sqlite"));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.arguments);
        EXPECT_EQ(run(c.program, c.arguments), c.status);
        const std::string said = readFile(QString::fromStdString(out)).toStdString();
        EXPECT_NE(said.find(c.says), std::string::npos) << said;
        EXPECT_EQ(said.find("hunter2"), std::string::npos);
    }
    EXPECT_TRUE(readFile(dir.filePath("a.sqlite")) == stored) << "the archive was replaced";
    EXPECT_FALSE(QFile::exists(dir.filePath("o.png")));
}
