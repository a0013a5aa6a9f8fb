// The parts of network/ that need no broker: broker URLs, credentials files, the feed that reads
// recordings from an offset, and the payloads.

#include "credentials.h"
#include "identity.h"
#include "mqttclient.h"
#include "payloads.h"
#include "publisher.h"
#include "recordingfeed.h"
#include "test_files.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <cstdlib>
#include <gtest/gtest.h>
#include <sys/stat.h>

namespace kyrane::testing {
namespace {

TEST(BrokerUrl, HostAndPortAreReadAndAnythingElseIsRefused)
{
    struct Case {
        const char* url;
        bool ok;
        bool tls;
        const char* host;
        int port;
    };
    const Case cases[] = {
        { "mqtt://127.0.0.1:1884", true, false, "127.0.0.1", 1884 },
        { "mqtt://broker.example", true, false, "broker.example", 1883 },
        { "mqtts://broker.example/", true, true, "broker.example", 8883 },
        { "mqtts://[::1]:8884", true, true, "::1", 8884 },
        { "http://broker:1883", false, false, "", 0 },
        { "mqtt://:1883", false, false, "", 0 },
        { "mqtt://broker:0", false, false, "", 0 },
        { "mqtt://broker:65536", false, false, "", 0 },
        { "mqtt://broker:18x3", false, false, "", 0 },
        { "mqtt://broker:1883/topic", false, false, "", 0 },
    };
    for (const Case& c : cases) {
        std::string error;
        const auto b = parseBrokerUrl(c.url, error);
        ASSERT_EQ(b.has_value(), c.ok) << c.url << ": " << error;
        if (!c.ok) {
            EXPECT_FALSE(error.empty()) << c.url;
            continue;
        }
        EXPECT_EQ(b->tls, c.tls) << c.url;
        EXPECT_EQ(b->host, c.host) << c.url;
        EXPECT_EQ(b->port, c.port) << c.url;
    }
    // A password in the URL is refused without being repeated.
    std::string error;
    EXPECT_FALSE(parseBrokerUrl("mqtt://station:s3cret@broker:1883", error));
    EXPECT_EQ(error.find("s3cret"), std::string::npos) << error;
}

class CredentialsFile : public ::testing::Test {
protected:
    std::string write(const QByteArray& text, mode_t mode)
    {
        const QString path = dir.filePath("credentials");
        EXPECT_TRUE(writeFile(path, text));
        ::chmod(QFile::encodeName(path).constData(), mode);
        return QFile::encodeName(path).toStdString();
    }
    QTemporaryDir dir;
};

TEST_F(CredentialsFile, IsReadOnlyWhenNoOtherUserMayReadIt)
{
    const QByteArray text = "# station 42\nuser = 0042\npassword = s3cret pass\n";
    const Credentials ok = readCredentialsFile(write(text, 0600));
    ASSERT_TRUE(ok.ok()) << ok.error;
    EXPECT_EQ(ok.user, "0042");
    EXPECT_EQ(ok.password, "s3cret pass");
    EXPECT_TRUE(readCredentialsFile(write(text, 0400)).ok());

    for (mode_t loose : { 0644, 0640, 0604, 0660 }) {
        const Credentials refused = readCredentialsFile(write(text, loose));
        EXPECT_FALSE(refused.ok()) << std::oct << loose;
        EXPECT_NE(refused.error.find("mode 0"), std::string::npos) << refused.error;
        EXPECT_TRUE(refused.password.empty());
    }
}

TEST_F(CredentialsFile, ALineItCannotReadIsNamedByItsNumberNotItsText)
{
    // Someone wrote the bare password on a line of its own.
    const Credentials bad = readCredentialsFile(write("user = 0042\ns3cret\n", 0600));
    EXPECT_FALSE(bad.ok());
    EXPECT_NE(bad.error.find("line 2"), std::string::npos) << bad.error;
    EXPECT_EQ(bad.error.find("s3cret"), std::string::npos) << bad.error;
    EXPECT_FALSE(readCredentialsFile(write("password = s3cret\n", 0600)).ok()); // no user
}

TEST_F(CredentialsFile, WithoutAFileTheEnvironmentGivesThem)
{
    qputenv(UserVariable, "0042");
    qputenv(PasswordVariable, "s3cret");
    const Credentials c = credentialsFrom({});
    qunsetenv(UserVariable);
    qunsetenv(PasswordVariable);
    EXPECT_TRUE(c.ok());
    EXPECT_EQ(c.user, "0042");
    EXPECT_EQ(c.password, "s3cret");
    EXPECT_TRUE(credentialsFrom({}).user.empty()); // anonymous
}

/// The recorder's header, for a recording of 15 December 2026 started at 21:30:00.
const char* const Header = "Id : 0000042\r\nDate : 2026/12/15\r\nTime : 21:30:00\r\n"
                           "Latitude : \r\nLongitude : \r\n";
constexpr std::int64_t Day = 20'802; // 2026-12-15, days since 1970-01-01
constexpr std::int64_t MsPerDay = 86'400'000;

QByteArray measure(std::uint32_t stamp, std::uint32_t value)
{
    return QByteArray::number(stamp).rightJustified(7, '0') + ';' +
        QByteArray::number(value).rightJustified(8, '0') + "\r\n";
}

class Feed : public ::testing::Test {
protected:
    std::string path() const { return QFile::encodeName(dir.filePath("rec.csv")).toStdString(); }
    void append(const QByteArray& bytes)
    {
        QFile f(dir.filePath("rec.csv"));
        ASSERT_TRUE(f.open(QIODevice::Append));
        f.write(bytes);
    }
    QTemporaryDir dir;
};

TEST_F(Feed, AGrowingRecordingIsReadToItsLastWholeLineAndAcknowledgedByTheEndOfIt)
{
    const std::uint32_t start = 21 * 360'000 + 30 * 6'000; // 21:30:00 in hundredths
    append(
        Header + measure(start, 100) + measure(start + 2, 200) + measure(start + 4, 300).left(5));
    RecordingFeed feed;
    ASSERT_TRUE(feed.open(path(), 0));
    ASSERT_TRUE(feed.poll());
    EXPECT_TRUE(feed.atEnd());
    RecordingFeed::Batch b = feed.take(1000, 1000, false);
    ASSERT_EQ(b.raw, (std::vector<std::uint32_t> { 100, 200 }));
    EXPECT_EQ(b.utcMs,
        (std::vector<std::int64_t> {
            Day * MsPerDay + start * 10, Day * MsPerDay + start * 10 + 20 }));
    EXPECT_EQ(b.first, 0u);
    const std::uint64_t acked = b.endOffset;
    EXPECT_EQ(acked, std::uint64_t(qstrlen(Header) + 2 * 18)); // the cut line is not in it

    append(measure(start + 4, 300).mid(5) + measure(start + 6, 400));
    ASSERT_TRUE(feed.poll());
    b = feed.take(1000, 1000, false);
    EXPECT_EQ(b.raw, (std::vector<std::uint32_t> { 300, 400 }));
    EXPECT_EQ(b.first, 2u);

    // From the acknowledged offset, after a crash: the samples after it, numbered as before.
    RecordingFeed again;
    ASSERT_TRUE(again.open(path(), acked));
    ASSERT_TRUE(again.poll());
    b = again.take(1000, 1000, false);
    EXPECT_EQ(b.raw, (std::vector<std::uint32_t> { 300, 400 }));
    EXPECT_EQ(b.first, 2u);
    EXPECT_EQ(b.utcMs.front(), Day * MsPerDay + (start + 4) * 10);
}

TEST_F(Feed, BatchesHoldAtMostASecondOrTheirCountAndNeverTwoSequences)
{
    // 2,500 samples a hundredth apart, across midnight (the stamp wraps to 0): a second is 100.
    QByteArray text = Header;
    std::uint32_t stamp = 8'640'000 - 1'000;
    for (int i = 0; i < 2500; ++i) {
        text += measure(stamp, std::uint32_t(i));
        stamp = stamp + 1 == 8'640'000 ? 0 : stamp + 1;
    }
    append(text);
    RecordingFeed feed;
    ASSERT_TRUE(feed.open(path(), 0));
    std::vector<std::int64_t> all;
    std::size_t batches = 0;
    while (true) {
        ASSERT_TRUE(feed.poll());
        const RecordingFeed::Batch b = feed.take(1000, 1000, false);
        if (b.empty())
            break;
        ++batches;
        EXPECT_LT(b.utcMs.back() - b.utcMs.front(), 1000);
        all.insert(all.end(), b.utcMs.begin(), b.utcMs.end());
    }
    ASSERT_EQ(all.size(), 2500u);
    EXPECT_EQ(batches, 25u);
    for (std::size_t i = 1; i < all.size(); ++i)
        ASSERT_EQ(all[i] - all[i - 1], 10) << i; // on into the next day, not back
    EXPECT_EQ(all.front(), (Day + 1) * MsPerDay - 10'000);

    // A count limit; a second sequence starts a batch of its own; a night's chunk waits for
    // its sequence's end to say it is the last.
    QFile::remove(dir.filePath("rec.csv"));
    text = Header;
    for (std::uint32_t i = 0; i < 5; ++i)
        text += measure(7'740'000 + i, i);
    text += QByteArray(Header).replace("21:30:00", "22:00:00");
    for (std::uint32_t i = 0; i < 3; ++i)
        text += measure(7'920'000 + i, 10 + i);
    append(text);
    RecordingFeed night;
    ASSERT_TRUE(night.open(path(), 0));
    night.setComplete();
    ASSERT_TRUE(night.poll());
    std::vector<std::pair<std::size_t, bool>> chunks; // (size, closes)
    for (RecordingFeed::Batch b = night.take(4, 1'000'000, true); !b.empty();
         b = night.take(4, 1'000'000, true))
        chunks.emplace_back(b.raw.size(), b.closesSequence);
    EXPECT_EQ(chunks,
        (std::vector<std::pair<std::size_t, bool>> { { 4, false }, { 1, true }, { 3, true } }));
    EXPECT_EQ(night.header(2).time, "22:00:00");
}

TEST_F(Feed, ALineThatIsNoMeasureStopsTheFeedNamingIt)
{
    append(QByteArray(Header) + measure(1, 2) + "12;x\r\n");
    RecordingFeed feed;
    ASSERT_TRUE(feed.open(path(), 0));
    EXPECT_FALSE(feed.poll());
    EXPECT_NE(feed.error().find("line 7"), std::string::npos) << feed.error();
}

TEST(Payloads, AReadingBatchCarriesItsVersionIdentityInstantsValuesAndSkyBrightness)
{
    ReadingBatch b;
    b.identity = PhotometerIdentity("0000042").topic();
    b.recording = "20261215_213000_0042.csv";
    b.seq = 1000;
    b.samples.utcMs = { 1'765'834'200'000, 1'765'834'200'020 };
    b.samples.raw = { 75'000, 0 };
    b.samples.msas = { 8.662, std::nullopt }; // 20.85 - 2.5 log10(75000) to 0.001; 0 has none
    const QJsonObject o = QJsonDocument::fromJson(readingPayload(b)).object();
    EXPECT_EQ(o["rev"].toInt(), PayloadRevision);
    EXPECT_EQ(o["identity"].toString(), "0042");
    EXPECT_EQ(o["seq"].toInteger(), 1000);
    EXPECT_EQ(o["utc"].toArray()[1].toInteger(), 1'765'834'200'020); // exact, no exponent
    EXPECT_EQ(o["raw"].toArray()[0].toInteger(), 75'000);
    EXPECT_EQ(o["msas"].toArray()[0].toDouble(), 8.662);
    EXPECT_TRUE(o["msas"].toArray()[1].isNull());
    b.samples.msas.clear();
    EXPECT_TRUE(QJsonDocument::fromJson(readingPayload(b)).object()["msas"].isNull());

    EXPECT_EQ(stationTopic(PhotometerIdentity("42").topic(), "reading"), "kyrane/v1/0042/reading");
    EXPECT_EQ(PhotometerIdentity("12345").topic(), "12345");
    EXPECT_EQ(PhotometerIdentity("0").topic(), "0000");
    EXPECT_EQ(PhotometerIdentity("4a").topic(), "");
    EXPECT_EQ(PhotometerIdentity("12345678").topic(), "");
}

TEST(Payloads, OnlyTheRecorderNamesAreLiveRecordings)
{
    EXPECT_TRUE(isRecordingName("20261215_213000_0042.csv"));
    EXPECT_TRUE(isRecordingName("20261215_213000_0042_2.csv"));
    EXPECT_FALSE(isRecordingName("night-2026-12-15.csv"));
    EXPECT_FALSE(isRecordingName("20261215_213000_.csv"));
    EXPECT_FALSE(isRecordingName("20261215_213000_0042_x.csv"));
    EXPECT_FALSE(isRecordingName("20261215_213000_0042.dat"));
}

/// The payload a message read back gives when written again: equal to the one it was read from
/// when the reader kept every field.
QByteArray writtenAgain(const StationMessage& m)
{
    switch (m.kind) {
    case StationMessage::Kind::Register:
        return registrationPayload(m.registration);
    case StationMessage::Kind::Status:
        return statusPayload(m.status.online, m.status.sinceUtcMs);
    case StationMessage::Kind::Reading:
        return readingPayload(m.reading);
    case StationMessage::Kind::Night:
        return nightPayload(m.night);
    }
    return {};
}

TEST(Payloads, EveryKindReadsBackAsItWasWritten)
{
    Registration placed;
    placed.identity = "0042";
    placed.name = "Col du Sud";
    placed.site = "Col du Sud";
    placed.latitude = -43.5;
    placed.longitude = 170.25;
    placed.altitude = 1025.5;
    placed.zone = "Pacific/Auckland";
    placed.zeroPoints = { { 20'000, 20.85 }, { 20'500, 20.9 } };
    placed.software = "kyrane-ctl 3.0.0";
    Registration unplaced; // no position, no zero point
    unplaced.identity = "12345";
    unplaced.name = "12345";

    ReadingBatch reading;
    reading.identity = "0000042"; // as the photometer says it: the topic's once padded
    reading.recording = "20261215_213000_0042.csv";
    reading.seq = 1'000'000;
    reading.samples.utcMs = { 1'765'834'200'000, 1'765'834'200'020, 1'765'834'200'040 };
    reading.samples.raw = { 75'000, 0, 16'777'215 };
    // 20.85 - 2.5 log10(75000), to the 0.001 the wire carries.
    reading.samples.msas = { 8.662, std::nullopt, std::nullopt };
    ReadingBatch noSky = reading;
    noSky.samples.msas.clear();

    NightChunk night;
    night.identity = "0042";
    night.file = "night é.csv";
    night.sequence = 3;
    night.first = 1'000;
    night.last = true;
    night.id = "0000042";
    night.date = "2026/12/15";
    night.time = "21:30:00";
    night.latitude = "43_30.00000";
    night.longitude = "170_15.00000";
    night.samples = reading.samples;
    // The last chunk with its sequence's figures: as --stats gives them, rounded for the wire;
    // one without a sky has no dark or clear figures.
    NightChunk withFigures = night;
    SequenceStats stats;
    stats.measures = 3;
    stats.msasMin = 8.6621;
    stats.msasMedian = 8.6624;
    stats.msasMax = 21.4;
    stats.hasSky = true;
    stats.dark.count = 2;
    stats.darkMsasMedian = 21.3996;
    stats.hasClear = true;
    stats.nightMeasures = 2;
    stats.nightClear = 1;
    stats.clearDark = 1;
    stats.clearDarkMedian = 21.4;
    stats.clearDarkMode = 21.45;
    stats.clearDarkest = 21.4;
    withFigures.figures = nightFiguresOf(stats);
    NightChunk noSkyFigures = night;
    SequenceStats bare;
    bare.measures = 3;
    noSkyFigures.figures = nightFiguresOf(bare);

    struct Case {
        const char* topic;
        QByteArray payload;
        StationMessage::Kind kind;
    };
    using Kind = StationMessage::Kind;
    const Case cases[] = {
        { "kyrane/v1/0042/register", registrationPayload(placed), Kind::Register },
        { "kyrane/v1/12345/register", registrationPayload(unplaced), Kind::Register },
        { "kyrane/v1/0042/status", statusPayload(true, 1'765'834'200'000), Kind::Status },
        { "kyrane/v1/0042/status", statusPayload(false, 0), Kind::Status },
        { "kyrane/v1/0042/reading", readingPayload(reading), Kind::Reading },
        { "kyrane/v1/0042/reading", readingPayload(noSky), Kind::Reading },
        { "kyrane/v1/0042/night", nightPayload(night), Kind::Night },
        { "kyrane/v1/0042/night", nightPayload(withFigures), Kind::Night },
        { "kyrane/v1/0042/night", nightPayload(noSkyFigures), Kind::Night },
    };
    for (const Case& c : cases) {
        StationMessage m;
        const std::optional<PayloadError> why = readStationMessage(c.topic, c.payload, m);
        ASSERT_FALSE(why) << c.topic << ": " << why->detail;
        EXPECT_EQ(m.kind, c.kind) << c.topic;
        EXPECT_EQ(
            m.identity, std::string(c.topic).substr(10, std::string(c.topic).rfind('/') - 10));
        EXPECT_EQ(writtenAgain(m), c.payload) << c.topic;
    }
    // What the comparison of payloads cannot tell apart.
    StationMessage m;
    ASSERT_FALSE(readStationMessage("kyrane/v1/12345/register", cases[1].payload, m));
    EXPECT_FALSE(m.registration.latitude);
    ASSERT_FALSE(readStationMessage("kyrane/v1/0042/register", cases[0].payload, m));
    ASSERT_EQ(m.registration.zeroPoints.size(), 2u);
    EXPECT_EQ(m.registration.zeroPoints[1].from, 20'500);
    EXPECT_DOUBLE_EQ(m.registration.zeroPoints[1].value, 20.9);
    // The figures as read: the wire's 0.001, nothing where the night has none.
    ASSERT_FALSE(readStationMessage("kyrane/v1/0042/night", cases[7].payload, m));
    ASSERT_TRUE(m.night.figures && m.night.figures->clear);
    EXPECT_EQ(*m.night.figures, *withFigures.figures);
    EXPECT_EQ(m.night.figures->msasMedian, 8.662);
    EXPECT_EQ(m.night.figures->darkMsasMedian, 21.4);
    EXPECT_EQ(m.night.figures->clear->nightClear, 1u);
    ASSERT_FALSE(readStationMessage("kyrane/v1/0042/night", cases[8].payload, m));
    ASSERT_TRUE(m.night.figures);
    EXPECT_FALSE(m.night.figures->clear || m.night.figures->darkMeasures);
    EXPECT_FALSE(m.night.figures->msasMedian);
    StationMessage plain;
    ASSERT_FALSE(readStationMessage("kyrane/v1/0042/night", cases[6].payload, plain));
    EXPECT_FALSE(plain.night.figures);
}

TEST(Payloads, WhatAStationDoesNotSendIsRefusedWithItsReason)
{
    const QByteArray reading =
        R"({"rev":1,"identity":"0042","recording":"r.csv","seq":0,)"
        R"("utc":[1797370200000,1797370200020],"raw":[70000,70001],"msas":null})";
    const QByteArray registration =
        R"({"rev":1,"identity":"0042","name":"","site":"","latitude":45,"longitude":0,)"
        R"("altitude":0,"zone":"UTC","zero_points":[[0,20.5]],"software":""})";
    const QByteArray night =
        R"({"rev":1,"identity":"0042","file":"n.csv","sequence":1,)"
        R"("first":0,"last":true,"header":{"id":"0000042","date":"2026/12/15",)"
        R"("time":"21:30:00","latitude":"","longitude":""},)"
        R"("utc":[1797370200000],"raw":[70000],"msas":null})";
    const auto with = [](QByteArray payload, const char* from, const char* to) {
        return payload.replace(from, to);
    };
    const QByteArray figures = with(night, R"("utc")",
        R"("figures":{"measures":1,"msas_min":21.4,"msas_median":21.4,"msas_max":21.4,)"
        R"("dark_measures":1,"dark_msas_median":21.4,"night_measures":1,"night_clear":1,)"
        R"("clear_dark_measures":1,"clear_dark_msas_median":21.4,"clear_dark_msas_mode":21.45,)"
        R"("clear_msas_darkest":21.4},"utc")");
    QByteArray huge = reading;
    huge.insert(1, R"("pad":")" + QByteArray(MaxPayloadBytes, 'x') + R"(",)");
    using R = PayloadRefusal;
    struct Case {
        const char* topic;
        QByteArray payload;
        PayloadRefusal reason;
    };
    const Case cases[] = {
        { "kyrane/v1/0042/reading", "{\"rev\":1,\"identity\":", R::Malformed },
        { "kyrane/v1/0042/reading", "[1,2,3]", R::Malformed },
        { "kyrane/v1/0042/reading", with(reading, "\"rev\":1,", ""), R::Malformed },
        { "kyrane/v1/0042/reading", with(reading, "\"rev\":1", "\"rev\":2"), R::Version },
        { "kyrane/v1/0042/reading", with(reading, "\"rev\":1", "\"rev\":0"), R::Version },
        { "kyrane/v1/0043/reading", reading, R::Identity },
        { "kyrane/v1/0042/reading", with(reading, "\"0042\"", "\"42a\""), R::Identity },
        { "kyrane/v1/0042/reading", with(reading, "\"0042\"", "42"), R::Malformed },
        { "kyrane/v1/0042/reading", with(reading, "70001", "16777216"), R::Range },
        { "kyrane/v1/0042/reading", with(reading, "70001", "-1"), R::Range },
        { "kyrane/v1/0042/reading", with(reading, "1797370200020", "-5"), R::Range },
        { "kyrane/v1/0042/reading", with(reading, "1797370200020", "946684799999"), R::Range },
        { "kyrane/v1/0042/reading", with(reading, "1797370200020", "1797370200020.5"), R::Range },
        { "kyrane/v1/0042/reading", with(reading, ",70001]", "]"), R::Malformed },
        { "kyrane/v1/0042/reading", with(reading, "null", "[1]"), R::Malformed },
        { "kyrane/v1/0042/reading", with(reading, "\"seq\":0", "\"seq\":-1"), R::Malformed },
        { "kyrane/v1/0042/register", with(registration, "45", "91"), R::Range },
        { "kyrane/v1/0042/register", with(registration, "\"longitude\":0", "\"longitude\":-181"),
            R::Range },
        { "kyrane/v1/0042/register", with(registration, "\"altitude\":0", "\"altitude\":10001"),
            R::Range },
        { "kyrane/v1/0042/register", with(registration, "20.5", "31"), R::Range },
        { "kyrane/v1/0042/register", with(registration, "[0,20.5]", "[0]"), R::Malformed },
        { "kyrane/v1/0042/register", with(registration, "\"UTC\"", "\"\""), R::Malformed },
        { "kyrane/v1/0042/night", with(night, "\"sequence\":1", "\"sequence\":0"), R::Malformed },
        { "kyrane/v1/0042/night", with(night, "\"last\":true", "\"last\":1"), R::Malformed },
        { "kyrane/v1/0042/night", with(night, "\"time\":\"21:30:00\",", ""), R::Malformed },
        { "kyrane/v1/0042/register", with(registration, "\"UTC\"", "\"Europe/Pariss\""), R::Range },
        { "kyrane/v1/0042/night", with(figures, "\"last\":true", "\"last\":false"), R::Malformed },
        { "kyrane/v1/0042/night", with(figures, "\"measures\":1,", ""), R::Range },
        { "kyrane/v1/0042/night", with(figures, "\"night_clear\":1", "\"night_clear\":2"),
            R::Range },
        { "kyrane/v1/0042/night", with(figures, "\"night_clear\":1,", ""), R::Malformed },
        { "kyrane/v1/0042/night", with(figures, "\"dark_measures\":1", "\"dark_measures\":2"),
            R::Range },
        { "kyrane/v1/0042/night", with(figures, "\"msas_median\":21.4", "\"msas_median\":\"21\""),
            R::Range },
        { "kyrane/v1/0042/night", with(figures, "{\"measures\"", "[{\"measures\""), R::Malformed },
        { "kyrane/v1/0042/night",
            with(with(with(figures, "\"night_measures\":1,", ""), "\"night_clear\":1,", ""),
                "\"clear_dark_measures\":1,", ""),
            R::Malformed },
        { "kyrane/v1/0042/status", R"({"rev":1,"since":0})", R::Malformed },
        { "kyrane/v1/0042/reading", huge, R::TooLarge },
        { "kyrane/v2/0042/reading", reading, R::Topic },
        { "kyrane/v1/0042/bogus", reading, R::Topic }, { "kyrane/v1/probe/ready", "{}", R::Topic },
        { "kyrane/v1/0042", reading, R::Topic },
        { "kyrane/v1/0042/reading/more", reading, R::Topic },
        { "kyrane/v1//reading", with(reading, "\"0042\"", "\"\""), R::Topic },
        { "kyrane/v1/00042/reading", reading, R::Topic }, // a topic carries the padded form
    };
    for (const Case& c : cases) {
        StationMessage m;
        const std::optional<PayloadError> why = readStationMessage(c.topic, c.payload, m);
        ASSERT_TRUE(why) << c.topic << " " << c.payload.left(200).toStdString();
        EXPECT_EQ(refusalName(why->reason), std::string(refusalName(c.reason)))
            << c.topic << " " << c.payload.left(200).toStdString() << ": " << why->detail;
        EXPECT_FALSE(why->detail.empty());
    }
    StationMessage m;
    EXPECT_FALSE(readStationMessage("kyrane/v1/0042/reading", reading, m));
    EXPECT_FALSE(readStationMessage("kyrane/v1/0042/register", registration, m));
    EXPECT_FALSE(readStationMessage("kyrane/v1/0042/night", night, m));
    EXPECT_FALSE(readStationMessage("kyrane/v1/0042/night", figures, m));
}

TEST(Subscription, ARefusedOrDowngradedGrantIsAProblemNamingTheTopic)
{
    struct Case {
        int asked, granted;
        const char* says; // nullptr: no problem
    };
    const Case cases[] = {
        { 1, 1, nullptr }, { 1, 2, nullptr }, { 0, 0, nullptr },
        { 1, 0, "the broker granted QoS 0 to the subscription to kyrane/v1/+/+, not the 1 asked" },
        { 1, 0x80, "the broker refused the subscription to kyrane/v1/+/+" },
        { 0, 0x87, "the broker refused the subscription to kyrane/v1/+/+" }, // MQTT 5's reasons
    };
    for (const Case& c : cases) {
        const std::optional<std::string> problem =
            subscriptionProblem("kyrane/v1/+/+", c.asked, c.granted);
        EXPECT_EQ(problem.value_or("none"), c.says ? c.says : "none") << c.asked << c.granted;
    }
}

} // namespace
} // namespace kyrane::testing
