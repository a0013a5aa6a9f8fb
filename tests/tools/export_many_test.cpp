// kyrane-export --stats over several files and folders, run as a process.

#include "raw_image.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <sstream>
#include <vector>

using namespace rawimage;

namespace {

// Runs the export program with --stats on a folder and a lone file, then compares exit status,
// rows and error text with what the generated input must give. runExport starts the process and
// cuts its output into lines, sequence makes the CSV text, and the test writes each file before
// the run that reads it.
struct ExportRun {
    int status = -1;
    std::vector<std::string> lines; // standard output
    std::string err;
};

ExportRun runExport(const TempDir& dir, const std::string& arguments)
{
    const ProgramRun program =
        runProgram(dir, "HOME='" + dir.root() + "' '" + KYRANE_EXPORT_PATH + "' " + arguments);
    ExportRun run { program.status, {}, program.err };
    std::istringstream out(program.out);
    for (std::string line; std::getline(out, line);)
        run.lines.push_back(line);
    return run;
}

// Two measures, at 21:40:00 and 21:41:00 UTC.
std::string sequence(std::uint32_t value)
{
    char lines[64];
    // Stamps count hundredths of a second from midnight: 7800000 / 100 = 78000 s = 21:40:00. The
    // second value is 10 higher, so sequence(300) has the median (300 + 310) / 2 = 305.0.
    std::snprintf(lines, sizeof lines, "7800000;%08u\r\n7806000;%08u\r\n", value, value + 10);
    return headerLines("0000042") + lines;
}

} // namespace

TEST(ExportManyStats, OneRowPerSequenceOfEveryFileAndFolder)
{
    TempDir dir;
    ASSERT_TRUE(dir.valid());
    std::filesystem::create_directory(dir.path("season"));
    writeFile(dir.path("season/a.csv"), sequence(100) + sequence(200));
    writeFile(dir.path("season/b.csv"), sequence(300));
    writeFile(dir.path("single.csv"), sequence(400));

    const ExportRun run =
        runExport(dir, "--stats '" + dir.path("season") + "' '" + dir.path("single.csv") + "'");
    EXPECT_EQ(run.status, 0) << run.err;
    // The header row, two rows for a.csv, one each for b.csv and single.csv. An ASSERT, since the
    // indexing below needs all five.
    ASSERT_EQ(run.lines.size(), 5u);
    EXPECT_EQ(
        run.lines[0].rfind("file;sequence;identity;start_utc;end_utc;measures;min;median;max", 0),
        0u);
    EXPECT_EQ(run.lines[1].rfind("a.csv;1;0000042;2017-05-23T21:40:00.00;", 0), 0u) << run.lines[1];
    EXPECT_EQ(run.lines[2].rfind("a.csv;2;", 0), 0u);
    EXPECT_EQ(run.lines[3].rfind("b.csv;1;", 0), 0u);
    EXPECT_EQ(run.lines[4].rfind("single.csv;1;", 0), 0u);
    EXPECT_NE(run.lines[3].find(";2;300;305.0;310;"), std::string::npos) << run.lines[3];

    // A file that cannot be read is named on standard error; the others keep their rows.
    writeFile(dir.path("season/broken.csv"), sequence(500) + "12;x\r\n");
    // Only the folder is given now: the header row, two of a.csv and one of b.csv make four, with
    // none for broken.csv despite its well-formed first sequence.
    const ExportRun broken = runExport(dir, "--stats '" + dir.path("season") + "'");
    EXPECT_EQ(broken.status, 1);
    EXPECT_EQ(broken.lines.size(), 4u);
    EXPECT_NE(broken.err.find("broken.csv"), std::string::npos) << broken.err;
    EXPECT_NE(broken.err.find("Line 8"), std::string::npos) << broken.err;

    // Options for one file only are refused.
    EXPECT_EQ(runExport(dir, "--stats --sequence 1 '" + dir.path("season") + "'").status, 2);
}
