#pragma once

// Inside archive/ only: the readings of an archive, in blocks, and what differs between the
// engines behind one interface.

#include "archiveconnection.h"
#include "archiverecords.h"
#include "readingblocks.h"

#include <QSqlDatabase>
#include <QSqlQuery>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace kyrane {

/// The readings of one station in a write, in the order given (the first of an instant is the
/// one kept).
struct StationRows {
    std::int64_t station = 0; // its id in the stations table
    int source = 0; // a ReadingSource
    std::span<const KeptReading> readings;
};

/// A step a write runs inside the transaction of its last batch, before its commit.
using LastStep = std::function<bool(std::string& error)>;

/// The Qt SQL driver of an engine, and what a message says when it is missing.
struct EngineDriver {
    const char* qtName; // "QSQLITE"
    const char* engine; // "SQLite"
    const char* package; // the Debian package that gives the driver
};

/// Hands over the readings of one block (those asked for), by instant; false stops the walk.
using BlockVisitor = std::function<bool(std::span<const KeptReading> readings)>;

/// The readings of an archive, kept in blocks (readingblocks.h), on one engine. The blocks are
/// written through Qt SQL (a block is a row: a statement costs little beside its thousand
/// readings); what differs between the engines is how a writer takes its turn, on PostgreSQL
/// the partitions of the blocks' table, and its reads (bytes through libpq, not hexadecimal).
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
    /// Sets the connection of `db` (open) up; false with `error` when it cannot.
    virtual bool attach(const QSqlDatabase& db, std::string& error) = 0;
    /// Readings per commit on the bulk paths, unless a caller sets its own.
    virtual std::size_t defaultBatchRows() const = 0;

    /// Adds the readings of `part` (those of an instant the station has already stay as they
    /// are) in commits of at most `batch` readings; a failure keeps the batches before it, and
    /// `count` says what they added. `last`, when set, runs in the transaction of the last batch.
    bool add(const StationRows& part, std::size_t batch, WriteCount& count, std::string& error,
        const LastStep& last);
    /// Adds the readings of several stations as add() does each; those of at most `batch`
    /// readings all in one commit (a second of a live network). `count` sums them all.
    bool addSeveral(std::span<const StationRows> parts, std::size_t batch, WriteCount& count,
        std::string& error);
    /// Adds `readings` (by instant, no instant twice) of `station` inside the transaction the
    /// caller holds, which has taken the station's turn; `added` says how many were new.
    bool keep(std::int64_t station, int source, std::span<const KeptReading> readings,
        std::uint64_t& added, std::string& error);
    /// Hands over, block by block and by instant, the readings of `station` of `kind` with an
    /// instant in [from, to] (ms).
    virtual bool visit(std::int64_t station, BlockKind kind, std::int64_t from, std::int64_t to,
        const BlockVisitor& visitor, std::string& error);
    /// Appends the raw readings of `station` with an instant in [from, to] (ms), by instant.
    bool read(std::int64_t station, std::int64_t from, std::int64_t to, std::vector<Reading>& out,
        std::string& error);
    /// Lets go of the prepared statements, before the connection closes.
    void release();

    /// Opens a write transaction that has the turn of each of `stations` (ids, ascending).
    virtual bool beginWrite(std::span<const std::int64_t> stations, std::string& error) = 0;
    /// Makes sure the blocks of the readings in [from, to] (ms) have where to go, before a
    /// write's transaction; the PostgreSQL engine makes the missing partitions.
    virtual bool prepareSpan(std::int64_t from, std::int64_t to, std::string& error)
    {
        (void)from;
        (void)to;
        (void)error;
        return true;
    }

protected:
    /// Hands the readings of `blob` in [from, to] to `visitor` through `buffer`; false with
    /// `error` when the blob is damaged. `more` is false once the visitor has had enough.
    bool handOver(std::string_view blob, std::int64_t station, BlockKind kind, std::int64_t from,
        std::int64_t to, const BlockVisitor& visitor, std::vector<KeptReading>& buffer, bool& more,
        std::string& error) const;
    /// The scan of a read: blocks ending in [from, to] start less than a day before it.
    static constexpr char VisitSql[] =
        "SELECT data FROM reading_blocks WHERE station = ? AND first_utc > ? AND first_utc <= ?"
        " AND last_utc >= ? AND kind = ? ORDER BY first_utc";
    /// The first instant after which a block ending at or after `from` starts.
    static std::int64_t startsAfter(std::int64_t from);

    const ArchiveConnection& m_connection;

private:
    // Writes the readings of one UTC day of a station (by instant, no instant twice).
    bool keepDay(std::int64_t station, int source, std::span<const KeptReading> readings,
        std::uint64_t& added, std::string& error);
    bool prepared(std::optional<QSqlQuery>& query, const char* sql, std::string& error);
    bool rollback();

    std::optional<QSqlQuery> m_near, m_delete, m_insert, m_visit;
};

/// The engine of `connection`'s address: the one place where the engines are told apart.
std::unique_ptr<ReadingsEngine> makeReadingsEngine(const ArchiveConnection& connection);

/// The SQLite engine, and the PostgreSQL one.
std::unique_ptr<ReadingsEngine> makeSqliteReadings(const ArchiveConnection& connection);
std::unique_ptr<ReadingsEngine> makePostgresReadings(const ArchiveConnection& connection);

} // namespace kyrane
