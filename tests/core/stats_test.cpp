// The order statistics of raw values against a sorted copy: the radix selection must give the
// same extremes and middle values whatever buckets the middle ranks fall in.

#include "stats.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

using namespace kyrane;

namespace {

std::vector<std::uint32_t> randomValues(
    std::size_t count, std::uint32_t from, std::uint32_t span, std::uint64_t seed)
{
    std::vector<std::uint32_t> v;
    v.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
        v.push_back(from + std::uint32_t((seed >> 33) % span));
    }
    return v;
}

} // namespace

TEST(RawOrder, MatchesASortedCopy)
{
    std::vector<std::uint32_t> twoBuckets; // the middle ranks in two different top buckets
    for (int i = 0; i < 500; ++i)
        twoBuckets.push_back(
            i % 2 == 0 ? 4095 - std::uint32_t(i % 7) : 4096 + std::uint32_t(i % 5));
    twoBuckets.push_back(16'777'215); // a 24-bit maximum: 12 bits a level
    const struct {
        std::string name;
        std::vector<std::uint32_t> values;
    } cases[] = {
        { "one value", { 7 } },
        { "two values", { 9, 3 } },
        { "all equal", std::vector<std::uint32_t>(10, 42) },
        { "small values, odd count", { 5, 1, 4, 1, 5, 9, 2, 6, 5 } },
        { "small values, even count", { 5, 1, 4, 1, 5, 9, 2, 6 } },
        { "zero and erased memory", { 0, 16'777'215, 1000, 0, 16'777'215, 2000 } },
        { "a night's values, odd", randomValues(3601, 900, 9000, 1) },
        { "a night's values, even", randomValues(3600, 900, 9000, 2) },
        { "24-bit values", randomValues(1000, 0, 16'777'216, 3) },
        { "values in one top bucket", randomValues(999, 123'456, 30, 4) },
        { "middle ranks in two buckets", twoBuckets },
        { "values over 24 bits", randomValues(1001, 0, 4'000'000'000u, 5) },
        { "over 24 bits, all close", randomValues(1000, 3'000'000'000u, 3, 6) },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::uint32_t> sorted = c.values;
        std::sort(sorted.begin(), sorted.end());
        const std::size_t n = sorted.size();
        const RawOrder o = rawOrder(c.values);
        EXPECT_EQ(o.count, n);
        EXPECT_EQ(o.min, sorted.front());
        EXPECT_EQ(o.max, sorted.back());
        EXPECT_EQ(o.lowerMiddle, sorted[(n - 1) / 2]);
        EXPECT_EQ(o.upperMiddle, sorted[n / 2]);
        const double median =
            n % 2 == 1 ? sorted[n / 2] : (double(sorted[n / 2 - 1]) + double(sorted[n / 2])) / 2;
        EXPECT_EQ(valueStats(c.values).median, median);
    }
}

TEST(RawOrder, NoValues)
{
    const RawOrder o = rawOrder({});
    EXPECT_EQ(o.count, 0u);
    const ValueStats s = o.stats();
    EXPECT_EQ(s.count, 0u);
    EXPECT_EQ(s.min, 0);
    EXPECT_EQ(s.median, 0);
    EXPECT_EQ(s.max, 0);
}
