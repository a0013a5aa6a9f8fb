#include "nights.h"

#include "timemodel.h"
#include "zero_point_night.h"

#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <limits>

using namespace kyrane;

namespace {

// One header block and a measure every `stepSeconds` from `fromSeconds` to `toSeconds` of the
// header's day; stamps past 24:00 run on, or wrap to 0 when `wrap`. Value: 1000 + the minute.
std::string block(const std::string& date, const std::string& time, int fromSeconds, int toSeconds,
    int stepSeconds = 60, bool wrap = false)
{
    std::string text = "Id : 0000042\r\nDate : " + date + "\r\nTime : " + time +
        "\r\nLatitude : 43_17.12345\r\nLongitude : 005_23.54321\r\n";
    char line[40];
    for (int s = fromSeconds; s <= toSeconds; s += stepSeconds) {
        const long stamp = (wrap ? s % 86400 : s) * 100L;
        std::snprintf(line, sizeof line, "%07ld;%08d\r\n", stamp, 1000 + s / 60);
        text += line;
    }
    return text;
}

void writeText(const QString& path, const std::string& text)
{
    std::ofstream out(path.toStdString(), std::ios::binary);
    out << text;
}

std::int64_t day(int y, int m, int d)
{
    return daysFromCivil(y, m, d);
}

int filledRows(const HeatGrid& grid, int column)
{
    int n = 0;
    for (int r = 0; r < grid.rows; ++r)
        n += std::isnan(grid.at(column, r)) ? 0 : 1;
    return n;
}

} // namespace

TEST(Nights, ANightAcrossMidnightLandsInOneColumn)
{
    struct Case {
        const char* name;
        std::string csv;
        const char* stations;
        std::int64_t evening;
        int rows; // one-minute rows with data between 18:00 and 08:00
    };
    const Case cases[] = {
        // 21:00 to 03:00 UTC, one measure a minute.
        { "stamps past 24:00", block("2017/05/23", "21:00:00", 21 * 3600, 27 * 3600), "",
            day(2017, 5, 23), 361 },
        { "stamps that wrap at midnight",
            block("2017/05/23", "21:00:00", 21 * 3600, 27 * 3600, 60, true), "", day(2017, 5, 23),
            361 },
        // Begun after midnight: still the night of the previous evening.
        { "begun after midnight", block("2017/05/24", "00:30:00", 1800, 3 * 3600), "",
            day(2017, 5, 23), 151 },
        // 22:30 UTC is 00:30 the next day in Paris (UTC+2 in May): the evening is the 23rd.
        { "local zone past midnight", block("2017/05/23", "22:30:00", 81000, 27 * 3600),
            "[42]\ntimezone = Europe/Paris\n", day(2017, 5, 23), 271 },
        // The night the clocks go back (28 to 29 October 2017 in Paris, 03:00 to 02:00): one
        // evening still, 19:00 to 06:00 local over 12 hours.
        { "night of a change of offset", block("2017/10/28", "17:00:00", 17 * 3600, 29 * 3600),
            "[42]\ntimezone = Europe/Paris\n", day(2017, 10, 28), 661 },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QTemporaryDir dir;
        const QString path = dir.filePath("night.csv");
        writeText(path, c.csv);
        StationBook book;
        ASSERT_TRUE(parseStations(c.stations, book).ok());
        const NightsResult r = readNights({ path.toStdString() }, book);
        ASSERT_TRUE(r.problems.empty()) << r.problems.front().error;
        ASSERT_EQ(r.nights.size(), 1u);
        EXPECT_EQ(r.nights[0].evening, c.evening);
        const HeatGrid grid = heatGrid(r, {});
        ASSERT_EQ(grid.days, 1);
        EXPECT_EQ(grid.firstDay, c.evening);
        EXPECT_EQ(filledRows(grid, 0), c.rows);
    }
}

