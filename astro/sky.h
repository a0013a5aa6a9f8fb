#pragma once

#include <cstdint>
#include <memory>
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
/// The moon's topocentric altitude at which its upper limb rises or sets: refraction (34') and
/// its mean semi-diameter (15.5'; it varies by a minute of arc, a few seconds of time).
constexpr double MoonHorizonAltitude = -0.826;

/// The moon's altitude seen from the ground, degrees, from its geocentric altitude and its
/// distance from the earth's centre (km): lower by the parallax, up to a degree near the horizon.
double topocentricMoonAltitude(double geocentricAltitude, double distanceKm);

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

/// Equatorial positions of the sun and the moon at one instant, degrees.
struct SkyNode {
    double sunRa = 0, sunDec = 0;
    double moonRa = 0, moonDec = 0;
    double moonDistance = 0; // km from the earth's centre
};

/// The sun and the moon along any span of time, from any site: libnova's positions at nodes
/// every `step` seconds, kept as they are made and interpolated between them, linearly or with a
/// cubic through four nodes. A node costs libnova a few tenths of a millisecond, an
/// interpolation well under a microsecond: a season of nights is read against one ephemeris
/// made once along it. Nodes are made only where they are asked for, so two nights centuries
/// apart cost a few nodes, not one per step between them. Positions are on the equator of
/// their date, whatever the site: the site comes in with the horizon (SkyTrack). libnova keeps
/// static caches, so its calls from every ephemeris are made one at a time under one lock; an
/// ephemeris itself is for one thread at a time.
class Ephemeris {
public:
    /// Through the two nodes around, or a polynomial through the four, six or eight nearest.
    enum class Interpolation { Linear = 2, Cubic = 4, Quintic = 6, Septic = 8 };

    /// The bodies libnova is asked for at each node.
    enum class Bodies { SunAndMoon, SunOnly };

    /// Nodes every `step` seconds from the epoch; with a `source`, the nodes are its
    /// interpolations instead of libnova's (an hourly grid read off a coarser, cubic one); with
    /// a `sunSource` only the moon is libnova's, the sun read off that one. An ephemeris of the
    /// sun only leaves the moon's fields at 0.
    explicit Ephemeris(double step = 3600, Interpolation interpolation = Interpolation::Linear,
        Ephemeris* source = nullptr, Ephemeris* sunSource = nullptr,
        Bodies bodies = Bodies::SunAndMoon);

    /// Positions at `time`, seconds since the epoch (UTC).
    SkyNode at(double time);
    /// The node at `index` steps from the epoch.
    const SkyNode& node(std::int64_t index);
    double step() const { return m_step; }
    /// Nodes made so far (those of a source not counted).
    std::size_t computed() const { return m_computed; }

private:
    static constexpr std::size_t MaxNodes = 1 << 16; // then the nodes start again

    double m_step;
    Interpolation m_interpolation;
    Ephemeris* m_source;
    Ephemeris* m_sunSource;
    Bodies m_bodies;
    std::unordered_map<std::int64_t, SkyNode> m_nodes;
    std::size_t m_computed = 0;
};

/// The nodes of the skies drawn on the season's charts (NightSky: altitudes every ten minutes,
/// their crossings read between two samples, seconds off on their own): the moon every day and a
/// half and the sun every eight days, within 0.01 degree of libnova's full computation (a few
/// seconds of a rising, where a chart's pixel is a minute or more) at half the libnova calls of
/// the statistics' ephemeris.
constexpr double ChartMoonStep = 1.5 * 86400.0;
constexpr double ChartSunStep = 8 * 86400.0;

/// The ephemeris a season is read against: a polynomial through eight of libnova's daily nodes,
/// read at hourly points and linear between them as SkyTrack's own hourly nodes are. The sun,
/// which moves far more smoothly than the moon, is libnova's every other day (its daily nodes
/// then within 3e-7 degree of libnova's, less than the hourly points' own linear error). The
/// sun's hourly points are within a millionth of a degree of libnova's, the moon's within a few
/// ten-thousandths (a tenth of a second of its rising), so a season and a single night find
/// the same boundaries of the dark hours (a generated year's statistics are the same to the last
/// digit) at one libnova moon a day and a sun every two days instead of 24 of each.
class SeasonEphemeris {
public:
    /// Nodes of the moon every `moonStep` seconds and of the sun every `sunStep`: the defaults
    /// are the statistics' (above); the charts' skies read coarser ones (ChartMoonStep).
    explicit SeasonEphemeris(double moonStep = 86400, double sunStep = 2 * 86400);
    SeasonEphemeris(const SeasonEphemeris&) = delete; // the hourly one reads the coarse one
    SeasonEphemeris& operator=(const SeasonEphemeris&) = delete;
    Ephemeris& hourly() { return m_hourly; }
    /// Nodes of the moon made so far.
    std::size_t computed() const { return m_coarse.computed(); }

private:
    Ephemeris m_sun; // its moon fields are not read
    Ephemeris m_coarse;
    Ephemeris m_hourly;
};

