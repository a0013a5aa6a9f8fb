// kyrane-export --sky, the clear figures of --stats and --trend, run as a process on generated
// nights: a constant sky with noise, a cloud passing, years of a sky growing brighter.

#include "export_run.h"
#include "raw_image.h"
#include "timemodel.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

using namespace kyrane;
using namespace rawimage;
using namespace exportrun;

namespace {

// Generates nights of measures from a known sky brightness and checks that the export program
// finds that sky again. Random supplies repeatable noise, night turns a brightness function into
// the CSV text of one sequence, and the ExportSky fixture writes the stations file before each
// test body. The tests then write their CSV files, run the program and check its per-measure
// flags, its statistics per sequence or its trend over years. ZeroPoint must equal the zeropoint
// in Stations, or the brightness read back is shifted by the difference.
constexpr double ZeroPoint = 28.9;
constexpr double Pi = 3.14159265358979323846;

struct Random {
    std::uint64_t state;
    // Box-Muller transform of two uniform draws into one normal deviate of mean 0 and deviation 1.
    // Each draw keeps the top 53 bits of the state, as many as a double holds exactly; the added
    // half keeps it above 0, where the logarithm would be infinite.
    double gaussian()
    {
        const auto uniform = [this] {
            state = state * 6364136223846793005ULL + 1442695040888963407ULL;
            return (double(state >> 11) + 0.5) / 9007199254740992.0;
        };
        return std::sqrt(-2 * std::log(uniform())) * std::cos(2 * Pi * uniform());
    }
};

// A sequence of photometer `identity` at 43.3 N 5.4 E on the evening `day`, a measure every
// `cadence` seconds from 19:00 to 05:00 UTC, the sky brightness `msas(t)` (t: seconds since the
// epoch) with `noise` mag of noise.
template <class Sky>
std::string night(
    const char* identity, std::int64_t day, int cadence, Sky msas, double noise, Random& random)
{
    int y = 0, m = 0, d = 0;
    civilFromDays(day, y, m, d);
    char line[96];
    std::snprintf(line, sizeof line, "Id : %s\r\nDate : %04d/%02d/%02d\r\nTime : 19:00:00\r\n",
        identity, y, m, d);
    std::string text = line;
    text += "Latitude : 43_18.00000\r\nLongitude : 005_24.00000\r\n";
    // The end is exclusive and hours run on past 24, so a cadence of 60 gives 36000 / 60 = 600
    // measures, the last at 04:59.
    for (int s = 19 * 3600; s < 29 * 3600; s += cadence) {
        const double t = double(day) * 86400 + s;
        const double figure = msas(t) + noise * random.gaussian();
        // Inverse of msas = ZeroPoint - 2.5 log10(value): 21.04 gives 10^(7.86 / 2.5), about 1393.
        // Rounding to a whole count there costs less than 0.001 mag, well under the noise.
        const auto value = std::uint32_t(std::lround(std::pow(10.0, (ZeroPoint - figure) / 2.5)));
        // The stamp wraps to 0 at midnight (s = 86400) while t above runs on, so the sky function
        // sees continuous time.
        std::snprintf(line, sizeof line, "%07d;%08u\r\n", s * 100 % 8'640'000, value);
        text += line;
    }
    return text;
}

// Section 42 matches identity 0000042 only; 0000077 has no zero point here, which the uncalibrated
// half of the first test relies on.
const std::string Stations = "[42]\ntimezone = Europe/Paris\nzeropoint = 2000-01-01 28.90\n";

// 2025-01-26 (the moon a thin crescent rising before dawn): 21.04 mag/arcsec^2 with a cloud of
// 0.3 mag over the 20 minutes from 23:00 UTC.
const double CloudStart = double(daysFromCivil(2025, 1, 26)) * 86400 + 23 * 3600;
// The cloud lowers the figure, a brighter sky, along half a sine: nothing at 23:00, 0.3 mag at
// 23:10 (20.74), and back to nothing at 23:20, without a jump at either end.
double cloudyNight(double t)
{
    const double f = (t - CloudStart) / 1200;
    return 21.04 - (f >= 0 && f < 1 ? 0.3 * std::sin(f * Pi) : 0);
}

class ExportSky : public ::testing::Test {
protected:
    TempDir dir;
    std::string stations;
    void SetUp() override
    {
        ASSERT_TRUE(dir.valid());
        stations = dir.path("stations.ini");
        writeFile(stations, Stations);
    }
    static std::string quoted(const std::string& s) { return "'" + s + "'"; }
};

} // namespace

