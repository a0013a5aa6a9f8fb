#include "libpqfunctions.h"
#include "readingsengine.h"

#include <QSqlDriver>
#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <limits>
#include <type_traits>

namespace kyrane {

namespace {

// COPY has a fixed cost per batch (a round trip, the INSERT ... SELECT), so batches are larger
// than SQLite's: about half a second of rows.
constexpr std::size_t BatchRows = 100000;
// Up to this many rows (a live batch), one INSERT of two arrays: a single round trip, where COPY
// and its transaction take five.
constexpr std::size_t ArrayRows = 1000;
// Rows a FETCH of the cursor hands over: a round trip per block, not per row.
constexpr int FetchRows = 65536;

// The readings of a station over a span of instants, in order.
constexpr char ReadingsSql[] =
    "SELECT utc, raw FROM readings WHERE station = $1 AND utc BETWEEN $2 AND $3 ORDER BY utc";

// Whether rows [from, to) can be copied into the readings as they are: their instants rise
// strictly (no two share a key) and every value fits the column (a larger one is left to the
// staging path, where the server refuses it as out of range).
bool copiedAsTheyAre(std::span<const Reading> readings, std::size_t from, std::size_t to)
{
    for (std::size_t i = from; i < to; ++i)
        if ((i > from && readings[i].utc <= readings[i - 1].utc) ||
            readings[i].raw > std::uint32_t(std::numeric_limits<std::int32_t>::max()))
            return false;
    return true;
}

// Appends the text of COPY for `r`: utc, a tab, raw, the line's end.
void appendCopyLine(std::string& text, const Reading& r)
{
    char line[40];
    char* p = std::to_chars(line, line + 20, r.utc).ptr;
    *p++ = '\t';
    p = std::to_chars(p, p + 12, r.raw).ptr;
    *p++ = '\n';
    text.append(line, p);
}

// COPY's binary format: network byte order, each field its length and its bytes.
template <typename T> char* putBigEndian(char* p, T value)
{
    using U = std::make_unsigned_t<T>;
    const U bits = U(value);
    for (int shift = int(sizeof(T) * 8) - 8; shift >= 0; shift -= 8)
        *p++ = char((bits >> shift) & 0xFF);
    return p;
}

// The binary COPY row of `r` for (station, utc, raw, source, received): the server reads it
// without parsing text.
void appendCopyRow(std::string& out, std::int64_t station, const Reading& r, std::int16_t source,
    std::int64_t received)
{
    char row[64];
    char* p = putBigEndian<std::int16_t>(row, 5);
    p = putBigEndian<std::int64_t>(putBigEndian<std::int32_t>(p, 8), station);
    p = putBigEndian<std::int64_t>(putBigEndian<std::int32_t>(p, 8), r.utc);
    p = putBigEndian<std::int32_t>(putBigEndian<std::int32_t>(p, 4), std::int32_t(r.raw));
    p = putBigEndian<std::int16_t>(putBigEndian<std::int32_t>(p, 2), source);
    p = putBigEndian<std::int64_t>(putBigEndian<std::int32_t>(p, 8), received);
    out.append(row, p);
}

constexpr const char* UniqueViolation = "23505";

// A statement and its parameters, as text.
struct PgStatement {
    const char* sql;
    std::span<const char* const> params;
};

// Runs `statements` one after the other in one round trip (libpq's pipeline); false when one
// failed or the connection did (the statements after a failed one are not run). `rows` is the
// number of rows of the last that gave rows.
bool pipelined(PGconn* pg, std::span<const PgStatement> statements, int& rows)
{
    if (pq().PQenterPipelineMode(pg) != 1)
        return false;
    bool ok = true;
    for (const PgStatement& s : statements)
        ok = ok &&
            pq().PQsendQueryParams(pg, s.sql, int(s.params.size()), nullptr, s.params.data(),
                nullptr, nullptr, 0) == 1;
    if (ok && pq().PQpipelineSync(pg) == 1) {
        // Each statement's result and a null after it, up to the sync point.
        for (;;) {
            PGresult* r = pq().PQgetResult(pg);
            if (!r) {
                if (pq().PQstatus(pg) != CONNECTION_OK)
                    return false;
                continue;
            }
            const ExecStatusType status = pq().PQresultStatus(r);
            if (status == PGRES_TUPLES_OK)
                rows = pq().PQntuples(r);
            else if (status != PGRES_COMMAND_OK && status != PGRES_PIPELINE_SYNC)
                ok = false;
            pq().PQclear(r);
            if (status == PGRES_PIPELINE_SYNC)
                break;
        }
    } else {
        ok = false;
    }
    return pq().PQexitPipelineMode(pg) == 1 && ok;
}

template <typename T> T fromBigEndian(const char* p)
{
    std::make_unsigned_t<T> bits = 0;
    for (std::size_t i = 0; i < sizeof(T); ++i)
        bits = decltype(bits)((bits << 8) | static_cast<unsigned char>(p[i]));
    return T(bits);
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
        // The staging table of the COPY path lives as long as the connection.
        return m_connection.run(QStringLiteral("CREATE TEMP TABLE IF NOT EXISTS kyrane_staging"
                                               " (utc BIGINT NOT NULL, raw INTEGER NOT NULL)"
                                               " ON COMMIT DELETE ROWS"),
            error);
    }