TEST(Nights, AFileWithThreeSequencesGivesThreeNights)
{
    QTemporaryDir dir;
    const QString path = dir.filePath("three.csv");
    writeText(path,
        block("2017/05/21", "20:00:00", 20 * 3600, 28 * 3600) +
            block("2017/05/22", "20:00:00", 20 * 3600, 28 * 3600, 60, true) +
            block("2017/05/24", "20:00:00", 20 * 3600, 22 * 3600));
    const NightsResult r = readNights({ path.toStdString() }, StationBook {});
    ASSERT_TRUE(r.problems.empty());
    ASSERT_EQ(r.nights.size(), 3u);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(r.nights[std::size_t(i)].sequence, i + 1);
        EXPECT_EQ(r.nights[std::size_t(i)].file(), path.toStdString());
        EXPECT_EQ(r.nights[std::size_t(i)].identity, "0000042");
    }
    EXPECT_EQ(r.nights[0].evening, day(2017, 5, 21));
    EXPECT_EQ(r.nights[1].evening, day(2017, 5, 22));
    EXPECT_EQ(r.nights[2].evening, day(2017, 5, 24));
    EXPECT_EQ(r.nights[0].measures, 481u);
    EXPECT_DOUBLE_EQ(r.nights[0].hours(), 8.0);
    EXPECT_DOUBLE_EQ(r.nights[0].median, 1000 + 24 * 60);
    EXPECT_DOUBLE_EQ(r.nights[0].darkest, 1000 + 20 * 60);

    // Three columns over four evenings: the 23rd is a gap, left blank.
    const HeatGrid grid = heatGrid(r, {});
    ASSERT_EQ(grid.days, 4);
    EXPECT_EQ(filledRows(grid, 0), 481);
    EXPECT_EQ(filledRows(grid, 2), 0);
    EXPECT_EQ(filledRows(grid, 3), 121);
    // A hidden night leaves its column blank; the range follows the shown ones.
    const HeatGrid two = heatGrid(r, { true, true, false });
    EXPECT_EQ(two.days, 2);
}

TEST(Nights, UnreadableFilesAreListedAndTheRestStillShows)
{
    QTemporaryDir dir;
    writeText(dir.filePath("a.csv"), block("2017/05/21", "20:00:00", 20 * 3600, 22 * 3600));
    writeText(dir.filePath("b.CSV"), block("2017/05/22", "20:00:00", 20 * 3600, 22 * 3600));
    // A measure line that is not two numbers, on line 8.
    writeText(dir.filePath("bad.csv"),
        block("2017/05/23", "20:00:00", 20 * 3600, 20 * 3600 + 60) + "0036000;abc\r\n");
    // A header without any measure: read, but no night.
    writeText(dir.filePath("empty.csv"), block("2017/05/24", "20:00:00", 1, 0));
    writeText(dir.filePath("notes.txt"), "not a CSV file");
    QDir(dir.path()).mkdir("sub.csv");
    const std::string missing = dir.filePath("missing.csv").toStdString();

    const NightsResult r = readNights({ dir.path().toStdString(), missing }, StationBook {});
    EXPECT_EQ(r.files, 4u);
    ASSERT_EQ(r.nights.size(), 2u);
    EXPECT_EQ(r.nights[0].evening, day(2017, 5, 21));
    EXPECT_EQ(r.nights[1].evening, day(2017, 5, 22));
    ASSERT_EQ(r.problems.size(), 3u);
    const auto problemOf = [&](const std::string& name) -> std::string {
        for (const NightsProblem& p : r.problems)
            if (p.file.size() >= name.size() &&
                p.file.compare(p.file.size() - name.size(), name.size(), name) == 0)
                return p.error;
        return "(none)";
    };
    EXPECT_NE(problemOf("missing.csv").find("No such file"), std::string::npos);
    EXPECT_NE(problemOf("bad.csv").find("Line 8"), std::string::npos) << problemOf("bad.csv");
    EXPECT_NE(problemOf("empty.csv").find("no measure"), std::string::npos);
}

