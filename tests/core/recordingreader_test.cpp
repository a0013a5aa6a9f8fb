// The one reader of recordings: header fields, each measure placed in time by its sequence's
// stamp clock, and what it refuses.

#include "recordingreader.h"

#include <gtest/gtest.h>
#include <string>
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
