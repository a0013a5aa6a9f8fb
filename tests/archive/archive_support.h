#pragma once

// What the archive tests write: sequences in the converter's layout.

#include "private_archive.h"
#include "timemodel.h"

#include <QTemporaryDir>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>

namespace kyrane::testing {

/// One sequence in the converter's layout: measures every `step` hundredths from `first`, the
/// stamps going back to 0 at midnight when `wrap`, values from `value` up.
inline std::string sequenceText(const std::string& idLine, const std::string& date,
    std::uint32_t first, std::uint32_t step, int count, bool wrap, std::uint32_t value = 70000)
{
    std::string text = idLine + "\r\nDate : " + date +
        "\r\nTime : " + "20:00:00\r\nLatitude : 43_17.12345\r\nLongitude : 005_23.54321\r\n";
    char line[40];
    for (int i = 0; i < count; ++i) {
        std::uint32_t stamp = first + std::uint32_t(i) * step;
        if (wrap)
            stamp %= 8'640'000;
        std::snprintf(line, sizeof line, "%07u;%08u\r\n", stamp, value + std::uint32_t(i % 500));
        text += line;
    }
    return text;
}

/// Nights of a sky for the clear figures and the trend: photometer 42 at 43.3 N 5.4 E, a
/// measure every `cadence` seconds from 19:00 to 05:00 UTC on each evening from `firstDay` (days
/// since 1970-01-01) for `nights` nights, a sky at 21.5 mag/arcsec^2 under zero point 28.9
/// growing brighter by 1.5 % a year, noise of 0.01 mag, and a cloud passing every fourth night.
inline std::string skyNightsText(std::int64_t firstDay, int nights, int cadence)
{
    constexpr double Pi = 3.14159265358979323846;
    std::uint64_t state = 7;
    const auto gaussian = [&state] {
        const auto uniform = [&state] {
            state = state * 6364136223846793005ULL + 1442695040888963407ULL;
            return (double(state >> 11) + 0.5) / 9007199254740992.0;
        };
        return std::sqrt(-2 * std::log(uniform())) * std::cos(2 * Pi * uniform());
    };
    std::string text;
    char line[96];
    for (std::int64_t day = firstDay; day < firstDay + nights; ++day) {
        int y = 0, m = 0, d = 0;
        civilFromDays(day, y, m, d);
        std::snprintf(line, sizeof line,
            "Id : 0000042\r\nDate : %04d/%02d/%02d\r\nTime : 19:00:00\r\n", y, m, d);
        text += line;
        text += "Latitude : 43_18.00000\r\nLongitude : 005_24.00000\r\n";
        const bool cloudy = (day - firstDay) % 4 == 3;
        for (int s = 19 * 3600; s < 29 * 3600; s += cadence) {
            const double years = (double(day - firstDay) + s / 86400.0) / 365.25;
            double figure = 21.5 - 2.5 * std::log10(1.015) * years + 0.01 * gaussian();
            if (cloudy)
                figure -= 0.3 * std::sin(s / 600.0);
            const auto value = std::uint32_t(std::lround(std::pow(10.0, (28.9 - figure) / 2.5)));
            std::snprintf(line, sizeof line, "%07d;%08u\r\n", s * 100 % 8'640'000, value);
            text += line;
        }
    }
    return text;
}

/// The stations file of skyNightsText()'s photometer.
inline const char* const SkyStations =
    "[42]\ntimezone = Europe/Paris\nzeropoint = 2000-01-01 28.90\n";

} // namespace kyrane::testing
