// kyrane-archive run as a process on both engines: import twice, nights back as files, the
// statistics kyrane-export gives for the same file, and its command line.

#include "archive_support.h"
#include "test_files.h"
#include "timemodel.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <cstdio>
#include <cstdlib>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>
#include <vector>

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
    // The day between the two nights is no hole of theirs.
    const ToolRun gaps = archive("gaps --station 42 --min 3600");
    ASSERT_EQ(gaps.status, 0) << gaps.err;
    EXPECT_EQ(gaps.out, "from_utc;to_utc;seconds\n");

    // Nothing found: no folder made.
    const ToolRun none = archive("nights --station 7 --output nothing");
    EXPECT_EQ(none.status, 1);
    EXPECT_NE(none.err.find("No night of station 7"), std::string::npos) << none.err;
    EXPECT_FALSE(QFileInfo::exists(dir.filePath("nothing")));
}

// The holes of a station's nights, each night from local noon to local noon in the station's
// zone (Tokyo, UTC+9: its noon is 03:00 UTC): a hole across UTC noon inside a night is one, the
// day between two nights is none.
TEST_P(ArchiveToolTest, GapsAreTheHolesOfTheNightsInTheStationsZone)
{
    ASSERT_TRUE(writeFile(dir.filePath("stations.ini"), "[42]\ntimezone = Asia/Tokyo\n"));
    ASSERT_TRUE(writeFile(dir.filePath("a.csv"),
        QByteArray::fromStdString(
            // 19:00 to 20:29 local, then 21:30 to 06:59 local, then the next evening.
            sequenceText("Id : 0000042", "2024/01/19", 3'600'000, 6000, 90, false) +
            sequenceText("Id : 0000042", "2024/01/19", 4'500'000, 6000, 570, false) +
            sequenceText("Id : 0000042", "2024/01/20", 3'600'000, 6000, 60, false))));
    const ToolRun imported = archive("import a.csv --stations stations.ini");
    ASSERT_EQ(imported.status, 0) << imported.err;
    const ToolRun gaps = archive("gaps --station 42");
    ASSERT_EQ(gaps.status, 0) << gaps.err;
    EXPECT_EQ(
        gaps.out, "from_utc;to_utc;seconds\n2024-01-19T11:29:00.00;2024-01-19T12:30:00.00;3660\n");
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

// A ";", a double quote or a line end in a file name or a site would shift the columns after it
// or start a row: every table quotes such a field as spreadsheets read CSV.
TEST_P(ArchiveToolTest, SemicolonsAndLineEndsInNamesAndSitesAreQuotedInEveryTable)
{
    ASSERT_TRUE(QDir(dir.path()).mkpath("season"));
    ASSERT_TRUE(writeFile(dir.filePath("stations.ini"), "[42]\nsite = Hill; \"north\"\n"));
    ASSERT_TRUE(writeFile(dir.filePath("season/x;y\nz.csv"),
        QByteArray::fromStdString(
            sequenceText("Id : 0000042", "2024/01/19", 7'200'000, 6000, 60, false))));
    const ToolRun imported = archive("import season --stations stations.ini");
    ASSERT_EQ(imported.status, 0) << imported.err;

    const std::string quotedFile = "\n\"x;y\nz.csv\";1;0000042;";
    const ToolRun stats = archive("stats");
    ASSERT_EQ(stats.status, 0) << stats.err;
    EXPECT_NE(stats.out.find(quotedFile), std::string::npos) << stats.out;
    const ToolRun files = run(KYRANE_EXPORT_PATH, "--stats season --stations stations.ini");
    ASSERT_EQ(files.status, 0) << files.err;
    EXPECT_NE(files.out.find(quotedFile), std::string::npos) << files.out;
    EXPECT_EQ(files.out.substr(files.out.find('\n')), stats.out.substr(stats.out.find('\n')));
    const ToolRun sky = run(KYRANE_EXPORT_PATH, "--sky season --stations stations.ini");
    ASSERT_EQ(sky.status, 0) << sky.err;
    EXPECT_NE(sky.out.find(";\"x;y\nz.csv\";1\n"), std::string::npos) << sky.out.substr(0, 600);

    const ToolRun stations = archive("stations");
    ASSERT_EQ(stations.status, 0) << stations.err;
    EXPECT_NE(stations.out.find("\n42;0000042;\"Hill; \"\"north\"\"\";"), std::string::npos)
        << stations.out;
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
        { "stats --from 2024-02-30", 2,
            "--from needs a date YYYY-MM-DD: 2024-02-30 does not exist (February 2024 has 29 "
            "days)" },
        { "stats --to 2024-13-01", 2, "2024-13-01 does not exist (a month is 01 to 12)" },
        { "gaps --station 42 --min 0", 2, "--min needs a number" },
        { "trend --png-trend t.png", 2, "trend needs --station ID" },
        { "stats --png-hourglass h.png", 2, "--png-trend and --png-hourglass apply to trend" },
        { "stations --archive postgresql://me:hunter2@db/sky", 1,
            "~/.pgpass or the file PGPASSFILE names" },
        { "stations --archive mysql://db", 1, "Unknown archive URL" },
        { "stats --archive 'postgresql://me@db/sky?password=hunter2'", 1, "PGPASSFILE" },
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
            "~/.pgpass or the file PGPASSFILE names" },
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

namespace {

// Runs `command` with the shell in `dir`, its output and errors kept.
ToolRun runShell(const QTemporaryDir& dir, const std::string& command)
{
    const std::string out = dir.filePath("out.txt").toStdString();
    const std::string err = dir.filePath("err.txt").toStdString();
    const int raw = std::system(
        ("cd '" + dir.path().toStdString() + "' && " + command + " >'" + out + "' 2>'" + err + "'")
            .c_str());
    ToolRun r;
    if (raw != -1 && WIFEXITED(raw))
        r.status = WEXITSTATUS(raw);
    r.out = readFile(QString::fromStdString(out)).toStdString();
    r.err = readFile(QString::fromStdString(err)).toStdString();
    return r;
}

} // namespace

// The read commands on an archive this user may read but not write: a read-only file in a
// read-only folder, a read-only mount, another user's 0644 file. They read it as it is, leave
// nothing beside it, and an archive of an older schema is named instead of migrated. Root
// ignores file modes: as root the folder is mounted read-only in a namespace of its own, and
// the commands also run as the user nobody.
TEST(ArchiveTool, ReadCommandsReadAnArchiveThisUserCannotWrite)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    ASSERT_TRUE(QFile::setPermissions(dir.path(),
        QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadGroup |
            QFile::ExeGroup | QFile::ReadOther | QFile::ExeOther));
    ASSERT_TRUE(QDir(dir.path()).mkdir("store"));
    const QString store = dir.filePath("store");
    const std::string folder = store.toStdString();
    const std::string path = folder + "/a.sqlite";
    const std::string a = " --archive 'sqlite:" + path + "'";
    ASSERT_TRUE(writeFile(dir.filePath("a.csv"),
        QByteArray::fromStdString(
            sequenceText("Id : 0000042", "2024/01/19", 7'200'000, 6000, 600, false) +
            sequenceText("Id : 0000042", "2024/01/20", 7'200'000, 6000, 100, false))));
    const std::string program =
        std::string("HOME='") + dir.path().toStdString() + "' '" + KYRANE_ARCHIVE_PATH + "' ";
    ASSERT_EQ(runShell(dir, program + "import a.csv" + a).status, 0);

    const std::vector<std::string> reads = { "stations", "stats --station 42",
        "gaps --station 42 --min 3600" };
    std::vector<std::string> expected;
    for (const std::string& command : reads) {
        const ToolRun r = runShell(dir, program + command + a);
        ASSERT_EQ(r.status, 0) << command << ": " << r.err;
        expected.push_back(r.out);
    }
    const QString file = QString::fromStdString(path);
    const QByteArray bytes = readFile(file);

    // Each way of running a command where the archive cannot be written. As another user than
    // root, the file and its folder are made read-only around each run.
    std::vector<std::pair<std::string, std::string>> ways; // what, prefix of the command
    const bool root = ::geteuid() == 0;
    const auto lock = [&](bool locked) {
        if (root)
            return;
        const auto writable = locked ? QFile::Permissions() : QFile::WriteOwner;
        ASSERT_TRUE(QFile::setPermissions(file, QFile::ReadOwner | writable));
        ASSERT_TRUE(QFile::setPermissions(store, QFile::ReadOwner | QFile::ExeOwner | writable));
    };
    if (!root) {
        ways.emplace_back("a read-only file in a read-only folder", "");
    } else {
        if (runShell(dir, "unshare -m true").status == 0)
            ways.emplace_back("a read-only mount",
                "unshare -m sh -c \"mount --bind '" + folder + "' '" + folder +
                    "' && mount -o remount,bind,ro '" + folder +
                    "' && exec \\\"\\$0\\\" \\\"\\$@\\\"\" ");
        else
            std::printf("(unshare -m is not allowed here: the read-only mount is left out)\n");
        ways.emplace_back(
            "another user's 0644 file", "setpriv --reuid=65534 --regid=65534 --clear-groups ");
    }
    const std::string bare = std::string(KYRANE_ARCHIVE_PATH) + " ";
    const std::string home = "env HOME='" + dir.path().toStdString() + "' ";
    // The archive closed by its writer (nothing beside it: the file is read as it stands), then
    // as a reader that could write the folder leaves it (its "-wal" and "-shm" files beside it).
    for (const bool closed : { true, false }) {
        ASSERT_EQ(runShell(dir,
                      (closed ? "sqlite3 '" + path + "' 'SELECT COUNT(*) FROM schema_version'"
                              : program + "stations" + a))
                      .status,
            0);
        const QStringList beside = QDir(store).entryList(QDir::Files);
        ASSERT_EQ(beside.size(), closed ? 1 : 3) << beside.join(' ').toStdString();
        for (const auto& [what, prefix] : ways) {
            SCOPED_TRACE(what + (closed ? ", closed by its writer" : ", left by a reader"));
            lock(true);
            for (std::size_t i = 0; i < reads.size(); ++i) {
                const ToolRun r = runShell(dir, prefix + home + bare + reads[i] + a);
                EXPECT_EQ(r.status, 0) << reads[i] << ": " << r.err;
                EXPECT_EQ(r.out, expected[i]) << reads[i];
            }
            lock(false);
            EXPECT_EQ(QDir(store).entryList(QDir::Files), beside) << "something was made beside it";
            EXPECT_TRUE(readFile(file) == bytes) << "the archive was changed";
        }
    }

    // An archive of an older schema that cannot be written: said, not migrated.
    ASSERT_EQ(runShell(dir,
                  "sqlite3 '" + path +
                      "' 'DELETE FROM schema_version WHERE version = (SELECT MAX(version) FROM "
                      "schema_version)'")
                  .status,
        0);
    const QByteArray older = readFile(file);
    for (const auto& [what, prefix] : ways) {
        SCOPED_TRACE(what);
        lock(true);
        const ToolRun r = runShell(dir, prefix + home + bare + "stations" + a);
        lock(false);
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find("older than this program's"), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("cannot write it"), std::string::npos) << r.err;
    }
    EXPECT_TRUE(readFile(file) == older) << "the archive was changed";

    // No archive there: none is made, nor its folder.
    const ToolRun none = runShell(dir,
        program + "stations --archive 'sqlite:" + dir.filePath("none/a.sqlite").toStdString() +
            "'");
    EXPECT_EQ(none.status, 1);
    EXPECT_NE(none.err.find("No archive at"), std::string::npos) << none.err;
    EXPECT_FALSE(QFileInfo::exists(dir.filePath("none")));
}

