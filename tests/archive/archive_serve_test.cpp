// kyrane-archive serve between a private broker and the archive, on both engines: a station's
// recording sent by kyrane-ctl publish must land in the archive row for row, through a kill of
// the service in the middle of the stream, and payloads that cannot be read are counted and
// left out while the good ones are stored.

#include "archive_support.h"
#include "private_broker.h"
#include "test_files.h"
#include "wait.h"

#include <QProcess>
#include <QTemporaryDir>
#include <csignal>
#include <gtest/gtest.h>
#include <memory>

namespace kyrane::testing {
namespace {

constexpr std::int64_t Day = 20'802; // 2026-12-15
constexpr std::uint32_t FirstStamp = 7'740'000; // 21:30:00 in hundredths
constexpr std::int64_t MsPerDay = 86'400'000;

/// A live recording of station 0042: a sample every 2 hundredths (50 a second).
QByteArray recordingText(int samples)
{
    QByteArray text = "Id : 0000042\r\nDate : 2026/12/15\r\nTime : 21:30:00\r\n"
                      "Latitude : \r\nLongitude : \r\n";
    for (int i = 0; i < samples; ++i)
        text += QByteArray::number(FirstStamp + 2 * i).rightJustified(7, '0') + ';' +
            QByteArray::number(70000 + i % 997).rightJustified(8, '0') + "\r\n";
    return text;
}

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
Rows rowsOf(const std::vector<Reading>& readings)
{
    Rows out;
    for (const Reading& r : readings)
        out.emplace_back(r.utc, r.raw);
    return out;
}

class Serve : public ::testing::TestWithParam<ArchiveEngine> {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        qputenv("HOME", QFile::encodeName(dir.path()));
        std::string error;
        url = freshArchiveUrl(GetParam(), dir, error);
        ASSERT_FALSE(url.empty()) << error;
        broker = std::make_unique<PrivateBroker>(dir.filePath("broker"));
        ASSERT_TRUE(broker->start()) << broker->log().toStdString();
        ASSERT_TRUE(archive.open(url).ok());
    }
    void TearDown() override
    {
        if (serve && serve->processId() > 0) {
            ::kill(pid_t(serve->processId()), SIGKILL);
            serve->waitForFinished(5000);
        }
    }

    void startServe()
    {
        serve = std::make_unique<QProcess>();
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
        serveErr += QString::fromUtf8(serve->readAllStandardError());
        return serveErr;
    }
    /// Publishes a probe (its topic holds no identity: rejected) and waits until the service has
    /// seen it: everything the broker queued before it has been received too.
    void syncWithServe()
    {
        ++probes;
        const QString seen = QStringLiteral("rejected kyrane/v1/probe/ready");
        ASSERT_EQ(publish("kyrane/v1/probe/ready", "{}"), 0);
        ASSERT_TRUE(waitFor([&] { return stderrText().count(seen) >= probes; }))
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
        const QString path = dir.filePath("20261215_213000_0042.csv");
        EXPECT_TRUE(writeFile(path, recordingText(samples)));
        return path;
    }
    std::vector<Reading> stored()
    {
        std::vector<Reading> out;
        StationSummary station;
        bool found = false;
        EXPECT_TRUE(archive.station("42", station, found).ok());
        if (found) { // none yet: no reading either
            EXPECT_TRUE(
                archive.readings("42", 0, std::numeric_limits<std::int64_t>::max(), out).ok());
        }
        return out;
    }
    static std::uint64_t count(const QString& counts, const QString& name)
    {
        for (const QString& line : counts.split('\n'))
            if (line.startsWith(name + ": "))
                return line.mid(name.size() + 2).toULongLong();
        ADD_FAILURE() << "no " << name.toStdString() << " in " << counts.toStdString();
        return 0;
    }

