#pragma once

// The photometer's documented worked example: its memory image (a header record and two measure
// records) and the CSV the conversion makes of it. Plain bytes, for the tests of every layer.

#include <string>
#include <string_view>

namespace worked {

/// Bytes from hexadecimal text; blanks between byte pairs are ignored.
inline std::string fromHex(std::string_view hex)
{
    std::string bytes;
    int high = -1;
    for (const char c : hex) {
        if (c == ' ')
            continue;
        const int digit = c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10;
        if (high < 0) {
            high = digit;
        } else {
            bytes.push_back(static_cast<char>(high * 16 + digit));
            high = -1;
        }
    }
    return bytes;
}

/// The 56-byte header record: identity 0000042, 2017/05/23 21:45:30, latitude 43_17.12345,
/// longitude 005_23.54321.
inline const std::string HeaderRecord = fromHex(
    "00 BB BB BB 00 00 00 00 00 30 30 30 30 30 34 32 00 31 37 30 35 32 33 00 00 32 31 34 35 "
    "33 30 00 00 34 33 31 37 31 32 33 00 34 35 00 30 30 35 32 00 33 35 34 33 32 31 00");

/// The memory image: the header record, then 4660 at 10:00:00.00 and 100000 at 10:00:00.01.
inline const std::string Image =
    HeaderRecord + fromHex("00 00 8C A0 00 00 12 34 00 00 8C A1 00 01 86 A0");

/// The CSV of the image: five header lines and two measures, each line ended by CR LF.
inline const std::string Csv = "Id : 0000042\r\n"
                               "Date : 2017/05/23\r\n"
                               "Time : 21:45:30\r\n"
                               "Latitude : 43_17.12345\r\n"
                               "Longitude : 005_23.54321\r\n"
                               "0036000;00004660\r\n"
                               "0036001;00100000\r\n";

} // namespace worked
