// kyrane-ctl publishing to a private broker, the emulator as the photometer, kyrane-archive serve
// as the archive (its /stored moves the station's offsets) and mosquitto_sub watching what goes
// over the broker. The watcher keeps one sample per (identity, utc), as the archive does: a
// batch sent again after a fault may arrive twice, but every sample of the recording must
// arrive, and the offset beside it must cover it.

#include "emulator.h"
#include "mqttclient.h"
#include "private_broker.h"
#include "publisher.h"
#include "stations.h"
#include "test_files.h"
#include "timemodel.h"
#include "wait.h"
#include "zero_point_night.h"

#include <QDir>
#include <QJsonArray>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <cmath>
#include <csignal>
#include <gtest/gtest.h>
#include <map>
#include <memory>
#include <set>
#include <sys/stat.h>

namespace kyrane::testing {
namespace {

/// A recording's samples as the disk holds them: instant (ms, UTC) -> raw value.
struct Recording {
    QString path;
    std::map<std::int64_t, std::uint32_t> samples;
    std::size_t lines = 0;
    qint64 size = 0;
};

Recording readRecording(const QString& path)
{
    Recording r;
    r.path = path;
    const QByteArray text = readFile(path);
    r.size = text.size();
    const QList<QByteArray> lines = text.split('\n');
    std::optional<StampClock> clock;
    QByteArray date, time;
    for (QByteArray line : lines) {
        line = line.trimmed();
        if (line.startsWith("Date"))
            date = line;
        else if (line.startsWith("Time"))
            time = line;
        else if (!line.isEmpty() && line[0] >= '0' && line[0] <= '9') {
            if (!clock)
                clock.emplace(parseHeaderClock(date.toStdString(), time.toStdString()));
            const qsizetype semi = line.indexOf(';');
            std::int64_t instant = 0;
            if (clock->next(line.left(semi).toUInt(), instant)) {
                r.samples[instant * 10] = line.mid(semi + 1).toUInt();
                ++r.lines;
            }
        }
    }
    return r;
}

/// The samples of the readings received, one per instant, and how many arrived in all.
struct Collected {
    std::map<std::int64_t, std::uint32_t> samples;
    std::size_t arrivals = 0;
};

Collected readingsOf(const QList<Received>& messages, const QString& recording = {})
{
    Collected c;
    for (const Received& m : messages) {
        if (!m.topic.endsWith(QLatin1String("/reading")))
            continue;
        if (!recording.isEmpty() && m.json["recording"].toString() != recording)
            continue;
        const QJsonArray utc = m.json["utc"].toArray();
        const QJsonArray raw = m.json["raw"].toArray();
        for (qsizetype i = 0; i < utc.size(); ++i) {
            c.samples[utc[i].toInteger()] = std::uint32_t(raw[i].toInteger());
            ++c.arrivals;
        }
    }
    return c;
}

std::uint64_t ackedBytes(const QString& recording)
{
    const QByteArray text = readFile(recording + ".acked");
    return text.startsWith("bytes=") ? text.mid(6).trimmed().toULongLong() : 0;
}

class Station : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        // kyrane-ctl records to ~/KyraneData/live/: the test's folder is its home.
        qputenv("HOME", QFile::encodeName(dir.path()));
        live = dir.filePath("KyraneData/live");
    }
    void startBroker(const QString& extra = {})
    {
        broker = std::make_unique<PrivateBroker>(dir.filePath("broker"), extra);
        ASSERT_TRUE(broker->start()) << broker->log().toStdString();
    }
    void TearDown() override
    {
        if (service && service->state() != QProcess::NotRunning) {
            ::kill(pid_t(service->processId()), SIGTERM);
            service->waitForFinished(10000);
        }
    }
    /// kyrane-archive serve between the broker and an SQLite archive of the test's: the service
    /// whose /stored moves the stations' offsets. `env`: its credentials.
    void startService(
        const QStringList& extra = {}, const QStringList& env = {}, const QString& url = {})
    {
        service = std::make_unique<QProcess>();
        service->setEnvironment(QProcess::systemEnvironment() + env);
        service->start(KYRANE_ARCHIVE_PROGRAM,
            QStringList { "serve", "--broker", url.isEmpty() ? broker->url() : url, "--archive",
                "sqlite:" + dir.filePath("archive.sqlite"), "--spool",
                dir.filePath("serve.spool") } +
                extra);
        ASSERT_TRUE(service->waitForStarted(5000));
        ASSERT_TRUE(waitFor([&] {
            serviceErr += service->readAllStandardError();
            return serviceErr.contains("connected to");
        })) << serviceErr.toStdString();
    }
    /// A broker that takes its stations by name and password, each writing its own topics and
    /// reading its own /stored, the archive's service reading everything and writing /stored;
    /// the service and the watcher logged in.
    void startBrokerWithAccessList()
    {
        const QString passwords = dir.filePath("passwords");
        ASSERT_EQ(
            QProcess::execute("mosquitto_passwd", { "-c", "-b", passwords, "0042", secret }), 0);
        ASSERT_EQ(QProcess::execute("mosquitto_passwd", { "-b", passwords, "0043", "pw-0043" }), 0);
        ASSERT_EQ(
            QProcess::execute("mosquitto_passwd", { "-b", passwords, "archive", "archive-pw" }), 0);
        ASSERT_TRUE(writeFile(dir.filePath("acl"),
            "user archive\ntopic read kyrane/v1/#\ntopic write kyrane/v1/+/stored\n"
            "topic write kyrane/v1/probe/#\n\n"
            "pattern write kyrane/v1/%u/register\npattern write kyrane/v1/%u/status\n"
            "pattern write kyrane/v1/%u/reading\npattern write kyrane/v1/%u/night\n"
            "pattern read kyrane/v1/%u/stored\n"));
        startBroker(QStringLiteral("allow_anonymous false\npassword_file %1\nacl_file %2\n")
                        .arg(passwords, dir.filePath("acl")));
        startService({}, { "KYRANE_MQTT_USER=archive", "KYRANE_MQTT_PASSWORD=archive-pw" });
        startSubscriber({ "-u", "archive", "-P", "archive-pw" });
    }
    void startSubscriber(const QStringList& login = {})
    {
        subscriber = std::make_unique<Subscriber>(broker->port(), login);
        ASSERT_TRUE(subscriber->start());
    }
    void startPhotometer()
    {
        emu::EmulatorOptions options;
        options.monitoringRate = 50; // a sample every 2 hundredths: one instant each
        emulator = std::make_unique<emu::Emulator>(options);
        std::string error;
        ASSERT_TRUE(emulator->start(&error)) << error;
    }
    /// kyrane-ctl --port <emulator> ARGS, started.
    std::unique_ptr<QProcess> launch(const QStringList& args)
    {
        auto p = std::make_unique<QProcess>();
        p->start(KYRANE_CTL_PROGRAM,
            QStringList { "--port", QString::fromStdString(emulator->devicePath()) } + args);
        EXPECT_TRUE(p->waitForStarted(5000));
        return p;
    }
    /// Runs kyrane-ctl ARGS to its end (no port: publish); its exit status.
    int run(const QStringList& args, const QStringList& env = {})
    {
        QProcess p;
        QProcessEnvironment e = QProcessEnvironment::systemEnvironment();
        for (const QString& kv : env)
            e.insert(kv.section('=', 0, 0), kv.section('=', 1));
        p.setProcessEnvironment(e);
        p.start(KYRANE_CTL_PROGRAM, args);
        EXPECT_TRUE(p.waitForFinished(60000)) << args.join(' ').toStdString();
        out = p.readAllStandardOutput();
        err = p.readAllStandardError();
        return p.exitCode();
    }
    /// Waits for a launched kyrane-ctl to end; its exit status.
    int finish(QProcess& p)
    {
        EXPECT_TRUE(p.waitForFinished(60000));
        out = p.readAllStandardOutput();
        err = p.readAllStandardError();
        return p.exitCode();
    }
    QStringList recordings() const
    {
        QStringList paths;
        for (const QString& n : QDir(live).entryList({ "*.csv" }, QDir::Files, QDir::Name))
            paths << QDir(live).filePath(n);
        return paths;
    }
    /// Waits until every sample of `r` was received; false when some never came.
    bool receivedAll(const Recording& r)
    {
        return waitFor(
            [&] {
                const Collected c = readingsOf(subscriber->take(), QFileInfo(r.path).fileName());
                return c.samples == r.samples;
            },
            30000);
    }
    int readingMessages() { return int(readingsOf(subscriber->take()).arrivals); }

