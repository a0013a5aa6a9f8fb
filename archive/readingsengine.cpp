/*
 * Writes readings to the table of blocks and reads them back through Qt SQL. A write goes from
 * add() or addSeveral(), which own the transactions, through keep(), which splits it by UTC day,
 * to keepDay(), which merges it with the blocks nearby and replaces them. A read goes from read()
 * through visit() to handOver(), which unpacks a block and cuts it to the span asked for.
 * Statements stay prepared in members until release(). prepareSpan() comes before beginWrite(),
 * and keepDay() needs the open transaction, as readings are gone from the table between its delete
 * and its inserts.
 */
#include "readingsengine.h"

#include <QSqlError>
#include <algorithm>
#include <limits>

namespace kyrane {

namespace {

constexpr std::int64_t DayMs = 86'400'000;
// Up to this many readings a station (a second of a live network), a write of several stations
// goes in one transaction: one commit for all.
constexpr std::size_t TogetherRows = 1000;

// The blocks a write of [lo, hi] within one day may touch: those starting in it, and the one
// before lo in the same day (it may reach into the span, or be the open block to append to).
constexpr char NearSql[] =
    "SELECT first_utc, last_utc, count, kind, data FROM reading_blocks WHERE station = ?"
    " AND first_utc >= COALESCE((SELECT MAX(first_utc) FROM reading_blocks WHERE station = ?"
    " AND first_utc >= ? AND first_utc <= ?), ?) AND first_utc <= ? ORDER BY first_utc";
// Both ends are included: keepDay() passes the first instants of the first and last block it
// merged, so a block left alone before them stays.
constexpr char DeleteSql[] =
    "DELETE FROM reading_blocks WHERE station = ? AND first_utc >= ? AND first_utc <= ?";
constexpr char InsertSql[] =
    "INSERT INTO reading_blocks (station, first_utc, last_utc, count, kind, value_min,"
    " value_max, source, received, data) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";

// The readings by instant, the first of each instant kept.
std::vector<KeptReading> sortedOnce(std::span<const KeptReading> readings)
{
    std::vector<KeptReading> out(readings.begin(), readings.end());
    // Stable, because unique() keeps the first of a run of equals: that must be the reading given
    // first.
    std::stable_sort(out.begin(), out.end(),
        [](const KeptReading& a, const KeptReading& b) { return a.utc < b.utc; });
    out.erase(std::unique(out.begin(), out.end(),
                  [](const KeptReading& a, const KeptReading& b) { return a.utc == b.utc; }),
        out.end());
    return out;
}

QByteArray bytesOf(const std::string& blob)
{
    return QByteArray(blob.data(), qsizetype(blob.size()));
}

} // namespace

// Prepares on first use. A refused statement is dropped again, so that the next call tries afresh
// instead of taking it for a ready one.
bool ReadingsEngine::prepared(std::optional<QSqlQuery>& query, const char* sql, std::string& error)
{
    if (query)
        return true;
    query.emplace(m_connection.db());
    query->setForwardOnly(true);
    if (query->prepare(QString::fromLatin1(sql)))
        return true;
    error = m_connection.failure("Archive statement refused", query->lastError().text());
    query.reset();
    return false;
}

// Always false, so that a caller can return it directly. An error of the ROLLBACK itself is
// dropped, which leaves the caller's `error` telling what went wrong first; that also covers a
// call before any transaction has begun.
bool ReadingsEngine::rollback()
{
    std::string ignored;
    m_connection.run(QStringLiteral("ROLLBACK"), ignored);
    return false;
}

// The next use prepares them again. Not for calling from a visitor: visit() is then still stepping
// through m_visit.
void ReadingsEngine::release()
{
    for (std::optional<QSqlQuery>* q : { &m_near, &m_delete, &m_insert, &m_visit })
        q->reset();
}

// One transaction a batch. When one fails, the batches before it stay committed and `count` covers
// just those: with 2500 readings in batches of 1000, a failure in the third leaves 2000 offered.
bool ReadingsEngine::add(const StationRows& part, std::size_t batch, WriteCount& count,
    std::string& error, const LastStep& last)
{
    const std::span<const KeptReading> all = part.readings;
    std::uint64_t added = count.added; // by the batches committed
    const auto fail = [&] {
        count.added = added;
        return rollback();
    };
    std::size_t i = 0;
    // Runs once even without readings, so that `last` still gets its transaction.
    do {
        // A batch of 0 counts as 1, or the loop would never advance.
        const std::size_t end = std::min(all.size(), i + std::max<std::size_t>(batch, 1));
        const std::vector<KeptReading> chunk = sortedOnce(all.subspan(i, end - i));
        std::uint64_t now = 0;
        // The chunk is sorted, so its ends are its earliest and latest instants. The span is
        // prepared before the transaction opens: the PostgreSQL engine remembers a month's
        // partition only when it finds the connection idle.
        if ((!chunk.empty() && !prepareSpan(chunk.front().utc, chunk.back().utc, error)) ||
            !beginWrite(std::span(&part.station, 1), error))
            return fail();
        // The last step runs inside the final batch's transaction, so the two are committed or
        // undone together.
        if (!keep(part.station, part.source, chunk, now, error) ||
            (end == all.size() && last && !last(error)))
            return fail();
        if (!m_connection.run(QStringLiteral("COMMIT"), error))
            return fail();
        added += now;
        count.added = added;
        // Counts readings as given, repeated instants included, while `added` counts those that
        // went in.
        count.offered += end - i;
        i = end;
    } while (i < all.size());
    return true;
}

// Large parts go first, each through add() with its own commits, which stay if a later part fails.
// The small ones then share one transaction and go in together or not at all.
bool ReadingsEngine::addSeveral(
    std::span<const StationRows> parts, std::size_t batch, WriteCount& count, std::string& error)
{
    std::vector<const StationRows*> together;
    for (const StationRows& part : parts) {
        if (part.readings.size() <= std::min(batch, TogetherRows)) {
            together.push_back(&part);
            continue;
        }
        WriteCount one;
        const bool ok = add(part, batch, one, error, {});
        count.offered += one.offered;
        count.added += one.added;
        if (!ok)
            return false;
    }
    if (together.empty())
        return true;
    std::vector<std::vector<KeptReading>> sorted;
    std::vector<std::int64_t> stations;
    for (const StationRows* part : together) {
        sorted.push_back(sortedOnce(part->readings));
        // No transaction is open yet, so a failure here has nothing to roll back.
        if (!sorted.back().empty() &&
            !prepareSpan(sorted.back().front().utc, sorted.back().back().utc, error))
            return false;
        stations.push_back(part->station);
    }
    // In ascending order and once each, so that writers with stations in common lock them in the
    // same order. Two parts may name the same station; the second then merges with what the first
    // wrote.
    std::sort(stations.begin(), stations.end());
    stations.erase(std::unique(stations.begin(), stations.end()), stations.end());
    if (!beginWrite(stations, error))
        return rollback();
    // Kept apart from `count` until the commit, so that a write rolled back counts for nothing.
    std::uint64_t added = 0, offered = 0;
    for (std::size_t k = 0; k < together.size(); ++k) {
        if (!keep(together[k]->station, together[k]->source, sorted[k], added, error))
            return rollback();
        offered += together[k]->readings.size();
    }
    if (!m_connection.run(QStringLiteral("COMMIT"), error))
        return rollback();
    count.added += added;
    count.offered += offered;
    return true;
}

// Needs the readings by instant, as sortedOnce() leaves them; with none it does nothing.
bool ReadingsEngine::keep(std::int64_t station, int source, std::span<const KeptReading> readings,
    std::uint64_t& added, std::string& error)
{
    // A day at a time: a block never spans two, and a day's blocks are all a write reads.
    std::size_t first = 0;
    for (std::size_t i = 1; i <= readings.size(); ++i)
        if (i == readings.size() || utcDay(readings[i].utc) != utcDay(readings[first].utc)) {
            if (!keepDay(station, source, readings.subspan(first, i - first), added, error))
                return false;
            first = i;
        }
    return true;
}

// Needs at least one reading, all of one day, by instant and no instant twice. Appending 100
// readings to an open block of 1000 of the same kind reads that block, deletes it and inserts
// blocks of 1024 and 76. On failure the caller must roll back, as the delete may have run already.
bool ReadingsEngine::keepDay(std::int64_t station, int source,
    std::span<const KeptReading> readings, std::uint64_t& added, std::string& error)
{
    if (!prepared(m_near, NearSql, error) || !prepared(m_delete, DeleteSql, error) ||
        !prepared(m_insert, InsertSql, error))
        return false;
    const std::int64_t lo = readings.front().utc;
    const std::int64_t hi = readings.back().utc;
    const BlockKind kind = readings.front().kind;
    // The lower bound of the search for the block before the span, which keeps the previous day's
    // last block out.
    const std::int64_t dayStart = utcDay(lo) * DayMs;
    QSqlQuery& near = *m_near;
    for (const QVariant& v :
        { QVariant(qlonglong(station)), QVariant(qlonglong(station)), QVariant(qlonglong(dayStart)),
            QVariant(qlonglong(lo)), QVariant(qlonglong(lo)), QVariant(qlonglong(hi)) })
        near.addBindValue(v);
    if (!near.exec()) {
        error = m_connection.failure("Archive read failed", near.lastError().text());
        return false;
    }
    // The readings of the blocks rewritten, and the first instants of the first and last.
    std::vector<KeptReading> kept;
    std::optional<std::int64_t> from, to;
    while (near.next()) {
        const std::int64_t first = near.value(0).toLongLong();
        const std::int64_t last = near.value(1).toLongLong();
        const auto count = std::size_t(near.value(2).toLongLong());
        const auto blockKind = BlockKind(near.value(3).toInt());
        // The block before the span stays unless the span reaches into it or it is the open
        // block of its day (not full, of the same kind) that the readings extend.
        if (first < lo && last < lo && (count >= BlockCap || blockKind != kind))
            continue;
        const QByteArray data = near.value(4).toByteArray();
        if (!decodeBlock(
                std::string_view(data.constData(), std::size_t(data.size())), blockKind, kept)) {
            near.finish();
            error = m_connection.failure("Archive read failed",
                QStringLiteral("a block of readings of station %1 at %2 is damaged")
                    .arg(station)
                    .arg(first));
            return false;
        }
        // Rows come by first instant, so the first one merged sets `from` and the last one sets
        // `to`. Both stay empty when no block is merged, and then nothing is deleted.
        if (!from)
            from = first;
        to = first;
    }
    near.finish();
    // At an instant already stored the stored reading wins, whatever the kind of either.
    const std::size_t now = mergeReadings(kept, readings);
    // Importing the same readings again ends here, with the rows untouched.
    if (now == 0)
        return true;
    // Must come before the inserts: the new blocks start within the same range and would be
    // deleted with the old.
    if (from) {
        m_delete->addBindValue(qlonglong(station));
        m_delete->addBindValue(qlonglong(*from));
        m_delete->addBindValue(qlonglong(*to));
        if (!m_delete->exec()) {
            error = m_connection.failure("Archive write failed", m_delete->lastError().text());
            return false;
        }
    }
    const qlonglong received = qlonglong(nowMs());
    for (const std::span<const KeptReading> block : cutBlocks(kept)) {
        const auto [low, high] = std::minmax_element(block.begin(), block.end(),
            [](const KeptReading& a, const KeptReading& b) { return a.value < b.value; });
        // In the order of InsertSql's columns. A rewritten block takes the source and time of this
        // write, also for the readings it held before.
        const QVariant values[] = { qlonglong(station), qlonglong(block.front().utc),
            qlonglong(block.back().utc), qlonglong(block.size()), int(block.front().kind),
            qlonglong(low->value), qlonglong(high->value), source, received,
            bytesOf(encodeBlock(block)) };
        for (const QVariant& v : values)
            m_insert->addBindValue(v);
        if (!m_insert->exec()) {
            error = m_connection.failure("Archive write failed", m_insert->lastError().text());
            return false;
        }
    }
    added += now;
    return true;
}

// Lower bound for the first instant of a block that can still reach `from`. Close to the smallest
// int64 the subtraction would overflow, so the bound stops there.
std::int64_t ReadingsEngine::startsAfter(std::int64_t from)
{
    // A block lies within a day, which bounds the scan of the key (and, on PostgreSQL, the
    // partitions read).
    constexpr std::int64_t earliest = std::numeric_limits<std::int64_t>::min();
    return from > earliest + DayMs ? from - DayMs : earliest;
}

// Unpacks one block and passes on its readings from `from` to `to`, both included. False means a
// damaged block; a visitor that wants no more is a success with `more` false. The buffer is reused
// from block to block, so a visitor must copy what it wants to keep.
bool ReadingsEngine::handOver(std::string_view blob, std::int64_t station, BlockKind kind,
    std::int64_t from, std::int64_t to, const BlockVisitor& visitor,
    std::vector<KeptReading>& buffer, bool& more, std::string& error) const
{
    buffer.clear();
    if (!decodeBlock(blob, kind, buffer)) {
        error = m_connection.failure("Archive read failed",
            QStringLiteral("a block of readings of station %1 is damaged").arg(station));
        return false;
    }
    // The binary searches rely on a block holding its readings by instant.
    const auto begin = std::lower_bound(buffer.begin(), buffer.end(), from,
        [](const KeptReading& r, std::int64_t t) { return r.utc < t; });
    const auto end = std::upper_bound(
        begin, buffer.end(), to, [](std::int64_t t, const KeptReading& r) { return t < r.utc; });
    // A block with nothing in the span is skipped without calling the visitor, and the read goes
    // on.
    more = begin == end || visitor(std::span(begin, end));
    return true;
}

// Blocks are fetched and handed over one at a time, so a long span is never in memory whole. A
// visitor must not read through the same engine: that would bind and run m_visit again under this
// loop.
bool ReadingsEngine::visit(std::int64_t station, BlockKind kind, std::int64_t from, std::int64_t to,
    const BlockVisitor& visitor, std::string& error)
{
    if (!prepared(m_visit, VisitSql, error))
        return false;
    QSqlQuery& q = *m_visit;
    // Bound by position: the PostgreSQL override passes the same five values in the same order for
    // VisitSql, so a change there touches both.
    for (const QVariant& v : { QVariant(qlonglong(station)), QVariant(qlonglong(startsAfter(from))),
             QVariant(qlonglong(to)), QVariant(qlonglong(from)), QVariant(int(kind)) })
        q.addBindValue(v);
    if (!q.exec()) {
        error = m_connection.failure("Archive read failed", q.lastError().text());
        return false;
    }
    std::vector<KeptReading> buffer;
    bool more = true;
    while (more && q.next()) {
        const QByteArray data = q.value(0).toByteArray();
        if (!handOver(std::string_view(data.constData(), std::size_t(data.size())), station, kind,
                from, to, visitor, buffer, more, error)) {
            q.finish();
            return false;
        }
    }
    // next() gives false at the end and on an error alike; only lastError() tells them apart.
    // After a visitor's stop there is nothing to check.
    const bool ok = !more || q.lastError().type() == QSqlError::NoError;
    if (!ok)
        error = m_connection.failure("Archive read failed", q.lastError().text());
    // Ends the result set but keeps the statement prepared for the next read.
    q.finish();
    return ok;
}

// Appends to `out`, raw counts only. After a failure `out` may already hold the readings of the
// blocks before it.
bool ReadingsEngine::read(std::int64_t station, std::int64_t from, std::int64_t to,
    std::vector<Reading>& out, std::string& error)
{
    return visit(
        station, BlockKind::Raw, from, to,
        [&out](std::span<const KeptReading> readings) {
            for (const KeptReading& r : readings)
                out.push_back({ r.utc, std::uint32_t(r.value) });
            return true;
        },
        error);
}

// Null when the address names neither engine, so a new engine needs its case here.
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
