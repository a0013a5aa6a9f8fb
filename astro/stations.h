#pragma once

#include "identity.h"
#include "sky.h"
#include "zeropoint.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kyrane {

/// What the header of a sequence does not say about the photometer that recorded it.
struct Station {
    std::string identity; // as in the header's Id line, e.g. "0000042"
    std::string site; // a name for people; may be empty
    bool south = false; // the header's latitude is south of the equator
    bool west = false; // the header's longitude is west of Greenwich
    double altitude = 0; // metres above sea level
    std::string timeZone = "UTC"; // IANA name
    std::vector<ZeroPoint> zeroPoints; // as the file lists them (by hand, in any order)

    /// The zero point that holds on `day` (days since 1970-01-01), if any (see zeroPointOn()).
    std::optional<double> zeroPointOn(std::int64_t day) const
    {
        return kyrane::zeroPointOn(zeroPoints, day);
    }
    /// The site of a sequence from its header lines, with this station's signs and altitude.
    /// False when a line holds no angle.
    bool siteFrom(std::string_view latitudeLine, std::string_view longitudeLine, Site& out) const;
};

/// A zero point as the stations file writes it: "2017-05-01 20.85".
std::string zeroPointText(const ZeroPoint& zeroPoint);

/// The identity of an Id line ("Id : 0000042" gives "0000042").
std::string identityOf(std::string_view idLine);

/// Every station profile of a stations file, in file order.
struct StationBook {
    std::vector<Station> stations;

    /// The profile of `identity` (the same number written with more or fewer leading zeros
    /// matches too), or nullptr.
    const Station* find(std::string_view identity) const;
    /// The profile of `identity`, or the default one (north, east, UTC, no zero point).
    Station stationFor(std::string_view identity) const;
    /// Puts `station` in place of the profile of its identity, or adds it.
    void put(const Station& station);
};

/// Outcome of reading a stations file; on error `line` is the 1-based number of the bad line.
struct StationsResult {
    std::string error;
    int line = 0;
    bool ok() const { return error.empty(); }
};

/// Reads the text of a stations file:
///   [0000042]                       one section per identity
///   site = Col de la Croix          free text
///   hemisphere = N E                N or S, then E or W
///   altitude = 1250                 metres
///   timezone = Europe/Paris         IANA name
///   zeropoint = 2017-05-01 20.85    from that date, mag/arcsec^2 (one line each)
/// Blank lines and lines starting with "#" or ";" are comments; a leading UTF-8 byte-order mark
/// is skipped. A time zone the system does not know is an error ("Unknown time zone ...").
StationsResult parseStations(std::string_view text, StationBook& out);
/// The text of a stations file that parseStations() reads back to the same book.
std::string formatStations(const StationBook& book);

/// The largest stations file read (1 MiB): thousands of profiles.
constexpr std::uint64_t MaxStationsBytes = std::uint64_t(1) << 20;

/// Reads the file at `path`; a missing file is an empty book, not an error. Anything but a
/// regular file of at most MaxStationsBytes (a folder, a FIFO, a device) is an error.
StationsResult readStationsFile(const std::string& path, StationBook& out);
/// The user's data folder's stations file (DataFolder::stationsFile()).
std::string defaultStationsPath();
/// Reads the profiles a tool is given: the file `named` on its command line, which must exist
/// ("Cannot open NAME: no such file" otherwise), or without one (`named` empty) the data folder's,
/// which may be missing.
StationsResult readNamedOrDefaultStations(const std::string& named, StationBook& out);
/// Writes the file at `path` whole (see WholeFileWriter); the error, or "".
std::string writeStationsFile(const std::string& path, const StationBook& book);

/// What editing a profile in a stations file came to.
struct StationEdit {
    StationsResult read; // the file could not be read: nothing was written
    std::string writeError; // it could not be written
    bool ok() const { return read.ok() && writeError.empty(); }
};
/// Edits the profile of `identity` in the stations file at `path` and writes the file back whole.
/// The file is read again first, so profiles edited elsewhere since are kept, and one that cannot
/// be read (a bad line, no permission) is never replaced. `edit` gets the file's profile of
/// `identity`, or a fresh one; `written`, when given, gets the book as written.
StationEdit editStationsFile(const std::string& path, std::string_view identity,
    const std::function<void(Station&)>& edit, StationBook* written = nullptr);

} // namespace kyrane
