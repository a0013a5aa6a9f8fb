// kyrane-archive serve between a private broker and the archive, on both engines: a station's
// recording sent by kyrane-ctl publish must land in the archive row for row, through a kill of
// the service in the middle of the stream, a restart of PostgreSQL under it and a broker away for
// a minute; a downloaded night becomes the night row an import makes of it; payloads that cannot
// be read are counted and left out while the good ones are stored.

#include "archive_support.h"
#include "archiveimport.h"
#include "emulator.h"
#include "payloads.h"
#include "private_broker.h"
#include "recordingreader.h"
#include "test_files.h"
#include "wait.h"

#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <csignal>
#include <gtest/gtest.h>
#include <memory>
#include <set>
#include <sstream>
#include <sys/resource.h>

namespace kyrane::testing {
namespace {

// Day counts days since 1970-01-01, so a sample's UTC in milliseconds is Day * MsPerDay plus its
// stamp times 10. The first sample is 20802 * 86400000 + 7740000 * 10 = 1797370200000, the instant
// written out as a literal in the payload test below; the two must change together.
constexpr std::int64_t Day = 20'802; // 2026-12-15
constexpr std::uint32_t FirstStamp = 7'740'000; // 21:30:00 in hundredths
constexpr std::int64_t MsPerDay = 86'400'000;

/// A live recording of station 0042: a sample every 2 hundredths (50 a second).
QByteArray recordingText(int samples)
{
    // The stamps count on from 7740000 in steps of 2 and do not wrap, so a recording must stay
    // under 450000 samples to end before midnight at 8640000. The largest used here is 100000,
    // whose last stamp is 7939998.
    QByteArray text = "Id : 0000042\r\nDate : 2026/12/15\r\nTime : 21:30:00\r\n"
                      "Latitude : \r\nLongitude : \r\n";
    // Raw values cycle through 70000 to 70996. The cycle of 997 is no multiple of the 50 samples
    // in a batch, so a batch stored in the place of another shows up in the values as well as in
    // the times.
    for (int i = 0; i < samples; ++i)
        text += QByteArray::number(FirstStamp + 2 * i).rightJustified(7, '0') + ';' +
            QByteArray::number(70000 + i % 997).rightJustified(8, '0') + "\r\n";
    return text;
}

// The rows the archive must hold for recordingText(samples), worked out by arithmetic and not by
// parsing the text. Both functions must use the same step and the same raw formula, or the row for
// row comparisons fail.
std::vector<Reading> recordingReadings(int samples)
{
    std::vector<Reading> out;
    for (int i = 0; i < samples; ++i)
        out.push_back({ Day * MsPerDay + std::int64_t(FirstStamp + 2 * i) * 10,
            std::uint32_t(70000 + i % 997) });
    return out;
}

/// Readings as (utc, raw) rows, to compare whole.
using Rows = std::vector<std::pair<std::int64_t, std::uint32_t>>;
// Drops everything but time and raw value, so that rows read from the archive, rows computed here
// and rows read from a file on disk compare with one ==, order included.
Rows rowsOf(const std::vector<Reading>& readings)
{
    Rows out;
    for (const Reading& r : readings)
        out.emplace_back(r.utc, r.raw);
    return out;
}

/// The samples of a recording on disk, placed in time as its reader places them.
Rows recordingRows(const QString& path)
{
    Rows out;
    RecordingReader reader;
    // The header lines go through the same reader, in file order, before the samples. Lines that
    // do not come back as a sample, such as the empty piece after the last line break, add no row.
    for (const QByteArray& line : readFile(path).split('\n'))
        if (reader.read(std::string_view(line.constData(), std::size_t(line.size()))) ==
            RecordingReader::Line::Sample)
            out.emplace_back(reader.sample().utcMs, reader.sample().raw);
    return out;
}

/// What a night row says, to compare whole.
std::string nightText(const NightRecord& n)
{
    std::ostringstream o;
    // The header lines stand in brackets so that an empty line or a trailing blank still shows in
    // the text. std::hexfloat stays in force for everything after it: floating-point values come
    // out exactly, where the default six digits would hide small differences. Integers are not
    // affected.
    o << n.identity << ' ' << n.start << ' ' << n.end << ' ' << n.evening << ' ' << n.measures
      << " [" << n.idLine << "][" << n.dateLine << "][" << n.timeLine << "][" << n.latitudeLine
      << "][" << n.longitudeLine << "] wrap " << n.stampsWrap << " source " << int(n.source) << ' '
      << n.file << '#' << n.sequence << " all " << n.all.count << ' ' << n.all.min << ' '
      << n.all.median << ' ' << n.all.max << " sky " << n.hasSky << " dark " << n.dark.count << ' '
      << n.dark.min << ' ' << n.dark.median << ' ' << n.dark.max << " bins " << n.hasBins << ' '
      << n.binsZone << ' ' << n.firstBin << std::hexfloat;
    for (const NightBin& b : n.bins)
        o << ' ' << b.count << '/' << b.min << '/' << b.max << '/' << b.mean;
    // An absent optional prints as -1, which keeps the number of fields the same and sets a
    // missing value apart from a zero.
    o << " clear [" << n.clearBasis << "] " << n.hasClear << ' ' << n.nightMeasures << ' '
      << n.nightClear << ' ' << n.clearDark << ' ' << n.clearDarkMedian.value_or(-1) << ' '
      << n.clearDarkMode.value_or(-1) << ' ' << n.clearDarkest.value_or(-1);
    for (const float f : n.hourglass)
        o << ' ' << f;
    return o.str();
}

class Serve : public ArchiveEngineTest {
protected:
    void SetUp() override
    {
        // A fatal assertion in the base SetUp returns from that function only, so the failure has
        // to be asked for here before going on with a fixture that is half set up.
        ArchiveEngineTest::SetUp();
        if (HasFatalFailure())
            return;
        // Child processes inherit this environment, so it must be set before any of them starts.
        // It puts what kyrane-ctl keeps under the home folder inside the test's own folder, where
        // the broker outage test looks for KyraneData/live.
        qputenv("HOME", QFile::encodeName(dir.path()));
        broker = std::make_unique<PrivateBroker>(dir.filePath("broker"));
        ASSERT_TRUE(broker->start()) << broker->log().toStdString();
        ASSERT_TRUE(archive.open(url).ok());
    }
    // Runs after a failed assertion in the test body too, so it must cope with a server left
    // stopped, a service still running and a service that was not started at all.
    void TearDown() override
    {
        // A test that stopped the shared PostgreSQL leaves it running for the next.
        if (GetParam() == ArchiveEngine::PostgreSQL && !sharedPostgres().running()) {
            std::string error;
            EXPECT_TRUE(sharedPostgres().start(error)) << error;
        }
        // QProcess gives process id 0 for a process that is not running, and kill() with 0 would
        // signal the whole process group of the test itself. SIGKILL is enough here, since nothing
        // is checked after this.
        if (serve && serve->processId() > 0) {
            ::kill(pid_t(serve->processId()), SIGKILL);
            serve->waitForFinished(5000);
        }
    }

