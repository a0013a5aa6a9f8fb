#pragma once
// The clear sky of a night as the Nights window has it: from the night's bins of time of night
// (each bin's mean one measure), the same clear-sky test and clear-dark conditions as the
// statistics of its file, so that files and archived nights alike show them.

#include "night.h"
#include "nights.h"

#include <cstdint>
#include <optional>
#include <vector>

namespace kyrane {

/// The clear sky of one night, bin by bin, and its clear figures.
struct NightClear {
    enum : std::uint8_t {
        Clear = 1, // the clear-sky test passed
        ClearDark = 2, // clear, the sun below -18, the moon below -10, no Milky Way overhead
    };
    // Per bin kept by the night (from its firstBin); empty when no bin has a figure in
    // mag/arcsec^2: the night is then drawn as it is, neither clear nor cloudy.
    std::vector<std::uint8_t> flags;
    // The figures, where the sky is known too (hasClear): bins of the astronomical night with a
    // figure and the clear ones among them, the clear-dark bins, their median and the mode of
    // their 0.1 mag/arcsec^2 histogram, and the darkest clear value of the astronomical night
    // (a bin's darkest measure).
    bool hasClear = false;
    std::size_t nightBins = 0;
    std::size_t nightClear = 0;
    std::size_t clearDark = 0;
    std::optional<double> clearDarkMedian, clearDarkMode, clearDarkest;

    /// The share of the astronomical night that is clear; none without a bin of it.
    std::optional<double> clearFraction() const;
    /// The flags of bin `index` (from local noon); 0 outside the night.
    std::uint8_t at(int index, int firstBin) const
    {
        const auto i = std::size_t(index - firstBin);
        return index >= firstBin && i < flags.size() ? flags[i] : 0;
    }
};

/// The clear sky of `night` (bins of `binSeconds`): the test over the bins' means at their
/// middles, the sun, the moon and the galactic latitude of the zenith at the same instants
/// (read off `season`, shared along the nights of one pass).
NightClear nightClearOf(const Night& night, int binSeconds, SeasonEphemeris& season,
    const ClearDarkSettings& settings = {});

/// The same for every night of `result`, in its order.
std::vector<NightClear> nightsClearOf(const NightsResult& result);

/// The nights of `result` keeping only the means of their clear-dark bins (NaN elsewhere), each
/// at the cadence it had: the heat map of the clear-dark sky alone. A night without flags
/// keeps no bin.
NightsResult clearDarkOnly(const NightsResult& result, const std::vector<NightClear>& clear);

} // namespace kyrane
