/*
 * Opens an archive of sky readings in SQLite or PostgreSQL, brings its tables up to date, and
 * writes and reads its stations, zero points, night rows and readings. open() builds an Impl
 * holding the connection and the readings engine, and hands it to the store only once the schema
 * is settled, so a null `m` means a closed store. Stations, zero points and nights are plain SQL
 * here, while readings go through the engine as blocks. A station must be put before anything is
 * written for it, since the other writes look up its id. Impl also remembers ids, profiles and
 * nights already met, so a long import repeats few queries.
 */
#include "archivestore.h"

#include "archivebins.h"
#include "archiveconnection.h"
#include "archiveschema.h"
#include "nightsequence.h"
#include "readingsengine.h"

#include <QFile>
#include <QFileInfo>
#include <QSqlError>
#include <QSqlQuery>
#include <QVariant>
#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <tuple>
#include <unistd.h>

namespace kyrane {

namespace {

// A value not given is bound as a NULL of type double, so the column stays NULL and the COALESCE
// in putStation() can keep the position already archived.
QVariant optionalDouble(const std::optional<double>& value)
{
    return value ? QVariant(*value) : QVariant(QMetaType(QMetaType::Double));
}

// Readings as their blocks keep them.
std::vector<KeptReading> keptOf(std::span<const Reading> readings)
{
    // A raw value is unsigned 32-bit and widens to 64 bits here, so its whole range fits without a
    // change of sign. The order of the readings is kept.
    std::vector<KeptReading> out;
    out.reserve(readings.size());
    for (const Reading& r : readings)
        out.push_back({ r.utc, std::int64_t(r.raw), BlockKind::Raw });
    return out;
}

std::optional<double> toOptional(const QVariant& value)
{
    if (value.isNull())
        return std::nullopt;
    return value.toDouble();
}

} // namespace

// The state of one open archive, made by open() and dropped by close(). `connection` is declared
// before `engine` and `nightInsert` on purpose: the engine is built from it, and members are
// destroyed in reverse order, so both are gone before it.
struct ArchiveStore::Impl {
    ArchiveConnection connection;
    std::unique_ptr<ReadingsEngine> engine; // chosen by the address as the archive opens
    int version = 0;
    // Searched from the front, each id being looked up in the table once. An id stays good for the
    // life of the connection, because putStation() updates an existing row in place.
    std::vector<std::pair<std::string, std::int64_t>> stationIds; // identity -> id, as met
    // What this connection last wrote of each station: an import puts the same profile with
    // every night, and each write would be a commit of its own (a flush to disk on a server).
    std::map<std::string, StationRecord> stationsPut;
    // Compared as a whole list by putZeroPoints(), and set only after every point of the list was
    // written.
    std::map<std::string, std::vector<ZeroPoint>> zeroPointsPut;
    // The nights of a station (start, end, measures) as this connection found or wrote them,
    // read once: an import asks for each of its nights, and a night once archived stays.
    using NightKey = std::tuple<std::int64_t, std::int64_t, std::uint64_t>;
    // An identity missing here has not been asked for yet; one present with an empty set was asked
    // for and had no nights. hasNight() fills it and write() adds to it.
    std::map<std::string, std::set<NightKey>> nightsKnown;
    // The night row's insert, prepared once: on PostgreSQL each statement prepared costs two
    // round trips of its own (PREPARE, DEALLOCATE).
    std::optional<QSqlQuery> nightInsert;

    Impl(QString name, ArchiveAddress address)
        : connection(std::move(name), std::move(address))
        , engine(makeReadingsEngine(connection))
    {
    }

    QSqlDatabase db() const { return connection.db(); }
    bool run(QSqlQuery& query, const QString& sql, const QVariantList& values, std::string& error)
    {
        return connection.run(query, sql, values, error);
    }

    // Gives the table's id for an identity, from memory or else by a query. An unknown station is
    // an error and is not remembered, so the same call succeeds once putStation() has added it.
    bool stationId(const std::string& identity, std::int64_t& id, std::string& error)
    {
        for (const auto& [known, value] : stationIds)
            if (known == identity) {
                id = value;
                return true;
            }
        QSqlQuery query(db());
        if (!run(query, QStringLiteral("SELECT id FROM stations WHERE identity = ?"),
                { qs(identity) }, error))
            return false;
        if (!query.next()) {
            error = "Station " + identity + " is not in the archive";
            return false;
        }
        id = query.value(0).toLongLong();
        stationIds.emplace_back(identity, id);
        return true;
    }

