#include "csvreader.h"
#include "raw_image.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

using namespace kyrane;
using worked::Csv;

namespace {

// What one sequence should hold: its Id line and its measures.
struct Expected {
    std::string idLine;
    std::vector<std::uint32_t> timeStamps; // hundredths of a second
    std::vector<std::uint32_t> values;
};

} // namespace

TEST(ReadCsvText, WorkedExampleKeepsEachMeasure)
{
    CsvData data;
    const CsvReadResult result = readCsvText(worked::Csv, data);
    ASSERT_TRUE(result.ok()) << result.error;
    ASSERT_EQ(data.sequences.size(), 1u);
    const CsvSequence& s = data.sequences[0];
    EXPECT_EQ(s.idLine, "Id : 0000042");
    EXPECT_EQ(s.dateLine, "Date : 2017/05/23");
    EXPECT_EQ(s.timeLine, "Time : 21:45:30");
    EXPECT_EQ(s.latitudeLine, "Latitude : 43_17.12345");
    EXPECT_EQ(s.longitudeLine, "Longitude : 005_23.54321");
    EXPECT_EQ(s.timeStamps, (std::vector<std::uint32_t> { 36000, 36001 }));
    EXPECT_EQ(s.values, (std::vector<std::uint32_t> { 4660, 100000 }));
    EXPECT_EQ(s.seconds(1), 360.01);
    EXPECT_EQ(data.lastIdLine, "Id : 0000042");
}

TEST(ReadCsvText, Layouts)
{
    const std::string h1 = rawimage::headerLines("0000001");
    const std::string h2 = rawimage::headerLines("0000002");
    const std::string h3 = rawimage::headerLines("0000003");
    struct Case {
        const char* name;
        std::string text;
        std::vector<Expected> sequences;
    };
    const Case cases[] = {
        { "empty text", "", {} },
        { "three blocks",
            h1 + "0000100;00000001\r\n" + h2 + "0000200;00000002\r\n0000201;00000003\r\n" + h3,
            { { "Id : 0000001", { 100 }, { 1 } }, { "Id : 0000002", { 200, 201 }, { 2, 3 } },
                { "Id : 0000003", {}, {} } } },
        { "block without measures between two blocks", h1 + h2 + "0000001;00000009\r\n",
            { { "Id : 0000001", {}, {} }, { "Id : 0000002", { 1 }, { 9 } } } },
        { "measures before the first header", "0000001;00000001\r\n0000002;00000002\r\n" + h1,
            { { "", { 1, 2 }, { 1, 2 } }, { "Id : 0000001", {}, {} } } },
        { "8-digit time stamps and erased memory",
            "10000000;00000005\r\n16777215;16777215\r\n8639999;00000000\r\n",
            { { "", { 10000000, 16777215, 8639999 }, { 5, 16777215, 0 } } } },
        { "LF line ends, blanks around fields, empty and blank lines skipped",
            "\n 0000005 ; 00000006 \n\n\t\r\n7;8", { { "", { 5, 7 }, { 6, 8 } } } },
        { "a header line is taken as it stands, whatever it begins with",
            "Id : A\r\n0000001;00000001\r\n\r\n \r\nLong\r\n0000002;00000002\r\n",
            { { "Id : A", { 2 }, { 2 } } } },
        { "a letter always opens a block", "0000001;00000001\r\nx\r\n",
            { { "", { 1 }, { 1 } }, { "x", {}, {} } } },
        { "a byte above 127 opens a block", "\xE9t\xE9\r\n", { { "\xE9t\xE9", {}, {} } } },
        // An editor's byte-order mark would otherwise open a block of the first five lines.
        { "a leading UTF-8 byte-order mark is skipped",
            "\xEF\xBB\xBF"
            "0000001;00000001\r\n2;2\r\n3;3\r\n4;4\r\n5;5\r\n6;6\r\n",
            { { "", { 1, 2, 3, 4, 5, 6 }, { 1, 2, 3, 4, 5, 6 } } } },
        { "a byte-order mark before a header block", "\xEF\xBB\xBF" + h1 + "1;1\r\n",
            { { "Id : 0000001", { 1 }, { 1 } } } },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CsvData data;
        const CsvReadResult result = readCsvText(c.text, data);
        ASSERT_TRUE(result.ok()) << result.error;
        ASSERT_EQ(data.sequences.size(), c.sequences.size());
        for (std::size_t i = 0; i < c.sequences.size(); ++i) {
            EXPECT_EQ(data.sequences[i].idLine, c.sequences[i].idLine) << i;
            EXPECT_EQ(data.sequences[i].timeStamps, c.sequences[i].timeStamps) << i;
            EXPECT_EQ(data.sequences[i].values, c.sequences[i].values) << i;
        }
        // Measures before any header come first, so the last sequence holds the last Id line.
        EXPECT_EQ(data.lastIdLine, c.sequences.empty() ? "" : c.sequences.back().idLine);
    }
}

