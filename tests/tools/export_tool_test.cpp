// kyrane-export run as a process on small CSV files: its rows follow the time model, its
// skyglow files keep the format's rules, its statistics and exit statuses.

#include "export_run.h"
#include "raw_image.h"
#include "stop_signal.h"
#include "timemodel.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <iterator>
#include <sstream>
#include <vector>

using namespace rawimage;
using namespace exportrun;

namespace {

// Atlanta, 6 September 2009: 23:50 to 00:20 UTC every 10 minutes, the stamps wrapping at
// midnight, an erased record at the end; a second sequence with stamps past 24:00.
const std::string NightCsv = "Id : 0000042\r\nDate : 2009/09/06\r\nTime : 23:50:00\r\n"
                             "Latitude : 33_48.00000\r\nLongitude : 084_24.00000\r\n"
                             "8580000;00001000\r\n"
                             "0000000;00002000\r\n"
                             "0060000;00000000\r\n"
                             "0120000;00004000\r\n"
                             "16777215;16777215\r\n"
                             "Id : 0000042\r\nDate : 2009/09/06\r\nTime : 23:50:00\r\n"
                             "Latitude : 33_48.00000\r\nLongitude : 084_24.00000\r\n"
                             "8580000;00001000\r\n"
                             "8640000;00002000\r\n"
                             "8700000;00000000\r\n"
                             "8760000;00004000\r\n";

const std::string Stations = "[42]\nsite = Atlanta\nhemisphere = N W\naltitude = 320\n"
                             "timezone = America/New_York\nzeropoint = 2009-01-01 20.50\n";

class KyraneExport : public ::testing::Test {
protected:
    TempDir dir;
    std::string csv;
    std::string stations;
    void SetUp() override
    {
        ASSERT_TRUE(dir.valid());
        csv = dir.path("night.csv");
        stations = dir.path("stations.ini");
        writeFile(csv, NightCsv);
        writeFile(stations, Stations);
    }
    std::string quoted(const std::string& s) const { return "'" + s + "'"; }
};

} // namespace

TEST_F(KyraneExport, CsvRowsFollowTheTimeModelAcrossMidnight)
{
    const ProgramRun run = runExport(dir, quoted(csv) + " --stations " + quoted(stations));
    ASSERT_EQ(run.status, 0) << run.err;
    const auto lines = split(run.out, '\n');
    ASSERT_EQ(lines.size(), 9u); // the header row, four measures of each sequence
    EXPECT_EQ(
        lines[0], "utc;local;timestamp;value;msas;sun_altitude;moon_altitude;moon_illumination");
    const char* utc[] = { "2009-09-06T23:50:00.00", "2009-09-07T00:00:00.00",
        "2009-09-07T00:10:00.00", "2009-09-07T00:20:00.00" };
    const char* local[] = { "2009-09-06T19:50:00.00", "2009-09-06T20:00:00.00",
        "2009-09-06T20:10:00.00", "2009-09-06T20:20:00.00" };
    for (int s = 0; s < 2; ++s) {
        for (int i = 0; i < 4; ++i) {
            const std::string& line = lines[1 + 4 * std::size_t(s) + std::size_t(i)];
            const auto f = split(line, ';');
            ASSERT_EQ(f.size(), 8u) << line;
            EXPECT_EQ(f[0], utc[i]) << s; // wrapped or run on, the same instants
            EXPECT_EQ(f[1], local[i]) << s; // EDT
        }
    }
    // The first row in full: 20.50 - 2.5 log10(1000) = 13.00; the sun just set, the moon not
    // yet risen (00:44), two days after full moon.
    const auto f = split(lines[1], ';');
    EXPECT_EQ(f[2], "8580000");
    EXPECT_EQ(f[3], "1000");
    EXPECT_EQ(f[4], "13.00");
    // Sunset at 23:56 (the sun's centre at -0.83 degree), the sun sinking about 0.2 degree a
    // minute: six minutes before, just above the horizon.
    EXPECT_GT(std::stod(f[5]), 0);
    EXPECT_LT(std::stod(f[5]), 1);
    EXPECT_LT(std::stod(f[6]), 0);
    EXPECT_GT(std::stod(f[7]), 0.9);
    EXPECT_EQ(f[5].size() - f[5].find('.'), 3u); // two decimals
    // A value of 0 has no sky brightness.
    EXPECT_EQ(split(lines[3], ';')[4], "");
    EXPECT_EQ(
        split(lines[4], ';')[4], std::to_string(20.5 - 2.5 * std::log10(4000.0)).substr(0, 5));
}