TEST(Nights, BinsKeepTheExtremesOfEveryMinuteAndTheCalibratedFigures)
{
    // Ten measures a minute, one of them a flash of light; a zero point holds.
    CsvSequence s;
    s.idLine = "Id : 0000042";
    s.dateLine = "Date : 2017/05/23";
    s.timeLine = "Time : 22:00:00";
    for (int i = 0; i < 600; ++i) {
        s.timeStamps.push_back(std::uint32_t(22 * 360000 + i * 600));
        s.values.push_back(i == 125 ? 100000 : std::uint32_t(100 + i % 10));
    }
    StationBook book;
    ASSERT_TRUE(parseStations("[42]\nzeropoint = 2017-01-01 20\n", book).ok());
    const std::optional<Night> night = nightOf(s, book);
    ASSERT_TRUE(night);
    // Only the hour with data is kept: 22:00 to 22:59.
    EXPECT_EQ(night->firstBin, 10 * 60);
    EXPECT_EQ(night->bins.size(), 60u);
    const NightBin bin = night->bin(10 * 60 + 12); // 22:12, where the flash is
    EXPECT_EQ(bin.count, 10u);
    EXPECT_EQ(bin.min, 100);
    EXPECT_EQ(bin.max, 100000);
    EXPECT_EQ(night->bin(10 * 60 + 13).max, 109);
    EXPECT_EQ(night->bin(11 * 60).count, 0u); // after the last measure
    EXPECT_EQ(night->bin(9 * 60).count, 0u); // before the first
    EXPECT_DOUBLE_EQ(night->darkest, 100);
    ASSERT_TRUE(night->msasDarkest);
    EXPECT_DOUBLE_EQ(*night->msasDarkest, 20 - 2.5 * std::log10(100.0));
    // No position in the header: no sun or moon.
    EXPECT_FALSE(night->sky);
}

TEST(Nights, MedianAndDarkestOverEveryMeasure)
{
    // Odd and even counts, values clustered in one bucket, and values past 24 bits.
    struct Case {
        std::vector<std::uint32_t> values;
        double median;
        double darkest;
    };
    std::vector<std::uint32_t> clustered;
    for (std::uint32_t i = 0; i < 1001; ++i)
        clustered.push_back(1000 + (i * 7919) % 50);
    clustered.push_back(16000000); // one bright value widens the buckets
    const Case cases[] = {
        { { 5 }, 5, 5 },
        { { 9, 1, 5, 7 }, 6, 1 },
        { clustered, 1024.5, 1000 },
        { { 4000000000u, 3000000000u, 17, 20000000 }, 1510000000, 17 },
    };
    for (const Case& c : cases) {
        CsvSequence s;
        s.dateLine = "Date : 2017/05/23";
        for (std::size_t i = 0; i < c.values.size(); ++i)
            s.timeStamps.push_back(std::uint32_t(8000000 + i));
        s.values = c.values;
        const std::optional<Night> night = nightOf(s, StationBook {});
        ASSERT_TRUE(night);
        EXPECT_DOUBLE_EQ(night->median, c.median) << c.values.size() << " values";
        EXPECT_DOUBLE_EQ(night->darkest, c.darkest);
    }
}

TEST(Nights, SunAndMoonAlongTheNight)
{
    // Full moon on 10 May 2017 at 43 N, 5 E: the sun sets in the evening and the moon is up
    // through the night.
    CsvSequence s;
    s.idLine = "Id : 0000042";
    s.dateLine = "Date : 2017/05/10";
    s.timeLine = "Time : 20:00:00";
    s.latitudeLine = "Latitude : 43_17.12345";
    s.longitudeLine = "Longitude : 005_23.54321";
    s.timeStamps = { 20 * 360000, 28 * 360000 };
    s.values = { 500, 400 };
    const std::optional<Night> night = nightOf(s, StationBook {});
    ASSERT_TRUE(night);
    ASSERT_TRUE(night->sky);
    ASSERT_EQ(night->sky->sunAltitude.size(), 145u);
    const double step = 600.0 / 3600;
    // Sunset at 18:46 UTC, the end of astronomical twilight near 20:40 UTC.
    const auto sunset = crossingHour(night->sky->sunAltitude, step, -0.8333, true);
    const auto dark = crossingHour(night->sky->sunAltitude, step, -18, true);
    ASSERT_TRUE(sunset && dark);
    EXPECT_NEAR(*sunset, 6.77, 0.1);
    EXPECT_NEAR(*dark, 8.67, 0.15);
    const auto moon = spansAbove(night->sky->moonAltitude, step, MoonHorizonAltitude);
    ASSERT_FALSE(moon.empty());
    EXPECT_LT(moon.front().first, 8.0);
    EXPECT_GT(moon.front().second, 15.5);
}

