#pragma once
// The clear-dark sky of every night of many files: the points of a trend and the hourglass.

#include "night.h"
#include "nights.h"
#include "stations.h"
#include "trend.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kyrane {

/// One night of the hourglass: the mean of its clear-dark figures (mag/arcsec^2) in each bin of
/// time of night from HourglassFromHour, NaN where it has none.
struct HourglassNight {
    std::int64_t evening = 0; // local date, days since 1970-01-01
    std::vector<float> bins;
};
constexpr double HourglassFromHour = 6; // 18:00, hours from local noon
constexpr double HourglassToHour = 20; // 08:00
constexpr int HourglassBinMinutes = 15;
constexpr int HourglassBins = int((HourglassToHour - HourglassFromHour) * 60 / HourglassBinMinutes);

/// Nights with less clear-dark sky than this give no point: a few clear minutes between clouds
/// are not the night's sky.
constexpr double MinimumClearDarkMinutes = 30;

/// The point of a night in a trend, from its clear figures: its clear-dark median on its
/// evening (the local date at its earliest measure, before local noon the day before), or
/// nullopt when its clear-dark time (`clearDark` measures at the mean interval of its `timed`
/// measures from `earliest` to `latest`, hundredths since the epoch) is under
/// MinimumClearDarkMinutes. `offsets` are the station's zone's.
std::optional<TrendPoint> trendPointOf(std::size_t clearDark,
    const std::optional<double>& clearDarkMedian, std::int64_t earliest, std::int64_t latest,
    std::size_t timed, ZoneOffsets& offsets);

/// The hourglass column of the night of `evening`: the mean of the clear-dark figures of
/// `conditions` in each bin of local time of night (HourglassBins), NaN where there are none.
std::vector<float> hourglassOf(const NightView& view, const SkyConditions& conditions,
    std::int64_t evening, ZoneOffsets& offsets);

/// What the files tell of their clear-dark skies.
struct ClearNights {
    std::vector<TrendPoint> points; // one per night with enough clear-dark sky, in file order
    std::vector<HourglassNight> hourglass; // the same nights
    std::size_t nights = 0; // sequences with a date, a site and a zero point
    std::size_t leftOut = 0; // of them, those with too little clear-dark sky
    std::vector<NightsProblem> problems; // files that could not be read
};

/// The report of kyrane-export --trend: the nights read and left out, the span, and the slope
/// with its interval and the annual cycle, or why there is none.
std::string trendReport(
    const ClearNights& nights, const Trend& trend, const TrendSettings& settings);

/// Reads `files` in parallel (one per core at a time) and keeps, for every sequence that has a
/// date, a site and a zero point, its clear-dark median (the night's point) and its hourglass
/// column; a night's clear-dark time is its count of clear-dark measures at the sequence's mean
/// interval.
ClearNights readClearNights(const std::vector<std::string>& files, const StationBook& book);

} // namespace kyrane
