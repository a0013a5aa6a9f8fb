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

const QString Unreadable =
    QStringLiteral("The photometer sent a parameters reply that could not be read.");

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
        EXPECT_EQ(window->MemoryRecordCount, 0);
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

TEST_F(LineFaults, UnpluggedDuringFreeRunningMonitoringThenMonitorsAgain)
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

    replugAndReconnect();
    startMonitoring();
    ASSERT_TRUE(waitFor([&] { return window->liveChart()->pointCount() >= 1000; }));
    expectEveryFramePlotted();
}

// Cut in the middle of the sixth packet: the five whole packets are all the window holds, the
// file is never written as if the download were complete (the older file stays), and after a
// replug the next download is whole.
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
    EXPECT_EQ(window->DownloadBuffer.packetCount(), 5);
    EXPECT_EQ(QByteArray::fromStdString(std::string(window->DownloadBuffer.bytes())),
        memoryBytes().left(5 * 800));
    EXPECT_EQ(ui().Label_Transfert->text(), "Download interrupted: connection lost");
    EXPECT_NE(window->TransferState, TForm_Base::TsAllIn);
    EXPECT_FALSE(window->Timer_FinTransfert->isActive());
    EXPECT_TRUE(window->flushPendingDownload()); // a close now would write nothing
    EXPECT_EQ(readFile(path), "the previous download");
    EXPECT_EQ(entriesOf(files.path()), QStringList { "memory.dat" });
    EXPECT_TRUE(dialogs.errors.isEmpty());

    replugAndReconnect();
    downloadTo(path);
    EXPECT_EQ(ui().Label_Transfert->text(), "Download completed !");
    EXPECT_TRUE(readFile(path) == memoryBytes());
    EXPECT_EQ(entriesOf(files.path()), QStringList { "memory.dat" });
}

TEST_F(LineFaults, SilentPhotometerLeavesTheConnectionWaitingAndAClickAsksAgain)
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
    runEventsFor(200);
    EXPECT_EQ(ui().Label_ConnexionMessage->text(), "Connection in progress...");
    EXPECT_EQ(window->Connected, 0);
    EXPECT_EQ(window->ReplyState, TForm_Base::RsConnection);
    EXPECT_TRUE(window->SerialPort->Active());
    EXPECT_EQ(frameSignals, 0);

    window->Image_ConnexionClick();
    ASSERT_TRUE(waitForCommand(*emulator, "$#%", 2));
    EXPECT_EQ(ui().Label_ConnexionMessage->text(), "Connection in progress...");
    EXPECT_EQ(window->Connected, 0);
    EXPECT_TRUE(window->SerialPort->Active());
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
// window never takes it for one. Noise left in the buffer can spoil the next reply too; the
// operator's clicks get through within two more.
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
    EXPECT_EQ(window->Connected, 0);
    EXPECT_EQ(window->ReplyState, TForm_Base::RsConnection);
    EXPECT_EQ(ui().Label_ConnexionMessage->text(), "Connection in progress...");

    emulator->setGarble(false);
    int clicks = 0;
    while (window->Connected == 0 && clicks < 3) {
        window->Image_ConnexionClick();
        ++clicks;
        ASSERT_TRUE(waitForCommand(*emulator, "$#%", clicks + 1));
        waitFor([&] { return window->Connected == 1; }, 300);
    }
    EXPECT_EQ(window->Connected, 1) << clicks << " clicks";
    // A noise tail before the reply shifts its "#" off position 2 once; never twice.
    EXPECT_LE(clicks, 2);
    ASSERT_TRUE(waitFor([&] { return window->MemoryRecordCount == emulator->recordCount(); }));
}

// Noise in place of the identity reply: whatever frame completes first is taken as the identity
// (its characters 8 to 11), and the session goes on to read the parameters.
TEST_F(LineFaults, GarbledIdentityReplyIsShownAsItCameAndTheSessionGoesOn)
{
    startEmulator();
    createWindow();
    window->Image_ConnexionClick();
    ASSERT_TRUE(waitForCommand(*emulator, "$#%"));
    emulator->setGarble(true); // the identity request goes out 100 ms after the reply is read
    ASSERT_TRUE(waitForCommand(*emulator, "$I?%"));
    emulator->setGarble(false);
    const std::string noise = emulator->lastReply();
    ASSERT_EQ(noise.size(), 12u);
    ASSERT_NE(noise, "$I1704-0042%");
    const Cut cut = cutAtPercent(noise);

    if (cut.complete.isEmpty()) {
        // No "%" in the noise: the identity frame ends with the next reply's "%".
        ASSERT_TRUE(waitFor([&] { return emulator->bytesSent() == 3 + 12; }));
        runEventsFor(100);
        EXPECT_EQ(window->ReplyState, TForm_Base::RsIdentity);
        window->SerialPort->WriteData("$P?%");
    }
    const QByteArray identityFrame =
        cut.complete.isEmpty() ? QByteArray::fromStdString(noise) : cut.complete.first();
    ASSERT_TRUE(waitFor([&] { return window->ReplyState == TForm_Base::RsParameters; }));
    EXPECT_EQ(ui().Label_Identity->text(), QString::fromLatin1(identityFrame.mid(7, 4)));

    // Noise still buffered spoils the first parameters reply at most; asking again reads it.
    for (int asks = 0; asks < 3 && window->MemoryRecordCount != emulator->recordCount(); ++asks) {
        const long before = commandCount(*emulator, "$P?%");
        window->SerialPort->WriteData("$P?%");
        ASSERT_TRUE(waitForCommand(*emulator, "$P?%", static_cast<int>(before) + 1));
        waitFor([&] { return window->MemoryRecordCount == emulator->recordCount(); }, 300);
    }
    EXPECT_EQ(window->MemoryRecordCount, emulator->recordCount());
    EXPECT_TRUE(ui().Button_StartStop->isEnabled());
}