TEST_F(ExportSky, EveryMeasureWithItsSkyAndItsClearFlag)
{
    Random random { 11 };
    const std::int64_t day = daysFromCivil(2025, 1, 26);
    // The same night from a photometer with a zero point and from one without.
    writeFile(dir.path("night.csv"),
        night("0000042", day, 60, cloudyNight, 0.005, random) +
            night("0000077", day, 60, cloudyNight, 0.005, random));
    const ProgramRun run =
        runExport(dir, quoted(dir.path("night.csv")) + " --sky --stations " + quoted(stations));
    ASSERT_EQ(run.status, 0) << run.err;
    const auto lines = split(run.out, '\n');
    ASSERT_EQ(lines.size(), 1u + 2 * 600);
    EXPECT_EQ(lines[0].rfind("utc;msas;sun_altitude;moon_altitude;zenith_galactic_latitude;"
                             "window_residual;clear;",
                  0),
        0u);
    std::size_t clear = 0, clearDark = 0;
    for (std::size_t i = 1; i < lines.size(); ++i) {
        const auto f = split(lines[i], ';');
        ASSERT_GE(f.size(), 13u) << lines[i];
        const bool calibrated = i <= 600;
        if (!calibrated) {
            // The joined text is empty only if brightness, residual and clear flag are all empty.
            EXPECT_EQ(f[1] + f[5] + f[6], "") << lines[i];
            continue;
        }
        const double t = double(i - 1) * 60 + double(day) * 86400 + 19 * 3600;
        const double sun = std::stod(f[2]), moon = std::stod(f[3]), b = std::stod(f[4]);
        EXPECT_NEAR(std::stod(f[1]), cloudyNight(t), 0.03);
        const bool under = t >= CloudStart && t < CloudStart + 1200;
        // Measures within 45 minutes of the cloud (22:15 to 00:05) or of either end of the
        // recording may be flagged either way, so the flag is asserted only under the cloud and
        // well away from both.
        const bool reached = t >= CloudStart - 2700 && t < CloudStart + 1200 + 2700;
        const bool ends = t < double(day) * 86400 + 19 * 3600 + 2700 ||
            t >= double(day) * 86400 + 29 * 3600 - 2700;
        if (under) {
            EXPECT_EQ(f[6], "0") << lines[i];
        } else if (!reached && !ends) {
            EXPECT_EQ(f[6], "1") << lines[i];
        }
        clear += f[6] == "1";
        // Clear-dark: clear, the sun below -18, the moon below -10, no Milky Way overhead.
        const bool dark = f[6] == "1" && sun < -18 && moon < -10 && std::abs(b) >= 20;
        EXPECT_EQ(f[10], dark ? "1" : "0") << lines[i];
        EXPECT_EQ(f[9], std::abs(b) < 20 ? "1" : "0") << lines[i];
        clearDark += dark;
    }
    // The loop already demands 600 - 110 - 90 = 400 clear measures, so exceeding 400 also takes
    // some from the undecided stretches. The second count keeps the clear-dark check from passing
    // on a night without such measures.
    EXPECT_GT(clear, 400u);
    EXPECT_GT(clearDark, 100u);
}

