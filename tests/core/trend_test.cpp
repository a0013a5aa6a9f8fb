// The trend of a sky: the median of slopes found by counting against every slope listed, a
// known brightening recovered from synthetic years with seasons and clouds, and the answers
// when the nights are too few or too short.

#include "timemodel.h"
#include "trend.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

using namespace kyrane;

namespace {

constexpr double Pi = 3.14159265358979323846;

struct Random {
    std::uint64_t state;
    double uniform()
    {
        state = state * 6364136223846793005ULL + 1442695040888963407ULL;
        return (double(state >> 11) + 0.5) / 9007199254740992.0;
    }
    double gaussian() { return std::sqrt(-2 * std::log(uniform())) * std::cos(2 * Pi * uniform()); }
};

double listedMedianSlope(const std::vector<double>& x, const std::vector<double>& y)
{
    std::vector<double> slopes;
    for (std::size_t i = 0; i < x.size(); ++i)
        for (std::size_t j = i + 1; j < x.size(); ++j)
            if (x[j] > x[i])
                slopes.push_back((y[j] - y[i]) / (x[j] - x[i]));
    std::sort(slopes.begin(), slopes.end());
    const std::size_t n = slopes.size();
    return n % 2 == 1 ? slopes[n / 2] : (slopes[n / 2 - 1] + slopes[n / 2]) / 2;
}

// Nights from `first` over `years`, the sky at 21.5 mag/arcsec^2 brightening by `percent` a year,
// an annual cycle of 0.25 mag either side,
// noise of 0.05 mag; a night is cloudy (no point) with probability `cloudy`.
std::vector<TrendPoint> syntheticYears(
    double years, double percent, double cloudy, std::uint64_t seed)
{
    Random random { seed };
    const std::int64_t first = daysFromCivil(2010, 3, 1);
    const double slope = -2.5 * std::log10(1 + percent / 100);
    std::vector<TrendPoint> points;
    for (std::int64_t d = 0; d < std::int64_t(years * 365.25); ++d) {
        if (random.uniform() < cloudy)
            continue;
        const double t = double(d) / 365.25;
        const double cycle = 0.25 * std::cos(2 * Pi * (t + 0.3));
        points.push_back({ first + d, 21.5 + slope * t + cycle + 0.05 * random.gaussian() });
    }
    return points;
}

} // namespace

TEST(Trend, MedianOfSlopesByCountingIsTheMedianOfEverySlopeListed)
{
    Random random { 3 };
    for (const std::size_t n : { 2, 3, 4, 7, 50, 301 }) {
        SCOPED_TRACE(std::to_string(n) + " points");
        std::vector<double> x, y;
        for (std::size_t i = 0; i < n; ++i) {
            x.push_back(double(i) * 0.37 + random.uniform() * 0.1);
            y.push_back(-0.02 * x.back() + (i % 5 == 0 ? 3 : 0.1) * random.gaussian());
        }
        const double want = listedMedianSlope(x, y);
        EXPECT_NEAR(theilSenSlope(x, y), want, 1e-9 * (1 + std::abs(want)));
    }
}

TEST(Trend, TenYearsOfAKnownBrighteningAreRecoveredWithAnIntervalCoveringIt)
{
    for (const std::uint64_t seed : { 1u, 2u, 3u }) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        const Trend t = trendOf(syntheticYears(10, 1.5, 0.6, seed));
        ASSERT_TRUE(t.ok()) << t.refusal;
        const double percent = brighteningPercent(t.slope);
        EXPECT_NEAR(percent, 1.5, 0.3);
        // The interval in % runs the other way round from the slope's.
        EXPECT_LE(brighteningPercent(t.high), 1.5);
        EXPECT_GE(brighteningPercent(t.low), 1.5);
        EXPECT_LT(t.low, t.slope);
        EXPECT_GT(t.high, t.slope);
        // The annual cycle is found: winter and summer offsets half a cycle apart.
        const double swing = *std::max_element(t.monthOffsets.begin(), t.monthOffsets.end()) -
            *std::min_element(t.monthOffsets.begin(), t.monthOffsets.end());
        EXPECT_NEAR(swing, 0.5, 0.1);
    }
    // Reproducible: the same nights give the same interval.
    const std::vector<TrendPoint> points = syntheticYears(10, 1.5, 0.6, 9);
    const Trend a = trendOf(points), b = trendOf(points);
    EXPECT_EQ(a.low, b.low);
    EXPECT_EQ(a.high, b.high);
}

TEST(Trend, TooFewOrTooShortGivesNoSlope)
{
    const struct {
        std::string name;
        std::vector<TrendPoint> points;
        std::string refusal;
    } cases[] = {
        { "two years with nothing clear", {}, "too few nights" },
        { "two years, a night in fifty", syntheticYears(2, 1.5, 0.98, 4), "too few nights" },
        { "a year and a half of clear nights", syntheticYears(1.5, 1.5, 0.2, 5), "too short" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Trend t = trendOf(c.points);
        EXPECT_FALSE(t.ok());
        EXPECT_EQ(t.refusal.rfind(c.refusal, 0), 0u) << t.refusal;
    }
    EXPECT_EQ(brighteningPercent(0), 0);
    EXPECT_NEAR(brighteningPercent(-2.5 * std::log10(1.1)), 10, 1e-9);
}
