#include "night.h"

#include "exportformat.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

using namespace kyrane;

namespace {

CsvSequence atlantaNight()
{
    // 6 September 2009 from 22:00 UTC, a measure every 10 minutes until 04:00 the next day,
    // with the stamps wrapping to 0 at midnight and an erased measure in the middle.
    CsvSequence s;
    s.idLine = "Id : 0000042";
    s.dateLine = "Date : 2009/09/06";
    s.timeLine = "Time : 22:00:00";
    s.latitudeLine = "Latitude : 33_48.00000";
    s.longitudeLine = "Longitude : 084_24.00000";
    for (int minute = 22 * 60; minute <= 28 * 60; minute += 10) {
        s.timeStamps.push_back(std::uint32_t(minute % 1440) * 6000);
        s.values.push_back(std::uint32_t(1000 + minute));
    }
    s.timeStamps.push_back(ErasedStamp);
    s.values.push_back(ErasedStamp);
    return s;
}

} // namespace

TEST(Night, StatisticsOverTheWholeSequenceAndTheDarkHours)
{
    StationBook book;
    ASSERT_TRUE(parseStations("[42]\nhemisphere = N W\ntimezone = America/New_York\n"
                              "zeropoint = 2009-01-01 20\n",
        book)
                    .ok());
    const CsvSequence s = atlantaNight();
    const NightView view = nightViewOf(s, book);
    ASSERT_TRUE(view.hasSite);
    ASSERT_TRUE(view.sky);
    EXPECT_EQ(view.timed, 37u);
    EXPECT_EQ(isoUtc(view.first), "2009-09-06T22:00:00.00");
    EXPECT_EQ(isoUtc(view.last), "2009-09-07T04:00:00.00");

    const SequenceStats st = sequenceStats(s, view);
    EXPECT_EQ(st.measures, 37u);
    EXPECT_EQ(st.startOffset, -4 * 3600); // EDT
    EXPECT_EQ(isoLocal(st.start, st.startOffset), "2009-09-06T18:00:00.00");
    EXPECT_EQ(st.all.min, 1000 + 22 * 60);
    EXPECT_EQ(st.all.max, 1000 + 28 * 60);
    EXPECT_EQ(st.all.median, 1000 + 25 * 60);
    // Astronomical night begins at 01:21 and the moon rises at 00:44: no dark measure.
    ASSERT_TRUE(st.hasSky);
    EXPECT_EQ(st.dark.count, 0u);
    ASSERT_TRUE(st.msasMin);
    EXPECT_NEAR(*st.msasMin, 20 - 2.5 * std::log10(1000 + 28 * 60), 1e-9);
    EXPECT_FALSE(st.darkMsasMedian);
}

TEST(Night, DarkMeasuresWhenTheMoonIsDown)
{
    // The same evening without the moon's rise: a month later the moon is new (18 October 2009).
    CsvSequence s = atlantaNight();
    s.dateLine = "Date : 2009/10/17";
    StationBook book;
    ASSERT_TRUE(parseStations("[42]\nhemisphere = N W\n", book).ok());
    const NightView view = nightViewOf(s, book);
    const SequenceStats st = sequenceStats(s, view);
    ASSERT_TRUE(st.hasSky);
    // Astronomical night from the end of twilight to the last measure, the moon (new on
    // 18 October) down all along: the dark measures are those after the end of twilight.
    const double from = double(view.first) / 100;
    const double dark = view.sky->sunCrossing(from, from + 6 * 3600, AstronomicalAltitude, true);
    ASSERT_GT(dark, from + 2 * 3600); // after midnight UTC
    ASSERT_LT(dark, from + 3 * 3600);
    for (const TimeSpan& moon : view.sky->moonUpSpans(from, from + 6 * 3600))
        EXPECT_LT(moon.end, dark); // the thin crescent sets in the evening twilight
    std::size_t after = 0;
    for (const std::int64_t t : view.instants)
        after += t != NoInstant && double(t) / 100 >= dark;
    EXPECT_EQ(st.dark.count, after);
    EXPECT_GT(after, 15u);
    EXPECT_EQ(st.dark.max, 1000 + 28 * 60);
    EXPECT_FALSE(st.zeroPoint);
    EXPECT_FALSE(st.msasMedian);
}

