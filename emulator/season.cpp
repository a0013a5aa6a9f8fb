/*
 * Simulates nights of sky brightness as a photometer would record them and packs them into one
 * memory image. Each night is bounded by the sun's crossings at dusk and dawn, then every measure
 * adds up dark sky, twilight and moonlight, scales the sum for cloud and noise, and becomes a time
 * stamp and a raw count. A season is sized from the sun's times first, so an impossible request
 * fails before a measure is made. The generator's random state runs on from night to night, so the
 * order of calls decides the result.
 */
#include "season.h"

#include "photometer.h"
#include "protocol.h"
#include "sequence.h"
#include "timemodel.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace kyrane::emu {

namespace {

constexpr double Pi = 3.14159265358979323846;
constexpr std::size_t HeaderRecords = HeaderRecordSize / MeasureRecordSize;

// "ddmm" + 5 decimals of the minute (latitude, width 2) or "dddmm" + 5 (longitude, width 3) of
// an angle without its sign, as a sequence header holds it.
std::string headerAngle(double degrees, int width)
{
    // Rounding the whole angle to one integer before splitting it lets minutes that round up to 60
    // carry into the degrees. 43 degrees 17.12345 minutes gives 259712345, split into 43 and
    // 1712345, written "431712345".
    const auto hundredThousandths = std::llround(std::fabs(degrees) * 60 * 100000);
    const long long whole = hundredThousandths / (60 * 100000LL);
    const long long minutes = hundredThousandths % (60 * 100000LL);
    char text[32];
    std::snprintf(text, sizeof text, "%0*lld%07lld", width, whole, minutes);
    return text;
}

} // namespace

// The random state starts from a fixed seed, so equal settings and the same order of calls give
// the same nights again.
NightGenerator::NightGenerator(SeasonSettings settings)
    : m_settings(settings)
{
}

double NightGenerator::uniform()
{
    // A linear congruential step that relies on unsigned wrap-around at 64 bits. Its low bits
    // repeat quickly, so only the top 24 are used, and the result stays below 1.
    m_random = m_random * 6364136223846793005ULL + 1442695040888963407ULL;
    return double(m_random >> 40) / double(1 << 24);
}

bool NightGenerator::span(std::int64_t day, double& start, double& end) const
{
    // From the day's local noon (by the longitude) to the next.
    const double noon = double(day) * 86400 + 43200 - m_settings.site.longitude * 240;
    // The sun moves one degree of longitude in 240 s. Running from noon to noon keeps dusk and the
    // following dawn in one window, even where UTC midnight falls between them.
    const SkyTrack sky(m_settings.site, noon, noon + 86400);
    start = sky.sunCrossing(noon, noon + 86400, CivilAltitude, true);
    end = start < 0 ? -1 : sky.sunCrossing(start, noon + 86400, CivilAltitude, false);
    return start >= 0 && end >= 0;
}

long long NightGenerator::measuresEvery(double start, double end, double every)
{
    // The added one is the measure at the start itself: 36030 s at one every 60 s gives 601. The
    // interval must be above 0.
    return static_cast<long long>((end - start) / every) + 1;
}