TEST(Nights, CrossingsAndSpansOfSampledCurves)
{
    const std::vector<float> samples { 10, 0, -10, -10, 10, 20, -20 };
    EXPECT_DOUBLE_EQ(*crossingHour(samples, 1, 5, true), 0.5);
    EXPECT_DOUBLE_EQ(*crossingHour(samples, 2, 0, false), 7.0);
    EXPECT_FALSE(crossingHour(samples, 1, 30, true));
    const auto spans = spansAbove(samples, 1, 0);
    ASSERT_EQ(spans.size(), 2u);
    EXPECT_DOUBLE_EQ(spans[0].first, 0);
    EXPECT_DOUBLE_EQ(spans[0].second, 1);
    EXPECT_DOUBLE_EQ(spans[1].first, 3.5);
    EXPECT_DOUBLE_EQ(spans[1].second, 5.5);
    EXPECT_EQ(timeOfNightText(6), "18:00");
    EXPECT_EQ(timeOfNightText(12.5), "00:30");
    EXPECT_EQ(timeOfNightText(20), "08:00");
}

TEST(Nights, TheSkyAndTheGridCostTheEveningsPresentNotTheSpanOfDates)
{
    // Two small files whose dates lie centuries apart: the sun and the moon are computed for
    // their two evenings only, and the grid has a bounded number of columns.
    const struct {
        const char* name;
        const char* first;
        const char* second;
        int daysPerColumn; // 1: a column per evening
    } cases[] = {
        { "two evenings in a row", "2017/05/23", "2017/05/24", 1 },
        { "2000 and 2399", "2000/01/10", "2399/06/10", 36 },
        { "2000 and 9999", "2000/01/10", "9999/06/10", 714 },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QTemporaryDir dir;
        writeText(dir.filePath("a.csv"), block(c.first, "21:00:00", 21 * 3600, 22 * 3600));
        writeText(dir.filePath("b.csv"), block(c.second, "21:00:00", 21 * 3600, 22 * 3600));
        const NightsResult r = readNights({ dir.path().toStdString() }, StationBook {});
        ASSERT_TRUE(r.problems.empty());
        ASSERT_EQ(r.nights.size(), 2u);
        EXPECT_EQ(r.sky.skies, 2u);
        EXPECT_LE(r.sky.nodes, 20u); // about eight, twelve hours apart, around each evening
        for (const Night& n : r.nights) {
            ASSERT_TRUE(n.sky);
            EXPECT_EQ(n.sky->sunAltitude.size(), 145u);
        }

        const HeatGrid grid = heatGrid(r, {});
        EXPECT_LE(grid.days, MaxHeatColumns);
        EXPECT_EQ(grid.daysPerColumn, c.daysPerColumn);
        EXPECT_EQ(grid.cells.size(), std::size_t(grid.days) * std::size_t(grid.rows));
        // Each night in its column: the first and the last.
        EXPECT_EQ(filledRows(grid, 0), 61);
        EXPECT_EQ(filledRows(grid, grid.days - 1), 61);
        EXPECT_EQ(grid.columnOf(r.nights[1].evening), grid.days - 1);
    }
}

