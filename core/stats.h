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
    std::optional<double> zeroPoint;
    // mag/arcsec^2 of the minimum, median and maximum (the brightest sky is the lowest figure);
    // set when a zero point holds and the figure is above 0.
    std::optional<double> msasMin, msasMedian, msasMax;
    std::optional<double> darkMsasMin, darkMsasMedian, darkMsasMax;
};

/// The figures of `values` (taken by value: the median reorders them).
ValueStats valueStats(std::vector<std::uint32_t> values);

/// Sky brightness in mag/arcsec^2 of a raw value under zero point `zp`: zp - 2.5 log10(value).
/// False for 0 and for erased memory (16777215), which have none.
bool skyBrightness(double zp, double value, double& msas);

} // namespace kyrane