TEST(ReadCsvText, HeaderBlockCutByEndOfFileAndLongLines)
{
    CsvData data;
    const std::string longLine = "Date : " + std::string(400, '9');
    ASSERT_TRUE(readCsvText("Id : 0000042\r\n" + longLine + "\r\nTime : 1", data).ok());
    ASSERT_EQ(data.sequences.size(), 1u);
    EXPECT_EQ(data.sequences[0].dateLine, longLine.substr(0, 255));
    EXPECT_EQ(data.sequences[0].timeLine, "Time : 1");
    EXPECT_EQ(data.sequences[0].latitudeLine, "");
    EXPECT_EQ(data.sequences[0].longitudeLine, "");
}

TEST(ReadCsvText, UnreadableMeasureLineNamesItAndLeavesDataUntouched)
{
    const std::string before = worked::Csv; // lines 1..7
    const std::pair<std::string, std::string> badLines[] = {
        { "0036000;abc", "Line 8 cannot be read: \"0036000;abc\"" },
        { "0036000", "Line 8 cannot be read: \"0036000\"" },
        { "0036000;1;2", "Line 8 cannot be read: \"0036000;1;2\"" },
        { ";00000001", "Line 8 cannot be read: \";00000001\"" },
        { "0036000;", "Line 8 cannot be read: \"0036000;\"" },
        { "12 34;5", "Line 8 cannot be read: \"12 34;5\"" },
        { "-1;5", "Line 8 cannot be read: \"-1;5\"" },
        { "1;99999999999", "Line 8 cannot be read: \"1;99999999999\"" },
        // Binary content never reaches a message as it stands.
        { std::string("1;\0\x01\x7F\xFF", 6), "Line 8 cannot be read: \"1;\\x00\\x01\\x7F\\xFF\"" },
    };
    for (const auto& [line, message] : badLines) {
        SCOPED_TRACE(line);
        CsvData data;
        data.sequences.resize(2);
        data.sequences[1].timeStamps = { 150 };
        data.lastIdLine = "previous";
        const CsvReadResult result = readCsvText(before + line + "\r\n0000001;00000001\r\n", data);
        EXPECT_EQ(result.error, message);
        EXPECT_EQ(result.line, 8u);
        ASSERT_EQ(data.sequences.size(), 2u);
        EXPECT_EQ(data.sequences[1].timeStamps, std::vector<std::uint32_t> { 150 });
        EXPECT_EQ(data.lastIdLine, "previous");
    }
}

TEST(ReadCsvText, MeasureFieldsOfEveryWidthAndTheirBounds)
{
    // Each line is followed by more text, so it goes through the reader's 8-bytes-at-a-time path
    // and, where that path declines, through the byte-wise one.
    struct Case {
        std::string line;
        bool ok;
        std::uint32_t stamp;
        std::uint32_t value;
    };
    const Case cases[] = {
        { "1;2", true, 1, 2 },
        { "0000000;00000000", true, 0, 0 },
        { "12345678;87654321", true, 12345678, 87654321 },
        { "8639999;16777215", true, 8639999, 16777215 },
        { "123456789;1", true, 123456789, 1 },
        { "1;123456789", true, 1, 123456789 },
        { "4294967295;4294967295", true, 4294967295u, 4294967295u },
        { "00000000000000000001;2", true, 1, 2 },
        { " 1;2", true, 1, 2 },
        { "1 ;2", true, 1, 2 },
        { "1;2\t", true, 1, 2 },
        { "4294967296;1", false, 0, 0 },
        { "1;4294967296", false, 0, 0 },
        { "1/2", false, 0, 0 }, // '/' and ':' sit next to the digits
        { "1:2", false, 0, 0 },
        { "1;2:", false, 0, 0 },
        { "1;2/", false, 0, 0 },
        { "1;/2", false, 0, 0 },
        { "1\xB0;2", false, 0, 0 }, // 0xB0 is '0' with its top bit set
        { "1;2\xB9", false, 0, 0 },
        { "1;2\rx", false, 0, 0 },
        { "1;2;", false, 0, 0 },
    };
    for (const std::string end : { "\r\n", "\n" }) {
        for (const Case& c : cases) {
            SCOPED_TRACE(c.line + (end.size() == 2 ? " CR LF" : " LF"));
            CsvData data;
            const CsvReadResult result =
                readCsvText(c.line + end + "0000001;00000001" + end + "0000002;00000002", data);
            ASSERT_EQ(result.ok(), c.ok) << result.error;
            if (!c.ok) {
                EXPECT_EQ(result.line, 1u);
                continue;
            }
            ASSERT_EQ(data.sequences.size(), 1u);
            EXPECT_EQ(data.sequences[0].timeStamps, (std::vector<std::uint32_t> { c.stamp, 1, 2 }));
            EXPECT_EQ(data.sequences[0].values, (std::vector<std::uint32_t> { c.value, 1, 2 }));
        }
    }
}