TEST(Nights, ManyOneMeasureSequencesKeepAFewHundredBytesEach)
{
    // Thousands of one-measure sequences of one evening in one file: each keeps its one bin,
    // the path of its file and the sky of its evening shared with the others.
    QTemporaryDir dir;
    const QString path = dir.filePath("many.csv");
    std::string text;
    const int count = 3000;
    for (int i = 0; i < count; ++i)
        text += block("2017/05/23", "21:00:00", 21 * 3600 + i, 21 * 3600 + i);
    writeText(path, text);
    const NightsResult r = readNights({ path.toStdString() }, StationBook {});
    ASSERT_TRUE(r.problems.empty());
    ASSERT_EQ(r.nights.size(), std::size_t(count));
    EXPECT_EQ(r.sky.skies, 1u);
    for (const Night& n : r.nights) {
        ASSERT_EQ(n.bins.size(), 1u);
        EXPECT_EQ(n.path.get(), r.nights.front().path.get());
        EXPECT_EQ(n.sky.get(), r.nights.front().sky.get());
        // Its own bytes: the struct, its bins, and the identity when it is not held inline.
        const std::size_t bytes = sizeof(Night) + n.bins.capacity() * sizeof(NightBin) +
            (n.identity.capacity() > 15 ? n.identity.capacity() : 0);
        EXPECT_LE(bytes, 400u);
    }
    const HeatGrid grid = heatGrid(r, {});
    EXPECT_EQ(grid.days, 1);
    EXPECT_EQ(filledRows(grid, 0), 50); // 21:00 to 21:49
}

TEST(Nights, EachMeasureTakesTheZeroPointInForceAtItsOwnTime)
{
    // 22:00 to 02:00 UTC, a measure a minute at a steady 1000 (UTC clock, no zone): the profile
    // gives 20.00 until 23 May and 21.00 from 24 May 00:00 UTC, so the night's first two hours
    // read 20 - 7.5 and its last two 21 - 7.5, on the heat map and in the night's figures.
    // 100 after midnight: ten times darker.
    const CsvSequence s = kyrane::testing::zeroPointChangeNight(1000, 100);
    StationBook book;
    ASSERT_TRUE(parseStations(kyrane::testing::ZeroPointChangeStations, book).ok());
    const std::optional<Night> night = nightOf(s, book);
    ASSERT_TRUE(night);
    ASSERT_TRUE(night->zeroPoint);
    EXPECT_DOUBLE_EQ(*night->zeroPoint, 20); // the first measure's
    ASSERT_EQ(night->zeroPointChanges.size(), 1u);
    EXPECT_EQ(night->zeroPointChanges[0].bin, 12 * 60); // midnight, from local noon
    const struct {
        int bin;
        double msas;
    } bins[] = {
        { 10 * 60, 20 - 7.5 }, // 22:00
        { 11 * 60 + 59, 20 - 7.5 }, // 23:59
        { 12 * 60, 21 - 5 }, // 00:00, the new zero point
        { 13 * 60 + 59, 21 - 5 },
    };
    for (const auto& b : bins) {
        const std::optional<double> m = night->msasOfBin(b.bin, night->bin(b.bin).mean);
        ASSERT_TRUE(m) << b.bin;
        EXPECT_NEAR(*m, b.msas, 1e-9) << b.bin;
    }
    // The darkest measure (100, after midnight) with its own zero point; the median of the
    // figures: 121 of 241 read 16.0, 120 read 12.5.
    ASSERT_TRUE(night->msasDarkest);
    EXPECT_NEAR(*night->msasDarkest, 21 - 5, 1e-9);
    ASSERT_TRUE(night->msasMedian);
    EXPECT_NEAR(*night->msasMedian, 16, 1e-9);

    // On the heat map too: the two halves of the one column, each with its zero point.
    NightsResult result;
    result.nights.push_back(*night);
    const HeatGrid grid = heatGrid(result, {});
    ASSERT_TRUE(grid.msas);
    EXPECT_NEAR(grid.at(0, 11 * 60 - grid.firstBin), 12.5, 1e-4);
    EXPECT_NEAR(grid.at(0, 13 * 60 - grid.firstBin), 16, 1e-4);
}