TEST(Night, NoSkyWithoutDateOrPosition)
{
    CsvSequence s = atlantaNight();
    s.dateLine.clear();
    EXPECT_FALSE(nightViewOf(s, {}).sky);
    s = atlantaNight();
    s.latitudeLine = "Latitude : ";
    const NightView view = nightViewOf(s, {});
    EXPECT_FALSE(view.hasSite);
    EXPECT_FALSE(sequenceStats(s, view).hasSky);
}

TEST(Night, NoSkyOverMoreThanAWeek)
{
    // Stamps jumping back and forth by more than 12 h advance a day at each jump.
    CsvSequence s = atlantaNight();
    s.timeStamps.clear();
    s.values.clear();
    for (int i = 0; i < 20; ++i) {
        s.timeStamps.push_back(i % 2 ? 8000000 : 0);
        s.values.push_back(1);
    }
    const NightView view = nightViewOf(s, {});
    EXPECT_EQ(view.timed, 20u);
    EXPECT_GT(view.latest - view.earliest, 7 * HundredthsPerDay);
    EXPECT_FALSE(view.sky);
}

TEST(Night, LocalTimeAcrossAChangeOfDaylightSavingTime)
{
    // Europe/Paris goes from +1 h to +2 h at 01:00 UTC on 31 March 2024.
    ZoneOffsets offsets(QTimeZone("Europe/Paris"));
    const double change = double(daysFromCivil(2024, 3, 31)) * 86400 + 3600;
    const std::int64_t before = std::int64_t(change - 1) * 100;
    const std::int64_t after = std::int64_t(change) * 100;
    EXPECT_EQ(isoLocal(before, offsets.offsetAt(change - 1)), "2024-03-31T01:59:59.00");
    EXPECT_EQ(isoLocal(after, offsets.offsetAt(change)), "2024-03-31T03:00:00.00");
    EXPECT_EQ(offsets.offsetAt(change - 1), 3600); // asked again, going back
    // An unknown zone name is UTC.
    Station s;
    s.timeZone = "Nowhere/Atlantis";
    EXPECT_EQ(ZoneOffsets(stationZone(s)).offsetAt(change), 0);
}

namespace {

// A sequence of 6 September 2009 at Atlanta with a measure a minute from 22:00 UTC.
CsvSequence sequenceOf(const std::vector<std::uint32_t>& values)
{
    CsvSequence s = atlantaNight();
    s.timeStamps.clear();
    s.values = values;
    for (std::size_t i = 0; i < values.size(); ++i)
        s.timeStamps.push_back(std::uint32_t(22 * 360000 + i * 6000));
    return s;
}

std::vector<std::string> fields(std::string line)
{
    line.pop_back(); // LF
    std::vector<std::string> out(1);
    for (const char c : line) {
        if (c == ';')
            out.emplace_back();
        else
            out.back() += c;
    }
    return out;
}

double mag(double zp, double value)
{
    return zp - 2.5 * std::log10(value);
}

} // namespace

