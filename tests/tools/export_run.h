#pragma once
// kyrane-export run as a process by the export tests, and its `;`-separated output taken apart.

#include "raw_image.h"

#include <sstream>
#include <string>
#include <vector>

namespace exportrun {

using rawimage::ProgramRun;
using rawimage::TempDir;

/// kyrane-export with `arguments`, HOME in the scratch folder: no stations file of the machine's
/// user is read.
inline ProgramRun runExport(const TempDir& dir, const std::string& arguments)
{
    return rawimage::runProgram(
        dir, "HOME='" + dir.path("") + "' '" + KYRANE_EXPORT_PATH + "' " + arguments);
}

/// The fields of `text` between `separator`s.
inline std::vector<std::string> split(const std::string& text, char separator)
{
    std::vector<std::string> parts;
    std::string part;
    std::istringstream in(text);
    while (std::getline(in, part, separator))
        parts.push_back(part);
    return parts;
}

} // namespace exportrun