    // Runs on this connection without opening a transaction of its own, so that write() can hand
    // it to the engine as the last step of adding readings. `added` is false when the row was
    // already there.
    bool insertNight(
        std::int64_t station, const NightRecord& night, bool& added, std::string& error);
    // The prologue of a reader: the id of `identity`'s station when one is named.
    bool begin(const std::string* identity, std::int64_t* id, std::string& error);
    // Works without the store's `m`, so a migration can call it while open() is still running.
    // `counted` asks for the figures that need the blocks read.
    ArchiveResult listStations(
        const std::string& identity, bool counted, std::vector<StationSummary>& out);
    // Turns each station's bytes of blocks into its share of the disk the blocks take.
    bool shareOutDisk(std::vector<StationSummary>& stations, std::string& error);
};

ArchiveStore::ArchiveStore() = default;

// The connection is registered with Qt by name and would outlive the store if it were not removed.
ArchiveStore::~ArchiveStore()
{
    close();
}

ArchiveResult ArchiveStore::open(std::string_view url, ArchiveAccess access)
{
    // Whatever was open goes first, even when the new address then turns out to be unusable: after
    // a failed open() the store is closed, not back on the former archive.
    close();
    ArchiveAddress address = parseArchiveUrl(url);
    if (!address.ok())
        return { address.error };
    // ReadOnly is acted upon here for SQLite alone, where a missing file gets a plain message
    // instead of the driver's. For a server, `readOnly` stays as parseArchiveUrl() set it.
    if (access == ArchiveAccess::ReadOnly && address.engine == ArchiveEngine::SQLite) {
        if (!QFileInfo::exists(QFile::decodeName(address.path.c_str())))
            return { "No archive at " + address.path };
        address.readOnly = true;
    }
    // Copied now because `address` is moved into the Impl just below.
    const bool readOnly = address.readOnly;
    // Qt keeps connections by name for the whole process, and adding one under a name in use
    // replaces the former. The counter gives each store its own name, and being atomic it does so
    // from several threads too.
    static std::atomic<int> counter { 0 };
    auto impl = std::make_unique<Impl>(
        QStringLiteral("kyrane-archive-%1").arg(counter.fetch_add(1)), std::move(address));
    // This reference stays good when `impl` is moved into `m`, since only the pointer moves, but
    // not past impl.reset().
    ReadingsEngine& engine = *impl->engine;
    std::string error;
    {
        // The QSqlDatabase handle lives in this block only. The failure paths below call
        // removeDatabase(), which expects no handle of the connection to be left in scope.
        const EngineDriver driver = engine.driver();
        QSqlDatabase db =
            QSqlDatabase::addDatabase(QString::fromLatin1(driver.qtName), impl->connection.name());
        if (!db.isValid())
            error = std::string("The Qt SQL driver for ") + driver.engine +
                " is not installed (Debian: " + driver.package + ")";
        else
            engine.configure(db);
        // Each step runs only while `error` is empty, so the message that comes out is that of the
        // first failure.
        if (error.empty() && !db.open())
            error = impl->connection.failure("Cannot open the archive", db.lastError().text());
        if (error.empty())
            engine.attach(db, error);
    }
    // What the migrations need: the engine's writer and reader (within the migration's
    // transaction), the bins and clear figures the nights code makes of a night's readings, and
    // the stations' profiles.
    const MigrationNeeds needs {
        [&engine](std::int64_t station, int source, std::span<const KeptReading> readings,
            std::string& e) {
            // The empty case comes first because front() and back() need an element. They give
            // prepareSpan() the first and last instant, which holds because the readings come in
            // order of time. The count of added rows is not needed by a migration.
            std::uint64_t added = 0;
            return readings.empty() ||
                (engine.prepareSpan(readings.front().utc, readings.back().utc, e) &&
                    engine.keep(station, source, readings, added, e));
        },
        [&engine](std::int64_t station, std::int64_t from, std::int64_t to,
            std::vector<Reading>& out,
            std::string& e) { return engine.read(station, from, to, out, e); },
        addBinsOfReadings,
        [&impl](StationBook& out, std::string& e) {
            // Goes through `impl`, as `m` is not set yet, and asks for no counts: only the
            // profiles and their zero points are wanted, so no blocks are read for them.
            std::vector<StationSummary> stations;
            e = impl->listStations({}, false, stations).error;
            out = stationBookOf(stations);
            return e.empty();
        },
        [cache = std::make_shared<NightViewCache>()](
            NightRecord& night, const std::vector<Reading>& readings, const Station& station) {
            // The cache sits behind a shared pointer, so that every copy of this function works
            // with the same one from night to night.
            addClearOfSequence(night, sequenceOf(night, readings), station, *cache);
        },
    };
    bool older = false; // read-only, of an older schema
    if (error.empty() && readOnly) {
        // Reads the version and writes nothing. With LatestArchiveSchema at 3, an archive of
        // version 1 or 2 counts as older, and so does a database without the tables, which reads
        // as version 0.
        readArchiveSchema(impl->connection, impl->version, error);
        older = error.empty() && impl->version < LatestArchiveSchema;
    } else if (error.empty()) {
        // An archive opened for writing leaves here at the latest schema or with `error` set, so
        // `older` can only be true on the read-only path.
        migrateArchive(impl->connection, needs, impl->version, error);
    }
    if (older) {
        // Brought up to date where it can be written, as any program opening it would;
        // otherwise said, never tried.
        const std::string path = impl->connection.address().path;
        // The folder matters as well as the file, because SQLite creates its -wal and -shm files
        // beside the archive when it writes.
        const std::string folder =
            QFile::encodeName(QFileInfo(QFile::decodeName(path.c_str())).absolutePath())
                .toStdString();
        if (::access(path.c_str(), W_OK) == 0 && ::access(folder.c_str(), W_OK) == 0) {
            // The name is copied, then the Impl destroyed, then the connection removed: the Impl
            // owns the name and the objects that use the connection.
            const QString name = impl->connection.name();
            impl.reset();
            QSqlDatabase::removeDatabase(name);
            // The whole opening starts again for writing so that the migration can run. The caller
            // then holds a writable connection although it asked for a read-only one.
            return open(url, ArchiveAccess::ReadWrite);
        }
        // Version 0 gets its own wording: such a database has no older schema to speak of, it
        // lacks the tables altogether.
        error = "The archive (" + archiveUrlText(impl->connection.address()) + ") " +
            (impl->version == 0 ? std::string("has none of an archive's tables")
                                : "has schema version " + std::to_string(impl->version) +
                        ", older than this program's " + std::to_string(LatestArchiveSchema)) +
            ", and this user cannot write it to bring it up to date: open it once with a "
            "program that may write it (kyrane-archive import, as its owner)";
    }
    if (!error.empty()) {
        const QString name = impl->connection.name();
        impl.reset();
        QSqlDatabase::removeDatabase(name);
        return { error };
    }
    // The only place where the store becomes open. Every earlier return leaves `m` null, so the
    // other methods answer that the archive is not open.
    m = std::move(impl);
    return {};
}

// Calling it on a closed store does nothing, which lets both open() and the destructor call it
// without a test.
void ArchiveStore::close()
{
    if (!m)
        return;
    // removeDatabase() needs the name after the Impl that owns it is gone, hence the copy.
    const QString name = m->connection.name();
    m->nightInsert.reset(); // its statements go while the connection is there
    m->engine->release();
    m->db().close();
    m.reset();
    QSqlDatabase::removeDatabase(name);
}

bool ArchiveStore::isOpen() const
{
    return m != nullptr;
}

// A closed store answers SQLite too, so only isOpen() tells whether there is an archive.
ArchiveEngine ArchiveStore::engine() const
{
    return m ? m->connection.address().engine : ArchiveEngine::SQLite;
}

std::string ArchiveStore::urlText() const
{
    return m ? archiveUrlText(m->connection.address()) : std::string();
}

int ArchiveStore::schemaVersion() const
{
    return m ? m->version : 0;
}

int ArchiveStore::latestSchemaVersion()
{
    return LatestArchiveSchema;
}

// A size set on the store wins over the engine's own default. Without one the engine is asked, so
// the archive must be open; the writers below test `m` before they call this.
std::size_t ArchiveStore::batchRows() const
{
    return m_batchRows > 0 ? m_batchRows : m->engine->defaultBatchRows();
}

namespace {

// Exact comparison, doubles included: the slightest difference in a position or altitude makes
// putStation() write again. A position given and one not given differ as well.
bool sameStation(const StationRecord& a, const StationRecord& b)
{
    return a.identity == b.identity && a.name == b.name && a.site == b.site &&
        a.latitude == b.latitude && a.longitude == b.longitude && a.altitude == b.altitude &&
        a.zone == b.zone;
}

// Giving both ends of both lists makes lists of unequal length differ instead of reading past the
// shorter one. The order counts: the same points in another order are written again.
bool sameZeroPoints(const std::vector<ZeroPoint>& a, const std::vector<ZeroPoint>& b)
{
    return std::equal(
        a.begin(), a.end(), b.begin(), b.end(), [](const ZeroPoint& x, const ZeroPoint& y) {
            return x.from == y.from && x.value == y.value;
        });
}

} // namespace

// Inserts the station or updates the one of the same identity. A position missing from `s` keeps
// the archived one, so a file without coordinates does not erase those of an earlier file; name,
// site, altitude and zone are replaced.
ArchiveResult ArchiveStore::putStation(const StationRecord& s)
{
    if (!m)
        return { "The archive is not open" };
    const auto put = m->stationsPut.find(s.identity);
    if (put != m->stationsPut.end() && sameStation(put->second, s))
        return {};
    std::string error;
    QSqlQuery query(m->db());
    m->run(query,
        QStringLiteral(
            "INSERT INTO stations (identity, name, site, latitude, longitude, altitude, zone)"
            " VALUES (?, ?, ?, ?, ?, ?, ?) ON CONFLICT (identity) DO UPDATE SET"
            " name = excluded.name, site = excluded.site,"
            " latitude = COALESCE(excluded.latitude, stations.latitude),"
            " longitude = COALESCE(excluded.longitude, stations.longitude),"
            " altitude = excluded.altitude, zone = excluded.zone"),
        { qs(s.identity), qs(s.name), qs(s.site), optionalDouble(s.latitude),
            optionalDouble(s.longitude), s.altitude, qs(s.zone) },
        error);
    // What is remembered is the record as offered, not the row after COALESCE, since the next call
    // is compared with what callers offer. A failed write is not remembered and will be tried
    // again.
    if (error.empty())
        m->stationsPut[s.identity] = s;
    return { error };
}

// Writes each point under its station and start instant: a point of the same start gets the new
// value, and archived points that are not in the list stay as they are.
ArchiveResult ArchiveStore::putZeroPoints(
    const std::string& identity, const std::vector<ZeroPoint>& zeroPoints)
{
    if (!m)
        return { "The archive is not open" };
    std::string error;
    const auto put = m->zeroPointsPut.find(identity);
    if (put != m->zeroPointsPut.end() && sameZeroPoints(put->second, zeroPoints))
        return {};
    std::int64_t id = 0;
    if (!m->stationId(identity, id, error))
        return { error };
    for (const ZeroPoint& z : zeroPoints) {
        QSqlQuery query(m->db());
        if (!m->run(query,
                QStringLiteral("INSERT INTO zero_points (station, since, zp) VALUES (?, ?, ?)"
                               " ON CONFLICT (station, since) DO UPDATE SET zp = excluded.zp"),
                { qlonglong(id), qlonglong(z.from), z.value }, error))
            return { error };
    }
    // Reached only when all points went in. After a failure halfway the list is not remembered, so
    // the next call sends it whole, and the upsert accepts the points already written.
    m->zeroPointsPut[identity] = zeroPoints;
    return {};
}

ArchiveResult ArchiveStore::addReadings(
    const std::vector<StationReadings>& batches, WriteCount& count)
{
    count = {};
    if (!m)
        return { "The archive is not open" };
    std::string error;
    std::vector<StationRows> parts;
    std::vector<std::vector<KeptReading>> kept;
    parts.reserve(batches.size());
    kept.reserve(batches.size());
    // All the identities are resolved before the engine is called: one unknown station refuses the
    // whole call with nothing written, not even for the stations before it.
    for (const StationReadings& b : batches) {
        std::int64_t id = 0;
        if (!m->stationId(b.identity, id, error))
            return { error };
        kept.push_back(keptOf(b.readings));
        parts.push_back({ id, int(b.source), kept.back() });
    }
    m->engine->addSeveral(parts, batchRows(), count, error);
    return { error };
}

ArchiveResult ArchiveStore::addReadings(const std::string& identity,
    const std::vector<Reading>& readings, ReadingSource source, WriteCount& count)
{
    return write(identity, readings, source, count, nullptr, nullptr);
}

// Stores thousandths of a magnitude as whole numbers under their own block kind, so 19.83 goes in
// as 19830 and comes back from skyReadings() exactly. gaps(), which visits raw blocks, does not
// see them.
ArchiveResult ArchiveStore::addSkyReadings(const std::string& identity,
    const std::vector<SkyReading>& readings, WriteCount& count, ReadingSource source)
{
    count = {};
    if (!m)
        return { "The archive is not open" };
    std::string error;
    std::int64_t id = 0;
    if (!m->stationId(identity, id, error))
        return { error };
    std::vector<KeptReading> kept;
    kept.reserve(readings.size());
    for (const SkyReading& r : readings)
        kept.push_back({ r.utc, r.milliMsas, BlockKind::MilliMsas });
    m->engine->add({ id, int(source), kept }, batchRows(), count, error, {});
    return { error };
}

ArchiveResult ArchiveStore::addNight(
    const NightRecord& night, const std::vector<Reading>& readings, WriteCount& count, bool& added)
{
    return write(night.identity, readings, night.source, count, &night, &added);
}

// The common path of addReadings() for one station and of addNight(). `night` and `added` go
// together: `added` is written through whenever a night is given, so it must not be null then.
ArchiveResult ArchiveStore::write(const std::string& identity, std::span<const Reading> readings,
    ReadingSource source, WriteCount& count, const NightRecord* night, bool* added)
{
    // Both results are reset before the first check, so a caller that reads them after an error
    // finds zero and false rather than the values of its previous call.
    count = {};
    if (added)
        *added = false;
    if (!m)
        return { "The archive is not open" };
    std::string error;
    std::int64_t id = 0;
    if (!m->stationId(identity, id, error))
        return { error };
    // The step captures local variables by reference, which is enough because it is used during
    // add() below. Without a night it stays empty, the same as the {} that addSkyReadings()
    // passes.
    LastStep last;
    if (night)
        last = [&](std::string& e) { return m->insertNight(id, *night, *added, e); };
    const std::vector<KeptReading> kept = keptOf(readings);
    m->engine->add({ id, int(source), kept }, batchRows(), count, error, last);
    // A night committed is known to hasNight() from now on.
    const auto known = m->nightsKnown.find(identity);
    // Added only where the station's nights are already in memory. If they are not, the first
    // hasNight() reads the table and finds this row there; starting a set with this night alone
    // would hide the older ones.
    if (error.empty() && night && *added && known != m->nightsKnown.end())
        known->second.emplace(night->start, night->end, night->measures);
    return { error };
}

bool ArchiveStore::Impl::insertNight(
    std::int64_t station, const NightRecord& n, bool& added, std::string& error)
{
    // Figures of no values are stored as NULL and not as the zeros of an empty ValueStats, which
    // would look like measured values. A night without dark readings thus has dark_measures 0 and
    // three NULLs.
    const auto figure = [](const ValueStats& s, double value) {
        return s.count > 0 ? QVariant(value) : QVariant(QMetaType(QMetaType::Double));
    };
    // A night without bins gets NULL in both columns, which nights() reads back as `hasBins`
    // false.
    const QVariant bins = n.hasBins ? QVariant(nightBinsBlob(n.firstBin, n.bins))
                                    : QVariant(QMetaType(QMetaType::QByteArray));
    const QVariant binsZone =
        n.hasBins ? QVariant(qs(n.binsZone)) : QVariant(QMetaType(QMetaType::QString));
    if (!nightInsert) {
        nightInsert.emplace(db());
        if (!nightInsert->prepare(
                QStringLiteral(
                    "INSERT INTO nights (station, start_utc, end_utc, evening, measures, id_line,"
                    " date_line, time_line, latitude_line, longitude_line, stamps_wrap, source,"
                    " file, sequence, received, value_min, value_median, value_max, has_sky,"
                    " dark_measures, dark_min, dark_median, dark_max, bins, bins_zone, ") +
                QLatin1String(NightClearColumns) +
                QStringLiteral(") VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?,"
                               " ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)"
                               " ON CONFLICT DO NOTHING"))) {
            error =
                connection.failure("Archive statement refused", nightInsert->lastError().text());
            // Dropped so that the next night prepares the statement again instead of finding a
            // query that was never prepared.
            nightInsert.reset();
            return false;
        }
    }
    // The values stand in the order of the column list above: 25 here, then those of
    // nightClearValues(). The statement has 33 question marks, so NightClearColumns must name
    // eight columns; a column added there or here needs another mark.
    QVariantList values = { qlonglong(station), qlonglong(n.start), qlonglong(n.end),
        qlonglong(n.evening), qulonglong(n.measures), qs(n.idLine), qs(n.dateLine), qs(n.timeLine),
        qs(n.latitudeLine), qs(n.longitudeLine), n.stampsWrap ? 1 : 0, int(n.source), qs(n.file),
        n.sequence, qlonglong(nowMs()), figure(n.all, n.all.min), figure(n.all, n.all.median),
        figure(n.all, n.all.max), n.hasSky ? 1 : 0, qulonglong(n.dark.count),
        figure(n.dark, n.dark.min), figure(n.dark, n.dark.median), figure(n.dark, n.dark.max), bins,
        binsZone };
    values += nightClearValues(n);
    // Bound by position. Each night binds every place again, so nothing of the previous night
    // remains in the reused statement.
    for (int i = 0; i < int(values.size()); ++i)
        nightInsert->bindValue(i, values[i]);
    if (!nightInsert->exec()) {
        error = connection.failure("Archive write or read failed", nightInsert->lastError().text());
        return false;
    }
    // ON CONFLICT DO NOTHING turns a night already archived into a success with no row affected:
    // `added` is then false and there is no error.
    added = nightInsert->numRowsAffected() > 0;
    return true;
}

// Writes the night's row alone, without readings. The station must be known, and a night already
// there leaves `added` false with an empty error.
ArchiveResult ArchiveStore::putNight(const NightRecord& n, bool& added)
{
    added = false;
    if (!m)
        return { "The archive is not open" };
    std::string error;
    std::int64_t id = 0;
    if (m->stationId(n.identity, id, error))
        m->insertNight(id, n, added, error);
    return { error };
}

// With no identity given neither pointer is followed, so a reader that covers many stations passes
// null for both.
bool ArchiveStore::Impl::begin(const std::string* identity, std::int64_t* id, std::string& error)
{
    return !identity || stationId(*identity, *id, error);
}

namespace {

// What every reader starts with: the archive open and, for a reader of one station, its id.
// Null when the archive is not open or the station is unknown, with `error` set.
template <typename Impl>
Impl* readerPrologue(const std::unique_ptr<Impl>& m, const std::string* identity, std::int64_t* id,
    std::string& error)
{
    if (!m) {
        error = "The archive is not open";
        return nullptr;
    }
    return m->begin(identity, id, error) ? m.get() : nullptr;
}

} // namespace

// The first question about a station loads all its nights, and later ones are answered from
// memory. Start, end and number of measures must all match: the same span with 500 measures
// instead of 480 is another night. An unknown station is no error here, it just has no nights.
ArchiveResult ArchiveStore::hasNight(const std::string& identity, std::int64_t start,
    std::int64_t end, std::uint64_t measures, bool& found)
{
    found = false;
    std::string error;
    Impl* impl = readerPrologue(m, nullptr, nullptr, error);
    if (!impl)
        return { error };
    auto known = impl->nightsKnown.find(identity);
    if (known == impl->nightsKnown.end()) {
        QSqlQuery query(impl->db());
        query.setForwardOnly(true);
        if (!impl->run(query,
                QStringLiteral("SELECT n.start_utc, n.end_utc, n.measures FROM nights n"
                               " JOIN stations s ON s.id = n.station WHERE s.identity = ?"),
                { qs(identity) }, error))
            return { error };
        std::set<Impl::NightKey> nights;
        while (query.next())
            nights.emplace(query.value(0).toLongLong(), query.value(1).toLongLong(),
                query.value(2).toULongLong());
        known = impl->nightsKnown.emplace(identity, std::move(nights)).first;
    }
    found = known->second.contains({ start, end, measures });
    return {};
}

bool ArchiveStore::Impl::shareOutDisk(std::vector<StationSummary>& stations, std::string& error)
{
    // What the blocks' table and its key take on disk, shared by the stations as their blocks'
    // bytes: every station pays its part of the rows' and pages' overhead. Stations not
    // listed (a listing of one) count in the total of the blocks' bytes all the same.
    const bool sqlite = connection.address().engine == ArchiveEngine::SQLite;
    QSqlQuery query(db());
    if (!run(query,
            sqlite ? QStringLiteral("SELECT (SELECT SUM(pgsize) FROM dbstat"
                                    " WHERE name = 'reading_blocks'),"
                                    " (SELECT SUM(LENGTH(data)) FROM reading_blocks)")
                   : QStringLiteral("SELECT (SELECT SUM(pg_total_relation_size(relid))"
                                    " FROM pg_partition_tree('reading_blocks')),"
                                    " (SELECT SUM(LENGTH(data)) FROM reading_blocks)"),
            {}, error) ||
        !query.next())
        return false;
    // The SUM of an empty table is NULL, which reads as 0 and skips the division below. For
    // example, with 1500 bytes on disk for 1000 bytes of blocks, a station with 400 bytes of
    // blocks is given 400 * 1500 / 1000 = 600.
    const double disk = query.value(0).toDouble();
    const double blobs = query.value(1).toDouble();
    if (blobs > 0)
        for (StationSummary& s : stations)
            s.bytes = std::uint64_t(std::llround(double(s.bytes) * disk / blobs));
    return true;
}

ArchiveResult ArchiveStore::Impl::listStations(
    const std::string& identity, bool counted, std::vector<StationSummary>& out)
{
    out.clear();
    std::string error;
    QSqlQuery query(db());
    query.setForwardOnly(true);
    // Counting a station's readings reads all of them: only a summary asks for it.
    const QString counts = counted
        ? QStringLiteral(", (SELECT SUM(count) FROM reading_blocks r WHERE r.station = s.id),"
                         " (SELECT MIN(first_utc) FROM reading_blocks r WHERE r.station = s.id),"
                         " (SELECT MAX(last_utc) FROM reading_blocks r WHERE r.station = s.id),"
                         " (SELECT COUNT(*) FROM nights n WHERE n.station = s.id),"
                         " (SELECT SUM(LENGTH(data)) FROM reading_blocks r"
                         " WHERE r.station = s.id)")
        : QString();
    // An empty identity makes the first half of the WHERE true and lists every station. The order
    // by identity is needed by the walk over the zero points further down.
    if (!run(query,
            QStringLiteral("SELECT s.identity, s.name, s.site, s.latitude, s.longitude,"
                           " s.altitude, s.zone") +
                counts +
                QStringLiteral(" FROM stations s WHERE (? = '' OR s.identity = ?)"
                               " ORDER BY s.identity"),
            { qs(identity), qs(identity) }, error))
        return { error };
    while (query.next()) {
        StationSummary s;
        s.station.identity = query.value(0).toString().toStdString();
        s.station.name = query.value(1).toString().toStdString();
        s.station.site = query.value(2).toString().toStdString();
        s.station.latitude = toOptional(query.value(3));
        s.station.longitude = toOptional(query.value(4));
        s.station.altitude = query.value(5).toDouble();
        s.station.zone = query.value(6).toString().toStdString();
        if (counted) {
            // Columns 7 to 11 exist only when `counts` was put into the query, in the order
            // written there. For a station without blocks the sums and instants are NULL and read
            // as 0.
            s.readings = query.value(7).toULongLong();
            s.first = query.value(8).toLongLong();
            s.last = query.value(9).toLongLong();
            s.nights = query.value(10).toULongLong();
            s.bytes = query.value(11).toULongLong(); // the blocks' own bytes, shared out below
        }
        out.push_back(std::move(s));
    }
    if (counted && !shareOutDisk(out, error))
        return { error };
    QSqlQuery points(db());
    points.setForwardOnly(true);
    if (!run(points,
            QStringLiteral("SELECT s.identity, z.since, z.zp FROM zero_points z JOIN stations s"
                           " ON s.id = z.station WHERE (? = '' OR s.identity = ?)"
                           " ORDER BY s.identity, z.since"),
            { qs(identity), qs(identity) }, error))
        return { error };
    // Both lists are in order of identity: one walk pairs them.
    auto station = out.begin();
    // The station iterator only moves forward. With stations A, B and C and points of A, C and C,
    // it steps over B, which keeps an empty list, and both points of C are appended in order of
    // their start.
    while (points.next()) {
        const std::string of = points.value(0).toString().toStdString();
        while (station != out.end() && station->station.identity < of)
            ++station;
        if (station != out.end() && station->station.identity == of)
            station->zeroPoints.push_back(
                { points.value(1).toLongLong(), points.value(2).toDouble() });
    }
    return {};
}

ArchiveResult ArchiveStore::listed(
    const std::string& identity, bool counted, std::vector<StationSummary>& out)
{
    out.clear();
    std::string error;
    Impl* impl = readerPrologue(m, nullptr, nullptr, error);
    return impl ? impl->listStations(identity, counted, out) : ArchiveResult { error };
}

// Looks up one station through the list query. A station that is not there is no error: `found` is
// false and `out` is left as it was.
ArchiveResult ArchiveStore::oneOf(
    const std::string& identity, bool counted, StationSummary& out, bool& found)
{
    found = false;
    // Has to be answered here, because the list query takes an empty identity for every station
    // and the first of them would be returned as found.
    if (identity.empty())
        return m ? ArchiveResult {} : ArchiveResult { "The archive is not open" };
    std::vector<StationSummary> one;
    const ArchiveResult r = listed(identity, counted, one);
    found = r.ok() && !one.empty();
    if (found)
        out = std::move(one.front());
    return r;
}

// Includes the counts and the share of the disk, so it reads the blocks' table; profiles() gives
// the same stations without them.
ArchiveResult ArchiveStore::stations(std::vector<StationSummary>& out)
{
    return listed({}, true, out);
}

ArchiveResult ArchiveStore::profiles(std::vector<StationSummary>& out)
{
    return listed({}, false, out);
}

ArchiveResult ArchiveStore::station(const std::string& identity, StationSummary& out, bool& found)
{
    return oneOf(identity, true, out, found);
}

ArchiveResult ArchiveStore::profile(const std::string& identity, StationSummary& out, bool& found)
{
    return oneOf(identity, false, out, found);
}

// The rows of one station, or of all for an empty identity, whose evening lies from `fromDay` to
// `toDay`, both included, by station and then start. With `withBins` false the blobs are not
// fetched and `hasBins` is false in each record, whatever the row holds.
ArchiveResult ArchiveStore::nights(const std::string& identity, std::int64_t fromDay,
    std::int64_t toDay, std::vector<NightRecord>& out, bool withBins)
{
    out.clear();
    std::string error;
    Impl* impl = readerPrologue(m, nullptr, nullptr, error);
    if (!impl)
        return { error };
    QSqlQuery query(impl->db());
    query.setForwardOnly(true);
    // NULL takes the place of the bins when they are not wanted, so the column numbers below hold
    // in both cases. NightClearColumns has no table prefix, so none of its names may also be a
    // column of stations.
    if (!impl->run(query,
            QStringLiteral(
                "SELECT s.identity, n.start_utc, n.end_utc, n.evening, n.measures, n.id_line,"
                " n.date_line, n.time_line, n.latitude_line, n.longitude_line, n.stamps_wrap,"
                " n.source, n.file, n.sequence, n.value_min, n.value_median, n.value_max,"
                " n.has_sky, n.dark_measures, n.dark_min, n.dark_median, n.dark_max, ") +
                (withBins ? QStringLiteral("n.bins") : QStringLiteral("NULL")) +
                QStringLiteral(", n.bins_zone, ") + QLatin1String(NightClearColumns) +
                QStringLiteral(" FROM nights n JOIN stations s ON s.id = n.station"
                               " WHERE (? = '' OR s.identity = ?) AND n.evening BETWEEN ? AND ?"
                               " ORDER BY s.identity, n.start_utc"),
            { qs(identity), qs(identity), qlonglong(fromDay), qlonglong(toDay) }, error))
        return { error };
    while (query.next()) {
        NightRecord n;
        n.identity = query.value(0).toString().toStdString();
        n.start = query.value(1).toLongLong();
        n.end = query.value(2).toLongLong();
        n.evening = query.value(3).toLongLong();
        n.measures = query.value(4).toULongLong();
        n.idLine = query.value(5).toString().toStdString();
        n.dateLine = query.value(6).toString().toStdString();
        n.timeLine = query.value(7).toString().toStdString();
        n.latitudeLine = query.value(8).toString().toStdString();
        n.longitudeLine = query.value(9).toString().toStdString();
        n.stampsWrap = query.value(10).toInt() != 0;
        n.source = ReadingSource(query.value(11).toInt());
        n.file = query.value(12).toString().toStdString();
        n.sequence = query.value(13).toInt();
        // The count comes from the night's measures, as the row has no other count for the raw
        // values. Figures stored as NULL read as 0, so the count must be looked at before min,
        // median and max.
        n.all = { std::size_t(n.measures), query.value(14).toDouble(), query.value(15).toDouble(),
            query.value(16).toDouble() };
        n.hasSky = query.value(17).toInt() != 0;
        n.dark = { std::size_t(query.value(18).toULongLong()), query.value(19).toDouble(),
            query.value(20).toDouble(), query.value(21).toDouble() };
        // A blob that is not bins (written by hand) leaves the night to its readings.
        n.hasBins = !query.value(22).isNull() &&
            nightBinsOfBlob(query.value(22).toByteArray(), n.firstBin, n.bins);
        n.binsZone = query.value(23).toString().toStdString();
        // The clear figures start at column 24, right after bins (22) and bins_zone (23). A column
        // added before them moves this number.
        readNightClear(query, 24, n);
        out.push_back(std::move(n));
    }
    return {};
}

namespace {

// A reader of one station: `out` cleared, then filled by `body` with the station's id; cleared
// again when `body` fails.
template <typename Impl, typename Out, typename Body>
ArchiveResult readStation(
    const std::unique_ptr<Impl>& m, const std::string& identity, Out& out, const Body& body)
{
    // Cleared before the station is looked up, so an unknown station or a closed archive leaves an
    // empty list and not the result of an earlier call.
    out.clear();
    std::string error;
    std::int64_t id = 0;
    Impl* impl = readerPrologue(m, &identity, &id, error);
    if (impl && !body(*impl, id, error))
        out.clear();
    return { error };
}

} // namespace

// Raw values only, appended by the engine for instants from `from` to `to`. If a block fails
// partway, readStation() drops what was already appended.
ArchiveResult ArchiveStore::readings(
    const std::string& identity, std::int64_t from, std::int64_t to, std::vector<Reading>& out)
{
    return readStation(m, identity, out, [&](Impl& impl, std::int64_t id, std::string& error) {
        return impl.engine->read(id, from, to, out, error);
    });
}

ArchiveResult ArchiveStore::skyReadings(
    const std::string& identity, std::int64_t from, std::int64_t to, std::vector<SkyReading>& out)
{
    return readStation(m, identity, out, [&](Impl& impl, std::int64_t id, std::string& error) {
        return impl.engine->visit(
            id, BlockKind::MilliMsas, from, to,
            [&out](std::span<const KeptReading> readings) {
                // Appended block by block as the engine brings them. The narrowing back to 32 bits
                // loses nothing of what addSkyReadings() stored, as those values were 32-bit to
                // begin with.
                for (const KeptReading& r : readings)
                    out.push_back({ r.utc, std::int32_t(r.value) });
                return true;
            },
            error);
    });
}

// Compares each raw reading with the one before it, so the time before the first reading and after
// the last is not a gap, and a station with fewer than two readings has none. The readings must
// come in order of time.
ArchiveResult ArchiveStore::gaps(
    const std::string& identity, std::int64_t minimum, std::vector<Gap>& out)
{
    return readStation(m, identity, out, [&](Impl& impl, std::int64_t id, std::string& error) {
        // Block by block: a station's whole record is never in memory at once.
        std::optional<std::int64_t> previous;
        // `previous` lives outside the visitor, so a hole between the last reading of one block
        // and the first of the next is found like one inside a block.
        return impl.engine->visit(
            id, BlockKind::Raw, std::numeric_limits<std::int64_t>::min(),
            std::numeric_limits<std::int64_t>::max(),
            [&](std::span<const KeptReading> readings) {
                for (const KeptReading& r : readings) {
                    // A distance equal to `minimum` counts. With a minimum of 3600000 ms and
                    // readings at 0, 60000 and 3660000, the first step is too short and the
                    // second, exactly 3600000, gives the gap from 60000 to 3660000.
                    if (previous && r.utc - *previous >= minimum)
                        out.push_back({ *previous, r.utc });
                    previous = r.utc;
                }
                return true;
            },
            error);
    });
}

} // namespace kyrane
