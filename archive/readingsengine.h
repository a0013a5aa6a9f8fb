#pragma once

// Inside archive/ only: what differs between the engines, behind one interface. The facade
// (ArchiveStore) keeps the statements both engines share through Qt SQL; the readings (the bulk
// of an archive) go in and come back through each engine's own client library on the driver's
// connection, where Qt SQL would cost a QVariant or a round trip a row.

#include "archiveconnection.h"
#include "archiverecords.h"

#include <QSqlDatabase>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace kyrane {

/// The readings of one station in a write.
struct StationRows {
    std::int64_t station = 0; // its id in the stations table
    int source = 0; // a ReadingSource
    std::span<const Reading> readings;
};

/// A step a write runs inside the transaction of its last batch, before its commit.
using LastStep = std::function<bool(std::string& error)>;

/// The Qt SQL driver of an engine, and what a message says when it is missing.
struct EngineDriver {
    const char* qtName; // "QSQLITE"
    const char* engine; // "SQLite"
    const char* package; // the Debian package that gives the driver
};

/// The bulk paths of one engine on an archive's connection.
class ReadingsEngine {
public:
    explicit ReadingsEngine(const ArchiveConnection& connection)
        : m_connection(connection)
    {
    }
    virtual ~ReadingsEngine() = default;
    ReadingsEngine(const ReadingsEngine&) = delete;
    ReadingsEngine& operator=(const ReadingsEngine&) = delete;

    /// The engine's Qt SQL driver.
    virtual EngineDriver driver() const = 0;
    /// Points `db` (not open yet) at the archive's address.
    virtual void configure(QSqlDatabase& db) const = 0;
    /// Takes the driver's own handle of `db` (open) and sets the connection up for the bulk
    /// paths; false with `error` when it cannot.
    virtual bool attach(const QSqlDatabase& db, std::string& error) = 0;

    /// Readings per commit on the bulk paths, unless a caller sets its own.
    virtual std::size_t defaultBatchRows() const = 0;
    /// Adds the readings of `part` (those already there stay as they are) in commits of at most
    /// `batch` readings; a failure keeps the batches before it, and `count` says what they added.
    /// `last`, when set, runs in the transaction of the last batch.
    virtual bool add(const StationRows& part, std::size_t batch, WriteCount& count,
        std::string& error, const LastStep& last) = 0;
    /// Adds the readings of several stations as add() does each, in as few commits as the
    /// engine allows (here: each in turn); `count` sums them all.
    virtual bool addSeveral(std::span<const StationRows> parts, std::size_t batch,
        WriteCount& count, std::string& error);
    /// Appends the readings of `station` with an instant in [from, to] (ms), by instant. Inside
    /// a transaction the caller holds open (a migration), it reads within that one.
    virtual bool read(std::int64_t station, std::int64_t from, std::int64_t to,
        std::vector<Reading>& out, std::string& error) = 0;

protected:
    const ArchiveConnection& m_connection;
};

/// The engine of `connection`'s address: the one place where the engines are told apart.
std::unique_ptr<ReadingsEngine> makeReadingsEngine(const ArchiveConnection& connection);

/// The SQLite engine, and the PostgreSQL one.
std::unique_ptr<ReadingsEngine> makeSqliteReadings(const ArchiveConnection& connection);
std::unique_ptr<ReadingsEngine> makePostgresReadings(const ArchiveConnection& connection);

} // namespace kyrane
