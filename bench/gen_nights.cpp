// kyrane-bench-nights DIR [NIGHTS] [MEASURES|SECONDSs] [FIRST_DATE]: writes a year of nights as
// the converter writes them, one CSV file per night (night-YYYYMMDD.csv), each a header block and
// MEASURES measures spread evenly over the night (default 365 nights of 36,000 from 2025-06-01),
// or with "300s" one measure every 300 seconds from the start of the night (the field's stations
// record one a minute to one every ten minutes), plus DIR/stations.ini with the station's zone
// (Europe/Paris) and a zero point.
//
// Each night runs from the sun at -6 degrees in the evening to -6 degrees in the morning at
// 43 N, 5 E, so winter nights are longer (and their measures sparser). The sky is dark at
// 21.4 mag/arcsec^2, brightens through twilight as the sun rises towards -6 degrees, and by the
// moon while it is up, in proportion to its lit fraction: a moon-lit band that moves through
// the night from one evening to the next. Raw value = 10^((ZP - msas) / 2.5), ZP 28.9, so the
// dark sky reads about 1000.

#include "sky.h"
#include "timemodel.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace {

constexpr double Latitude = 43 + 17.12345 / 60;
constexpr double Longitude = 5 + 23.54321 / 60;
constexpr double ZeroPoint = 28.9;
constexpr double DarkSky = 21.4; // mag/arcsec^2
constexpr double Pi = 3.14159265358979323846;

bool parse(std::string_view text, long long& value)
{
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, 10);
    return ec == std::errc() && end == text.data() + text.size() && value > 0;
}

// Writes `text` to `path` through a temporary file renamed into place.
bool writeFile(const std::string& path, const std::string& text)
{
    const std::string temporary = path + ".part";
    FILE* f = std::fopen(temporary.c_str(), "wb");
    if (!f)
        return false;
    const bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
    if (std::fclose(f) != 0 || !ok)
        return false;
    return std::rename(temporary.c_str(), path.c_str()) == 0;
}

} // namespace

int main(int argc, char** argv)
{
    long long nights = 365, measures = 36000;
    long long every = 0; // seconds between measures; 0: `measures` over each night
    int y0 = 2025, m0 = 6, d0 = 1;
    std::string_view count = argc > 3 ? std::string_view(argv[3]) : std::string_view();
    const bool cadence = !count.empty() && count.back() == 's';
    if (argc < 2 || argc > 5 || (argc > 2 && !parse(argv[2], nights)) ||
        (argc > 3 &&
            !(cadence ? parse(count.substr(0, count.size() - 1), every)
                      : parse(count, measures))) ||
        (argc > 4 && std::sscanf(argv[4], "%d-%d-%d", &y0, &m0, &d0) != 3)) {
        std::fprintf(
            stderr, "usage: kyrane-bench-nights DIR [NIGHTS] [MEASURES|SECONDSs] [YYYY-MM-DD]\n");
        return 2;
    }
    long long written = 0; // measures
    const std::string dir = argv[1];
    std::filesystem::create_directories(dir);
    const kyrane::Site site { Latitude, Longitude, 0 };
    const std::int64_t firstDay = kyrane::daysFromCivil(y0, m0, d0);
    std::uint64_t random = 0x2545F4914F6CDD1DULL;
    std::uint64_t bytes = 0;
    std::string text;
    for (long long n = 0; n < nights; ++n) {
        const std::int64_t day = firstDay + n;
        // Noon to noon UTC (local noon is near 11:00 UTC here).
        const double noon = double(day) * 86400 + 11 * 3600;
        const kyrane::SkyTrack sky(site, noon, noon + 86400);
        const double start = sky.sunCrossing(noon, noon + 86400, kyrane::CivilAltitude, true);
        const double end = sky.sunCrossing(start, noon + 86400, kyrane::CivilAltitude, false);
        if (start < 0 || end < 0)
            return 1;
        const double illumination = sky.moonIllumination((start + end) / 2);
        // Altitudes every minute, interpolated between.
        const auto minutes = static_cast<std::size_t>((end - start) / 60) + 2;
        std::vector<double> sun(minutes), moon(minutes);
        for (std::size_t i = 0; i < minutes; ++i) {
            sun[i] = sky.sunAltitude(start + double(i) * 60);
            moon[i] = sky.moonAltitude(start + double(i) * 60);
        }
        const auto startSecond = static_cast<std::int64_t>(start);
        const std::int64_t startDay = startSecond / 86400;
        const auto secondOfDay = int(startSecond - startDay * 86400);
        if (every > 0)
            measures = static_cast<long long>((end - start) / double(every)) + 1;
        char line[64];
        text.clear();
        text.reserve(std::size_t(measures) * 18 + 200);
        text +=
            kyrane::headerBlock("0000042", startDay, secondOfDay, "43_17.12345", "005_23.54321");
        const double step = every > 0 ? double(every) : (end - start) / double(measures);
        const double fDark = std::pow(10.0, -0.4 * DarkSky);
        for (long long i = 0; i < measures; ++i) {
            const double t = start + double(i) * step;
            const double at = (t - start) / 60;
            const auto k = static_cast<std::size_t>(at);
            const double f = at - double(k);
            const double s = sun[k] + f * (sun[k + 1] - sun[k]);
            const double mo = moon[k] + f * (moon[k + 1] - moon[k]);
            double flux = fDark;
            if (s > kyrane::AstronomicalAltitude)
                flux += fDark * std::pow(10.0, 0.44 * (s - kyrane::AstronomicalAltitude));
            if (mo > 0)
                flux += fDark * 25 * illumination * std::sqrt(std::sin(mo * Pi / 180));
            random = random * 6364136223846793005ULL + 1442695040888963407ULL;
            const double noise = 1 + 0.04 * (double(random >> 40) / double(1 << 24) - 0.5);
            const double msas = -2.5 * std::log10(flux * noise);
            const double raw = std::pow(10.0, (ZeroPoint - msas) / 2.5);
            const auto value = static_cast<std::uint32_t>(std::min(raw, 16777214.0));
            // Hundredths of the header's day, running past 24:00 as the photometer's do.
            const auto stamp =
                static_cast<std::uint32_t>(std::llround((t - double(startDay) * 86400) * 100));
            const int len = std::snprintf(line, sizeof line, "%07u;%08u\r\n", stamp, value);
            text.append(line, std::size_t(len));
        }
        int y = 0, m = 0, d = 0;
        kyrane::civilFromDays(startDay, y, m, d);
        char name[64];
        std::snprintf(name, sizeof name, "/night-%04d%02d%02d.csv", y, m, d);
        if (!writeFile(dir + name, text)) {
            std::fprintf(stderr, "cannot write %s%s\n", dir.c_str(), name);
            return 1;
        }
        bytes += text.size();
        written += measures;
    }
    char zp[128];
    std::snprintf(zp, sizeof zp,
        "[0000042]\nsite = Generated site\ntimezone = Europe/Paris\nzeropoint = 2000-01-01 %.2f\n",
        ZeroPoint);
    if (!writeFile(dir + "/stations.ini", zp))
        return 1;
    std::printf("nights=%lld measures=%lld bytes=%llu\n", nights, written,
        static_cast<unsigned long long>(bytes));
    return 0;
}
