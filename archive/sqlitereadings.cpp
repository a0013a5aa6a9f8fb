#include "readingsengine.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

namespace kyrane {

namespace {

// A batch is a few milliseconds of work, so another writer (the live import, a second importer)
// waits at most that long for the lock.
constexpr std::size_t BatchRows = 5000;
constexpr int BusyTimeoutMs = 10000;

class SqliteReadings final : public ReadingsEngine {
public:
    using ReadingsEngine::ReadingsEngine;

    EngineDriver driver() const override { return { "QSQLITE", "SQLite", "libqt6sql6-sqlite" }; }

    void configure(QSqlDatabase& db) const override
    {
        const QString path = QFile::decodeName(m_connection.address().path.c_str());
        QDir().mkpath(QFileInfo(path).absolutePath());
        db.setDatabaseName(path);
        db.setConnectOptions(QStringLiteral("QSQLITE_BUSY_TIMEOUT=%1").arg(BusyTimeoutMs));
    }

    bool attach(const QSqlDatabase&, std::string& error) override
    {
        // WAL: readers (a chart, a second tool) go on while an import writes; NORMAL syncs at
        // checkpoints only, which WAL keeps consistent through a crash.
        return m_connection.run(QStringLiteral("PRAGMA journal_mode=WAL"), error) &&
            m_connection.run(QStringLiteral("PRAGMA synchronous=NORMAL"), error);
    }

    std::size_t defaultBatchRows() const override { return BatchRows; }

    bool beginWrite(std::span<const std::int64_t>, std::string& error) override
    {
        // The database's one write lock is every station's turn.
        return m_connection.run(QStringLiteral("BEGIN IMMEDIATE"), error);
    }
};

} // namespace

std::unique_ptr<ReadingsEngine> makeSqliteReadings(const ArchiveConnection& connection)
{
    return std::make_unique<SqliteReadings>(connection);
}

} // namespace kyrane
