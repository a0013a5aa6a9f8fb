// The archive on both engines: idempotent imports, nights written back as they came, unreadable
// files, a server restart in the middle of an import, and hostile header text.

#include "archive_support.h"
#include "archiveimport.h"
#include "archivenights.h"
#include "archiveschema.h"
#include "archivestore.h"
#include "csvreader.h"
#include "night.h"
#include "test_files.h"
#include "timemodel.h"

#include <QDir>
#include <QProcess>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QThread>
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <map>
#include <sstream>

using namespace kyrane;
using namespace kyrane::testing;

namespace {

const std::string Id42 = "Id : 0000042";

std::string writeText(const QTemporaryDir& dir, const QString& name, const std::string& text)
{
    const QString path = dir.filePath(name);
    writeFile(path, QByteArray::fromStdString(text));
    return path.toStdString();
}

// Runs `body` on a connection of its own to the archive at `url`, as another program (an older
// or a newer one) would.
void withRaw(ArchiveEngine engine, const std::string& url,
    const std::function<void(QSqlDatabase& raw)>& body)
{
    {
        QSqlDatabase raw = QSqlDatabase::addDatabase(
            engine == ArchiveEngine::SQLite ? "QSQLITE" : "QPSQL", "raw-sql");
        const ArchiveAddress a = parseArchiveUrl(url);
        if (engine == ArchiveEngine::SQLite) {
            raw.setDatabaseName(QString::fromStdString(a.path));
        } else {
            raw.setHostName(QString::fromStdString(a.host));
            raw.setPort(a.port);
            raw.setUserName(QString::fromStdString(a.user));
            raw.setDatabaseName(QString::fromStdString(a.database));
        }
        if (raw.open())
            body(raw);
        else
            ADD_FAILURE() << raw.lastError().text().toStdString();
        raw.close();
    }
    QSqlDatabase::removeDatabase("raw-sql");
}

// Runs `statements` on the archive at `url` through a connection of its own.
void runRaw(ArchiveEngine engine, const std::string& url, const std::vector<QString>& statements)
{
    withRaw(engine, url, [&](QSqlDatabase& raw) {
        for (const QString& sql : statements) {
            QSqlQuery q(raw);
            ASSERT_TRUE(q.exec(sql))
                << sql.toStdString() << ": " << q.lastError().text().toStdString();
        }
    });
}

// The number `sql` gives on the archive at `url`; -1 when the statement fails (a table not
// made yet).
qlonglong rawNumber(ArchiveEngine engine, const std::string& url, const QString& sql)
{
    qlonglong value = -1;
    withRaw(engine, url, [&](QSqlDatabase& raw) {
        QSqlQuery q(raw);
        if (q.exec(sql) && q.next())
            value = q.value(0).toLongLong();
    });
    return value;
}

// The columns of a night's clear figures, which an archive of the second schema lacks.
const char* const ClearColumns[] = { "night_measures", "night_clear", "clear_dark_measures",
    "clear_dark_median", "clear_dark_mode", "clear_darkest", "hourglass", "clear_basis" };

// Puts `readings` (by identity) in the one-row-a-reading table of an older archive.
void putRows(QSqlDatabase& raw, const std::map<std::string, std::vector<Reading>>& readings)
{
    ASSERT_TRUE(raw.transaction());
    QSqlQuery insert(raw);
    ASSERT_TRUE(insert.prepare("INSERT INTO readings (station, utc, raw, source, received)"
                               " VALUES ((SELECT id FROM stations WHERE identity = ?), ?, ?,"
                               " 2, 0)"));
    for (const auto& [identity, rows] : readings)
        for (const Reading& r : rows) {
            insert.addBindValue(QString::fromStdString(identity));
            insert.addBindValue(qlonglong(r.utc));
            insert.addBindValue(qlonglong(r.raw));
            ASSERT_TRUE(insert.exec()) << insert.lastError().text().toStdString();
        }
    ASSERT_TRUE(raw.commit());
}

// Turns the archive at `url` (closed) into one as a program of schema `version` (1 or 2) left
// it: the readings back in a row each, put there by `fill`, the blocks gone.
// Their nights lack the clear figures of the third.
void makeOlder(ArchiveEngine engine, const std::string& url, int version,
    const std::function<void(QSqlDatabase& raw)>& fill)
{
    std::vector<QString> statements;
    for (const QString& sql : archiveMigration(1, engine))
        if (sql.startsWith(QStringLiteral("CREATE TABLE readings")))
            statements.push_back(sql);
    ASSERT_EQ(statements.size(), 1u);
    statements.push_back(QStringLiteral("DROP TABLE reading_blocks"));
    statements.push_back(
        QStringLiteral("DELETE FROM schema_version WHERE version > %1").arg(version));
    for (const char* column : ClearColumns)
        statements.push_back(QStringLiteral("ALTER TABLE nights DROP COLUMN ") + column);
    if (version < 2) {
        statements.push_back(QStringLiteral("ALTER TABLE nights DROP COLUMN bins"));
        statements.push_back(QStringLiteral("ALTER TABLE nights DROP COLUMN bins_zone"));
    }
    runRaw(engine, url, statements);
    withRaw(engine, url, fill);
}

// Bins to the bit: the floats in hexadecimal.
std::string binsText(int firstBin, const std::vector<NightBin>& bins)
{
    std::ostringstream o;
    o << std::hexfloat << "from " << firstBin << ':';
    for (const NightBin& b : bins)
        o << ' ' << b.count << '/' << b.min << '/' << b.max << '/' << b.mean;
    return o.str();
}

// Everything a night says, to the bit, its file by name.
std::string nightText(const Night& n)
{
    std::ostringstream o;
    const auto optional = [&o](const char* name, const std::optional<double>& v) {
        o << ' ' << name << ' ';
        if (v)
            o << *v;
        else
            o << "none";
    };
    o << std::hexfloat << std::filesystem::path(n.file()).filename().string() << '#' << n.sequence
      << ' ' << n.identity << " dated " << n.dated << " evening " << n.evening << " span "
      << n.start << ' ' << n.end << " offsets " << n.startOffset << ' ' << n.endOffset << " site "
      << n.hasSite << ' ' << n.site.latitude << ' ' << n.site.longitude << ' ' << n.site.altitude
      << " measures " << n.measures << " median " << n.median << " darkest " << n.darkest;
    optional("zp", n.zeroPoint);
    for (const Night::ZeroPointChange& c : n.zeroPointChanges)
        optional(("from bin " + std::to_string(c.bin)).c_str(), c.value);
    optional("msas median", n.msasMedian);
    optional("msas darkest", n.msasDarkest);
    o << ' ' << binsText(n.firstBin, n.bins) << " sky";
    if (n.sky)
        for (const std::vector<float>* v : { &n.sky->sunAltitude, &n.sky->moonAltitude })
            for (const float x : *v)
                o << ' ' << x;
    return o.str();
}

// The nights of `result` by file name and sequence, as text.
std::map<std::string, std::string> nightsByFile(const NightsResult& result)
{
    std::map<std::string, std::string> out;
    for (const Night& n : result.nights)
        out[std::filesystem::path(n.file()).filename().string() + "#" +
            std::to_string(n.sequence)] = nightText(n);
    return out;
}

class ArchiveTest : public ArchiveEngineTest {
protected:
    void SetUp() override
    {
        ArchiveEngineTest::SetUp();
        if (HasFatalFailure())
            return;
        const ArchiveResult opened = store.open(url);
        ASSERT_TRUE(opened.ok()) << opened.error;
    }