/// The sun and the moon seen from a site over a span of time, read off an ephemeris (its own
/// hourly one, or one shared along a season): altitudes from the site's precomputed sines and
/// cosines and the interpolated sidereal time, well under 0.01 degree of libnova's full
/// computation.
class SkyTrack {
public:
    /// Covers [start, end] (seconds since the epoch, UTC); reads `ephemeris` when one is given
    /// (it must outlive the track), else an hourly one of its own made along the span.
    SkyTrack(const Site& site, double start, double end, Ephemeris* ephemeris = nullptr);

    /// Geometric altitude of the sun's centre, degrees.
    double sunAltitude(double time) const;
    /// Altitude of the moon's centre seen from the site (topocentric: with the parallax),
    /// degrees.
    double moonAltitude(double time) const;
    /// Both altitudes at one instant, the same to the bit as sunAltitude() and moonAltitude(),
    /// from one reading of the ephemeris and of the sidereal time.
    void altitudes(double time, double& sun, double& moon) const;
    /// Illuminated fraction of the moon's disk, 0 to 1 (computed on first use, every 6 h).
    double moonIllumination(double time) const;
    /// True while the moon is above the horizon (its upper limb risen).
    bool moonUp(double time) const { return moonAltitude(time) > MoonHorizonAltitude; }

    /// The twilight phases over [start, end], in order, each span ending where the next begins;
    /// boundaries found to within a second.
    std::vector<PhaseSpan> phases(double start, double end) const;
    /// The spans of [start, end] during which the moon is up.
    std::vector<TimeSpan> moonUpSpans(double start, double end) const;
    /// The spans of [start, end] during which the sun's centre is above `altitude` (degrees),
    /// found to within a second.
    std::vector<TimeSpan> sunSpansAbove(double start, double end, double altitude) const;
    /// The spans of [start, end] during which the moon's centre is above `altitude` (degrees,
    /// topocentric), found to within a second.
    std::vector<TimeSpan> moonSpansAbove(double start, double end, double altitude) const;

    /// Galactic latitude of the zenith, degrees: the zenith (the local sidereal time and the
    /// site's latitude, on the equator of the date) against the galactic pole precessed to the
    /// span's middle, within a few hundredths of a degree of a full reduction.
    double zenithGalacticLatitude(double time) const;
    /// The spans of [start, end] during which the zenith lies within `latitude` degrees of the
    /// galactic equator (the Milky Way overhead), found to within a second.
    std::vector<TimeSpan> milkyWaySpans(double start, double end, double latitude) const;
    /// The first time in [start, end] at which the sun's altitude crosses `altitude` going down
    /// (`falling`) or up; a negative number when it does not.
    double sunCrossing(double start, double end, double altitude, bool falling) const;
    /// The same for the moon.
    double moonCrossing(double start, double end, double altitude, bool falling) const;

private:
    double altitude(double ra, double dec, double time) const;
    double altitudeAtSidereal(double ra, double dec, double sidereal) const;
    double crossing(bool moon, double start, double end, double altitude, bool falling) const;
    template <class Height>
    std::vector<TimeSpan> spansAbove(
        double start, double end, double bound, double rate, Height height) const;

    Site m_site;
    double m_sinLatitude = 0;
    double m_cosLatitude = 1;
    double m_start = 0;
    double m_end = 0;
    std::unique_ptr<Ephemeris> m_own; // when no ephemeris is shared
    Ephemeris* m_ephemeris = nullptr;
    mutable std::vector<double> m_illumination; // every 6 h from m_start, filled on first use
    mutable bool m_hasPole = false; // the galactic pole on the span's equator, on first use
    mutable double m_poleRa = 0; // degrees
    mutable double m_sinPoleDec = 0;
    mutable double m_cosPoleDec = 0;
};

} // namespace kyrane
