/*
 * Runs the built kyrane-convert as a separate process on small raw images and checks exit status,
 * both output streams and the CSV files left behind. Most tests build their input in a TempDir of
 * their own, run the program through runConvert() and compare whole files, so a stray byte in a
 * CSV fails them. The FIFO and signal tests start the program by other means, as one needs a time
 * limit and the other must interrupt it midway. Exit status 0 means every file was converted, 1
 * that some file failed, 2 that the command line was wrong.
 */
#include "conversion.h"
#include "raw_image.h"
#include "stop_signal.h"

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace rawimage;

namespace {

// Runs the built kyrane-convert with the given (shell-quoted) arguments, capturing its output.
ProgramRun runConvert(const TempDir& dir, const std::string& arguments)
{
    // Only the program path is quoted here. The arguments must stay open to the shell, which
    // splits them into words, or into none for an empty string.
    return runProgram(dir, std::string("'") + KYRANE_CONVERT_PATH + "' " + arguments);
}

} // namespace

TEST(KyraneConvert, ConvertsEveryGoodFileAndFailsForTheOthers)
{
    TempDir dir;
    ASSERT_TRUE(dir.valid());
    writeFile(dir.path("a.dat"), header("0000001") + measure(1, 2));
    // The CSV name is cut at the first dot, so b.2.dat gives b.csv. Its two measures come before
    // any header and so belong to no counted sequence, while header 0000003 counts without having
    // measures: 2 sequences, 2 measures.
    writeFile(
        dir.path("b.2.dat"), measure(3, 4) + measure(5, 6) + header("0000002") + header("0000003"));
    // Two bytes are too few for another measure. The complete one before them must still reach
    // cut.csv, although the file counts as failed.
    writeFile(dir.path("cut.dat"), measure(7, 8) + "\x01\x02");

    // The bad files stand between and after the good ones, so b.2.dat is converted only if the run
    // goes on past missing.dat.
    const ProgramRun run = runConvert(dir,
        "'" + dir.path("a.dat") + "' '" + dir.path("missing.dat") + "' '" + dir.path("b.2.dat") +
            "' '" + dir.path("cut.dat") + "'");
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(readFile(dir.path("a.csv")), headerLines("0000001") + "0000001;00000002\r\n");
    EXPECT_EQ(readFile(dir.path("b.csv")),
        "0000003;00000004\r\n0000005;00000006\r\n" + headerLines("0000002") +
            headerLines("0000003"));
    EXPECT_EQ(readFile(dir.path("cut.csv")), "0000007;00000008\r\n");

    // Compared whole: the files that failed must have no summary line on standard output.
    EXPECT_EQ(run.out,
        dir.path("a.dat") + " -> " + dir.path("a.csv") + ": 1 sequence, 1 measure\n" +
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
    // Input and output are the same path here, so writing the CSV would destroy the raw data.
    EXPECT_EQ(readFile(dir.path("x.csv")), raw);
}

TEST(KyraneConvert, UsageAndHelp)
{
    TempDir dir;
    ASSERT_TRUE(dir.valid());
    ProgramRun run = runConvert(dir, "--help");
    EXPECT_EQ(run.status, 0);
    EXPECT_NE(run.out.find("Usage: kyrane-convert [--force] FILE.dat..."), std::string::npos)
        << run.out;

    run = runConvert(dir, "");
    EXPECT_EQ(run.status, 2);
    EXPECT_NE(run.err.find("Usage:"), std::string::npos) << run.err;

    run = runConvert(dir, "--bogus");
    EXPECT_EQ(run.status, 2);
    EXPECT_NE(run.err.find("--bogus"), std::string::npos) << run.err;
}

TEST(KyraneConvert, NeverReplacesACsvSilently)
{
    TempDir dir;
    ASSERT_TRUE(dir.valid());
    writeFile(dir.path("site.2026-12-14.dat"), header("0000001"));
    writeFile(dir.path("site.2026-12-15.dat"), header("0000002"));
    const std::string first = "'" + dir.path("site.2026-12-14.dat") + "'";
    const std::string second = "'" + dir.path("site.2026-12-15.dat") + "'";
    EXPECT_EQ(runConvert(dir, first).status, 0);

    // Both dated names are cut to site.csv, so the second day would overwrite the first.
    ProgramRun run = runConvert(dir, second);
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.err.find("exists already"), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("--force"), std::string::npos) << run.err;
    EXPECT_EQ(readFile(dir.path("site.csv")), headerLines("0000001"));

    run = runConvert(dir, "--force " + second);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(readFile(dir.path("site.csv")), headerLines("0000002"));
}

