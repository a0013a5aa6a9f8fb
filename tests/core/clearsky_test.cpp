// The clear-sky flag: its running sums against a line fitted afresh to every window, synthetic
// clear and cloudy nights at the photometer's cadences, and the stream deciding each measure as
// soon as its window is filled.

#include "clearsky.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

using namespace kyrane;

namespace {

constexpr double Pi = 3.14159265358979323846;

// A night of measures every `cadence` seconds from 19:00 to 07:00 (seconds of a date in 2025,
// so the times are as large as the epoch's): twilight brightening the sky at both ends, a
// constant 21.2 mag/arcsec^2 in between, and noise of `noise` mag.
struct SyntheticNight {
    std::vector<double> seconds;
    std::vector<double> msas;
    double darkFrom = 0; // the dark part: the twilight's share is below a thousandth of a mag
    double darkTo = 0;
};

double gaussian(std::uint64_t& state)
{
    const auto uniform = [&state] {
        state = state * 6364136223846793005ULL + 1442695040888963407ULL;
        return (double(state >> 11) + 0.5) / 9007199254740992.0;
    };
    return std::sqrt(-2 * std::log(uniform())) * std::cos(2 * Pi * uniform());
}

SyntheticNight syntheticNight(double cadence, double noise, std::uint64_t seed = 7)
{
    SyntheticNight n;
    const double start = 1'750'000'000.0 + 19 * 3600.0;
    const double hours = 12;
    // Twilight: the sky 8 mag brighter at the ends, fading with a scale of 25 minutes.
    const auto twilight = [&](double t) {
        const double fromEvening = t - start;
        const double toMorning = start + hours * 3600 - t;
        return 8 * (std::exp(-fromEvening / 1500) + std::exp(-toMorning / 1500));
    };
    for (double t = start; t < start + hours * 3600; t += cadence) {
        n.seconds.push_back(t);
        n.msas.push_back(21.2 - twilight(t) + noise * gaussian(seed));
    }
    n.darkFrom = start + 3 * 3600;
    n.darkTo = start + (hours - 3) * 3600;
    return n;
}

// The residual of measure `i` by a line fitted afresh to its window, in plain sums.
double directResidual(const std::vector<double>& seconds, const std::vector<double>& msas,
    std::size_t i, const ClearSkySettings& s)
{
    if (std::isnan(msas[i]))
        return NoResidual;
    const double half = s.windowSeconds / 2;
    std::vector<double> x, y;
    for (std::size_t j = 0; j < seconds.size(); ++j) {
        if (seconds[j] >= seconds[i] - half && seconds[j] < seconds[i] + half &&
            !std::isnan(msas[j])) {
            x.push_back(seconds[j] - seconds[i]);
            y.push_back(msas[j]);
        }
    }
    if (x.size() < s.minimumMeasures)
        return NoResidual;
    const double n = double(x.size());
    double mx = 0, my = 0;
    for (std::size_t k = 0; k < x.size(); ++k) {
        mx += x[k] / n;
        my += y[k] / n;
    }
    double sxx = 0, sxy = 0;
    for (std::size_t k = 0; k < x.size(); ++k) {
        sxx += (x[k] - mx) * (x[k] - mx);
        sxy += (x[k] - mx) * (y[k] - my);
    }
    const double slope = sxx > 0 ? sxy / sxx : 0;
    double sum = 0;
    for (std::size_t k = 0; k < x.size(); ++k) {
        const double r = y[k] - my - slope * (x[k] - mx);
        sum += r * r;
    }
    return sum / n * s.referenceMeasures;
}

} // namespace

TEST(ClearSky, RunningSumsGiveTheResidualsOfALineFittedToEveryWindow)
{
    // A night with holes in it, measures without a figure and a clock that stops for a while:
    // windows of every fill, at both ends too.
    SyntheticNight night = syntheticNight(37, 0.02);
    for (std::size_t i = 0; i < night.msas.size(); ++i) {
        if (i % 41 == 3)
            night.msas[i] = std::nan(""); // a 0 or a saturated value
        if (i >= 400 && i < 500)
            night.seconds[i] = night.seconds[400]; // many measures at one instant
        if (i >= 500)
            night.seconds[i] += 4000; // an hour's hole
        if (i >= 700 && i < 760)
            night.msas[i] -= 0.5 * std::sin(double(i - 700) / 60 * Pi); // a cloud
    }
    const struct {
        std::string name;
        ClearSkySettings settings;
    } cases[] = {
        { "defaults", {} },
        { "a 30-minute window", { 1800, 0.009, 18, 3 } },
        { "at least 10 measures", { 5400, 0.009, 18, 10 } },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<double> r = windowResiduals(night.seconds, night.msas, c.settings);
        ASSERT_EQ(r.size(), night.seconds.size());
        for (std::size_t i = 0; i < r.size(); ++i) {
            const double want = directResidual(night.seconds, night.msas, i, c.settings);
            if (std::isnan(want)) {
                EXPECT_TRUE(std::isnan(r[i])) << "measure " << i;
                continue;
            }
            EXPECT_NEAR(r[i], want, 1e-9 + 1e-9 * want) << "measure " << i;
        }
    }
}

