#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kyrane {

/// Minimum, median and maximum of a set of raw values; all 0 when `count` is 0.
struct ValueStats {
    std::size_t count = 0;
    double min = 0;
    double median = 0; // the mean of the two middle values for an even count
    double max = 0;
};

/// The figures of one sequence for its observer.
struct SequenceStats {
    std::string identity;
    bool dated = true; // the header has a date: start and end are instants, not only stamps
    std::size_t measures = 0; // measures with a time (erased memory has none)
    std::int64_t start = 0; // hundredths since the epoch, earliest and latest measure
    std::int64_t end = 0;
    int startOffset = 0; // seconds from UTC to local time at the start and at the end
    int endOffset = 0;
    ValueStats all; // raw values
    bool hasSky = false; // the night-only figures exist (a site and times)
    ValueStats dark; // raw values with the sun below -18 degrees and the moon down
    std::optional<double> zeroPoint; // the first in force over the sequence
    // mag/arcsec^2 over the measures that have one (a zero point in force at the measure's time,
    // a value neither 0 nor 16777215): the brightest sky is the lowest figure.
    std::optional<double> msasMin, msasMedian, msasMax;
    std::optional<double> darkMsasMin, darkMsasMedian, darkMsasMax;
    std::size_t msasLeftOut = 0; // measures (dark ones) without a figure in mag/arcsec^2
    std::size_t darkMsasLeftOut = 0;
    std::size_t beyond24Bits = 0; // lines with a stamp or value over 16777215, left out
    // Clear skies, where a zero point and the sky are known (hasClear): the measures of the
    // astronomical night (sun below -18 degrees) and how many of them the clear-sky test passes;
    // the clear-dark measures (clear, sun below -18, moon below -10, no Milky Way overhead),
    // their median and the mode of their histogram in 0.1 mag/arcsec^2 bins (the bin's middle);
    // the darkest clear measure of the astronomical night.
    bool hasClear = false;
    std::size_t nightMeasures = 0;
    std::size_t nightClear = 0;
    std::size_t clearDark = 0;
    std::optional<double> clearDarkMedian, clearDarkMode, clearDarkest;
};

/// The mode of `msas` in bins of 0.1 mag/arcsec^2 from 0: the middle of the fullest bin (the
/// darker of two as full); nullopt when empty, or when a figure is not finite or they span more
/// than 1000 magnitudes.
std::optional<double> histogramMode(const std::vector<double>& msas);

/// The order statistics of a set of raw values that its figures are made of: the extremes and the
/// two middle values (the same one for an odd count); all 0 when `count` is 0.
struct RawOrder {
    std::size_t count = 0;
    std::uint32_t min = 0;
    std::uint32_t lowerMiddle = 0; // rank (count - 1) / 2, from 0
    std::uint32_t upperMiddle = 0; // rank count / 2
    std::uint32_t max = 0;

    /// Minimum, median (the mean of the two middle values) and maximum.
    ValueStats stats() const;
};

/// The order statistics of `values`, which are left as they are: a few passes over them (the
/// extremes, then radix histograms for the middle), cheaper than a selection that reorders them.
RawOrder rawOrder(const std::vector<std::uint32_t>& values);

/// The figures of `values` (taken by value: the median reorders them).
ValueStats valueStats(std::vector<std::uint32_t> values);
/// The same over figures such as mag/arcsec^2.
ValueStats valueStats(std::vector<double> values);

} // namespace kyrane