    StationSummary summaryOf(const std::string& identity)
    {
        StationSummary s;
        bool found = false;
        const ArchiveResult r = store.station(identity, s, found);
        EXPECT_TRUE(r.ok()) << r.error;
        EXPECT_TRUE(found) << identity;
        return s;
    }

    ArchiveStore store;
    StationBook book;
};

} // namespace

TEST_P(ArchiveTest, TheSameFileTwiceAddsNothing)
{
    const std::string file = writeText(dir, "night.csv",
        sequenceText(Id42, "2024/01/19", 7'200'000, 6000, 300, false) +
            sequenceText(Id42, "2024/01/20", 7'200'000, 6000, 200, false));
    const ImportSummary first = importCsvFiles(store, { file }, book);
    ASSERT_TRUE(first.ok()) << first.error;
    EXPECT_EQ(first.files, 1u);
    EXPECT_EQ(first.sequences, 2u);
    EXPECT_EQ(first.added, 500u);
    EXPECT_EQ(first.nightsAdded, 2u);
    EXPECT_TRUE(first.problems.empty());

    const ImportSummary second = importCsvFiles(store, { file }, book);
    ASSERT_TRUE(second.ok()) << second.error;
    EXPECT_EQ(second.readings, 500u);
    EXPECT_EQ(second.added, 0u);
    EXPECT_EQ(second.duplicates(), 500u);
    EXPECT_EQ(second.nightsAdded, 0u);

    // "42" and "0000042" are one station; the archive holds each reading once.
    const StationSummary s = summaryOf("42");
    EXPECT_EQ(s.readings, 500u);
    EXPECT_EQ(s.nights, 2u);
    EXPECT_EQ(s.station.name, "0000042");
    ASSERT_TRUE(s.station.latitude.has_value());
    EXPECT_NEAR(*s.station.latitude, 43 + 17.12345 / 60, 1e-9);
    EXPECT_EQ(s.first, (daysFromCivil(2024, 1, 19) * 86400 + 20 * 3600) * 1000);
}

TEST_P(ArchiveTest, ANightAcrossMidnightComesBackByteForByte)
{
    // Stamps running on past 24:00 (8 digits from 10000000), and stamps going back to 0.
    for (const bool wrap : { false, true }) {
        SCOPED_TRACE(wrap ? "wrapping stamps" : "stamps past 24:00");
        const std::string date = wrap ? "2024/02/10" : "2024/02/11";
        const std::string text = sequenceText(Id42, date, 7'200'000, 6000, 600, wrap);
        const std::string file =
            writeText(dir, QString::fromStdString("n" + date.substr(8) + ".csv"), text);
        const ImportSummary imported = importCsvFiles(store, { file }, book);
        ASSERT_TRUE(imported.ok()) << imported.error;

        const int day = std::stoi(date.substr(8));
        const std::int64_t evening = daysFromCivil(2024, 2, day);
        std::vector<NightRecord> nights;
        ASSERT_TRUE(store.nights("42", evening, evening, nights).ok());
        ASSERT_EQ(nights.size(), 1u);
        EXPECT_EQ(nights[0].stampsWrap, wrap);
        std::vector<Reading> readings;
        ASSERT_TRUE(store.readings("42", nights[0].start, nights[0].end, readings).ok());
        std::string back;
        appendConverterText(sequenceOf(nights[0], readings), back);
        EXPECT_EQ(back, text);
    }
}

TEST_P(ArchiveTest, AnUnreadableFileIsListedAndTheRestImported)
{
    ASSERT_TRUE(QDir(dir.path()).mkdir(QStringLiteral("season")));
    writeText(dir, QStringLiteral("season/a.csv"),
        sequenceText(Id42, "2024/03/01", 7'200'000, 6000, 100, false));
    writeText(dir, QStringLiteral("season/b.csv"),
        sequenceText(Id42, "2024/03/02", 7'200'000, 6000, 100, false) + "12;x\r\n");
    // A header without a date gives readings with no day: listed, not archived.
    writeText(dir, QStringLiteral("season/c.csv"),
        "Id : 0000042\r\nDate : \r\nTime : \r\nLatitude : \r\nLongitude : "
        "\r\n0000100;00000005\r\n" +
            sequenceText(Id42, "2024/03/03", 7'200'000, 6000, 100, false));

    const ImportSummary s = importCsvFiles(store, { dir.filePath("season").toStdString() }, book);
    ASSERT_TRUE(s.ok()) << s.error;
    EXPECT_EQ(s.files, 2u);
    EXPECT_EQ(s.sequences, 2u);
    EXPECT_EQ(s.added, 200u);
    ASSERT_EQ(s.problems.size(), 2u);
    EXPECT_NE(s.problems[0].file.find("b.csv"), std::string::npos);
    EXPECT_NE(s.problems[0].error.find("Line 106"), std::string::npos) << s.problems[0].error;
    EXPECT_NE(s.problems[1].file.find("c.csv: sequence 1"), std::string::npos);
    EXPECT_NE(s.problems[1].error.find("no date"), std::string::npos);
    EXPECT_EQ(summaryOf("42").nights, 2u);
}

TEST_P(ArchiveTest, SqlLookingHeaderTextIsStoredAsText)
{
    const std::string idLine = "Id : '; DROP TABLE readings; --";
    const std::string text = sequenceText(idLine, "2024/04/01", 7'200'000, 6000, 50, false);
    const std::string file = writeText(dir, QStringLiteral("x'; DROP TABLE nights.csv"), text);
    const ImportSummary s = importCsvFiles(store, { file }, book);
    ASSERT_TRUE(s.ok()) << s.error;
    EXPECT_EQ(s.added, 50u);

    std::vector<StationSummary> stations;
    ASSERT_TRUE(store.stations(stations).ok());
    ASSERT_EQ(stations.size(), 1u);
    EXPECT_EQ(stations[0].station.identity, "'; DROP TABLE readings; --");
    EXPECT_EQ(stations[0].readings, 50u);
    std::vector<NightRecord> nights;
    ASSERT_TRUE(store.nights(stations[0].station.identity, 0, 1'000'000, nights).ok());
    ASSERT_EQ(nights.size(), 1u);
    EXPECT_EQ(nights[0].idLine, idLine);
    EXPECT_EQ(nights[0].file, "x'; DROP TABLE nights.csv");
}