TEST_F(ExportSky, StatisticsGiveTheClearFractionAndTheClearDarkFigures)
{
    Random random { 12 };
    const std::int64_t day = daysFromCivil(2025, 1, 26);
    writeFile(dir.path("night.csv"),
        night(
            "0000042", day, 60, [](double) { return 21.04; }, 0.005, random) +
            night("0000042", day, 60, cloudyNight, 0.005, random));
    const ProgramRun run =
        runExport(dir, quoted(dir.path("night.csv")) + " --stats --stations " + quoted(stations));
    ASSERT_EQ(run.status, 0) << run.err;
    const auto lines = split(run.out, '\n');
    ASSERT_EQ(lines.size(), 3u);
    const auto header = split(lines[0], ';');
    // Looks columns up by header name, so the checks do not depend on their order. An ASSERT
    // cannot be used in a lambda that returns a value, hence the recorded failure and a fallback
    // index.
    const auto column = [&](const std::string& name) {
        for (std::size_t i = 0; i < header.size(); ++i)
            if (header[i] == name)
                return i;
        ADD_FAILURE() << "no column " << name;
        return std::size_t(0);
    };
    const auto clearSky = split(lines[1], ';'), cloudy = split(lines[2], ';');
    ASSERT_EQ(clearSky.size(), header.size());
    EXPECT_EQ(clearSky[column("clear_fraction")], "1.000");
    EXPECT_NEAR(std::stod(clearSky[column("clear_dark_msas_median")]), 21.04, 0.005);
    EXPECT_EQ(clearSky[column("clear_dark_msas_mode")], "21.05");
    // Larger figures are darker, so noise puts the darkest measure a little above the constant
    // 21.04.
    EXPECT_NEAR(std::stod(clearSky[column("clear_msas_darkest")]), 21.06, 0.02);
    // The cloud and the 45 minutes either side of it: about 110 of some 600 night minutes.
    const double fraction = std::stod(cloudy[column("clear_fraction")]);
    // 110 minutes lost of 600 would leave about 0.82; the bounds allow for a looser edge around
    // the cloud.
    EXPECT_GT(fraction, 0.7);
    EXPECT_LT(fraction, 0.97);
    EXPECT_LT(std::stoul(cloudy[column("clear_dark_measures")]),
        std::stoul(clearSky[column("clear_dark_measures")]));
}

TEST_F(ExportSky, TrendOfYearsAndTooFewNights)
{
    // Three years of nights at 5-minute cadence, the sky brightening by 1.5 % a year from
    // 21.5 mag/arcsec^2; and two years of nights under moving clouds.
    Random random { 13 };
    const std::int64_t first = daysFromCivil(2021, 1, 1);
    std::string years, cloudy;
    for (std::int64_t d = 0; d < 3 * 365; ++d) {
        const auto sky = [first](double t) {
            // 1.5 % more light a year is 2.5 log10(1.015), about 0.016 mag, so three years take
            // the sky from 21.5 to about 21.45.
            return 21.5 - 2.5 * std::log10(1.015) * (t / 86400 - double(first)) / 365.25;
        };
        years += night("0000042", first + d, 300, sky, 0.01, random);
        // The sine's period is 2 pi * 600 s, about 63 minutes, so the brightness swings between
        // 21.1 and 21.9 all night and leaves no steady stretch. Exactly 730 nights are written,
        // the number expected in the last check.
        if (d < 2 * 365)
            cloudy += night(
                "0000042", first + d, 300, [](double t) { return 21.5 + 0.4 * std::sin(t / 600); },
                0.01, random);
    }
    writeFile(dir.path("years.csv"), years);
    writeFile(dir.path("cloudy.csv"), cloudy);

    const ProgramRun run = runExport(dir,
        "--trend " + quoted(dir.path("years.csv")) + " --stations " + quoted(stations) +
            " --png-trend " + quoted(dir.path("trend.png")) + " --png-hourglass " +
            quoted(dir.path("hourglass.png")));
    ASSERT_EQ(run.status, 0) << run.err;
    const std::size_t at = run.out.find("brightening: ");
    ASSERT_NE(at, std::string::npos) << run.out;
    // 13 is the length of "brightening: "; stod reads the number there and ignores the text after
    // it.
    EXPECT_NEAR(std::stod(run.out.substr(at + 13)), 1.5, 0.3) << run.out;
    for (const char* png : { "trend.png", "hourglass.png" })
        EXPECT_EQ(readFile(dir.path(png)).substr(0, 4), "\x89PNG") << png;

    // Too few usable nights is a result, not an error: the status stays 0 and the output gives the
    // reason.
    const ProgramRun none = runExport(
        dir, "--trend " + quoted(dir.path("cloudy.csv")) + " --stations " + quoted(stations));
    ASSERT_EQ(none.status, 0) << none.err;
    EXPECT_NE(none.out.find("no trend: too few nights"), std::string::npos) << none.out;
    EXPECT_NE(none.out.find("nights: 730 read, 0 with"), std::string::npos) << none.out;
}
