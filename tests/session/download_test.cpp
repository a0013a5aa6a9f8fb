#include "session_support.h"

namespace kyrane::testing {
namespace {

// A memory image of `records` generated records (whole sequences cut to size), as a file.
QString memoryFile(const QTemporaryDir& dir, int records)
{
    std::string image = emu::generateMemory(3, 1000, 5);
    image.resize(static_cast<std::size_t>(records) * 8);
    const QString path = dir.filePath("memory-image.bin");
    EXPECT_TRUE(writeFile(path, QByteArray::fromStdString(image)));
    return path;
}

struct DownloadCase {
    const char* name;
    int records; // memory image size in records; 0: the generated default (3,000)
    int reportedOffset; // records announced beyond the memory's
    bool endBytes; // 9A 9B 9C as light values in memory
    bool split; // the line cuts everything in random pieces
    double monitoringRate; // > 0: monitoring runs when "Download" is asked
    SessionError error; // the expected end
    int extraPackets = 0; // packets of erased memory sent after the memory
    bool garbleCount = false; // a letter in the record count
};

class DownloadIntegrity : public SessionFixture,
                          public ::testing::WithParamInterface<DownloadCase> { };

// The file is the photometer's memory byte for byte, or it is not written at all and the
// result says why with the figures.
TEST_P(DownloadIntegrity, TheFileIsTheMemoryOrIsNotWritten)
{
    const DownloadCase& c = GetParam();
    emu::EmulatorOptions options;
    if (c.records > 0)
        options.memoryFile = memoryFile(dir, c.records).toStdString();
    options.endBytesInPackets = c.endBytes;
    options.splitRandom = c.split;
    options.extraPackets = c.extraPackets;
    options.garbleRecordCount = c.garbleCount;
    if (c.monitoringRate > 0)
        options.monitoringRate = c.monitoringRate;
    if (c.reportedOffset != 0)
        options.reportedRecords = (c.records > 0 ? c.records : 3000) + c.reportedOffset;
    connect(options);
    // Long enough that a loaded machine (or an emulated one) never stalls a whole download;
    // only FewerThanAnnounced waits it out.
    session->setTimeLimits(PhotometerSession::AnswerTimeoutMs, 3000);
    // A file already there is replaced only by a complete download.
    const QString target = dir.filePath("night.dat");
    ASSERT_TRUE(writeFile(target, "older night"));

    const int rounds = c.monitoringRate > 0 ? 3 : 1;
    for (int round = 0; round < rounds; ++round) {
        if (c.monitoringRate > 0) {
            ASSERT_EQ(session->startMonitoring(), SessionError::None);
            ASSERT_TRUE(waitFor([&] { return samples.size() >= 200u * (round + 1); }));
        }
        const DownloadResult r = downloadTo("night.dat");
        EXPECT_EQ(r.error, c.error) << r.message.toStdString();
        EXPECT_EQ(r.expectedBytes, 8 * qint64(session->recordCount()));
        if (c.error == SessionError::None) {
            EXPECT_TRUE(r.message.isEmpty());
            EXPECT_EQ(r.receivedBytes, memory().size());
            EXPECT_TRUE(readFile(target) == memory()) << readFile(target).size();
        } else {
            EXPECT_TRUE(r.message.contains(QLocale(QLocale::English).toString(r.receivedBytes)))
                << r.message.toStdString();
            EXPECT_EQ(readFile(target), "older night");
        }
        EXPECT_EQ(session->state(), SessionState::Ready);
    }
    EXPECT_EQ(session->refusal(SessionOperation::Download), SessionError::None);
}

INSTANTIATE_TEST_SUITE_P(Cases, DownloadIntegrity,
    ::testing::Values(
        // A light value of 10,132,380 is 9A 9B 9C: it used to cost the last 100 records.
        DownloadCase { "EndBytesAsData", 0, 0, true, false, 0, SessionError::None },
        DownloadCase { "EndBytesAsDataInPieces", 0, 0, true, true, 0, SessionError::None },
        // 2,982 records: 30 packets, the last one short; 100 records used to be lost.
        DownloadCase {
            "CountNotAMultipleOfAHundred", 2982, 0, false, false, 0, SessionError::None },
        DownloadCase { "FewerThanOnePacket", 42, 0, true, false, 0, SessionError::None },
        // Monitoring at 2,304 frames/s: frames still on the line used to start the image.
        DownloadCase { "WhileMonitoringRuns", 0, 0, false, false, 2304, SessionError::None },
        // More bytes than announced: reported, not written.
        DownloadCase {
            "MoreThanAnnounced", 2982, -3, false, false, 0, SessionError::DownloadIncomplete },
        // Fewer: the line goes quiet; the download stalls instead of waiting forever.
        DownloadCase {
            "FewerThanAnnounced", 2982, 100, false, false, 0, SessionError::DownloadStalled },
        // A count lower than the memory holds by whole packets: the photometer keeps sending
        // after the last announced byte (the image used to be written short).
        DownloadCase { "WholePacketsBeyondTheCount", 0, -100, false, false, 0,
            SessionError::DownloadIncomplete },
        DownloadCase { "ErasedPacketAfterTheMemory", 0, 0, false, true, 0,
            SessionError::DownloadIncomplete, 1 },
        // A count that is not seven digits used to read as an empty memory, written as an empty
        // file over the older one.
        DownloadCase {
            "GarbledRecordCount", 0, 0, false, false, 0, SessionError::BadParameters, 0, true }),
    [](const auto& testInfo) { return std::string(testInfo.param.name); });

TEST_F(SessionFixture, ACutLineEndsTheDownloadWithoutAFile)
{
    emu::EmulatorOptions options;
    options.unplugAfterBytes = 100 + 5000; // the handshake, then part of the memory
    connect(options);
    const DownloadResult r = downloadTo("cut.dat");
    EXPECT_EQ(r.error, SessionError::PortLost);
    EXPECT_FALSE(QFile::exists(dir.filePath("cut.dat")));
    EXPECT_EQ(session->state(), SessionState::Disconnected);
}

TEST_F(SessionFixture, AFileThatCannotBeWrittenIsReportedAsSuch)
{
    connect();
    const DownloadResult r = downloadTo("no-such-folder/x.dat");
    EXPECT_EQ(r.error, SessionError::FileWrite);
    EXPECT_TRUE(r.message.startsWith("Download failed")) << r.message.toStdString();
    EXPECT_EQ(session->state(), SessionState::Ready);
    EXPECT_FALSE(session->downloadedSinceErase());
}

// An empty memory gives an empty new file, and never empties a file already there.
TEST_F(SessionFixture, AnEmptyMemoryGivesAnEmptyFileButNeverEmptiesOne)
{
    connect();
    ASSERT_EQ(session->erase(), SessionError::None);
    ASSERT_TRUE(waitFor([&] { return erased == 1 && session->state() == SessionState::Ready; }));
    const DownloadResult r = downloadTo("empty.dat");
    EXPECT_TRUE(r.ok()) << r.message.toStdString();
    EXPECT_TRUE(QFile::exists(dir.filePath("empty.dat")));
    EXPECT_EQ(readFile(dir.filePath("empty.dat")).size(), 0);
    EXPECT_EQ(session->download(""), SessionError::NoFileName);

    ASSERT_TRUE(writeFile(dir.filePath("night.dat"), "older night"));
    const DownloadResult kept = downloadTo("night.dat");
    EXPECT_EQ(kept.error, SessionError::EmptyMemory);
    EXPECT_EQ(kept.message,
        QStringLiteral("The photometer's memory is empty: %1 was left as it was")
            .arg(QDir::toNativeSeparators(dir.filePath("night.dat"))));
    EXPECT_EQ(readFile(dir.filePath("night.dat")), "older night");
    EXPECT_EQ(session->state(), SessionState::Ready);
}

} // namespace
} // namespace kyrane::testing