TEST_P(ArchiveTest, GapsAndFiguresOfAStation)
{
    // Two runs of a minute a reading, an hour apart; the night's figures as --stats gives them.
    const std::string text = sequenceText(Id42, "2024/05/01", 7'200'000, 6000, 10, false, 100) +
        sequenceText(Id42, "2024/05/01", 7'200'000 + 9 * 6000 + 360'000, 6000, 10, false, 200);
    const ImportSummary s = importCsvFiles(store, { writeText(dir, "g.csv", text) }, book);
    ASSERT_TRUE(s.ok()) << s.error;

    std::vector<Gap> gaps;
    ASSERT_TRUE(store.gaps("42", 30 * 60 * 1000, gaps).ok());
    ASSERT_EQ(gaps.size(), 1u);
    EXPECT_EQ(gaps[0].to - gaps[0].from, 3'600'000);
    ASSERT_TRUE(store.gaps("42", 61 * 60 * 1000, gaps).ok());
    EXPECT_TRUE(gaps.empty());

    std::vector<NightRecord> nights;
    ASSERT_TRUE(store.nights("", 0, 1'000'000, nights).ok());
    ASSERT_EQ(nights.size(), 2u);
    EXPECT_EQ(nights[1].measures, 10u);
    EXPECT_EQ(nights[1].all.min, 200);
    EXPECT_EQ(nights[1].all.max, 209);
    EXPECT_EQ(nights[1].all.median, 204.5);
}

TEST_P(ArchiveTest, ReadingsAlreadyThereOrRepeatedInABatchAreStoredOnce)
{
    StationRecord station;
    station.identity = "42";
    station.name = "0000042";
    // Each write after the first meets readings of the archive inside its span, or holds an
    // instant twice, or out of order: whichever way the engine writes, each instant is kept once,
    // with the value that came first.
    struct Write {
        const char* what;
        std::vector<Reading> readings;
        std::uint64_t added;
    };
    const std::vector<Write> writes = {
        { "new, rising", { { 1000, 1 }, { 2000, 2 }, { 3000, 3 } }, 3 },
        { "overlapping the first", { { 2500, 25 }, { 3000, 99 }, { 4000, 4 } }, 2 },
        { "after them, one instant twice", { { 5000, 5 }, { 6000, 6 }, { 6000, 66 } }, 2 },
        { "out of order", { { 8000, 8 }, { 7000, 7 } }, 2 },
        { "all there already", { { 1000, 11 }, { 8000, 88 } }, 0 },
    };
    const std::vector<std::pair<std::int64_t, std::uint32_t>> kept = { { 1000, 1 }, { 2000, 2 },
        { 2500, 25 }, { 3000, 3 }, { 4000, 4 }, { 5000, 5 }, { 6000, 6 }, { 7000, 7 },
        { 8000, 8 } };
    // Short writes (a live batch) and long ones: each write followed by a run of new readings
    // of its own, in one batch or in several.
    constexpr int Run = 1500;
    struct Case {
        bool long_;
        std::size_t batch;
    };
    for (const Case c :
        { Case { false, 0 }, Case { false, 2 }, Case { true, 0 }, Case { true, 700 } }) {
        SCOPED_TRACE(::testing::Message() << "long " << c.long_ << ", batch " << c.batch);
        std::string error;
        ASSERT_TRUE(store.open(freshArchiveUrl(GetParam(), dir, error)).ok()) << error;
        ASSERT_TRUE(store.putStation(station).ok());
        store.setBatchRows(c.batch);
        for (std::size_t w = 0; w < writes.size(); ++w) {
            SCOPED_TRACE(writes[w].what);
            std::vector<Reading> readings = writes[w].readings;
            for (int k = 0; c.long_ && k < Run; ++k)
                readings.push_back({ std::int64_t(100'000 * (w + 1) + k), std::uint32_t(k) });
            WriteCount count;
            const ArchiveResult r = store.addReadings("42", readings, ReadingSource::Live, count);
            ASSERT_TRUE(r.ok()) << r.error;
            EXPECT_EQ(count.offered, readings.size());
            EXPECT_EQ(count.added, writes[w].added + (c.long_ ? Run : 0));
        }
        std::vector<Reading> stored;
        ASSERT_TRUE(store.readings("42", 0, 10'000, stored).ok());
        ASSERT_EQ(stored.size(), kept.size());
        for (std::size_t i = 0; i < stored.size(); ++i) {
            EXPECT_EQ(stored[i].utc, kept[i].first);
            EXPECT_EQ(stored[i].raw, kept[i].second);
        }
        ASSERT_TRUE(store.readings("42", 10'001, 1'000'000, stored).ok());
        EXPECT_EQ(stored.size(), c.long_ ? writes.size() * Run : 0);
    }
}

// A year's read is many blocks of the engine's reader: every reading of the station between the
// two instants (both included) comes back once, in order, with its value whole, and none of a
// station at the same instants; a profile is the station's summary without its counts.
TEST_P(ArchiveTest, ReadingsOfASpanComeBackWholeAndInOrderAcrossReadBlocks)
{
    constexpr int Count = 150'000;
    std::vector<Reading> readings, other;
    for (int i = 0; i < Count; ++i) {
        // Odd instants descending then even ones ascending: stored order is not written order.
        const std::int64_t utc = i < Count / 2 ? 2 * (Count / 2 - i) - 1 : 2 * (i - Count / 2);
        readings.push_back({ 1'700'000'000'000 + utc, std::uint32_t(i % 2 ? 16'777'215 : i) });
        other.push_back({ 1'700'000'000'000 + utc, 7 });
    }
    for (const auto& [identity, rows] : { std::pair { "42", &readings }, { "43", &other } }) {
        StationRecord station;
        station.identity = identity;
        station.name = identity;
        ASSERT_TRUE(store.putStation(station).ok());
        WriteCount count;
        const ArchiveResult added =
            store.addReadings(identity, *rows, ReadingSource::Import, count);
        ASSERT_TRUE(added.ok()) << added.error;
        ASSERT_EQ(count.added, std::uint64_t(Count));
    }
    ASSERT_TRUE(store.putZeroPoints("42", { { 19000, 20.5 } }).ok());
    std::vector<Reading> expected;
    const std::int64_t from = 1'700'000'000'000 + 10, to = 1'700'000'000'000 + 140'000;
    for (const Reading& r : readings)
        if (r.utc >= from && r.utc <= to)
            expected.push_back(r);
    std::sort(expected.begin(), expected.end(),
        [](const Reading& a, const Reading& b) { return a.utc < b.utc; });
    std::vector<Reading> got;
    ASSERT_TRUE(store.readings("42", from, to, got).ok());
    ASSERT_EQ(got.size(), expected.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
        ASSERT_EQ(got[i].utc, expected[i].utc) << i;
        ASSERT_EQ(got[i].raw, expected[i].raw) << i;
    }
    EXPECT_FALSE(store.readings("44", from, to, got).ok()); // no such station

    StationSummary summary, profile;
    bool found = false;
    ASSERT_TRUE(store.station("42", summary, found).ok() && found);
    ASSERT_TRUE(store.profile("42", profile, found).ok() && found);
    EXPECT_EQ(summary.readings, std::uint64_t(Count));
    EXPECT_EQ(profile.readings, 0u);
    ASSERT_EQ(profile.zeroPoints.size(), 1u);
    EXPECT_EQ(profile.zeroPoints[0].value, 20.5);
    EXPECT_TRUE(store.profile("44", profile, found).ok());
    EXPECT_FALSE(found);
}

// Nights read a block at a time are cut out of the block as a query of each night's span would
// give them, whatever the block's size: nights of two stations at the same hours, two of one
// station overlapping (their common instants stored once), a night across midnight.
TEST_P(ArchiveTest, NightsReadInBlocksAreThoseReadOneByOne)
{
    const std::string a = writeText(dir, "a.csv",
        sequenceText(Id42, "2024/02/01", 7'200'000, 6000, 100, false) +
            sequenceText(Id42, "2024/02/02", 7'900'000, 3000, 300, true, 5000));
    const std::string b = writeText(dir, "b.csv",
        sequenceText(Id42, "2024/02/01", 7'503'000, 6000, 100, false, 90000) +
            sequenceText("Id : 0000007", "2024/02/01", 7'200'000, 6000, 120, false));
    const ImportSummary imported = importCsvFiles(store, { a, b }, book);
    ASSERT_TRUE(imported.ok()) << imported.error;
    ASSERT_EQ(imported.nightsAdded, 4u);

    struct Seen {
        std::string identity;
        std::int64_t start = 0;
        std::vector<std::uint32_t> stamps, values;
        bool operator==(const Seen&) const = default;
    };
    std::vector<NightRecord> records;
    ASSERT_TRUE(
        store.nights({}, ArchiveNightsFilter {}.fromDay, ArchiveNightsFilter {}.toDay, records)
            .ok());
    std::vector<Seen> expected;
    for (const NightRecord& n : records) {
        std::vector<Reading> readings;
        ASSERT_TRUE(store.readings(n.identity, n.start, n.end, readings).ok());
        const CsvSequence s = sequenceOf(n, readings);
        expected.push_back({ n.identity, n.start, s.timeStamps, s.values });
    }
    ASSERT_EQ(expected.size(), 4u);
    EXPECT_EQ(expected[1].stamps.size(), 149u) << "the overlap of the first two nights of 42";

    for (const std::uint64_t block :
        { std::uint64_t(1), std::uint64_t(150), DefaultBlockReadings }) {
        SCOPED_TRACE(block);
        std::vector<Seen> seen;
        const ArchiveResult r = forEachArchivedNight(
            store, {},
            [&](const NightRecord& n, CsvSequence& s) {
                seen.push_back({ n.identity, n.start, s.timeStamps, s.values });
                return true;
            },
            block);
        ASSERT_TRUE(r.ok()) << r.error;
        EXPECT_TRUE(seen == expected);
    }

    int visits = 0;
    EXPECT_TRUE(forEachArchivedNight(store, { "42" }, [&](const NightRecord&, CsvSequence&) {
        return ++visits < 2;
    }).ok());
    EXPECT_EQ(visits, 2) << "a visit returning false stops the reading";
}

TEST_P(ArchiveTest, AReopenedArchiveKeepsItsSchemaAndANewerOneIsRefused)
{
    EXPECT_EQ(store.schemaVersion(), ArchiveStore::latestSchemaVersion());
    store.close();
    ASSERT_TRUE(store.open(url).ok());
    EXPECT_EQ(store.schemaVersion(), ArchiveStore::latestSchemaVersion());
    store.close();
    // A newer program left its version: this one must not write into that schema.
    runRaw(GetParam(), url, { "INSERT INTO schema_version (version) VALUES (99)" });
    ASSERT_FALSE(HasFatalFailure());
    const ArchiveResult refused = store.open(url);
    EXPECT_FALSE(refused.ok());
    EXPECT_NE(refused.error.find("schema version 99"), std::string::npos) << refused.error;
}

namespace {

// A season of station 42 in Paris (west of Greenwich by its profile, two zero points) and a
// night of station 7, which has no profile: nights across UTC midnight, with stamps going back to
// 0, across the change to summer time at the midnight of a new zero point, on both sides of a
// local noon, with a hole of an hour.
std::vector<std::string> writeSeason(const QTemporaryDir& dir, StationBook& book)
{
    const StationsResult parsed = parseStations("[0000042]\nhemisphere = N W\n"
                                                "timezone = Europe/Paris\n"
                                                "zeropoint = 2024-01-01 20.5\n"
                                                "zeropoint = 2024-03-31 20.75\n",
        book);
    EXPECT_TRUE(parsed.ok()) << parsed.error;
    const std::string holed = sequenceText(Id42, "2024/03/26", 7'200'000, 6000, 100, false, 800);
    const std::string after = sequenceText(Id42, "2024/03/26", 7'800'000, 1000, 700, false, 900);
    std::size_t measures = 0; // after the five header lines
    for (int line = 0; line < 5; ++line)
        measures = after.find("\r\n", measures) + 2;
    return {
        writeText(dir, "a.csv",
            sequenceText(Id42, "2024/01/19", 7'200'000, 6000, 600, false) +
                sequenceText(Id42, "2024/01/20", 7'900'000, 3000, 900, true, 900)),
        writeText(
            dir, "b.csv", sequenceText(Id42, "2024/03/30", 7'200'000, 2000, 1500, false, 300)),
        writeText(dir, "c.csv",
            sequenceText(Id42, "2024/03/25", 3'240'000, 6000, 241, false, 5000) + holed +
                after.substr(measures)),
        writeText(dir, "d.csv",
            sequenceText("Id : 0000007", "2024/01/21", 7'200'000, 500, 4000, false, 40)),
    };
}

} // namespace

// A night row keeps the bins the nights code makes of its file, and the nights read from the
// rows are those of the files, every figure to the bit; a night across a change of zero point,
// or of a station now in another zone, is made again from its readings.
TEST_P(ArchiveTest, NightRowsKeepTheBinsOfTheirFilesAndGiveTheirNights)
{
    const std::vector<std::string> files = writeSeason(dir, book);
    const ImportSummary imported = importCsvFiles(store, files, book);
    ASSERT_TRUE(imported.ok()) << imported.error;
    ASSERT_EQ(imported.nightsAdded, 6u);

    NightsOptions withoutSky;
    withoutSky.sky = false;
    const NightsResult fromFiles = readNights(files, book, withoutSky);
    std::map<std::string, const Night*> fileNights;
    for (const Night& n : fromFiles.nights)
        fileNights[std::filesystem::path(n.file()).filename().string() + "#" +
            std::to_string(n.sequence)] = &n;
    std::vector<NightRecord> rows;
    ASSERT_TRUE(
        store.nights({}, ArchiveNightsFilter {}.fromDay, ArchiveNightsFilter {}.toDay, rows).ok());
    ASSERT_EQ(rows.size(), fileNights.size());
    for (const NightRecord& row : rows) {
        const std::string key = row.file + "#" + std::to_string(row.sequence);
        SCOPED_TRACE(key);
        ASSERT_EQ(fileNights.count(key), 1u);
        const Night& night = *fileNights[key];
        EXPECT_TRUE(row.hasBins);
        EXPECT_EQ(row.binsZone, row.identity == "42" ? "Europe/Paris" : "UTC");
        EXPECT_FALSE(night.bins.empty());
        EXPECT_EQ(binsText(row.firstBin, row.bins), binsText(night.firstBin, night.bins));
    }

    const auto readBack = [&](std::size_t fromReadings) {
        std::vector<StationSummary> profiles;
        ASSERT_TRUE(store.profiles(profiles).ok());
        const NightsResult expected = readNights(files, stationBookOf(profiles));
        NightsResult got;
        ArchivedNightsWork work;
        const ArchiveResult r = readArchivedNights(store, {}, {}, got, &work);
        ASSERT_TRUE(r.ok()) << r.error;
        EXPECT_EQ(nightsByFile(got), nightsByFile(expected));
        EXPECT_EQ(got.files, files.size());
        EXPECT_TRUE(got.problems.empty());
        EXPECT_EQ(work.fromReadings, fromReadings);
        EXPECT_EQ(work.fromRows + work.fromReadings, got.nights.size());
    };
    readBack(1); // b.csv's night: 20.5 before midnight, 20.75 after
    // Station 42 moved to another zone: its nights start at another local noon than its rows'
    // bins, so all five come from their readings.
    StationRecord moved;
    bool found = false;
    StationSummary summary;
    ASSERT_TRUE(store.profile("42", summary, found).ok() && found);
    moved = summary.station;
    moved.zone = "Asia/Tokyo";
    ASSERT_TRUE(store.putStation(moved).ok());
    readBack(5);
}

// An archive of the first schema (night rows without bins, a row a reading) gets, as it is
// opened, the bins of each night made from its readings, the same as an import gives, and its
// readings in blocks, each as it was.
TEST_P(ArchiveTest, AnArchiveOfTheFirstSchemaGetsTheBinsOfItsNightsAndItsReadingsInBlocks)
{
    const std::vector<std::string> files = writeSeason(dir, book);
    ASSERT_TRUE(importCsvFiles(store, files, book).ok());
    const auto rowsText = [&] {
        std::vector<NightRecord> rows;
        EXPECT_TRUE(
            store.nights({}, ArchiveNightsFilter {}.fromDay, ArchiveNightsFilter {}.toDay, rows)
                .ok());
        std::vector<std::string> text;
        for (const NightRecord& n : rows)
            text.push_back(n.file + "#" + std::to_string(n.sequence) + " " +
                std::to_string(n.hasBins) + " " + n.binsZone + " " + binsText(n.firstBin, n.bins));
        return text;
    };
    const std::vector<std::string> imported = rowsText();
    ASSERT_EQ(imported.size(), 6u);
    std::vector<StationSummary> stations;
    ASSERT_TRUE(store.stations(stations).ok());
    std::map<std::string, std::vector<Reading>> readings;
    for (const StationSummary& s : stations)
        ASSERT_TRUE(
            store.readings(s.station.identity, 0, s.last, readings[s.station.identity]).ok());
    store.close();
    makeOlder(GetParam(), url, 1, [&](QSqlDatabase& raw) { putRows(raw, readings); });
    ASSERT_FALSE(HasFatalFailure());

    ASSERT_TRUE(store.open(url).ok());
    EXPECT_EQ(store.schemaVersion(), 3);
    EXPECT_EQ(rowsText(), imported);
    for (const auto& [identity, rows] : readings) {
        std::vector<Reading> back;
        ASSERT_TRUE(store.readings(identity, 0, rows.back().utc, back).ok());
        ASSERT_EQ(back.size(), rows.size()) << identity;
        for (std::size_t i = 0; i < rows.size(); ++i)
            ASSERT_TRUE(back[i].utc == rows[i].utc && back[i].raw == rows[i].raw) << i;
    }
    NightsResult got;
    ArchivedNightsWork work;
    ASSERT_TRUE(readArchivedNights(store, {}, {}, got, &work).ok());
    EXPECT_EQ(work.fromRows, 5u);
}

namespace {

// A night's clear figures to the bit, as its row keeps them or as --stats and the trend of its
// file give them.
std::string clearText(const NightRecord& n)
{
    std::ostringstream o;
    o << std::hexfloat << "clear " << n.hasClear << ' ' << n.nightMeasures << ' ' << n.nightClear
      << ' ' << n.clearDark;
    for (const std::optional<double>* v : { &n.clearDarkMedian, &n.clearDarkMode, &n.clearDarkest })
        if (*v)
            o << ' ' << **v;
        else
            o << " none";
    o << " hourglass";
    for (const float f : n.hourglass)
        o << ' ' << f;
    return o.str();
}

std::string clearText(const SequenceStats& s, const std::vector<float>& hourglass)
{
    NightRecord n;
    n.hasClear = s.hasClear;
    n.nightMeasures = s.nightMeasures;
    n.nightClear = s.nightClear;
    n.clearDark = s.clearDark;
    n.clearDarkMedian = s.clearDarkMedian;
    n.clearDarkMode = s.clearDarkMode;
    n.clearDarkest = s.clearDarkest;
    n.hourglass = hourglass;
    return clearText(n);
}

// What a trend is made of, to the bit.
std::string clearNightsText(const ClearNights& c)
{
    std::ostringstream o;
    o << std::hexfloat << "nights " << c.nights << " left out " << c.leftOut << " problems "
      << c.problems.size() << "\n";
    for (const TrendPoint& p : c.points)
        o << p.evening << ' ' << p.msas << "\n";
    for (const HourglassNight& h : c.hourglass) {
        o << h.evening;
        for (const float f : h.bins)
            o << ' ' << f;
        o << "\n";
    }
    return o.str();
}

} // namespace

// A night row keeps the clear figures --stats gives its file and the hourglass column of the
// file's trend; the trend read from the rows is the files' to the bit. A zero point the station
// gets later leaves the rows it changes to their readings, as does an hourglass column spoilt.
TEST_P(ArchiveTest, NightRowsKeepTheClearFiguresOfTheirFilesAndGiveTheirTrend)
{
    ASSERT_TRUE(parseStations(SkyStations, book).ok());
    const std::int64_t first = daysFromCivil(2025, 1, 1);
    const std::vector<std::string> files {
        writeText(dir, "sky.csv", skyNightsText(first, 60, 300)),
    };
    const ImportSummary imported = importCsvFiles(store, files, book);
    ASSERT_TRUE(imported.ok()) << imported.error;
    ASSERT_EQ(imported.nightsAdded, 60u);

    const ClearNights fromFiles = readClearNights(files, book);
    ASSERT_TRUE(fromFiles.problems.empty());
    // Some nights clear-dark enough for a point, others not (clouds, the moon).
    EXPECT_GT(fromFiles.points.size(), 10u);
    EXPECT_GT(fromFiles.leftOut, 10u);
    std::map<std::int64_t, std::vector<float>> hourglass;
    for (const HourglassNight& h : fromFiles.hourglass)
        hourglass[h.evening] = h.bins;
    CsvData data;
    ASSERT_TRUE(readCsvFile(files[0], data).ok());
    std::vector<NightRecord> rows;
    ASSERT_TRUE(
        store.nights({}, ArchiveNightsFilter {}.fromDay, ArchiveNightsFilter {}.toDay, rows).ok());
    ASSERT_EQ(rows.size(), data.sequences.size());
    std::size_t columns = 0;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE(i);
        const SequenceStats stats =
            sequenceStats(data.sequences[i], nightViewOf(data.sequences[i], book));
        ASSERT_TRUE(stats.hasClear);
        EXPECT_EQ(clearText(rows[i]), clearText(stats, hourglass[rows[i].evening]));
        columns += !rows[i].hourglass.empty();
    }
    EXPECT_EQ(columns, fromFiles.points.size());

    const auto readBack = [&](std::size_t fromReadings) {
        std::vector<StationSummary> profiles;
        ASSERT_TRUE(store.profiles(profiles).ok());
        ClearNights got;
        ArchivedNightsWork work;
        const ArchiveResult r = readArchivedClearNights(store, { "42" }, got, &work);
        ASSERT_TRUE(r.ok()) << r.error;
        EXPECT_EQ(
            clearNightsText(got), clearNightsText(readClearNights(files, stationBookOf(profiles))));
        EXPECT_EQ(work.fromReadings, fromReadings);
        EXPECT_EQ(work.fromRows + work.fromReadings, 60u);
    };
    readBack(0);
    // A row whose hourglass is no column of it (written by hand) is made from its readings.
    store.close();
    const QString hourglassOfAPoint =
        QStringLiteral("UPDATE nights SET hourglass = %1 WHERE evening = %2")
            .arg(GetParam() == ArchiveEngine::SQLite ? "X'0102'" : "'\\x0102'::bytea")
            .arg(fromFiles.points.front().evening);
    runRaw(GetParam(), url, { hourglassOfAPoint });
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(store.open(url).ok());
    readBack(1);
    // A zero point from the 31st day: the nights that reach it (from the 30th evening on) are
    // made again from their readings, the others still from their rows.
    ASSERT_TRUE(store.putZeroPoints("42", { { first + 30, 29.05 } }).ok());
    readBack(fromFiles.points.front().evening < first + 29 ? 32 : 31);
}

// An archive of the second schema (night rows without clear figures) gets, as it is opened,
// the clear figures of each night made from its readings: the same as an import gives.
TEST_P(ArchiveTest, AnArchiveOfTheSecondSchemaGetsTheClearFiguresOfItsNights)
{
    ASSERT_TRUE(parseStations(SkyStations, book).ok());
    const std::string file =
        writeText(dir, "sky.csv", skyNightsText(daysFromCivil(2025, 1, 1), 12, 60));
    ASSERT_TRUE(importCsvFiles(store, { file }, book).ok());
    const auto rowsText = [&] {
        std::vector<NightRecord> rows;
        EXPECT_TRUE(
            store.nights({}, ArchiveNightsFilter {}.fromDay, ArchiveNightsFilter {}.toDay, rows)
                .ok());
        std::vector<std::string> text;
        for (const NightRecord& n : rows)
            text.push_back(n.clearBasis + " " + clearText(n));
        return text;
    };
    const std::vector<std::string> imported = rowsText();
    ASSERT_EQ(imported.size(), 12u);
    std::vector<StationSummary> stations;
    ASSERT_TRUE(store.stations(stations).ok());
    std::map<std::string, std::vector<Reading>> readings;
    for (const StationSummary& s : stations)
        ASSERT_TRUE(
            store.readings(s.station.identity, 0, s.last, readings[s.station.identity]).ok());
    store.close();
    makeOlder(GetParam(), url, 2, [&](QSqlDatabase& raw) { putRows(raw, readings); });
    ASSERT_FALSE(HasFatalFailure());

    ASSERT_TRUE(store.open(url).ok());
    EXPECT_EQ(store.schemaVersion(), 3);
    EXPECT_EQ(rowsText(), imported);
}

// The move of a version 2 archive's readings into blocks, killed in the middle and started
// again, ends with every reading there once, as it was.
TEST_P(ArchiveTest, AMoveIntoBlocksKilledInTheMiddleEndsWithEveryReadingOnce)
{
    constexpr qlonglong Count = 1'500'000;
    constexpr qlonglong Start = 1'717'000'000'000;
    StationRecord station;
    station.identity = "42";
    station.name = "0000042";
    ASSERT_TRUE(store.putStation(station).ok());
    store.close();
    // A reading about a second apart (the instants' steps vary), values of every size.
    const QString fill = GetParam() == ArchiveEngine::SQLite
        ? QStringLiteral("WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n"
                         " WHERE i < %1) INSERT INTO readings SELECT 1, %2 + i * 1000 + i %% 7,"
                         " (i * 7919) %% 16777216, 3, 0 FROM n")
        : QStringLiteral("INSERT INTO readings SELECT 1, %2 + i * 1000 + i % 7,"
                         " (i * 7919) % 16777216, 3, 0 FROM generate_series(0::bigint, %1) AS i");
    makeOlder(GetParam(), url, 2, [&](QSqlDatabase& raw) {
        QSqlQuery q(raw);
        ASSERT_TRUE(q.exec(QString(fill).replace("%%", "%").arg(Count - 1).arg(Start)))
            << q.lastError().text().toStdString();
    });
    ASSERT_FALSE(HasFatalFailure());

    QProcess opening;
    opening.start(QStringLiteral(KYRANE_ARCHIVE_PATH),
        { "stations", "--archive", QString::fromStdString(url) });
    ASSERT_TRUE(opening.waitForStarted());
    // Killed once its first readings are committed in blocks.
    qlonglong blocks = -1;
    while (blocks <= 0 && opening.state() == QProcess::Running) {
        QThread::msleep(20);
        blocks = rawNumber(GetParam(), url, "SELECT COUNT(*) FROM reading_blocks");
    }
    opening.kill();
    opening.waitForFinished();
    ASSERT_GT(blocks, 0) << "the opening ended before it could be killed: "
                         << opening.readAllStandardError().toStdString();
    const qlonglong left = rawNumber(GetParam(), url, "SELECT COUNT(*) FROM readings");
    ASSERT_GT(left, 0) << "the move ended before it was killed";
    ASSERT_LT(left, Count);

    ASSERT_TRUE(store.open(url).ok());
    EXPECT_EQ(store.schemaVersion(), 3);
    std::vector<Reading> back;
    ASSERT_TRUE(store.readings("42", Start, Start + Count * 1000, back).ok());
    ASSERT_EQ(back.size(), std::size_t(Count));
    for (qlonglong i = 0; i < Count; ++i)
        ASSERT_TRUE(back[std::size_t(i)].utc == Start + i * 1000 + i % 7 &&
            back[std::size_t(i)].raw == std::uint32_t((i * 7919) % 16'777'216))
            << i;
    EXPECT_EQ(rawNumber(GetParam(), url, "SELECT COUNT(*) FROM readings"), -1); // gone
}

// A second's batches of a live network fill each station's open block, so that a day of them
// is in as few blocks as an import of it; readings in mag/arcsec² are kept as written, apart
// from the raw ones, and an instant of either kind is kept once.
TEST_P(ArchiveTest, LiveBatchesFillTheOpenBlockAndSkyReadingsAreKeptAsWritten)
{
    constexpr std::int64_t Midnight = 1'718'323'200'000; // 2024-06-14T00:00Z
    for (const char* identity : { "42", "43", "44" }) {
        StationRecord station;
        station.identity = identity;
        station.name = identity;
        ASSERT_TRUE(store.putStation(station).ok());
    }
    // 1,500 readings a second apart before midnight and 1,500 after, in batches of 10.
    std::vector<Reading> all;
    for (int i = 0; i < 3000; ++i)
        all.push_back({ Midnight - 1'500'000 + i * 1000,
            std::uint32_t(i == 7 ? 0xFFFF'FFFFu : 600'000 + i % 40) });
    for (std::size_t i = 0; i < all.size(); i += 10) {
        const std::span<const Reading> second(all.data() + i, 10);
        WriteCount count;
        ASSERT_TRUE(store
                        .addReadings({ { "42", ReadingSource::Live, second },
                                         { "43", ReadingSource::Live, second } },
                            count)
                        .ok());
        EXPECT_EQ(count.added, 20u);
    }
    for (const char* identity : { "42", "43" }) {
        std::vector<Reading> back;
        ASSERT_TRUE(
            store.readings(identity, Midnight - 10'000'000, Midnight + 10'000'000, back).ok());
        ASSERT_EQ(back.size(), all.size());
        for (std::size_t i = 0; i < all.size(); ++i)
            ASSERT_TRUE(back[i].utc == all[i].utc && back[i].raw == all[i].raw) << i;
        // 1,024 and 476 readings each side of midnight.
        const QString of =
            QStringLiteral(" FROM reading_blocks WHERE station = (SELECT id FROM stations"
                           " WHERE identity = '%1')")
                .arg(identity);
        EXPECT_EQ(rawNumber(GetParam(), url, "SELECT COUNT(*)" + of), 4);
        EXPECT_EQ(rawNumber(GetParam(), url, "SELECT MAX(count)" + of), 1024);
    }

    std::vector<SkyReading> sky;
    for (int i = 0; i < 500; ++i)
        sky.push_back({ Midnight + i * 60'000, 21'350 - i % 90 });
    WriteCount count;
    ASSERT_TRUE(store.addSkyReadings("44", sky, count).ok());
    EXPECT_EQ(count.added, 500u);
    ASSERT_TRUE(store.addSkyReadings("44", sky, count).ok());
    EXPECT_EQ(count.added, 0u);
    // On a station with raw readings: an instant it has is refused, a new one kept apart.
    ASSERT_TRUE(
        store.addSkyReadings("42", { { all[3].utc, 19'000 }, { Midnight + 1, 18'250 } }, count)
            .ok());
    EXPECT_EQ(count.added, 1u);
    std::vector<SkyReading> back;
    ASSERT_TRUE(store.skyReadings("44", Midnight, Midnight + 1'000'000'000, back).ok());
    ASSERT_EQ(back.size(), sky.size());
    for (std::size_t i = 0; i < sky.size(); ++i)
        ASSERT_TRUE(back[i].utc == sky[i].utc && back[i].milliMsas == sky[i].milliMsas) << i;
    ASSERT_TRUE(store.skyReadings("42", 0, Midnight + 1'000'000'000, back).ok());
    ASSERT_EQ(back.size(), 1u);
    EXPECT_EQ(back[0].milliMsas, 18'250);
    std::vector<Reading> raw;
    ASSERT_TRUE(store.readings("44", 0, Midnight + 1'000'000'000, raw).ok());
    EXPECT_TRUE(raw.empty());

    std::vector<StationSummary> stations;
    ASSERT_TRUE(store.stations(stations).ok());
    ASSERT_EQ(stations.size(), 3u);
    EXPECT_EQ(stations[0].readings, 3001u);
    EXPECT_EQ(stations[2].readings, 500u);
    EXPECT_EQ(stations[2].first, Midnight);
    for (const StationSummary& s : stations)
        EXPECT_GT(s.bytes, 0u) << s.station.identity;
}

KYRANE_ON_BOTH_ENGINES(ArchiveTest);

TEST(ArchivePostgres, ARestartInTheMiddleOfAnImportIsReportedAndARerunCompletesIt)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    std::string error;
    const std::string url = freshArchiveUrl(ArchiveEngine::PostgreSQL, dir, error);
    ASSERT_FALSE(url.empty()) << error;
    std::vector<std::string> files;
    for (int day = 1; day <= 3; ++day)
        files.push_back(writeText(dir, QStringLiteral("n%1.csv").arg(day),
            sequenceText(Id42, "2024/06/0" + std::to_string(day), 7'200'000, 100, 3000, false)));
    StationBook book;

    ArchiveStore store;
    ASSERT_TRUE(store.open(url).ok());
    store.setBatchRows(1000);
    const ImportSummary cut =
        importCsvFiles(store, files, book, [&](std::size_t done, std::size_t) {
            if (done == 1) {
                sharedPostgres().stop();
                std::string startError;
                ASSERT_TRUE(sharedPostgres().start(startError)) << startError;
            }
        });
    EXPECT_FALSE(cut.ok());
    EXPECT_NE(cut.error.find("n2.csv: sequence 1"), std::string::npos) << cut.error;
    EXPECT_EQ(cut.error.find("password"), std::string::npos);
    EXPECT_EQ(cut.added, 3000u);
    store.close();

    ASSERT_TRUE(store.open(url).ok());
    const ImportSummary rerun = importCsvFiles(store, files, book);
    ASSERT_TRUE(rerun.ok()) << rerun.error;
    EXPECT_EQ(rerun.added, 6000u);
    EXPECT_EQ(rerun.duplicates(), 3000u);
    StationSummary s;
    bool found = false;
    ASSERT_TRUE(store.station("42", s, found).ok());
    EXPECT_EQ(s.readings, 9000u);
    EXPECT_EQ(s.nights, 3u);
}

TEST(ArchiveUrl, EnginesAndRefusals)
{
    const ArchiveAddress lite = parseArchiveUrl("sqlite:/data/a.sqlite");
    EXPECT_TRUE(lite.ok());
    EXPECT_EQ(lite.engine, ArchiveEngine::SQLite);
    EXPECT_EQ(lite.path, "/data/a.sqlite");
    EXPECT_EQ(parseArchiveUrl("").path, defaultArchivePath());
    EXPECT_NE(defaultArchivePath().find("KyraneData/archive.sqlite"), std::string::npos);

    const ArchiveAddress pg = parseArchiveUrl("postgresql://alice@%2Frun%2Fpg:5433/night_sky");
    ASSERT_TRUE(pg.ok()) << pg.error;
    EXPECT_EQ(pg.engine, ArchiveEngine::PostgreSQL);
    EXPECT_EQ(pg.user, "alice");
    EXPECT_EQ(pg.host, "/run/pg");
    EXPECT_EQ(pg.port, 5433);
    EXPECT_EQ(pg.database, "night_sky");

    struct Refused {
        const char* url;
        const char* says;
    };
    for (const Refused& r : { Refused { "postgresql://alice:s3cret@db:5432/sky", "~/.pgpass" },
             Refused { "postgresql://alice@db/sky?password=s3cret", "PGPASSFILE" },
             Refused { "postgresql://alice@db/sky?sslmode=require&PassWord=s3cret", "password" },
             Refused { "postgresql://alice@db/sky?%70assword=s3cret", "password" },
             Refused { "postgresql://alice:s3/cret@db/sky", "password" },
             Refused { "postgresql://alice:s3?cret@db/sky", "password" },
             Refused { "postgresql://alice:s3cret@db@host/sky", "password" },
             Refused { "postgresql://:s3cret@db/sky", "password" },
             Refused { "postgresql://alice@db:s3cret/sky", "Bad port" },
             Refused { "postgresql://alice@db/sky?sslmode=require", "takes no parameters" },
             Refused { "mysql://alice:s3cret@db/sky", "scheme \"mysql\"" },
             Refused { "alice:s3cret@db/sky", "Unknown archive URL" },
             Refused { "postgresql://alice@db:99999/sky", "Bad port" },
             Refused { "postgresql://alice@db:5432", "names no database" },
             Refused { "mysql://db/sky", "Unknown archive URL" },
             Refused { "sqlite:", "needs a file name" } }) {
        SCOPED_TRACE(r.url);
        const ArchiveAddress a = parseArchiveUrl(r.url);
        EXPECT_FALSE(a.ok());
        EXPECT_NE(a.error.find(r.says), std::string::npos) << a.error;
        EXPECT_EQ(a.error.find("s3cret"), std::string::npos);
    }
}

// The readers of a network (the website, the Nights window) on a streaming replica of the
// archive's server: what the primary commits, before the replica started and after, reads back
// there as it was; the replica refuses writes.
TEST(ArchivePostgres, ReadersGoThroughAStreamingReplica)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    std::string error;
    const std::string url = freshArchiveUrl(ArchiveEngine::PostgreSQL, dir, error);
    ASSERT_FALSE(url.empty()) << error;
    ArchiveStore primary;
    ASSERT_TRUE(primary.open(url).ok());
    StationRecord station;
    station.identity = "42";
    station.name = "0000042";
    ASSERT_TRUE(primary.putStation(station).ok());
    // A reading a minute from the end of May into mid-June: two months, two partitions.
    constexpr std::int64_t Start = 1'717'100'000'000;
    std::vector<Reading> readings;
    for (int i = 0; i < 20'000; ++i)
        readings.push_back({ Start + i * 60'000LL, std::uint32_t(500'000 + i % 977) });
    const std::span<const Reading> all(readings);
    WriteCount count;
    ASSERT_TRUE(
        primary.addReadings({ { "42", ReadingSource::Import, all.first(10'000) } }, count).ok());

    // The blocks went into a partition a month, made as the first of each came.
    const QString partitions = "SELECT string_agg(relid::text, ' ' ORDER BY relid::text)"
                               " FROM pg_partition_tree('reading_blocks') WHERE isleaf";
    QString made;
    withRaw(ArchiveEngine::PostgreSQL, url, [&](QSqlDatabase& raw) {
        QSqlQuery q(raw);
        ASSERT_TRUE(q.exec(partitions) && q.next());
        made = q.value(0).toString();
    });
    EXPECT_EQ(made.toStdString(), "reading_blocks_2024_05 reading_blocks_2024_06");

    PrivatePostgres replica;
    ASSERT_TRUE(replica.startReplicaOf(sharedPostgres(), error)) << error;
    ASSERT_TRUE(
        primary.addReadings({ { "42", ReadingSource::Import, all.subspan(10'000) } }, count).ok());
    const std::string replicaUrl = replica.url(parseArchiveUrl(url).database);
    ArchiveStore reader;
    const ArchiveResult opened = reader.open(replicaUrl);
    ASSERT_TRUE(opened.ok()) << opened.error;
    EXPECT_EQ(reader.schemaVersion(), ArchiveStore::latestSchemaVersion());
    // The replica replays the primary's commits moments later.
    std::vector<Reading> back;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    do {
        back.clear();
        ASSERT_TRUE(reader.readings("42", Start, Start + 20'000 * 60'000LL, back).ok());
        if (back.size() < readings.size())
            QThread::msleep(50);
    } while (back.size() < readings.size() && std::chrono::steady_clock::now() < deadline);
    ASSERT_EQ(back.size(), readings.size());
    for (std::size_t i = 0; i < readings.size(); ++i)
        ASSERT_TRUE(back[i].utc == readings[i].utc && back[i].raw == readings[i].raw) << i;
    StationSummary summary;
    bool found = false;
    ASSERT_TRUE(reader.station("42", summary, found).ok() && found);
    EXPECT_EQ(summary.readings, readings.size());
    const ArchiveResult refused =
        reader.addReadings("42", { { Start - 1, 1 } }, ReadingSource::Live, count);
    EXPECT_FALSE(refused.ok());
    EXPECT_NE(refused.error.find("read-only"), std::string::npos) << refused.error;
    reader.close();
    replica.stop();
}