TEST(ReadCsvText, ErrorLineCountsEmptyLines)
{
    CsvData data;
    const CsvReadResult result = readCsvText("1;1\r\n\r\n\r\n1;x\r\n", data);
    EXPECT_EQ(result.line, 4u);
}

TEST(ReadCsvFile, ReadsAFileAndReportsOneThatCannotBeOpened)
{
    rawimage::TempDir dir;
    ASSERT_TRUE(dir.valid());
    rawimage::writeFile(dir.path("run.csv"), worked::Csv);
    CsvData data;
    CsvReadResult result = readCsvFile(dir.path("run.csv"), data);
    ASSERT_TRUE(result.ok()) << result.error;
    ASSERT_EQ(data.sequences.size(), 1u);
    EXPECT_EQ(data.sequences[0].values, (std::vector<std::uint32_t> { 4660, 100000 }));

    rawimage::writeFile(dir.path("empty.csv"), "");
    CsvData empty;
    result = readCsvFile(dir.path("empty.csv"), empty);
    EXPECT_TRUE(result.ok()) << result.error;
    EXPECT_TRUE(empty.sequences.empty());

    result = readCsvFile(dir.path("missing.csv"), data);
    EXPECT_EQ(
        result.error, "Cannot open \"" + dir.path("missing.csv") + "\": No such file or directory");
    EXPECT_EQ(data.sequences.size(), 1u);

    result = readCsvFile(dir.root(), data);
    EXPECT_NE(result.error.find(dir.root()), std::string::npos) << result.error;
    EXPECT_NE(result.error.find("Is a directory"), std::string::npos) << result.error;
    EXPECT_EQ(data.sequences.size(), 1u);
}

TEST(ReadCsvFile, OnlyRegularFilesAreRead)
{
    rawimage::TempDir dir;
    ASSERT_TRUE(dir.valid());
    // A FIFO without a writer would block open() for ever; /dev/zero never ends.
    ASSERT_EQ(::mkfifo(dir.path("fifo.csv").c_str(), 0600), 0);
    ASSERT_EQ(::symlink("/dev/zero", dir.path("zero.csv").c_str()), 0);
    for (const char* name : { "fifo.csv", "zero.csv" }) {
        SCOPED_TRACE(name);
        CsvData data;
        const CsvReadResult result = readCsvFile(dir.path(name), data);
        EXPECT_EQ(result.error, "Cannot read \"" + dir.path(name) + "\": not a regular file");
    }
}

