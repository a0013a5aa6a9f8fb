// The parts of network/ that need no broker: broker URLs, credentials files, the feed that reads
// recordings from an offset, and the payloads.

#include "credentials.h"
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
    b.identity = topicIdentity("0000042");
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

    EXPECT_EQ(stationTopic(topicIdentity("42"), "reading"), "kyrane/v1/0042/reading");
    EXPECT_EQ(topicIdentity("12345"), "12345");
    EXPECT_EQ(topicIdentity("0"), "0000");
    EXPECT_EQ(topicIdentity("4a"), "");
    EXPECT_EQ(topicIdentity("12345678"), "");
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

} // namespace
} // namespace kyrane::testing
