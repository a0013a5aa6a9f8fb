// The galactic latitude of the zenith against an independent reduction (astropy's, from
// Debian's python3-astropy, installed here when it is missing) over a grid of sites and times;
// and the spans of the Milky Way overhead against the figure they are found on.

#include "sky.h"
#include "timemodel.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

using namespace kyrane;

namespace {

// The zenith of each (latitude, longitude, seconds since the epoch) in galactic coordinates,
// one "latitude longitude seconds b" line each. IERS tables are not fetched: the bundled ones,
// and past their end the predictions astropy degrades to, are far within the tolerance.
const char* const Script = R"(
import sys, warnings
warnings.simplefilter('ignore')
from astropy.utils import iers
iers.conf.auto_download = False
iers.conf.iers_degraded_accuracy = 'ignore'
from astropy.coordinates import EarthLocation, AltAz, SkyCoord, Galactic
from astropy.time import Time
import astropy.units as u
rows = [[float(x) for x in line.split()] for line in sys.stdin if line.strip()]
lat = [r[0] for r in rows] * u.deg
lon = [r[1] for r in rows] * u.deg
site = EarthLocation.from_geodetic(lon, lat, 0 * u.m)
when = Time([r[2] for r in rows], format='unix', scale='utc')
zenith = SkyCoord(alt=[90] * len(rows) * u.deg, az=[0] * len(rows) * u.deg,
                  frame=AltAz(obstime=when, location=site))
for r, b in zip(rows, zenith.transform_to(Galactic()).b.deg):
    print(r[0], r[1], r[2], b)
)";

// Debian's own interpreter, which the package installs into (not one ahead of it on the path).
#define Python "/usr/bin/python3"

bool haveAstropy()
{
    return std::system(Python " -c 'import astropy' >/dev/null 2>&1") == 0;
}

// Installs python3-astropy when it is missing (as root, or through sudo without a password).
bool ensureAstropy()
{
    if (haveAstropy())
        return true;
    std::system("(command -v sudo >/dev/null && [ \"$(id -u)\" -ne 0 ] && S=\"sudo -n\"; "
                "DEBIAN_FRONTEND=noninteractive $S apt-get install -y -qq --no-install-recommends "
                "python3-astropy) >/dev/null 2>&1");
    return haveAstropy();
}

struct Point {
    double latitude, longitude, seconds, b;
};

} // namespace

TEST(Galactic, ZenithLatitudeMatchesAnIndependentReductionOverSitesAndTimes)
{
    ASSERT_TRUE(ensureAstropy()) << "python3-astropy is needed and could not be installed";
    std::ostringstream grid;
    for (const double latitude : { -70.0, -33.9, 0.0, 28.8, 43.3, 64.1 })
        for (const double longitude : { -155.5, -70.4, 5.4, 151.2 })
            for (const int year : { 2001, 2013, 2026, 2034 })
                for (const int hour : { 0, 5, 11, 17, 22 }) {
                    const double t =
                        double(daysFromCivil(year, 1 + (hour * 7) % 12, 3 + hour)) * 86400 +
                        hour * 3600.0 + 1234;
                    grid << latitude << ' ' << longitude << ' ' << std::fixed << t << '\n';
                }
    char input[] = "/tmp/kyrane-galactic-XXXXXX";
    const int fd = mkstemp(input);
    ASSERT_GE(fd, 0);
    FILE* in = fdopen(fd, "w");
    std::fputs(grid.str().c_str(), in);
    std::fclose(in);
    char script[] = "/tmp/kyrane-galactic-py-XXXXXX";
    const int sfd = mkstemp(script);
    ASSERT_GE(sfd, 0);
    FILE* s = fdopen(sfd, "w");
    std::fputs(Script, s);
    std::fclose(s);
    FILE* out = popen((Python " " + std::string(script) + " < " + input).c_str(), "r");
    ASSERT_NE(out, nullptr);
    std::vector<Point> points;
    Point p {};
    while (std::fscanf(out, "%lf %lf %lf %lf", &p.latitude, &p.longitude, &p.seconds, &p.b) == 4)
        points.push_back(p);
    EXPECT_EQ(pclose(out), 0);
    std::remove(input);
    std::remove(script);
    ASSERT_EQ(points.size(), 6u * 4 * 4 * 5);

    double worst = 0;
    for (const Point& q : points) {
        const SkyTrack sky({ q.latitude, q.longitude, 0 }, q.seconds - 3600, q.seconds + 3600);
        const double b = sky.zenithGalacticLatitude(q.seconds);
        EXPECT_NEAR(b, q.b, 0.05) << q.latitude << ' ' << q.longitude << ' ' << q.seconds;
        worst = std::max(worst, std::abs(b - q.b));
    }
    std::printf("worst difference %.4f degree\n", worst);
}

TEST(Galactic, MilkyWaySpansHoldTheInstantsWithinTheLatitude)
{
    // A winter night at 43 N: the Milky Way crosses the zenith in the evening.
    const double start = double(daysFromCivil(2025, 1, 15)) * 86400 + 17 * 3600;
    const double end = start + 14 * 3600;
    const SkyTrack sky({ 43.3, 5.4, 0 }, start, end);
    const std::vector<TimeSpan> spans = sky.milkyWaySpans(start, end, 20);
    ASSERT_FALSE(spans.empty());
    for (double t = start; t <= end; t += 60) {
        bool inside = false;
        for (const TimeSpan& span : spans)
            inside = inside || (t >= span.start && t <= span.end);
        const double b = sky.zenithGalacticLatitude(t);
        if (std::abs(std::abs(b) - 20) > 0.01) {
            EXPECT_EQ(inside, std::abs(b) < 20) << isoUtc(std::int64_t(t * 100)) << " b " << b;
        }
    }
}
