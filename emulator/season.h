#pragma once
// Generated nights as a station records them: from dusk to dawn at a site, the dark sky
// brightened by twilight and by the moon while it is up, and clouds on some nights. The
// emulator fills its memory with them; the benchmarks write them as CSV files.

#include "sky.h"

#include <cstdint>
#include <string>
#include <vector>

namespace kyrane::emu {

/// The share of cloudy nights in the emulator's season: about one night in three.
inline constexpr double SeasonCloudyShare = 0.35;

/// Where and how the generated nights are measured.
struct SeasonSettings {
    Site site { 43 + 17.12345 / 60, 5 + 23.54321 / 60, 0 }; // north and east
    double zeroPoint = 28.9; // mag/arcsec^2: raw value = 10^((zeroPoint - msas) / 2.5)
    double darkSky = 21.4; // mag/arcsec^2 of the moonless night (a dark suburban sky)
    double cloudyShare = 0; // the share of nights with clouds passing, 0 to 1
};

/// One generated night: a sequence from the sun at -6 degrees in the evening to -6 degrees in
/// the morning.
struct GeneratedNight {
    std::int64_t day = 0; // the UTC day the sequence starts on, days since 1970-01-01
    int startSecondOfDay = 0; // its start, seconds since that day's midnight UTC
    double start = 0; // seconds since 1970-01-01T00:00Z
    double end = 0;
    // Hundredths of a second since the start day's midnight, running past 24:00 as the
    // photometer's do, and the raw light values.
    std::vector<std::uint32_t> stamps;
    std::vector<std::uint32_t> values;
    bool cloudy = false;
};

/// Makes nights one after the other; its random state runs on from one night to the next.
class NightGenerator {
public:
    explicit NightGenerator(SeasonSettings settings = {});

    /// The night whose evening is on UTC day `day` (days since 1970-01-01), one measure every
    /// `every` seconds, or `measures` spread evenly over it when `measures` is above 0. False
    /// when the sun does not go below -6 degrees there that night.
    bool night(std::int64_t day, double every, long long measures, GeneratedNight& out);

    /// The night's span on UTC day `day`: from the sun at -6 degrees in the evening to -6 in the
    /// morning, seconds since 1970-01-01; false when the sun stays above.
    bool span(std::int64_t day, double& start, double& end) const;
    /// The measures of a span at one every `every` seconds, as night() makes them.
    static long long measuresEvery(double start, double end, double every);

    const SeasonSettings& settings() const { return m_settings; }

private:
    double uniform(); // 0 to 1

    SeasonSettings m_settings;
    std::uint64_t m_random = 0x2545F4914F6CDD1DULL;
};

/// What seasonMemory() made: the image, or why it could not.
struct SeasonMemory {
    std::string image; // whole packets of 100 records
    std::vector<GeneratedNight> nights; // as recorded, oldest first
    std::string error;
    bool ok() const { return error.empty(); }
};

/// A memory image of `count` nights ending with the evening of `lastDay` (days since 1970-01-01),
/// one measure every `every` seconds, each night a sequence headed with `identity` (7 digits)
/// and the site. The last night takes the few extra measures that fill its last packet. When
/// the nights do not fit in the photometer's memory, nothing is made and the error says how
/// many of the most recent would.
SeasonMemory seasonMemory(int count, std::int64_t lastDay, double every,
    const std::string& identity, const SeasonSettings& settings = {});

} // namespace kyrane::emu