TEST(Nights, NightsKeptForTheHeatMapAloneDrawTheSameGrid)
{
    // The same files read twice: with every figure, and with the bins' means alone. A night
    // across midnight in the station's zone with a gap inside it, a short one, a calibrated
    // station; and a night across a change of zero point, each half with its own.
    QTemporaryDir dir;
    writeText(dir.filePath("a.csv"),
        block("2017/05/21", "19:30:00", 19 * 3600 + 1800, 23 * 3600) +
            block("2017/05/22", "23:00:00", 23 * 3600 + 17, 27 * 3600 + 5, 7));
    writeText(dir.filePath("b.csv"), block("2017/05/24", "20:00:00", 20 * 3600, 20 * 3600 + 90));
    // 21:00 to 22:00 UTC, then 23:00 to 24:00: the measure lines of a second block after the
    // first's.
    const std::string later = block("2017/05/26", "21:00:00", 23 * 3600, 24 * 3600);
    writeText(dir.filePath("c.csv"),
        block("2017/05/26", "21:00:00", 21 * 3600, 22 * 3600) +
            later.substr(later.find("\r\n", later.find("Longitude")) + 2));
    StationBook book;
    ASSERT_TRUE(
        parseStations("[42]\ntimezone = Europe/Paris\nzeropoint = 2017-01-01 20\n", book).ok());
    NightsOptions means;
    means.keep = NightsKeep::Means;
    const NightsResult all = readNights({ dir.path().toStdString() }, book);
    const NightsResult few = readNights({ dir.path().toStdString() }, book, means);
    ASSERT_TRUE(all.problems.empty());
    ASSERT_TRUE(few.problems.empty());
    ASSERT_EQ(few.nights.size(), all.nights.size());
    ASSERT_EQ(all.nights.size(), 4u);
    for (std::size_t i = 0; i < all.nights.size(); ++i) {
        const Night& a = all.nights[i];
        const Night& f = few.nights[i];
        SCOPED_TRACE(i);
        EXPECT_TRUE(f.bins.empty());
        ASSERT_EQ(f.means.size(), a.bins.size());
        EXPECT_EQ(f.firstBin, a.firstBin);
        EXPECT_EQ(f.evening, a.evening);
        EXPECT_EQ(f.measures, a.measures);
        EXPECT_EQ(f.sky != nullptr, a.sky != nullptr);
        for (std::size_t b = 0; b < a.bins.size(); ++b) {
            if (a.bins[b].count == 0) {
                EXPECT_TRUE(std::isnan(f.means[b])) << b;
            } else {
                EXPECT_EQ(f.means[b], a.bins[b].mean) << b;
            }
        }
        // No figures: the median's passes over the measures are what the heat map saves.
        EXPECT_EQ(f.median, 0);
        EXPECT_FALSE(f.msasMedian);
        EXPECT_NE(a.median, 0);
    }
    // The hour without data inside the last night (22:00 to 23:00 UTC, from 23:00 local).
    EXPECT_EQ(few.nights[3].means.size(), 181u);
    EXPECT_TRUE(std::isnan(few.nights[3].meanOf(few.nights[3].firstBin + 75)));
    EXPECT_FALSE(std::isnan(few.nights[3].meanOf(few.nights[3].firstBin + 125)));

    const auto sameCells = [](const HeatGrid& x, const HeatGrid& y) {
        ASSERT_EQ(x.cells.size(), y.cells.size());
        EXPECT_EQ(x.msas, y.msas);
        for (std::size_t c = 0; c < x.cells.size(); ++c) {
            if (std::isnan(x.cells[c])) {
                EXPECT_TRUE(std::isnan(y.cells[c])) << c;
            } else {
                EXPECT_EQ(x.cells[c], y.cells[c]) << c;
            }
        }
    };
    const HeatGrid grid = heatGrid(all, {});
    EXPECT_TRUE(grid.msas);
    sameCells(grid, heatGrid(few, {}));

    // Across a change of zero point.
    StationBook changing;
    ASSERT_TRUE(parseStations(kyrane::testing::ZeroPointChangeStations, changing).ok());
    const CsvSequence s = kyrane::testing::zeroPointChangeNight(1000, 100);
    NightsResult one, oneMeans;
    one.nights.push_back(*nightOf(s, changing));
    oneMeans.nights.push_back(*nightOf(s, changing, means));
    EXPECT_EQ(oneMeans.nights[0].zeroPointChanges.size(), 1u);
    sameCells(heatGrid(one, {}), heatGrid(oneMeans, {}));
}

