#pragma once
// The clear-dark sky of every night of many files: the points of a trend and the hourglass.

#include "nights.h"
#include "stations.h"
#include "trend.h"

#include <cstdint>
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

/// What the files tell of their clear-dark skies.
struct ClearNights {
    std::vector<TrendPoint> points; // one per night with enough clear-dark sky, in file order
    std::vector<HourglassNight> hourglass; // the same nights
    std::size_t nights = 0; // sequences with a date, a site and a zero point
    std::size_t leftOut = 0; // of them, those with too little clear-dark sky
    std::vector<NightsProblem> problems; // files that could not be read
};

/// Reads `files` in parallel (one per core at a time) and keeps, for every sequence that has a
/// date, a site and a zero point, its clear-dark median (the night's point) and its hourglass
/// column; a night's clear-dark time is its count of clear-dark measures at the sequence's mean
/// interval.
ClearNights readClearNights(const std::vector<std::string>& files, const StationBook& book);

} // namespace kyrane
