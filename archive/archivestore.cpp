#include "archivestore.h"

#include "archiveimport.h"

#include <QDir>
#include <QFileInfo>
#include <QLibrary>
#include <QSqlDatabase>
#include <QSqlDriver>
#include <QSqlError>
#include <QSqlQuery>
#include <QVariant>
#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <charconv>
#include <chrono>
#include <functional>
#include <libpq-fe.h>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <sqlite3.h>
#include <tuple>
#include <type_traits>

namespace kyrane {

namespace {

// libpq's functions, as the bulk paths of a PostgreSQL archive call them: resolved on the
// library once such an archive is open (its Qt driver has loaded it then) rather than linked.
// Linked, it would load with every program that can open an archive, SQLite or not, and with
// it the twenty libraries it needs: a seventh of the start of kyrane-plot.
struct LibPq {
    decltype(&::PQclear) PQclear = nullptr;
    decltype(&::PQcmdTuples) PQcmdTuples = nullptr;
    decltype(&::PQenterPipelineMode) PQenterPipelineMode = nullptr;
    decltype(&::PQerrorMessage) PQerrorMessage = nullptr;
    decltype(&::PQexec) PQexec = nullptr;
    decltype(&::PQexecParams) PQexecParams = nullptr;
    decltype(&::PQexitPipelineMode) PQexitPipelineMode = nullptr;
    decltype(&::PQgetResult) PQgetResult = nullptr;
    decltype(&::PQgetlength) PQgetlength = nullptr;
    decltype(&::PQgetvalue) PQgetvalue = nullptr;
    decltype(&::PQnfields) PQnfields = nullptr;
    decltype(&::PQntuples) PQntuples = nullptr;
    decltype(&::PQpipelineSync) PQpipelineSync = nullptr;
    decltype(&::PQputCopyData) PQputCopyData = nullptr;
    decltype(&::PQputCopyEnd) PQputCopyEnd = nullptr;
    decltype(&::PQresultErrorField) PQresultErrorField = nullptr;
    decltype(&::PQresultStatus) PQresultStatus = nullptr;
    decltype(&::PQsendQueryParams) PQsendQueryParams = nullptr;
    decltype(&::PQsetNoticeProcessor) PQsetNoticeProcessor = nullptr;
    decltype(&::PQstatus) PQstatus = nullptr;
    decltype(&::PQtransactionStatus) PQtransactionStatus = nullptr;
};

// The functions, or null (with `why` set) when the library or one of them cannot be found.
const LibPq* loadLibPq(std::string* why = nullptr)
{
    static std::string failure;
    static const LibPq* const loaded = [] {
        static QLibrary library(QStringLiteral("pq"), 5);
        if (!library.load()) {
            failure = library.errorString().toStdString();
            return static_cast<const LibPq*>(nullptr);
        }
        static LibPq f;
        bool ok = true;
        const auto resolve = [&ok](auto& function, const char* name) {
            function = reinterpret_cast<std::remove_reference_t<decltype(function)>>(
                library.resolve(name));
            if (!function && ok) {
                failure = library.errorString().toStdString();
                ok = false;
            }
        };
        resolve(f.PQclear, "PQclear");
        resolve(f.PQcmdTuples, "PQcmdTuples");
        resolve(f.PQenterPipelineMode, "PQenterPipelineMode");
        resolve(f.PQerrorMessage, "PQerrorMessage");
        resolve(f.PQexec, "PQexec");
        resolve(f.PQexecParams, "PQexecParams");
        resolve(f.PQexitPipelineMode, "PQexitPipelineMode");
        resolve(f.PQgetResult, "PQgetResult");
        resolve(f.PQgetlength, "PQgetlength");
        resolve(f.PQgetvalue, "PQgetvalue");
        resolve(f.PQnfields, "PQnfields");
        resolve(f.PQntuples, "PQntuples");
        resolve(f.PQpipelineSync, "PQpipelineSync");
        resolve(f.PQputCopyData, "PQputCopyData");
        resolve(f.PQputCopyEnd, "PQputCopyEnd");
        resolve(f.PQresultErrorField, "PQresultErrorField");
        resolve(f.PQresultStatus, "PQresultStatus");
        resolve(f.PQsendQueryParams, "PQsendQueryParams");
        resolve(f.PQsetNoticeProcessor, "PQsetNoticeProcessor");
        resolve(f.PQstatus, "PQstatus");
        resolve(f.PQtransactionStatus, "PQtransactionStatus");
        return ok ? static_cast<const LibPq*>(&f) : nullptr;
    }();
    if (!loaded && why)
        *why = failure;
    return loaded;
}

// The functions, once a PostgreSQL archive is open (which loaded them).
const LibPq& pq()
{
    return *loadLibPq();
}

constexpr int LatestSchema = 2;

// SQLite: a batch is a few milliseconds of work, so another writer (the live import, a second
// importer) waits at most that long for the lock; the time bound covers a slow disk.
constexpr std::size_t SqliteBatchRows = 5000;
// Rows of one INSERT statement: 2 values bound a row, well under the engine's 32,766 variables.
constexpr std::size_t SqliteRowsPerStatement = 250;
// PostgreSQL: COPY has a fixed cost per batch (a round trip, the INSERT ... SELECT), so batches
// are larger: about half a second of rows.
constexpr std::size_t PostgresBatchRows = 100000;
// Up to this many rows (a live batch), one INSERT of two arrays: a single round trip, where COPY
// and its transaction take five.
constexpr std::size_t PostgresArrayRows = 1000;
constexpr auto BatchTime = std::chrono::seconds(1);
constexpr int BusyTimeoutMs = 10000;

std::int64_t nowMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::system_clock::now().time_since_epoch())
        .count();
}

int hexDigit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// "%2Ftmp%2Fpg" gives "/tmp/pg"; false on a "%" not followed by two hex digits.
bool percentDecode(std::string_view text, std::string& out)
{
    out.clear();
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out += text[i];
            continue;
        }
        if (i + 2 >= text.size() || hexDigit(text[i + 1]) < 0 || hexDigit(text[i + 2]) < 0)
            return false;
        out += char(hexDigit(text[i + 1]) * 16 + hexDigit(text[i + 2]));
        i += 2;
    }
    return true;
}

QString qs(const std::string& text)
{
    return QString::fromStdString(text);
}