TEST(Nights, TheGridHoldsNoMoreColumnsThanAskedFor)
{
    // A night every 30 days over a year and a half.
    NightsResult r;
    for (int k = 0; k < 19; ++k) {
        Night n;
        n.dated = true;
        n.evening = day(2017, 1, 1) + 30 * k;
        n.firstBin = 9 * 60; // 21:00
        n.means = { float(100 + k) };
        r.nights.push_back(n);
    }
    const struct {
        int maxColumns;
        int daysPerColumn;
        int days;
    } cases[] = {
        { MaxHeatColumns, 1, 541 }, { 541, 1, 541 }, { 540, 2, 271 }, { 100, 6, 91 }, { 1, 541, 1 },
        { 0, 541, 1 }, // at least one column
        { 100000, 1, 541 }, // never more than MaxHeatColumns
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.maxColumns);
        const HeatGrid g = heatGrid(r, {}, 6, 20, c.maxColumns);
        EXPECT_EQ(g.daysPerColumn, c.daysPerColumn);
        EXPECT_EQ(g.days, c.days);
        // Every night in the column that holds its evening; a single column averages them all.
        for (const Night& n : r.nights) {
            EXPECT_FALSE(std::isnan(g.at(int(g.columnOf(n.evening)), 3 * 60)));
        }
        if (g.days == 1) {
            EXPECT_FLOAT_EQ(g.at(0, 3 * 60), 109);
        }
    }
}

TEST(Nights, EachNightTakesItsOwnZoneOffsetPastTheTransitionsTheZoneFileLists)
{
    // A night with a measure at 01:00 UTC on 25 October 2037, the last transition the zone's
    // file lists (asked there, QTimeZone gives no next one), then a summer night of 2038 read
    // next by the same reader: it is still in summer time.
    QTemporaryDir dir;
    writeText(dir.filePath("a.csv"),
        block("2037/10/24", "23:00:00", 23 * 3600, 26 * 3600) +
            block("2038/07/10", "21:00:00", 21 * 3600, 22 * 3600));
    StationBook book;
    ASSERT_TRUE(parseStations("[42]\ntimezone = Europe/Paris\n", book).ok());
    NightsOptions one;
    one.threads = 1;
    const NightsResult r = readNights({ dir.path().toStdString() }, book, one);
    ASSERT_EQ(r.nights.size(), 2u);
    EXPECT_EQ(r.nights[0].startOffset, 7200);
    EXPECT_EQ(r.nights[0].endOffset, 3600);
    EXPECT_EQ(r.nights[1].startOffset, 7200);
    EXPECT_EQ(r.nights[1].firstBin, 11 * 60); // 23:00 local
}

