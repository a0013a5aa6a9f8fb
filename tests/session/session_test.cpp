/*
 * Drives the session through handshake, monitoring, download and erase, and through ways in which
 * these fail or are refused. Most tests set emulator options, start an operation and then wait for
 * what the fixture recorded, because a call returning None only means that the operation began.
 * Results are checked at both ends where it matters: states and errors in the session, commands
 * received in the emulator. The last test needs no photometer and compares message texts only.
 */
#include "session_support.h"

#include <QElapsedTimer>
#include <algorithm>

namespace kyrane::testing {
namespace {

using S = SessionState;

TEST_F(SessionFixture, HandshakeReadsIdentityAndParametersEachStateWithItsEndString)
{
    emu::EmulatorOptions options;
    options.identity = "0007";
    connect(options);
    EXPECT_EQ(session->identity(), "0007");
    EXPECT_EQ(session->recordCount(), emulator->recordCount());
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_TRUE(replies[0].ok());
    // The whole list is compared, so a repeated, extra or misplaced state in the handshake fails
    // as well.
    EXPECT_EQ(states,
        (std::vector<S> { S::Opening, S::AwaitingConnection, S::AwaitingIdentity,
            S::AwaitingParameters, S::Ready }));
    EXPECT_EQ(emulator->commands(), (std::vector<std::string> { "$#%", "$I?%", "$P?%" }));

    // Through monitoring, its stop, a download and an erase: every state its own end string.
    ASSERT_EQ(session->startMonitoring(), SessionError::None);
    ASSERT_TRUE(waitFor([&] { return samples.size() >= 5; }));
    ASSERT_EQ(session->stopMonitoring(), SessionError::None);
    ASSERT_TRUE(waitFor([&] { return session->state() == S::Ready; }));
    EXPECT_TRUE(downloadTo("m.dat").ok());
    ASSERT_EQ(session->erase(), SessionError::None);
    // The parameters are read again after the acknowledgement, so erased can be 1 while the
    // session is still busy; the wait asks for both.
    ASSERT_TRUE(waitFor([&] { return erased == 1 && session->state() == S::Ready; }));
    // From here on only the presence of each state is checked, not the order.
    for (const S s : { S::Monitoring, S::Draining, S::DownloadCount, S::Downloading, S::Erasing })
        EXPECT_NE(std::find(states.begin(), states.end(), s), states.end()) << stateName(s);
    EXPECT_TRUE(std::all_of(ends.begin(), ends.end(), [](bool b) { return b; }));
    EXPECT_TRUE(failures.empty());
}

// A silent or garbled photometer ends the attempt after the time limit with the port closed,
// and a new attempt starts afresh (it used to leave "Connection in progress..." forever).
TEST_F(SessionFixture, NoReadableAnswerEndsTheAttemptAndANewOneWorks)
{
    emu::EmulatorOptions options;
    options.garble = true;
    start(options);
    // Set before connectTo() so that the 500 ms limit governs this attempt; the wait of 5000 ms
    // below leaves ten times that.
    session->setTimeLimits(500, 10000);
    const QString device = QString::fromStdString(emulator->devicePath());
    ASSERT_EQ(session->connectTo(device), SessionError::None);
    // The second call is refused while the first attempt is pending, and that attempt must still
    // run to its own NoAnswer.
    EXPECT_EQ(session->connectTo(device), SessionError::Connecting);
    ASSERT_TRUE(waitFor([&] { return !failures.empty(); }, 5000));
    EXPECT_EQ(failures[0], SessionError::NoAnswer);
    EXPECT_EQ(session->state(), S::Disconnected);
    EXPECT_FALSE(session->port()->Active());

    // Session, emulator and device path stay the same and only the garbling ends, so reaching
    // Ready shows that the failed attempt left nothing in the way.
    emulator->setGarble(false);
    ASSERT_EQ(session->connectTo(device), SessionError::None);
    ASSERT_TRUE(waitFor([&] { return session->state() == S::Ready; }));
    EXPECT_EQ(session->identity(), "0042");
}

TEST_F(SessionFixture, ASilentPhotometerGetsThreeSecondsThenTheAttemptEnds)
{
    emu::EmulatorOptions options;
    options.silent = true;
    start(options);
    QElapsedTimer clock;
    // Started before connectTo(), so the elapsed time covers the whole limit. Giving up too early
    // fails the lower bound below, and giving up after 6000 ms fails the wait.
    clock.start();
    ASSERT_EQ(
        session->connectTo(QString::fromStdString(emulator->devicePath())), SessionError::None);
    ASSERT_TRUE(waitFor([&] { return !failures.empty(); }, 6000));
    EXPECT_EQ(failures[0], SessionError::NoAnswer);
    EXPECT_GE(clock.elapsed(), PhotometerSession::AnswerTimeoutMs);
    EXPECT_FALSE(session->port()->Active());
    // None means that a new Connect would be accepted.
    EXPECT_EQ(session->refusal(SessionOperation::Connect), SessionError::None);
}

// Operations that would overlap are refused with a reason, and nothing reaches the photometer.
TEST_F(SessionFixture, OverlappingOperationsAreRefusedWithAReason)
{
    emu::EmulatorOptions options;
    options.pace = true; // 24,000 bytes take about a second
    connect(options);
    EXPECT_EQ(session->connectTo("x"), SessionError::AlreadyConnected);
    EXPECT_EQ(session->stopMonitoring(), SessionError::NotConnected);

    ASSERT_EQ(session->startMonitoring(), SessionError::None);
    EXPECT_EQ(session->startMonitoring(), SessionError::MonitoringRunning);
    EXPECT_EQ(session->erase(), SessionError::MonitoringRunning);
    ASSERT_EQ(session->stopMonitoring(), SessionError::None);
    // stopMonitoring() returns before the stop is complete, and until the session is Ready again a
    // new start gets a reason of its own.
    EXPECT_EQ(session->startMonitoring(), SessionError::StoppingMonitoring);
    ASSERT_TRUE(waitFor([&] { return session->state() == S::Ready; }));

    ASSERT_EQ(session->download(dir.filePath("a.dat")), SessionError::None);
    // A download passes through DownloadCount first. Waiting for Downloading places the calls
    // below inside the paced transfer, where each must give the same reason.
    ASSERT_TRUE(waitFor([&] { return session->state() == S::Downloading; }));
    EXPECT_EQ(session->download(dir.filePath("b.dat")), SessionError::DownloadRunning);
    EXPECT_EQ(session->erase(), SessionError::DownloadRunning);
    EXPECT_EQ(session->startMonitoring(), SessionError::DownloadRunning);
    EXPECT_EQ(session->writeSequence(SequenceSettings {}), SessionError::DownloadRunning);
    EXPECT_EQ(session->writeIdentity("5"), SessionError::DownloadRunning);
    for (const SessionOperation op : { SessionOperation::Download, SessionOperation::Erase,
             SessionOperation::StartMonitoring, SessionOperation::WriteSequence })
        EXPECT_EQ(session->refusal(op), SessionError::DownloadRunning);
    EXPECT_FALSE(describe(SessionError::DownloadRunning).isEmpty());

    ASSERT_TRUE(waitFor([&] { return !results.empty(); }, 20000));
    EXPECT_TRUE(results[0].ok()) << results[0].message.toStdString();
    EXPECT_EQ(readFile(dir.filePath("a.dat")), memory());
    EXPECT_FALSE(QFile::exists(dir.filePath("b.dat")));
    const auto commands = emulator->commands();
    // These counts show that the refused calls sent nothing: one "$D%" for a.dat, no "$E%", and
    // one "$A%" for the single monitoring run.
    EXPECT_EQ(std::count(commands.begin(), commands.end(), "$D%"), 1);
    EXPECT_EQ(std::count(commands.begin(), commands.end(), "$E%"), 0);
    EXPECT_EQ(std::count(commands.begin(), commands.end(), "$A%"), 1);
}

// FC FD inside a stamp or value cut a frame in two; joined back, every frame is a sample.
TEST_F(SessionFixture, MonitoringFramesHoldingFcFdAreJoinedBackNotDropped)
{
    emu::EmulatorOptions options;
    options.monitoringRate = 0;
    options.endBytesInStream = true;
    connect(options);
    ASSERT_EQ(session->startMonitoring(), SessionError::None);
    ASSERT_TRUE(waitFor([&] { return samples.size() >= 2000; }));
    // Stopped at the emulator, not through the session, so the session stays in monitoring and
    // takes in what is still on the line. Once the emulator is quiet, its frame count is final and
    // can be compared exactly.
    emulator->stopMonitoring();
    ASSERT_TRUE(waitFor([&] { return emulator->monitoringQuiet(); }));
    ASSERT_TRUE(waitFor([&] { return samples.size() == emulator->monitoringFramesSent(); }))
        << samples.size() << " samples for " << emulator->monitoringFramesSent() << " frames";
    int carrying = 0;
    for (std::size_t i = 1; i < samples.size(); ++i) {
        EXPECT_GT(samples[i].timeStamp, samples[i - 1].timeStamp) << i;
        // Looks for FC FD in the upper or lower two bytes of a three-byte value: 0xFCFD12 >> 8 and
        // 0x12FCFD & 0xFFFF both give 0xFCFD.
        if ((samples[i].value >> 8) == 0xFCFD || (samples[i].value & 0xFFFF) == 0xFCFD)
            ++carrying;
    }
    // Guards against a stream that hardly tests the joining: with 2000 samples, at least 666
    // values must carry the pair. Pairs inside time stamps are not counted.
    EXPECT_GE(carrying, static_cast<int>(samples.size() / 3));
    EXPECT_GT(session->monitoringJoins(), 0u);
}

// After "#OK" the parameters are read again: the emptied memory shows at once.
TEST_F(SessionFixture, EraseReadsTheParametersAgain)
{
    connect();
    ASSERT_GT(session->recordCount(), 0);
    EXPECT_TRUE(downloadTo("before.dat").ok());
    EXPECT_TRUE(session->downloadedSinceErase());
    ASSERT_EQ(session->erase(), SessionError::None);
    EXPECT_EQ(session->download(dir.filePath("x.dat")), SessionError::EraseRunning);
    // The handshake gives the first reply, the download the second, and the erase the third.
    ASSERT_TRUE(waitFor([&] { return replies.size() == 3 && session->state() == S::Ready; }));
    EXPECT_EQ(erased, 1);
    EXPECT_EQ(session->recordCount(), 0);
    EXPECT_FALSE(session->downloadedSinceErase());
}

TEST_F(SessionFixture, AnUnpluggedAdapterEndsTheSession)
{
    connect();
    QString reason;
    // The fixture does not record this signal, so the test listens for it itself.
    QObject::connect(
        session.get(), &PhotometerSession::lost, [&](const QString& r) { reason = r; });
    emulator->unplug();
    ASSERT_TRUE(waitFor([&] { return !reason.isEmpty(); }));
    // Named for what happened, not by the port library's stale "Inappropriate ioctl".
    EXPECT_EQ(reason, QString::fromLatin1(HangUpReason));
    EXPECT_EQ(session->state(), S::Disconnected);
    EXPECT_EQ(session->startMonitoring(), SessionError::NotConnected);
}

// Noise in place of the identity reply never names a station: the attempt ends at once.
TEST_F(SessionFixture, AnIdentityReplyThatIsNotOneEndsTheAttempt)
{
    emu::EmulatorOptions options;
    options.identity = "00a2"; // "$I1704-00a2"
    start(options);
    QString detail;
    // The fixture's handler keeps only the error code; this second one collects the detail text.
    QObject::connect(session.get(), &PhotometerSession::failed,
        [&](SessionError, const QString& d) { detail = d; });
    ASSERT_EQ(
        session->connectTo(QString::fromStdString(emulator->devicePath())), SessionError::None);
    ASSERT_TRUE(waitFor([&] { return !failures.empty(); }));
    EXPECT_EQ(failures, std::vector<SessionError> { SessionError::BadIdentityReply });
    EXPECT_EQ(describe(failures[0], detail),
        QStringLiteral("Unreadable identity reply: \"$I1704-00a2\""));
    EXPECT_TRUE(session->identity().isEmpty());
    EXPECT_EQ(session->state(), S::Disconnected);
    // The photometer is told before the line closes.
    EXPECT_TRUE(waitFor([&] { return !session->port()->Active(); }));
    ASSERT_TRUE(emulator->waitForCommand("$Q%", 2000));
    // There is no "$P?%" in the list: the handshake stopped at the identity reply.
    EXPECT_EQ(emulator->commands(), (std::vector<std::string> { "$#%", "$I?%", "$Q%" }));
}

struct EraseCase {
    // Becomes part of the test's name, where GoogleTest accepts only letters, digits and
    // underscores.
    const char* name;
    std::string reply; // the photometer's answer to "$E%"
    bool keepsMemory;
    SessionError failure; // None: the erase succeeded
    QString detail;
};

// SessionFixture derives from plain Test, so the parameter comes in through a second base class.
class EraseAnswers : public SessionFixture, public ::testing::WithParamInterface<EraseCase> { };

// Only "#OK" is an acknowledgement, and only an emptied memory is an erase. Anything else is
// said at once (it used to wait 10 s and report "No answer"), with what the photometer sent.
TEST_P(EraseAnswers, OnlyAnEmptiedMemoryIsAnErase)
{
    const EraseCase& c = GetParam();
    emu::EmulatorOptions options;
    options.eraseReply = c.reply;
    options.eraseKeepsMemory = c.keepsMemory;
    connect(options);
    const std::int32_t records = session->recordCount();
    ASSERT_GT(records, 0);
    QString detail;
    QObject::connect(session.get(), &PhotometerSession::failed,
        [&](SessionError, const QString& d) { detail = d; });
    QElapsedTimer clock;
    clock.start();
    ASSERT_EQ(session->erase(), SessionError::None);
    // Ready alone does not tell how the erase ended. Either a failure was reported, or a second
    // parameters reply followed the one from the handshake.
    const auto settled = [&] {
        return session->state() == S::Ready && (!failures.empty() || replies.size() == 2);
    };
    ASSERT_TRUE(waitFor(settled, 5000));
    // An answer that was not recognised would last until the time limit; ending within half of it
    // shows that the reply itself settled the matter.
    EXPECT_LT(clock.elapsed(), PhotometerSession::EraseTimeoutMs / 2);
    if (c.failure == SessionError::None) {
        EXPECT_TRUE(failures.empty());
        EXPECT_EQ(session->recordCount(), 0);
        return;
    }
    // With "#OK" but the memory kept, the second parameters reply can satisfy the wait above, so
    // the failure is waited for by itself.
    ASSERT_TRUE(waitFor([&] { return !failures.empty(); }));
    EXPECT_EQ(failures, std::vector<SessionError> { c.failure });
    EXPECT_EQ(detail, c.detail);
    // After a failed erase both ends still hold the old count, and another erase may be tried at
    // once.
    EXPECT_EQ(emulator->recordCount(), records);
    EXPECT_EQ(session->recordCount(), records);
    EXPECT_EQ(session->refusal(SessionOperation::Erase), SessionError::None);
}

// The noise reply is three bytes, k, 0x01 and Q; the detail must show the middle one as the four
// visible characters \x01. The last case acknowledges the erase but keeps its records, so only the
// count gives it away.
INSTANTIATE_TEST_SUITE_P(Cases, EraseAnswers,
    ::testing::Values(EraseCase { "Acknowledged", "#OK", false, SessionError::None, {} },
        EraseCase { "Refused", "#NO", false, SessionError::EraseRefused, "#NO" },
        EraseCase { "Noise", "k\x01Q", false, SessionError::EraseRefused, "k\\x01Q" },
        EraseCase { "AcknowledgedButKept", "#OK", true, SessionError::EraseIncomplete,
            "3,000 records are left after the erase" }),
    [](const auto& testInfo) { return std::string(testInfo.param.name); });

// One sentence for the operator: the session's and the detail's punctuation never pile up.
TEST(SessionMessages, TheSentenceAndItsDetailMakeOneMessage)
{
    const struct {
        SessionError error;
        QString detail;
        QString message;
    } cases[] = {
        { SessionError::OpenFailed, "No such file or directory",
            "Connection error: No such file or directory" },
        { SessionError::EraseRefused, "#NO", "The photometer refused the erase: #NO" },
        { SessionError::NoAnswer, {}, "No answer from the photometer." },
        // A codec's message already says what failed.
        { SessionError::BadParameters, "Unreadable parameters reply: the record count is missing",
            "Unreadable parameters reply: the record count is missing" },
    };
    // Three shapes are covered: a detail follows a colon and the sentence loses its full stop, an
    // empty detail leaves the sentence whole, and a codec's detail stands alone.
    for (const auto& c : cases)
        EXPECT_EQ(describe(c.error, c.detail), c.message) << c.message.toStdString();
}

} // namespace
} // namespace kyrane::testing
