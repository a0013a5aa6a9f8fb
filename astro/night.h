#pragma once

#include "clearsky.h"
#include "csvreader.h"
#include "sky.h"
#include "stations.h"
#include "stats.h"
#include "timemodel.h"

#include <QTimeZone>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kyrane {

/// The offset of a time zone from UTC along a night, asked of QTimeZone once per transition
/// (a night holds at most one) rather than once per measure.
class ZoneOffsets {
public:
    explicit ZoneOffsets(const QTimeZone& zone);
    /// Seconds to add to UTC at `time` (seconds since the epoch) for local time.
    int offsetAt(double time);
    /// The same at an instant in hundredths since the epoch: a comparison of integers while the
    /// last offset holds, as it does for a whole night of measures.
    int offsetAtInstant(std::int64_t hundredths)
    {
        if (hundredths >= m_fromInstant && hundredths < m_untilInstant)
            return m_offset;
        return offsetAt(double(hundredths) / 100.0);
    }

private:
    QTimeZone m_zone;
    double m_from = 1; // the cached offset holds on [m_from, m_until); empty at first
    double m_until = 0;
    // The same span in hundredths (the bounds are whole seconds, so t / 100.0 lies within
    // [m_from, m_until) exactly when t lies within this one).
    std::int64_t m_fromInstant = 1;
    std::int64_t m_untilInstant = 0;
    int m_offset = 0;
};

/// The zone of a station: its IANA name, or UTC when the name is unknown to the system.
QTimeZone stationZone(const Station& station);

/// Marks an instant that does not exist (a measure without a time).
constexpr std::int64_t NoInstant = std::numeric_limits<std::int64_t>::min();

/// One sequence as its observer sees it: the station's profile, every measure's instant, the
/// sun and moon over the sequence, and the zero point that holds on its date.
struct NightView {
    Station station;
    QTimeZone zone;
    HeaderClock clock;
    bool hasSite = false; // the header's position was read
    Site site;
    std::optional<double> zeroPoint; // mag/arcsec^2: the first in force at a measure's time
    std::vector<std::int64_t> instants; // per measure, hundredths since the epoch, or NoInstant
    std::size_t timed = 0; // measures with an instant
    std::size_t beyond24Bits = 0; // measures left out: a stamp or a value over 16777215
    std::int64_t first = 0; // instants of the first and last timed measure in file order
    std::int64_t last = 0;
    std::int64_t earliest = 0; // the smallest and largest instant
    std::int64_t latest = 0;
    std::unique_ptr<SkyTrack> sky; // over [earliest, latest]; null without a site or a time

    /// Spans with the sun below -18 degrees and the moon down, over the sequence.
    std::vector<TimeSpan> darkSpans() const;
};

/// What nightViewOf() reuses from one sequence to the next: the last station's zone (a QTimeZone
/// reads its file) and the season's ephemeris. A year of nights then costs a few libnova nodes a
/// week, and a file of a million one-measure sequences a few microseconds a sequence.
struct NightViewCache {
    std::string zoneName;
    QTimeZone zone;
    bool hasZone = false;
    SeasonEphemeris season;
};

/// The view of `sequence` with its station from `book` (defaults when it has no profile),
/// reusing what `cache` holds when one is given.
NightView nightViewOf(
    const CsvSequence& sequence, const StationBook& book, NightViewCache* cache = nullptr);

/// What makes a measure clear-dark, beside the clear-sky test: the field's defaults.
struct ClearDarkSettings {
    ClearSkySettings clearSky;
    double sunBelow = AstronomicalAltitude; // degrees
    double moonBelow = -10; // degrees, the moon's centre seen from the site
    double milkyWayLatitude = 20; // degrees: the zenith closer to the galactic equator has the
                                  // Milky Way overhead, a few tenths of a magnitude brighter
    bool clearFigures = true; // false: a night's statistics leave its clear figures out
};

/// The conditions of every measure of a sequence, indexed as NightView::instants.
struct SkyConditions {
    enum : std::uint8_t {
        Night = 1, // the sun below sunBelow
        MoonDown = 2, // the moon below moonBelow
        MilkyWay = 4, // the Milky Way overhead
        Clear = 8, // the clear-sky test passed
    };
    std::vector<double> msas; // mag/arcsec^2; NaN without a time, a zero point or a value
    std::vector<double> residual; // mag^2, the clear-sky test's; NoResidual where none
    std::vector<std::uint8_t> flags; // 0 for every measure of a sequence without a sky

    /// Clear, in the night, the moon down and no Milky Way overhead.
    bool clearDark(std::size_t i) const
    {
        return (flags[i] & (Night | MoonDown | MilkyWay | Clear)) == (Night | MoonDown | Clear);
    }
};

/// The conditions of the measures of `sequence` seen through `view`: the clear-sky windows run
/// over the sequence in file order and are cut at its ends; the sun, the moon and the Milky Way
/// are read off the spans of the night, found once. With `nightOnly` (what the statistics
/// need), only the measures of the night get a residual, and those more than half a window
/// from it are left out of the fits: the night's flags are the same.
SkyConditions skyConditionsOf(const CsvSequence& sequence, const NightView& view,
    const ClearDarkSettings& settings = {}, bool nightOnly = false);

/// Adds the clear figures of `sequence` (see SequenceStats) from its measures' `conditions`.
void addClearStats(const CsvSequence& sequence, const NightView& view,
    const SkyConditions& conditions, SequenceStats& stats);

/// The figures of `sequence` as seen through `view`; `conditions`, when given, gets the
/// conditions its clear figures were made of (left as it is without a zero point or a sky).
SequenceStats sequenceStats(const CsvSequence& sequence, const NightView& view,
    const ClearDarkSettings& settings = {}, SkyConditions* conditions = nullptr);

/// "YYYY-MM-DDTHH:MM:SS.ss" of an instant shifted by `offsetSeconds`.
std::string isoLocal(std::int64_t hundredths, int offsetSeconds);

} // namespace kyrane