TEST_F(KyraneExport, SkyglowFilesOnePerSequence)
{
    const std::string out = dir.path("out");
    ASSERT_EQ(std::system(("mkdir " + quoted(out)).c_str()), 0);
    const ProgramRun run = runExport(dir,
        quoted(csv) + " --format ida --stations " + quoted(stations) + " --output " + quoted(out));
    ASSERT_EQ(run.status, 0) << run.err;
    // Both sequences start at the same instant on the same photometer: the second file gets a
    // name of its own instead of replacing the first.
    const std::string name = out + "/20090906_235000_0000042.dat";
    const std::string second = out + "/20090906_235000_0000042_2.dat";
    EXPECT_EQ(run.out, name + "\n" + second + "\n");
    EXPECT_NE(readFile(name).find("sequence 1 of night.csv"), std::string::npos);
    EXPECT_NE(readFile(second).find("sequence 2 of night.csv"), std::string::npos);
    // Run again, the same two files are replaced: no third name.
    ASSERT_EQ(runExport(dir,
                  quoted(csv) + " --format ida --stations " + quoted(stations) + " --output " +
                      quoted(out))
                  .status,
        0);
    EXPECT_EQ(std::distance(
                  std::filesystem::directory_iterator(out), std::filesystem::directory_iterator()),
        2);
    const std::string text = readFile(name);
    ASSERT_FALSE(text.empty());
    const auto lines = split(text, '\n');
    ASSERT_EQ(lines.size(), 35u + 4u);
    for (const std::string& line : lines) {
        ASSERT_FALSE(line.empty());
        EXPECT_EQ(line.back(), '\r') << line; // CR LF
        EXPECT_GT(line.size(), 1u) << "no blank line";
        for (const char c : line)
            EXPECT_TRUE(static_cast<unsigned char>(c) < 128 && c != '\t') << line;
    }
    EXPECT_EQ(lines[2], "# Number of header lines: 35\r");
    EXPECT_EQ(lines[7], "# Location name: Atlanta\r");
    EXPECT_EQ(lines[8], "# Position: 33.80000, -84.40000, 320\r");
    EXPECT_EQ(lines[9], "# Local timezone: America/New_York\r");
    EXPECT_EQ(lines[28], "# Comment: \r");
    EXPECT_EQ(lines[29], "# blank line 30\r"); // as the format's template has them
    EXPECT_EQ(lines[30], "# blank line 31\r");
    EXPECT_EQ(lines[31], "# blank line 32\r");
    EXPECT_EQ(lines[32], "# UTC Date & Time, Local Date & Time, Counts, MSAS\r");
    EXPECT_EQ(lines[34], "# END OF HEADER\r");
    EXPECT_EQ(lines[35], "2009-09-06T23:50:00.000;2009-09-06T19:50:00.000;1000;13.00\r");
    EXPECT_EQ(lines[37], "2009-09-07T00:10:00.000;2009-09-06T20:10:00.000;0;\r");

    // To standard output for one sequence; a folder is needed for several.
    EXPECT_EQ(runExport(dir, quoted(csv) + " --format ida --sequence 2").status, 0);
    const ProgramRun many = runExport(dir, quoted(csv) + " --format ida");
    EXPECT_EQ(many.status, 2);
}

TEST_F(KyraneExport, SkyglowHeaderLinesKeepTo150AsciiCharacters)
{
    // A long site name in UTF-8: transliterated, cut at 150 characters and continued in the
    // comment lines, the header still 35 lines.
    std::string site = "Z\xC3\xBCrich, Sternwarte Urania \xE2\x80\x93 ";
    while (site.size() < 300)
        site += "Stra\xC3\x9F"
                "e ";
    writeFile(stations, "[42]\nsite = " + site + "\nhemisphere = N W\n");
    const ProgramRun run =
        runExport(dir, quoted(csv) + " --format ida --sequence 1 --stations " + quoted(stations));
    ASSERT_EQ(run.status, 0) << run.err;
    const auto lines = split(run.out, '\n');
    ASSERT_GE(lines.size(), 35u);
    EXPECT_EQ(lines[2], "# Number of header lines: 35\r");
    EXPECT_EQ(lines[7].rfind("# Location name: Zurich, Sternwarte Urania - Strasse Strasse", 0), 0u)
        << lines[7];
    EXPECT_EQ(lines[21].rfind("# Comment: location name: ", 0), 0u) << lines[21];
    for (int i = 0; i < 35; ++i)
        EXPECT_LE(lines[std::size_t(i)].size(), 150u + 1) << lines[std::size_t(i)]; // + CR
    EXPECT_EQ(lines[29], "# blank line 30\r");
    EXPECT_EQ(lines[34], "# END OF HEADER\r");
}

