#include "trend.h"

#include "timemodel.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <thread>

namespace kyrane {

namespace {

constexpr double DaysPerYear = 365.25;

// Pairs i < j with z[j] <= z[i]: the slopes up to s when z = y - s x. Sorts `z` in place, with
// `buffer` as the merge's room.
std::uint64_t pairsOutOfOrder(std::vector<double>& z, std::vector<double>& buffer)
{
    const std::size_t n = z.size();
    buffer.resize(n);
    std::uint64_t count = 0;
    for (std::size_t width = 1; width < n; width *= 2) {
        for (std::size_t left = 0; left < n; left += 2 * width) {
            const std::size_t mid = std::min(left + width, n);
            const std::size_t right = std::min(left + 2 * width, n);
            std::size_t i = left, j = mid, k = left;
            while (i < mid && j < right) {
                if (z[i] < z[j]) {
                    buffer[k++] = z[i++];
                } else {
                    // z[j] is at most every value left in the first half.
                    count += mid - i;
                    buffer[k++] = z[j++];
                }
            }
            while (i < mid)
                buffer[k++] = z[i++];
            while (j < right)
                buffer[k++] = z[j++];
        }
        z.swap(buffer);
    }
    return count;
}

// The k-th smallest slope (from 0) of the pairs of (x, y), x ascending and distinct.
double slopeOfRank(const std::vector<double>& x, const std::vector<double>& y, std::uint64_t k,
    double lo, double hi)
{
    std::vector<double> z(x.size()), buffer;
    const auto upTo = [&](double s) {
        for (std::size_t i = 0; i < x.size(); ++i)
            z[i] = y[i] - s * x[i];
        return pairsOutOfOrder(z, buffer);
    };
    // lo has at most k slopes up to it, hi more than k: halved until they are within a
    // ten-billionth of each other (or neighbours among the doubles).
    while (hi - lo > 1e-10 * (std::abs(lo) + std::abs(hi)) + 1e-300) {
        const double mid = lo + (hi - lo) / 2;
        if (!(mid > lo && mid < hi))
            break;
        if (upTo(mid) > k)
            hi = mid;
        else
            lo = mid;
    }
    return hi;
}

// The median of `values`, which it reorders.
double medianOf(std::vector<double>& values)
{
    const std::size_t mid = values.size() / 2;
    std::nth_element(values.begin(), values.begin() + std::ptrdiff_t(mid), values.end());
    const double upper = values[mid];
    if (values.size() % 2 == 1)
        return upper;
    return (upper + *std::max_element(values.begin(), values.begin() + std::ptrdiff_t(mid))) / 2;
}

int monthOf(std::int64_t evening)
{
    int y = 0, m = 0, d = 0;
    civilFromDays(evening, y, m, d);
    return m - 1;
}

} // namespace

double brighteningPercent(double slope)
{
    return (std::pow(10.0, 0.4 * -slope) - 1) * 100;
}

double theilSenSlope(const std::vector<double>& x, const std::vector<double>& y)
{
    const std::size_t n = std::min(x.size(), y.size());
    if (n < 2)
        return 0;
    // Every slope lies between the least and the greatest slope of neighbours: a chord's slope
    // is a weighted mean of the slopes of the neighbours it spans.
    double lo = std::numeric_limits<double>::max(), hi = std::numeric_limits<double>::lowest();
    for (std::size_t i = 1; i < n; ++i) {
        const double s = (y[i] - y[i - 1]) / (x[i] - x[i - 1]);
        lo = std::min(lo, s);
        hi = std::max(hi, s);
    }
    const std::uint64_t pairs = std::uint64_t(n) * (n - 1) / 2;
    const double below = lo - (std::abs(lo) + 1) * 1e-9; // no slope up to it
    const std::vector<double> xs(x.begin(), x.begin() + std::ptrdiff_t(n));
    const std::vector<double> ys(y.begin(), y.begin() + std::ptrdiff_t(n));
    const double upper = slopeOfRank(xs, ys, pairs / 2, below, hi);
    if (pairs % 2 == 1)
        return upper;
    return (slopeOfRank(xs, ys, pairs / 2 - 1, below, hi) + upper) / 2;
}

Trend trendOf(std::vector<TrendPoint> points, const TrendSettings& settings)
{
    Trend t;
    // One point per evening, in date order.
    std::sort(points.begin(), points.end(),
        [](const TrendPoint& a, const TrendPoint& b) { return a.evening < b.evening; });
    std::vector<TrendPoint> nights;
    for (std::size_t i = 0; i < points.size();) {
        std::size_t j = i;
        double sum = 0;
        for (; j < points.size() && points[j].evening == points[i].evening; ++j)
            sum += points[j].msas;
        nights.push_back({ points[i].evening, sum / double(j - i) });
        i = j;
    }
    t.nights = nights.size();
    if (!nights.empty())
        t.years = double(nights.back().evening - nights.front().evening) / DaysPerYear;
    if (t.nights < settings.minimumNights) {
        t.refusal = "too few nights: " + std::to_string(t.nights) + ", at least " +
            std::to_string(settings.minimumNights) + " needed";
        return t;
    }
    if (t.years < settings.minimumYears) {
        t.refusal = "too short: the nights span under " +
            std::to_string(int(settings.minimumYears)) + " years";
        return t;
    }

    const std::size_t n = nights.size();
    std::vector<double> x(n), y(n), raw(n);
    std::vector<int> month(n);
    for (std::size_t i = 0; i < n; ++i) {
        x[i] = double(nights[i].evening - nights.front().evening) / DaysPerYear;
        raw[i] = nights[i].msas;
        month[i] = monthOf(nights[i].evening);
        ++t.monthNights[std::size_t(month[i])];
    }
    // The slope and the annual cycle found in turn: the month offsets are the medians of what
    // the line leaves in each month, the line is fitted again to the figures without them.
    y = raw;
    double slope = theilSenSlope(x, y);
    for (int round = 0; round < 3; ++round) {
        std::array<std::vector<double>, 12> left;
        std::vector<double> all(n);
        for (std::size_t i = 0; i < n; ++i) {
            all[i] = raw[i] - slope * x[i];
            left[std::size_t(month[i])].push_back(all[i]);
        }
        const double centre = medianOf(all);
        for (std::size_t m = 0; m < 12; ++m)
            t.monthOffsets[m] = left[m].empty() ? 0 : medianOf(left[m]) - centre;
        for (std::size_t i = 0; i < n; ++i)
            y[i] = raw[i] - t.monthOffsets[std::size_t(month[i])];
        slope = theilSenSlope(x, y);
    }
    t.slope = slope;
    std::vector<double> intercepts(n);
    for (std::size_t i = 0; i < n; ++i)
        intercepts[i] = y[i] - slope * x[i];
    t.intercept = medianOf(intercepts);

    // The bootstrap, m out of n: the median of every slope of m nights drawn with replacement,
    // its spread around the resamples' centre scaled by sqrt(m / n). Each resample draws from
    // its own seed, so the resamples share out over the cores and the interval is the same
    // whatever their number.
    const std::size_t m = std::min(n, settings.resampleNights);
    const auto resamples = std::size_t(std::max(settings.resamples, 0));
    std::vector<double> each(resamples, std::numeric_limits<double>::quiet_NaN());
    std::atomic<std::size_t> next { 0 };
    const auto work = [&] {
        std::vector<std::size_t> picked(m);
        std::vector<double> slopes;
        slopes.reserve(m * (m - 1) / 2);
        for (std::size_t r = next++; r < resamples; r = next++) {
            std::uint64_t state = (settings.seed + r) * 0x9E3779B97F4A7C15ULL + 1;
            for (std::size_t& p : picked) {
                state = state * 6364136223846793005ULL + 1442695040888963407ULL;
                p = std::size_t((state >> 33) % n);
            }
            std::sort(picked.begin(), picked.end());
            slopes.clear();
            for (std::size_t i = 0; i < m; ++i)
                for (std::size_t j = i + 1; j < m; ++j)
                    if (x[picked[j]] > x[picked[i]])
                        slopes.push_back(
                            (y[picked[j]] - y[picked[i]]) / (x[picked[j]] - x[picked[i]]));
            if (!slopes.empty())
                each[r] = medianOf(slopes) - slope;
        }
    };
    const unsigned cores = std::clamp(std::thread::hardware_concurrency(), 1U, 16U);
    std::vector<std::thread> pool;
    for (unsigned i = 1; i < cores && i < resamples; ++i)
        pool.emplace_back(work);
    work();
    for (std::thread& thread : pool)
        thread.join();
    std::vector<double> spread;
    spread.reserve(resamples);
    for (const double d : each)
        if (!std::isnan(d))
            spread.push_back(d);
    if (spread.empty()) {
        t.low = t.high = slope;
        return t;
    }
    std::sort(spread.begin(), spread.end());
    const double scale = std::sqrt(double(m) / double(n));
    const auto quantile = [&](double q) {
        const double at = q * double(spread.size() - 1);
        const auto i = std::size_t(at);
        const double f = at - double(i);
        return i + 1 < spread.size() ? spread[i] + f * (spread[i + 1] - spread[i]) : spread[i];
    };
    // The basic bootstrap: the slope less the spread's upper and lower percentiles.
    t.low = slope - quantile(0.975) * scale;
    t.high = slope - quantile(0.025) * scale;
    return t;
}

} // namespace kyrane
