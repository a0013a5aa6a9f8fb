#pragma once

#include "archiveaddress.h"
#include "archiverecords.h"

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kyrane {

/// Every reading of every station in one database. One schema on both engines, times as
/// integers; every write keyed and idempotent, so a retry or a second import adds nothing.
class ArchiveStore {
public:
    ArchiveStore();
    ~ArchiveStore();
    ArchiveStore(const ArchiveStore&) = delete;
    ArchiveStore& operator=(const ArchiveStore&) = delete;

    /// Opens (and creates, for SQLite) the archive at `url` and brings its schema up to date; to
    /// read only, a SQLite archive is opened read-only (see ArchiveAccess).
    ArchiveResult open(std::string_view url, ArchiveAccess access = ArchiveAccess::ReadWrite);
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
        const std::string& identity, const std::vector<ZeroPoint>& zeroPoints);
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
    /// Adds readings in mag/arcsec² (a station known only from files of values, without raw
    /// counts) as addReadings() adds raw ones: a reading of an instant the station has (of
    /// either kind) stays as it is.
    ArchiveResult addSkyReadings(const std::string& identity,
        const std::vector<SkyReading>& readings, WriteCount& count,
        ReadingSource source = ReadingSource::Import);
    /// Adds the readings of several stations (each already put) as addReadings() does each, in
    /// as few commits as it can: every live-sized batch (up to 1,000 readings) in one
    /// transaction, each rewriting its station's open block, so a second of a whole network
    /// costs one commit (a flush to disk on a server), not one a station. `count` sums them all.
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
    /// [fromDay, toDay], by station and start; without their bins unless `withBins` (those are
    /// most of a row: a reader of the figures alone leaves them).
    ArchiveResult nights(const std::string& identity, std::int64_t fromDay, std::int64_t toDay,
        std::vector<NightRecord>& out, bool withBins = true);
    /// Readings of a station with an instant in [from, to] (ms), by instant.
    ArchiveResult readings(
        const std::string& identity, std::int64_t from, std::int64_t to, std::vector<Reading>& out);
    /// Readings in mag/arcsec² of a station with an instant in [from, to] (ms), by instant.
    ArchiveResult skyReadings(const std::string& identity, std::int64_t from, std::int64_t to,
        std::vector<SkyReading>& out);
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
    // Readings per commit: those set, or the engine's own.
    std::size_t batchRows() const;

    struct Impl;
    std::unique_ptr<Impl> m;
    std::size_t m_batchRows = 0; // 0: the engine's default
};

} // namespace kyrane
