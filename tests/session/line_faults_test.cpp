// The line misbehaving under the session: the adapter pulled out at every stage, and line noise
// in place of each reply. (Replies in tiny pieces and end bytes inside the data are in the
// download and monitoring tables.)

#include "line_bytes.h"
#include "session_support.h"

#include <QDir>
#include <QSerialPort>
#include <algorithm>

namespace kyrane::testing {
namespace {

using S = SessionState;

/// Runs the event loop for `ms`: for checks that nothing happens meanwhile.
void runEventsFor(int ms)
{
    waitFor([] { return false; }, ms);
}

long commandCount(const emu::Emulator& emulator, const std::string& command)
{
    const auto all = emulator.commands();
    return std::count(all.begin(), all.end(), command);
}

/// Where the adapter is pulled out.
enum class Stage {
    Handshake, // after `cutAfter` bytes of the handshake's replies
    AfterConnectionRequest, // once "$#%" is in, before its reply is read
    Monitoring, // free-running monitoring, after 2,000 samples
    Download, // after `cutAfter` bytes, inside the memory's packets
};

struct HangUpCase {
    const char* name;
    Stage stage;
    std::int64_t cutAfter = -1; // bytes the photometer sends before it hangs up (-1: by hand)
};

class HangUps : public SessionFixture, public ::testing::WithParamInterface<HangUpCase> {
protected:
    /// Counts what the session and its port report from now on.
    void watchPort()
    {
        QObject::connect(session.get(), &PhotometerSession::lost, [this] { ++losses; });
        QObject::connect(session->port(), &TSerialPort::OnRxData, [this] { ++frames; });
        QObject::connect(&session->port()->port(), &QSerialPort::errorOccurred,
            [this](QSerialPort::SerialPortError e) {
                if (e != QSerialPort::NoError)
                    ++portErrors;
            });
    }

