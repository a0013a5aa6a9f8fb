#include "libpqfunctions.h"
#include "readingsengine.h"

#include <QSqlDriver>
#include <chrono>
#include <cstdio>
#include <set>
#include <utility>

namespace kyrane {

namespace {

// A commit costs a flush to disk on a server: batches larger than SQLite's.
constexpr std::size_t BatchRows = 100000;

// The year and month (1 to 12) of the month `months` after January 1970.
std::pair<int, int> yearMonth(int months)
{
    const int years = months >= 0 ? months / 12 : -((-months + 11) / 12);
    return { 1970 + years, months - 12 * years + 1 };
}

// The first instant (ms) of the month `months` after January 1970.
std::int64_t monthStart(int months)
{
    using namespace std::chrono;
    const auto [y, m] = yearMonth(months);
    const year_month_day day { year { y }, month { unsigned(m) }, std::chrono::day { 1 } };
    return duration_cast<milliseconds>(sys_days { day }.time_since_epoch()).count();
}

// The month of an instant (ms), counted from January 1970.
int monthOf(std::int64_t utc)
{
    using namespace std::chrono;
    const year_month_day day { floor<days>(sys_time<milliseconds> { milliseconds { utc } }) };
    return (int(day.year()) - 1970) * 12 + int(unsigned(day.month())) - 1;
}

class PostgresReadings final : public ReadingsEngine {
public:
    using ReadingsEngine::ReadingsEngine;

    EngineDriver driver() const override { return { "QPSQL", "PostgreSQL", "libqt6sql6-psql" }; }

    void configure(QSqlDatabase& db) const override
    {
        // No password is ever set here: libpq takes it from ~/.pgpass or PGPASSWORD.
        const ArchiveAddress& address = m_connection.address();
        if (!address.host.empty())
            db.setHostName(qs(address.host));
        db.setPort(address.port);
        if (!address.user.empty())
            db.setUserName(qs(address.user));
        db.setDatabaseName(qs(address.database));
        db.setConnectOptions(QStringLiteral("connect_timeout=10"));
    }

    bool attach(const QSqlDatabase& db, std::string& error) override
    {
        const QVariant handle = db.driver()->handle();
        // Qt names the handle by libpq's struct tag (pg_conn*) or by its typedef.
        if (!handle.isValid() ||
            (qstrcmp(handle.typeName(), "PGconn*") != 0 &&
                qstrcmp(handle.typeName(), "pg_conn*") != 0)) {
            error = "The archive's SQL driver gives no connection handle";
            return false;
        }
        if (std::string why; !loadLibPq(&why)) {
            error = "Cannot load libpq, which the PostgreSQL archive needs: " + why;
            return false;
        }
        m_pg = *static_cast<PGconn* const*>(handle.constData());
        // Notices ("already exists, skipping") are no news to a user: not on stderr.
        pq().PQsetNoticeProcessor(
            m_pg, [](void*, const char*) {}, nullptr);
        return true;
    }

    std::size_t defaultBatchRows() const override { return BatchRows; }

    bool beginWrite(std::span<const std::int64_t> stations, std::string& error) override
    {
        // Writers of one station take turns (in the order of the ids, so two never wait on
        // each other): the blocks a writer read stay as they were until its commit.
        QString ids;
        for (const std::int64_t s : stations)
            ids += (ids.isEmpty() ? QString() : QStringLiteral(",")) + QString::number(s);
        QSqlQuery lock(m_connection.db());
        return m_connection.run(QStringLiteral("BEGIN"), error) &&
            m_connection.run(lock,
                QStringLiteral("SELECT COUNT(pg_advisory_xact_lock(4242, s::integer))"
                               " FROM unnest(string_to_array(?, ',')::bigint[]) AS s"),
                { ids }, error);
    }