QVariant optionalDouble(const std::optional<double>& value)
{
    return value ? QVariant(*value) : QVariant(QMetaType(QMetaType::Double));
}

std::optional<double> toOptional(const QVariant& value)
{
    if (value.isNull())
        return std::nullopt;
    return value.toDouble();
}

QString engineSql(ArchiveEngine engine, const char* sqlite, const char* postgres)
{
    return QString::fromLatin1(engine == ArchiveEngine::SQLite ? sqlite : postgres);
}

// The statements of each schema version, from the one before it. Types both engines read
// alike: times and counts as BIGINT, values as DOUBLE PRECISION.
std::vector<QString> migration(int version, ArchiveEngine engine)
{
    if (version == 2) // each night's bins, in the zone they were made in (filled by migrate())
        return {
            engineSql(engine, "ALTER TABLE nights ADD COLUMN bins BLOB",
                "ALTER TABLE nights ADD COLUMN bins bytea"),
            "ALTER TABLE nights ADD COLUMN bins_zone TEXT",
        };
    if (version != 1)
        return {};
    return {
        engineSql(engine, "CREATE TABLE stations (id INTEGER PRIMARY KEY,",
            "CREATE TABLE stations (id BIGINT GENERATED BY DEFAULT AS IDENTITY PRIMARY KEY,") +
            " identity TEXT NOT NULL UNIQUE, name TEXT NOT NULL, site TEXT NOT NULL,"
            " latitude DOUBLE PRECISION, longitude DOUBLE PRECISION,"
            " altitude DOUBLE PRECISION NOT NULL, zone TEXT NOT NULL)",
        "CREATE TABLE zero_points (station BIGINT NOT NULL REFERENCES stations (id),"
        " since BIGINT NOT NULL, zp DOUBLE PRECISION NOT NULL, PRIMARY KEY (station, since))",
        // Readings are the bulk of the archive: on SQLite the key is the table itself.
        "CREATE TABLE readings (station BIGINT NOT NULL, utc BIGINT NOT NULL,"
        " raw INTEGER NOT NULL, source SMALLINT NOT NULL, received BIGINT NOT NULL,"
        " PRIMARY KEY (station, utc))" +
            engineSql(engine, " WITHOUT ROWID", ""),
        "CREATE TABLE nights (station BIGINT NOT NULL REFERENCES stations (id),"
        " start_utc BIGINT NOT NULL, end_utc BIGINT NOT NULL, evening BIGINT NOT NULL,"
        " measures BIGINT NOT NULL, id_line TEXT NOT NULL, date_line TEXT NOT NULL,"
        " time_line TEXT NOT NULL, latitude_line TEXT NOT NULL, longitude_line TEXT NOT NULL,"
        " stamps_wrap SMALLINT NOT NULL, source SMALLINT NOT NULL, file TEXT NOT NULL,"
        " sequence INTEGER NOT NULL,"
        " received BIGINT NOT NULL, value_min DOUBLE PRECISION, value_median DOUBLE PRECISION,"
        " value_max DOUBLE PRECISION, has_sky SMALLINT NOT NULL, dark_measures BIGINT NOT NULL,"
        " dark_min DOUBLE PRECISION, dark_median DOUBLE PRECISION, dark_max DOUBLE PRECISION,"
        " PRIMARY KEY (station, start_utc))",
        "CREATE INDEX nights_by_evening ON nights (station, evening)",
    };
}

// A night's bins as its row keeps them, little-endian: the first bin (int32), then for each bin
// its count (uint32) and its min, max and mean (the bits of float32s): 16 bytes a bin, read back
// to the same floats.
constexpr std::size_t BinBytes = 16;

void putLittleEndian(char*& p, std::uint32_t value)
{
    for (int i = 0; i < 4; ++i)
        *p++ = char((value >> (8 * i)) & 0xFF);
}

std::uint32_t getLittleEndian(const char*& p)
{
    std::uint32_t value = 0;
    for (int i = 0; i < 4; ++i)
        value |= std::uint32_t(static_cast<unsigned char>(*p++)) << (8 * i);
    return value;
}

QByteArray binsBlob(int firstBin, const std::vector<NightBin>& bins)
{
    QByteArray blob(qsizetype(4 + bins.size() * BinBytes), Qt::Uninitialized);
    char* p = blob.data();
    putLittleEndian(p, std::uint32_t(firstBin));
    for (const NightBin& b : bins) {
        putLittleEndian(p, b.count);
        putLittleEndian(p, std::bit_cast<std::uint32_t>(b.min));
        putLittleEndian(p, std::bit_cast<std::uint32_t>(b.max));
        putLittleEndian(p, std::bit_cast<std::uint32_t>(b.mean));
    }
    return blob;
}

// False when `blob` is not a whole number of bins after its first bin's number.
bool binsOfBlob(const QByteArray& blob, int& firstBin, std::vector<NightBin>& bins)
{
    const auto size = std::size_t(blob.size());
    if (size < 4 || (size - 4) % BinBytes != 0)
        return false;
    const char* p = blob.constData();
    firstBin = int(getLittleEndian(p));
    bins.resize((size - 4) / BinBytes);
    for (NightBin& b : bins) {
        b.count = getLittleEndian(p);
        b.min = std::bit_cast<float>(getLittleEndian(p));
        b.max = std::bit_cast<float>(getLittleEndian(p));
        b.mean = std::bit_cast<float>(getLittleEndian(p));
    }
    return true;
}

std::string trimmed(std::string text)
{
    while (!text.empty() && (text.back() == '\n' || text.back() == ' '))
        text.pop_back();
    return text;
}

} // namespace

std::string canonicalIdentity(std::string_view identity)
{
    while (!identity.empty() && identity.front() == ' ')
        identity.remove_prefix(1);
    while (!identity.empty() && identity.back() == ' ')
        identity.remove_suffix(1);
    if (identity.empty() || identity.find_first_not_of("0123456789") != std::string_view::npos)
        return std::string(identity);
    const auto first = identity.find_first_not_of('0');
    return first == std::string_view::npos ? "0" : std::string(identity.substr(first));
}

std::string defaultArchivePath()
{
    return QFile::encodeName(QDir::home().filePath(QStringLiteral("KyraneData/archive.sqlite")))
        .toStdString();
}

