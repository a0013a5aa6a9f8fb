// kyrane-bench-nights DIR [NIGHTS] [MEASURES|SECONDSs] [FIRST_DATE]: writes a year of nights as
// the converter writes them, one CSV file per night (night-YYYYMMDD.csv), each a header block and
// MEASURES measures spread evenly over the night (default 365 nights of 36,000 from 2025-06-01),
// or with "300s" one measure every 300 seconds from the start of the night (the field's stations
// record one a minute to one every ten minutes), plus DIR/stations.ini with the station's zone
// (Europe/Paris) and a zero point.
//
// Each night runs from the sun at -6 degrees in the evening to -6 degrees in the morning at
// 43 N, 5 E, so winter nights are longer (and their measures sparser). The sky is dark at
// 21.4 mag/arcsec^2, brightens through twilight from -18 degrees (0.8 mag a degree, to about 12
// mag/arcsec^2 as the sun reaches -6 degrees), and by the moon while it is up, in proportion to
// its lit fraction: a moon-lit band that moves through the night from one evening to the next.
// Raw value = 10^((ZP - msas) / 2.5), ZP 28.9, so the dark sky reads about 1000. The nights are
// the emulator's (NightGenerator), without clouds.

#include "season.h"
#include "timemodel.h"

#include <charconv>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>

namespace {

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
    const std::int64_t firstDay = kyrane::daysFromCivil(y0, m0, d0);
    kyrane::emu::NightGenerator generator; // no clouds: the figures of every run are the same
    const kyrane::emu::SeasonSettings& sky = generator.settings();
    std::uint64_t bytes = 0;
    std::string text;
    kyrane::emu::GeneratedNight night;
    for (long long n = 0; n < nights; ++n) {
        if (!generator.night(firstDay + n, double(every), every > 0 ? 0 : measures, night))
            return 1;
        const std::int64_t startDay = night.day;
        char line[64];
        text.clear();
        text.reserve(night.values.size() * 18 + 200);
        text += kyrane::headerBlock(
            "0000042", startDay, night.startSecondOfDay, "43_17.12345", "005_23.54321");
        for (std::size_t i = 0; i < night.values.size(); ++i) {
            const int len =
                std::snprintf(line, sizeof line, "%07u;%08u\r\n", night.stamps[i], night.values[i]);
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
        written += static_cast<long long>(night.values.size());
    }
    char zp[128];
    std::snprintf(zp, sizeof zp,
        "[0000042]\nsite = Generated site\ntimezone = Europe/Paris\nzeropoint = 2000-01-01 %.2f\n",
        sky.zeroPoint);
    if (!writeFile(dir + "/stations.ini", zp))
        return 1;
    std::printf("nights=%lld measures=%lld bytes=%llu\n", nights, written,
        static_cast<unsigned long long>(bytes));
    return 0;
}