TEST_F(KyraneExport, StampsAndValuesBeyond24BitsAreReported)
{
    writeFile(csv, NightCsv + "16777216;00001000\r\n8800000;16777300\r\n");
    const ProgramRun run = runExport(dir, quoted(csv) + " --sequence 2");
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.err.find("sequence 2: 2 measures left out, stamp or value over 16777215"),
        std::string::npos)
        << run.err;
    EXPECT_EQ(split(run.out, '\n').size(), 1u + 4u); // the header row and the four measures
}

TEST_F(KyraneExport, StatisticsPerSequence)
{
    const ProgramRun run =
        runExport(dir, quoted(csv) + " --stats --sequence 2 --stations " + quoted(stations));
    ASSERT_EQ(run.status, 0) << run.err;
    const auto lines = split(run.out, '\n');
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(
        lines[0].rfind("sequence;identity;start_utc;end_utc;measures;min;median;max;", 0), 0u);
    const auto f = split(lines[1], ';');
    ASSERT_GE(f.size(), 16u);
    EXPECT_EQ(f[0], "2");
    EXPECT_EQ(f[1], "0000042"); // as the header writes it
    EXPECT_EQ(f[2], "2009-09-06T23:50:00.00");
    EXPECT_EQ(f[3], "2009-09-07T00:20:00.00");
    EXPECT_EQ(f[4], "4");
    EXPECT_EQ(f[5], "0");
    EXPECT_EQ(f[6], "1500.0");
    EXPECT_EQ(f[7], "4000");
    EXPECT_EQ(f[8], "2009-09-06T19:50:00.00");
    EXPECT_EQ(f[11], "0"); // still twilight: no dark measure
    EXPECT_EQ(f[15], "20.50");
}

TEST_F(KyraneExport, ExitStatuses)
{
    const struct {
        std::string arguments;
        int status;
        const char* message;
    } cases[] = {
        { quoted(dir.path("missing.csv")), 1, "missing.csv" },
        { quoted(csv) + " --sequence 3", 1, "File has 2 sequences" },
        { quoted(csv) + " --stations " + quoted(dir.path("none.ini")), 1, "none.ini" },
        { quoted(csv) + " --format xml", 2, "--format is csv or ida" },
        { quoted(csv) + " --sequence 0", 2, "--sequence" },
        { quoted(csv) + " --bogus", 2, "unknown option --bogus" },
        { "", 2, "no CSV file given" },
        { quoted(csv) + " --stats --format csv", 2, "--stats" },
        { quoted(csv) + " --output " + quoted(dir.path("no-such-folder/x.csv")), 1,
            "Cannot write" },
    };
    for (const auto& c : cases) {
        const ProgramRun run = runExport(dir, c.arguments);
        EXPECT_EQ(run.status, c.status) << c.arguments;
        EXPECT_NE(run.err.find(c.message), std::string::npos) << c.arguments << ": " << run.err;
    }
    writeFile(stations, "[42]\ntimezone =\n");
    const ProgramRun broken = runExport(dir, quoted(csv) + " --stations " + quoted(stations));
    EXPECT_EQ(broken.status, 1);
    EXPECT_NE(broken.err.find("Line 2"), std::string::npos) << broken.err;

    // Written to a file through a temporary one.
    const ProgramRun written =
        runExport(dir, quoted(csv) + " --output " + quoted(dir.path("e.csv")));
    EXPECT_EQ(written.status, 0) << written.err;
    EXPECT_EQ(readFile(dir.path("e.csv")).substr(0, 4), "utc;");
}

