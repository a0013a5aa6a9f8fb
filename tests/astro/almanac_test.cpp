// Sun and moon events found on the altitudes the charts and statistics use, against almanac
// figures to the minute.

#include "sky.h"
#include "timemodel.h"

#include <gtest/gtest.h>
#include <libnova/libnova.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>

using namespace kyrane;

namespace {

// Seconds since the epoch of a UTC date and time.
double utc(int y, int mo, int d, int h, int mi, int s = 0)
{
    return double(daysFromCivil(y, mo, d)) * 86400.0 + h * 3600 + mi * 60 + s;
}

std::string text(double seconds)
{
    return seconds < 0 ? std::string("none") : isoUtc(std::int64_t(std::llround(seconds * 100)));
}

// libnova's own figures for the moon at `time` from `site`: its altitude seen from the ground
// (libnova's parallax: an ellipsoid earth, the site's height) and from the earth's centre,
// degrees. `precision` truncates the lunar series (0: the whole of it).
struct FullMoon {
    double seen;
    double centre;
};
FullMoon libnovaMoon(const Site& site, double time, double precision)
{
    const double jd = time / 86400.0 + 2440587.5;
    ln_equ_posn j2000 {}, geocentric {}, shift {};
    ln_get_lunar_equ_coords_prec(jd, &j2000, precision);
    ln_get_equ_prec(&j2000, jd, &geocentric);
    ln_lnlat_posn observer { site.longitude, site.latitude };
    ln_get_parallax(&geocentric, ln_get_lunar_earth_dist(jd) / 149597870.7, &observer,
        site.altitude, jd, &shift);
    ln_equ_posn topocentric { geocentric.ra + shift.ra, geocentric.dec + shift.dec };
    ln_hrz_posn seen {}, centre {};
    ln_get_hrz_from_equ(&topocentric, &observer, jd, &seen);
    ln_get_hrz_from_equ(&geocentric, &observer, jd, &centre);
    return { seen.alt, centre.alt };
}

struct AlmanacCase {
    const char* source;
    Site site;
    double searchFrom; // the events are the first ones after this
    double sunset;
    double endOfAstronomicalTwilight;
    double moonrise;
};

} // namespace

TEST(Almanac, SunsetTwilightAndMoonriseToTheMinute)
{
    const AlmanacCase cases[] = {
        // Atlanta (33.8 N, 84.4 W), 6 September 2009. Sunset 7:56 p.m. EDT and moonrise 8:44 p.m.
        // EDT as the Naval Observatory's table gives them; end of astronomical twilight from the
        // same conventions computed with a second ephemeris (01:21:27).
        { "Atlanta 2009-09-06", { 33.8, -84.4, 0 }, utc(2009, 9, 6, 17, 0), utc(2009, 9, 6, 23, 56),
            utc(2009, 9, 7, 1, 21, 27), utc(2009, 9, 7, 0, 44) },
        // Sydney (33.87 S, 151.21 E), 21 June 2024, winter solstice, nearly full moon: figures of
        // a second ephemeris with the Naval Observatory's conventions (sunset 06:53:53, end of
        // astronomical twilight 08:23:22, moonrise 05:49:52 UTC).
        { "Sydney 2024-06-21", { -33.87, 151.21, 0 }, utc(2024, 6, 21, 0, 0),
            utc(2024, 6, 21, 6, 53, 53), utc(2024, 6, 21, 8, 23, 22), utc(2024, 6, 21, 5, 49, 52) },
    };
    for (const AlmanacCase& c : cases) {
        const double to = c.searchFrom + 86400;
        const SkyTrack sky(c.site, c.searchFrom, to);
        const double sunset = sky.sunCrossing(c.searchFrom, to, SunsetAltitude, true);
        const double dark = sky.sunCrossing(c.searchFrom, to, AstronomicalAltitude, true);
        const double moonrise = sky.moonCrossing(c.searchFrom, to, MoonHorizonAltitude, false);
        EXPECT_NEAR(sunset, c.sunset, 60) << c.source << ": sunset " << text(sunset);
        EXPECT_NEAR(dark, c.endOfAstronomicalTwilight, 60)
            << c.source << ": end of astronomical twilight " << text(dark);
        EXPECT_NEAR(moonrise, c.moonrise, 60) << c.source << ": moonrise " << text(moonrise);
    }
}

