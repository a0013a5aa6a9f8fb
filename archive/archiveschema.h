#pragma once

// Inside archive/ only: the tables of an archive and the migrations from each schema version to
// the next, one schema on both engines.

#include "archiveconnection.h"
#include "archiverecords.h"
#include "readingblocks.h"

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
    /// Gives `night` the bins of `readings` (its own, by instant) in the time zone `zone`.
    std::function<void(
        NightRecord& night, const std::vector<Reading>& readings, const std::string& zone)>
        bins;
};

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

} // namespace kyrane
