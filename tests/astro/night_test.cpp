#include "night.h"

#include "exportformat.h"
#include "zero_point_night.h"

#include <QDateTime>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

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

TEST(Night, LocalTimePastTheLastTransitionTheZoneFileLists)
{
    // One cache read forward from 2037, across the last change the zone file lists (QTimeZone
    // names no next one there) and the changes of 2038 and 2039 its rule still makes: every ten
    // minutes it agrees with the zone asked afresh.
    const QTimeZone zone("Europe/Paris");
    ZoneOffsets offsets(zone);
    const double from = double(daysFromCivil(2037, 10, 24)) * 86400;
    const double to = double(daysFromCivil(2039, 11, 1)) * 86400;
    int changes = 0, last = offsets.offsetAt(from);
    for (double t = from; t < to; t += 600) {
        const int offset = offsets.offsetAt(t);
        const auto at = QDateTime::fromSecsSinceEpoch(static_cast<qint64>(t), Qt::UTC);
        ASSERT_EQ(offset, zone.offsetFromUtc(at)) << at.toString(Qt::ISODate).toStdString();
        changes += offset != last;
        last = offset;
    }
    EXPECT_EQ(changes, 5); // October 2037, March and October 2038, March and October 2039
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

TEST(Night, AStationsFileWrittenOutOfDateOrderGivesEachMeasureTheZeroPointOfItsDate)
{
    // The statistics of the night across a change of zero point, the station's zero points
    // listed newer first: the figures the charts and the published readings show.
    const CsvSequence s = kyrane::testing::zeroPointChangeNight(1000, 100);
    StationBook book;
    ASSERT_TRUE(parseStations(kyrane::testing::HandOrderedZeroPointStations, book).ok());
    const SequenceStats st = sequenceStats(s, nightViewOf(s, book));
    ASSERT_TRUE(st.zeroPoint && st.msasMin && st.msasMedian && st.msasMax);
    EXPECT_EQ(*st.zeroPoint, 20); // the first measure's
    EXPECT_NEAR(*st.msasMin, kyrane::testing::MsasBeforeMidnight, 1e-9); // 1000: the brightest
    EXPECT_NEAR(*st.msasMax, kyrane::testing::MsasAfterMidnight, 1e-9);
    EXPECT_NEAR(*st.msasMedian, kyrane::testing::MsasAfterMidnight, 1e-9); // 121 of 241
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
    const std::vector<std::string> header = fields(statsHeader());
    const std::vector<std::string> row = fields(statsRow(1, st));
    ASSERT_EQ(row.size(), header.size());
    const auto at = std::find(header.begin(), header.end(), "beyond_24_bits") - header.begin();
    EXPECT_EQ(row[std::size_t(at)], "2");
}

TEST(Night, AZeroPointRepeatedAlongTheNightGivesTheSameFigures)
{
    // The same zero point written again from midnight UTC: each measure is then looked up on its
    // own date, while the figures must stay those of one zero point over the night. Among the
    // values a 0 and a saturated one (no figure), and an even count of timed measures.
    const auto book = [](const char* more) {
        StationBook b;
        const std::string text =
            std::string("[42]\nhemisphere = N W\nzeropoint = 2009-01-01 20\n") + more;
        EXPECT_TRUE(parseStations(text, b).ok());
        return b;
    };
    const StationBook once = book("");
    const StationBook twice = book("zeropoint = 2009-10-18 20\n");
    CsvSequence s = atlantaNight(); // 37 timed measures, one erased
    s.dateLine = "Date : 2009/10/17"; // the moon new: dark after the end of twilight
    s.values[3] = 0;
    s.values[30] = ErasedStamp;
    s.timeStamps.erase(s.timeStamps.begin() + 1); // then 36
    s.values.erase(s.values.begin() + 1);
    const SequenceStats a = sequenceStats(s, nightViewOf(s, once));
    const SequenceStats b = sequenceStats(s, nightViewOf(s, twice));
    EXPECT_EQ(a.measures, 36u);
    EXPECT_EQ(a.msasLeftOut, 2u);
    EXPECT_EQ(a.darkMsasLeftOut, 1u);
    ASSERT_TRUE(a.darkMsasMedian && a.msasMedian);
    EXPECT_EQ(statsRow(1, a), statsRow(1, b));
    EXPECT_EQ(*a.msasMedian, *b.msasMedian); // to the bit, beyond the table's two decimals
    EXPECT_EQ(*a.darkMsasMedian, *b.darkMsasMedian);
}

TEST(Night, DarkMeasuresAreThoseWithinTheDarkSpansToTheHundredth)
{
    // Atlanta nights with a measure every hundredth of a second for two seconds around each
    // boundary of their dark hours: the first and the last measure stay, so do the dark spans,
    // and a measure counted on the wrong side of any boundary changes the count. On 17 October
    // the night starts at the end of twilight, on 9 October the moon rises in it as well.
    StationBook book;
    ASSERT_TRUE(parseStations("[42]\nhemisphere = N W\n", book).ok());
    std::size_t boundariesSeen = 0;
    for (const char* date : { "2009/10/17", "2009/10/09" }) {
        SCOPED_TRACE(date);
        CsvSequence sparse = atlantaNight();
        sparse.dateLine = std::string("Date : ") + date;
        const NightView first = nightViewOf(sparse, book);
        const double from = double(first.earliest) / 100 + 3;
        const double to = double(first.latest) / 100 - 3;
        std::vector<double> boundaries;
        for (const TimeSpan& d : first.darkSpans())
            for (const double b : { d.start, d.end })
                if (b > from && b < to)
                    boundaries.push_back(b);
        boundariesSeen += boundaries.size();
        int y = 0, m = 0, d = 0;
        ASSERT_EQ(std::sscanf(date, "%d/%d/%d", &y, &m, &d), 3);
        const std::int64_t dayStart = daysFromCivil(y, m, d) * HundredthsPerDay;
        CsvSequence dense = sparse;
        dense.timeStamps = { sparse.timeStamps.front() };
        dense.values = { 1000 };
        for (const double b : boundaries) {
            const auto centre = std::int64_t(std::llround(b * 100));
            for (std::int64_t t = centre - 200; t <= centre + 200; ++t) {
                dense.timeStamps.push_back(std::uint32_t((t - dayStart) % HundredthsPerDay));
                dense.values.push_back(std::uint32_t(1000 + dense.values.size()));
            }
        }
        dense.timeStamps.push_back(sparse.timeStamps[sparse.timeStamps.size() - 2]); // 04:00
        dense.values.push_back(500);
        const NightView view = nightViewOf(dense, book);
        ASSERT_EQ(view.earliest, first.earliest);
        ASSERT_EQ(view.latest, first.latest);
        const std::vector<TimeSpan> spans = view.darkSpans();
        std::size_t expected = 0;
        for (const std::int64_t t : view.instants) {
            const double seconds = double(t) / 100.0;
            expected += std::any_of(spans.begin(), spans.end(),
                [&](const TimeSpan& s) { return seconds >= s.start && seconds <= s.end; });
        }
        EXPECT_EQ(sequenceStats(dense, view).dark.count, expected);
    }
    EXPECT_GE(boundariesSeen, 3u);
}