    QTemporaryDir dir;
    QString live;
    std::unique_ptr<PrivateBroker> broker;
    std::unique_ptr<Subscriber> subscriber;
    std::unique_ptr<emu::Emulator> emulator;
    std::unique_ptr<QProcess> service;
    QByteArray out, err, serviceErr;
    const QString secret = "pw-3a91-not-in-logs";
};

TEST_F(Station, ReadingsArriveInOrderOnceEachWithTheStationsRegistrationAndStatus)
{
    startBroker();
    startService();
    startSubscriber();
    startPhotometer();
    QDir().mkpath(dir.filePath("KyraneData"));
    ASSERT_TRUE(writeFile(dir.filePath("KyraneData/stations.ini"),
        "[0000042]\nsite = Plateau\naltitude = 1000\ntimezone = Europe/Paris\n"
        "zeropoint = 2020-01-01 20.85\n"));
    ASSERT_EQ(run({ "--port", QString::fromStdString(emulator->devicePath()), "monitor",
                  "--seconds", "3", "--publish", broker->url() }),
        0)
        << err.toStdString();
    // Standard output carries the samples only; the monitor's own words go to stderr.
    for (const QByteArray& line : out.split('\n'))
        EXPECT_TRUE(
            line.isEmpty() || QRegularExpression("^\\d{7,8};\\d{8}\r$").match(line).hasMatch())
            << line.toStdString();
    EXPECT_TRUE(err.contains("kyrane-ctl: published: ")) << err.toStdString();
    ASSERT_EQ(recordings().size(), 1);
    const Recording r = readRecording(recordings().front());
    ASSERT_GT(r.samples.size(), 10u); // a loaded machine gets through fewer in 3 s
    EXPECT_EQ(r.samples.size(), r.lines); // one instant a sample
    ASSERT_TRUE(receivedAll(r));
    EXPECT_EQ(ackedBytes(r.path), std::uint64_t(r.size)); // the whole recording acknowledged

    const QList<Received>& got = subscriber->take();
    // Nothing twice, in the recording's order, numbered by their place in it, batches of at most
    // 1,000 samples spanning under a second, sky brightness from the station's zero point.
    EXPECT_EQ(readingsOf(got).arrivals, r.samples.size());
    std::int64_t previous = 0;
    qint64 expectedSeq = 0;
    for (const Received& m : got) {
        if (!m.topic.endsWith("/reading"))
            continue;
        EXPECT_EQ(m.topic, "kyrane/v1/0042/reading");
        EXPECT_EQ(m.json["rev"].toInt(), 1);
        EXPECT_EQ(m.json["identity"].toString(), "0042");
        EXPECT_EQ(m.json["recording"].toString(), QFileInfo(r.path).fileName());
        EXPECT_EQ(m.json["seq"].toInteger(), expectedSeq);
        const QJsonArray utc = m.json["utc"].toArray();
        const QJsonArray raw = m.json["raw"].toArray();
        const QJsonArray msas = m.json["msas"].toArray();
        ASSERT_EQ(raw.size(), utc.size());
        ASSERT_EQ(msas.size(), utc.size());
        EXPECT_LE(utc.size(), 1000);
        EXPECT_LT(utc.last().toInteger() - utc.first().toInteger(), 1000);
        for (qsizetype i = 0; i < utc.size(); ++i) {
            EXPECT_GT(utc[i].toInteger(), previous);
            previous = utc[i].toInteger();
            const double v = raw[i].toDouble();
            EXPECT_NEAR(msas[i].toDouble(), 20.85 - 2.5 * std::log10(v), 0.0006);
        }
        expectedSeq += utc.size();
    }
    // The station's registration and status, retained; online while connected, offline after.
    const auto first = [&](const QString& topic) {
        for (const Received& m : got)
            if (m.topic == topic)
                return m.json;
        return QJsonObject {};
    };
    const QJsonObject reg = first("kyrane/v1/0042/register");
    EXPECT_EQ(reg["site"].toString(), "Plateau");
    EXPECT_EQ(reg["zone"].toString(), "Europe/Paris");
    EXPECT_EQ(reg["altitude"].toDouble(), 1000);
    EXPECT_EQ(reg["zero_points"].toArray()[0].toArray()[1].toDouble(), 20.85);
    EXPECT_TRUE(first("kyrane/v1/0042/status")["online"].toBool());
    QProcess retained;
    retained.start("mosquitto_sub",
        { "-h", "127.0.0.1", "-p", QString::number(broker->port()), "-t", "kyrane/v1/0042/status",
            "-C", "1", "-W", "5" });
    ASSERT_TRUE(retained.waitForFinished(10000));
    EXPECT_TRUE(retained.readAllStandardOutput().contains("\"online\":false"));
}

