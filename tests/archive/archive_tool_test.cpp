// kyrane-archive run as a process on both engines: import twice, nights back as files, the
// statistics kyrane-export gives for the same file, and its command line.

#include "archive_support.h"
#include "test_files.h"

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

class ArchiveToolTest : public ::testing::TestWithParam<ArchiveEngine> {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        std::string error;
        url = freshArchiveUrl(GetParam(), dir, error);
        ASSERT_FALSE(url.empty()) << error;
    }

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

    QTemporaryDir dir;
    std::string url;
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
    EXPECT_NE(stations.out.find("\n42;0000042;;43.28539;5.39239;0.0;UTC;700;2;"
                                "2024-01-19T20:00:00.00;2024-01-20T21:39:00.00;\n"),
        std::string::npos)
        << stations.out;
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

INSTANTIATE_TEST_SUITE_P(Engines, ArchiveToolTest,
    ::testing::Values(ArchiveEngine::SQLite, ArchiveEngine::PostgreSQL),
    [](const ::testing::TestParamInfo<ArchiveEngine>& param) { return engineName(param.param); });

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