    int losses = 0, frames = 0, portErrors = 0;
};

// The loss is reported once, the session is back to not connected on a half reply as on a
// whole one, the closed port stays quiet (no frames, no error loop), nothing is written as if a
// download were complete, and after a replug a new connection works.
TEST_P(HangUps, AreReportedOnceAndANewConnectionWorks)
{
    const HangUpCase& c = GetParam();
    emu::EmulatorOptions options;
    options.unplugAfterBytes = c.cutAfter;
    if (c.stage == Stage::Monitoring)
        options.monitoringRate = 0; // as fast as the session reads
    start(options);
    watchPort();
    const QString path = dir.filePath("memory.dat");
    ASSERT_EQ(
        session->connectTo(QString::fromStdString(emulator->devicePath())), SessionError::None);
    switch (c.stage) {
    case Stage::Handshake:
        break;
    case Stage::AfterConnectionRequest:
        ASSERT_TRUE(waitFor([&] { return emulator->waitForCommand("$#%", 0); }));
        emulator->unplug();
        break;
    case Stage::Monitoring:
        ASSERT_TRUE(waitFor([&] { return session->state() == S::Ready; }));
        ASSERT_EQ(session->startMonitoring(), SessionError::None);
        ASSERT_TRUE(waitFor([&] { return samples.size() >= 2000; }));
        emulator->unplug();
        break;
    case Stage::Download:
        ASSERT_TRUE(waitFor([&] { return session->state() == S::Ready; }));
        ASSERT_GT(emulator->recordCount() / 100, 6);
        ASSERT_TRUE(writeFile(path, "the previous download"));
        ASSERT_EQ(session->download(path), SessionError::None);
        break;
    }

    ASSERT_TRUE(waitFor([&] { return losses > 0; })) << "the hang-up was not noticed";
    if (c.cutAfter >= 0) {
        EXPECT_EQ(emulator->bytesSent(), static_cast<std::uint64_t>(c.cutAfter));
    }
    EXPECT_EQ(session->state(), S::Disconnected);
    EXPECT_FALSE(session->port()->Active());
    EXPECT_FALSE(session->isIdentified());
    const int framesThen = frames, errorsThen = portErrors;
    const std::size_t samplesThen = samples.size(), statesThen = states.size();
    runEventsFor(200);
    EXPECT_EQ(losses, 1);
    EXPECT_EQ(frames, framesThen) << "frames after the port was lost";
    EXPECT_EQ(portErrors, errorsThen) << "the closed port kept reporting errors";
    EXPECT_EQ(samples.size(), samplesThen);
    EXPECT_EQ(states.size(), statesThen);

    switch (c.stage) {
    case Stage::Handshake:
        EXPECT_TRUE(replies.empty()); // never a parameters reply from half of one
        break;
    case Stage::AfterConnectionRequest:
        // The identity request the session still had scheduled goes nowhere.
        EXPECT_TRUE(replies.empty());
        EXPECT_EQ(commandCount(*emulator, "$I?%"), 0);
        break;
    case Stage::Monitoring:
        break;
    case Stage::Download:
        ASSERT_EQ(results.size(), 1u);
        EXPECT_EQ(results[0].error, SessionError::PortLost);
        EXPECT_EQ(readFile(path), "the previous download");
        EXPECT_EQ(
            QDir(dir.path()).entryList(QDir::NoDotAndDotDot | QDir::AllEntries | QDir::Hidden),
            QStringList { "memory.dat" });
        break;
    }

    std::string error;
    ASSERT_TRUE(emulator->replug(&error)) << error;
    ASSERT_EQ(
        session->connectTo(QString::fromStdString(emulator->devicePath())), SessionError::None);
    ASSERT_TRUE(waitFor([&] { return session->state() == S::Ready; }))
        << stateName(session->state());
    EXPECT_EQ(session->identity(), "0042");
    EXPECT_EQ(session->recordCount(), emulator->recordCount());
    if (c.stage == Stage::Download) {
        EXPECT_TRUE(downloadTo("memory.dat").ok());
        EXPECT_EQ(readFile(path), memory());
    }
    if (c.stage == Stage::Monitoring) {
        ASSERT_EQ(session->startMonitoring(), SessionError::None);
        EXPECT_TRUE(waitFor([&] { return samples.size() >= samplesThen + 100; }));
    }
}

INSTANTIATE_TEST_SUITE_P(LineFaults, HangUps,
    ::testing::Values(HangUpCase { "InsideTheConnectionReply", Stage::Handshake, 2 },
        HangUpCase { "InsideTheIdentityReply", Stage::Handshake, ConnectionReplyBytes + 6 },
        HangUpCase { "InsideTheParametersReply", Stage::Handshake,
            ConnectionReplyBytes + IdentityReplyBytes + 20 },
        HangUpCase { "RightAfterTheConnectionRequest", Stage::AfterConnectionRequest },
        HangUpCase { "DuringFreeRunningMonitoring", Stage::Monitoring },
        HangUpCase { "InsideTheSixthPacket", Stage::Download,
            HandshakeBytes + 5 * DownloadPacketBytes + 400 }),
    [](const auto& testInfo) { return std::string(testInfo.param.name); });

/// The reply that line noise replaces.
enum class Reply { Identity, Parameters, EraseAcknowledgement };

struct NoiseCase {
    const char* name;
    Reply reply;
    SessionError unreadable; // when the noise holds a "%": a frame that is not the reply
};

class Noise : public SessionFixture, public ::testing::WithParamInterface<NoiseCase> { };

// Noise in place of a reply is never taken for it: a frame that completes is said at once as
// what it is, noise without "%" is no answer once the time limit is up; the figures are not
// touched, and with a clean line the same request succeeds.
TEST_P(Noise, IsNeverTakenForTheReply)
{
    const NoiseCase& c = GetParam();
    std::string noise;
    std::int32_t counted = 0; // records before the erase
    switch (c.reply) {
    case Reply::Identity:
        start();
        ASSERT_EQ(
            session->connectTo(QString::fromStdString(emulator->devicePath())), SessionError::None);
        // Garbled from the connection reply read to the identity reply sent.
        ASSERT_TRUE(waitFor([&] { return session->state() == S::AwaitingIdentity; }));
        emulator->setGarble(true);
        ASSERT_TRUE(waitFor([&] { return emulator->waitForCommand("$I?%", 0); }));
        emulator->setGarble(false);
        noise = emulator->lastReply();
        ASSERT_EQ(noise.size(), 12u);
        ASSERT_NE(noise, "$I1704-0042%");
        ASSERT_TRUE(waitFor([&] { return !failures.empty(); }, 6000));
        EXPECT_TRUE(session->identity().isEmpty());
        EXPECT_EQ(session->state(), S::Disconnected);
        EXPECT_TRUE(waitFor([&] { return !session->port()->Active(); }));
        break;
    case Reply::Parameters:
        start();
        ASSERT_EQ(
            session->connectTo(QString::fromStdString(emulator->devicePath())), SessionError::None);
        ASSERT_TRUE(waitFor([&] { return emulator->waitForCommand("$I?%", 0); }));
        emulator->setGarble(true);
        ASSERT_TRUE(waitFor([&] { return emulator->waitForCommand("$P?%", 0); }));
        emulator->setGarble(false);
        noise = emulator->lastReply();
        // The session goes on without the figures.
        ASSERT_TRUE(waitFor([&] { return session->state() == S::Ready; }, 6000));
        EXPECT_EQ(session->identity(), "0042");
        EXPECT_EQ(session->recordCount(), 0);
        EXPECT_TRUE(session->port()->Active());
        EXPECT_TRUE(std::none_of(
            replies.begin(), replies.end(), [](const ParametersReply& r) { return r.ok(); }));
        break;
    case Reply::EraseAcknowledgement:
        connect();
        counted = session->recordCount();
        ASSERT_GT(counted, 0);
        session->setTimeLimits(1000, PhotometerSession::DownloadStallMs);
        emulator->setGarble(true);
        ASSERT_EQ(session->erase(), SessionError::None);
        ASSERT_TRUE(waitFor([&] { return emulator->waitForCommand("$E%", 0); }));
        emulator->setGarble(false);
        noise = emulator->lastReply();
        ASSERT_TRUE(waitFor([&] { return !failures.empty() && session->state() == S::Ready; }));
        EXPECT_EQ(erased, 0);
        // The photometer did empty its memory; only an acknowledgement makes that known.
        EXPECT_EQ(session->recordCount(), counted);
        break;
    }
    const bool framed = noise.find('%') != std::string::npos;
    ASSERT_FALSE(failures.empty());
    EXPECT_EQ(failures[0], framed ? c.unreadable : SessionError::NoAnswer) << noise;

    // A clean line: the same request succeeds.
    switch (c.reply) {
    case Reply::Identity:
        ASSERT_EQ(
            session->connectTo(QString::fromStdString(emulator->devicePath())), SessionError::None);
        ASSERT_TRUE(waitFor([&] { return session->state() == S::Ready; }));
        EXPECT_EQ(session->identity(), "0042");
        break;
    case Reply::Parameters: // the download reads them first
        EXPECT_TRUE(downloadTo("after-noise.dat").ok());
        EXPECT_EQ(readFile(dir.filePath("after-noise.dat")), memory());
        EXPECT_EQ(session->recordCount(), emulator->recordCount());
        break;
    case Reply::EraseAcknowledgement:
        ASSERT_EQ(session->erase(), SessionError::None);
        ASSERT_TRUE(waitFor([&] { return erased == 1 && session->state() == S::Ready; }));
        EXPECT_EQ(session->recordCount(), 0);
        break;
    }
}

INSTANTIATE_TEST_SUITE_P(LineFaults, Noise,
    ::testing::Values(
        NoiseCase { "IdentityReply", Reply::Identity, SessionError::BadIdentityReply },
        NoiseCase { "ParametersReply", Reply::Parameters, SessionError::BadParameters },
        NoiseCase {
            "EraseAcknowledgement", Reply::EraseAcknowledgement, SessionError::EraseRefused }),
    [](const auto& testInfo) { return std::string(testInfo.param.name); });

} // namespace
} // namespace kyrane::testing
