// The one reader of recordings: header fields, each measure placed in time by its sequence's
// stamp clock, and what it refuses.

#include "recordingreader.h"

#include <algorithm>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

using namespace kyrane;
using Line = RecordingReader::Line;

namespace {

constexpr std::int64_t Jan19 = 19'741LL * 86'400'000; // 2024-01-19T00:00Z in ms

std::vector<Line> readAll(RecordingReader& reader, const std::vector<std::string>& lines)
{
    std::vector<Line> kinds;
    for (const std::string& l : lines)
        kinds.push_back(reader.read(l));
    return kinds;
}

using Samples = std::vector<std::pair<std::int64_t, std::uint32_t>>;

// The samples of `text` read line by line by the recording reader (up to a line it refuses,
// when `refused` is given) and read whole by the CSV reader; false when the CSV reader refuses
// it, or the recording reader refuses a line and `refused` is null.
bool readBothWays(std::string_view text, Samples& byLine, Samples& whole, bool* refused = nullptr)
{
    RecordingReader reader;
    for (std::size_t start = 0; start < text.size();) {
        const std::size_t end = std::min(text.find('\n', start), text.size());
        const Line kind = reader.read(text.substr(start, end - start));
        start = end + 1;
        if (kind == Line::Error) {
            if (!refused)
                return false;
            *refused = true;
            break;
        }
        if (kind == Line::Sample)
            byLine.emplace_back(reader.sample().utcMs, reader.sample().raw);
    }
    CsvData csv;
    if (!readCsvText(text, csv).ok())
        return false;
    for (const CsvSequence& s : csv.sequences)
        forEachTimedSample(
            s, [&](std::int64_t utc, std::uint32_t raw) { whole.emplace_back(utc, raw); });
    return true;
}

std::string fileText(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return { std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>() };
}

} // namespace

TEST(RecordingReader, PlacesMeasuresInTimeAndLeavesOutThoseThePhotometerCannotHaveMade)
{
    RecordingReader reader;
    const std::vector<Line> kinds = readAll(reader,
        { "Id : 0000042\r", "Date : 2024/01/19", "Time : 23:59:00",
            "Latitude : ", "Longitude :  005_23.54321 ", "", "8639900;00070000\r",
            "16777215;00070001", "0000100;16777216", "0000200;00070002", "Id : 0000043",
            "Date : 2024/01/20", "Time : 20:00:00", "Latitude : 1", "Longitude : 2", "7200000;5" });
    EXPECT_EQ(kinds,
        (std::vector<Line> { Line::Header, Line::Header, Line::Header, Line::Header, Line::Header,
            Line::Blank, Line::Sample, Line::Untimed, Line::Untimed, Line::Sample, Line::Header,
            Line::Header, Line::Header, Line::Header, Line::Header, Line::Sample }));
    // The last sample of each sequence: past midnight on the next day, then the second header.
    EXPECT_EQ(reader.sample().utcMs, Jan19 + 86'400'000 + 72'000'000);
    EXPECT_EQ(reader.sample().sequence, 2u);
    EXPECT_EQ(reader.sample().index, 0u);
    ASSERT_EQ(reader.sequences(), 2u);
    EXPECT_EQ(reader.header(1).id, "0000042");
    EXPECT_EQ(reader.header(1).latitude, "");
    EXPECT_EQ(reader.header(1).longitude, "005_23.54321");

    RecordingReader first;
    readAll(first,
        { "Id : 1", "Date : 2024/01/19", "Time : 23:59:00",
            "Latitude :", "Longitude :", "8639900;7", "16777215;8", "0000200;9" });
    EXPECT_EQ(first.sample().utcMs, Jan19 + 86'400'000 + 2000); // the wrap at midnight
    EXPECT_EQ(first.sample().raw, 9u);
    EXPECT_EQ(first.sample().index, 1u); // untimed measures are not counted
}

TEST(RecordingReader, NamesWhatIsNeitherAHeaderNorAMeasure)
{
    const struct {
        std::vector<std::string> lines;
        const char* says;
    } cases[] = {
        { { "1234;5" }, "measures before any header" },
        { { "Id : 1", "Date : none", "Time : 20:00:00", "Latitude :", "Longitude :", "1;2" },
            "has no date" },
        { { "Id : 1", "Date : 2024/01/19", "Time : 20:00:00",
              "Latitude :", "Longitude :", "12x4;5" },
            "no \"timestamp;value\"" },
        { { "Id : 1", "Date : 2024/01/19", "Time : 20:00:00", "Latitude :", "Longitude :", "1234" },
            "no \"timestamp;value\"" },
    };
    for (const auto& c : cases) {
        RecordingReader reader;
        const std::vector<Line> kinds = readAll(reader, c.lines);
        EXPECT_EQ(kinds.back(), Line::Error) << c.says;
        EXPECT_NE(reader.error().find(c.says), std::string::npos) << reader.error();
    }
}

// Inputs on which the two readers once gave different samples: header lines of more than 255
// characters, whose date stood past what the CSV reader keeps of them. The recording reader
// then placed measures the CSV reader leaves without a date; now it refuses the first of them,
// and every sample it gave before is the CSV reader's.
TEST(RecordingReader, GivesTheSamplesOfTheCsvReaderOnInputsWhereTheyOnceDisagreed)
{
    for (const char* name : { "long-header-lines.txt", "long-date-line.txt" }) {
        const std::string text = fileText(std::string(RECORDINGS_DIR) + "/" + name);
        ASSERT_FALSE(text.empty()) << name;
        Samples byLine, whole;
        bool refused = false;
        ASSERT_TRUE(readBothWays(text, byLine, whole, &refused)) << name;
        ASSERT_LE(byLine.size(), whole.size()) << name;
        EXPECT_TRUE(std::equal(byLine.begin(), byLine.end(), whole.begin())) << name;
        if (!refused) {
            EXPECT_EQ(byLine, whole) << name;
        }
    }
}

TEST(RecordingReader, ReadsEachLineByTheRulesOfTheCsvReader)
{
    const std::string head =
        "Id : 1\nDate : 2024/01/19\nTime : 20:00:00\nLatitude :\nLongitude :\n";
    const struct {
        std::string text;
        std::size_t samples;
        bool refused; // by the recording reader: a measure of a sequence without a date
        const char* what;
    } cases[] = {
        { head + "7200000;5\n", 1, false, "the converter's own lines" },
        { "Id : 1\nDate :" + std::string(240, 'x') +
                " 2024/01/19\nTime : 20:00:00\n\n\n7200000;5\n",
            0, true, "a date past the 255th character is cut off: no date" },
        { "Id : 1\nDate :" + std::string(238, ' ') + "2024/01/19\nTime : 20:00:00\n\n\n7200000;5\n",
            1, false, "a date ending on the 255th character is kept" },
        { head + " \t \n 7200000 ; 5\t\n", 1, false, "blanks around fields and a line of blanks" },
        { "\xEF\xBB\xBF" + head + "7200000;5\n", 1, false,
            "a byte-order mark before the first line" },
    };
    for (const auto& c : cases) {
        Samples byLine, whole;
        bool refused = false;
        ASSERT_TRUE(readBothWays(c.text, byLine, whole, &refused)) << c.what;
        EXPECT_EQ(refused, c.refused) << c.what;
        EXPECT_EQ(byLine.size(), c.samples) << c.what;
        EXPECT_EQ(byLine, whole) << c.what;
    }
}