// The output must never be a file read (the data, the profiles), nor a node that is no file: a
// rename over a FIFO or a device replaces the node itself with a regular file.
TEST_F(KyraneExport, OutputThatIsAnInputOrNoFileIsRefused)
{
    ASSERT_EQ(::symlink(csv.c_str(), dir.path("link.csv").c_str()), 0);
    ASSERT_EQ(::link(csv.c_str(), dir.path("hard.csv").c_str()), 0);
    ASSERT_EQ(::mkfifo(dir.path("fifo").c_str(), 0600), 0);
    // A private twin of /dev/null (char 1:3).
    const bool device = ::mknod(dir.path("null").c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0;
    const std::string other = dir.path("other.csv");
    writeFile(other, NightCsv);
    const struct {
        std::string arguments;
        std::string reason;
    } cases[] = {
        { quoted(csv) + " --output " + quoted(csv), "it is the input file" },
        { quoted(csv) + " --output " + quoted(dir.path("link.csv")), "it is the input file" },
        { quoted(csv) + " --output " + quoted(dir.path("hard.csv")), "it is the input file" },
        { quoted(csv) + " --stations " + quoted(stations) + " --output " + quoted(stations),
            "it is the input file" },
        { quoted(csv) + " --stats --output " + quoted(csv), "it is the input file" },
        { quoted(csv) + " --format ida --sequence 1 --output " + quoted(csv),
            "it is the input file" },
        { "--stats " + quoted(csv) + " " + quoted(other) + " --output " + quoted(other),
            "it is the input file" },
        { "--stats " + quoted(dir.path("")) + " --output " + quoted(other),
            "it is the input file" },
        { quoted(csv) + " --output " + quoted(dir.path("fifo")), "it is a FIFO (named pipe)" },
        { quoted(csv) + " --stats --output " + quoted(dir.path("fifo")),
            "it is a FIFO (named pipe)" },
        { quoted(csv) + " --output " + quoted(dir.path("null")), "it is a device" },
    };
    for (const auto& c : cases) {
        if (!device && c.arguments.find("null") != std::string::npos)
            continue;
        const ProgramRun run = runExport(dir, c.arguments);
        EXPECT_EQ(run.status, 1) << c.arguments;
        EXPECT_NE(run.err.find(c.reason), std::string::npos) << c.arguments << ": " << run.err;
    }
    EXPECT_EQ(readFile(csv), NightCsv);
    EXPECT_EQ(readFile(other), NightCsv);
    EXPECT_EQ(readFile(stations), Stations);
    struct stat st { };
    ASSERT_EQ(::lstat(dir.path("fifo").c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    ASSERT_EQ(::lstat(dir.path("link.csv").c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    if (device) {
        ASSERT_EQ(::lstat(dir.path("null").c_str(), &st), 0);
        EXPECT_TRUE(S_ISCHR(st.st_mode));
    }
}

// A name that is not UTF-8 is the name written, byte for byte.
TEST_F(KyraneExport, OutputNameIsWrittenAsGiven)
{
    const std::string latin1 = dir.path("\xe9t\xe9.csv");
    const ProgramRun run = runExport(dir, quoted(csv) + " --output " + quoted(latin1));
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(readFile(latin1).substr(0, 4), "utc;");
}

// One sequence of `measures` measures, without a position (no sun or moon to work out).
void writeLongCsv(const std::string& path, unsigned measures)
{
    std::FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fputs("Id : 0000042\r\nDate : 2009/09/06\r\nTime : 20:00:00\r\nLatitude : \r\n"
               "Longitude : \r\n",
        f);
    for (unsigned i = 0; i < measures; ++i)
        std::fprintf(f, "%07u;%08u\r\n", 7'200'000 + i, i % 5000);
    ASSERT_EQ(std::fclose(f), 0);
}

// Rows go to the file as they are made: the export of a million measures never holds its output
// (about 60 MB here) in memory.
TEST_F(KyraneExport, LargeExportIsStreamed)
{
#ifdef __SANITIZE_ADDRESS__
    GTEST_SKIP() << "the address sanitizer's shadow memory and quarantine are the peak measured";
#endif
    const std::string big = dir.path("big.csv");
    writeLongCsv(big, 1'000'000);
    const std::string output = dir.path("big-export.csv");
    const ProgramRun run = runExport(dir, quoted(big) + " --output " + quoted(output));
    ASSERT_EQ(run.status, 0) << run.err;
    const auto written = std::filesystem::file_size(output);
    EXPECT_GT(written, 50'000'000u);
    rusage children {};
    ASSERT_EQ(::getrusage(RUSAGE_CHILDREN, &children), 0);
    const auto peak = std::uintmax_t(children.ru_maxrss) * 1024; // bytes
    EXPECT_LT(peak, written / 2) << "peak " << peak << " bytes for " << written << " written";
}

// Stopped while it writes, the export leaves the file it would replace as it was, and no
// temporary file.
TEST_F(KyraneExport, StoppedBySignalLeavesNoTemporaryFile)
{
    const std::string big = dir.path("big.csv");
    writeLongCsv(big, 2'000'000);
    const std::string output = dir.path("export.csv");
    writeFile(output, "previous\r\n");
    const std::vector<std::string> before = kyrane::testing::namesIn(dir.root());
    for (const int signal : { SIGTERM, SIGINT }) {
        SCOPED_TRACE(signal);
        const kyrane::testing::StoppedRun run = kyrane::testing::stopWhileWriting(
            { KYRANE_EXPORT_PATH, big, "--output", output }, dir.root(), signal);
        ASSERT_TRUE(run.started);
        ASSERT_TRUE(run.sawTemporary);
        ASSERT_TRUE(run.signalled) << "finished before it could be stopped";
        EXPECT_EQ(run.signal, signal);
        EXPECT_EQ(kyrane::testing::namesIn(dir.root()), before);
        EXPECT_EQ(readFile(output), "previous\r\n");
    }
}

TEST_F(KyraneExport, FilesWithoutADateGiveNoDateTime)
{
    // What `kyrane-ctl monitor --output` writes (measures only, no header), and headers whose
    // date is missing or no date at all: their instants count from day 0, which no export may
    // write as 1970-01-01.
    const struct {
        const char* name;
        std::string text;
    } cases[] = {
        { "monitor output", "0072000;00001000\r\n0132000;00002000\r\n" },
        { "impossible date",
            "Id : 0000042\r\nDate : 2017/13/45\r\nTime : 00:12:00\r\n"
            "Latitude : 33_48.00000\r\nLongitude : 084_24.00000\r\n"
            "0072000;00001000\r\n0132000;00002000\r\n" },
        { "empty date",
            "Id : 0000042\r\nDate : \r\nTime : 00:12:00\r\n"
            "Latitude : 33_48.00000\r\nLongitude : 084_24.00000\r\n"
            "0072000;00001000\r\n0132000;00002000\r\n" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string file = dir.path("undated.csv");
        writeFile(file, c.text);
        const std::string withStations = quoted(file) + " --stations " + quoted(stations);

        const ProgramRun rows = runExport(dir, withStations);
        ASSERT_EQ(rows.status, 0) << rows.err;
        EXPECT_EQ(rows.out.find("1970"), std::string::npos) << rows.out;
        const auto lines = split(rows.out, '\n');
        ASSERT_EQ(lines.size(), 3u) << rows.out;
        const auto f = split(lines[1], ';');
        ASSERT_GE(f.size(), 4u) << lines[1];
        EXPECT_EQ(f[0], ""); // utc
        EXPECT_EQ(f[1], ""); // local
        EXPECT_EQ(f[2], "72000");
        EXPECT_EQ(f[3], "1000");

        const ProgramRun stats = runExport(dir, withStations + " --stats");
        ASSERT_EQ(stats.status, 0) << stats.err;
        EXPECT_EQ(stats.out.find("1970"), std::string::npos) << stats.out;
        const auto s = split(split(stats.out, '\n')[1], ';');
        ASSERT_GE(s.size(), 11u) << stats.out;
        EXPECT_EQ(s[2] + s[3] + s[8] + s[9], ""); // start and end, UTC and local
        EXPECT_EQ(s[4], "2");
        EXPECT_EQ(s[10], "600.00"); // the stamps still give the duration

        // The skyglow format's first columns are date-times: no file, and why.
        const ProgramRun ida = runExport(dir, quoted(file) + " --format ida --sequence 1");
        EXPECT_EQ(ida.status, 1);
        EXPECT_EQ(ida.out, "");
        EXPECT_NE(ida.err.find("sequence 1 has no date"), std::string::npos) << ida.err;
    }
}

TEST_F(KyraneExport, AClockSteppingBackNeverGivesANegativeDuration)
{
    // The photometer's clock set back by 20 minutes during the night (less than the 12 h of a
    // midnight wrap): the sequence spans from its earliest to its latest measure.
    const std::string file = dir.path("stepped.csv");
    writeFile(file,
        "Id : 0000042\r\nDate : 2009/09/06\r\nTime : 23:00:00\r\n"
        "Latitude : 33_48.00000\r\nLongitude : 084_24.00000\r\n"
        "8280000;00001000\r\n8340000;00001000\r\n8220000;00001000\r\n8100000;00001000\r\n");
    const ProgramRun run = runExport(dir, quoted(file) + " --stats");
    ASSERT_EQ(run.status, 0) << run.err;
    const auto f = split(split(run.out, '\n')[1], ';');
    ASSERT_GE(f.size(), 11u) << run.out;
    EXPECT_EQ(f[2], "2009-09-06T22:30:00.00"); // the earliest
    EXPECT_EQ(f[3], "2009-09-06T23:10:00.00"); // the latest
    EXPECT_EQ(f[10], "2400.00");
}
