#pragma once

// Inside archive/ only: the tables of an archive and the migrations from each schema version to
// the next, one schema on both engines.

#include "archiveconnection.h"
#include "archiverecords.h"
#include "readingblocks.h"
#include "stations.h"

#include <QSqlQuery>
#include <QVariant>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

namespace kyrane {

/// The schema version this program writes.
constexpr int LatestArchiveSchema = 3;

/// What the migrations need of the archive they run in, given by whoever opens it.
struct MigrationNeeds {
    /// Adds `readings` (by instant, no instant twice) of `station` (its id) to its blocks within
    /// the migration's transaction; false with `error` when they cannot be written.
    std::function<bool(std::int64_t station, int source, std::span<const KeptReading> readings,
        std::string& error)>
        keep;
    /// Appends the readings of `station` (its id) with an instant in [from, to] (ms), by
    /// instant, from its blocks within the migration's transaction; false with `error` when
    /// they cannot be read.
    std::function<bool(std::int64_t station, std::int64_t from, std::int64_t to,
        std::vector<Reading>& out, std::string& error)>
        readings;
    /// Gives `night` the bins of `readings` (its own, by instant) in the time zone `zone`.
    std::function<void(
        NightRecord& night, const std::vector<Reading>& readings, const std::string& zone)>
        bins;
    /// Every station's profile as the archive holds it, within the migration's transaction.
    std::function<bool(StationBook& out, std::string& error)> stations;
    /// Gives `night` the clear figures of `readings` (its own, by instant) with `station`'s
    /// profile.
    std::function<void(
        NightRecord& night, const std::vector<Reading>& readings, const Station& station)>
        clear;
};

/// The columns of a night row's clear figures, in the order of nightClearValues().
extern const char* const NightClearColumns;
/// The values of those columns for `night`.
QVariantList nightClearValues(const NightRecord& night);
/// Reads those columns from `query`, from its column `first` on, into `night`.
void readNightClear(const QSqlQuery& query, int first, NightRecord& night);

/// The statements that take the schema from the version before to `version` (what a test
/// runs to make an archive as an older program left it).
std::vector<QString> archiveMigration(int version, ArchiveEngine engine);

/// Brings the schema of the archive on `connection` up to date, one program at a time (a second
/// one opening a new archive waits, then finds it done); `version` is the one found, then the
/// one written. An archive of a newer schema is refused, untouched. The readings of an archive
/// of version 2 move into blocks a station-hour at a time, in commits of their own: stopped
/// anywhere, the next opening goes on from where it was.
bool migrateArchive(const ArchiveConnection& connection, const MigrationNeeds& needs, int& version,
    std::string& error);

/// The schema version of the SQLite archive on `connection`, read without writing anything: 0 for
/// a database without the archive's tables. An archive of a newer schema is refused.
bool readArchiveSchema(const ArchiveConnection& connection, int& version, std::string& error);

} // namespace kyrane
