#include "readingsengine.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSqlDriver>
#include <QUrl>
#include <algorithm>
#include <array>
#include <chrono>
#include <sqlite3.h>
#include <unistd.h>

namespace kyrane {

namespace {

// A batch is a few milliseconds of work, so another writer (the live import, a second importer)
// waits at most that long for the lock; the time bound covers a slow disk.
constexpr std::size_t BatchRows = 5000;
// Rows of one INSERT statement: 2 values bound a row, well under the engine's 32,766 variables.
constexpr std::size_t RowsPerStatement = 250;
constexpr auto BatchTime = std::chrono::seconds(1);
constexpr int BusyTimeoutMs = 10000;

// A WAL archive opened read-only still needs its "-shm" file beside it, made by the first
// reader. Where none can be made (a read-only mount, another user's folder) and no writer has
// the archive open (no "-wal" file), the file is all there is: it is read as it stands, without
// the shared memory, or it could not be read at all.
bool readAsItStands(const std::string& path)
{
    const std::string folder =
        QFile::encodeName(QFileInfo(QFile::decodeName(path.c_str())).absolutePath()).toStdString();
    return ::access((path + "-wal").c_str(), F_OK) != 0 && ::access(folder.c_str(), W_OK) != 0;
}

// The readings of a station over a span of instants, in order.
constexpr char ReadingsSql[] =
    "SELECT utc, raw FROM readings WHERE station = ?1 AND utc BETWEEN ?2 AND ?3 ORDER BY utc";

class SqliteReadings final : public ReadingsEngine {
public:
    using ReadingsEngine::ReadingsEngine;

    EngineDriver driver() const override { return { "QSQLITE", "SQLite", "libqt6sql6-sqlite" }; }

    void configure(QSqlDatabase& db) const override
    {
        const ArchiveAddress& address = m_connection.address();
        const QString path = QFile::decodeName(address.path.c_str());
        QString options = QStringLiteral("QSQLITE_BUSY_TIMEOUT=%1").arg(BusyTimeoutMs);
        db.setDatabaseName(path);
        if (!address.readOnly) {
            QDir().mkpath(QFileInfo(path).absolutePath());
        } else if (readAsItStands(address.path)) {
            db.setDatabaseName(QUrl::fromLocalFile(path).toString(QUrl::FullyEncoded) +
                QStringLiteral("?immutable=1"));
            options += QStringLiteral(";QSQLITE_OPEN_URI");
        }
        if (address.readOnly)
            options += QStringLiteral(";QSQLITE_OPEN_READONLY");
        db.setConnectOptions(options);
    }

    bool attach(const QSqlDatabase& db, std::string& error) override
    {
        const QVariant handle = db.driver()->handle();
        if (handle.isValid() && qstrcmp(handle.typeName(), "sqlite3*") == 0)
            m_lite = *static_cast<sqlite3* const*>(handle.constData());
        if (!m_lite) {
            error = "The archive's SQL driver gives no connection handle";
            return false;
        }
        if (m_connection.address().readOnly)
            return true; // the journal mode is the writer's to set
        // WAL: readers (a chart, a second tool) go on while an import writes; NORMAL syncs at
        // checkpoints only, which WAL keeps consistent through a crash.
        return m_connection.run(QStringLiteral("PRAGMA journal_mode=WAL"), error) &&
            m_connection.run(QStringLiteral("PRAGMA synchronous=NORMAL"), error);
    }

    std::size_t defaultBatchRows() const override { return BatchRows; }

    bool add(const StationRows& part, std::size_t batch, WriteCount& count, std::string& error,
        const LastStep& last) override;

    bool read(std::int64_t station, std::int64_t from, std::int64_t to, std::vector<Reading>& out,
        std::string& error) override;

private:
    std::string failure(const char* what) const
    {
        return m_connection.failure(what, QString::fromUtf8(sqlite3_errmsg(m_lite)));
    }

