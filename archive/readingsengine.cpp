#include "readingsengine.h"

namespace kyrane {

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