ArchiveAddress parseArchiveUrl(std::string_view url)
{
    ArchiveAddress a;
    if (url.empty()) {
        a.path = defaultArchivePath();
        return a;
    }
    if (url.starts_with("sqlite:")) {
        std::string_view path = url.substr(7);
        if (path.starts_with("//"))
            path.remove_prefix(2); // sqlite:///abs/path
        if (path.empty())
            a.error = "The archive URL sqlite: needs a file name (sqlite:PATH)";
        a.path = path;
        return a;
    }
    std::string_view rest;
    for (const std::string_view scheme : { "postgresql://", "postgres://" })
        if (url.starts_with(scheme))
            rest = url.substr(scheme.size());
    if (rest.empty() && !url.starts_with("postgres")) {
        a.error = "Unknown archive URL \"" + std::string(url) +
            "\": sqlite:PATH or postgresql://USER@HOST:PORT/DB";
        return a;
    }
    a.engine = ArchiveEngine::PostgreSQL;
    const auto slash = rest.find('/');
    std::string_view authority = rest.substr(0, slash);
    const std::string_view database =
        slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    const auto at = authority.rfind('@');
    if (at != std::string_view::npos) {
        const std::string_view user = authority.substr(0, at);
        // The URL itself is not repeated: it holds the password.
        if (user.find(':') != std::string_view::npos) {
            a.error = "A password in the archive URL is refused: put it in ~/.pgpass or "
                      "PGPASSWORD";
            return a;
        }
        percentDecode(user, a.user);
        authority.remove_prefix(at + 1);
    }
    const auto colon = authority.rfind(':');
    if (colon != std::string_view::npos) {
        const std::string_view port = authority.substr(colon + 1);
        int value = 0;
        const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
        if (ec != std::errc() || end != port.data() + port.size() || value < 1 || value > 65535) {
            a.error = "Bad port \"" + std::string(port) + "\" in the archive URL";
            return a;
        }
        a.port = value;
        authority = authority.substr(0, colon);
    }
    if (!percentDecode(authority, a.host) || !percentDecode(database, a.database)) {
        a.error = "Bad %-escape in the archive URL";
        return a;
    }
    if (a.database.empty())
        a.error = "The archive URL names no database: postgresql://USER@HOST:PORT/DB";
    return a;
}

std::string archiveUrlText(const ArchiveAddress& a)
{
    if (a.engine == ArchiveEngine::SQLite)
        return "sqlite:" + a.path;
    return "postgresql://" + (a.user.empty() ? std::string() : a.user + "@") + a.host + ":" +
        std::to_string(a.port) + "/" + a.database;
}

struct ArchiveStore::Impl {
    QString connection;
    ArchiveAddress address;
    int version = 0;
    sqlite3* lite = nullptr; // the driver's own handles, for the bulk paths
    PGconn* pg = nullptr;
    std::vector<std::pair<std::string, std::int64_t>> stationIds; // identity -> id, as met
    // What this connection last wrote of each station: an import puts the same profile with
    // every night, and each write would be a commit of its own (a flush to disk on a server).
    std::map<std::string, StationRecord> stationsPut;
    std::map<std::string, std::vector<ArchiveZeroPoint>> zeroPointsPut;
    // The nights of a station (start, end, measures) as this connection found or wrote them,
    // read once: an import asks for each of its nights, and a night once archived stays.
    using NightKey = std::tuple<std::int64_t, std::int64_t, std::uint64_t>;
    std::map<std::string, std::set<NightKey>> nightsKnown;
    // The night row's insert, prepared once: on PostgreSQL each statement prepared costs two
    // round trips of its own (PREPARE, DEALLOCATE).
    std::optional<QSqlQuery> nightInsert;

    QSqlDatabase db() const { return QSqlDatabase::database(connection, false); }

    std::string failure(const std::string& what, const QString& detail) const
    {
        return what + " (" + archiveUrlText(address) + "): " + trimmed(detail.toStdString());
    }

    // Runs `sql` with `values` bound in order; the query stays usable for its rows.
    bool run(QSqlQuery& query, const QString& sql, const QVariantList& values, std::string& error)
    {
        if (!query.prepare(sql)) {
            error = failure("Archive statement refused", query.lastError().text());
            return false;
        }
        for (const QVariant& v : values)
            query.addBindValue(v);
        if (!query.exec()) {
            error = failure("Archive write or read failed", query.lastError().text());
            return false;
        }
        return true;
    }

    bool run(const QString& sql, std::string& error)
    {
        QSqlQuery query(db());
        if (!query.exec(sql)) {
            error = failure("Archive statement failed", query.lastError().text());
            return false;
        }
        return true;
    }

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

    bool migrate(std::string& error);
    // Gives each night row without bins those of its readings (inside the migration to v2).
    bool addMissingBins(std::string& error);
    // `last`, when set, runs inside the transaction of the last batch, before its commit.
    using LastStep = std::function<bool(std::string& error)>;
    bool insertNight(
        std::int64_t station, const NightRecord& night, bool& added, std::string& error);
    bool addSqlite(std::int64_t station, std::span<const Reading> readings, int source,
        std::size_t batch, WriteCount& count, std::string& error, const LastStep& last);
    // Rows of one station for a statement of several.
    struct ArrayRows {
        std::int64_t station;
        int source;
        std::span<const Reading> readings;
    };
    bool addPostgresArrays(
        const std::vector<ArrayRows>& parts, WriteCount& count, std::string& error);
    bool addPostgres(std::int64_t station, std::span<const Reading> readings, int source,
        std::size_t batch, WriteCount& count, std::string& error, const LastStep& last);

    // The prologue of a reader: the id of `identity`'s station when one is named.
    bool begin(const std::string* identity, std::int64_t* id, std::string& error);
    ArchiveResult listStations(
        const std::string& identity, bool counted, std::vector<StationSummary>& out);
    bool readSqlite(std::int64_t station, std::int64_t from, std::int64_t to,
        std::vector<Reading>& out, std::string& error);
    bool readPostgres(std::int64_t station, std::int64_t from, std::int64_t to,
        std::vector<Reading>& out, std::string& error);
};