TEST_F(Station, ABrokerKilledAndRestartedMidNightLosesNoSample)
{
    startBroker();
    startService();
    startSubscriber();
    startPhotometer();
    auto ctl = launch({ "monitor", "--seconds", "8", "--publish", broker->url() });
    ASSERT_TRUE(waitFor([&] { return readingMessages() >= 20; }, 15000));
    broker->stop(SIGKILL);
    runFor(1500); // the outage: the station records on
    ASSERT_TRUE(broker->start());
    ASSERT_EQ(finish(*ctl), 0) << err.toStdString();
    EXPECT_TRUE(err.contains("trying again")) << err.toStdString();
    ASSERT_EQ(recordings().size(), 1);
    const Recording r = readRecording(recordings().front());
    ASSERT_TRUE(receivedAll(r)) << readingsOf(subscriber->take()).samples.size() << " of "
                                << r.samples.size();
    EXPECT_EQ(ackedBytes(r.path), std::uint64_t(r.size));
}

TEST_F(Station, AStationKilledAndRestartedSendsItsUnacknowledgedTailFirst)
{
    startBroker();
    startService();
    startSubscriber();
    startPhotometer();
    auto first = launch({ "monitor", "--publish", broker->url() });
    ASSERT_TRUE(waitFor([&] { return readingMessages() >= 10; }, 15000));
    // The broker goes; the station records on, unacknowledged, and is killed in turn.
    broker->stop(SIGKILL);
    runFor(1500);
    ::kill(pid_t(first->processId()), SIGKILL);
    first->waitForFinished(5000);
    ASSERT_EQ(recordings().size(), 1);
    const QString older = recordings().front();
    const Recording a = readRecording(older);
    ASSERT_LT(ackedBytes(older), std::uint64_t(a.size));

    ASSERT_TRUE(broker->start());
    startPhotometer(); // a new photometer session: the killed one never stopped its stream
    ASSERT_EQ(run({ "--port", QString::fromStdString(emulator->devicePath()), "monitor",
                  "--seconds", "2", "--publish", broker->url() }),
        0)
        << err.toStdString();
    ASSERT_EQ(recordings().size(), 2);
    const Recording b = readRecording(recordings().back());
    ASSERT_TRUE(receivedAll(a)) << err.toStdString()
                                << readingsOf(subscriber->take()).samples.size() << " "
                                << a.samples.size() << " " << b.samples.size();
    ASSERT_TRUE(receivedAll(b));
    EXPECT_EQ(ackedBytes(a.path), std::uint64_t(a.size));
    EXPECT_EQ(ackedBytes(b.path), std::uint64_t(b.size));
    // Every reading of the older recording came before the first of the new one.
    const QList<Received>& got = subscriber->take();
    qsizetype lastOfA = -1, firstOfB = -1;
    for (qsizetype i = 0; i < got.size(); ++i) {
        const QString name = got[i].json["recording"].toString();
        if (name == QFileInfo(a.path).fileName())
            lastOfA = i;
        else if (name == QFileInfo(b.path).fileName() && firstOfB < 0)
            firstOfB = i;
    }
    EXPECT_LT(lastOfA, firstOfB);
}

