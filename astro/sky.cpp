#include "sky.h"

#include <libnova/lunar.h>
#include <libnova/precession.h>
#include <libnova/sidereal_time.h>
#include <libnova/solar.h>
#include <libnova/transform.h>
#include <libnova/utility.h>

#include <algorithm>
#include <cmath>
#include <mutex>
#include <span>

namespace kyrane {

namespace {

constexpr double Degree = 3.14159265358979323846 / 180;
constexpr double IlluminationStep = 6 * 3600; // seconds between illumination nodes
constexpr double ScanStep = 120; // seconds between altitudes examined for a crossing
constexpr double Resolution = 0.5; // seconds to which a crossing is refined
// The fastest any altitude of the sun or the moon can change, degrees a second: the sky turns by
// 0.00418 degree a second, the moon moves by less than a twentieth of that against it and its
// parallax changes its altitude by under 2 % more; kept a third above all that. A scan examines
// no altitude where the last one it read was too far from every bound to have crossed one.
constexpr double FastestAltitudeRate = 0.006;
// The altitudes the scans look for: the twilights' and the moon's rising.
constexpr double PhaseBounds[] = { SunsetAltitude, CivilAltitude, NauticalAltitude,
    AstronomicalAltitude };
// Truncation of the lunar series, radians: 1e-5 keeps the moon within 0.001 degree at a fiftieth
// of the cost of the full series.
constexpr double LunarPrecision = 1e-5;

double julianDay(double unixSeconds)
{
    return unixSeconds / 86400.0 + 2440587.5;
}

// The time before which an altitude read as `altitude` at `time` cannot reach any of `bounds`,
// changing at most `rate` degrees a second.
double unchangedUntil(double time, double altitude, std::span<const double> bounds, double rate)
{
    double margin = std::abs(altitude - bounds[0]);
    for (const double b : bounds)
        margin = std::min(margin, std::abs(altitude - b));
    return time + margin / rate;
}

// Walks from `start` to `end` a scan step at a time for the changes of `classOf(altitudeAt(t))`,
// reading no altitude where the last one read was too far from every one of `bounds` to have
// crossed one at `rate` degrees a second, and finds each change by halving: `changed(at, before)`
// for each, in time order. The class at `end`.
template <class Altitude, class Classify, class Changed>
auto scanChanges(double start, double end, std::span<const double> bounds, double rate,
    Altitude altitudeAt, Classify classOf, Changed changed)
{
    double altitude = altitudeAt(start);
    auto current = classOf(altitude);
    double until = unchangedUntil(start, altitude, bounds, rate);
    double t0 = start;
    while (t0 < end) {
        const double t1 = std::min(t0 + ScanStep, end);
        if (t1 < until) {
            t0 = t1; // no bound can be crossed by then
            continue;
        }
        altitude = altitudeAt(t1);
        until = unchangedUntil(t1, altitude, bounds, rate);
        const auto next = classOf(altitude);
        if (next != current) {
            // The change lies in (t0, t1]; the sun moves at most about a degree in a scan step,
            // so one change at a time is found by halving.
            double lo = t0, hi = t1;
            while (hi - lo > Resolution) {
                const double mid = (lo + hi) / 2;
                if (classOf(altitudeAt(mid)) == current)
                    lo = mid;
                else
                    hi = mid;
            }
            changed(hi, current);
            current = next;
        }
        t0 = t1;
    }
    return current;
}

} // namespace

bool parseHeaderAngle(std::string_view line, double& degrees)
{
    // "Latitude : 43_17.12345": whole degrees, "_", minutes with their decimals.
    const std::size_t colon = line.find(':');
    std::string_view v = colon == std::string_view::npos ? line : line.substr(colon + 1);
    while (!v.empty() && v.front() == ' ')
        v.remove_prefix(1);
    const std::size_t bar = v.find('_');
    if (bar == 0 || bar == std::string_view::npos || bar > 3)
        return false;
    double whole = 0;
    for (std::size_t i = 0; i < bar; ++i) {
        if (v[i] < '0' || v[i] > '9')
            return false;
        whole = whole * 10 + (v[i] - '0');
    }
    double minutes = 0;
    double scale = 0; // 0 before the decimal point, then 0.1, 0.01, ...
    std::size_t digits = 0;
    for (std::size_t i = bar + 1; i < v.size(); ++i) {
        const char c = v[i];
        if (c == '.' && scale == 0) {
            scale = 0.1;
        } else if (c >= '0' && c <= '9') {
            ++digits;
            if (scale == 0) {
                minutes = minutes * 10 + (c - '0');
            } else {
                minutes += (c - '0') * scale;
                scale /= 10;
            }
        } else if (c == ' ' || c == '\r') {
            break;
        } else {
            return false;
        }
    }
    if (digits == 0 || minutes >= 60)
        return false;
    degrees = whole + minutes / 60.0;
    return true;
}

SkyPhase phaseOf(double sunAltitude)
{
    if (sunAltitude > SunsetAltitude)
        return SkyPhase::Day;
    if (sunAltitude > CivilAltitude)
        return SkyPhase::Civil;
    if (sunAltitude > NauticalAltitude)
        return SkyPhase::Nautical;
    if (sunAltitude > AstronomicalAltitude)
        return SkyPhase::Astronomical;
    return SkyPhase::Night;
}

namespace {

// libnova keeps its last nutation in static variables: every call into it is made under this.
std::mutex libnovaLock;

// The positions libnova has given, by time: the readers of a season on every core, and the
// ephemerides made one after the other, share them. Kept under libnovaLock.
struct MadePositions {
    std::unordered_map<double, SkyNode> suns; // the sun's fields only
    std::unordered_map<double, SkyNode> moons; // the moon's fields only
};

MadePositions& madePositions()
{
    static MadePositions made;
    return made;
}

// The position `made` holds for `time`, else the one `make` gives for its julian day, kept.
template <class Make>
const SkyNode& madeOnce(std::unordered_map<double, SkyNode>& made, double time, Make make)
{
    if (const auto found = made.find(time); found != made.end())
        return found->second;
    if (made.size() >= (std::size_t(1) << 16))
        made.clear();
    return made.emplace(time, make(julianDay(time))).first->second;
}

// The sun's position on julian day `jd` (the moon's fields left 0). Under libnovaLock.
SkyNode libnovaSun(double jd)
{
    // libnova gives the sun on the J2000 equator, while the horizon is reckoned from the
    // equinox of the day: precessed to it (0.3 degree by 2024, a minute and a half of sunset).
    ln_equ_posn j2000 {};
    ln_equ_posn sun {};
    ln_get_solar_equ_coords(jd, &j2000);
    ln_get_equ_prec(&j2000, jd, &sun);
    SkyNode node;
    node.sunRa = sun.ra;
    node.sunDec = sun.dec;
    return node;
}

// The moon's position and distance on julian day `jd` (the sun's fields left 0). Under
// libnovaLock.
SkyNode libnovaMoon(double jd)
{
    // The moon's position and distance from one sum of the truncated series: its ecliptic
    // longitude and latitude as libnova's own equatorial call reckons them (the same to the
    // bit), while its distance call would sum the whole series again, several times the cost of
    // the rest of the node, for a few metres. Precessed to the equinox of the day as the sun.
    ln_rect_posn geocentric {};
    ln_get_lunar_geo_posn(jd, &geocentric, LunarPrecision);
    const double x = geocentric.X, y = geocentric.Y, z = geocentric.Z;
    ln_lnlat_posn ecliptic {};
    ecliptic.lng = ln_range_degrees(ln_rad_to_deg(std::atan2(y, x)));
    ecliptic.lat = ln_rad_to_deg(std::atan2(z, std::sqrt(x * x + y * y)));
    ln_equ_posn j2000 {};
    ln_equ_posn moon {};
    ln_get_equ_from_ecl(&ecliptic, jd, &j2000);
    ln_get_equ_prec(&j2000, jd, &moon);
    SkyNode node;
    node.moonRa = moon.ra;
    node.moonDec = moon.dec;
    node.moonDistance = std::sqrt(x * x + y * y + z * z);
    return node;
}

// The moon's position at `time` from libnova (when `moon`), with the sun's from `sun` (libnova's
// when null).
SkyNode libnovaNode(double time, Ephemeris* sun, bool moon)
{
    SkyNode node = sun ? sun->at(time) : SkyNode {};
    const std::lock_guard<std::mutex> lock(libnovaLock);
    if (!sun) {
        const SkyNode& s = madeOnce(madePositions().suns, time, libnovaSun);
        node.sunRa = s.sunRa;
        node.sunDec = s.sunDec;
    }
    if (!moon)
        return node;
    const SkyNode& m = madeOnce(madePositions().moons, time, libnovaMoon);
    node.moonRa = m.moonRa;
    node.moonDec = m.moonDec;
    node.moonDistance = m.moonDistance;
    return node;
}

// `to` brought within half a turn of `from`, degrees.
double nearTurn(double from, double to)
{
    const double d = to - from;
    return from + d - 360 * std::round(d / 360);
}

} // namespace

double topocentricMoonAltitude(double geocentricAltitude, double distanceKm)
{
    // sin p = sin(horizontal parallax) cos(topocentric altitude), solved by two rounds from the
    // geocentric one (a ten-thousandth of a degree); the earth taken as a sphere, which is
    // within a few thousandths of a degree of the ellipsoid.
    constexpr double EarthRadius = 6378.14; // km, equatorial
    const double sinParallax = EarthRadius / distanceKm;
    double altitude = geocentricAltitude;
    for (int round = 0; round < 2; ++round)
        altitude =
            geocentricAltitude - std::asin(sinParallax * std::cos(altitude * Degree)) / Degree;
    return altitude;
}

Ephemeris::Ephemeris(double step, Interpolation interpolation, Ephemeris* source,
    Ephemeris* sunSource, Bodies bodies)
    : m_step(step > 0 ? step : 3600)
    , m_interpolation(interpolation)
    , m_source(source)
    , m_sunSource(sunSource)
    , m_bodies(bodies)
{
}

const SkyNode& Ephemeris::node(std::int64_t index)
{
    const auto found = m_nodes.find(index);
    if (found != m_nodes.end())
        return found->second;
    if (m_nodes.size() >= MaxNodes)
        m_nodes.clear();
    const double time = double(index) * m_step;
    if (!m_source)
        ++m_computed;
    return m_nodes
        .emplace(index,
            m_source ? m_source->at(time)
                     : libnovaNode(time, m_sunSource, m_bodies == Bodies::SunAndMoon))
        .first->second;
}

SkyNode Ephemeris::at(double time)
{
    const double x = time / m_step;
    const double whole = std::floor(x);
    const auto i = static_cast<std::int64_t>(whole);
    const double f = x - whole; // 0 at node i, 1 at node i + 1
    if (m_interpolation == Interpolation::Linear) {
        const SkyNode a = node(i); // a copy: making node i + 1 may start the nodes again
        const SkyNode& b = node(i + 1);
        const auto line = [f](double p, double q) { return p + f * (q - p); };
        return { a.sunRa + f * (nearTurn(a.sunRa, b.sunRa) - a.sunRa), line(a.sunDec, b.sunDec),
            a.moonRa + f * (nearTurn(a.moonRa, b.moonRa) - a.moonRa), line(a.moonDec, b.moonDec),
            line(a.moonDistance, b.moonDistance) };
    }
    // Lagrange weights of the nodes i-1..i+2 (cubic), i-2..i+3 (quintic) or i-3..i+4.
    const int points = static_cast<int>(m_interpolation);
    const int before = points / 2 - 1;
    double w[8];
    for (int k = 0; k < points; ++k) {
        const double xk = double(k - before);
        double weight = 1;
        for (int j = 0; j < points; ++j)
            if (j != k)
                weight *= (f - double(j - before)) / (xk - double(j - before));
        w[k] = weight;
    }
    const SkyNode& centre = node(i);
    const double sunRa = centre.sunRa, moonRa = centre.moonRa;
    SkyNode out {};
    for (int k = 0; k < points; ++k) {
        const SkyNode& n = node(i - before + k);
        // Right ascensions on the same turn as node i's.
        out.sunRa += w[k] * (nearTurn(sunRa, n.sunRa) - sunRa);
        out.sunDec += w[k] * n.sunDec;
        out.moonRa += w[k] * (nearTurn(moonRa, n.moonRa) - moonRa);
        out.moonDec += w[k] * n.moonDec;
        out.moonDistance += w[k] * n.moonDistance;
    }
    out.sunRa += sunRa;
    out.moonRa += moonRa;
    return out;
}

SeasonEphemeris::SeasonEphemeris(double moonStep, double sunStep)
    : m_sun(sunStep, Ephemeris::Interpolation::Septic, nullptr, nullptr, Ephemeris::Bodies::SunOnly)
    , m_coarse(moonStep, Ephemeris::Interpolation::Septic, nullptr, &m_sun)
    , m_hourly(3600, Ephemeris::Interpolation::Linear, &m_coarse)
{
}

SkyTrack::SkyTrack(const Site& site, double start, double end, Ephemeris* ephemeris)
    : m_site(site)
    , m_sinLatitude(std::sin(site.latitude * Degree))
    , m_cosLatitude(std::cos(site.latitude * Degree))
    , m_start(start)
    , m_end(end >= start ? end : start)
    , m_ephemeris(ephemeris)
{
    if (!m_ephemeris) {
        m_own = std::make_unique<Ephemeris>();
        m_ephemeris = m_own.get();
    }
}

double SkyTrack::altitude(double ra, double dec, double time) const
{
    // The hour angle from the local mean sidereal time (a polynomial in the date), as libnova's
    // general transform reckons it (the nutation's share, under 0.001 degree, left out).
    return altitudeAtSidereal(ra, dec, ln_get_mean_sidereal_time(julianDay(time)) * 15);
}

double SkyTrack::altitudeAtSidereal(double ra, double dec, double sidereal) const
{
    const double hourAngle = (sidereal + m_site.longitude - ra) * Degree;
    const double d = dec * Degree;
    return std::asin(
               m_sinLatitude * std::sin(d) + m_cosLatitude * std::cos(d) * std::cos(hourAngle)) /
        Degree;
}

double SkyTrack::sunAltitude(double time) const
{
    const SkyNode n = m_ephemeris->at(time);
    return altitude(n.sunRa, n.sunDec, time);
}

double SkyTrack::moonAltitude(double time) const
{
    const SkyNode n = m_ephemeris->at(time);
    return topocentricMoonAltitude(altitude(n.moonRa, n.moonDec, time), n.moonDistance);
}

void SkyTrack::altitudes(double time, double& sun, double& moon) const
{
    const SkyNode n = m_ephemeris->at(time);
    const double sidereal = ln_get_mean_sidereal_time(julianDay(time)) * 15;
    sun = altitudeAtSidereal(n.sunRa, n.sunDec, sidereal);
    moon =
        topocentricMoonAltitude(altitudeAtSidereal(n.moonRa, n.moonDec, sidereal), n.moonDistance);
}

double SkyTrack::moonIllumination(double time) const
{
    // Every 6 h from an hour before the span's first whole hour, far enough to cover it.
    const double first = std::floor(m_start / 3600) * 3600 - 3600;
    if (m_illumination.empty()) {
        const double span = (std::ceil((m_end - first) / 3600) + 2) * 3600;
        const auto count = static_cast<std::size_t>(std::ceil(span / IlluminationStep)) + 1;
        const std::lock_guard<std::mutex> lock(libnovaLock);
        for (std::size_t i = 0; i < count; ++i)
            m_illumination.push_back(
                ln_get_lunar_disk(julianDay(first + double(i) * IlluminationStep)));
    }
    const double at = std::clamp(
        (time - first) / IlluminationStep, 0.0, double(m_illumination.size() - 1) - 1e-9);
    const auto i = static_cast<std::size_t>(at);
    if (i + 1 >= m_illumination.size())
        return m_illumination.back();
    const double f = at - double(i);
    return m_illumination[i] + f * (m_illumination[i + 1] - m_illumination[i]);
}

double SkyTrack::crossing(bool moon, double start, double end, double altitude, bool falling) const
{
    const auto altitudeAt = [&](double t) { return moon ? moonAltitude(t) : sunAltitude(t); };
    double t0 = start;
    double a0 = altitudeAt(t0) - altitude;
    while (t0 < end) {
        const double t1 = std::min(t0 + ScanStep, end);
        const double a1 = altitudeAt(t1) - altitude;
        if (falling ? (a0 > 0 && a1 <= 0) : (a0 <= 0 && a1 > 0)) {
            double lo = t0, hi = t1;
            while (hi - lo > Resolution) {
                const double mid = (lo + hi) / 2;
                const bool above = altitudeAt(mid) - altitude > 0;
                // Keep the side before the crossing where the altitude is as it was at t0.
                if (above == falling)
                    lo = mid;
                else
                    hi = mid;
            }
            return (lo + hi) / 2;
        }
        t0 = t1;
        a0 = a1;
    }
    return -1;
}

double SkyTrack::sunCrossing(double start, double end, double altitude, bool falling) const
{
    return crossing(false, start, end, altitude, falling);
}

double SkyTrack::moonCrossing(double start, double end, double altitude, bool falling) const
{
    return crossing(true, start, end, altitude, falling);
}

std::vector<PhaseSpan> SkyTrack::phases(double start, double end) const
{
    std::vector<PhaseSpan> spans;
    if (!(end > start))
        return spans;
    double from = start;
    const SkyPhase last = scanChanges(
        start, end, PhaseBounds, FastestAltitudeRate, [this](double t) { return sunAltitude(t); },
        phaseOf,
        [&](double at, SkyPhase before) {
            spans.push_back({ { from, at }, before });
            from = at;
        });
    spans.push_back({ { from, end }, last });
    return spans;
}

template <class Height>
std::vector<TimeSpan> SkyTrack::spansAbove(
    double start, double end, double bound, double rate, Height height) const
{
    // Scanned every ScanStep, skipping ahead where the height cannot reach the bound at `rate`
    // degrees a second, each crossing halved down to the resolution.
    std::vector<TimeSpan> spans;
    if (!(end > start))
        return spans;
    const double bounds[] = { bound };
    double from = start;
    const bool above = scanChanges(
        start, end, bounds, rate, height, [bound](double h) { return h > bound; },
        [&](double at, bool wasAbove) {
            if (wasAbove)
                spans.push_back({ from, at });
            from = at;
        });
    if (above)
        spans.push_back({ from, end });
    return spans;
}

std::vector<TimeSpan> SkyTrack::moonUpSpans(double start, double end) const
{
    return moonSpansAbove(start, end, MoonHorizonAltitude);
}

std::vector<TimeSpan> SkyTrack::sunSpansAbove(double start, double end, double altitude) const
{
    return spansAbove(
        start, end, altitude, FastestAltitudeRate, [this](double t) { return sunAltitude(t); });
}

std::vector<TimeSpan> SkyTrack::moonSpansAbove(double start, double end, double altitude) const
{
    return spansAbove(
        start, end, altitude, FastestAltitudeRate, [this](double t) { return moonAltitude(t); });
}

double SkyTrack::zenithGalacticLatitude(double time) const
{
    if (!m_hasPole) {
        // The pole is J2000's; the zenith is on the equator of the date (the sidereal time), so
        // the pole is precessed to it: 0.3 degree by 2024, more than the figure's precision.
        ln_gal_posn pole {};
        pole.l = 0;
        pole.b = 90;
        ln_equ_posn j2000 {};
        ln_equ_posn ofDate {};
        {
            const std::lock_guard<std::mutex> lock(libnovaLock);
            ln_get_equ2000_from_gal(&pole, &j2000);
            ln_get_equ_prec(&j2000, julianDay((m_start + m_end) / 2), &ofDate);
        }
        m_poleRa = ofDate.ra;
        m_sinPoleDec = std::sin(ofDate.dec * Degree);
        m_cosPoleDec = std::cos(ofDate.dec * Degree);
        m_hasPole = true;
    }
    const double sidereal = ln_get_mean_sidereal_time(julianDay(time)) * 15 + m_site.longitude;
    const double sinB = m_sinLatitude * m_sinPoleDec +
        m_cosLatitude * m_cosPoleDec * std::cos((sidereal - m_poleRa) * Degree);
    return std::asin(std::clamp(sinB, -1.0, 1.0)) / Degree;
}

std::vector<TimeSpan> SkyTrack::milkyWaySpans(double start, double end, double latitude) const
{
    // The zenith moves against the sky at 15 degrees an hour at most.
    constexpr double ZenithRate = 360.0 / 86164.0;
    return spansAbove(start, end, -latitude, ZenithRate,
        [this](double t) { return -std::abs(zenithGalacticLatitude(t)); });
}

} // namespace kyrane
