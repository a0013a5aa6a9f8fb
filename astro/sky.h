#pragma once

#include <cstdint>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace kyrane {

/// Where a photometer stands: degrees, north and east positive; metres above sea level.
struct Site {
    double latitude = 0;
    double longitude = 0;
    double altitude = 0;
};

/// Degrees of a header's "Latitude : DD_MM.mmmmm" or "Longitude : DDD_MM.mmmmm" line, without
/// sign (the photometer writes none). False when the line holds no such figure.
bool parseHeaderAngle(std::string_view line, double& degrees);

/// Altitudes of the sun's centre that bound the twilights, degrees (geometric, no refraction).
constexpr double SunsetAltitude = -0.8333; // upper limb on the horizon, standard refraction
constexpr double CivilAltitude = -6.0;
constexpr double NauticalAltitude = -12.0;
constexpr double AstronomicalAltitude = -18.0;
/// The moon's geocentric altitude at which its upper limb rises or sets (parallax, refraction
/// and semi-diameter taken together).
constexpr double MoonHorizonAltitude = 0.125;

/// The longest span a SkyTrack is built for, seconds: a week of nights. A file whose stamps jump
/// back and forth by more than 12 h advances a day at each jump and could span centuries; its
/// sky is not worth an ephemeris call per hour of them.
constexpr double MaxSkySpan = 7 * 86400.0;

/// How dark the sun leaves the sky, from day to night.
enum class SkyPhase { Day, Civil, Nautical, Astronomical, Night };
/// The phase for a sun altitude in degrees: Day above the sunset altitude, Civil down to -6,
/// Nautical to -12, Astronomical to -18, Night below.
SkyPhase phaseOf(double sunAltitude);

/// A span of time, seconds since 1970-01-01T00:00Z.
struct TimeSpan {
    double start = 0;
    double end = 0;
};

/// A span of one twilight phase.
struct PhaseSpan {
    TimeSpan span;
    SkyPhase phase = SkyPhase::Day;
};

/// Equatorial positions of the sun and the moon at one ephemeris node, degrees.
struct SkyNode {
    double sunRa, sunDec;
    double moonRa, moonDec;
};

/// Ephemeris nodes kept for the SkyTracks built one after the other (a file of many short
/// sequences of one night): a node costs libnova a tenth of a millisecond, a lookup here far
/// less. The nodes do not depend on the site. Not for several threads at once.
class SkyNodeCache {
public:
    /// The node at `index` node steps from the epoch.
    const SkyNode& at(std::int64_t index);
    /// Nodes computed by libnova so far.
    std::size_t computed() const { return m_computed; }

private:
    static constexpr std::size_t MaxNodes = 1 << 16; // then the cache starts again
    std::unordered_map<std::int64_t, SkyNode> m_nodes;
    std::size_t m_computed = 0;
};

/// The sun and the moon seen from a site over a span of time. Positions come from libnova at
/// nodes every half hour and are interpolated between them (well under 0.01 degree), so any
/// number of altitudes costs a few dozen ephemeris calls.
class SkyTrack {
public:
    /// Covers [start, end] (seconds since the epoch, UTC) with a node's margin on each side; its
    /// nodes come from `cache` when one is given.
    SkyTrack(const Site& site, double start, double end, SkyNodeCache* cache = nullptr);

    /// Geometric altitude of the sun's centre, degrees.
    double sunAltitude(double time) const;
    /// Geocentric altitude of the moon's centre, degrees.
    double moonAltitude(double time) const;
    /// Illuminated fraction of the moon's disk, 0 to 1 (computed on first use, every 6 h).
    double moonIllumination(double time) const;
    /// True while the moon is above the horizon (its upper limb risen).
    bool moonUp(double time) const { return moonAltitude(time) > MoonHorizonAltitude; }

    /// The twilight phases over [start, end], in order, each span ending where the next begins;
    /// boundaries found to within a second.
    std::vector<PhaseSpan> phases(double start, double end) const;
    /// The spans of [start, end] during which the moon is up.
    std::vector<TimeSpan> moonUpSpans(double start, double end) const;
    /// The first time in [start, end] at which the sun's altitude crosses `altitude` going down
    /// (`falling`) or up; a negative number when it does not.
    double sunCrossing(double start, double end, double altitude, bool falling) const;
    /// The same for the moon.
    double moonCrossing(double start, double end, double altitude, bool falling) const;

private:
    struct Node {
        double ra; // degrees
        double dec;
    };
    double altitudeOf(const std::vector<Node>& nodes, double time) const;
    double crossing(const std::vector<Node>& nodes, double start, double end, double altitude,
        bool falling) const;

    Site m_site;
    double m_first = 0; // time of node 0, seconds
    std::vector<Node> m_sun;
    std::vector<Node> m_moon;
    mutable std::vector<double> m_illumination; // every 6 h from m_first, filled on first use
};

} // namespace kyrane
