#pragma once

// A night across a change of the station's zero point, for the nights code and the charts.

#include "sequence.h"

#include <cstdint>
#include <cstdio>
#include <string>

namespace kyrane::testing {

/// The station file of the night below: station 42 reads with 20.00 until 23 May 2017 and with
/// 21.00 from 24 May 00:00 UTC.
inline constexpr const char* ZeroPointChangeStations =
    "[42]\nzeropoint = 2017-01-01 20\nzeropoint = 2017-05-24 21\n";

/// The same two zero points as a hand-written file may list them, the newer first: whoever took
/// the last one listed on or before a date would read 20 after midnight, where 21 holds.
inline constexpr const char* HandOrderedZeroPointStations =
    "[0042]\nzeropoint = 2017-05-24 21\nzeropoint = 2017-01-01 20\n";

/// mag/arcsec^2 of zeroPointChangeNight(1000, 100) under either file: 20 - 2.5 log10(1000) until
/// midnight, 21 - 2.5 log10(100) from it.
inline constexpr double MsasBeforeMidnight = 12.5;
inline constexpr double MsasAfterMidnight = 16;

/// 22:00 to 02:00 UTC on the evening of 23 May 2017, a measure a minute (UTC clock, no zone):
/// `before` until midnight, `after` from then on.
inline CsvSequence zeroPointChangeNight(std::uint32_t before, std::uint32_t after)
{
    CsvSequence s;
    s.idLine = "Id : 0000042";
    s.dateLine = "Date : 2017/05/23";
    s.timeLine = "Time : 22:00:00";
    for (int minute = 0; minute <= 240; ++minute) {
        s.timeStamps.push_back(std::uint32_t((22 * 60 + minute) * 6000));
        s.values.push_back(minute < 120 ? before : after);
    }
    return s;
}

/// `s` as the text of a CSV file, CR LF lines as the converter writes them.
inline std::string csvText(const CsvSequence& s)
{
    // Five header lines, as the photometer writes them, the position's empty when unknown.
    std::string text = s.idLine + "\r\n" + s.dateLine + "\r\n" + s.timeLine + "\r\n" +
        (s.latitudeLine.empty() ? "Latitude :" : s.latitudeLine) + "\r\n" +
        (s.longitudeLine.empty() ? "Longitude :" : s.longitudeLine) + "\r\n";
    for (std::size_t i = 0; i < s.values.size(); ++i) {
        char line[32];
        std::snprintf(
            line, sizeof line, "%07u;%08u\r\n", unsigned(s.timeStamps[i]), unsigned(s.values[i]));
        text += line;
    }
    return text;
}

} // namespace kyrane::testing