TEST(ReadCsvFile, ALineLongerThan1MiBIsAnErrorNotAllTheMemory)
{
    // A line with no end used to grow the read buffer to the whole file (300 MB of text took
    // 534 MB). Read as a file and as a text, the same error at the same line.
    const std::string header = rawimage::headerLines("0000001");
    const std::string huge(MaxCsvLineBytes + 1, 'x');
    const std::string zeros(MaxCsvLineBytes, '0'); // leading zeros of a valid measure
    const struct {
        const char* name;
        std::string text;
        std::uint64_t line; // 0: no error
    } cases[] = {
        { "no line end at all", "Id : " + huge, 1 },
        { "a header line after a measure", header + "0000100;00000001\n" + huge + "\n", 7 },
        { "a measure line of leading zeros", header + zeros + "1;00000001\n", 6 },
        { "the longest line there may be",
            header + "0000100;00000001\n" + std::string(MaxCsvLineBytes - 3, '0') + "1;1\n", 0 },
        { "CR LF ends are no part of it",
            header + "0000100;00000001\n" + std::string(MaxCsvLineBytes - 3, '0') + "1;1\r\n", 0 },
    };
    rawimage::TempDir dir;
    ASSERT_TRUE(dir.valid());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        rawimage::writeFile(dir.path("long.csv"), c.text);
        CsvData fromFile, fromText;
        const CsvReadResult file = readCsvFile(dir.path("long.csv"), fromFile);
        const CsvReadResult text = readCsvText(c.text, fromText);
        EXPECT_EQ(file.line, c.line) << file.error;
        EXPECT_EQ(text.line, c.line) << text.error;
        EXPECT_EQ(file.error, text.error);
        if (c.line > 0) {
            EXPECT_EQ(file.error,
                "Line " + std::to_string(c.line) +
                    " is longer than 1 MiB: not a photometer CSV file");
        }
    }
}

TEST(CsvContentWarning, OnlyForNoMeasuresAndForeignHeaderLines)
{
    const std::string h1 = rawimage::headerLines("0000001");
    const std::pair<std::string, bool> cases[] = {
        { "", false }, // an empty file: an empty memory converted
        { h1, false }, // a header-only block is a valid sequence of 0 measures
        { h1 + h1, false }, { "Id : 0000042\r\nDate : 20", false }, // a block cut short
        { "time,value\n", true }, { "time,value\n1,2\n", true },
        { "Id : 0000042\r\nWhen : now\r\n", true },
        { "time,value\n1\n2\n3\n4\n5;6\n", false }, // it has a measure
    };
    for (const auto& [text, warned] : cases) {
        SCOPED_TRACE(text);
        CsvData data;
        ASSERT_TRUE(readCsvText(text, data).ok());
        EXPECT_EQ(csvContentWarning(data), warned ? NoMeasuresWarning : "");
    }
}

namespace {

// A text of a few MiB, larger than what the reader takes from a file at a time, so that line
// ends, CR LF pairs and header blocks fall across its chunks: measures before any header, three
// sequences with LF and CR LF ends, blanks, a header line longer than two chunks, a sequence
// without measures, and a last line without its end.
std::string chunkedText()
{
    std::string text;
    const auto measures = [&](int count, std::uint32_t first, const char* end) {
        for (int i = 0; i < count; ++i) {
            const std::uint32_t value = first * 7u + std::uint32_t(i) * 2654435761u % 16777216u;
            text += std::to_string(first + std::uint32_t(i)) + ";" + std::to_string(value) + end;
        }
    };
    measures(1000, 100, "\n");
    text += "Id : 0000001\r\nDate : 2017/05/14\r\nTime : 22:59:29\r\nLatitude : 48_00.72032\r\n"
            "Longitude : 002_07.99904\r\n";
    measures(90000, 8276900, "\r\n");
    // The longest line read (a longer one is an error), across the end of a read block.
    text += "\r\n  \t\r\nId : 0000002\n" + std::string(MaxCsvLineBytes, 'x') +
        "\nTime : 12:00:00\nLatitude : 0\nLongitude : 0\n";
    text += "Id : 0000003\nDate : 2017/05/15\nTime : 01:02:03\nLatitude : 1\nLongitude : 2\n";
    measures(120000, 10000000, "\n");
    text += " 16777215 ; 16777215 \r\n99;1";
    return text;
}

void expectSameData(const CsvData& got, const CsvData& want)
{
    EXPECT_EQ(got.lastIdLine, want.lastIdLine);
    ASSERT_EQ(got.sequences.size(), want.sequences.size());
    for (std::size_t i = 0; i < want.sequences.size(); ++i) {
        SCOPED_TRACE("sequence " + std::to_string(i + 1));
        const CsvSequence& a = got.sequences[i];
        const CsvSequence& b = want.sequences[i];
        EXPECT_EQ(a.idLine, b.idLine);
        EXPECT_EQ(a.dateLine, b.dateLine);
        EXPECT_EQ(a.timeLine, b.timeLine);
        EXPECT_EQ(a.latitudeLine, b.latitudeLine);
        EXPECT_EQ(a.longitudeLine, b.longitudeLine);
        EXPECT_TRUE(a.timeStamps == b.timeStamps);
        EXPECT_TRUE(a.values == b.values);
    }
}

} // namespace