    std::size_t defaultBatchRows() const override { return BatchRows; }

    bool add(const StationRows& part, std::size_t batch, WriteCount& count, std::string& error,
        const LastStep& last) override;

    bool addSeveral(std::span<const StationRows> parts, std::size_t batch, WriteCount& count,
        std::string& error) override
    {
        // Every live-sized part in one statement: a second of a whole network costs one commit
        // (a flush to disk), not one a station. Larger ones each in turn.
        std::vector<StationRows> together, alone;
        for (const StationRows& part : parts)
            (part.readings.size() <= ArrayRows ? together : alone).push_back(part);
        return ReadingsEngine::addSeveral(alone, batch, count, error) &&
            (together.empty() || addArrays(together, count, error));
    }

    bool read(std::int64_t station, std::int64_t from, std::int64_t to, std::vector<Reading>& out,
        std::string& error) override;

private:
    std::string failure(const char* what) const
    {
        return m_connection.failure(what, QString::fromUtf8(pq().PQerrorMessage(m_pg)));
    }
    // One statement of arrays for the rows of `parts`, in its own transaction.
    bool addArrays(std::span<const StationRows> parts, WriteCount& count, std::string& error);

    PGconn* m_pg = nullptr; // the driver's own connection
};

bool PostgresReadings::add(const StationRows& part, std::size_t batch, WriteCount& count,
    std::string& error, const LastStep& last)
{
    const std::span<const Reading> readings = part.readings;
    const std::int64_t station = part.station;
    const int source = part.source;
    // Qt's prepared statements cost a round trip per row, so rows go in by COPY. Into the
    // readings themselves when none of the station's readings lies within the batch's span and
    // the batch holds no instant twice (a first import): every row is new. Otherwise into a
    // staging table, and one INSERT ... SELECT ... ON CONFLICT DO NOTHING keys them into the
    // readings, at about twice the server's work a row.
    std::uint64_t committed = 0; // rows added by the batches committed
    const auto fail = [&](const char* what) {
        error = failure(what);
        count.added = committed;
        if (pq().PQstatus(m_pg) == CONNECTION_OK && pq().PQtransactionStatus(m_pg) != PQTRANS_IDLE)
            PgResult(pq().PQexec(m_pg, "ROLLBACK"));
        return false;
    };
    const std::string stationText = std::to_string(station);
    const std::string sourceText = std::to_string(source);
    const std::int64_t received = nowMs();
    const std::string receivedText = std::to_string(received);
    std::string text;
    // Sends rows [from, to) to a COPY already started, in binary into the readings (`direct`),
    // as text into the staging table; false when the connection failed or the server refused
    // them, with `state` its SQLSTATE.
    const auto copyRows = [&](std::size_t from, std::size_t to, bool direct, std::string& state) {
        text.clear();
        if (direct)
            text.append("PGCOPY\n\xFF\r\n\0\0\0\0\0\0\0\0\0", 19); // signature, flags, no extension
        for (std::size_t k = from; k < to; ++k) {
            if (direct)
                appendCopyRow(text, station, readings[k], std::int16_t(source), received);
            else
                appendCopyLine(text, readings[k]);
            if (direct && k + 1 == to)
                text.append("\xFF\xFF", 2); // the end of the rows
            if (text.size() >= (1 << 18) || k + 1 == to) {
                if (pq().PQputCopyData(m_pg, text.data(), int(text.size())) != 1)
                    return false;
                text.clear();
            }
        }
        if (pq().PQputCopyEnd(m_pg, nullptr) != 1)
            return false;
        bool copied = true;
        while (PGresult* r = pq().PQgetResult(m_pg)) {
            if (pq().PQresultStatus(r) != PGRES_COMMAND_OK) {
                copied = false;
                if (const char* code = pq().PQresultErrorField(r, PG_DIAG_SQLSTATE))
                    state = code;
            }
            pq().PQclear(r);
        }
        return copied;
    };
    if (readings.size() <= std::min(batch, ArrayRows)) {
        // Its own commit after the readings': a failure between the two leaves readings without
        // their night, which a retry completes.
        return addArrays(std::span(&part, 1), count, error) && (!last || last(error));
    }
    std::size_t i = 0;
    bool staged = false; // this batch goes through the staging table
    while (i < readings.size()) {
        const std::size_t end = std::min(readings.size(), i + batch);
        // The transaction, the station's turn (writers of one station take turns, so a span
        // found empty stays empty until the commit) and the look for the station's readings in
        // the batch's span, sent together: one round trip.
        const bool look = !staged && copiedAsTheyAre(readings, i, end);
        const std::string from = std::to_string(readings[i].utc);
        const std::string to = std::to_string(readings[end - 1].utc);
        const char* lockParams[] = { stationText.c_str() };
        const char* lookParams[] = { stationText.c_str(), from.c_str(), to.c_str() };
        const PgStatement opening[] = { { "BEGIN", {} },
            { "SELECT pg_advisory_xact_lock(4242, $1::integer)", lockParams },
            { "SELECT 1 FROM readings WHERE station = $1::bigint"
              " AND utc BETWEEN $2::bigint AND $3::bigint LIMIT 1",
                lookParams } };
        int found = 0;
        if (!pipelined(m_pg, std::span(opening, look ? 3 : 2), found))
            return fail("Archive write failed");
        const bool direct = look && found == 0;
        std::string state;
        if (direct) {
            if (!PgResult(pq().PQexec(m_pg,
                              "COPY readings (station, utc, raw, source, received) FROM STDIN"
                              " (FORMAT binary)"))
                     .is(PGRES_COPY_IN))
                return fail("Archive write failed");
            if (!copyRows(i, end, true, state)) {
                // A writer that does not take turns got there first: the batch is staged.
                if (state == UniqueViolation && pq().PQstatus(m_pg) == CONNECTION_OK) {
                    PgResult(pq().PQexec(m_pg, "ROLLBACK"));
                    staged = true;
                    continue;
                }
                return fail("Archive write failed");
            }
            count.added += end - i;
        } else {
            if (!PgResult(pq().PQexec(m_pg, "COPY kyrane_staging (utc, raw) FROM STDIN"))
                     .is(PGRES_COPY_IN))
                return fail("Archive write failed");
            if (!copyRows(i, end, false, state))
                return fail("Archive write failed");
            const char* params[] = { stationText.c_str(), sourceText.c_str(),
                receivedText.c_str() };
            PgResult insert(pq().PQexecParams(m_pg,
                "INSERT INTO readings (station, utc, raw, source, received)"
                " SELECT $1::bigint, utc, raw, $2::smallint, $3::bigint FROM kyrane_staging"
                " ON CONFLICT DO NOTHING",
                3, nullptr, params, nullptr, nullptr, 0));
            if (!insert.is(PGRES_COMMAND_OK))
                return fail("Archive write failed");
            count.added += std::strtoull(pq().PQcmdTuples(insert.r), nullptr, 10);
        }
        if (end == readings.size() && last && !last(error)) {
            PgResult(pq().PQexec(m_pg, "ROLLBACK"));
            count.added = committed;
            return false;
        }
        if (!PgResult(pq().PQexec(m_pg, "COMMIT")).is(PGRES_COMMAND_OK))
            return fail("Archive write failed");
        committed = count.added;
        i = end;
        staged = false;
        count.offered = i;
    }
    return true;
}

bool PostgresReadings::addArrays(
    std::span<const StationRows> parts, WriteCount& count, std::string& error)
{
    // The rows as four array literals ("{1,2}"), bound as values: one statement, its own
    // transaction, whatever the number of stations.
    std::string station = "{", utc = "{", raw = "{", source = "{";
    char number[24];
    const auto append = [&number](std::string& to, auto value) {
        if (to.size() > 1)
            to += ',';
        to.append(number, std::to_chars(number, number + sizeof number, value).ptr);
    };
    // A photometer read faster than the key's resolution gives runs of readings with one time:
    // the first of each run is the one the key keeps, so the rest are not sent at all.
    std::uint64_t rows = 0;
    for (const StationRows& part : parts) {
        rows += part.readings.size();
        for (std::size_t k = 0; k < part.readings.size(); ++k) {
            const Reading& r = part.readings[k];
            if (k > 0 && part.readings[k - 1].utc == r.utc)
                continue;
            append(station, part.station);
            append(utc, r.utc);
            append(raw, r.raw);
            append(source, part.source);
        }
    }
    for (std::string* array : { &station, &utc, &raw, &source })
        *array += '}';
    const std::string receivedText = std::to_string(nowMs());
    const char* params[] = { station.c_str(), utc.c_str(), raw.c_str(), source.c_str(),
        receivedText.c_str() };
    PgResult insert(pq().PQexecParams(m_pg,
        "INSERT INTO readings (station, utc, raw, source, received)"
        " SELECT t.station, t.utc, t.raw, t.source, $5::bigint"
        " FROM unnest($1::bigint[], $2::bigint[], $3::integer[], $4::smallint[])"
        " WITH ORDINALITY AS t (station, utc, raw, source, n)"
        " ORDER BY t.n ON CONFLICT DO NOTHING",
        5, nullptr, params, nullptr, nullptr, 0));
    if (!insert.is(PGRES_COMMAND_OK)) {
        error = failure("Archive write failed");
        return false;
    }
    count.added += std::strtoull(pq().PQcmdTuples(insert.r), nullptr, 10);
    count.offered += rows;
    return true;
}

bool PostgresReadings::read(std::int64_t station, std::int64_t from, std::int64_t to,
    std::vector<Reading>& out, std::string& error)
{
    // A cursor on the driver's own connection, fetched in blocks of binary rows: a round trip
    // per block, and no text to parse (Qt SQL's QPSQL would give each row as text and
    // QVariants). Its own transaction, unless the caller's (a migration) is open: the cursor
    // then lives in that one and is closed at the end.
    const bool own = pq().PQtransactionStatus(m_pg) == PQTRANS_IDLE;
    const auto fail = [&] {
        error = failure("Archive read failed");
        if (own && pq().PQstatus(m_pg) == CONNECTION_OK &&
            pq().PQtransactionStatus(m_pg) != PQTRANS_IDLE)
            PgResult(pq().PQexec(m_pg, "ROLLBACK"));
        return false;
    };
    if (own && !PgResult(pq().PQexec(m_pg, "BEGIN")).is(PGRES_COMMAND_OK))
        return fail();
    const std::string values[] = { std::to_string(station), std::to_string(from),
        std::to_string(to) };
    const char* params[] = { values[0].c_str(), values[1].c_str(), values[2].c_str() };
    const std::string declare =
        std::string("DECLARE kyrane_readings NO SCROLL CURSOR FOR ") + ReadingsSql;
    if (!PgResult(pq().PQexecParams(m_pg, declare.c_str(), 3, nullptr, params, nullptr, nullptr, 0))
             .is(PGRES_COMMAND_OK))
        return fail();
    const std::string fetch = "FETCH " + std::to_string(FetchRows) + " FROM kyrane_readings";
    for (;;) {
        PgResult block(
            pq().PQexecParams(m_pg, fetch.c_str(), 0, nullptr, nullptr, nullptr, nullptr, 1));
        if (!block.is(PGRES_TUPLES_OK) || pq().PQnfields(block.r) != 2)
            return fail();
        const int rows = pq().PQntuples(block.r);
        for (int i = 0; i < rows; ++i) {
            if (pq().PQgetlength(block.r, i, 0) != 8 || pq().PQgetlength(block.r, i, 1) != 4)
                return fail();
            out.push_back({ fromBigEndian<std::int64_t>(pq().PQgetvalue(block.r, i, 0)),
                std::uint32_t(fromBigEndian<std::int32_t>(pq().PQgetvalue(block.r, i, 1))) });
        }
        if (rows < FetchRows)
            break;
    }
    return PgResult(pq().PQexec(m_pg, own ? "COMMIT" : "CLOSE kyrane_readings"))
               .is(PGRES_COMMAND_OK) ||
        fail();
}

} // namespace

std::unique_ptr<ReadingsEngine> makePostgresReadings(const ArchiveConnection& connection)
{
    return std::make_unique<PostgresReadings>(connection);
}

} // namespace kyrane