bool ArchiveStore::Impl::migrate(std::string& error)
{
    if (!run(QStringLiteral("CREATE TABLE IF NOT EXISTS schema_version (version INTEGER NOT NULL)"),
            error))
        return false;
    // One migration at a time: a second program opening a new archive waits, then finds it done.
    const bool sqlite = address.engine == ArchiveEngine::SQLite;
    if (!run(sqlite ? QStringLiteral("BEGIN IMMEDIATE") : QStringLiteral("BEGIN"), error))
        return false;
    const auto fail = [&] {
        std::string ignored;
        run(QStringLiteral("ROLLBACK"), ignored);
        return false;
    };
    if (!sqlite && !run(QStringLiteral("LOCK TABLE schema_version IN EXCLUSIVE MODE"), error))
        return fail();
    {
        QSqlQuery query(db());
        if (!run(query, QStringLiteral("SELECT COALESCE(MAX(version), 0) FROM schema_version"), {},
                error) ||
            !query.next())
            return fail();
        version = query.value(0).toInt();
    }
    if (version > LatestSchema) {
        error = "The archive (" + archiveUrlText(address) + ") has schema version " +
            std::to_string(version) + ", newer than this program's " +
            std::to_string(LatestSchema) + ": update the program";
        return fail();
    }
    for (int next = version + 1; next <= LatestSchema; ++next) {
        for (const QString& sql : migration(next, address.engine))
            if (!run(sql, error))
                return fail();
        if (next == 2 && !addMissingBins(error))
            return fail();
        QSqlQuery query(db());
        if (!run(query, QStringLiteral("INSERT INTO schema_version (version) VALUES (?)"), { next },
                error))
            return fail();
        version = next;
    }
    return run(QStringLiteral("COMMIT"), error) || fail();
}

bool ArchiveStore::Impl::addMissingBins(std::string& error)
{
    // The rows first (a few hundred bytes a night), then each night's readings: a query of
    // nights is never open while another statement runs on the connection.
    struct Missing {
        std::int64_t station = 0;
        NightRecord night;
        std::string zone;
    };
    std::vector<Missing> missing;
    {
        QSqlQuery query(db());
        query.setForwardOnly(true);
        if (!run(query,
                QStringLiteral("SELECT n.station, n.start_utc, n.end_utc, n.id_line, n.date_line,"
                               " n.time_line, n.stamps_wrap, s.zone FROM nights n"
                               " JOIN stations s ON s.id = n.station WHERE n.bins IS NULL"),
                {}, error))
            return false;
        while (query.next()) {
            Missing m;
            m.station = query.value(0).toLongLong();
            m.night.start = query.value(1).toLongLong();
            m.night.end = query.value(2).toLongLong();
            m.night.idLine = query.value(3).toString().toStdString();
            m.night.dateLine = query.value(4).toString().toStdString();
            m.night.timeLine = query.value(5).toString().toStdString();
            m.night.stampsWrap = query.value(6).toInt() != 0;
            m.zone = query.value(7).toString().toStdString();
            missing.push_back(std::move(m));
        }
    }
    std::vector<Reading> readings;
    for (Missing& m : missing) {
        readings.clear();
        const bool read = lite
            ? readSqlite(m.station, m.night.start, m.night.end, readings, error)
            : readPostgres(m.station, m.night.start, m.night.end, readings, error);
        if (!read)
            return false;
        addBinsOfReadings(m.night, readings, m.zone);
        QSqlQuery update(db());
        if (!run(update,
                QStringLiteral("UPDATE nights SET bins = ?, bins_zone = ?"
                               " WHERE station = ? AND start_utc = ?"),
                { binsBlob(m.night.firstBin, m.night.bins), qs(m.night.binsZone),
                    qlonglong(m.station), qlonglong(m.night.start) },
                error))
            return false;
    }
    return true;
}

ArchiveStore::ArchiveStore() = default;

ArchiveStore::~ArchiveStore()
{
    close();
}

ArchiveResult ArchiveStore::open(std::string_view url)
{
    close();
    ArchiveAddress address = parseArchiveUrl(url);
    if (!address.ok())
        return { address.error };
    static std::atomic<int> counter { 0 };
    auto impl = std::make_unique<Impl>();
    impl->address = address;
    impl->connection = QStringLiteral("kyrane-archive-%1").arg(counter.fetch_add(1));
    const bool lite = address.engine == ArchiveEngine::SQLite;
    std::string error;
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(
            lite ? QStringLiteral("QSQLITE") : QStringLiteral("QPSQL"), impl->connection);
        if (!db.isValid()) {
            error = std::string("The Qt SQL driver for ") + (lite ? "SQLite" : "PostgreSQL") +
                " is not installed (Debian: " + (lite ? "libqt6sql6-sqlite" : "libqt6sql6-psql") +
                ")";
        } else if (lite) {
            const QString path = QFile::decodeName(address.path.c_str());
            QDir().mkpath(QFileInfo(path).absolutePath());
            db.setDatabaseName(path);
            db.setConnectOptions(QStringLiteral("QSQLITE_BUSY_TIMEOUT=%1").arg(BusyTimeoutMs));
        } else {
            // No password is ever set here: libpq takes it from ~/.pgpass or PGPASSWORD.
            if (!address.host.empty())
                db.setHostName(qs(address.host));
            db.setPort(address.port);
            if (!address.user.empty())
                db.setUserName(qs(address.user));
            db.setDatabaseName(qs(address.database));
            db.setConnectOptions(QStringLiteral("connect_timeout=10"));
        }
        if (error.empty() && !db.open())
            error = impl->failure("Cannot open the archive", db.lastError().text());
        if (error.empty()) {
            const QVariant handle = db.driver()->handle();
            // Qt names the PostgreSQL handle by libpq's struct tag (pg_conn*) or by its typedef.
            if (handle.isValid() && qstrcmp(handle.typeName(), "sqlite3*") == 0)
                impl->lite = *static_cast<sqlite3* const*>(handle.constData());
            else if (handle.isValid() &&
                (qstrcmp(handle.typeName(), "PGconn*") == 0 ||
                    qstrcmp(handle.typeName(), "pg_conn*") == 0)) {
                if (std::string why; loadLibPq(&why))
                    impl->pg = *static_cast<PGconn* const*>(handle.constData());
                else
                    error = "Cannot load libpq, which the PostgreSQL archive needs: " + why;
            }
            // Notices ("already exists, skipping") are no news to a user: not on stderr.
            if (impl->pg)
                pq().PQsetNoticeProcessor(
                    impl->pg, [](void*, const char*) {}, nullptr);
            if (error.empty() && !impl->lite && !impl->pg)
                error = "The archive's SQL driver gives no connection handle";
        }
    }
    // WAL: readers (a chart, a second tool) go on while an import writes; NORMAL syncs at
    // checkpoints only, which WAL keeps consistent through a crash.
    if (error.empty() && lite)
        impl->run(QStringLiteral("PRAGMA journal_mode=WAL"), error) &&
            impl->run(QStringLiteral("PRAGMA synchronous=NORMAL"), error);
    if (error.empty())
        impl->migrate(error);
    // The staging table of the COPY path lives as long as the connection.
    if (error.empty() && !lite)
        impl->run(QStringLiteral("CREATE TEMP TABLE IF NOT EXISTS kyrane_staging"
                                 " (utc BIGINT NOT NULL, raw INTEGER NOT NULL)"
                                 " ON COMMIT DELETE ROWS"),
            error);
    if (!error.empty()) {
        const QString name = impl->connection;
        impl.reset();
        QSqlDatabase::removeDatabase(name);
        return { error };
    }
    m = std::move(impl);
    return {};
}

