#pragma once

// What the archive keeps and hands back: its rows as plain structs, the same on both engines.

#include "nights.h"
#include "stats.h"
#include "zeropoint.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kyrane {

/// Outcome of an archive operation.
struct ArchiveResult {
    std::string error;
    bool ok() const { return error.empty(); }
};

/// Where readings came from.
enum class ReadingSource { Live = 1, Night = 2, Import = 3 };

/// One reading: its instant in milliseconds since 1970-01-01T00:00Z and the raw value.
struct Reading {
    std::int64_t utc = 0;
    std::uint32_t raw = 0;
};

/// A reading in mag/arcsec², kept as written: thousandths of a magnitude (a file's "19.83" is
/// 19830, as milliMsasOfText() reads it), for a station known only from files of values.
struct SkyReading {
    std::int64_t utc = 0; // ms since 1970-01-01T00:00Z
    std::int32_t milliMsas = 0;
};

/// What the archive keeps of a station.
struct StationRecord {
    std::string identity; // PhotometerIdentity::canonical() of the header's
    std::string name; // the identity as the header wrote it ("0000042")
    std::string site; // the profile's place name
    std::optional<double> latitude; // degrees, signed, when a header gave the position
    std::optional<double> longitude;
    double altitude = 0; // metres
    std::string zone = "UTC"; // IANA name
};

/// The width of the bins of time of night a night row keeps: a heat map's bins.
constexpr int ArchivedBinSeconds = 60;

/// One recorded sequence of a station, as it was imported: enough to write it back as the
/// converter wrote it, its figures, and its bins for the pictures of many nights.
struct NightRecord {
    std::string identity; // canonical
    std::int64_t start = 0; // ms since the epoch: first and last reading
    std::int64_t end = 0;
    std::int64_t evening = 0; // local date of the evening, days since 1970-01-01
    std::uint64_t measures = 0; // readings with a time
    std::string idLine, dateLine, timeLine, latitudeLine, longitudeLine;
    // The stamps went back to 0 at midnight instead of running past 24:00.
    bool stampsWrap = false;
    ReadingSource source = ReadingSource::Night;
    std::string file; // the file's name it came from
    int sequence = 0; // its place in that file, from 1
    ValueStats all; // raw values
    bool hasSky = false;
    ValueStats dark; // sun below -18 degrees and moon down
    // The night's bins of ArchivedBinSeconds as the nights code made them, from the local noon
    // of its evening in the zone `binsZone` (the station's when the row was written). A row
    // without them (`hasBins` false) is drawn from its readings.
    bool hasBins = false;
    std::string binsZone;
    int firstBin = 0;
    std::vector<NightBin> bins;
    // The clear figures of --stats, made with the station's profile that `clearBasis` spells
    // (clearBasisOf()): a row whose basis is no longer the station's (a zero point, a position
    // or a zone changed since), or that has none (written before them), is made again from its
    // readings. `hasClear` false: the night had no zero point or no sky, and no clear figures.
    std::string clearBasis;
    bool hasClear = false;
    std::uint64_t nightMeasures = 0; // measures of the astronomical night (sun below -18)
    std::uint64_t nightClear = 0; // of them, those the clear-sky test passes
    std::uint64_t clearDark = 0; // clear-dark measures
    std::optional<double> clearDarkMedian, clearDarkMode, clearDarkest; // mag/arcsec^2
    // The hourglass column of a night that is a point of the trend (HourglassBins means of its
    // clear-dark figures, NaN where none); empty for the others.
    std::vector<float> hourglass;
};

/// A station with what the archive holds of it.
struct StationSummary {
    StationRecord station;
    std::vector<ZeroPoint> zeroPoints;
    std::uint64_t readings = 0;
    std::uint64_t nights = 0;
    std::int64_t first = 0; // ms of the first and last reading (0 when none)
    std::int64_t last = 0;
    std::uint64_t bytes = 0; // what its readings take on disk: its share of their table's
};

/// A hole in a station's record: no reading strictly between `from` and `to` (ms).
struct Gap {
    std::int64_t from = 0;
    std::int64_t to = 0;
};

/// Rows a write offered and those the archive did not have yet.
struct WriteCount {
    std::uint64_t offered = 0;
    std::uint64_t added = 0;
    std::uint64_t duplicates() const { return offered - added; }
};

} // namespace kyrane
