#include "readingsengine.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QUrl>
#include <unistd.h>

namespace kyrane {

namespace {

// A batch is a few milliseconds of work, so another writer (the live import, a second importer)
// waits at most that long for the lock.
constexpr std::size_t BatchRows = 5000;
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

    bool attach(const QSqlDatabase&, std::string& error) override
    {
        if (m_connection.address().readOnly)
            return true; // the journal mode is the writer's to set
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