bool NightGenerator::night(std::int64_t day, double every, long long measures, GeneratedNight& out)
{
    double start = 0, end = 0;
    if (!span(day, start, end))
        return false;
    const double noon = double(day) * 86400 + 43200 - m_settings.site.longitude * 240;
    const SkyTrack sky(m_settings.site, noon, noon + 86400);
    const double illumination = sky.moonIllumination((start + end) / 2);
    // Altitudes every minute, interpolated between.
    const auto minutes = static_cast<std::size_t>((end - start) / 60) + 2;
    std::vector<double> sun(minutes), moon(minutes);
    for (std::size_t i = 0; i < minutes; ++i) {
        sun[i] = sky.sunAltitude(start + double(i) * 60);
        moon[i] = sky.moonAltitude(start + double(i) * 60);
    }
    out.start = start;
    out.end = end;
    const auto startSecond = static_cast<std::int64_t>(start);
    // West of Greenwich dusk can fall after UTC midnight, so the day is taken from the start and
    // may differ from the argument. The stamps count from this day's midnight.
    out.day = startSecond / 86400;
    out.startSecondOfDay = static_cast<int>(startSecond - out.day * 86400);
    double step = every;
    if (measures > 0)
        step = (end - start) / double(measures);
    else
        measures = measuresEvery(start, end, every);

    // Clouds: three swells of 15 to 60 minutes over one another, the sky brightened by the
    // town's light they reflect, up to about 1.3 magnitudes under a full cover.
    out.cloudy = m_settings.cloudyShare > 0 && uniform() < m_settings.cloudyShare;
    double period[3] = {}, phase[3] = {};
    if (out.cloudy) {
        for (int k = 0; k < 3; ++k) {
            period[k] = 900 + 2700 * uniform();
            phase[k] = 2 * Pi * uniform();
        }
    }

    out.stamps.resize(std::size_t(measures));
    out.values.resize(std::size_t(measures));
    const double fDark = std::pow(10.0, -0.4 * m_settings.darkSky);
    std::uint32_t lastStamp = 0;
    for (long long i = 0; i < measures; ++i) {
        const double t = start + double(i) * step;
        const double at = std::min((t - start) / 60, double(minutes - 1) - 1e-9);
        const auto k = static_cast<std::size_t>(at);
        const double f = at - double(k);
        const double s = sun[k] + f * (sun[k + 1] - sun[k]);
        const double mo = moon[k] + f * (moon[k + 1] - moon[k]);
        double flux = fDark;
        // Twilight from nothing at -18 degrees, brightening 0.8 magnitude a degree: the sky at
        // -6 degrees near 12 mag/arcsec^2, within what the photometer counts.
        if (s > AstronomicalAltitude)
            flux += fDark * (std::pow(10.0, 0.32 * (s - AstronomicalAltitude)) - 1);
        // The test also keeps the square root's argument from going negative while the moon is
        // down.
        if (mo > 0)
            flux += fDark * 25 * illumination * std::sqrt(std::sin(mo * Pi / 180));
        if (out.cloudy) {
            double swell = 0;
            for (int c = 0; c < 3; ++c)
                swell += std::sin(2 * Pi * (t - start) / period[c] + phase[c]);
            flux *= 1 + 2.4 * std::clamp(0.5 + swell / 3, 0.0, 1.0);
        }
        const double noise = 1 + 0.04 * (uniform() - 0.5);
        const double msas = -2.5 * std::log10(flux * noise);
        // With the default settings the dark sky of 21.4 gives 10^(7.5 / 2.5) = 1000. Cloud over
        // the brightest twilight can pass 24 bits, hence the cap on the next line.
        const double raw = std::pow(10.0, (m_settings.zeroPoint - msas) / 2.5);
        auto value = static_cast<std::uint32_t>(std::min(raw, 16777214.0));
        auto stamp = static_cast<std::uint32_t>(std::llround((t - double(out.day) * 86400) * 100));
        // Stamps keep rising and never hold the end or header runs of a memory image.
        stamp = std::max(stamp, i == 0 ? stamp : lastStamp + 1);
        while (holdsEndRun(stamp) || stamp == HeaderMarker)
            ++stamp;
        while (holdsEndRun(value))
            --value;
        out.stamps[std::size_t(i)] = lastStamp = stamp;
        out.values[std::size_t(i)] = value;
    }
    return true;
}

SeasonMemory seasonMemory(int count, std::int64_t lastDay, double every,
    const std::string& identity, const SeasonSettings& settings)
{
    SeasonMemory made;
    NightGenerator generator(settings);
    const std::int64_t firstDay = lastDay - count + 1;
    // The records of each night, from the sun's times alone: the most recent nights that fit
    // are counted before a measure is made.
    std::size_t records = 0;
    int fit = 0;
    for (std::int64_t day = lastDay; day >= firstDay; --day) {
        double start = 0, end = 0;
        if (!generator.span(day, start, end)) {
            made.error =
                "the sun stays above -6 degrees at the site on the evening of " + isoDay(day);
            return made;
        }
        // Uses the same count as night(), so the total matches what is generated later. It only
        // grows, so the fit stops rising once the capacity is passed.
        records += HeaderRecords + std::size_t(NightGenerator::measuresEvery(start, end, every));
        if (records <= std::size_t(MemoryCapacity))
            ++fit;
    }
    if (fit < count) {
        char text[256];
        std::snprintf(text, sizeof text,
            "%d nights at one measure every %g s do not fit in the photometer's memory "
            "(%d records): the %d most recent fit; ask for fewer nights or a longer interval",
            count, every, MemoryCapacity, fit);
        made.error = text;
        return made;
    }
    NightGenerator beforeLast = generator;
    for (std::int64_t day = firstDay; day <= lastDay; ++day) {
        // Keeps the random state from before the last night, so that making it again draws the
        // same clouds.
        if (day == lastDay)
            beforeLast = generator;
        GeneratedNight night;
        // The result needs no test: the counting loop has already found a span for each of these
        // days.
        generator.night(day, every, 0, night);
        made.nights.push_back(std::move(night));
    }
    // The last night takes the measures that fill its last packet, spread over it.
    const std::size_t extra = (RecordsPerPacket - records % RecordsPerPacket) % RecordsPerPacket;
    if (extra > 0 && !made.nights.empty()) {
        GeneratedNight& last = made.nights.back();
        beforeLast.night(lastDay, every,
            static_cast<long long>(last.values.size()) + static_cast<long long>(extra), last);
    }

    const std::string id = headerIdentity(identity);
    const std::string latitude = headerAngle(settings.site.latitude, 2);
    const std::string longitude = headerAngle(settings.site.longitude, 3);
    made.image.reserve((records + extra) * MeasureRecordSize);
    for (const GeneratedNight& night : made.nights) {
        int y = 0, m = 0, d = 0;
        civilFromDays(night.day, y, m, d);
        made.image += sequenceHeader(id, y, m, d, night.startSecondOfDay, latitude, longitude);
        for (std::size_t i = 0; i < night.values.size(); ++i)
            made.image += measureRecord(night.stamps[i], night.values[i]);
    }
    return made;
}

} // namespace kyrane::emu
