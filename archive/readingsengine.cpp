#include "readingsengine.h"

namespace kyrane {

bool ReadingsEngine::addSeveral(
    std::span<const StationRows> parts, std::size_t batch, WriteCount& count, std::string& error)
{
    for (const StationRows& part : parts) {
        WriteCount one;
        const bool ok = add(part, batch, one, error, {});
        count.offered += one.offered;
        count.added += one.added;
        if (!ok)
            return false;
    }
    return true;
}

std::unique_ptr<ReadingsEngine> makeReadingsEngine(const ArchiveConnection& connection)
{
    switch (connection.address().engine) {
    case ArchiveEngine::SQLite:
        return makeSqliteReadings(connection);
    case ArchiveEngine::PostgreSQL:
        return makePostgresReadings(connection);
    }
    return nullptr;
}

} // namespace kyrane
