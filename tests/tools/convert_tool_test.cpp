#include "conversion.h"
#include "raw_image.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

using namespace rawimage;

namespace {

struct ProgramRun {
    int status = -1; // exit status, or -1 when the program did not exit normally
    std::string out;
    std::string err;
};

// Runs the built kyrane-convert with the given (shell-quoted) arguments, capturing its output.
ProgramRun runConvert(const TempDir& dir, const std::string& arguments)
{
    const std::string command = std::string("'") + KYRANE_CONVERT_PATH + "' " + arguments + " >'" +
        dir.path("stdout.txt") + "' 2>'" + dir.path("stderr.txt") + "'";
    ProgramRun run;
    const int raw = std::system(command.c_str());
    if (raw != -1 && WIFEXITED(raw))
        run.status = WEXITSTATUS(raw);
    run.out = readFile(dir.path("stdout.txt"));
    run.err = readFile(dir.path("stderr.txt"));
    return run;
}

} // namespace

TEST(KyraneConvert, ConvertsEveryGoodFileAndFailsForTheOthers)
{
    TempDir dir;
    ASSERT_TRUE(dir.valid());
    writeFile(dir.path("a.dat"), header("0000001") + measure(1, 2));
    writeFile(
        dir.path("b.2.dat"), measure(3, 4) + measure(5, 6) + header("0000002") + header("0000003"));
    writeFile(dir.path("cut.dat"), measure(7, 8) + "\x01\x02");

    const ProgramRun run = runConvert(dir,
        "'" + dir.path("a.dat") + "' '" + dir.path("missing.dat") + "' '" + dir.path("b.2.dat") +
            "' '" + dir.path("cut.dat") + "'");
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(readFile(dir.path("a.csv")), headerLines("0000001") + "0000001;00000002\r\n");
    EXPECT_EQ(readFile(dir.path("b.csv")),
        "0000003;00000004\r\n0000005;00000006\r\n" + headerLines("0000002") +
            headerLines("0000003"));
    EXPECT_EQ(readFile(dir.path("cut.csv")), "0000007;00000008\r\n");

    EXPECT_EQ(run.out,
        dir.path("a.dat") + " -> " + dir.path("a.csv") + ": 1 sequences, 1 measures\n" +
            dir.path("b.2.dat") + " -> " + dir.path("b.csv") + ": 2 sequences, 2 measures\n");
    EXPECT_NE(
        run.err.find(dir.path("missing.dat") + "\": No such file or directory"), std::string::npos)
        << run.err;
    EXPECT_NE(run.err.find(dir.path("cut.dat") + ": Read past end of file"), std::string::npos)
        << run.err;
}

TEST(KyraneConvert, RefusesARawFileNamedAsItsCsv)
{
    TempDir dir;
    ASSERT_TRUE(dir.valid());
    const std::string raw = measure(1, 2);
    writeFile(dir.path("x.csv"), raw);
    const ProgramRun run = runConvert(dir, "'" + dir.path("x.csv") + "'");
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.err.find("x.csv"), std::string::npos) << run.err;
    EXPECT_EQ(readFile(dir.path("x.csv")), raw);
}

TEST(KyraneConvert, UsageAndHelp)
{
    TempDir dir;
    ASSERT_TRUE(dir.valid());
    ProgramRun run = runConvert(dir, "--help");
    EXPECT_EQ(run.status, 0);
    EXPECT_NE(run.out.find("Usage: kyrane-convert FILE.dat..."), std::string::npos) << run.out;

    run = runConvert(dir, "");
    EXPECT_EQ(run.status, 2);
    EXPECT_NE(run.err.find("Usage:"), std::string::npos) << run.err;

    run = runConvert(dir, "--bogus");
    EXPECT_EQ(run.status, 2);
    EXPECT_NE(run.err.find("--bogus"), std::string::npos) << run.err;
}
