#include "stats.h"

#include "timemodel.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <limits>

namespace kyrane {

namespace {

template <class T> ValueStats statsOf(std::vector<T>& values)
{
    ValueStats s;
    s.count = values.size();
    if (values.empty())
        return s;
    const auto [lo, hi] = std::minmax_element(values.begin(), values.end());
    s.min = *lo;
    s.max = *hi;
    const std::size_t mid = values.size() / 2;
    std::nth_element(values.begin(), values.begin() + std::ptrdiff_t(mid), values.end());
    const double upper = values[mid];
    if (values.size() % 2 == 1) {
        s.median = upper;
    } else {
        // The largest of the lower half is the other middle value.
        const double lower =
            *std::max_element(values.begin(), values.begin() + std::ptrdiff_t(mid));
        s.median = (lower + upper) / 2;
    }
    return s;
}

// Radix selection over values below 2^24: two levels of 12 bits.
constexpr int Bits = 12;
constexpr std::uint32_t Mask = (1u << Bits) - 1;
using Histogram = std::array<std::uint32_t, std::size_t(1) << Bits>;

// The shift that leaves the top 12 bits of values up to `largest`.
int topShift(std::uint32_t largest)
{
    const int width = std::bit_width(largest);
    return width > Bits ? width - Bits : 0;
}

// The bucket of `counts` that holds rank `rank`, which becomes the rank within that bucket.
std::uint32_t bucketOf(const Histogram& counts, std::size_t& rank)
{
    std::uint32_t bucket = 0;
    while (rank >= counts[bucket])
        rank -= counts[bucket++];
    return bucket;
}

// How many of `values` fall in each bucket of their bits from `shift` up. Measures that follow
// each other mostly fall in one bucket, and each count would wait for the one before: two
// histograms, one for the even places and one for the odd, halve that wait.
void countTops(const std::vector<std::uint32_t>& values, int shift, Histogram& counts)
{
    Histogram odd;
    counts.fill(0);
    odd.fill(0);
    const std::size_t n = values.size();
    std::size_t i = 0;
    for (; i + 1 < n; i += 2) {
        ++counts[values[i] >> shift];
        ++odd[values[i + 1] >> shift];
    }
    if (i < n)
        ++counts[values[i] >> shift];
    for (std::size_t b = 0; b < counts.size(); ++b)
        counts[b] += odd[b];
}

// How many of the values whose top bits are `top` fall in each bucket of their next bits.
void countNext(
    const std::vector<std::uint32_t>& values, int shift, std::uint32_t top, Histogram& counts)
{
    counts.fill(0);
    for (const std::uint32_t v : values)
        if ((v >> shift) == top)
            ++counts[v & Mask];
}

} // namespace

ValueStats RawOrder::stats() const
{
    ValueStats s;
    s.count = count;
    if (count == 0)
        return s;
    s.min = min;
    s.max = max;
    // Summed in doubles, as the mean of two values of up to 32 bits must be.
    s.median =
        count % 2 == 1 ? double(upperMiddle) : (double(lowerMiddle) + double(upperMiddle)) / 2;
    return s;
}

RawOrder rawOrder(const std::vector<std::uint32_t>& values)
{
    RawOrder o;
    o.count = values.size();
    if (values.empty())
        return o;
    std::uint32_t lo = std::numeric_limits<std::uint32_t>::max();
    std::uint32_t hi = 0;
    for (const std::uint32_t v : values) {
        lo = std::min(lo, v);
        hi = std::max(hi, v);
    }
    o.min = lo;
    o.max = hi;
    std::size_t lowerRank = (values.size() - 1) / 2;
    std::size_t upperRank = values.size() / 2;
    if (lo == hi) {
        o.lowerMiddle = o.upperMiddle = lo;
        return o;
    }
    if (hi > ErasedStamp) {
        // More than two levels of 12 bits: the selection that reorders a copy.
        std::vector<std::uint32_t> copy = values;
        const auto upper = copy.begin() + std::ptrdiff_t(upperRank);
        std::nth_element(copy.begin(), upper, copy.end());
        o.upperMiddle = *upper;
        o.lowerMiddle = lowerRank == upperRank ? *upper : *std::max_element(copy.begin(), upper);
        return o;
    }
    const int shift = topShift(hi);
    Histogram counts;
    countTops(values, shift, counts);
    const std::uint32_t lowerTop = bucketOf(counts, lowerRank);
    const std::uint32_t upperTop = bucketOf(counts, upperRank);
    if (shift == 0) {
        o.lowerMiddle = lowerTop;
        o.upperMiddle = upperTop;
        return o;
    }
    if (lowerTop != upperTop) {
        // Neighbouring ranks in two buckets: the largest value of the first, the smallest of
        // the second.
        std::uint32_t lower = 0;
        std::uint32_t upper = std::numeric_limits<std::uint32_t>::max();
        for (const std::uint32_t v : values) {
            const std::uint32_t top = v >> shift;
            if (top == lowerTop)
                lower = std::max(lower, v);
            else if (top == upperTop)
                upper = std::min(upper, v);
        }
        o.lowerMiddle = lower;
        o.upperMiddle = upper;
        return o;
    }
    // Values below 2^24 have at most 12 bits under the top ones.
    countNext(values, shift, upperTop, counts);
    o.lowerMiddle = (lowerTop << shift) | bucketOf(counts, lowerRank);
    o.upperMiddle = (upperTop << shift) | bucketOf(counts, upperRank);
    return o;
}

ValueStats valueStats(std::vector<std::uint32_t> values)
{
    return rawOrder(values).stats();
}

ValueStats valueStats(std::vector<double> values)
{
    return statsOf(values);
}

std::optional<double> histogramMode(const std::vector<double>& msas)
{
    if (msas.empty())
        return std::nullopt;
    // Bins of 0.1 counted in an array from the lowest to the highest: a night's figures span a
    // few magnitudes.
    double low = msas.front();
    double high = msas.front();
    for (const double m : msas) {
        low = std::min(low, m);
        high = std::max(high, m);
    }
    if (!std::isfinite(low) || !std::isfinite(high) || high - low > 1000)
        return std::nullopt;
    const auto first = static_cast<long long>(std::floor(low * 10));
    const auto last = static_cast<long long>(std::floor(high * 10));
    std::vector<std::size_t> counts(std::size_t(last - first) + 1, 0);
    for (const double m : msas)
        ++counts[std::size_t(static_cast<long long>(std::floor(m * 10)) - first)];
    // Of the bins most counted, the darkest (the highest figure).
    std::size_t bestBin = 0;
    for (std::size_t b = 0; b < counts.size(); ++b)
        if (counts[b] >= counts[bestBin])
            bestBin = b;
    const long long best = first + static_cast<long long>(bestBin);
    return (double(best) + 0.5) / 10;
}

} // namespace kyrane
