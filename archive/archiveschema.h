#pragma once

// Inside archive/ only: the tables of an archive and the migrations from each schema version to
// the next, one schema on both engines.

#include "archiveconnection.h"
#include "archiverecords.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace kyrane {

/// The schema version this program writes.
constexpr int LatestArchiveSchema = 2;

/// What the migrations need of the archive they run in, given by whoever opens it.
struct MigrationNeeds {
    /// Appends the readings of `station` (its id) with an instant in [from, to] (ms), by
    /// instant, within the migration's transaction; false with `error` when they cannot be read.
    std::function<bool(std::int64_t station, std::int64_t from, std::int64_t to,
        std::vector<Reading>& out, std::string& error)>
        readings;
    /// Gives `night` the bins of `readings` (its own, by instant) in the time zone `zone`.
    std::function<void(
        NightRecord& night, const std::vector<Reading>& readings, const std::string& zone)>
        bins;
};

/// Brings the schema of the archive on `connection` up to date, one program at a time (a second
/// one opening a new archive waits, then finds it done); `version` is the one found, then the
/// one written. An archive of a newer schema is refused, untouched.
bool migrateArchive(const ArchiveConnection& connection, const MigrationNeeds& needs, int& version,
    std::string& error);

/// The schema version of the SQLite archive on `connection`, read without writing anything: 0 for
/// a database without the archive's tables. An archive of a newer schema is refused.
bool readArchiveSchema(const ArchiveConnection& connection, int& version, std::string& error);

} // namespace kyrane
