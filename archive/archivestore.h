#pragma once

#include "nights.h"
#include "stats.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kyrane {

/// The engine an archive lives in.
enum class ArchiveEngine { SQLite, PostgreSQL };

/// Where an archive lives, read from its URL: "sqlite:PATH" or
/// "postgresql://USER@HOST:PORT/DB" (HOST may be a socket folder written with %2F for "/").
struct ArchiveAddress {
    ArchiveEngine engine = ArchiveEngine::SQLite;
    std::string path; // SQLite: the database file
    std::string user; // PostgreSQL
    std::string host;
    int port = 5432;
    std::string database;
    std::string error; // why the URL was refused; empty when it was read
    bool ok() const { return error.empty(); }
};

/// Reads an archive URL; an empty one is the data folder's SQLite file. A password in the URL is
/// refused: it would show in process lists and shell histories (~/.pgpass or PGPASSWORD give it).
ArchiveAddress parseArchiveUrl(std::string_view url);
/// ~/KyraneData/archive.sqlite
std::string defaultArchivePath();
/// The address as a URL for messages (it never holds a password).
std::string archiveUrlText(const ArchiveAddress& address);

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

/// What the archive keeps of a station.
struct StationRecord {
    std::string identity; // canonicalIdentity() of the header's
    std::string name; // the identity as the header wrote it ("0000042")
    std::string site; // the profile's place name
    std::optional<double> latitude; // degrees, signed, when a header gave the position
    std::optional<double> longitude;
    double altitude = 0; // metres
    std::string zone = "UTC"; // IANA name
};

/// A zero point of a station: mag/arcsec^2 from a date (days since 1970-01-01).
struct ArchiveZeroPoint {
    std::int64_t since = 0;
    double zp = 0;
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
};

/// A station with what the archive holds of it.
struct StationSummary {
    StationRecord station;
    std::vector<ArchiveZeroPoint> zeroPoints;
    std::uint64_t readings = 0;
    std::uint64_t nights = 0;
    std::int64_t first = 0; // ms of the first and last reading (0 when none)
    std::int64_t last = 0;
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

/// The identity a station is keyed by: a number without its leading zeros ("0000042" and "42"
/// are one station, as in the station profiles); anything else as written, trimmed.
std::string canonicalIdentity(std::string_view identity);

/// Every reading of every station in one database. One schema on both engines, times as
/// integers; every write keyed and idempotent, so a retry or a second import adds nothing.
class ArchiveStore {
public:
    ArchiveStore();
    ~ArchiveStore();
    ArchiveStore(const ArchiveStore&) = delete;
    ArchiveStore& operator=(const ArchiveStore&) = delete;

    /// Opens (and creates, for SQLite) the archive at `url` and brings its schema up to date.
    ArchiveResult open(std::string_view url);
    void close();
    bool isOpen() const;
    ArchiveEngine engine() const;
    /// The URL opened, for messages.
    std::string urlText() const;
    /// The schema version of the open archive, and the one this program writes.
    int schemaVersion() const;
    static int latestSchemaVersion();

    /// Adds the station or updates what it says of it (a position stays when none is given).
    ArchiveResult putStation(const StationRecord& station);
    /// Adds or updates zero points of a station already put.
    ArchiveResult putZeroPoints(
        const std::string& identity, const std::vector<ArchiveZeroPoint>& zeroPoints);
    /// Adds the readings of a station already put; those it has already (same instant) stay as
    /// they are. Commits in bounded batches: a failure keeps the batches before it.
    ArchiveResult addReadings(const std::string& identity, const std::vector<Reading>& readings,
        ReadingSource source, WriteCount& count);
    /// The readings of one station in a write of several.
    struct StationReadings {
        std::string identity;
        ReadingSource source = ReadingSource::Live;
        std::span<const Reading> readings;
    };
    /// Adds the readings of several stations (each already put) as addReadings() does each, in
    /// as few commits as the engine allows: on PostgreSQL every live-sized batch goes in one
    /// statement, so a second of a whole network costs one commit (a flush to disk), not one a
    /// station. `count` sums them all.
    ArchiveResult addReadings(const std::vector<StationReadings>& batches, WriteCount& count);
    /// Adds a night unless one of the station starts at the same instant; `added` says which.
    ArchiveResult putNight(const NightRecord& night, bool& added);
    /// Adds the readings of a night (as addReadings, with the night's source), then the night
    /// (as putNight) in the transaction of its last readings: a night in the archive has all
    /// its readings there, and a night costs no commit of its own.
    ArchiveResult addNight(const NightRecord& night, const std::vector<Reading>& readings,
        WriteCount& count, bool& added);

    /// Whether the station has the night starting at `start` with `end` and `measures` already;
    /// a night goes in after all its readings, so its readings are all there too.
    ArchiveResult hasNight(const std::string& identity, std::int64_t start, std::int64_t end,
        std::uint64_t measures, bool& found);
    /// Every station, by identity.
    ArchiveResult stations(std::vector<StationSummary>& out);
    /// The station's profile, zero points and counts; false in `found` when unknown.
    ArchiveResult station(const std::string& identity, StationSummary& out, bool& found);
    /// Every station's profile and zero points, by identity, without the counts (which read
    /// every reading of a station): what the nights code needs.
    ArchiveResult profiles(std::vector<StationSummary>& out);
    /// The station's profile and zero points, without the counts; false in `found` when unknown.
    ArchiveResult profile(const std::string& identity, StationSummary& out, bool& found);
    /// Nights of a station (every station when `identity` is empty) with an evening in
    /// [fromDay, toDay], by station and start.
    ArchiveResult nights(const std::string& identity, std::int64_t fromDay, std::int64_t toDay,
        std::vector<NightRecord>& out);
    /// Readings of a station with an instant in [from, to] (ms), by instant.
    ArchiveResult readings(
        const std::string& identity, std::int64_t from, std::int64_t to, std::vector<Reading>& out);
    /// Holes of at least `minimum` ms between consecutive readings of a station.
    ArchiveResult gaps(const std::string& identity, std::int64_t minimum, std::vector<Gap>& out);

    /// Readings per commit on the bulk paths; tests lower it to cut an import in the middle.
    void setBatchRows(std::size_t rows) { m_batchRows = rows; }

private:
    // Stations (one when `identity` names it), with their counts when `counted`.
    ArchiveResult listed(
        const std::string& identity, bool counted, std::vector<StationSummary>& out);
    ArchiveResult oneOf(
        const std::string& identity, bool counted, StationSummary& out, bool& found);
    ArchiveResult write(const std::string& identity, std::span<const Reading> readings,
        ReadingSource source, WriteCount& count, const NightRecord* night, bool* added);

    struct Impl;
    std::unique_ptr<Impl> m;
    std::size_t m_batchRows = 0; // 0: the engine's default
};

} // namespace kyrane