TEST(ReadCsvFile, ReadsInChunksExactlyAsTheWholeText)
{
    const std::string text = chunkedText();
    CsvData want;
    ASSERT_TRUE(readCsvText(text, want).ok());
    ASSERT_EQ(want.sequences.size(), 4u);
    EXPECT_EQ(want.sequences[0].timeStamps.size(), 1000u);
    EXPECT_EQ(want.sequences[2].timeLine, "Time : 12:00:00");
    EXPECT_EQ(want.sequences[2].dateLine.size(), 255u); // the long line, cut
    EXPECT_TRUE(want.sequences[2].timeStamps.empty());
    EXPECT_EQ(want.sequences[3].values.size(), 120002u);
    EXPECT_EQ(want.sequences[3].timeStamps.back(), 99u);

    rawimage::TempDir dir;
    ASSERT_TRUE(dir.valid());
    rawimage::writeFile(dir.path("big.csv"), text);
    CsvData fromFile;
    CsvReadResult result = readCsvFile(dir.path("big.csv"), fromFile);
    ASSERT_TRUE(result.ok()) << result.error;
    expectSameData(fromFile, want);
}

TEST(ReadCsvFile, BadLineFarIntoAFileIsNamedAsInTheText)
{
    std::string text = chunkedText();
    text.insert(text.size() - 600000, "1;2;3\n");
    CsvData want;
    const CsvReadResult inText = readCsvText(text, want);
    ASSERT_FALSE(inText.ok());

    rawimage::TempDir dir;
    ASSERT_TRUE(dir.valid());
    rawimage::writeFile(dir.path("bad.csv"), text);
    CsvData data;
    data.lastIdLine = "kept";
    const CsvReadResult inFile = readCsvFile(dir.path("bad.csv"), data);
    EXPECT_EQ(inFile.line, inText.line);
    EXPECT_EQ(inFile.error, inText.error);
    EXPECT_EQ(data.lastIdLine, "kept");
}

namespace {

// Takes the measures handed on, as a sequence's tables would hold them.
class Collect : public CsvMeasureSink {
public:
    void start(const CsvSequence& header) override
    {
        EXPECT_TRUE(stamps.empty());
        idLine = header.idLine;
        longitudeLine = header.longitudeLine;
    }
    void measure(std::uint32_t stamp, std::uint32_t value) override
    {
        stamps.push_back(stamp);
        values.push_back(value);
    }
    std::vector<std::uint32_t> stamps;
    std::vector<std::uint32_t> values;
    std::string idLine; // of the header handed on first
    std::string longitudeLine;
};

// What readCsvSequence() must give for sequence `wanted`, taken from the whole file as read by
// readCsvFile(): the same error, or that sequence, the count, the last Id line and the warning.
void expectOneAsWhole(const CsvReadResult& oneResult, const CsvOneSequence& one,
    const CsvReadResult& wholeResult, const CsvData& whole, std::size_t wanted)
{
    SCOPED_TRACE("sequence " + std::to_string(wanted));
    EXPECT_EQ(oneResult.error, wholeResult.error);
    EXPECT_EQ(oneResult.line, wholeResult.line);
    if (!wholeResult.ok())
        return;
    EXPECT_EQ(one.sequenceCount, whole.sequences.size());
    EXPECT_EQ(one.lastIdLine, whole.lastIdLine);
    EXPECT_EQ(one.warning, csvContentWarning(whole));
    CsvData got;
    CsvData want;
    if (wanted <= whole.sequences.size()) {
        got.sequences = { one.sequence };
        want.sequences = { whole.sequences[wanted - 1] };
    } else {
        EXPECT_TRUE(one.sequence.timeStamps.empty());
        EXPECT_TRUE(one.sequence.idLine.empty());
    }
    expectSameData(got, want);
}

} // namespace

