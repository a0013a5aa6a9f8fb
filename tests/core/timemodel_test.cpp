#include "timemodel.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace kyrane;

namespace {

struct Case {
    const char* name;
    const char* dateLine;
    const char* timeLine;
    std::vector<std::uint32_t> stamps;
    std::vector<std::string> expected; // ISO UTC per stamp, "" = no time
};

std::vector<std::string> instantsOf(const Case& c)
{
    StampClock clock(parseHeaderClock(c.dateLine, c.timeLine));
    std::vector<std::string> out;
    for (const std::uint32_t s : c.stamps) {
        std::int64_t t = 0;
        out.push_back(clock.next(s, t) ? isoUtc(t) : std::string());
    }
    return out;
}

} // namespace

TEST(TimeModel, InstantsOfStampsInFileOrder)
{
    const Case cases[] = {
        { "plain evening", "Date : 2017/05/23", "Time : 21:45:30", { 7833000, 7833001 },
            { "2017-05-23T21:45:30.00", "2017-05-23T21:45:30.01" } },
        { "stamps past 24:00 are the next day", "Date : 2017/05/23", "Time : 21:00:00",
            { 8639999, 8640000, 9000000 },
            { "2017-05-23T23:59:59.99", "2017-05-24T00:00:00.00", "2017-05-24T01:00:00.00" } },
        { "a stamp that wraps to 0 at midnight advances the day", "Date : 2017/05/23",
            "Time : 22:00:00", { 8639900, 100, 200 },
            { "2017-05-23T23:59:59.00", "2017-05-24T00:00:01.00", "2017-05-24T00:00:02.00" } },
        { "the first stamp far below the header's time is already the next day",
            "Date : 2017/05/23", "Time : 21:45:30", { 36000 }, { "2017-05-24T00:06:00.00" } },
        { "a fall back of 12 h or less stays on the same day", "Date : 2017/05/23",
            "Time : 20:00:00", { 7200000, 2880000, 7200000 },
            { "2017-05-23T20:00:00.00", "2017-05-23T08:00:00.00", "2017-05-23T20:00:00.00" } },
        { "the 24-bit limit: 46.6 h is the second day after", "Date : 2024/02/28",
            "Time : 12:00:00", { 16777214 }, { "2024-02-29T22:36:12.14" } },
        { "the 24-bit counter overflowing to 0 goes on from 16777216, not a day later",
            "Date : 2024/02/28", "Time : 12:00:00", { 16777214, 16777215, 0, 100 },
            { "2024-02-29T22:36:12.14", "", "2024-02-29T22:36:12.16", "2024-02-29T22:36:13.16" } },
        { "an overflow up to 12 h across 16777216 still is one", "Date : 2024/02/28",
            "Time : 12:00:00", { 16000000, 3000000 },
            { "2024-02-29T20:26:40.00", "2024-03-01T06:56:12.16" } },
        { "a fall back from below 34.6 h is no overflow but a midnight wrap", "Date : 2024/02/28",
            "Time : 12:00:00", { 12000000, 100 },
            { "2024-02-29T09:20:00.00", "2024-02-29T00:00:01.00" } },
        { "erased memory has no time and leaves the day alone", "Date : 2017/12/31",
            "Time : 23:00:00", { 8300000, 16777215, 100 },
            { "2017-12-31T23:03:20.00", "", "2018-01-01T00:00:01.00" } },
        { "beyond 24 bits has no time", "Date : 2017/05/23", "Time : 00:00:00", { 16777216, 100 },
            { "", "2017-05-23T00:00:01.00" } },
        { "no header lines: day 0, the first stamp as it stands", "", "", { 8000000, 100 },
            { "1970-01-01T22:13:20.00", "1970-01-02T00:00:01.00" } },
        { "a malformed date and time are missing ones", "Date : 2017/13/40", "Time : 25:61:00",
            { 360000 }, { "1970-01-01T01:00:00.00" } },
        { "a leap day reads; a time without its two hour digits is missing", "Date : 2024/02/29",
            "Time : 1:00:00", { 0 }, { "2024-02-29T00:00:00.00" } },
    };
    for (const Case& c : cases)
        EXPECT_EQ(instantsOf(c), c.expected) << c.name;
}

TEST(TimeModel, HeaderClockFields)
{
    const HeaderClock h = parseHeaderClock("Date : 2017/05/23", "Time : 21:45:30");
    EXPECT_TRUE(h.hasDate);
    EXPECT_TRUE(h.hasTime);
    EXPECT_EQ(h.day, 17309);
    EXPECT_EQ(h.timeOfDay, 7833000);
    const HeaderClock none = parseHeaderClock("Date : 2017/02/29", "Time :");
    EXPECT_FALSE(none.hasDate); // 2017 is no leap year
    EXPECT_FALSE(none.hasTime);
}

TEST(TimeModel, CivilDaysRoundTrip)
{
    for (std::int64_t d : { -719468LL, -1LL, 0LL, 11016LL, 17309LL, 19782LL, 2932896LL }) {
        int y = 0, m = 0, day = 0;
        civilFromDays(d, y, m, day);
        EXPECT_EQ(daysFromCivil(y, m, day), d);
    }
    EXPECT_EQ(isoUtc(-1), "1969-12-31T23:59:59.99");
}

// The live readout: one stamp on its own, with no header to give it a date.
TEST(TimeModel, ClockTextOfABareStamp)
{
    const struct {
        std::uint32_t stamp;
        const char* text;
    } cases[] = {
        { 0, "00:00:00.00" }, { 36000, "00:06:00.00" }, { 4077638, "11:19:36.38" },
        { 8639999, "23:59:59.99" }, { 8640000, "00:00:00.00" }, // past 24:00: the next day's time
        { 9000001, "01:00:00.01" },
        { 16777214, "22:36:12.14" }, // the largest stamp with a time: 46.6 h
        { 16777215, "--:--:--" }, // erased memory
        { 16777216, "--:--:--" }, // beyond 24 bits
    };
    for (const auto& c : cases)
        EXPECT_EQ(stampClockText(c.stamp), c.text) << c.stamp;
}