TEST(KyraneConvert, WarnsOfAFileWithoutSequenceHeaderYetWritesIt)
{
    TempDir dir;
    ASSERT_TRUE(dir.valid());
    writeFile(dir.path("-noise"), measure(1, 2));
    // "--" ends the options: "-noise" is a file, and a name without "." gives "-noise.csv".
    const ProgramRun run = runConvert(dir, "-- '" + dir.path("-noise") + "'");
    // The missing header is only a warning and leaves the exit status at 0.
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.err.find("no sequence header: not a photometer memory image?"), std::string::npos)
        << run.err;
    EXPECT_EQ(readFile(dir.path("-noise.csv")), "0000001;00000002\r\n");
}

TEST(KyraneConvert, RefusesAFifoWithoutWaitingForIt)
{
    TempDir dir;
    ASSERT_TRUE(dir.valid());
    ASSERT_EQ(::mkfifo(dir.path("fifo.dat").c_str(), 0600), 0);
    // Killed after 20 s should it block in open() as it once did.
    const std::string command = "timeout 20 '" + std::string(KYRANE_CONVERT_PATH) + "' '" +
        dir.path("fifo.dat") + "' 2>'" + dir.path("err.txt") + "'";
    const int status = std::system(command.c_str());
    ASSERT_TRUE(WIFEXITED(status));
    // timeout itself exits with 124 when the limit is reached, so 1 can only be the converter's
    // own refusal.
    EXPECT_EQ(WEXITSTATUS(status), 1);
    EXPECT_NE(readFile(dir.path("err.txt")).find("not a regular file"), std::string::npos);
}

// A conversion stopped by SIGTERM or Ctrl+C leaves no hidden temporary file behind and the
// previous CSV as it was.
TEST(KyraneConvert, StoppedBySignalLeavesNoTemporaryFile)
{
    for (const int signal : { SIGTERM, SIGINT }) {
        SCOPED_TRACE(signal);
        // A fresh directory for each signal, so that nothing left by the first pass can affect the
        // second.
        TempDir dir;
        ASSERT_TRUE(dir.valid());
        // 400 MB of zeros (a sparse file, written at once): measure records the conversion takes
        // seconds over, time enough to stop it while its temporary file grows.
        {
            // The stream is a temporary that closes at the end of this statement, so the file
            // exists with its byte written before truncate() extends it.
            std::ofstream(dir.path("big.dat"), std::ios::binary).put('\0');
            ASSERT_EQ(::truncate(dir.path("big.dat").c_str(), 400 << 20), 0);
        }
        writeFile(dir.path("big.csv"), "previous\r\n");
        const kyrane::testing::StoppedRun run = kyrane::testing::stopWhileWriting(
            { KYRANE_CONVERT_PATH, "--force", dir.path("big.dat") }, dir.root(), signal);
        ASSERT_TRUE(run.started);
        // Without a temporary file seen first, finding none afterwards would prove nothing.
        ASSERT_TRUE(run.sawTemporary);
        ASSERT_TRUE(run.signalled) << "finished before it could be stopped";
        EXPECT_EQ(run.signal, signal);
        EXPECT_EQ(kyrane::testing::namesIn(dir.root()),
            (std::vector<std::string> { "big.csv", "big.dat" }));
        EXPECT_EQ(readFile(dir.path("big.csv")), "previous\r\n");
    }
}
