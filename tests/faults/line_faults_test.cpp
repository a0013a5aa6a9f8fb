// The line misbehaving as the operator sees it in the real main window, one test for each kind
// of fault: an adapter pulled out, a photometer that says nothing, line noise in place of a
// reply, replies in tiny pieces. Every stage of each kind is tested on the session
// (tests/session/).

#include "faults_support.h"
#include "line_bytes.h"

namespace kyrane::testing {
namespace {

class LineFaults : public FaultFixture { };

// Cut in the middle of the sixth packet: the file is never written as if the download were
// complete (the older file stays), and after a replug the next download is whole.
TEST_F(LineFaults, UnpluggedDuringADownloadWritesNothingAndTheNextDownloadIsWhole)
{
    emu::EmulatorOptions options;
    options.unplugAfterBytes = HandshakeBytes + 5 * DownloadPacketBytes + 400;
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

} // namespace
} // namespace kyrane::testing