// The tool that plots one sequence reads only that one; the window reads them all. Both must
// agree on every file: the chosen sequence's data, and an error anywhere, after it too.
// A file read while another is being read (here from a sink) reads into a block of its own, and
// both read right.
TEST(ReadCsvSequence, FileReadFromInsideAnotherReadsRight)
{
    const std::string outer = chunkedText();
    rawimage::TempDir dir;
    ASSERT_TRUE(dir.valid());
    rawimage::writeFile(dir.path("outer.csv"), outer);
    // Other bytes than the outer file's, across more than one block.
    std::string inner = rawimage::headerLines("0000009");
    for (int i = 0; i < 300000; ++i)
        inner += std::to_string(i) + ";" + std::to_string(i * 3 + 1) + "\n";
    rawimage::writeFile(dir.path("inner.csv"), inner);
    CsvData wantOuter, wantInner;
    ASSERT_TRUE(readCsvText(outer, wantOuter).ok());
    ASSERT_TRUE(readCsvText(inner, wantInner).ok());

    struct ReadsAnother : Collect {
        std::string path;
        CsvData inner;
        CsvReadResult innerResult;
        void start(const CsvSequence& header) override
        {
            Collect::start(header);
            innerResult = readCsvFile(path, inner);
        }
    } sink;
    sink.path = dir.path("inner.csv");
    CsvOneSequence one;
    // Sequence 2: the outer file is still in its first block there (its long line, later, moves
    // it to a larger one).
    const CsvReadResult result = readCsvSequence(dir.path("outer.csv"), 2, one, &sink);
    ASSERT_TRUE(result.ok()) << result.error;
    ASSERT_TRUE(sink.innerResult.ok()) << sink.innerResult.error;
    expectSameData(sink.inner, wantInner);
    EXPECT_TRUE(sink.stamps == wantOuter.sequences[1].timeStamps);
    EXPECT_TRUE(sink.values == wantOuter.sequences[1].values);
    // And once more on the same thread, after both are done.
    CsvData again;
    ASSERT_TRUE(readCsvFile(dir.path("outer.csv"), again).ok());
    expectSameData(again, wantOuter);
}