    bool prepareSpan(std::int64_t from, std::int64_t to, std::string& error) override
    {
        // A partition a month, made the first time a block falls in it, so that old months
        // can be detached, moved or dumped alone and a query of a season reads only its own.
        const bool idle = pq().PQtransactionStatus(m_pg) == PQTRANS_IDLE;
        for (int month = monthOf(from); month <= monthOf(to); ++month) {
            if (m_months.contains(month))
                continue;
            char name[48];
            const auto [y, m] = yearMonth(month);
            std::snprintf(name, sizeof name, "reading_blocks_%04d_%02d", y, m);
            // Made already (by this program or another): nothing to do, and no lock taken.
            QSqlQuery known(m_connection.db());
            if (!m_connection.run(known, QStringLiteral("SELECT to_regclass(?) IS NOT NULL"),
                    { QString::fromLatin1(name) }, error) ||
                !known.next())
                return false;
            if (!known.value(0).toBool()) {
                const QString create =
                    QStringLiteral("CREATE TABLE IF NOT EXISTS %1 PARTITION OF reading_blocks"
                                   " FOR VALUES FROM (%2) TO (%3)")
                        .arg(QString::fromLatin1(name))
                        .arg(monthStart(month))
                        .arg(monthStart(month + 1));
                // Two writers making the same partition at once: the second finds it made. A
                // block (a couple of kilobytes, packed already) stays in its row rather than
                // going out to the partition's TOAST table in chunks of its own.
                if (!m_connection.run(create, error) && !m_connection.run(create, error))
                    return false;
                if (!m_connection.run(
                        QStringLiteral("ALTER TABLE %1 ALTER COLUMN data SET STORAGE MAIN")
                            .arg(QString::fromLatin1(name)),
                        error))
                    return false;
            }
            error.clear();
            // Inside a transaction (a migration's) it is known only once committed.
            if (idle)
                m_months.insert(month);
        }
        return true;
    }

    bool visit(std::int64_t station, BlockKind kind, std::int64_t from, std::int64_t to,
        const BlockVisitor& visitor, std::string& error) override;

private:
    std::string failure(const char* what) const
    {
        return m_connection.failure(what, QString::fromUtf8(pq().PQerrorMessage(m_pg)));
    }

    PGconn* m_pg = nullptr; // the driver's own connection
    std::set<int> m_months; // the months whose partition this connection has seen made
};

bool PostgresReadings::visit(std::int64_t station, BlockKind kind, std::int64_t from,
    std::int64_t to, const BlockVisitor& visitor, std::string& error)
{
    // The blocks as bytes through a cursor on the driver's own connection, a fetch of many
    // blocks a round trip: Qt SQL would hand each over as text in hexadecimal to decode. Its own
    // transaction, unless the caller's is open: the cursor then lives in that one.
    const bool own = pq().PQtransactionStatus(m_pg) == PQTRANS_IDLE;
    const auto fail = [&] {
        if (error.empty())
            error = failure("Archive read failed");
        if (pq().PQstatus(m_pg) == CONNECTION_OK && pq().PQtransactionStatus(m_pg) != PQTRANS_IDLE)
            PgResult(pq().PQexec(m_pg, own ? "ROLLBACK" : "CLOSE kyrane_blocks"));
        return false;
    };
    if (own && !PgResult(pq().PQexec(m_pg, "BEGIN")).is(PGRES_COMMAND_OK))
        return fail();
    std::string declare = "DECLARE kyrane_blocks NO SCROLL CURSOR FOR ";
    int n = 0;
    for (const char* c = VisitSql; *c; ++c)
        declare += *c == '?' ? "$" + std::to_string(++n) : std::string(1, *c);
    const std::string values[] = { std::to_string(station), std::to_string(startsAfter(from)),
        std::to_string(to), std::to_string(from), std::to_string(int(kind)) };
    const char* params[] = { values[0].c_str(), values[1].c_str(), values[2].c_str(),
        values[3].c_str(), values[4].c_str() };
    if (!PgResult(pq().PQexecParams(m_pg, declare.c_str(), 5, nullptr, params, nullptr, nullptr, 0))
             .is(PGRES_COMMAND_OK))
        return fail();
    std::vector<KeptReading> buffer;
    bool more = true;
    while (more) {
        PgResult fetched(pq().PQexecParams(
            m_pg, "FETCH 512 FROM kyrane_blocks", 0, nullptr, nullptr, nullptr, nullptr, 1));
        if (!fetched.is(PGRES_TUPLES_OK))
            return fail();
        const int rows = pq().PQntuples(fetched.r);
        for (int i = 0; i < rows && more; ++i)
            if (!handOver(std::string_view(pq().PQgetvalue(fetched.r, i, 0),
                              std::size_t(pq().PQgetlength(fetched.r, i, 0))),
                    station, kind, from, to, visitor, buffer, more, error))
                return fail();
        more = more && rows == 512;
    }
    if (!PgResult(pq().PQexec(m_pg, own ? "COMMIT" : "CLOSE kyrane_blocks")).is(PGRES_COMMAND_OK))
        return fail();
    return true;
}

} // namespace

std::unique_ptr<ReadingsEngine> makePostgresReadings(const ArchiveConnection& connection)
{
    return std::make_unique<PostgresReadings>(connection);
}

} // namespace kyrane