// An import that fills the disk under the archive stops, says why, and counts it among the
// problems of its summary. The disk is a small tmpfs mounted in a namespace of the command's own.
TEST(ArchiveTool, AnImportStoppedByAFullDiskCountsItAsAProblem)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    ASSERT_TRUE(QDir(dir.path()).mkdir("full"));
    ASSERT_TRUE(writeFile(dir.filePath("a.csv"),
        QByteArray::fromStdString(
            sequenceText("Id : 0000042", "2024/01/19", 7'200'000, 100, 50'000, false))));
    const std::string full = dir.filePath("full").toStdString();
    const std::string unshare = ::geteuid() == 0 ? "unshare -m" : "unshare -r -m";
    if (runShell(dir, unshare + " mount -t tmpfs -o size=256k tmpfs '" + full + "'").status != 0)
        GTEST_SKIP() << "mounting a tmpfs in a namespace of its own is not permitted here";
    const ToolRun r = runShell(dir,
        unshare + " sh -c \"mount -t tmpfs -o size=256k tmpfs '" + full + "' && HOME='" +
            dir.path().toStdString() + "' '" + KYRANE_ARCHIVE_PATH +
            "' import a.csv --archive 'sqlite:" + full + "/a.sqlite'\"");
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.out.find("problems: 1\n"), std::string::npos) << r.out;
    EXPECT_NE(r.err.find("a.csv: sequence 1"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("run the import again"), std::string::npos) << r.err;
}