TEST(Nights, ACellShowsTheMeasureThatCoversItAtTheNightsOwnCadence)
{
    // From 21:00 UTC (bin 540 from noon), a measure every `step` seconds; the value of bin b is
    // b + 1720. A measure covers half an interval on each side, and a stretch of up to three
    // intervals without one up to halfway to the next; a longer stretch is a hole.
    struct Case {
        const char* name;
        std::string csv;
        int fromBin, toBin; // the first and the last row with data, from noon
        bool hole; // some rows between them have none
        std::vector<std::pair<int, float>> cells; // bin from noon, its value (NaN: no data)
        double interval; // seconds, as read from the bins
    };
    const float none = std::numeric_limits<float>::quiet_NaN();
    const std::string header = block("2017/05/23", "21:00:00", 0, -1);
    const auto measures = [&](int from, int to, int step) {
        return block("2017/05/23", "21:00:00", from, to, step).substr(header.size());
    };
    const auto night = [&](int step) { return header + measures(21 * 3600, 27 * 3600, step); };
    const Case cases[] = {
        { "a measure a second", night(1), 540, 900, false, { { 600, 2320 } }, 1 },
        { "a measure a minute", night(60), 540, 900, false,
            { { 600, 2320 }, { 539, none }, { 901, none } }, 60 },
        // The nearer measure, the earlier one in the middle.
        { "a measure every 5 minutes", night(300), 538, 902, false,
            { { 541, 2260 }, { 542, 2260 }, { 543, 2265 }, { 537, none }, { 903, none } }, 300 },
        { "a measure every 10 minutes", night(600), 536, 904, false,
            { { 545, 2260 }, { 546, 2270 }, { 535, none }, { 905, none } }, 600 },
        // Every 5 minutes, the one of 22:00 lost (two intervals between its neighbours), then
        // none from 23:00 to 00:00 (twelve).
        { "a lost measure and a hole",
            header + measures(21 * 3600, 21 * 3600 + 55 * 60, 300) +
                measures(22 * 3600 + 300, 23 * 3600, 300) + measures(24 * 3600, 25 * 3600, 300),
            538, 782, true,
            { { 600, 2315 }, { 602, 2325 }, { 662, 2380 }, { 663, none }, { 717, none },
                { 718, 2440 } },
            300 },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QTemporaryDir dir;
        writeText(dir.filePath("night.csv"), c.csv);
        NightsOptions means;
        means.keep = NightsKeep::Means;
        NightsResult all = readNights({ dir.path().toStdString() }, StationBook {});
        const NightsResult few = readNights({ dir.path().toStdString() }, StationBook {}, means);
        ASSERT_EQ(all.nights.size(), 1u);
        EXPECT_DOUBLE_EQ(all.nights[0].interval, c.interval);
        const HeatGrid grid = heatGrid(all, {});
        const auto cell = [&](int bin) { return grid.at(0, bin - grid.firstBin); };
        for (const auto& [bin, value] : c.cells) {
            if (std::isnan(value)) {
                EXPECT_TRUE(std::isnan(cell(bin))) << bin;
            } else {
                EXPECT_FLOAT_EQ(cell(bin), value) << bin;
            }
        }
        EXPECT_FALSE(std::isnan(cell(c.fromBin)));
        EXPECT_FALSE(std::isnan(cell(c.toBin)));
        int inside = 0;
        for (int bin = c.fromBin; bin <= c.toBin; ++bin)
            inside += std::isnan(cell(bin)) ? 0 : 1;
        EXPECT_EQ(inside, filledRows(grid, 0)); // none outside
        EXPECT_EQ(inside < c.toBin - c.fromBin + 1, c.hole);
        // The same cells from the bins' means alone, and from bins whose night does not say
        // its interval (an archive's).
        all.nights[0].interval = 0;
        for (const HeatGrid& other : { heatGrid(few, {}), heatGrid(all, {}) })
            for (std::size_t k = 0; k < grid.cells.size(); ++k) {
                if (std::isnan(grid.cells[k])) {
                    EXPECT_TRUE(std::isnan(other.cells[k])) << k;
                } else {
                    EXPECT_EQ(other.cells[k], grid.cells[k]) << k;
                }
            }
    }
}

TEST(Nights, TheIntervalOfBinsHoldsAgainstJitterAndTheEndsOfANight)
{
    struct Case {
        const char* name;
        std::vector<std::uint32_t> counts; // measures a one-minute bin
        double interval;
    };
    const Case cases[] = {
        { "a second, partial minutes at the ends", { 12, 60, 60, 60, 60, 31 }, 1 },
        { "a minute, a clock that jitters", { 1, 1, 2, 0, 1, 1, 2, 0, 1, 1 }, 60 },
        { "five minutes, one lost",
            { 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1 }, 300 },
        { "one bin", { 5 }, 0 },
        { "none", {}, 0 },
    };
    for (const Case& c : cases) {
        std::vector<NightBin> bins;
        for (const std::uint32_t n : c.counts)
            bins.push_back({ 1, 1, 1, n });
        EXPECT_DOUBLE_EQ(intervalOfBins(bins.data(), bins.size(), 60), c.interval) << c.name;
    }
}
