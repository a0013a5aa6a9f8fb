// The min/max table: any index range gives the same min and max as a walk over its values, while
// reading only a few values at its ends, and appends after a query keep it right.

#include "minmaxlod.h"

#include <algorithm>
#include <gtest/gtest.h>
#include <random>

namespace kyrane {
namespace {

constexpr std::size_t Fan = MinMaxLod::Fan;

MinMax walk(const std::vector<double>& v, std::size_t a, std::size_t b)
{
    MinMax m;
    for (std::size_t i = a; i < b; ++i)
        m.take(v[i]);
    return m;
}

// Checks every range of the table against a walk; counts the values read from the series.
void expectRanges(const MinMaxLod& lod, const std::vector<double>& v,
    const std::vector<std::pair<std::size_t, std::size_t>>& ranges, const char* what)
{
    for (const auto& [a, b] : ranges) {
        std::size_t reads = 0;
        const auto values = [&](std::size_t i) {
            ++reads;
            return v.at(i);
        };
        const MinMax got = lod.range(values, a, b);
        const MinMax want = walk(v, a, b);
        EXPECT_EQ(got.min, want.min) << what << " [" << a << ", " << b << ")";
        EXPECT_EQ(got.max, want.max) << what << " [" << a << ", " << b << ")";
        // Whole blocks are read from the table: only the values at the two ends are read.
        EXPECT_LE(reads, 2 * (Fan - 1)) << what << " [" << a << ", " << b << ")";
    }
}

TEST(MinMaxLod, AnyRangeAsAWalkOverItsValuesWouldGiveIt)
{
    std::mt19937 rng(18);
    std::normal_distribution<double> noise(0, 1000);
    // Sizes around the edges of blocks and levels.
    for (const std::size_t n : { std::size_t(0), std::size_t(1), Fan - 1, Fan, Fan + 1, Fan * Fan,
             Fan * Fan + 7, Fan * Fan * Fan * 3 + 5 }) {
        std::vector<double> v(n);
        double level = 50000;
        for (double& x : v)
            x = level += noise(rng); // a random walk: extremes anywhere
        MinMaxLod lod;
        for (double x : v)
            lod.append(x);
        ASSERT_EQ(lod.size(), n);

        std::vector<std::pair<std::size_t, std::size_t>> ranges = { { 0, n }, { 0, 0 } };
        if (n > 0)
            ranges.push_back({ n - 1, n });
        for (const std::size_t edge : { Fan, Fan * Fan, Fan * Fan * Fan })
            if (edge < n)
                ranges.insert(ranges.end(),
                    { { 0, edge }, { edge, n }, { edge - 1, edge + 1 }, { 1, edge - 1 } });
        std::uniform_int_distribution<std::size_t> at(0, n);
        for (int i = 0; i < 300; ++i) {
            std::size_t a = at(rng), b = at(rng);
            ranges.push_back({ std::min(a, b), std::max(a, b) });
        }
        expectRanges(lod, v, ranges, ("n=" + std::to_string(n)).c_str());
        EXPECT_GT(lod.range([&](std::size_t i) { return v[i]; }, 3, 3).min,
            lod.range([&](std::size_t i) { return v[i]; }, 3, 3).max)
            << "an empty range has min > max";
    }
}

TEST(MinMaxLod, AppendsAfterQueriesAndAClearKeepItRight)
{
    // Live samples arrive while the chart is drawn: queries between appends see partial blocks
    // that must not be read, and every block filled later is right.
    std::vector<double> v;
    MinMaxLod lod;
    std::mt19937 rng(4);
    std::uniform_real_distribution<double> value(0, 16777215);
    for (int round = 0; round < 2; ++round) {
        v.clear();
        lod.clear();
        EXPECT_FALSE(lod.hasNan());
        for (std::size_t target :
            { std::size_t(5), Fan * 3 + 1, Fan * Fan + Fan - 1, Fan * Fan * 2 + 3 }) {
            while (v.size() < target) {
                v.push_back(value(rng));
                lod.append(v.back());
            }
            const std::size_t n = v.size();
            expectRanges(lod, v, { { 0, n }, { n / 3, n }, { 1, n - 1 }, { n - 2, n } }, "grown");
        }
    }
    lod.append(std::numeric_limits<double>::quiet_NaN());
    EXPECT_TRUE(lod.hasNan()); // the graph draws as QCustomPlot's own then
}

} // namespace
} // namespace kyrane