TEST(Night, SkyBrightnessFiguresAreOverTheMeasuresThatHaveOne)
{
    StationBook book;
    ASSERT_TRUE(parseStations("[42]\nhemisphere = N W\nzeropoint = 2009-01-01 21\n", book).ok());
    const struct {
        std::vector<std::uint32_t> values;
        double min, median, max; // mag/arcsec^2
        std::size_t leftOut;
    } cases[] = {
        // A 0 neither empties the darkest figure nor pulls the median down.
        { { 0, 1000, 2000, 4000 }, mag(21, 4000), mag(21, 2000), mag(21, 1000), 1 },
        // Saturated (16777215) neither empties the brightest figure.
        { { 16777215, 1000, 2000, 4000 }, mag(21, 4000), mag(21, 2000), mag(21, 1000), 1 },
        // An even count: the mean of the two middle figures.
        { { 1000, 4000 }, mag(21, 4000), (mag(21, 1000) + mag(21, 4000)) / 2, mag(21, 1000), 0 },
    };
    for (const auto& c : cases) {
        const CsvSequence s = sequenceOf(c.values);
        const SequenceStats st = sequenceStats(s, nightViewOf(s, book));
        ASSERT_TRUE(st.msasMin && st.msasMedian && st.msasMax) << c.values.size();
        EXPECT_NEAR(*st.msasMin, c.min, 1e-9);
        EXPECT_NEAR(*st.msasMedian, c.median, 1e-9);
        EXPECT_NEAR(*st.msasMax, c.max, 1e-9);
        EXPECT_EQ(st.msasLeftOut, c.leftOut);
    }
    // The figure: 12.75 over 0, 1000, 2000, 4000 with a zero point of 21.
    const CsvSequence s = sequenceOf({ 0, 1000, 2000, 4000 });
    const std::string row = statsRow(1, sequenceStats(s, nightViewOf(s, book)));
    EXPECT_NE(row.find(";12.75;"), std::string::npos) << row;
}

TEST(Night, EachMeasureTakesTheZeroPointOfItsOwnUtcDate)
{
    // A new zero point from 7 September: the measures after midnight UTC take it, although
    // the header says 6 September.
    StationBook book;
    ASSERT_TRUE(parseStations("[42]\nhemisphere = N W\nzeropoint = 2009-01-01 20\n"
                              "zeropoint = 2009-09-07 21\n",
        book)
                    .ok());
    const CsvSequence s = atlantaNight(); // 22:00 to 04:00, values 1000 + minute of the day
    const SequenceStats st = sequenceStats(s, nightViewOf(s, book));
    ASSERT_TRUE(st.msasMin && st.msasMax);
    EXPECT_NEAR(*st.msasMin, mag(20, 1000 + 23 * 60 + 50), 1e-9); // 23:50, the last under 20
    EXPECT_NEAR(*st.msasMax, mag(21, 1000 + 24 * 60), 1e-9); // 00:00 under 21
}

TEST(Night, DarkMeasuresOfOneMeasureAndOfNone)
{
    // 18 October 2009, 05:00 UTC at Atlanta: astronomical night, the moon new and down.
    StationBook book;
    ASSERT_TRUE(parseStations("[42]\nhemisphere = N W\n", book).ok());
    CsvSequence s = atlantaNight();
    s.dateLine = "Date : 2009/10/18";
    s.timeLine = "Time : 05:00:00";
    s.timeStamps = { 5 * 360000 };
    s.values = { 900 };
    const SequenceStats one = sequenceStats(s, nightViewOf(s, book));
    ASSERT_TRUE(one.hasSky);
    EXPECT_EQ(one.dark.count, 1u);
    EXPECT_EQ(one.dark.min, 900);

    s.timeStamps.clear();
    s.values.clear();
    const std::vector<std::string> header = fields(statsHeader());
    const std::vector<std::string> row =
        fields(statsRow(1, sequenceStats(s, nightViewOf(s, book))));
    ASSERT_EQ(row.size(), header.size());
    const auto dark = std::find(header.begin(), header.end(), "dark_measures") - header.begin();
    EXPECT_EQ(row[std::size_t(dark)], "0"); // 0 of 0 measures, not unknown
}

TEST(Night, StampsAndValuesBeyond24BitsAreCountedAndLeftOut)
{
    CsvSequence s = sequenceOf({ 1000, 16777216, 2000 });
    s.timeStamps.push_back(16777216);
    s.values.push_back(3000);
    const NightView view = nightViewOf(s, {});
    EXPECT_EQ(view.beyond24Bits, 2u);
    EXPECT_EQ(view.timed, 2u);
    const SequenceStats st = sequenceStats(s, view);
    EXPECT_EQ(st.all.max, 2000);
    EXPECT_EQ(st.beyond24Bits, 2u);
    const std::string row = statsRow(1, st);
    EXPECT_EQ(row.substr(row.rfind(';') + 1), "2\n");
}
