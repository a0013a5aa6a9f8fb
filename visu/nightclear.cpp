/*
 * Marks the clear and clear-dark bins of each night, sums them into figures, and can reduce a
 * result to its clear-dark bins. The work has two stages: the clear-sky test needs only the bins'
 * mag/arcsec^2 figures, while the night counts and the clear-dark test also need a date and a site
 * to place the sun and moon. One ephemeris serves all nights of a pass. The per-night results are
 * matched to their nights by position, so a filter must get the vector made from the same result
 * in the same order.
 */
#include "nightclear.h"

#include "clearsky.h"
#include "sky.h"
#include "stats.h"
#include "timemodel.h"

#include <cmath>
#include <limits>

namespace kyrane {

std::optional<double> NightClear::clearFraction() const
{
    // hasClear alone is not enough: a night whose figures all fall outside the sun limit has it
    // set with nightBins at 0, and 0/0 would give NaN.
    if (!hasClear || nightBins == 0)
        return std::nullopt;
    return double(nightClear) / double(nightBins);
}

NightClear nightClearOf(
    const Night& night, int binSeconds, SeasonEphemeris& season, const ClearDarkSettings& settings)
{
    NightClear out;
    const std::size_t n = night.binsKept();
    // Both vectors run parallel to the kept bins, entry i being bin firstBin + i; NaN marks a bin
    // without a figure.
    std::vector<double> seconds(n), msas(n, std::numeric_limits<double>::quiet_NaN());
    bool any = false;
    for (std::size_t i = 0; i < n; ++i) {
        const int index = night.firstBin + int(i);
        // The middle of the bin: with 60 s bins, index 360 gives 360.5 * 60 = 21630 s, or
        // 18:00:30.
        seconds[i] = (double(index) + 0.5) * double(binSeconds); // from local noon
        const float mean = night.meanOf(index);
        if (std::isnan(mean))
            continue;
        if (const std::optional<double> m = night.msasOfBin(index, mean)) {
            msas[i] = *m;
            any = true;
        }
    }
    // Flags stay empty here, which tells callers the night could not be judged. A night without
    // bins also leaves here, so front() and back() below have an element.
    if (!any)
        return out;
    const std::vector<double> residuals = windowResiduals(seconds, msas, settings.clearSky);
    out.flags.assign(n, 0);
    for (std::size_t i = 0; i < n; ++i)
        if (isClear(residuals[i], settings.clearSky))
            out.flags[i] = NightClear::Clear;
    // The clear flags are kept, but hasClear stays false and the figures stay unset.
    if (!night.dated || !night.hasSite)
        return out;

    // The bins' middles as instants: local noon of the evening in UTC, the night's first offset
    // (a change of the clock within a night moves its later bins by an hour of sky, no more).
    const double noon = double(night.evening) * 86400.0 + 43200.0 - double(night.startOffset);
    const SkyTrack sky(night.site, noon + seconds.front(), noon + seconds.back(), &season.hourly());
    std::vector<double> clearDark;
    for (std::size_t i = 0; i < n; ++i) {
        if (std::isnan(msas[i]))
            continue;
        const double t = noon + seconds[i];
        double sun = 0, moon = 0;
        sky.altitudes(t, sun, moon);
        if (!(sun < settings.sunBelow))
            continue;
        // Counted before the clear test, as this is the denominator of clearFraction().
        ++out.nightBins;
        if (!(out.flags[i] & NightClear::Clear))
            continue;
        ++out.nightClear;
        // The darkest measure of a clear bin: its lowest light value, where the bin keeps it.
        const int index = night.firstBin + int(i);
        const NightBin bin = night.bin(index);
        const std::optional<double> darkest =
            bin.count > 0 ? night.msasOfBin(index, bin.min) : std::optional<double>(msas[i]);
        // A higher figure is a darker sky, so 21.6 replaces 21.4.
        if (darkest && (!out.clearDarkest || *darkest > *out.clearDarkest))
            out.clearDarkest = darkest;
        if (moon < settings.moonBelow &&
            std::abs(sky.zenithGalacticLatitude(t)) >= settings.milkyWayLatitude) {
            // Added to the clear flag, not in place of it: 1 | 2 = 3, so tests for either bit
            // succeed.
            out.flags[i] = std::uint8_t(out.flags[i] | NightClear::ClearDark);
            clearDark.push_back(msas[i]);
        }
    }
    out.hasClear = true;
    out.clearDark = clearDark.size();
    // The size and mode must be taken before the vector is moved from below.
    out.clearDarkMode = histogramMode(clearDark);
    if (!clearDark.empty())
        out.clearDarkMedian = valueStats(std::move(clearDark)).median;
    return out;
}

std::vector<NightClear> nightsClearOf(const NightsResult& result)
{
    SeasonEphemeris season;
    std::vector<NightClear> out;
    out.reserve(result.nights.size());
    for (const Night& night : result.nights)
        out.push_back(nightClearOf(night, result.binSeconds, season));
    return out;
}

// Night is copied field by field so that its bins stay behind; a field added to Night reaches the
// copy only if it is assigned here.
NightsResult clearDarkOnly(const NightsResult& result, const std::vector<NightClear>& clear)
{
    NightsResult out;
    out.problems = result.problems;
    out.binSeconds = result.binSeconds;
    out.skyStepSeconds = result.skyStepSeconds;
    out.files = result.files;
    out.sky = result.sky;
    for (std::size_t k = 0; k < result.nights.size(); ++k) {
        const Night& night = result.nights[k];
        Night copy;
        copy.path = night.path;
        copy.sequence = night.sequence;
        copy.identity = night.identity;
        copy.dated = night.dated;
        copy.evening = night.evening;
        copy.start = night.start;
        copy.end = night.end;
        copy.startOffset = night.startOffset;
        copy.endOffset = night.endOffset;
        copy.hasSite = night.hasSite;
        copy.site = night.site;
        copy.measures = night.measures;
        copy.zeroPoint = night.zeroPoint;
        copy.zeroPointChanges = night.zeroPointChanges;
        copy.firstBin = night.firstBin;
        // The night's own cadence, read while its bins are there: a cloudy stretch between
        // clear bins is then a hole, not a stretch the neighbours cover.
        copy.interval = float(night.measureInterval(result.binSeconds));
        copy.sky = night.sky;
        // A night beyond the end of `clear` gets no flags, so all its means stay NaN.
        const NightClear* flags = k < clear.size() ? &clear[k] : nullptr;
        copy.means.assign(night.binsKept(), std::numeric_limits<float>::quiet_NaN());
        for (std::size_t i = 0; i < copy.means.size(); ++i) {
            const int index = night.firstBin + int(i);
            if (flags && (flags->at(index, night.firstBin) & NightClear::ClearDark))
                copy.means[i] = night.meanOf(index);
        }
        out.nights.push_back(std::move(copy));
    }
    return out;
}

} // namespace kyrane