void ArchiveStore::close()
{
    if (!m)
        return;
    const QString name = m->connection;
    m->nightInsert.reset(); // its statement goes while the connection is there
    m->db().close();
    m.reset();
    QSqlDatabase::removeDatabase(name);
}

bool ArchiveStore::isOpen() const
{
    return m != nullptr;
}

ArchiveEngine ArchiveStore::engine() const
{
    return m ? m->address.engine : ArchiveEngine::SQLite;
}

std::string ArchiveStore::urlText() const
{
    return m ? archiveUrlText(m->address) : std::string();
}

int ArchiveStore::schemaVersion() const
{
    return m ? m->version : 0;
}

int ArchiveStore::latestSchemaVersion()
{
    return LatestSchema;
}

namespace {

bool sameStation(const StationRecord& a, const StationRecord& b)
{
    return a.identity == b.identity && a.name == b.name && a.site == b.site &&
        a.latitude == b.latitude && a.longitude == b.longitude && a.altitude == b.altitude &&
        a.zone == b.zone;
}

bool sameZeroPoints(const std::vector<ArchiveZeroPoint>& a, const std::vector<ArchiveZeroPoint>& b)
{
    return std::equal(a.begin(), a.end(), b.begin(), b.end(),
        [](const ArchiveZeroPoint& x, const ArchiveZeroPoint& y) {
            return x.since == y.since && x.zp == y.zp;
        });
}

} // namespace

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
    if (error.empty())
        m->stationsPut[s.identity] = s;
    return { error };
}

ArchiveResult ArchiveStore::putZeroPoints(
    const std::string& identity, const std::vector<ArchiveZeroPoint>& zeroPoints)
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
    for (const ArchiveZeroPoint& z : zeroPoints) {
        QSqlQuery query(m->db());
        if (!m->run(query,
                QStringLiteral("INSERT INTO zero_points (station, since, zp) VALUES (?, ?, ?)"
                               " ON CONFLICT (station, since) DO UPDATE SET zp = excluded.zp"),
                { qlonglong(id), qlonglong(z.since), z.zp }, error))
            return { error };
    }
    m->zeroPointsPut[identity] = zeroPoints;
    return {};
}

