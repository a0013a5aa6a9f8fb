#pragma once

// What the archive tests write: sequences in the converter's layout.

#include "private_archive.h"

#include <QTemporaryDir>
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

} // namespace kyrane::testing