// A garbled parameters reply is reported as unreadable and the next good one is read.
TEST_F(LineFaults, GarbledParametersReplyIsReportedAndReceptionGoesOn)
{
    connectPhotometer();
    ui().Label_ConnexionMessage->clear();
    emulator->setGarble(true);
    window->SerialPort->WriteData("$P?%");
    ASSERT_TRUE(waitForCommand(*emulator, "$P?%", 2));
    emulator->setGarble(false);
    const Cut cut = cutAtPercent(emulator->lastReply());
    ASSERT_EQ(emulator->lastReply().size(), static_cast<std::size_t>(ParametersReplyBytes));
    const bool completeNoise = std::any_of(
        cut.complete.begin(), cut.complete.end(), [](const QByteArray& f) { return !f.isEmpty(); });
    ASSERT_TRUE(completeNoise || !cut.rest.isEmpty());

    window->MemoryRecordCount = -1;
    if (completeNoise) {
        EXPECT_TRUE(waitFor([&] { return ui().Label_ConnexionMessage->text() == Unreadable; }));
        EXPECT_FALSE(ui().Label_ConnexionMessage->toolTip().isEmpty());
        ui().Label_ConnexionMessage->clear();
    }
    window->SerialPort->WriteData("$P?%");
    if (!cut.rest.isEmpty()) {
        // The noise left over runs into the good reply: that frame is unreadable too.
        EXPECT_TRUE(waitFor([&] { return ui().Label_ConnexionMessage->text() == Unreadable; }));
        EXPECT_EQ(window->MemoryRecordCount, -1);
        window->SerialPort->WriteData("$P?%");
    }
    ASSERT_TRUE(waitFor([&] { return window->MemoryRecordCount == emulator->recordCount(); }));
    EXPECT_NE(ui().Label_ConnexionMessage->text(), Unreadable);
    EXPECT_EQ(window->ReplyState, TForm_Base::RsParameters);
    EXPECT_TRUE(window->SerialPort->Active());
}

// Noise in place of "#OK": not an acknowledgement, the fill bar keeps its value; the erase
// asked again is acknowledged once no noise is left in front of it.
TEST_F(LineFaults, GarbledEraseAcknowledgementIsNotTakenForOne)
{
    connectPhotometer();
    const int filled = ui().ColorProgress_OccupationMemoire->value();
    ASSERT_GT(filled, 0);
    dialogs.nextAnswer = true;
    emulator->setGarble(true);
    window->Button_EffacerMemoireClick();
    ASSERT_TRUE(waitForCommand(*emulator, "$E%"));
    emulator->setGarble(false);
    const Cut cut = cutAtPercent(emulator->lastReply());
    ASSERT_TRUE(waitFor([&] { return emulator->bytesSent() == HandshakeBytes + 4; }));
    runEventsFor(200);
    EXPECT_EQ(window->ReplyState, TForm_Base::RsErase);
    EXPECT_EQ(ui().ColorProgress_OccupationMemoire->value(), filled);

    window->Button_EffacerMemoireClick();
    ASSERT_TRUE(waitForCommand(*emulator, "$E%", 2));
    if (!cut.rest.isEmpty()) {
        // "<noise>#OK" is not "#OK" either.
        ASSERT_TRUE(waitFor([&] { return emulator->bytesSent() == HandshakeBytes + 8; }));
        runEventsFor(100);
        EXPECT_EQ(window->ReplyState, TForm_Base::RsErase);
        window->Button_EffacerMemoireClick();
    }
    ASSERT_TRUE(waitFor([&] { return window->ReplyState == TForm_Base::RsIdle; }));
    EXPECT_EQ(ui().ColorProgress_OccupationMemoire->value(), 0);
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

// 9A 9B 9C inside the first packet's data cut it in two: the window counts one packet too
// many, ends the download one real packet early and writes what it holds, which lacks the
// memory's last packet. That is the photometer's framing, not a loss in the window: the file
// holds every byte received before the end and claims nothing beyond them.
TEST_F(LineFaults, EndBytesInsidePacketDataEndTheDownloadOnePacketEarly)
{
    emu::EmulatorOptions options;
    options.endBytesInPackets = true;
    connectPhotometer(options);
    const QString path = files.filePath("early.dat");
    downloadTo(path);
    const QByteArray memory = memoryBytes();
    const QByteArray file = readFile(path);
    EXPECT_EQ(ui().Label_Transfert->text(), "Download completed !");
    EXPECT_EQ(window->DownloadBuffer.packetCount(), emulator->recordCount() / 100);
    EXPECT_EQ(file.size(), memory.size() - 800);
    EXPECT_TRUE(file == memory.left(memory.size() - 800)); // the end bytes themselves are gone
    EXPECT_EQ(static_cast<std::size_t>(file.size()), window->DownloadBuffer.size());
    EXPECT_TRUE(dialogs.errors.isEmpty());
    // The last packet arrives with the window idle and is dropped; the window stays usable.
    runEventsFor(100);
    EXPECT_EQ(window->ReplyState, TForm_Base::RsIdle);
    EXPECT_TRUE(window->SerialPort->Active());
}

} // namespace
} // namespace kyrane::testing