TEST_F(Station, ADownloadedNightGoesOutInChunksWithItsHeaderOnceOnly)
{
    startBroker();
    startService();
    startSubscriber();
    startPhotometer();
    const QString image = dir.filePath("night.dat");
    ASSERT_EQ(run({ "--port", QString::fromStdString(emulator->devicePath()), "download", image,
                  "--convert", "--publish", broker->url() }),
        0)
        << err.toStdString();
    EXPECT_TRUE(out.contains("published: 2979 samples of")) << out.toStdString();
    ASSERT_TRUE(waitFor(
        [&] {
            int n = 0;
            for (const Received& m : subscriber->take())
                n += m.topic == "kyrane/v1/0042/night" ? 1 : 0;
            return n == 3;
        },
        10000))
        << subscriber->take().size() << " messages, first "
        << subscriber->take().value(0).topic.toStdString();
    std::set<qint64> sequences;
    for (const Received& m : subscriber->take()) {
        if (m.topic != "kyrane/v1/0042/night")
            continue;
        sequences.insert(m.json["sequence"].toInteger());
        EXPECT_EQ(m.json["file"].toString(), "night.csv");
        EXPECT_EQ(m.json["first"].toInteger(), 0);
        EXPECT_TRUE(m.json["last"].toBool()); // 993 measures: one chunk each
        EXPECT_EQ(m.json["raw"].toArray().size(), 993);
        EXPECT_EQ(m.json["header"].toObject()["id"].toString(), "0000042");
        EXPECT_FALSE(m.json["header"].toObject()["date"].toString().isEmpty());
    }
    EXPECT_EQ(sequences, (std::set<qint64> { 1, 2, 3 }));
    // Published again: everything is acknowledged already, nothing goes.
    ASSERT_EQ(run({ "publish", "--broker", broker->url(), dir.filePath("night.csv") }), 0)
        << err.toStdString();
    EXPECT_TRUE(out.contains("published: 0 samples of")) << out.toStdString();
}