bool ArchiveStore::Impl::addSqlite(std::int64_t station, std::span<const Reading> readings,
    int source, std::size_t batch, WriteCount& count, std::string& error, const LastStep& last)
{
    // Qt SQL binds and steps through QVariants row by row; the engine's own statements, prepared
    // once with integers bound, cost a fraction of that. A statement of many rows pays the
    // engine's per-statement work (start, halt, reset) once for all of them.
    std::array<sqlite3_stmt*, 2> statements {}; // SqliteRowsPerStatement rows, and one row
    const auto finalize = [&] {
        for (sqlite3_stmt*& s : statements) {
            sqlite3_finalize(s);
            s = nullptr;
        }
    };
    std::uint64_t committed = 0; // rows added by the batches committed
    const auto fail = [&](const char* what) {
        error = failure(what, QString::fromUtf8(sqlite3_errmsg(lite)));
        count.added = committed;
        finalize();
        if (!sqlite3_get_autocommit(lite))
            sqlite3_exec(lite, "ROLLBACK", nullptr, nullptr, nullptr);
        return false;
    };
    for (std::size_t k = 0; k < statements.size(); ++k) {
        const std::size_t rows = k == 0 ? SqliteRowsPerStatement : 1;
        // ?1 station, ?2 source, ?3 received; then utc and raw of each row.
        std::string sql = "INSERT INTO readings (station, utc, raw, source, received) VALUES ";
        for (std::size_t r = 0; r < rows; ++r)
            sql += (r == 0 ? "(?1,?" : ",(?1,?") + std::to_string(4 + 2 * r) + ",?" +
                std::to_string(5 + 2 * r) + ",?2,?3)";
        sql += " ON CONFLICT DO NOTHING";
        if (sqlite3_prepare_v2(lite, sql.c_str(), int(sql.size()), &statements[k], nullptr) !=
            SQLITE_OK)
            return fail("Archive statement refused");
        sqlite3_bind_int64(statements[k], 1, station);
        sqlite3_bind_int(statements[k], 2, source);
        sqlite3_bind_int64(statements[k], 3, nowMs());
    }
    std::size_t i = 0;
    while (i < readings.size()) {
        if (sqlite3_exec(lite, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK)
            return fail("Archive write failed");
        const auto started = std::chrono::steady_clock::now();
        const std::size_t end = std::min(readings.size(), i + batch);
        while (i < end) {
            const bool many = end - i >= SqliteRowsPerStatement;
            sqlite3_stmt* insert = statements[many ? 0 : 1];
            const std::size_t rows = many ? SqliteRowsPerStatement : 1;
            for (std::size_t r = 0; r < rows; ++r) {
                sqlite3_bind_int64(insert, int(4 + 2 * r), readings[i + r].utc);
                sqlite3_bind_int64(insert, int(5 + 2 * r), readings[i + r].raw);
            }
            if (sqlite3_step(insert) != SQLITE_DONE)
                return fail("Archive write failed");
            count.added += std::uint64_t(sqlite3_changes(lite));
            sqlite3_reset(insert);
            i += rows;
            if (many && std::chrono::steady_clock::now() - started > BatchTime)
                break;
        }
        if (i == readings.size() && last && !last(error)) {
            finalize();
            sqlite3_exec(lite, "ROLLBACK", nullptr, nullptr, nullptr);
            count.added = committed;
            return false;
        }
        if (sqlite3_exec(lite, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK)
            return fail("Archive write failed");
        committed = count.added;
        count.offered = i;
    }
    finalize();
    return readings.empty() && last ? last(error) : true;
}

namespace {

// Owns a PGresult until the end of its scope.
struct PgResult {
    PGresult* r;
    explicit PgResult(PGresult* result)
        : r(result)
    {
    }
    ~PgResult() { pq().PQclear(r); }
    PgResult(const PgResult&) = delete;
    PgResult& operator=(const PgResult&) = delete;
    bool is(ExecStatusType status) const { return r && pq().PQresultStatus(r) == status; }
};

} // namespace

namespace {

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

} // namespace

bool ArchiveStore::Impl::addPostgres(std::int64_t station, std::span<const Reading> readings,
    int source, std::size_t batch, WriteCount& count, std::string& error, const LastStep& last)
{
    // Qt's prepared statements cost a round trip per row, so rows go in by COPY. Into the
    // readings themselves when none of the station's readings lies within the batch's span and
    // the batch holds no instant twice (a first import): every row is new. Otherwise into a
    // staging table, and one INSERT ... SELECT ... ON CONFLICT DO NOTHING keys them into the
    // readings, at about twice the server's work a row.
    std::uint64_t committed = 0; // rows added by the batches committed
    const auto fail = [&](const char* what) {
        error = failure(what, QString::fromUtf8(pq().PQerrorMessage(pg)));
        count.added = committed;
        if (pq().PQstatus(pg) == CONNECTION_OK && pq().PQtransactionStatus(pg) != PQTRANS_IDLE)
            PgResult(pq().PQexec(pg, "ROLLBACK"));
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
                if (pq().PQputCopyData(pg, text.data(), int(text.size())) != 1)
                    return false;
                text.clear();
            }
        }
        if (pq().PQputCopyEnd(pg, nullptr) != 1)
            return false;
        bool copied = true;
        while (PGresult* r = pq().PQgetResult(pg)) {
            if (pq().PQresultStatus(r) != PGRES_COMMAND_OK) {
                copied = false;
                if (const char* code = pq().PQresultErrorField(r, PG_DIAG_SQLSTATE))
                    state = code;
            }
            pq().PQclear(r);
        }
        return copied;
    };
    if (readings.size() <= std::min(batch, PostgresArrayRows)) {
        // Its own commit after the readings': a failure between the two leaves readings without
        // their night, which a retry completes.
        return addPostgresArrays({ { station, source, readings } }, count, error) &&
            (!last || last(error));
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
        if (!pipelined(pg, std::span(opening, look ? 3 : 2), found))
            return fail("Archive write failed");
        const bool direct = look && found == 0;
        std::string state;
        if (direct) {
            if (!PgResult(pq().PQexec(pg,
                              "COPY readings (station, utc, raw, source, received) FROM STDIN"
                              " (FORMAT binary)"))
                     .is(PGRES_COPY_IN))
                return fail("Archive write failed");
            if (!copyRows(i, end, true, state)) {
                // A writer that does not take turns got there first: the batch is staged.
                if (state == UniqueViolation && pq().PQstatus(pg) == CONNECTION_OK) {
                    PgResult(pq().PQexec(pg, "ROLLBACK"));
                    staged = true;
                    continue;
                }
                return fail("Archive write failed");
            }
            count.added += end - i;
        } else {
            if (!PgResult(pq().PQexec(pg, "COPY kyrane_staging (utc, raw) FROM STDIN"))
                     .is(PGRES_COPY_IN))
                return fail("Archive write failed");
            if (!copyRows(i, end, false, state))
                return fail("Archive write failed");
            const char* params[] = { stationText.c_str(), sourceText.c_str(),
                receivedText.c_str() };
            PgResult insert(pq().PQexecParams(pg,
                "INSERT INTO readings (station, utc, raw, source, received)"
                " SELECT $1::bigint, utc, raw, $2::smallint, $3::bigint FROM kyrane_staging"
                " ON CONFLICT DO NOTHING",
                3, nullptr, params, nullptr, nullptr, 0));
            if (!insert.is(PGRES_COMMAND_OK))
                return fail("Archive write failed");
            count.added += std::strtoull(pq().PQcmdTuples(insert.r), nullptr, 10);
        }
        if (end == readings.size() && last && !last(error)) {
            PgResult(pq().PQexec(pg, "ROLLBACK"));
            count.added = committed;
            return false;
        }
        if (!PgResult(pq().PQexec(pg, "COMMIT")).is(PGRES_COMMAND_OK))
            return fail("Archive write failed");
        committed = count.added;
        i = end;
        staged = false;
        count.offered = i;
    }
    return true;
}

bool ArchiveStore::Impl::addPostgresArrays(
    const std::vector<ArrayRows>& parts, WriteCount& count, std::string& error)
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
    for (const ArrayRows& part : parts) {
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
    PgResult insert(pq().PQexecParams(pg,
        "INSERT INTO readings (station, utc, raw, source, received)"
        " SELECT t.station, t.utc, t.raw, t.source, $5::bigint"
        " FROM unnest($1::bigint[], $2::bigint[], $3::integer[], $4::smallint[])"
        " WITH ORDINALITY AS t (station, utc, raw, source, n)"
        " ORDER BY t.n ON CONFLICT DO NOTHING",
        5, nullptr, params, nullptr, nullptr, 0));
    if (!insert.is(PGRES_COMMAND_OK)) {
        error = failure("Archive write failed", QString::fromUtf8(pq().PQerrorMessage(pg)));
        return false;
    }
    count.added += std::strtoull(pq().PQcmdTuples(insert.r), nullptr, 10);
    count.offered += rows;
    return true;
}