    // Starts a run of the service on the test's one spool and returns when it is connected and has
    // seen a probe. Assigning serve destroys the QProcess of the run before, so that run's output
    // must be read first. The broker's address is read at each call, which lets a test put another
    // broker in place beforehand.
    void startServe()
    {
        serve = std::make_unique<QProcess>();
        // With the old text left in, the wait for "connected to" below would be met at once by a
        // line of the previous run.
        serveErr.clear();
        probes = 0;
        serve->start(QStringLiteral(KYRANE_ARCHIVE_PATH),
            { "serve", "--broker", broker->url(), "--archive", QString::fromStdString(url),
                "--spool", dir.filePath("serve.spool") });
        ASSERT_TRUE(serve->waitForStarted(5000));
        ASSERT_TRUE(waitFor([this] { return stderrText().contains("connected to"); }))
            << stderrText().toStdString();
        syncWithServe();
    }
    QString stderrText()
    {
        // Reading drains the process's buffer, so the pieces are gathered here and a caller sees
        // the whole log of the run each time. Tests count occurrences in it, also after the
        // service has ended.
        serveErr += QString::fromUtf8(serve->readAllStandardError());
        return serveErr;
    }
    /// Publishes a probe (its topic holds no identity: rejected, and logged as the first of its
    /// "station") and waits until the service has seen it: everything the broker queued before
    /// it has been received too.
    void syncWithServe()
    {
        ++probes;
        // serial goes on across runs of the service, so each probe is a station not seen before. A
        // repeated one would only be counted, its topic would not be logged and the wait below
        // would time out.
        const QString topic = QStringLiteral("kyrane/v1/probe%1/ready").arg(serial++);
        ASSERT_EQ(publish(topic, "{}"), 0);
        ASSERT_TRUE(waitFor([&] { return stderrText().contains("rejected " + topic); }))
            << stderrText().toStdString();
    }
    /// SIGTERM; the service's counts, after checking it ended with status 0.
    QString stopServe()
    {
        ::kill(pid_t(serve->processId()), SIGTERM);
        EXPECT_TRUE(serve->waitForFinished(10000));
        EXPECT_EQ(serve->exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(serve->exitCode(), 0) << stderrText().toStdString();
        return QString::fromUtf8(serve->readAllStandardOutput());
    }
    int publish(const QString& topic, const QByteArray& payload)
    {
        // The payload goes through a file because one test sends more than a mebibyte, too long
        // for a command line argument. The one file can be used again because execute() returns
        // only when mosquitto_pub has ended, which at QoS 1 is after the broker's acknowledgement.
        const QString file = dir.filePath("payload");
        writeFile(file, payload);
        return QProcess::execute(QStringLiteral("mosquitto_pub"),
            { "-h", "127.0.0.1", "-p", QString::number(broker->port()), "-q", "1", "-t", topic,
                "-f", file });
    }
    QStringList ctlPublish(const QString& recording)
    {
        return { "publish", "--broker", broker->url(), recording };
    }
    QString writeRecording(int samples)
    {
        // The test of the stale report names this same file in the report it forges; the two names
        // must agree for that test to mean anything.
        const QString path = dir.filePath("20261215_213000_0042.csv");
        EXPECT_TRUE(writeFile(path, recordingText(samples)));
        return path;
    }
    /// Whether `p` ended within `ms` (it may have ended already, while the test waited for
    /// something else).
    static bool ended(QProcess& p, int ms)
    {
        // waitForFinished() returns false for a process that is no longer running, hence the look
        // at the state first. Where a test expects false, the call also serves as a pause of `ms`.
        return p.state() == QProcess::NotRunning || p.waitForFinished(ms);
    }
    /// Starts kyrane-ctl publishing a recording of `samples`; returns once the archive holds a
    /// thousand of them.
    void publishUnderWay(QProcess& station, int samples)
    {
        station.start(QStringLiteral(KYRANE_CTL_PATH), ctlPublish(writeRecording(samples)));
        ASSERT_TRUE(station.waitForStarted(5000));
        ASSERT_TRUE(waitFor([&] { return stored().size() >= 1000; }, 60000));
    }
    // The store is a parameter because one test compares the service's archive with a second one
    // filled by an import. The archive's key is "42", where the topics and payloads say "0042".
    std::vector<NightRecord> storedNights(ArchiveStore& store)
    {
        std::vector<NightRecord> out;
        EXPECT_TRUE(store.nights("42", 0, std::numeric_limits<std::int64_t>::max(), out).ok());
        return out;
    }
    std::vector<Reading> stored()
    {
        std::vector<Reading> out;
        StationSummary station;
        bool found = false;
        // The station is looked up first because tests poll this function from the moment the
        // service starts, when the archive may not know the station yet. The result is then empty,
        // not a failure.
        EXPECT_TRUE(archive.station("42", station, found).ok());
        if (found) { // none yet: no reading either
            EXPECT_TRUE(
                archive.readings("42", 0, std::numeric_limits<std::int64_t>::max(), out).ok());
        }
        return out;
    }
    // Takes the number from a line such as "added: 3000". A missing line fails the test as well as
    // giving 0, so a check for zero cannot pass merely because the name was changed in the
    // service's output.
    static std::uint64_t count(const QString& counts, const QString& name)
    {
        for (const QString& line : counts.split('\n'))
            if (line.startsWith(name + ": "))
                return line.mid(name.size() + 2).toULongLong();
        ADD_FAILURE() << "no " << name.toStdString() << " in " << counts.toStdString();
        return 0;
    }

    // Members are destroyed in reverse order, so the service's process goes before the broker it
    // is connected to.
    std::unique_ptr<PrivateBroker> broker;
    std::unique_ptr<QProcess> serve;
    QString serveErr;
    int probes = 0; // of this run of the service
    int serial = 0;
    ArchiveStore archive;
};

TEST_P(Serve, ARecordingReachesTheArchiveRowForRowAndASecondSendingAddsNothing)
{
    constexpr int Samples = 3000;
    const QString recording = writeRecording(Samples);
    startServe();
    // kyrane-ctl ends with 0 once it has been told the recording is stored; the wait after it
    // makes the test independent of when the rows become visible to this second connection.
    ASSERT_EQ(QProcess::execute(QStringLiteral(KYRANE_CTL_PATH), ctlPublish(recording)), 0);
    ASSERT_TRUE(waitFor([&] { return stored().size() == Samples; })) << stored().size();
    EXPECT_EQ(rowsOf(stored()), rowsOf(recordingReadings(Samples)));
    const QString first = stopServe();

    // Sent again whole while the service is away: the service's retained /stored vouches for
    // it all (what went before it came is kept for the session, and refused by its key).
    ASSERT_TRUE(QFile::remove(recording + ".acked"));
    ASSERT_EQ(QProcess::execute(QStringLiteral(KYRANE_CTL_PATH), ctlPublish(recording)), 0);
    // startServe() returns only after its probe came through, so whatever the broker had queued
    // for the session has reached the service before it is stopped and its counts are read.
    startServe();
    const QString second = stopServe();
    EXPECT_EQ(count(first, "added"), std::uint64_t(Samples));
    EXPECT_EQ(count(second, "added"), 0u) << second.toStdString();
    EXPECT_EQ(rowsOf(stored()), rowsOf(recordingReadings(Samples)));

    StationSummary station;
    bool found = false;
    ASSERT_TRUE(archive.station("42", station, found).ok());
    EXPECT_TRUE(found);
    // The name keeps the zeros that the key "42" does not have, so it tells the registration's
    // text from the key.
    EXPECT_EQ(station.station.name, "0042"); // from the station's registration
}

TEST_P(Serve, KilledInTheMiddleOfTheStreamAndStartedAgainItLosesNothingAndDoublesNothing)
{
    constexpr int Samples = 60000; // 1,200 batches: seconds of sending, flushed every second
    startServe();
    QProcess station;
    publishUnderWay(station, Samples);
    if (HasFatalFailure())
        return;
    ::kill(pid_t(serve->processId()), SIGKILL);
    ASSERT_TRUE(serve->waitForFinished(5000));
    // Guards the test's own premise: with all 60000 rows already in, the restart would have
    // nothing left to prove.
    EXPECT_LT(stored().size(), std::size_t(Samples)) << "the kill came after the end";

    // The station process is still running and is not started again: it must get through the gap
    // by itself. The new run uses the same spool and the same broker as the killed one.
    startServe();
    ASSERT_TRUE(ended(station, 60000));
    EXPECT_EQ(station.exitCode(), 0) << station.readAllStandardError().toStdString();
    syncWithServe(); // every message the station sent has been received
    stopServe();
    const std::vector<Reading> rows = stored();
    // The size is asserted first so that a loss or a doubling fails with two numbers and not with
    // a dump of tens of thousands of rows.
    ASSERT_EQ(rows.size(), std::size_t(Samples));
    EXPECT_EQ(rowsOf(rows), rowsOf(recordingReadings(Samples)));
}

TEST_P(Serve, PayloadsThatCannotBeReadAreRejectedAndCountedWhileGoodOnesAreStored)
{
    startServe();
    // The one valid payload, two samples 20 ms apart. The bad reading payloads below, apart from
    // the cut-off object and the bare array, are this one with a single thing changed, so each
    // reason has one cause.
    const QByteArray good =
        R"({"rev":1,"identity":"0042","recording":"r.csv","seq":0,)"
        R"("utc":[1797370200000,1797370200020],"raw":[70000,70001],"msas":null})";
    struct Case {
        const char* topic;
        QByteArray payload;
        const char* reason;
    };
    QByteArray huge = good;
    // Inserted right after the opening brace, the padding leaves the JSON valid. The value alone
    // is 1048576 bytes, so size is the only ground for refusing it.
    huge.insert(1, R"("pad":")" + QByteArray(1 << 20, 'x') + R"(",)");
    // replace() changes the array it is called on, so each case works on its own copy of good.
    // 16777216 is 2^24, and latitude 91 is one degree past the pole.
    const Case cases[] = {
        { "kyrane/v1/0042/reading", "{\"rev\":1,\"identity\":", "malformed" },
        { "kyrane/v1/0042/reading", "[1,2,3]", "malformed" },
        { "kyrane/v1/0042/reading", QByteArray(good).replace("\"rev\":1", "\"rev\":2"),
            "unknown version" },
        { "kyrane/v1/0043/reading", good, "identity" },
        { "kyrane/v1/0042/reading", QByteArray(good).replace("70001", "16777216"), "out of range" },
        { "kyrane/v1/0042/reading", QByteArray(good).replace("1797370200020", "-5"),
            "out of range" },
        { "kyrane/v1/0042/register",
            R"({"rev":1,"identity":"0042","name":"","site":"","latitude":91,"longitude":0,)"
            R"("altitude":0,"zone":"UTC","zero_points":[],"software":""})",
            "out of range" },
        { "kyrane/v1/0042/reading", huge, "too large" },
        { "kyrane/v1/0042/bogus", good, "unknown topic" },
    };
    for (const Case& c : cases)
        ASSERT_EQ(publish(c.topic, c.payload), 0) << c.topic;
    // Sent after all the bad ones, so its two rows also show that the service goes on working
    // after each rejection.
    ASSERT_EQ(publish("kyrane/v1/0042/reading", good), 0);
    syncWithServe();
    const QString counts = stopServe();

    std::map<QString, std::uint64_t> expected;
    for (const Case& c : cases)
        ++expected[QStringLiteral("rejected ") + c.reason];
    // The probes are rejected for this reason as well. One comes from startServe() and one from
    // the call above, so with the bogus topic the count expected is 3.
    expected[QStringLiteral("rejected unknown topic")] += std::uint64_t(probes);
    for (const auto& [name, n] : expected)
        EXPECT_EQ(count(counts, name), n) << name.toStdString();
    EXPECT_EQ(count(counts, "added"), 2u);
    // The first rejection of a station for a reason is logged with its topic; the others are
    // counted, and said as a number.
    EXPECT_TRUE(stderrText().contains("rejected kyrane/v1/0043/reading: identity 0042"))
        << stderrText().toStdString();
    // Two malformed payloads give one line with the topic and then "1 more". The three out of
    // range, the registration among them, give one line and "2 more".
    EXPECT_EQ(stderrText().count(QRegularExpression("rejected kyrane/v1/0042/\\w+: malformed")), 1)
        << stderrText().toStdString();
    EXPECT_TRUE(stderrText().contains("rejected 1 more messages of station 0042: malformed"))
        << stderrText().toStdString();
    EXPECT_TRUE(stderrText().contains("rejected 2 more messages of station 0042: out of range"))
        << stderrText().toStdString();
    EXPECT_EQ(rowsOf(stored()), (Rows { { 1797370200000, 70000 }, { 1797370200020, 70001 } }));
}

TEST_P(Serve, ADownloadedNightBecomesTheNightRowAnImportMakesOfItOnceAllItsChunksAreIn)
{
    // Two sequences in the converter's layout: one across midnight in three chunks, one in one.
    const std::string text =
        sequenceText("Id : 0000042", "2024/01/19", 8'500'000, 100, 2500, false) +
        sequenceText("Id : 0000042", "2024/01/20", 7'200'000, 6000, 300, false);
    const QString file = dir.filePath("night.csv");
    ASSERT_TRUE(writeFile(file, QByteArray::fromStdString(text)));
    startServe();
    ASSERT_EQ(QProcess::execute(QStringLiteral(KYRANE_CTL_PATH), ctlPublish(file)), 0);
    // A night row appears only when the last missing chunk is in, so two rows mean that the chunks
    // of both sequences have arrived.
    ASSERT_TRUE(waitFor([&] { return storedNights(archive).size() == 2; }, 30000))
        << stderrText().toStdString();
    const QString first = stopServe();
    EXPECT_EQ(count(first, "nights"), 2u);

    // The same file imported into an archive of its own gives the same rows.
    std::string error;
    // An empty URL is how freshArchiveUrl reports failure, with the cause in error. The second
    // archive is on the same engine as the first, so a difference between the rows comes from the
    // way in and not from the storage.
    const std::string reference = freshArchiveUrl(GetParam(), dir, error);
    ASSERT_FALSE(reference.empty()) << error;
    ArchiveStore imported;
    ASSERT_TRUE(imported.open(reference).ok());
    const ImportSummary summary = importCsvFiles(imported, { file.toStdString() }, StationBook {});
    ASSERT_TRUE(summary.ok()) << summary.error;
    std::vector<std::string> got, expected;
    for (const NightRecord& n : storedNights(archive))
        got.push_back(nightText(n));
    for (const NightRecord& n : storedNights(imported))
        expected.push_back(nightText(n));
    EXPECT_EQ(got, expected);
    // Two rows that both lack bins would compare equal above, so their presence is checked
    // separately.
    for (const NightRecord& n : storedNights(archive)) {
        EXPECT_TRUE(n.hasBins);
        EXPECT_FALSE(n.bins.empty());
    }
    std::vector<Reading> importedReadings;
    ASSERT_TRUE(
        imported.readings("42", 0, std::numeric_limits<std::int64_t>::max(), importedReadings)
            .ok());
    EXPECT_EQ(rowsOf(stored()), rowsOf(importedReadings));

    // Sent again whole: neither a reading nor a night is added.
    ASSERT_TRUE(QFile::remove(file + ".acked"));
    // The service is stopped at this point. What is sent waits at the broker for its session, and
    // startServe() below takes it in.
    ASSERT_EQ(QProcess::execute(QStringLiteral(KYRANE_CTL_PATH), ctlPublish(file)), 0);
    startServe();
    syncWithServe();
    const QString second = stopServe();
    EXPECT_EQ(count(second, "added"), 0u);
    EXPECT_EQ(count(second, "nights"), 0u);
    EXPECT_EQ(storedNights(archive).size(), 2u);
}

TEST_P(Serve, ANightWhoseChunksSpanARestartOfTheServiceIsStillKept)
{
    NightChunk chunk;
    chunk.identity = "0042";
    chunk.file = "night.csv";
    chunk.sequence = 1;
    chunk.id = "0000042";
    chunk.date = "2026/12/15";
    chunk.time = "21:30:00";
    // Sample number n of the night lies n seconds after 21:30:00 and has the raw value 70000 + n,
    // where n is first + i. The chunk is shared between calls and its header stays, so the samples
    // of the call before must be cleared.
    const auto send = [&](std::uint64_t first, int samples, bool last) {
        chunk.first = first;
        chunk.last = last;
        chunk.samples.utcMs.clear();
        chunk.samples.raw.clear();
        for (int i = 0; i < samples; ++i) {
            chunk.samples.utcMs.push_back(
                Day * MsPerDay + std::int64_t(FirstStamp) * 10 + std::int64_t(first + i) * 1000);
            chunk.samples.raw.push_back(70000 + std::uint32_t(first) + std::uint32_t(i));
        }
        ASSERT_EQ(publish("kyrane/v1/0042/night", nightPayload(chunk)), 0);
    };
    startServe();
    send(0, 3, false);
    syncWithServe();
    stopServe();
    // The last chunk has not been sent yet, so no night may appear, even though the service has
    // shut down in good order.
    EXPECT_TRUE(storedNights(archive).empty());

    startServe();
    // This completes the night with samples 3 and 4, while samples 0 to 2 were received by the run
    // before. The row must therefore show 5 measures, raw values 70000 to 70004 and an end 4 *
    // 1000 ms after the start.
    send(3, 2, true);
    send(0, 3, false); // a chunk sent twice changes nothing
    syncWithServe();
    const QString counts = stopServe();
    EXPECT_EQ(count(counts, "nights"), 1u) << stderrText().toStdString();
    const std::vector<NightRecord> nights = storedNights(archive);
    ASSERT_EQ(nights.size(), 1u);
    EXPECT_EQ(nights[0].measures, 5u);
    EXPECT_EQ(nights[0].start, Day * MsPerDay + std::int64_t(FirstStamp) * 10);
    EXPECT_EQ(nights[0].end, nights[0].start + 4000);
    EXPECT_EQ(nights[0].all.min, 70000);
    EXPECT_EQ(nights[0].all.max, 70004);
    EXPECT_EQ(nights[0].file, "night.csv");
    // The chunk carries the bare "0000042"; the row holds the full header line, as a file on disk
    // would have it.
    EXPECT_EQ(nights[0].idLine, "Id : 0000042");
}

TEST_P(Serve, OutageOfPostgreSQLUnderTheServiceIsReportedAndLosesOrDoublesNothing)
{
    if (GetParam() != ArchiveEngine::PostgreSQL)
        GTEST_SKIP() << "a server restart is PostgreSQL's";
    constexpr int Samples = 100000; // seconds of sending: the outage comes in the middle
    startServe();
    QProcess station;
    publishUnderWay(station, Samples);
    if (HasFatalFailure())
        return;
    // From here until the archive is opened again, stored() and storedNights() cannot be used:
    // they go through the test's own connection to this server.
    sharedPostgres().stop();
    // Readings sent during the outage: the service keeps them and says so; the station goes
    // on to the end meanwhile.
    std::vector<Reading> expected = recordingReadings(Samples);
    // One second after the recording's last sample, so its time cannot coincide with a reading of
    // the recording, and appending it keeps the expected rows in time order.
    const std::int64_t later = expected.back().utc + 1000;
    expected.push_back({ later, 70000 });
    ASSERT_EQ(publish("kyrane/v1/0042/reading",
                  QStringLiteral("{\"rev\":1,\"identity\":\"0042\",\"recording\":\"r.csv\","
                                 "\"seq\":0,\"utc\":[%1],\"raw\":[70000],\"msas\":null}")
                      .arg(later)
                      .toUtf8()),
        0);
    ASSERT_TRUE(waitFor([&] { return stderrText().contains("written again later"); }, 30000))
        << stderrText().toStdString();
    // The station is not told its readings are safe before the archive has them.
    EXPECT_FALSE(ended(station, 3000));

    std::string error;
    ASSERT_TRUE(sharedPostgres().start(error)) << error;
    ASSERT_TRUE(waitFor([&] { return stderrText().contains("the archive is back"); }, 60000))
        << stderrText().toStdString();
    ASSERT_TRUE(ended(station, 120000));
    EXPECT_EQ(station.exitCode(), 0) << station.readAllStandardError().toStdString();
    syncWithServe(); // everything the station sent is in the service's hands
    ASSERT_TRUE(archive.open(url).ok()); // the test's own connection went with the server
    const QString counts = stopServe();
    EXPECT_EQ(rowsOf(stored()), rowsOf(expected));
    // The same process ran through the outage, so its counts cover the whole test. Batches may be
    // sent more than once, so the readings received can exceed the samples, but each must end up
    // either added or recognised as a duplicate.
    EXPECT_EQ(count(counts, "added") + count(counts, "duplicates"), count(counts, "readings"));
    EXPECT_GE(count(counts, "readings"), std::uint64_t(Samples));
}

TEST_P(Serve, OutageOfTheBrokerForAMinuteWithAStationPublishingLosesNothingAndKeepsTheOrder)
{
    if (GetParam() != ArchiveEngine::SQLite)
        GTEST_SKIP() << "the broker's outage is the same on both engines: one minute is enough";
    emu::EmulatorOptions options;
    options.monitoringRate = 50; // a sample every 2 hundredths: one instant each
    emu::Emulator photometer(options);
    std::string error;
    ASSERT_TRUE(photometer.start(&error)) << error;
    startServe();
    Subscriber subscriber(broker->port());
    ASSERT_TRUE(subscriber.start());
    QProcess station;
    station.start(QStringLiteral(KYRANE_CTL_PATH),
        { "--port", QString::fromStdString(photometer.devicePath()), "monitor", "--publish",
            broker->url() });
    ASSERT_TRUE(station.waitForStarted(5000));
    ASSERT_TRUE(waitFor([&] { return stored().size() >= 100; }, 60000))
        << station.readAllStandardError().toStdString();

    broker->stop(SIGTERM);
    // At 50 samples a second a minute makes 3000 samples, the figure used in the wait below.
    runFor(60000); // the station records on, unacknowledged
    ASSERT_TRUE(broker->start()) << broker->log().toStdString();
    const std::size_t before = stored().size();
    // The backlog goes, then the live stream again.
    ASSERT_TRUE(waitFor([&] { return stored().size() >= before + 3000 + 100; }, 120000))
        << stored().size() << " after " << before;
    ::kill(pid_t(station.processId()), SIGTERM);
    ASSERT_TRUE(ended(station, 60000));
    EXPECT_EQ(station.exitCode(), 0) << station.readAllStandardError().toStdString();

    // A single file shows that the outage did not make the station begin another recording. It is
    // read only after the station has ended, so it is complete and can serve as the reference.
    const QStringList recordings =
        QDir(dir.filePath("KyraneData/live")).entryList({ "*.csv" }, QDir::Files);
    ASSERT_EQ(recordings.size(), 1);
    const Rows recorded = recordingRows(dir.filePath("KyraneData/live/" + recordings[0]));
    ASSERT_GT(recorded.size(), 3000u);
    ASSERT_TRUE(waitFor([&] { return stored().size() >= recorded.size(); }, 60000));
    syncWithServe();
    stopServe();
    EXPECT_EQ(rowsOf(stored()), recorded);

    // At the broker's other subscriber each sample first arrived in the recording's order.
    ASSERT_TRUE(waitFor(
        [&] {
            std::set<std::int64_t> seen;
            for (const Received& m : subscriber.take())
                for (const QJsonValue& t : m.json["utc"].toArray())
                    seen.insert(t.toInteger());
            return seen.size() >= recorded.size();
        },
        30000));
    Rows firstArrivals;
    std::set<std::int64_t> seen;
    for (const Received& m : subscriber.take()) {
        if (!m.topic.endsWith("/reading"))
            continue;
        const QJsonArray utc = m.json["utc"].toArray();
        const QJsonArray raw = m.json["raw"].toArray();
        // At QoS 1 a message may arrive twice, so repeats are passed over and only the first
        // arrival of each time counts. Live samples overtaking the backlog would put the rows in
        // another order than the file's and fail the comparison.
        for (qsizetype i = 0; i < utc.size(); ++i)
            if (seen.insert(utc[i].toInteger()).second)
                firstArrivals.emplace_back(utc[i].toInteger(), std::uint32_t(raw[i].toInteger()));
    }
    EXPECT_EQ(firstArrivals, recorded);
}

TEST_P(Serve, AServiceAwayWhileAStationPublishesPastTheBrokersQueueLosesNothingOnceBack)
{
    // A broker that keeps 20 messages for a session away: the station's 600 batches overflow it.
    broker = std::make_unique<PrivateBroker>(
        dir.filePath("limited"), "allow_anonymous true\nmax_queued_messages 20\n");
    ASSERT_TRUE(broker->start()) << broker->log().toStdString();
    // The broker queues only for a session it knows, so the service has to have been connected
    // once before the station publishes.
    startServe(); // its session, then away
    stopServe();
    constexpr int Samples = 30000;
    const QString recording = writeRecording(Samples);
    QProcess station;
    station.start(QStringLiteral(KYRANE_CTL_PATH),
        ctlPublish(recording) << "--wait"
                              << "3");
    // With no service to confirm anything, the station must give up after its wait, end with 1 and
    // leave no .acked file, although the broker accepted its messages.
    ASSERT_TRUE(ended(station, 60000));
    const QString said = QString::fromUtf8(station.readAllStandardError());
    EXPECT_EQ(station.exitCode(), 1) << said.toStdString();
    EXPECT_TRUE(said.contains("waiting for the archive: " + recording + " is stored up to byte 0"))
        << said.toStdString();
    EXPECT_FALSE(QFile::exists(recording + ".acked"));

    // Back: it stores what the broker kept, says so, and the station sends the rest.
    startServe();
    ASSERT_TRUE(waitFor([&] { return !stored().empty(); }, 30000));
    // Guards the premise: if all rows had come out of the queue, it would not have overflowed and
    // the second sending would prove nothing.
    EXPECT_LT(stored().size(), std::size_t(Samples));
    station.start(QStringLiteral(KYRANE_CTL_PATH), ctlPublish(recording));
    ASSERT_TRUE(ended(station, 60000));
    EXPECT_EQ(station.exitCode(), 0) << station.readAllStandardError().toStdString();
    EXPECT_TRUE(station.readAllStandardOutput().contains("published: "));
    // The mark must equal the size of the whole file: 77 bytes of header and 30000 lines of 18
    // bytes, 540077 in all.
    EXPECT_EQ(readFile(recording + ".acked"),
        "bytes=" + QByteArray::number(recordingText(Samples).size()) + "\n");
    stopServe();
    EXPECT_EQ(rowsOf(stored()), rowsOf(recordingReadings(Samples)));
}

TEST_P(Serve, AStoredReportLeftAtTheBrokerByAnotherArchiveVouchesForNothing)
{
    if (GetParam() != ArchiveEngine::SQLite)
        GTEST_SKIP() << "the broker's retained message is the same on both engines";
    constexpr int Samples = 3000;
    const QString recording = writeRecording(Samples);
    const QString file = dir.filePath("stale");
    // The forged report claims all 3000 samples of the very file that is published below. A
    // station that believed it would send nothing and the archive would stay empty.
    ASSERT_TRUE(writeFile(file,
        storedPayload({ "0042", { { "20261215_213000_0042.csv", 1, { { 0, Samples } } } } })));
    ASSERT_EQ(QProcess::execute(QStringLiteral("mosquitto_pub"),
                  { "-h", "127.0.0.1", "-p", QString::number(broker->port()), "-q", "1", "-r", "-t",
                      "kyrane/v1/0042/stored", "-f", file }),
        0);
    startServe(); // it sees the report it did not write, and says what it holds instead
    // Each new subscriber is handed the retained message at once, so polling with a fresh
    // mosquitto_sub shows what stands there now; it ends after one message or two seconds.
    // Publishing before the report is replaced would let the station read the forged one.
    ASSERT_TRUE(waitFor([&] {
        QProcess sub;
        sub.start(QStringLiteral("mosquitto_sub"),
            { "-h", "127.0.0.1", "-p", QString::number(broker->port()), "-t",
                "kyrane/v1/0042/stored", "-C", "1", "-W", "2" });
        sub.waitForFinished(5000);
        return sub.readAllStandardOutput().contains("\"files\":[]");
    }));
    ASSERT_EQ(QProcess::execute(QStringLiteral(KYRANE_CTL_PATH), ctlPublish(recording)), 0);
    stopServe();
    EXPECT_EQ(rowsOf(stored()), rowsOf(recordingReadings(Samples)));
}

TEST_P(Serve, ASecondServiceOnTheSameSpoolIsRefused)
{
    if (GetParam() != ArchiveEngine::SQLite)
        GTEST_SKIP() << "the spool's lock is the same on both engines";
    startServe();
    QProcess second;
    second.start(QStringLiteral(KYRANE_ARCHIVE_PATH),
        { "serve", "--broker", broker->url(), "--archive", QString::fromStdString(url), "--spool",
            dir.filePath("serve.spool") });
    ASSERT_TRUE(second.waitForFinished(10000));
    EXPECT_EQ(second.exitCode(), 1);
    // The whole error output is compared, so the refused service may print nothing else, and the
    // message must name the spool and the client id.
    EXPECT_EQ(QString::fromUtf8(second.readAllStandardError()),
        "kyrane-archive: another kyrane-archive serve is running with the spool " +
            dir.filePath("serve.spool") + " (client id kyrane-archive)\n");
    // stopServe() checks for an orderly end with status 0, which fails if the second start had
    // brought the first service down.
    stopServe(); // the first one went on
}

TEST_P(Serve, StartedWhilePostgreSQLIsDownItSpoolsAndStoresOnceItIsBack)
{
    if (GetParam() != ArchiveEngine::PostgreSQL)
        GTEST_SKIP() << "a server that is not there is PostgreSQL's";
    constexpr int Samples = 5000;
    // SetUp has already opened the archive, so the server goes away only now. startServe() must
    // still succeed: the service has to connect to the broker and receive the probe without its
    // archive.
    sharedPostgres().stop();
    startServe();
    ASSERT_TRUE(waitFor([&] { return stderrText().contains("written again later"); }, 30000))
        << stderrText().toStdString();
    QProcess station;
    station.start(QStringLiteral(KYRANE_CTL_PATH), ctlPublish(writeRecording(Samples)));
    ASSERT_TRUE(station.waitForStarted(5000));
    EXPECT_FALSE(ended(station, 3000)); // nothing is stored yet

    std::string error;
    ASSERT_TRUE(sharedPostgres().start(error)) << error;
    ASSERT_TRUE(waitFor([&] { return stderrText().contains("the archive is back"); }, 60000))
        << stderrText().toStdString();
    ASSERT_TRUE(ended(station, 60000));
    EXPECT_EQ(station.exitCode(), 0) << station.readAllStandardError().toStdString();
    // The connection made in SetUp was lost when the server stopped, and stored() needs a working
    // one.
    ASSERT_TRUE(archive.open(url).ok());
    stopServe();
    EXPECT_EQ(rowsOf(stored()), rowsOf(recordingReadings(Samples)));
}

TEST_P(Serve, ASpoolThatCannotBeWrittenSendsItsBatchToTheArchiveAndLosesNothing)
{
    if (GetParam() != ArchiveEngine::PostgreSQL)
        GTEST_SKIP() << "the service's files may grow to 16 KiB only: a SQLite archive could not";
    // No mount without privileges: a limit on the size of the service's files stands for a
    // full disk (a write past it fails with EFBIG, as one on a full disk with ENOSPC).
    serve = std::make_unique<QProcess>();
    // The modifier runs in the child between fork and exec. Both settings outlive exec: an ignored
    // signal stays ignored and the limit stays in force. Without ignoring SIGXFSZ, the first write
    // past 16384 bytes would kill the service instead of failing. The limit concerns files, so the
    // pipes the test reads are not cut short.
    serve->setChildProcessModifier([] {
        ::signal(SIGXFSZ, SIG_IGN);
        const rlimit limit { 16 * 1024, 16 * 1024 };
        ::setrlimit(RLIMIT_FSIZE, &limit);
    });
    serve->start(QStringLiteral(KYRANE_ARCHIVE_PATH),
        { "serve", "--broker", broker->url(), "--archive", QString::fromStdString(url), "--spool",
            dir.filePath("serve.spool") });
    // startServe() cannot be used because the modifier must be set before the start, so there is
    // no probe here. The end of the station, which waits for its confirmation, takes its place.
    ASSERT_TRUE(serve->waitForStarted(5000));
    ASSERT_TRUE(waitFor([this] { return stderrText().contains("connected to"); }));
    constexpr int Samples = 20000;
    QProcess station;
    station.start(QStringLiteral(KYRANE_CTL_PATH), ctlPublish(writeRecording(Samples)));
    ASSERT_TRUE(ended(station, 120000));
    EXPECT_EQ(station.exitCode(), 0) << station.readAllStandardError().toStdString();
    EXPECT_TRUE(waitFor([&] { return stderrText().contains("the spool cannot be written"); }));
    // Many batches meet the full spool in 20000 samples, yet the log may say so just once.
    EXPECT_EQ(stderrText().count("the spool cannot be written"), 1) << stderrText().toStdString();
    EXPECT_EQ(rowsOf(stored()), rowsOf(recordingReadings(Samples)));
}

/// The broker's plugin of users and roles, wherever the system keeps its libraries.
QStringList securityPlugins()
{
    // These are candidates only: a file that exists may still not load into the broker found on
    // this system, so the caller tries them in turn.
    QStringList out;
    const QString name = QStringLiteral("mosquitto_dynamic_security.so");
    for (const QString& folder : QDir("/usr/lib").entryList({ "*-linux-gnu" }, QDir::Dirs))
        out.append("/usr/lib/" + folder + "/" + name);
    out << "/usr/lib/" + name << "/usr/lib64/" + name << "/usr/local/lib/" + name;
    out.removeIf([](const QString& path) { return !QFile::exists(path); });
    return out;
}

TEST_P(Serve, ASubscriptionTheBrokerRefusesOrGrantsAtALowerQoSEndsTheServiceNamingTheTopic)
{
    if (GetParam() != ArchiveEngine::SQLite)
        GTEST_SKIP() << "the broker's answer is the same on both engines";
    // The user "archive" may connect, and its one role denies it the stations' topics.
    const QString security = dir.filePath("dynamic-security.json");
    QProcess init; // it says what to do next on its output
    init.setStandardOutputFile(QProcess::nullDevice());
    init.start("mosquitto_ctrl", { "dynsec", "init", security, "archive", "archive-pw" });
    ASSERT_TRUE(init.waitForFinished(10000));
    ASSERT_EQ(init.exitCode(), 0);
    QJsonObject config = QJsonDocument::fromJson(readFile(security)).object();
    QJsonArray clients = config["clients"].toArray();
    ASSERT_EQ(clients.size(), 1);
    QJsonObject user = clients[0].toObject();
    // Replaces the roles that init gave the user, so the one written below is the only one left.
    // QJson objects and arrays are copies, so the changed user must be put back into config to
    // take effect.
    user["roles"] = QJsonArray { QJsonObject { { "rolename", "no-stations" } } };
    config["clients"] = QJsonArray { user };
    config["roles"] = QJsonArray { QJsonObject { { "rolename", "no-stations" },
        { "acls",
            QJsonArray { QJsonObject { { "acltype", "subscribePattern" },
                { "topic", "kyrane/v1/#" }, { "allow", false } } } } } };
    // The file must be complete before the broker starts, since the plugin is pointed at it in the
    // broker's configuration.
    ASSERT_TRUE(writeFile(security, QJsonDocument(config).toJson()));
    std::unique_ptr<PrivateBroker> denying;
    for (const QString& plugin : securityPlugins()) { // the first this broker can load
        denying = std::make_unique<PrivateBroker>(dir.filePath("denying"),
            QStringLiteral("plugin %1\nplugin_opt_config_file %2").arg(plugin, security));
        if (denying->start())
            break;
        // Leaves the pointer null when no candidate loads, which is what the assertion after the
        // loop tests. The file left in the variable would otherwise be a broker that did not
        // start.
        denying.reset();
    }
    ASSERT_TRUE(denying) << "no dynamic security plugin among " << securityPlugins().size();
    PrivateBroker lowering(dir.filePath("lowering"), "allow_anonymous true\nmax_qos 0");
    ASSERT_TRUE(lowering.start()) << lowering.log().toStdString();

    struct Case {
        PrivateBroker& broker;
        QStringList login; // the environment's credentials
        const char* says;
    };
    const Case cases[] = {
        { *denying, { "KYRANE_MQTT_USER=archive", "KYRANE_MQTT_PASSWORD=archive-pw" },
            "kyrane-archive: the broker refused the subscription to kyrane/v1/+/+\n" },
        { lowering, {},
            "kyrane-archive: the broker granted QoS 0 to the subscription to kyrane/v1/+/+, not "
            "the 1 asked\n" },
    };
    // The services here are started directly and not through startServe(), which expects a lasting
    // connection. They have a spool of their own and must end by themselves; the 30 seconds are
    // only the limit for that.
    for (const Case& c : cases) {
        QProcess service;
        service.setEnvironment(QProcess::systemEnvironment() + c.login);
        service.start(QStringLiteral(KYRANE_ARCHIVE_PATH),
            { "serve", "--broker", c.broker.url(), "--archive", QString::fromStdString(url),
                "--spool", dir.filePath("refused.spool") });
        ASSERT_TRUE(service.waitForFinished(30000)) << c.says;
        const QString err = QString::fromUtf8(service.readAllStandardError());
        // An exit code means something only after a normal exit, so a crash is ruled out before
        // the code is compared.
        EXPECT_EQ(service.exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(service.exitCode(), 1) << err.toStdString();
        EXPECT_TRUE(err.contains(c.says)) << err.toStdString();
    }
}

// A TEST_P body runs only through an instantiation like this one. Each test runs once per engine,
// and those about a single engine, or about behaviour that is the same on both, skip themselves by
// GetParam().
KYRANE_ON_BOTH_ENGINES(Serve);

} // namespace
} // namespace kyrane::testing
