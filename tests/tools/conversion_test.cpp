#include "conversion.h"
#include "csvreader.h"
#include "raw_image.h"

#include <csignal>
#include <filesystem>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace kyrane;
using namespace rawimage;

namespace {

// Names in a folder, so a test can tell that no temporary file was left behind.
std::vector<std::string> folderNames(const std::string& folder)
{
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// Three sequences of different lengths; the first header starts 24 bytes before the 4 MiB mark
// so it straddles the converter's input blocks, and the output spans many 1 MiB blocks.
std::string multiSequenceImage()
{
    std::string raw;
    raw.reserve(5 << 20);
    std::uint32_t value = 1;
    const auto addMeasures = [&](std::size_t count, std::uint32_t time) {
        for (std::size_t i = 0; i < count; ++i) {
            value = (value * 1103515245u + 12345u) & 0xFFFFFF;
            raw += measure(time + static_cast<std::uint32_t>(i) * 3, value);
        }
    };
    addMeasures(((4u << 20) - 24) / MeasureRecordSize, 9990000); // crosses 10000000: 8-digit times
    raw += header("0000001");
    addMeasures(0, 0);
    raw += header("0000002");
    addMeasures(70000, 123);
    raw += header("0000003");
    addMeasures(1, 8639999);
    return raw;
}

} // namespace

TEST(ConvertRawToCsv, WorkedExampleGivesSevenCrLfLines)
{
    std::string out;
    const ConversionResult result = convertRawToCsv(worked::Image, out);
    EXPECT_TRUE(result.ok()) << result.error;
    EXPECT_EQ(out, worked::Csv);
    EXPECT_EQ(result.lines, 7u);
    EXPECT_EQ(result.sequences, 1u);
    EXPECT_EQ(result.measures, 2u);
}

TEST(ConvertRawToCsv, AppendsToWhatIsAlreadyThere)
{
    std::string out = "kept\r\n";
    convertRawToCsv(measure(1, 2), out);
    EXPECT_EQ(out, "kept\r\n0000001;00000002\r\n");
}

TEST(ConvertRawToCsv, Records)
{
    struct Case {
        const char* name;
        std::string raw;
        std::string csv;
        std::uint64_t sequences;
        std::uint64_t measures;
        bool cut;
    };
    const std::string headerTail = worked::HeaderRecord.substr(8);
    const Case cases[] = {
        { "empty file", "", "", 0, 0, false },
        { "measures only", measure(0, 0) + measure(8639999, 16777214),
            "0000000;00000000\r\n8639999;16777214\r\n", 0, 2, false },
        // A measure whose time stamp is BB BB BB is a header: its 56 bytes are taken as one, and
        // offsets 4..8 (here the "value") are ignored.
        { "time stamp 12303291 opens a header", measure(HeaderMarker, 0x313233) + headerTail,
            headerLines("0000042"), 1, 0, false },
        { "8-digit time stamp keeps its digits", measure(9999999, 7) + measure(10000000, 16777215),
            "9999999;00000007\r\n10000000;16777215\r\n", 0, 2, false },
        { "erased memory", std::string(8, '\xFF'), "16777215;16777215\r\n", 0, 1, false },
        { "ignored bytes do not matter", fromHex("7F 00 00 05 EE 00 00 06"), "0000005;00000006\r\n",
            0, 1, false },
        { "two sequences", header("ABCDEFG") + measure(1, 1) + header("0000002"),
            headerLines("ABCDEFG") + "0000001;00000001\r\n" + headerLines("0000002"), 2, 1, false },
        { "cut measure record", measure(1, 2) + std::string(5, '\0'), "0000001;00000002\r\n", 0, 1,
            true },
        { "cut header record", measure(1, 2) + worked::HeaderRecord.substr(0, 20),
            "0000001;00000002\r\n", 0, 1, true },
        { "less than a record", std::string(3, '\0'), "", 0, 0, true },
        { "worked example cut in its last record", worked::Image.substr(0, 70),
            headerLines("0000042") + "0036000;00004660\r\n", 1, 1, true },
        // Header bytes that are not printable ASCII would split or garble the lines.
        { "header bytes outside printable ASCII become ?",
            header(std::string("\r\n\0\x7F\xFF\x1F~", 7)) + measure(1, 1),
            headerLines(std::string(6, '?') + "~") + "0000001;00000001\r\n", 1, 1, false },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string out;
        const ConversionResult result = convertRawToCsv(c.raw, out);
        EXPECT_EQ(out, c.csv);
        EXPECT_EQ(result.sequences, c.sequences);
        EXPECT_EQ(result.measures, c.measures);
        EXPECT_EQ(result.lines, c.sequences * 5 + c.measures);
        EXPECT_EQ(result.error, c.cut ? "Read past end of file" : "");
        EXPECT_EQ(result.cutShort, c.cut);
    }
}

TEST(CsvPathFor, NameUpToFirstDotInSameFolder)
{
    const std::pair<const char*, const char*> cases[] = {
        { "/data/run.dat", "/data/run.csv" },
        { "/data/run.2.dat", "/data/run.csv" },
        { "/a.b/run.dat", "/a.b/run.csv" },
        { "run.dat", "run.csv" },
        { "./x.csv", "./x.csv" },
        { "/data/site.2026-12-14.dat", "/data/site.csv" },
        // A name without "." is kept whole, and the dots a hidden name starts with belong to it:
        // no raw file gives the nameless ".csv".
        { "/data/rawnight", "/data/rawnight.csv" },
        { "/a.b/run", "/a.b/run.csv" },
        { "rawnight", "rawnight.csv" },
        { "/data/.hidden.dat", "/data/.hidden.csv" },
        { "/data/.hidden", "/data/.hidden.csv" },
        { "/données/mesure été.dat", "/données/mesure été.csv" },
    };
    for (const auto& [raw, csv] : cases)
        EXPECT_EQ(csvPathFor(raw), csv) << raw;
}

TEST(ConvertRawFile, ReplacesAnExistingCsvAndLeavesNoTemporary)
{
    TempDir dir;
    ASSERT_TRUE(dir.valid());
    writeFile(dir.path("run.dat"), worked::Image);
    writeFile(dir.path("run.csv"), std::string(1000, 'x')); // longer than the new text
    const ConversionResult result =
        convertRawFile(dir.path("run.dat"), dir.path("run.csv"), ExistingCsv::Replace);
    EXPECT_TRUE(result.ok()) << result.error;
    EXPECT_EQ(result.lines, 7u);
    EXPECT_EQ(readFile(dir.path("run.csv")), worked::Csv);
    EXPECT_EQ(folderNames(dir.root()), (std::vector<std::string> { "run.csv", "run.dat" }));
}

TEST(ConvertRawFile, KeepsAnExistingCsvUnlessToldToReplaceIt)
{
    TempDir dir;
    ASSERT_TRUE(dir.valid());
    // Two raw files of one site on two nights share a CSV name.
    writeFile(dir.path("site.2026-12-14.dat"), header("0000001") + measure(1, 1));
    writeFile(dir.path("site.2026-12-15.dat"), worked::Image);
    const std::string csv = csvPathFor(dir.path("site.2026-12-15.dat"));
    ASSERT_EQ(csv, csvPathFor(dir.path("site.2026-12-14.dat")));
    ASSERT_TRUE(convertRawFile(dir.path("site.2026-12-14.dat"), csv, ExistingCsv::Keep).ok());
    const std::string first = readFile(csv);

    ConversionResult result =
        convertRawFile(dir.path("site.2026-12-15.dat"), csv, ExistingCsv::Keep);
    EXPECT_TRUE(result.csvExists);
    EXPECT_NE(result.error.find(csv), std::string::npos) << result.error;
    EXPECT_EQ(readFile(csv), first);
    EXPECT_EQ(folderNames(dir.root()),
        (std::vector<std::string> { "site.2026-12-14.dat", "site.2026-12-15.dat", "site.csv" }));

    result = convertRawFile(dir.path("site.2026-12-15.dat"), csv, ExistingCsv::Replace);
    EXPECT_TRUE(result.ok()) << result.error;
    EXPECT_FALSE(result.csvExists);
    EXPECT_EQ(readFile(csv), worked::Csv);
}

TEST(ConvertRawFile, OnlyARegularRawFileIsConverted)
{
    TempDir dir;
    ASSERT_TRUE(dir.valid());
    // A FIFO without a writer would block open() for ever; /dev/zero would fill the disk.
    ASSERT_EQ(::mkfifo(dir.path("fifo.dat").c_str(), 0600), 0);
    ASSERT_EQ(::symlink("/dev/zero", dir.path("zero.dat").c_str()), 0);
    for (const char* name : { "fifo", "zero" }) {
        SCOPED_TRACE(name);
        const std::string raw = dir.path(std::string(name) + ".dat");
        const ConversionResult result = convertRawFile(raw, csvPathFor(raw), ExistingCsv::Keep);
        EXPECT_EQ(result.error, "The raw data file \"" + raw + "\" is not a regular file");
    }
    EXPECT_EQ(folderNames(dir.root()), (std::vector<std::string> { "fifo.dat", "zero.dat" }));
}

TEST(ConvertRawFile, NoSequenceHeaderIsToldButTheMeasuresAreWritten)
{
    const std::pair<std::string, bool> cases[] = {
        { "", false }, // an empty memory
        { measure(1, 2) + measure(3, 4), true },
        { header("0000001"), false },
        { measure(1, 2) + header("0000001"), false },
    };
    for (const auto& [raw, told] : cases) {
        std::string out;
        const ConversionResult result = convertRawToCsv(raw, out);
        EXPECT_EQ(result.noSequenceHeader(), told) << out;
    }
}

TEST(ConvertRawFile, CutLastRecordStillWritesEveryCompleteRecord)
{
    TempDir dir;
    ASSERT_TRUE(dir.valid());
    writeFile(dir.path("cut.dat"), worked::Image + measure(5, 6).substr(0, 7));
    const ConversionResult result =
        convertRawFile(dir.path("cut.dat"), dir.path("cut.csv"), ExistingCsv::Keep);
    EXPECT_EQ(result.error, "Read past end of file");
    EXPECT_TRUE(result.cutShort);
    EXPECT_EQ(result.measures, 2u);
    EXPECT_EQ(readFile(dir.path("cut.csv")), worked::Csv);
    EXPECT_EQ(folderNames(dir.root()), (std::vector<std::string> { "cut.csv", "cut.dat" }));
}

TEST(ConvertRawFile, RefusesToReplaceTheRawFileItself)
{
    TempDir dir;
    ASSERT_TRUE(dir.valid());
    const std::string raw = worked::Image;
    writeFile(dir.path("x.csv"), raw);
    ConversionResult result =
        convertRawFile(dir.path("x.csv"), csvPathFor(dir.path("x.csv")), ExistingCsv::Replace);
    EXPECT_FALSE(result.ok());
    EXPECT_NE(result.error.find(dir.path("x.csv")), std::string::npos) << result.error;
    EXPECT_EQ(readFile(dir.path("x.csv")), raw);

    // The same file under another name: a hard link named as the CSV.
    ASSERT_EQ(::link(dir.path("x.csv").c_str(), dir.path("y.csv").c_str()), 0);
    result = convertRawFile(dir.path("x.csv"), dir.path("y.csv"), ExistingCsv::Replace);
    EXPECT_FALSE(result.ok());
    EXPECT_EQ(readFile(dir.path("x.csv")), raw);
    EXPECT_EQ(folderNames(dir.root()), (std::vector<std::string> { "x.csv", "y.csv" }));
}

TEST(ConvertRawFile, MissingRawFileNamesPathAndReason)
{
    TempDir dir;
    ASSERT_TRUE(dir.valid());
    const ConversionResult result =
        convertRawFile(dir.path("none.dat"), dir.path("none.csv"), ExistingCsv::Keep);
    EXPECT_NE(result.error.find(dir.path("none.dat")), std::string::npos) << result.error;
    EXPECT_NE(result.error.find("No such file or directory"), std::string::npos) << result.error;
    EXPECT_TRUE(folderNames(dir.root()).empty());
}

TEST(ConvertRawFile, VanishedFolderNamesTheCsvPath)
{
    TempDir dir;
    ASSERT_TRUE(dir.valid());
    writeFile(dir.path("run.dat"), worked::Image);
    const std::string csv = dir.path("gone/run.csv");
    const ConversionResult result = convertRawFile(dir.path("run.dat"), csv, ExistingCsv::Keep);
    EXPECT_NE(result.error.find(csv), std::string::npos) << result.error;
    EXPECT_NE(result.error.find("No such file or directory"), std::string::npos) << result.error;
    EXPECT_EQ(result.lines, 0u);
}

// The rename into place fails: a file cannot replace a folder.
TEST(ConvertRawFile, CsvPathThatIsAFolderIsReportedAndTemporaryRemoved)
{
    TempDir dir;
    ASSERT_TRUE(dir.valid());
    writeFile(dir.path("run.dat"), worked::Image);
    std::filesystem::create_directory(dir.path("run.csv"));
    const ConversionResult result =
        convertRawFile(dir.path("run.dat"), dir.path("run.csv"), ExistingCsv::Replace);
    EXPECT_FALSE(result.ok());
    EXPECT_NE(result.error.find(dir.path("run.csv")), std::string::npos) << result.error;
    EXPECT_EQ(folderNames(dir.root()), (std::vector<std::string> { "run.csv", "run.dat" }));
}

// Tests run as root, where a read-only folder still accepts files; a file size limit makes the
// writes fail as a full disk would.
TEST(ConvertRawFile, FailingWriteKeepsTheExistingCsv)
{
    TempDir dir;
    ASSERT_TRUE(dir.valid());
    std::string raw;
    for (std::uint32_t i = 0; i < 200000; ++i) // 3.8 MB of text: several output blocks
        raw += measure(i, i);
    writeFile(dir.path("big.dat"), raw);
    writeFile(dir.path("big.csv"), "previous content\r\n");

    rlimit saved {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    rlimit limited = saved;
    limited.rlim_cur = 100000; // bytes
    const auto previousHandler = std::signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limited), 0);
    const ConversionResult result =
        convertRawFile(dir.path("big.dat"), dir.path("big.csv"), ExistingCsv::Replace);
    ::setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, previousHandler);

    EXPECT_NE(result.error.find(dir.path("big.csv")), std::string::npos) << result.error;
    EXPECT_NE(result.error.find("File too large"), std::string::npos) << result.error;
    EXPECT_EQ(result.lines, 0u); // nothing was put in place
    EXPECT_EQ(readFile(dir.path("big.csv")), "previous content\r\n");
    EXPECT_EQ(folderNames(dir.root()), (std::vector<std::string> { "big.csv", "big.dat" }));
}

