#pragma once

// A station profile as the lines of its section in a stations file, to compare whole.

#include "stations.h"

#include <string>

namespace kyrane::testing {

/// The section of `station` as formatStations() writes it: "[0000042]\nsite = ...\n".
inline std::string profileLines(const Station& station)
{
    StationBook book;
    book.stations.push_back(station);
    const std::string text = formatStations(book);
    return text.substr(text.find("\n[") + 1); // past the file's opening comment
}

} // namespace kyrane::testing