ArchiveResult ArchiveStore::addReadings(
    const std::vector<StationReadings>& batches, WriteCount& count)
{
    count = {};
    if (!m)
        return { "The archive is not open" };
    std::string error;
    std::vector<Impl::ArrayRows> together;
    for (const StationReadings& b : batches) {
        if (m->pg && b.readings.size() <= PostgresArrayRows) {
            std::int64_t id = 0;
            if (!m->stationId(b.identity, id, error))
                return { error };
            together.push_back({ id, int(b.source), b.readings });
            continue;
        }
        WriteCount one;
        const ArchiveResult r = write(b.identity, b.readings, b.source, one, nullptr, nullptr);
        count.offered += one.offered;
        count.added += one.added;
        if (!r.ok())
            return r;
    }
    if (!together.empty())
        m->addPostgresArrays(together, count, error);
    return { error };
}

ArchiveResult ArchiveStore::addReadings(const std::string& identity,
    const std::vector<Reading>& readings, ReadingSource source, WriteCount& count)
{
    return write(identity, readings, source, count, nullptr, nullptr);
}

ArchiveResult ArchiveStore::addNight(
    const NightRecord& night, const std::vector<Reading>& readings, WriteCount& count, bool& added)
{
    return write(night.identity, readings, night.source, count, &night, &added);
}

ArchiveResult ArchiveStore::write(const std::string& identity, std::span<const Reading> readings,
    ReadingSource source, WriteCount& count, const NightRecord* night, bool* added)
{
    count = {};
    if (added)
        *added = false;
    if (!m)
        return { "The archive is not open" };
    std::string error;
    std::int64_t id = 0;
    if (!m->stationId(identity, id, error))
        return { error };
    Impl::LastStep last;
    if (night)
        last = [&](std::string& e) { return m->insertNight(id, *night, *added, e); };
    const bool lite = m->address.engine == ArchiveEngine::SQLite;
    const std::size_t batch =
        m_batchRows > 0 ? m_batchRows : (lite ? SqliteBatchRows : PostgresBatchRows);
    if (lite)
        m->addSqlite(id, readings, int(source), batch, count, error, last);
    else
        m->addPostgres(id, readings, int(source), batch, count, error, last);
    // A night committed is known to hasNight() from now on.
    const auto known = m->nightsKnown.find(identity);
    if (error.empty() && night && *added && known != m->nightsKnown.end())
        known->second.emplace(night->start, night->end, night->measures);
    return { error };
}

bool ArchiveStore::Impl::insertNight(
    std::int64_t station, const NightRecord& n, bool& added, std::string& error)
{
    const auto figure = [](const ValueStats& s, double value) {
        return s.count > 0 ? QVariant(value) : QVariant(QMetaType(QMetaType::Double));
    };
    const QVariant bins = n.hasBins ? QVariant(binsBlob(n.firstBin, n.bins))
                                    : QVariant(QMetaType(QMetaType::QByteArray));
    const QVariant binsZone =
        n.hasBins ? QVariant(qs(n.binsZone)) : QVariant(QMetaType(QMetaType::QString));
    if (!nightInsert) {
        nightInsert.emplace(db());
        if (!nightInsert->prepare(QStringLiteral(
                "INSERT INTO nights (station, start_utc, end_utc, evening, measures, id_line,"
                " date_line, time_line, latitude_line, longitude_line, stamps_wrap, source, file,"
                " sequence, received, value_min, value_median, value_max, has_sky, dark_measures,"
                " dark_min, dark_median, dark_max, bins, bins_zone) VALUES (?, ?, ?, ?, ?, ?, ?,"
                " ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) ON CONFLICT DO NOTHING"))) {
            error = failure("Archive statement refused", nightInsert->lastError().text());
            nightInsert.reset();
            return false;
        }
    }
    const QVariant values[] = { qlonglong(station), qlonglong(n.start), qlonglong(n.end),
        qlonglong(n.evening), qulonglong(n.measures), qs(n.idLine), qs(n.dateLine), qs(n.timeLine),
        qs(n.latitudeLine), qs(n.longitudeLine), n.stampsWrap ? 1 : 0, int(n.source), qs(n.file),
        n.sequence, qlonglong(nowMs()), figure(n.all, n.all.min), figure(n.all, n.all.median),
        figure(n.all, n.all.max), n.hasSky ? 1 : 0, qulonglong(n.dark.count),
        figure(n.dark, n.dark.min), figure(n.dark, n.dark.median), figure(n.dark, n.dark.max), bins,
        binsZone };
    for (int i = 0; i < int(std::size(values)); ++i)
        nightInsert->bindValue(i, values[i]);
    if (!nightInsert->exec()) {
        error = failure("Archive write or read failed", nightInsert->lastError().text());
        return false;
    }
    added = nightInsert->numRowsAffected() > 0;
    return true;
}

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

// The readings of a station over a span of instants, in order: the same statement on both
// engines, its parameters numbered ($1 is a named parameter to SQLite, bound by position).
constexpr char ReadingsSql[] =
    "SELECT utc, raw FROM readings WHERE station = $1 AND utc BETWEEN $2 AND $3 ORDER BY utc";
// Rows a FETCH of the PostgreSQL cursor hands over: a round trip per block, not per row.
constexpr int FetchRows = 65536;

template <typename T> T fromBigEndian(const char* p)
{
    std::make_unsigned_t<T> bits = 0;
    for (std::size_t i = 0; i < sizeof(T); ++i)
        bits = decltype(bits)((bits << 8) | static_cast<unsigned char>(p[i]));
    return T(bits);
}

} // namespace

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

ArchiveResult ArchiveStore::Impl::listStations(
    const std::string& identity, bool counted, std::vector<StationSummary>& out)
{
    out.clear();
    std::string error;
    QSqlQuery query(db());
    query.setForwardOnly(true);
    // Counting a station's readings reads all of them: only a summary asks for it.
    const QString counts = counted
        ? QStringLiteral(", (SELECT COUNT(*) FROM readings r WHERE r.station = s.id),"
                         " (SELECT MIN(utc) FROM readings r WHERE r.station = s.id),"
                         " (SELECT MAX(utc) FROM readings r WHERE r.station = s.id),"
                         " (SELECT COUNT(*) FROM nights n WHERE n.station = s.id)")
        : QString();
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
            s.readings = query.value(7).toULongLong();
            s.first = query.value(8).toLongLong();
            s.last = query.value(9).toLongLong();
            s.nights = query.value(10).toULongLong();
        }
        out.push_back(std::move(s));
    }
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