TEST(ClearSky, AClearNightIsClearEverywhereInTheDarkAndCloudsAreFlaggedAtEveryCadence)
{
    for (const double cadence : { 1.0, 60.0, 300.0 }) {
        SCOPED_TRACE("one measure every " + std::to_string(cadence) + " s");
        const SyntheticNight clear = syntheticNight(cadence, 0.01);
        const std::vector<double> r = windowResiduals(clear.seconds, clear.msas);
        std::size_t dark = 0;
        for (std::size_t i = 0; i < r.size(); ++i) {
            if (clear.seconds[i] < clear.darkFrom || clear.seconds[i] >= clear.darkTo)
                continue;
            ++dark;
            EXPECT_TRUE(isClear(r[i])) << "measure " << i << ": " << r[i];
        }
        EXPECT_GT(dark, 0u);

        // Clouds: passages of 0.3 mag over 20 minutes, darker (a pristine sky) and brighter (a
        // polluted one), at 02:00 and 03:30.
        for (const double sign : { -1.0, 1.0 }) {
            SCOPED_TRACE(sign < 0 ? "brighter under clouds" : "darker under clouds");
            SyntheticNight cloudy = clear;
            const double passages[] = { cloudy.darkFrom + 4 * 3600, cloudy.darkFrom + 5.5 * 3600 };
            for (std::size_t i = 0; i < cloudy.seconds.size(); ++i)
                for (const double p : passages)
                    if (const double f = (cloudy.seconds[i] - p) / 1200; f >= 0 && f < 1)
                        cloudy.msas[i] += sign * 0.3 * std::sin(f * Pi);
            const std::vector<double> flags = windowResiduals(cloudy.seconds, cloudy.msas);
            for (std::size_t i = 0; i < flags.size(); ++i) {
                const double t = cloudy.seconds[i];
                if (t < cloudy.darkFrom || t >= cloudy.darkTo)
                    continue;
                bool under = false, reached = false;
                for (const double p : passages) {
                    under = under || (t >= p && t < p + 1200);
                    // Within half a window of the passage: the window holds some of it.
                    reached = reached || (t >= p - 2700 && t < p + 1200 + 2700);
                }
                if (under) {
                    EXPECT_FALSE(isClear(flags[i])) << "measure " << i << ": " << flags[i];
                }
                if (!reached) {
                    EXPECT_TRUE(isClear(flags[i])) << "measure " << i << ": " << flags[i];
                }
            }
        }
    }
}

TEST(ClearSky, TheStreamDecidesEachMeasureAsSoonAsItsWindowIsFilled)
{
    SyntheticNight night = syntheticNight(20, 0.01);
    night.msas[100] = std::nan("");
    // A clock set back by ten minutes halfway: the windows start again from there.
    const std::size_t back = night.seconds.size() / 2;
    for (std::size_t i = back; i < night.seconds.size(); ++i)
        night.seconds[i] -= 600;

    ClearSkyStream stream;
    std::vector<double> live(night.seconds.size(), -1);
    std::vector<std::size_t> decidedAt(night.seconds.size(), 0); // measures added by then
    std::size_t added = 0;
    const auto hand = [&](std::size_t i, double r) {
        live[i] = r;
        decidedAt[i] = added;
    };
    for (std::size_t i = 0; i < night.seconds.size(); ++i) {
        ++added;
        stream.add(night.seconds[i], night.msas[i], hand);
    }
    ++added;
    stream.finish(hand);

    // The night's halves as files read whole: the same residuals.
    const auto half = [&](std::size_t from, std::size_t to) {
        return windowResiduals(std::vector<double>(night.seconds.begin() + std::ptrdiff_t(from),
                                   night.seconds.begin() + std::ptrdiff_t(to)),
            std::vector<double>(night.msas.begin() + std::ptrdiff_t(from),
                night.msas.begin() + std::ptrdiff_t(to)));
    };
    std::vector<double> file = half(0, back);
    const std::vector<double> second = half(back, night.seconds.size());
    file.insert(file.end(), second.begin(), second.end());
    ASSERT_EQ(file.size(), live.size());
    for (std::size_t i = 0; i < live.size(); ++i) {
        if (std::isnan(file[i]))
            EXPECT_TRUE(std::isnan(live[i])) << "measure " << i;
        else
            EXPECT_EQ(live[i], file[i]) << "measure " << i;
        // Decided by the first measure 45 minutes on (or the time falling back, or the end).
        const double t = night.seconds[i];
        std::size_t by = i + 1;
        while (by < night.seconds.size() && night.seconds[by] < t + 2700 &&
            night.seconds[by] >= night.seconds[by - 1])
            ++by;
        EXPECT_EQ(decidedAt[i], by + 1) << "measure " << i;
    }
    EXPECT_TRUE(std::isnan(live[100]));
    EXPECT_FALSE(isClear(live[100]));
}
