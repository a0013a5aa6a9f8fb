#pragma once

// A night across a change of the station's zero point, for the nights code and the charts.

#include "sequence.h"

#include <cstdint>

namespace kyrane::testing {

/// The station file of the night below: station 42 reads with 20.00 until 23 May 2017 and with
/// 21.00 from 24 May 00:00 UTC.
inline constexpr const char* ZeroPointChangeStations =
    "[42]\nzeropoint = 2017-01-01 20\nzeropoint = 2017-05-24 21\n";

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

} // namespace kyrane::testing