TEST(Almanac, PhasesFollowEachOtherThroughTheNight)
{
    // Atlanta's evening: day, then civil, nautical, astronomical twilight, then night, each span
    // starting where the previous ends, the last one starting at the end of twilight.
    const Site atlanta { 33.8, -84.4, 0 };
    const double from = utc(2009, 9, 6, 22, 0);
    const double to = utc(2009, 9, 7, 4, 0);
    const SkyTrack sky(atlanta, from, to);
    const auto phases = sky.phases(from, to);
    ASSERT_EQ(phases.size(), 5u);
    const SkyPhase order[] = { SkyPhase::Day, SkyPhase::Civil, SkyPhase::Nautical,
        SkyPhase::Astronomical, SkyPhase::Night };
    for (std::size_t i = 0; i < phases.size(); ++i) {
        EXPECT_EQ(phases[i].phase, order[i]) << i;
        if (i > 0) {
            EXPECT_EQ(phases[i].span.start, phases[i - 1].span.end);
        }
    }
    EXPECT_NEAR(phases[1].span.start, utc(2009, 9, 6, 23, 56), 60);
    EXPECT_NEAR(phases[4].span.start, utc(2009, 9, 7, 1, 21, 27), 60);
    EXPECT_EQ(phases[4].span.end, to);

    // The moon rises at 00:44 and stays up to the end.
    const auto moon = sky.moonUpSpans(from, to);
    ASSERT_EQ(moon.size(), 1u);
    EXPECT_NEAR(moon[0].start, utc(2009, 9, 7, 0, 44), 60);
    EXPECT_EQ(moon[0].end, to);
    // Two days after full moon (4 September 2009): still nearly full.
    EXPECT_GT(sky.moonIllumination(from), 0.9);
    EXPECT_LT(sky.moonIllumination(from), 1.0);
}

TEST(Almanac, NoPhaseOrMoonriseIsMissedBetweenTheScansSteps)
{
    // The scans pass over the steps where the last altitude read was far from every bound. At
    // every two minutes of the span (the scan's own steps) the phase and the moon must still be
    // those of the span that holds the instant. The cases graze the bounds: the sun of a
    // summer night far north hovering near -6 and -12 degrees, the moon near its standstill
    // skimming the horizon, a tropical site where both climb steeply.
    const struct {
        const char* name;
        Site site;
        double from;
    } cases[] = {
        { "Tromso in August", { 69.65, 18.96, 10 }, utc(2025, 8, 8, 0, 0) },
        { "Edinburgh midsummer", { 55.95, -3.19, 50 }, utc(2025, 6, 19, 12, 0) },
        { "Helsinki, moon at its standstill", { 60.17, 24.94, 0 }, utc(2025, 1, 10, 0, 0) },
        { "Quito", { -0.22, -78.51, 2850 }, utc(2060, 9, 1, 0, 0) },
        { "Atlanta", { 33.8, -84.4, 0 }, utc(2009, 9, 6, 12, 0) },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const double to = c.from + 4 * 86400;
        const SkyTrack sky(c.site, c.from, to);
        const std::vector<PhaseSpan> phases = sky.phases(c.from, to);
        const std::vector<TimeSpan> moon = sky.moonUpSpans(c.from, to);
        std::size_t p = 0;
        for (double t = c.from; t < to; t += 120) {
            while (p + 1 < phases.size() && phases[p].span.end <= t)
                ++p;
            EXPECT_EQ(phases[p].phase, phaseOf(sky.sunAltitude(t))) << text(t);
            const bool up = std::any_of(moon.begin(), moon.end(),
                [t](const TimeSpan& m) { return t >= m.start && t < m.end; });
            EXPECT_EQ(up, sky.moonUp(t)) << text(t);
        }
        EXPECT_GT(phases.size(), 1u);
        EXPECT_FALSE(moon.empty());
    }
}

TEST(Almanac, TheMoonsAltitudeIsSeenFromTheGround)
{
    // libnova's own parallax (an ellipsoid earth, the site's height) against the track's, at
    // sites and times from the horizon to the zenith: the two agree to a hundredth of a degree,
    // and near the horizon both are most of a degree below the geocentric altitude.
    const struct {
        Site site;
        double time;
    } cases[] = {
        { { 33.8, -84.4, 320 }, utc(2009, 9, 7, 0, 44) }, // Atlanta, moonrise
        { { -33.87, 151.21, 0 }, utc(2024, 6, 21, 12, 0) }, // Sydney, moon high
        { { 64.1, -21.9, 50 }, utc(2017, 1, 10, 3, 30) }, // Reykjavik
        { { 0.0, 0.0, 2000 }, utc(2020, 3, 9, 18, 10) }, // the equator, full moon rising
    };
    for (const auto& c : cases) {
        const SkyTrack sky(c.site, c.time - 3600, c.time + 3600);
        const FullMoon full = libnovaMoon(c.site, c.time, 1e-5);
        EXPECT_NEAR(sky.moonAltitude(c.time), full.seen, 0.01) << text(c.time);
        if (std::abs(full.centre) < 10) {
            EXPECT_GT(full.centre - sky.moonAltitude(c.time), 0.8) << text(c.time);
        }
    }
}