TEST_F(Station, ThePasswordComesFromAPrivateFileAndIsNeverShown)
{
    startBrokerWithAccessList();
    ASSERT_FALSE(HasFatalFailure());

    // A recording of photometer 0042 as the recorder writes it.
    QDir().mkpath(live);
    QByteArray text = "Id : 0000042\r\nDate : 2026/12/15\r\nTime : 21:30:00\r\nLatitude : \r\n"
                      "Longitude : \r\n";
    for (int i = 0; i < 250; ++i)
        text += QByteArray::number(7'740'000 + 2 * i) + ";000" + QByteArray::number(75'000 + i) +
            "\r\n";
    const QString rec = live + "/20261215_213000_0042.csv";
    ASSERT_TRUE(writeFile(rec, text));

    const QString credentials = dir.filePath("credentials");
    ASSERT_TRUE(writeFile(credentials, ("user = 0042\npassword = " + secret + "\n").toUtf8()));
    const QByteArray credentialsPath = QFile::encodeName(credentials);
    ::chmod(credentialsPath.constData(), 0644);
    EXPECT_EQ(run({ "publish", "--broker", broker->url(), "--credentials", credentials, live }), 1);
    EXPECT_TRUE(err.contains("mode 0644")) << err.toStdString();
    EXPECT_FALSE((out + err).contains(secret.toUtf8()));

    ::chmod(credentialsPath.constData(), 0600);
    ASSERT_EQ(run({ "publish", "--broker", broker->url(), "--credentials", credentials, live }), 0)
        << err.toStdString();
    EXPECT_FALSE((out + err).contains(secret.toUtf8()));
    ASSERT_TRUE(receivedAll(readRecording(rec)));

    // From the environment, likewise.
    QFile::remove(rec + ".acked");
    ASSERT_EQ(run({ "publish", "--broker", broker->url(), live },
                  { "KYRANE_MQTT_USER=0042", "KYRANE_MQTT_PASSWORD=" + secret }),
        0)
        << err.toStdString();
    EXPECT_FALSE((out + err).contains(secret.toUtf8()));
    EXPECT_FALSE(readFile(rec + ".acked").contains(secret.toUtf8()));
}

TEST_F(Station, WhatTheBrokerRefusesStopsThePublishingAndMovesNoOffsetThenTheRightLoginSendsAll)
{
    startBrokerWithAccessList();
    ASSERT_FALSE(HasFatalFailure());
    QDir().mkpath(live);
    QByteArray text = "Id : 0000042\r\nDate : 2026/12/15\r\nTime : 21:30:00\r\nLatitude : \r\n"
                      "Longitude : \r\n";
    for (int i = 0; i < 2500; ++i)
        text += QByteArray::number(7'740'000 + 2 * i) + ";000" + QByteArray::number(75'000 + i) +
            "\r\n";
    const QString rec = live + "/20261215_213000_0042.csv";
    ASSERT_TRUE(writeFile(rec, text));
    const auto login = [](const QString& user, const QString& password) {
        return QStringList { "KYRANE_MQTT_USER=" + user, "KYRANE_MQTT_PASSWORD=" + password };
    };

    // Another station's login: its access list lets it write its own topics only.
    EXPECT_EQ(run({ "publish", "--broker", broker->url(), rec }, login("0043", "pw-0043")), 1);
    EXPECT_TRUE(err.contains("the broker refused kyrane/v1/0042/")) << err.toStdString();
    EXPECT_TRUE(err.contains("(identity 0042): Not authorized")) << err.toStdString();
    EXPECT_EQ(err.count("refused"), 1) << err.toStdString();
    EXPECT_FALSE(out.contains("published")) << out.toStdString();
    EXPECT_FALSE(QFile::exists(rec + ".acked"));

    // The right user, a wrong password: said once, and nothing goes.
    EXPECT_EQ(run({ "publish", "--broker", broker->url(), rec }, login("0042", "wrong")), 1);
    EXPECT_EQ(err.count("not authorised: check the user name and password"), 1)
        << err.toStdString();
    EXPECT_FALSE(err.contains("trying again")) << err.toStdString();
    EXPECT_FALSE(QFile::exists(rec + ".acked"));

    // The right ones: every sample arrives, once, and the archive has it all.
    ASSERT_EQ(run({ "publish", "--broker", broker->url(), rec }, login("0042", secret)), 0)
        << err.toStdString();
    EXPECT_TRUE(out.contains("published: 2500 samples of")) << out.toStdString();
    const Recording r = readRecording(rec);
    ASSERT_TRUE(receivedAll(r));
    EXPECT_EQ(readingsOf(subscriber->take()).arrivals, r.samples.size());
    EXPECT_EQ(ackedBytes(rec), std::uint64_t(r.size));
}

TEST_F(Station, AnOffsetFileThatCannotBeTrustedIsOneErrorAndNothingIsSent)
{
    startBroker();
    startService();
    const QString rec = dir.filePath("20261215_213000_0042.csv");
    const QByteArray text =
        "Id : 0000042\r\nDate : 2026/12/15\r\nTime : 21:30:00\r\n"
        "Latitude : \r\nLongitude : \r\n7740000;00075000\r\n7740002;00075001\r\n";
    ASSERT_TRUE(writeFile(rec, text));
    const QByteArray firstLineEnd = QByteArray::number(text.indexOf("7740002"));
    const QByteArray midLine = QByteArray::number(text.indexOf("7740002") + 3);
    const QByteArray pastEnd = QByteArray::number(text.size() + 1);
    const struct {
        QByteArray acked; // empty: a folder
        QByteArray says;
    } cases[] = {
        { {}, ".acked is not a regular file" },
        { "bytes=" + midLine + "\n",
            "offset " + midLine + " does not fall at the start of a line" },
        { "bytes=" + pastEnd + "\n",
            "offset " + pastEnd + " is past the end of the file (" +
                QByteArray::number(text.size()) + " bytes)" },
        { "offset " + firstLineEnd + "\n", "holds no offset" },
    };
    for (const auto& c : cases) {
        QDir(rec + ".acked").removeRecursively();
        QFile::remove(rec + ".acked");
        ASSERT_TRUE(!c.acked.isEmpty() ? writeFile(rec + ".acked", c.acked)
                                       : QDir().mkpath(rec + ".acked"));
        EXPECT_EQ(run({ "publish", "--broker", broker->url(), rec }), 1) << c.says.toStdString();
        EXPECT_EQ(err.count(c.says), 1) << err.toStdString();
        EXPECT_EQ(err.count("not sent"), 1) << err.toStdString();
        EXPECT_FALSE(out.contains("published")) << out.toStdString();
    }
    // An offset at the end of a line: the rest goes.
    ASSERT_TRUE(writeFile(rec + ".acked", "bytes=" + firstLineEnd + "\n"));
    ASSERT_EQ(run({ "publish", "--broker", broker->url(), rec }), 0) << err.toStdString();
    EXPECT_TRUE(out.contains("published: 1 samples of")) << out.toStdString();
    EXPECT_EQ(readFile(rec + ".acked"), "bytes=" + QByteArray::number(text.size()) + "\n");
}

TEST_F(Station, OverTlsTheBrokerIsCheckedAgainstTheGivenAuthority)
{
    // A certificate authority of the test's own and the broker's certificate for 127.0.0.1.
    const QString ca = dir.filePath("ca.crt"), caKey = dir.filePath("ca.key");
    const QString cert = dir.filePath("broker.crt"), key = dir.filePath("broker.key");
    const QString request = dir.filePath("broker.csr"), ext = dir.filePath("san.ext");
    ASSERT_TRUE(writeFile(ext, "subjectAltName=IP:127.0.0.1\n"));
    for (const QStringList& args :
        { QStringList { "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj",
              "/CN=Kyrane test CA", "-keyout", caKey, "-out", ca },
            QStringList { "req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=127.0.0.1",
                "-keyout", key, "-out", request },
            QStringList { "x509", "-req", "-in", request, "-CA", ca, "-CAkey", caKey,
                "-CAcreateserial", "-days", "2", "-extfile", ext, "-out", cert } }) {
        QProcess openssl;
        openssl.setProcessChannelMode(QProcess::MergedChannels);
        openssl.start("openssl", args);
        ASSERT_TRUE(openssl.waitForFinished(30000));
        ASSERT_EQ(openssl.exitCode(), 0) << openssl.readAll().toStdString();
    }
    startBroker(QStringLiteral("allow_anonymous true\ncafile %1\ncertfile %2\nkeyfile %3\n")
                    .arg(ca, cert, key));
    const QString url = QStringLiteral("mqtts://127.0.0.1:%1").arg(broker->port());
    startService({ "--ca", ca }, {}, url);
    startSubscriber({ "--cafile", ca });

    QDir().mkpath(live);
    QByteArray text = "Id : 0000042\r\nDate : 2026/12/15\r\nTime : 21:30:00\r\nLatitude : \r\n"
                      "Longitude : \r\n";
    for (int i = 0; i < 50; ++i)
        text += QByteArray::number(7'740'000 + 2 * i) + ";00075000\r\n";
    const QString rec = live + "/20261215_213000_0042.csv";
    ASSERT_TRUE(writeFile(rec, text));
    ASSERT_EQ(run({ "publish", "--broker", url, "--ca", ca, live }), 0) << err.toStdString();
    ASSERT_TRUE(receivedAll(readRecording(rec)));
    // --ca belongs to mqtts://.
    EXPECT_EQ(run({ "publish", "--broker", broker->url(), "--ca", ca, live }), 2);
    EXPECT_TRUE(err.contains("--ca is for an mqtts:// broker")) << err.toStdString();
}

TEST_F(Station, BrokerOptionsThatCannotWorkAreBadUsageAndRepeatNoPassword)
{
    const struct {
        QStringList args;
        const char* says;
    } cases[] = {
        { { "publish", dir.path() }, "--broker URL is missing" },
        { { "publish", "--broker", "mqtt://127.0.0.1:1883" }, "no FILE or FOLDER" },
        { { "publish", "--broker", "tcp://127.0.0.1:1883", dir.path() }, "mqtt://HOST:PORT" },
        { { "publish", "--broker", "mqtt://0042:pw-77c1@127.0.0.1:1883", dir.path() },
            "no user name or password" },
        { { "--port", "/nonexistent", "monitor", "--no-record", "--publish",
              "mqtt://127.0.0.1:1883" },
            "not with --no-record" },
        { { "--port", "/nonexistent", "monitor", "--credentials", dir.filePath("c") },
            "go with --publish" },
        { { "--port", "/nonexistent", "download", dir.filePath("n.dat"), "--publish" },
            "needs a value" },
    };
    for (const auto& c : cases) {
        EXPECT_EQ(run(c.args), 2) << c.args.join(' ').toStdString();
        EXPECT_TRUE(err.contains(c.says)) << err.toStdString();
        EXPECT_FALSE(err.contains("pw-77c1")) << err.toStdString();
    }
}

TEST_F(Station, AStationsFileWrittenOutOfDateOrderGivesEachSampleTheZeroPointOfItsDate)
{
    // The night across a change of zero point, published as a downloaded night, with the
    // station's zero points listed newer first: the sky brightness it carries is the charts'.
    startBroker();
    startSubscriber();
    const QString night = dir.filePath("night.csv");
    ASSERT_TRUE(
        writeFile(night, QByteArray::fromStdString(csvText(zeroPointChangeNight(1000, 100)))));
    StationBook book;
    ASSERT_TRUE(parseStations(HandOrderedZeroPointStations, book).ok());
    std::string error;
    MqttOptions options;
    options.broker = *parseBrokerUrl(broker->url().toStdString(), error);
    MqttClient client(options);
    Publisher publisher(&client);
    publisher.setRegistration([&book](const std::string& identity) {
        Registration r;
        for (const ZeroPoint& z : book.stationFor(identity).zeroPoints)
            r.zeroPoints.push_back({ z.from, z.value });
        return r;
    });
    client.start();
    ASSERT_TRUE(publisher.add(night));
    QJsonArray msas;
    ASSERT_TRUE(waitFor(
        [&] {
            for (const Received& m : subscriber->take())
                if (m.topic == "kyrane/v1/0042/night")
                    msas = m.json["msas"].toArray();
            return !msas.isEmpty();
        },
        10000));
    ASSERT_EQ(msas.size(), 241);
    for (qsizetype minute = 0; minute < msas.size(); ++minute)
        EXPECT_EQ(msas[minute].toDouble(), minute < 120 ? MsasBeforeMidnight : MsasAfterMidnight)
            << "minute " << minute;
}

} // namespace
} // namespace kyrane::testing