TEST(ConvertRawFile, MultiSequenceImageReadsBackWithEqualValues)
{
    TempDir dir;
    ASSERT_TRUE(dir.valid());
    const std::string raw = multiSequenceImage();
    writeFile(dir.path("multi.dat"), raw);
    const ConversionResult result =
        convertRawFile(dir.path("multi.dat"), dir.path("multi.csv"), ExistingCsv::Keep);
    ASSERT_TRUE(result.ok()) << result.error;
    EXPECT_EQ(result.sequences, 3u);

    // The file, written in blocks, holds exactly the text converted in one piece.
    std::string whole;
    convertRawToCsv(raw, whole);
    EXPECT_TRUE(readFile(dir.path("multi.csv")) == whole);

    CsvData data;
    const CsvReadResult read = readCsvFile(dir.path("multi.csv"), data);
    ASSERT_TRUE(read.ok()) << read.error;
    ASSERT_EQ(data.sequences.size(), 4u); // the measures before the first header, then 3 blocks
    EXPECT_EQ(data.sequences[0].idLine, "");
    EXPECT_EQ(data.sequences[1].idLine, "Id : 0000001");
    EXPECT_EQ(data.sequences[3].longitudeLine, "Longitude : 005_23.54321");
    EXPECT_EQ(data.lastIdLine, "Id : 0000003");

    // Every measure record of the image, in order, against what was read back.
    std::size_t sequence = 0;
    std::size_t index = 0;
    std::uint64_t compared = 0;
    for (std::size_t pos = 0; pos < raw.size();) {
        const auto* r = reinterpret_cast<const unsigned char*>(raw.data() + pos);
        const std::uint32_t k = std::uint32_t { r[1] } << 16 | std::uint32_t { r[2] } << 8 | r[3];
        if (k == HeaderMarker) {
            ++sequence;
            index = 0;
            pos += HeaderRecordSize;
            continue;
        }
        const std::uint32_t value =
            std::uint32_t { r[5] } << 16 | std::uint32_t { r[6] } << 8 | r[7];
        ASSERT_LT(index, data.sequences[sequence].timeStamps.size());
        if (data.sequences[sequence].timeStamps[index] != k ||
            data.sequences[sequence].values[index] != value)
            FAIL() << "sequence " << sequence << " measure " << index;
        ++index;
        ++compared;
        pos += MeasureRecordSize;
    }
    EXPECT_EQ(compared, result.measures);
    EXPECT_EQ(data.sequences[1].timeStamps.size(), 0u);
    EXPECT_EQ(data.sequences[2].timeStamps.size(), 70000u);
    EXPECT_EQ(data.sequences[3].timeStamps, std::vector<std::uint32_t> { 8639999 });
}
