#include "sky.h"

#include <libnova/lunar.h>
#include <libnova/precession.h>
#include <libnova/solar.h>
#include <libnova/transform.h>

#include <algorithm>
#include <cmath>

namespace kyrane {

namespace {

constexpr double NodeStep = 3600; // seconds between ephemeris nodes
constexpr double IlluminationStep = 6 * 3600; // seconds between illumination nodes
constexpr double ScanStep = 120; // seconds between altitudes examined for a crossing
constexpr double Resolution = 0.5; // seconds to which a crossing is refined
// Truncation of the lunar series, radians: 1e-5 keeps the moon within 0.001 degree at a fiftieth
// of the cost of the full series.
constexpr double LunarPrecision = 1e-5;

double julianDay(double unixSeconds)
{
    return unixSeconds / 86400.0 + 2440587.5;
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

SkyNode nodeAt(std::int64_t index)
{
    const double jd = julianDay(double(index) * NodeStep);
    // libnova gives both bodies on the J2000 equator, while the horizon is reckoned from the
    // equinox of the day: precessed to it (0.3 degree by 2024, a minute and a half of sunset).
    ln_equ_posn j2000 {};
    ln_equ_posn sun {};
    ln_equ_posn moon {};
    ln_get_solar_equ_coords(jd, &j2000);
    ln_get_equ_prec(&j2000, jd, &sun);
    ln_get_lunar_equ_coords_prec(jd, &j2000, LunarPrecision);
    ln_get_equ_prec(&j2000, jd, &moon);
    return { sun.ra, sun.dec, moon.ra, moon.dec };
}

} // namespace

const SkyNode& SkyNodeCache::at(std::int64_t index)
{
    const auto found = m_nodes.find(index);
    if (found != m_nodes.end())
        return found->second;
    if (m_nodes.size() >= MaxNodes)
        m_nodes.clear();
    ++m_computed;
    return m_nodes.emplace(index, nodeAt(index)).first->second;
}

SkyTrack::SkyTrack(const Site& site, double start, double end, SkyNodeCache* cache)
    : m_site(site)
{
    if (!(end >= start))
        end = start;
    m_first = std::floor(start / NodeStep) * NodeStep - NodeStep;
    const auto count = static_cast<std::size_t>(std::ceil((end - m_first) / NodeStep)) + 2;
    m_sun.reserve(count);
    m_moon.reserve(count);
    const auto first = static_cast<std::int64_t>(std::llround(m_first / NodeStep));
    for (std::size_t i = 0; i < count; ++i) {
        const std::int64_t index = first + std::int64_t(i);
        const SkyNode n = cache ? cache->at(index) : nodeAt(index);
        m_sun.push_back({ n.sunRa, n.sunDec });
        m_moon.push_back({ n.moonRa, n.moonDec });
    }
}

double SkyTrack::altitudeOf(const std::vector<Node>& nodes, double time) const
{
    const double at = (time - m_first) / NodeStep;
    const auto last = static_cast<double>(nodes.size() - 1);
    const double clamped = std::clamp(at, 0.0, last - 1e-9);
    const auto i = static_cast<std::size_t>(clamped);
    const double f = at - double(i); // may pass 1 outside the covered span: extrapolated
    const Node& a = nodes[i];
    const Node& b = nodes[std::min(i + 1, nodes.size() - 1)];
    double dra = b.ra - a.ra; // the shorter way round through 0/360
    if (dra > 180)
        dra -= 360;
    else if (dra < -180)
        dra += 360;
    ln_equ_posn position { a.ra + f * dra, a.dec + f * (b.dec - a.dec) };
    ln_lnlat_posn observer { m_site.longitude, m_site.latitude };
    ln_hrz_posn horizontal {};
    ln_get_hrz_from_equ(&position, &observer, julianDay(time), &horizontal);
    return horizontal.alt;
}

double SkyTrack::sunAltitude(double time) const
{
    return altitudeOf(m_sun, time);
}

double SkyTrack::moonAltitude(double time) const
{
    return altitudeOf(m_moon, time);
}

double SkyTrack::moonIllumination(double time) const
{
    if (m_illumination.empty()) {
        const double span = double(m_moon.size()) * NodeStep;
        const auto count = static_cast<std::size_t>(std::ceil(span / IlluminationStep)) + 1;
        for (std::size_t i = 0; i < count; ++i)
            m_illumination.push_back(
                ln_get_lunar_disk(julianDay(m_first + double(i) * IlluminationStep)));
    }
    const double at = std::clamp(
        (time - m_first) / IlluminationStep, 0.0, double(m_illumination.size() - 1) - 1e-9);
    const auto i = static_cast<std::size_t>(at);
    if (i + 1 >= m_illumination.size())
        return m_illumination.back();
    const double f = at - double(i);
    return m_illumination[i] + f * (m_illumination[i + 1] - m_illumination[i]);
}

double SkyTrack::crossing(
    const std::vector<Node>& nodes, double start, double end, double altitude, bool falling) const
{
    double t0 = start;
    double a0 = altitudeOf(nodes, t0) - altitude;
    while (t0 < end) {
        const double t1 = std::min(t0 + ScanStep, end);
        const double a1 = altitudeOf(nodes, t1) - altitude;
        if (falling ? (a0 > 0 && a1 <= 0) : (a0 <= 0 && a1 > 0)) {
            double lo = t0, hi = t1;
            while (hi - lo > Resolution) {
                const double mid = (lo + hi) / 2;
                const bool above = altitudeOf(nodes, mid) - altitude > 0;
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
    return crossing(m_sun, start, end, altitude, falling);
}

double SkyTrack::moonCrossing(double start, double end, double altitude, bool falling) const
{
    return crossing(m_moon, start, end, altitude, falling);
}

std::vector<PhaseSpan> SkyTrack::phases(double start, double end) const
{
    std::vector<PhaseSpan> spans;
    if (!(end > start))
        return spans;
    SkyPhase current = phaseOf(sunAltitude(start));
    double from = start;
    double t0 = start;
    while (t0 < end) {
        const double t1 = std::min(t0 + ScanStep, end);
        const SkyPhase next = phaseOf(sunAltitude(t1));
        if (next != current) {
            // The boundary lies in (t0, t1]; the sun moves at most about a degree in a scan
            // step, so one phase change at a time is found by halving.
            double lo = t0, hi = t1;
            while (hi - lo > Resolution) {
                const double mid = (lo + hi) / 2;
                if (phaseOf(sunAltitude(mid)) == current)
                    lo = mid;
                else
                    hi = mid;
            }
            spans.push_back({ { from, hi }, current });
            from = hi;
            current = next;
        }
        t0 = t1;
    }
    spans.push_back({ { from, end }, current });
    return spans;
}

std::vector<TimeSpan> SkyTrack::moonUpSpans(double start, double end) const
{
    std::vector<TimeSpan> spans;
    if (!(end > start))
        return spans;
    bool up = moonUp(start);
    double from = start;
    double t0 = start;
    while (t0 < end) {
        const double t1 = std::min(t0 + ScanStep, end);
        const bool next = moonUp(t1);
        if (next != up) {
            double lo = t0, hi = t1;
            while (hi - lo > Resolution) {
                const double mid = (lo + hi) / 2;
                if (moonUp(mid) == up)
                    lo = mid;
                else
                    hi = mid;
            }
            if (up)
                spans.push_back({ from, hi });
            from = hi;
            up = next;
        }
        t0 = t1;
    }
    if (up)
        spans.push_back({ from, end });
    return spans;
}

} // namespace kyrane