    QTemporaryDir dir;
    std::string url;
    std::unique_ptr<PrivateBroker> broker;
    std::unique_ptr<QProcess> serve;
    QString serveErr;
    int probes = 0;
    ArchiveStore archive;
};

TEST_P(Serve, ARecordingReachesTheArchiveRowForRowAndASecondSendingAddsNothing)
{
    constexpr int Samples = 3000;
    const QString recording = writeRecording(Samples);
    startServe();
    ASSERT_EQ(QProcess::execute(QStringLiteral(KYRANE_CTL_PATH), ctlPublish(recording)), 0);
    ASSERT_TRUE(waitFor([&] { return stored().size() == Samples; })) << stored().size();
    EXPECT_EQ(rowsOf(stored()), rowsOf(recordingReadings(Samples)));
    const QString first = stopServe();

    // Sent again whole while the service is away: the broker keeps it for the session, and the
    // archive refuses every row by its key.
    ASSERT_TRUE(QFile::remove(recording + ".acked"));
    ASSERT_EQ(QProcess::execute(QStringLiteral(KYRANE_CTL_PATH), ctlPublish(recording)), 0);
    startServe();
    const QString second = stopServe();
    EXPECT_EQ(count(first, "added") + count(second, "added"), std::uint64_t(Samples));
    EXPECT_EQ(count(second, "duplicates"), std::uint64_t(Samples)) << second.toStdString();
    EXPECT_EQ(rowsOf(stored()), rowsOf(recordingReadings(Samples)));

    StationSummary station;
    bool found = false;
    ASSERT_TRUE(archive.station("42", station, found).ok());
    EXPECT_TRUE(found);
    EXPECT_EQ(station.station.name, "0042"); // from the station's registration
}

TEST_P(Serve, KilledInTheMiddleOfTheStreamAndStartedAgainItLosesNothingAndDoublesNothing)
{
    constexpr int Samples = 20000; // 400 batches
    const QString recording = writeRecording(Samples);
    startServe();
    QProcess station;
    station.start(QStringLiteral(KYRANE_CTL_PATH), ctlPublish(recording));
    ASSERT_TRUE(station.waitForStarted(5000));
    ASSERT_TRUE(waitFor([&] { return stored().size() >= 1000; }, 30000));
    ::kill(pid_t(serve->processId()), SIGKILL);
    ASSERT_TRUE(serve->waitForFinished(5000));
    EXPECT_LT(stored().size(), std::size_t(Samples)) << "the kill came after the end";

    startServe();
    ASSERT_TRUE(station.waitForFinished(60000));
    EXPECT_EQ(station.exitCode(), 0) << station.readAllStandardError().toStdString();
    syncWithServe(); // every message the station sent has been received
    stopServe();
    const std::vector<Reading> rows = stored();
    ASSERT_EQ(rows.size(), std::size_t(Samples));
    EXPECT_EQ(rowsOf(rows), rowsOf(recordingReadings(Samples)));
}

TEST_P(Serve, PayloadsThatCannotBeReadAreRejectedAndCountedWhileGoodOnesAreStored)
{
    startServe();
    const QByteArray good =
        R"({"rev":1,"identity":"0042","recording":"r.csv","seq":0,)"
        R"("utc":[1797370200000,1797370200020],"raw":[70000,70001],"msas":null})";
    struct Case {
        const char* topic;
        QByteArray payload;
        const char* reason;
    };
    QByteArray huge = good;
    huge.insert(1, R"("pad":")" + QByteArray(1 << 20, 'x') + R"(",)");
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
    ASSERT_EQ(publish("kyrane/v1/0042/reading", good), 0);
    syncWithServe();
    const QString counts = stopServe();

    std::map<QString, std::uint64_t> expected;
    for (const Case& c : cases)
        ++expected[QStringLiteral("rejected ") + c.reason];
    expected[QStringLiteral("rejected unknown topic")] += std::uint64_t(probes);
    for (const auto& [name, n] : expected)
        EXPECT_EQ(count(counts, name), n) << name.toStdString();
    EXPECT_EQ(count(counts, "added"), 2u);
    // Each rejection is logged with its topic.
    EXPECT_TRUE(stderrText().contains("rejected kyrane/v1/0043/reading: identity 0042"))
        << stderrText().toStdString();
    EXPECT_EQ(rowsOf(stored()), (Rows { { 1797370200000, 70000 }, { 1797370200020, 70001 } }));
}

INSTANTIATE_TEST_SUITE_P(Engines, Serve,
    ::testing::Values(ArchiveEngine::SQLite, ArchiveEngine::PostgreSQL),
    [](const auto& p) { return std::string(engineName(p.param)); });

} // namespace
} // namespace kyrane::testing
