#pragma once
// The trend of a sky over the years: one figure per night (the median of its clear-dark
// measures), the annual cycle taken out by month-of-year offsets, a robust slope (Theil-Sen:
// the median of the slopes between every two nights) and a bootstrap interval.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace kyrane {

/// One night's figure.
struct TrendPoint {
    std::int64_t evening = 0; // local date of the evening, days since 1970-01-01
    double msas = 0; // mag/arcsec^2
};

/// When a trend is given, and how its interval is found.
struct TrendSettings {
    std::size_t minimumNights = 24; // fewer nights: too few for a slope
    double minimumYears = 2; // a shorter span of nights cannot tell a trend from the seasons
    int resamples = 1000; // of the bootstrap
    std::size_t resampleNights = 200; // nights drawn in a resample (fewer when there are fewer)
    std::uint64_t seed = 1; // the bootstrap's draws: the same interval at every run
};

/// The trend of a set of nights, or why there is none.
struct Trend {
    std::size_t nights = 0; // nights the trend is made of (one per evening)
    double years = 0; // from the first night to the last
    std::string refusal; // why no slope was given; empty when one was
    double slope = 0; // mag/arcsec^2 per year; negative: the sky grows brighter
    double low = 0; // the 95% interval of the slope
    double high = 0;
    double intercept = 0; // the fitted figure at the first night, month offsets taken out
    std::array<double, 12> monthOffsets {}; // the annual cycle: January first, mag/arcsec^2
    std::array<std::size_t, 12> monthNights {};

    bool ok() const { return refusal.empty(); }
};

/// Brightening in % per year for a slope in mag/arcsec^2 per year: (10^(0.4 dm) - 1) * 100 with
/// dm = -slope, the fall of the figure in a year. Positive: the sky grows brighter.
double brighteningPercent(double slope);

/// The median of the slopes (y_j - y_i) / (x_j - x_i) over every two points with x_i < x_j,
/// found without listing them: the count of the slopes up to s is the count of pairs that
/// y - s x puts out of order, counted by a merge sort, and s is halved down to the median.
/// `x` in ascending order. 0 when there is no such pair.
double theilSenSlope(const std::vector<double>& x, const std::vector<double>& y);

/// The trend of `points` (any order; nights of one evening averaged into one). The slope's
/// interval is an m-out-of-n bootstrap: each resample draws resampleNights nights (with
/// replacement) and takes the median of all their slopes; the spread of the resamples around
/// the slope, scaled by sqrt(m / n) to the whole set, gives the 2.5 and 97.5 percentiles.
Trend trendOf(std::vector<TrendPoint> points, const TrendSettings& settings = {});

} // namespace kyrane