TEST(ReadCsvSequence, AgreesWithTheWholeFileOnDataAndErrors)
{
    const std::string h1 = rawimage::headerLines("0000001");
    const std::string h2 = rawimage::headerLines("0000002");
    const std::string h3 = rawimage::headerLines("0000003");
    // Lines the converter writes, which the reader passes over fastest in sequences not asked
    // for, around lines of the same width that are not quite theirs.
    const auto converterLines = [](int count) {
        std::string lines;
        for (int i = 0; i < count; ++i)
            lines += "0036" + std::to_string(100 + i) + ";0000" + std::to_string(4000 + i) + "\r\n";
        return lines;
    };
    const auto aroundConverterLines = [&](const std::string& line) {
        return h1 + converterLines(40) + h2 + converterLines(30) + line + converterLines(30) + h3 +
            converterLines(20);
    };
    std::string withErrorLate = chunkedText();
    withErrorLate.insert(withErrorLate.size() - 600000, "1;2;3\n"); // in the last sequence
    const std::pair<const char*, std::string> cases[] = {
        { "three sequences", h1 + "1;1\r\n2;2\r\n" + h2 + "3;3\r\n" + h3 + "4;4" },
        { "byte-order mark, measures before any header, truncated last line",
            "\xEF\xBB\xBF"
            "5;5\r\n" +
                h1 + "6;6\r\n" + h2 + "7;7\r\n8;" },
        { "an error after sequence 1", h1 + "1;1\r\n" + h2 + "2;2\r\n2;x\r\n" + h3 + "3;3\r\n" },
        { "an error in a header-less run before any sequence", "1;1\r\n1;x\r\n" + h1 },
        { "an error in the last line, without its end", h1 + "1;1\r\n" + h2 + "2;2\r\n3" },
        { "four lines of a block cut by the next block",
            "Id : 0000009\r\n1;1\r\n" + h1 + "2;2\r\n" },
        { "foreign header lines without measures", h1 + "time,value\r\nWhen : now\r\n" },
        { "foreign header after a sequence with measures", h1 + "1;1\r\ntime,value\r\n" },
        { "empty file", "" },
        { "converter lines and valid lines of their width",
            aroundConverterLines("003610;000004660\r\n0036101;00004661\n0036102;00004662 \r\n"
                                 "0036103;00004663\r\n\r\n  \r\n0036104;1234567890\r\n") },
        { "a letter in a value of the converter's width",
            aroundConverterLines("0036103;0000466x\r\n") },
        { "a colon for the semicolon", aroundConverterLines("0036103:00004663\r\n") },
        { "a byte above 127 among the digits",
            aroundConverterLines("0036103;0000\xB4"
                                 "663\r\n") },
        { "a CR inside the line", aroundConverterLines("0036103;00004663\rx\n") },
        { "a value beyond 32 bits", aroundConverterLines("0036103;4294967296\r\n") },
        { "chunks of a large file", chunkedText() },
        { "an error far into a large file, after the sequences before it", withErrorLate },
    };
    // The fixtures with a bad line in them do fail, in sequence 2.
    for (const char* bad : { "0036103;0000466x\r\n", "0036103:00004663\r\n",
             "0036103;0000\xB4"
             "663\r\n",
             "0036103;00004663\rx\n", "0036103;4294967296\r\n" }) {
        CsvData data;
        EXPECT_EQ(readCsvText(aroundConverterLines(bad), data).line, 5u + 40u + 5u + 30u + 1u)
            << bad;
    }
    rawimage::TempDir dir;
    ASSERT_TRUE(dir.valid());
    for (const auto& [name, text] : cases) {
        SCOPED_TRACE(name);
        CsvData wholeText;
        const CsvReadResult wholeTextResult = readCsvText(text, wholeText);
        rawimage::writeFile(dir.path("case.csv"), text);
        CsvData wholeFile;
        const CsvReadResult wholeFileResult = readCsvFile(dir.path("case.csv"), wholeFile);
        ASSERT_EQ(wholeFileResult.error, wholeTextResult.error);
        // Every sequence of the file and one past its end (the tool then says there is none).
        for (std::size_t wanted = 1; wanted <= wholeText.sequences.size() + 1; ++wanted) {
            CsvOneSequence fromText;
            expectOneAsWhole(readCsvSequenceText(text, wanted, fromText), fromText, wholeTextResult,
                wholeText, wanted);
            CsvOneSequence fromFile;
            expectOneAsWhole(readCsvSequence(dir.path("case.csv"), wanted, fromFile), fromFile,
                wholeFileResult, wholeFile, wanted);
            // Handed on instead of kept, then read again from the sequence's bytes alone.
            Collect handed;
            CsvOneSequence found;
            const CsvReadResult foundResult =
                readCsvSequence(dir.path("case.csv"), wanted, found, &handed);
            if (!foundResult.ok() || wanted > wholeFile.sequences.size())
                continue;
            const CsvSequence& want = wholeFile.sequences[wanted - 1];
            EXPECT_TRUE(found.sequence.timeStamps.empty());
            EXPECT_EQ(found.measures, want.timeStamps.size());
            EXPECT_TRUE(handed.stamps == want.timeStamps && handed.values == want.values);
            if (!want.timeStamps.empty()) {
                EXPECT_EQ(handed.idLine, want.idLine);
                EXPECT_EQ(handed.longitudeLine, want.longitudeLine);
            }
            Collect again;
            const CsvReadResult againResult =
                readCsvSequenceAgain(dir.path("case.csv"), found, again);
            EXPECT_TRUE(againResult.ok()) << againResult.error;
            EXPECT_TRUE(again.stamps == want.timeStamps && again.values == want.values);
        }
    }
    // The file changed between the two passes: said, never a sequence cut short.
    rawimage::writeFile(dir.path("case.csv"), h1 + "1;1\r\n2;2\r\n" + h2 + "3;3\r\n");
    CsvOneSequence found;
    Collect handed;
    ASSERT_TRUE(readCsvSequence(dir.path("case.csv"), 1, found, &handed).ok());
    const std::string changed =
        "Cannot read \"" + dir.path("case.csv") + "\": the file changed while it was read";
    for (const std::string& now : { h1 + "1;1\r\n", h1 + "1;x\r\n2;2\r\n" }) {
        rawimage::writeFile(dir.path("case.csv"), now);
        Collect again;
        const CsvReadResult result = readCsvSequenceAgain(dir.path("case.csv"), found, again);
        EXPECT_EQ(result.error, changed);
        EXPECT_EQ(result.line, 0u);
    }

    CsvOneSequence none;
    const std::string missing = dir.path("missing.csv");
    EXPECT_EQ(readCsvSequence(missing, 1, none).error,
        "Cannot open \"" + missing + "\": No such file or directory");
}