ArchiveResult ArchiveStore::oneOf(
    const std::string& identity, bool counted, StationSummary& out, bool& found)
{
    found = false;
    if (identity.empty())
        return m ? ArchiveResult {} : ArchiveResult { "The archive is not open" };
    std::vector<StationSummary> one;
    const ArchiveResult r = listed(identity, counted, one);
    found = r.ok() && !one.empty();
    if (found)
        out = std::move(one.front());
    return r;
}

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

ArchiveResult ArchiveStore::nights(const std::string& identity, std::int64_t fromDay,
    std::int64_t toDay, std::vector<NightRecord>& out)
{
    out.clear();
    std::string error;
    Impl* impl = readerPrologue(m, nullptr, nullptr, error);
    if (!impl)
        return { error };
    QSqlQuery query(impl->db());
    query.setForwardOnly(true);
    if (!impl->run(query,
            QStringLiteral(
                "SELECT s.identity, n.start_utc, n.end_utc, n.evening, n.measures, n.id_line,"
                " n.date_line, n.time_line, n.latitude_line, n.longitude_line, n.stamps_wrap,"
                " n.source, n.file, n.sequence, n.value_min, n.value_median, n.value_max,"
                " n.has_sky, n.dark_measures, n.dark_min, n.dark_median, n.dark_max, n.bins,"
                " n.bins_zone FROM nights n JOIN stations s ON s.id = n.station"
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
        n.all = { std::size_t(n.measures), query.value(14).toDouble(), query.value(15).toDouble(),
            query.value(16).toDouble() };
        n.hasSky = query.value(17).toInt() != 0;
        n.dark = { std::size_t(query.value(18).toULongLong()), query.value(19).toDouble(),
            query.value(20).toDouble(), query.value(21).toDouble() };
        // A blob that is not bins (written by hand) leaves the night to its readings.
        n.hasBins = !query.value(22).isNull() &&
            binsOfBlob(query.value(22).toByteArray(), n.firstBin, n.bins);
        n.binsZone = query.value(23).toString().toStdString();
        out.push_back(std::move(n));
    }
    return {};
}

bool ArchiveStore::Impl::readSqlite(std::int64_t station, std::int64_t from, std::int64_t to,
    std::vector<Reading>& out, std::string& error)
{
    // The engine's own statement hands the rows over as integers, where Qt SQL makes two
    // QVariants of each.
    sqlite3_stmt* select = nullptr;
    if (sqlite3_prepare_v2(lite, ReadingsSql, int(sizeof ReadingsSql - 1), &select, nullptr) !=
        SQLITE_OK) {
        sqlite3_finalize(select);
        error = failure("Archive statement refused", QString::fromUtf8(sqlite3_errmsg(lite)));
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
        error = failure("Archive read failed", QString::fromUtf8(sqlite3_errmsg(lite)));
        return false;
    }
    return true;
}

bool ArchiveStore::Impl::readPostgres(std::int64_t station, std::int64_t from, std::int64_t to,
    std::vector<Reading>& out, std::string& error)
{
    // A cursor on the driver's own connection, fetched in blocks of binary rows: a round trip
    // per block, and no text to parse (Qt SQL's QPSQL would give each row as text and
    // QVariants). Its own transaction, unless the caller's (a migration) is open: the cursor
    // then lives in that one and is closed at the end.
    const bool own = pq().PQtransactionStatus(pg) == PQTRANS_IDLE;
    const auto fail = [&] {
        error = failure("Archive read failed", QString::fromUtf8(pq().PQerrorMessage(pg)));
        if (own && pq().PQstatus(pg) == CONNECTION_OK &&
            pq().PQtransactionStatus(pg) != PQTRANS_IDLE)
            PgResult(pq().PQexec(pg, "ROLLBACK"));
        return false;
    };
    if (own && !PgResult(pq().PQexec(pg, "BEGIN")).is(PGRES_COMMAND_OK))
        return fail();
    const std::string values[] = { std::to_string(station), std::to_string(from),
        std::to_string(to) };
    const char* params[] = { values[0].c_str(), values[1].c_str(), values[2].c_str() };
    const std::string declare =
        std::string("DECLARE kyrane_readings NO SCROLL CURSOR FOR ") + ReadingsSql;
    if (!PgResult(pq().PQexecParams(pg, declare.c_str(), 3, nullptr, params, nullptr, nullptr, 0))
             .is(PGRES_COMMAND_OK))
        return fail();
    const std::string fetch = "FETCH " + std::to_string(FetchRows) + " FROM kyrane_readings";
    for (;;) {
        PgResult block(
            pq().PQexecParams(pg, fetch.c_str(), 0, nullptr, nullptr, nullptr, nullptr, 1));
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
    return PgResult(pq().PQexec(pg, own ? "COMMIT" : "CLOSE kyrane_readings"))
               .is(PGRES_COMMAND_OK) ||
        fail();
}

ArchiveResult ArchiveStore::readings(
    const std::string& identity, std::int64_t from, std::int64_t to, std::vector<Reading>& out)
{
    out.clear();
    std::string error;
    std::int64_t id = 0;
    Impl* impl = readerPrologue(m, &identity, &id, error);
    if (!impl)
        return { error };
    const bool read = impl->lite ? impl->readSqlite(id, from, to, out, error)
                                 : impl->readPostgres(id, from, to, out, error);
    if (!read)
        out.clear();
    return { error };
}

ArchiveResult ArchiveStore::gaps(
    const std::string& identity, std::int64_t minimum, std::vector<Gap>& out)
{
    out.clear();
    std::string error;
    std::int64_t id = 0;
    Impl* impl = readerPrologue(m, &identity, &id, error);
    if (!impl)
        return { error };
    QSqlQuery query(impl->db());
    query.setForwardOnly(true);
    if (!impl->run(query,
            QStringLiteral("SELECT previous, utc FROM (SELECT utc, LAG(utc) OVER (ORDER BY utc)"
                           " AS previous FROM readings WHERE station = ?) AS t"
                           " WHERE previous IS NOT NULL AND utc - previous >= ? ORDER BY utc"),
            { qlonglong(id), qlonglong(minimum) }, error))
        return { error };
    while (query.next())
        out.push_back({ query.value(0).toLongLong(), query.value(1).toLongLong() });
    return {};
}

} // namespace kyrane