    sqlite3* m_lite = nullptr; // the driver's own handle
};

bool SqliteReadings::add(const StationRows& part, std::size_t batch, WriteCount& count,
    std::string& error, const LastStep& last)
{
    const std::span<const Reading> readings = part.readings;
    // Qt SQL binds and steps through QVariants row by row; the engine's own statements, prepared
    // once with integers bound, cost a fraction of that. A statement of many rows pays the
    // engine's per-statement work (start, halt, reset) once for all of them.
    std::array<sqlite3_stmt*, 2> statements {}; // RowsPerStatement rows, and one row
    const auto finalize = [&] {
        for (sqlite3_stmt*& s : statements) {
            sqlite3_finalize(s);
            s = nullptr;
        }
    };
    std::uint64_t committed = 0; // rows added by the batches committed
    const auto fail = [&](const char* what) {
        error = failure(what);
        count.added = committed;
        finalize();
        if (!sqlite3_get_autocommit(m_lite))
            sqlite3_exec(m_lite, "ROLLBACK", nullptr, nullptr, nullptr);
        return false;
    };
    for (std::size_t k = 0; k < statements.size(); ++k) {
        const std::size_t rows = k == 0 ? RowsPerStatement : 1;
        // ?1 station, ?2 source, ?3 received; then utc and raw of each row.
        std::string sql = "INSERT INTO readings (station, utc, raw, source, received) VALUES ";
        for (std::size_t r = 0; r < rows; ++r)
            sql += (r == 0 ? "(?1,?" : ",(?1,?") + std::to_string(4 + 2 * r) + ",?" +
                std::to_string(5 + 2 * r) + ",?2,?3)";
        sql += " ON CONFLICT DO NOTHING";
        if (sqlite3_prepare_v2(m_lite, sql.c_str(), int(sql.size()), &statements[k], nullptr) !=
            SQLITE_OK)
            return fail("Archive statement refused");
        sqlite3_bind_int64(statements[k], 1, part.station);
        sqlite3_bind_int(statements[k], 2, part.source);
        sqlite3_bind_int64(statements[k], 3, nowMs());
    }
    std::size_t i = 0;
    while (i < readings.size()) {
        if (sqlite3_exec(m_lite, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK)
            return fail("Archive write failed");
        const auto started = std::chrono::steady_clock::now();
        const std::size_t end = std::min(readings.size(), i + batch);
        while (i < end) {
            const bool many = end - i >= RowsPerStatement;
            sqlite3_stmt* insert = statements[many ? 0 : 1];
            const std::size_t rows = many ? RowsPerStatement : 1;
            for (std::size_t r = 0; r < rows; ++r) {
                sqlite3_bind_int64(insert, int(4 + 2 * r), readings[i + r].utc);
                sqlite3_bind_int64(insert, int(5 + 2 * r), readings[i + r].raw);
            }
            if (sqlite3_step(insert) != SQLITE_DONE)
                return fail("Archive write failed");
            count.added += std::uint64_t(sqlite3_changes(m_lite));
            sqlite3_reset(insert);
            i += rows;
            if (many && std::chrono::steady_clock::now() - started > BatchTime)
                break;
        }
        if (i == readings.size() && last && !last(error)) {
            finalize();
            sqlite3_exec(m_lite, "ROLLBACK", nullptr, nullptr, nullptr);
            count.added = committed;
            return false;
        }
        if (sqlite3_exec(m_lite, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK)
            return fail("Archive write failed");
        committed = count.added;
        count.offered = i;
    }
    finalize();
    return readings.empty() && last ? last(error) : true;
}

bool SqliteReadings::read(std::int64_t station, std::int64_t from, std::int64_t to,
    std::vector<Reading>& out, std::string& error)
{
    // The engine's own statement hands the rows over as integers, where Qt SQL makes two
    // QVariants of each.
    sqlite3_stmt* select = nullptr;
    if (sqlite3_prepare_v2(m_lite, ReadingsSql, int(sizeof ReadingsSql - 1), &select, nullptr) !=
        SQLITE_OK) {
        sqlite3_finalize(select);
        error = failure("Archive statement refused");
        return false;
    }
    sqlite3_bind_int64(select, 1, station);
    sqlite3_bind_int64(select, 2, from);
    sqlite3_bind_int64(select, 3, to);
    int step = SQLITE_ROW;
    while ((step = sqlite3_step(select)) == SQLITE_ROW)
        out.push_back(
            { sqlite3_column_int64(select, 0), std::uint32_t(sqlite3_column_int64(select, 1)) });
    sqlite3_finalize(select);
    if (step != SQLITE_DONE) {
        error = failure("Archive read failed");
        return false;
    }
    return true;
}

} // namespace

std::unique_ptr<ReadingsEngine> makeSqliteReadings(const ArchiveConnection& connection)
{
    return std::make_unique<SqliteReadings>(connection);
}

} // namespace kyrane
