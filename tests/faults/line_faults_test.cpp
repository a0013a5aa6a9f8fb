// The line misbehaving under the real main window: an adapter pulled out at every stage, a
// photometer that says nothing, line noise in every reply, replies in tiny pieces, and end
// bytes inside download data.

#include "faults_support.h"
#include "protocol.h"

namespace kyrane::testing {
namespace {

constexpr std::int64_t ConnectionReplyBytes = 3; // "$#%"
constexpr std::int64_t IdentityReplyBytes = 12; // "$I1704-0042%"
constexpr std::int64_t ParametersReplyBytes = 30; // "$P" + 19 sequence characters + ";nnnnnnn%"
constexpr std::int64_t HandshakeBytes =
    ConnectionReplyBytes + IdentityReplyBytes + ParametersReplyBytes;
constexpr std::int64_t PacketBytes = 800 + 3; // 100 records and 9A 9B 9C

const QString Unreadable = QStringLiteral("Unreadable parameters reply.");

class LineFaults : public FaultFixture { };

// Cut at each step of the handshake, even inside a reply: the loss is reported, the window
// never counts itself connected on a half reply, and a new click after a replug connects.
TEST_F(LineFaults, UnpluggedDuringTheHandshakeIsReportedAndReconnects)
{
    struct Case {
        const char* name;
        std::int64_t cutAfter; // bytes the photometer sends before the hang-up
    };
    const Case cases[] = {
        { "inside the connection reply", 2 },
        { "inside the identity reply", ConnectionReplyBytes + 6 },
        { "inside the parameters reply", ConnectionReplyBytes + IdentityReplyBytes + 20 },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        portLosses = frameSignals = portErrors = 0;
        emu::EmulatorOptions options;
        options.unplugAfterBytes = c.cutAfter;
        startEmulator(options);
        createWindow();
        watchPort();
        window->Image_ConnexionClick();
        expectLostAndQuiet();
        EXPECT_EQ(emulator->bytesSent(), static_cast<std::uint64_t>(c.cutAfter));
        // A connection reply cut before its "%" never connected; later cuts did connect first,
        // and the loss undid it.
        EXPECT_EQ(window->memoryRecordCount(), 0);
        replugAndReconnect();
        EXPECT_EQ(ui().Label_Identity->text(), "0042");
    }
}

// Unplugged between the connection request and its reply being read: the identity request the
// window still has scheduled goes nowhere, and nothing breaks.
TEST_F(LineFaults, UnpluggedRightAfterTheConnectionRequest)
{
    startEmulator();
    createWindow();
    watchPort();
    window->Image_ConnexionClick();
    ASSERT_TRUE(waitForCommand(*emulator, "$#%")) << "no connection request";
    emulator->unplug();
    expectLostAndQuiet();
    EXPECT_EQ(commandCount(*emulator, "$I?%"), 0);
    replugAndReconnect();
}

TEST_F(LineFaults, UnpluggedDuringFreeRunningMonitoringThenResumesByItself)
{
    emu::EmulatorOptions options;
    options.monitoringRate = 0; // as fast as the window reads
    connectPhotometer(options);
    watchPort();
    startMonitoring();
    ASSERT_TRUE(waitFor([&] { return window->liveChart()->pointCount() >= 2000; }));
    emulator->unplug();
    expectLostAndQuiet();
    EXPECT_EQ(ui().Button_StartStop->text(), "START");
    const int plotted = window->liveChart()->pointCount();
    runEventsFor(100);
    EXPECT_EQ(window->liveChart()->pointCount(), plotted);

    // Monitoring resumes by itself once the photometer is back; every frame sent from then on
    // is plotted (the photometer sends nothing until asked again).
    framesBefore = emulator->monitoringFramesSent();
    pointsBefore = window->liveChart()->pointCount();
    replugAndReconnect();
    ASSERT_TRUE(waitFor([&] { return window->session()->state() == SessionState::Monitoring; }));
    ASSERT_TRUE(waitFor([&] { return window->liveChart()->pointCount() >= plotted + 1000; }));
    expectEveryFramePlotted();
}

// Cut in the middle of the sixth packet: the file is never written as if the download were
// complete (the older file stays), and after a replug the next download is whole.
TEST_F(LineFaults, UnpluggedDuringADownloadWritesNothingAndTheNextDownloadIsWhole)
{
    emu::EmulatorOptions options;
    options.unplugAfterBytes = HandshakeBytes + 5 * PacketBytes + 400;
    connectPhotometer(options);
    watchPort();
    ASSERT_GT(emulator->recordCount() / 100, 6);
    const QString path = files.filePath("memory.dat");
    ASSERT_TRUE(writeFile(path, "the previous download"));

    chooseDownloadFile(path);
    window->Button_TransfertMemoireClick();
    expectLostAndQuiet();
    EXPECT_EQ(ui().Label_Transfert->text(), "Download interrupted: connection lost");
    EXPECT_TRUE(ui().Label_Transfert->styleSheet().contains("#ff0000")); // red, not green
    EXPECT_FALSE(window->downloadGroupResetPending());
    EXPECT_EQ(readFile(path), "the previous download");
    EXPECT_EQ(entriesOf(files.path()), QStringList { "memory.dat" });
    EXPECT_TRUE(dialogs.errors.isEmpty());

    replugAndReconnect();
    downloadTo(path);
    EXPECT_EQ(ui().Label_Transfert->text(), "Download completed !");
    EXPECT_TRUE(readFile(path) == memoryBytes());
    EXPECT_EQ(entriesOf(files.path()), QStringList { "memory.dat" });
}

// A silent photometer used to leave "Connection in progress..." on screen forever: after 3 s the
// attempt ends in red with the port closed, and a new click asks again.
TEST_F(LineFaults, SilentPhotometerEndsTheAttemptAndAClickAsksAgain)
{
    emu::EmulatorOptions options;
    options.silent = true;
    startEmulator(options);
    createWindow();
    watchPort();
    window->Image_ConnexionClick();
    ASSERT_TRUE(waitForCommand(*emulator, "$#%"));
    // The window keeps serving its events while it waits: a zero-delay timer still fires.
    bool served = false;
    QTimer::singleShot(0, window.get(), [&] { served = true; });
    EXPECT_TRUE(waitFor([&] { return served; }, 1000));
    EXPECT_EQ(ui().Label_ConnexionMessage->text(), "Connection in progress...");
    // A click meanwhile does not open a second attempt.
    window->Image_ConnexionClick();
    runEventsFor(300);
    EXPECT_EQ(commandCount(*emulator, "$#%"), 1);

    ASSERT_TRUE(waitFor([&] { return !window->session()->port()->Active(); }, 5000));
    EXPECT_EQ(ui().Label_ConnexionMessage->text(), "No answer from the photometer");
    EXPECT_FALSE(window->session()->isIdentified());
    EXPECT_FALSE(ui().Button_StartStop->isEnabled());
    EXPECT_EQ(frameSignals, 0);

    window->Image_ConnexionClick();
    ASSERT_TRUE(waitForCommand(*emulator, "$#%", 2));
    EXPECT_EQ(ui().Label_ConnexionMessage->text(), "Connection in progress...");
    EXPECT_TRUE(window->session()->port()->Active());
    EXPECT_EQ(commandCount(*emulator, "$I?%"), 0);
    EXPECT_EQ(portLosses, 0);
}

/// The frames the window cuts from `noise` at "%": the complete ones, and what is left over.
struct Cut {
    QList<QByteArray> complete;
    QByteArray rest;
};
Cut cutAtPercent(const std::string& noise)
{
    QList<QByteArray> pieces = QByteArray::fromStdString(noise).split('%');
    Cut cut;
    cut.rest = pieces.takeLast();
    cut.complete = pieces;
    return cut;
}

// Line noise in place of the connection reply: it has no "#" where the reply has it, so the
// window never takes it for one; the attempt ends after the time limit, and a click once the
// line is clean connects.
TEST_F(LineFaults, GarbledConnectionReplyNeverConnects)
{
    emu::EmulatorOptions options;
    options.garble = true;
    startEmulator(options);
    createWindow();
    window->Image_ConnexionClick();
    ASSERT_TRUE(waitForCommand(*emulator, "$#%"));
    ASSERT_TRUE(waitFor([&] { return emulator->bytesSent() == 3; }));
    runEventsFor(200);
    EXPECT_FALSE(window->session()->isIdentified());
    EXPECT_EQ(ui().Label_ConnexionMessage->text(), "Connection in progress...");
    ASSERT_TRUE(waitFor([&] { return !window->session()->port()->Active(); }, 5000));
    EXPECT_EQ(ui().Label_ConnexionMessage->text(), "No answer from the photometer");

    emulator->setGarble(false);
    window->Image_ConnexionClick();
    ASSERT_TRUE(waitFor([&] { return window->session()->state() == SessionState::Ready; }));
    EXPECT_EQ(window->memoryRecordCount(), emulator->recordCount());
    EXPECT_EQ(ui().Label_Identity->text(), "0042");
}

// Noise in place of the identity reply never names the station (its characters 8 to 11 used
// to be shown as the identity): a frame that completes ends the attempt at once as unreadable;
// noise without "%" is no reply, and the attempt ends after the time limit.
TEST_F(LineFaults, GarbledIdentityReplyNeverNamesTheStation)
{
    startEmulator();
    createWindow();
    const QString before = ui().Label_Identity->text();
    window->Image_ConnexionClick();
    // Garbled from the connection reply read (not merely asked for, or the connection reply
    // itself could come out as noise) to the identity reply sent: the identity request goes
    // out 100 ms later from this thread's event loop.
    ASSERT_TRUE(
        waitFor([&] { return window->session()->state() == SessionState::AwaitingIdentity; }));
    const std::string connectionReply = emulator->lastReply();
    emulator->setGarble(true);
    ASSERT_TRUE(waitForCommand(*emulator, "$I?%"));
    ASSERT_TRUE(waitFor([&] { return emulator->lastReply() != connectionReply; }));
    emulator->setGarble(false);
    const std::string noise = emulator->lastReply();
    ASSERT_EQ(noise.size(), 12u);
    ASSERT_NE(noise, "$I1704-0042%");
    const Cut cut = cutAtPercent(noise);
    ASSERT_TRUE(waitFor([&] { return !window->session()->port()->Active(); }, 5000));
    EXPECT_EQ(ui().Label_ConnexionMessage->text(),
        cut.complete.isEmpty() ? QStringLiteral("No answer from the photometer")
                               : describe(SessionError::BadIdentityReply));
    EXPECT_EQ(ui().Label_Identity->text(), before);
    EXPECT_FALSE(window->session()->isIdentified());
    EXPECT_FALSE(ui().Button_StartStop->isEnabled());
}

// A garbled parameters reply is reported as unreadable (or as no reply), the session stays
// usable, and the next parameters read (here, the one a download starts with) is good.
TEST_F(LineFaults, GarbledParametersReplyIsReportedAndTheSessionGoesOn)
{
    startEmulator();
    createWindow();
    window->Image_ConnexionClick();
    ASSERT_TRUE(waitForCommand(*emulator, "$I?%"));
    emulator->setGarble(true);
    ASSERT_TRUE(waitForCommand(*emulator, "$P?%"));
    emulator->setGarble(false);
    ASSERT_TRUE(waitFor([&] { return window->session()->state() == SessionState::Ready; }, 5000));
    const QString shown = ui().Label_ConnexionMessage->text();
    EXPECT_TRUE(shown == Unreadable || shown.startsWith("No answer")) << shown.toStdString();
    EXPECT_EQ(window->memoryRecordCount(), 0);
    EXPECT_TRUE(window->session()->port()->Active());

    const QString path = files.filePath("after-noise.dat");
    downloadTo(path);
    EXPECT_EQ(ui().Label_Transfert->text(), "Download completed !");
    EXPECT_TRUE(readFile(path) == memoryBytes());
    EXPECT_EQ(window->memoryRecordCount(), emulator->recordCount());
}

// Noise in place of "#OK" is no acknowledgement: a frame that completes is a refusal, said at
// once with the dialog (it used to wait for the time limit); noise without "%" is no answer.
// The fill bar keeps its value either way; asked again, the erase is acknowledged and the
// figures read afresh.
TEST_F(LineFaults, GarbledEraseAcknowledgementIsNotTakenForOne)
{
    connectPhotometer();
    window->session()->setTimeLimits(1000, PhotometerSession::DownloadStallMs);
    const int filled = ui().ColorProgress_OccupationMemoire->value();
    ASSERT_GT(filled, 0);
    dialogs.nextAnswer = true;
    emulator->setGarble(true);
    window->Button_EffacerMemoireClick();
    ASSERT_TRUE(waitForCommand(*emulator, "$E%"));
    emulator->setGarble(false);
    const Cut cut = cutAtPercent(emulator->lastReply());
    ASSERT_TRUE(waitFor([&] { return window->session()->state() == SessionState::Ready; }, 5000));
    EXPECT_EQ(ui().ColorProgress_OccupationMemoire->value(), filled);
    if (cut.complete.isEmpty()) {
        EXPECT_TRUE(dialogs.errors.isEmpty());
    } else {
        ASSERT_EQ(dialogs.errors.size(), 1);
        EXPECT_TRUE(dialogs.errors[0].startsWith("The photometer refused the erase: "))
            << dialogs.errors[0].toStdString();
    }

    window->Button_EffacerMemoireClick();
    ASSERT_TRUE(waitForCommand(*emulator, "$E%", 2));
    ASSERT_TRUE(waitForCommand(*emulator, "$P?%", 2));
    ASSERT_TRUE(waitFor([&] { return window->session()->state() == SessionState::Ready; }));
    EXPECT_EQ(ui().ColorProgress_OccupationMemoire->value(), 0);
    EXPECT_EQ(window->memoryRecordCount(), 0);
}

// Every write of the photometer cut into pieces of 1 to 7 bytes with gaps between them: the
// handshake, the live stream and a download all come through whole.
TEST_F(LineFaults, RepliesInTinyPiecesStillMakeWholeFrames)
{
    emu::EmulatorOptions options;
    options.splitRandom = true;
    options.monitoringRate = 1000;
    connectPhotometer(options);
    EXPECT_EQ(ui().Label_Identity->text(), "0042");

    startMonitoring();
    ASSERT_TRUE(waitFor([&] { return window->liveChart()->pointCount() >= 100; }));
    expectEveryFramePlotted();

    const QString path = files.filePath("split.dat");
    downloadTo(path);
    EXPECT_EQ(ui().Label_Transfert->text(), "Download completed !");
    EXPECT_TRUE(readFile(path) == memoryBytes());
}

// 9A 9B 9C as data (a light value of 10,132,380) used to cut a packet in two: the download
// ended a packet early, 100 records short, and said "Download completed !". Joined back, the
// file is the memory byte for byte.
TEST_F(LineFaults, EndBytesInsidePacketDataCostNothing)
{
    emu::EmulatorOptions options;
    options.endBytesInPackets = true;
    connectPhotometer(options);
    const QString path = files.filePath("whole.dat");
    downloadTo(path);
    EXPECT_EQ(ui().Label_Transfert->text(), "Download completed !");
    EXPECT_TRUE(readFile(path) == memoryBytes());
    EXPECT_TRUE(dialogs.errors.isEmpty());
    runEventsFor(100);
    EXPECT_EQ(window->session()->state(), SessionState::Ready);
    EXPECT_TRUE(window->session()->port()->Active());
}

} // namespace
} // namespace kyrane::testing
