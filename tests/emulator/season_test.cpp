// The emulator's season of nights: its memory converts into one sequence a night, dark in the
// night and bright in twilight, and the clear-sky test tells its cloudy nights from its clear ones.

#include "clearsky.h"
#include "conversion.h"
#include "csvreader.h"
#include "emulator.h"
#include "season.h"
#include "sequence.h"
#include "sky.h"
#include "timemodel.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

using namespace kyrane;
using namespace kyrane::emu;

namespace {

constexpr int Nights = 40;
const std::int64_t LastNight = daysFromCivil(2026, 3, 20); // a full moon on 3 March and 1 April

SeasonSettings cloudySeason()
{
    SeasonSettings settings;
    settings.cloudyShare = SeasonCloudyShare;
    return settings;
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? NAN : v[v.size() / 2];
}

// One converted sequence read back against the sky of the site.
struct ReadNight {
    std::vector<double> times; // seconds since 1970-01-01
    std::vector<double> msas;
    std::vector<double> sun; // degrees
    std::vector<double> moon;
};

ReadNight readBack(const CsvSequence& sequence, const SeasonSettings& settings)
{
    ReadNight night;
    const HeaderClock header = parseHeaderClock(sequence.dateLine, sequence.timeLine);
    StampClock clock(header);
    std::vector<std::int64_t> instants;
    for (const std::uint32_t stamp : sequence.timeStamps) {
        std::int64_t instant = 0;
        EXPECT_TRUE(clock.next(stamp, instant));
        instants.push_back(instant);
    }
    const double first = double(instants.front()) / 100, last = double(instants.back()) / 100;
    const SkyTrack sky(settings.site, first, last);
    for (std::size_t i = 0; i < instants.size(); ++i) {
        const double t = double(instants[i]) / 100;
        night.times.push_back(t);
        night.msas.push_back(settings.zeroPoint - 2.5 * std::log10(double(sequence.values[i])));
        night.sun.push_back(sky.sunAltitude(t));
        night.moon.push_back(sky.moonAltitude(t));
    }
    return night;
}

TEST(SeasonMemory, ConvertsIntoItsNightsDarkerInTheNightThanInTwilight)
{
    const SeasonSettings settings = cloudySeason();
    const SeasonMemory season = seasonMemory(Nights, LastNight, 60, "0042", settings);
    ASSERT_TRUE(season.ok()) << season.error;
    ASSERT_EQ(season.nights.size(), std::size_t(Nights));
    EXPECT_EQ(season.image.size() % PacketBytes, 0u);

    std::string csv;
    const ConversionResult converted = convertRawToCsv(season.image, csv);
    ASSERT_TRUE(converted.ok()) << converted.error;
    CsvData data;
    ASSERT_TRUE(readCsvText(csv, data).ok());
    ASSERT_EQ(data.sequences.size(), std::size_t(Nights));

    for (int n = 0; n < Nights; ++n) {
        SCOPED_TRACE("night " + std::to_string(n));
        const CsvSequence& sequence = data.sequences[std::size_t(n)];
        EXPECT_EQ(sequence.idLine, "Id : 0000042");
        EXPECT_EQ(parseHeaderClock(sequence.dateLine, sequence.timeLine).day,
            season.nights[std::size_t(n)].day);
        const ReadNight night = readBack(sequence, settings);
        // Dusk to dawn of the evening asked for, a measure a minute (the last night a little
        // more often: it fills the last packet).
        EXPECT_NEAR(night.sun.front(), CivilAltitude, 0.1);
        EXPECT_NEAR(night.sun.back(), CivilAltitude, 0.3);
        EXPECT_LT(night.times.front() - double(LastNight - Nights + 1 + n) * 86400, 86400);
        if (n + 1 < Nights) {
            EXPECT_NEAR(night.times[1] - night.times[0], 60, 0.01);
        }

        std::vector<double> dark, twilight;
        for (std::size_t i = 0; i < night.msas.size(); ++i) {
            if (night.sun[i] < AstronomicalAltitude && night.moon[i] < 0)
                dark.push_back(night.msas[i]);
            else if (night.sun[i] > NauticalAltitude)
                twilight.push_back(night.msas[i]);
        }
        ASSERT_FALSE(twilight.empty());
        if (dark.empty()) // a full moon up all night
            continue;
        // A dark suburban sky, two magnitudes or more darker than the sky at dusk.
        EXPECT_GT(median(dark), season.nights[std::size_t(n)].cloudy ? 19.8 : 21.2);
        EXPECT_GT(median(dark), median(twilight) + 2);
    }
}

TEST(SeasonMemory, TheClearSkyTestFlagsItsCloudyNightsAndPassesItsClearOnes)
{
    const SeasonSettings settings = cloudySeason();
    const SeasonMemory season = seasonMemory(Nights, LastNight, 60, "0042", settings);
    ASSERT_TRUE(season.ok()) << season.error;
    std::string csv;
    ASSERT_TRUE(convertRawToCsv(season.image, csv).ok());
    CsvData data;
    ASSERT_TRUE(readCsvText(csv, data).ok());
    int cloudy = 0, clear = 0;
    for (int n = 0; n < Nights; ++n) {
        SCOPED_TRACE("night " + std::to_string(n));
        const ReadNight night = readBack(data.sequences[std::size_t(n)], settings);
        const std::vector<double> residuals = windowResiduals(night.times, night.msas);
        // The share of the dark hours (the moon below -10 degrees, as the night's clear figures
        // take them) that the test calls clear, their windows inside them: a window reaching
        // into twilight or moonlight follows a curve, not a line.
        const ClearSkySettings window;
        std::vector<bool> dark(residuals.size());
        for (std::size_t i = 0; i < dark.size(); ++i)
            dark[i] = night.sun[i] < AstronomicalAltitude && night.moon[i] < -10;
        int inside = 0, passed = 0;
        for (std::size_t i = 0; i < residuals.size(); ++i) {
            bool whole = true;
            for (std::size_t j = 0; j < dark.size() && whole; ++j)
                whole = dark[j] ||
                    std::fabs(night.times[j] - night.times[i]) > window.windowSeconds / 2;
            if (whole) {
                ++inside;
                passed += isClear(residuals[i]) ? 1 : 0;
            }
        }
        if (inside < 60) // less than an hour of dark sky
            continue;
        const double share = double(passed) / inside;
        if (season.nights[std::size_t(n)].cloudy) {
            ++cloudy;
            EXPECT_LT(share, 0.3);
        } else {
            ++clear;
            EXPECT_GT(share, 0.95);
        }
    }
    EXPECT_GE(cloudy, 5);
    EXPECT_GE(clear, 10);
}

TEST(SeasonMemory, NightsThatDoNotFitAreRefusedWithTheNumberThatFits)
{
    // At a measure a second a night of March takes some 40,000 records: about 40 fit.
    const std::int64_t last = daysFromCivil(2026, 3, 20);
    const SeasonMemory tooMany = seasonMemory(90, last, 1, "0042");
    ASSERT_FALSE(tooMany.ok());
    EXPECT_TRUE(tooMany.image.empty());
    int fit = 0;
    ASSERT_EQ(std::sscanf(tooMany.error.c_str(),
                  "90 nights at one measure every 1 s do not fit in the photometer's memory "
                  "(1677700 records): the %d most recent fit",
                  &fit),
        1)
        << tooMany.error;
    const SeasonMemory fitting = seasonMemory(fit, last, 1, "0042");
    ASSERT_TRUE(fitting.ok()) << fitting.error;
    EXPECT_LE(fitting.image.size(), std::size_t(MemoryCapacity) * MeasureRecordSize);
    EXPECT_FALSE(seasonMemory(fit + 1, last, 1, "0042").ok());
}

TEST(SeasonMemory, TheEmulatorSendsTheSeasonItWasAskedFor)
{
    EmulatorOptions options;
    options.nights = 12;
    options.lastNight = LastNight;
    options.identity = "0007";
    Emulator emulator(options);
    std::string error;
    ASSERT_TRUE(emulator.start(&error)) << error;
    const SeasonMemory season = seasonMemory(12, LastNight, 60, "0007", cloudySeason());
    EXPECT_EQ(emulator.memory(), season.image);
    EXPECT_EQ(std::size_t(emulator.recordCount()), season.image.size() / MeasureRecordSize);
    emulator.stop();

    options.nights = 400;
    options.nightEvery = 1;
    Emulator tooMany(options);
    EXPECT_FALSE(tooMany.start(&error));
    EXPECT_NE(error.find("do not fit in the photometer's memory"), std::string::npos) << error;
}

} // namespace