TEST(Almanac, TheSeasonSkyHoldsToLibnovasFullComputation)
{
    // Sites from the arctic to the southern tropics and dates from 1999 to 2099, every 97 minutes
    // over three days each: the season's ephemeris (daily nodes), a single night's track (hourly
    // nodes) and libnova's full computation (the whole lunar series, the general transform with
    // the nutation, the parallax on an ellipsoid). The season and the night agree to within a
    // hundred-thousandth of a degree (the same boundaries of the dark hours); both stay within
    // 0.05 degree of the full sun and 0.3 degree of the full moon (in fact a few thousandths).
    // The charts' coarser ephemeris stays within a hundredth of a degree of the full one.
    const struct {
        const char* name;
        Site site;
        double from;
    } cases[] = {
        { "Marseille 2025", { 43.29, 5.39, 60 }, utc(2025, 6, 1, 0, 0) },
        { "Sydney 2024", { -33.87, 151.21, 0 }, utc(2024, 12, 30, 0, 0) },
        { "Tromso 1999", { 69.65, 18.96, 10 }, utc(1999, 3, 20, 0, 0) },
        { "Quito 2060", { -0.22, -78.51, 2850 }, utc(2060, 9, 1, 0, 0) },
        { "Hawaii 2099", { 19.82, -155.47, 4200 }, utc(2099, 11, 15, 0, 0) },
    };
    double worstSun = 0, worstMoon = 0, worstSeason = 0, worstChartSun = 0, worstChartMoon = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const double to = c.from + 3 * 86400;
        SeasonEphemeris season;
        const SkyTrack seasonSky(c.site, c.from, to, &season.hourly());
        SeasonEphemeris chart(ChartMoonStep, ChartSunStep);
        const SkyTrack chartSky(c.site, c.from, to, &chart.hourly());
        const SkyTrack nightSky(c.site, c.from, to);
        for (double t = c.from; t <= to; t += 97 * 60) {
            const double jd = t / 86400.0 + 2440587.5;
            ln_lnlat_posn observer { c.site.longitude, c.site.latitude };
            ln_equ_posn j2000 {}, sun {};
            ln_get_solar_equ_coords(jd, &j2000);
            ln_get_equ_prec(&j2000, jd, &sun);
            ln_hrz_posn sunFull {};
            ln_get_hrz_from_equ(&sun, &observer, jd, &sunFull);
            const double moonFull = libnovaMoon(c.site, t, 0).seen;
            const double sunSeason = seasonSky.sunAltitude(t);
            const double moonSeason = seasonSky.moonAltitude(t);
            worstSun = std::max(worstSun, std::abs(sunSeason - sunFull.alt));
            worstMoon = std::max(worstMoon, std::abs(moonSeason - moonFull));
            worstSeason = std::max({ worstSeason, std::abs(sunSeason - nightSky.sunAltitude(t)),
                std::abs(moonSeason - nightSky.moonAltitude(t)) });
            EXPECT_NEAR(sunSeason, sunFull.alt, 0.05) << text(t);
            EXPECT_NEAR(moonSeason, moonFull, 0.3) << text(t);
            EXPECT_NEAR(moonSeason, nightSky.moonAltitude(t), 3e-4) << text(t);
            EXPECT_NEAR(sunSeason, nightSky.sunAltitude(t), 1e-5) << text(t);
            double chartSun = 0, chartMoon = 0;
            chartSky.altitudes(t, chartSun, chartMoon);
            EXPECT_DOUBLE_EQ(chartSun, chartSky.sunAltitude(t)) << text(t);
            EXPECT_DOUBLE_EQ(chartMoon, chartSky.moonAltitude(t)) << text(t);
            worstChartSun = std::max(worstChartSun, std::abs(chartSun - sunFull.alt));
            worstChartMoon = std::max(worstChartMoon, std::abs(chartMoon - moonFull));
            EXPECT_NEAR(chartSun, sunFull.alt, 0.001) << text(t);
            EXPECT_NEAR(chartMoon, moonFull, 0.01) << text(t);
        }
    }
    RecordProperty("worst_sun_degrees", std::to_string(worstSun));
    RecordProperty("worst_moon_degrees", std::to_string(worstMoon));
    RecordProperty("worst_season_against_night_degrees", std::to_string(worstSeason));
    RecordProperty("worst_chart_sun_degrees", std::to_string(worstChartSun));
    RecordProperty("worst_chart_moon_degrees", std::to_string(worstChartMoon));
    std::printf("worst: sun %.5f, moon %.5f, season against night %.7f, chart sun %.5f, chart moon "
                "%.5f degree\n",
        worstSun, worstMoon, worstSeason, worstChartSun, worstChartMoon);
}
