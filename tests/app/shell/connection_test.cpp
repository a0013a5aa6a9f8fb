// Connecting, identifying, disconnecting and the identity editor, as the window shows them.

#include "shell_support.h"

#include <QElapsedTimer>
#include <QFont>
#include <QFontMetrics>
#include <QSignalSpy>
#include <QTest>

namespace kyrane::testing {
namespace {

// Drives the main window against an emulated photometer, or a pseudo-terminal the test answers by
// hand, and compares the bytes sent with the labels, colours, pictures and enabled controls that
// follow. The tests call the window's click handlers directly, then poll with waitFor or
// waitForCommand, because replies arrive while the event loop runs. Order matters in the setup:
// the emulator or the KYRANE_EXTRA_PORTS variable comes before the window, and the window before
// the click. Tests that expect silence still run an emulator, whose command log would show a stray
// frame.
class ConnectionTest : public AppFixture { };

// Gives an empty list whatever is plugged into the computer running the test, so the "not found"
// path does not depend on its hardware.
class NoPorts : public PortSource {
public:
    QList<PortEntry> ports() const override { return {}; }
};

TEST_F(ConnectionTest, HandshakeIdentifiesThePhotometer)
{
    emu::EmulatorOptions options;
    options.identity = "0007";
    connectPhotometer(options);
    auto* f = window->form();

    const auto commands = emulator->commands();
    // Has to stop the test and not just mark it failed: begin() + 3 on a shorter list would run
    // past its end.
    ASSERT_GE(commands.size(), 3u);
    // The order counts as much as the content: link check, identity query, parameters query.
    // Commands after the third are not judged here.
    EXPECT_EQ(std::vector<std::string>(commands.begin(), commands.begin() + 3),
        (std::vector<std::string> { "$#%", "$I?%", "$P?%" }));
    EXPECT_TRUE(window->session()->isIdentified());
    EXPECT_EQ(window->session()->state(), SessionState::Ready);
    EXPECT_EQ(window->session()->port()->Device(), QString::fromStdString(emulator->devicePath()));
    EXPECT_EQ(f->Label_ConnexionMessage->text(), QStringLiteral("Device connected !"));
    EXPECT_EQ(textColourOf(f->Label_ConnexionMessage), QColor(0x00, 0x80, 0x00));
    EXPECT_EQ(f->Label_Identity->text(), QStringLiteral("0007"));
    EXPECT_EQ(backgroundOf(f->Label_Identity), QColor(0x00, 0x80, 0x00));
    // The pair belongs together: if the open and closed pictures were the same, the first check
    // would pass for either state, and the second would catch it.
    EXPECT_TRUE(samePicture(f->Image_Connexion, f->Image_USBClose));
    EXPECT_FALSE(samePicture(f->Image_Connexion, f->Image_USBOpen));

    // The identified state of the controls.
    EXPECT_TRUE(f->Button_StartStop->isEnabled());
    EXPECT_TRUE(f->Button_ClearGraph->isEnabled());
    EXPECT_TRUE(f->ZV_DureeMesures->isEnabled());
    EXPECT_TRUE(f->Button_FichierTransfertMemoire->isEnabled());
    // Being identified does not enable everything: these two stay off while their neighbours come
    // on, so a blanket enable would fail here.
    EXPECT_FALSE(f->Button_TransfertMemoire->isEnabled());
    EXPECT_FALSE(f->Button_Visualiser->isEnabled());
    EXPECT_TRUE(f->Button_EffacerMemoire->isEnabled());
    EXPECT_EQ(f->Label_ResteEnregistrementMemoire->text(),
        QStringLiteral("Estimated remaining recording time"));
    EXPECT_EQ(f->Button_StartStop->text(), QStringLiteral("START"));
}

TEST_F(ConnectionTest, NoAdapterShowsDeviceNotFoundAndTouchesNothing)
{
    createWindow();
    // The source is swapped before the click, so the connection attempt meets the empty list.
    window->form()->SerialPortList->setSource(std::make_unique<NoPorts>());
    window->Image_ConnexionClick();
    auto* label = window->form()->Label_ConnexionMessage;
    EXPECT_EQ(label->text(), QStringLiteral("Device not found."));
    EXPECT_EQ(textColourOf(label), QColor(0xFF, 0x00, 0x00));
    EXPECT_FALSE(label->toolTip().isEmpty());
    EXPECT_EQ(window->session()->state(), SessionState::Disconnected);
    EXPECT_FALSE(window->session()->port()->Active());
    EXPECT_EQ(window->form()->SerialPortList->count(), 0);
}

TEST_F(ConnectionTest, PortThatCannotBeOpenedShowsConnectionErrorWithItsReason)
{
    // The port is listed but its folder does not exist under the test's home, so the search finds
    // an adapter and the opening fails. That separates "Connection error." from "Device not
    // found." in the test above.
    qputenv(
        "KYRANE_EXTRA_PORTS", QByteArray("cp210x=") + home.filePath("missing/ttyUSB9").toUtf8());
    createWindow();
    window->Image_ConnexionClick();
    auto* label = window->form()->Label_ConnexionMessage;
    EXPECT_EQ(label->text(), QStringLiteral("Connection error."));
    EXPECT_EQ(textColourOf(label), QColor(0xFF, 0x00, 0x00));
    EXPECT_FALSE(label->toolTip().isEmpty());
    EXPECT_EQ(window->session()->state(), SessionState::Disconnected);
    EXPECT_FALSE(window->session()->port()->Active());
}

// The test plays the photometer on its own pty: the window shows each step the session reports.
TEST_F(ConnectionTest, EachHandshakeStepIsShownAsTheSessionReportsIt)
{
    TestPty pty;
    ASSERT_TRUE(pty.valid());
    qputenv("KYRANE_EXTRA_PORTS", "cp210x=" + pty.path().toUtf8());
    createWindow();
    auto* f = window->form();

    window->Image_ConnexionClick();
    // Checked without waiting: the pty has answered nothing yet, so the message cannot have moved
    // on.
    EXPECT_EQ(f->Label_ConnexionMessage->text(), QStringLiteral("Connection in progress..."));
    EXPECT_EQ(textColourOf(f->Label_ConnexionMessage), QColor(0x80, 0x00, 0x80));
    ASSERT_TRUE(pty.waitForReceived("$#%"));
    // The answer has other characters on both sides of the '#', and the session still has to
    // accept it as the reply to "$#%".
    pty.send("x#yz%");
    ASSERT_TRUE(waitFor(
        [&] { return f->Label_ConnexionMessage->text() == QLatin1String("Device connected !"); }));
    ASSERT_TRUE(pty.waitForReceived("$I?%"));
    // Connected is not yet identified: START must stay off until the later replies have come.
    EXPECT_FALSE(f->Button_StartStop->isEnabled());

    // Positions 8 to 11 of the identity reply.
    pty.send("$I1704-0012%");
    // Counting '$' as position 1, the dash of "$I1704-0012%" is position 7, so 8 to 11 hold 0012
    // and the '%' ends the frame.
    ASSERT_TRUE(waitFor([&] { return f->Label_Identity->text() == QLatin1String("0012"); }));
    // Both configuration buttons are shown once identified (the parameters reply may hide them).
    EXPECT_FALSE(f->SpeedButton_Valid2->isHidden());
    EXPECT_FALSE(f->SpeedButton_Valid3->isHidden());
    // Dashes, not zeros, until the parameters reply brings a count: "0000000" would read as an
    // empty memory.
    EXPECT_EQ(f->Label_NombreEnregistrementsMemoire->text(), QStringLiteral("---"));
    ASSERT_TRUE(pty.waitForReceived("$P?%"));

    // The last field is the record count: 0001000 gives 1000, while the label keeps the seven
    // digits and adds the duration after them, hence the startsWith below.
    pty.send("$P170101@100000;03600;0001000%");
    ASSERT_TRUE(waitFor([&] { return window->session()->state() == SessionState::Ready; }));
    EXPECT_EQ(window->memoryRecordCount(), 1000);
    EXPECT_TRUE(f->Label_NombreEnregistrementsMemoire->text().startsWith("0001000"));
    EXPECT_TRUE(f->Button_StartStop->isEnabled());
    EXPECT_TRUE(f->Button_EffacerMemoire->isEnabled());

    // A monitoring frame reaches the labels and the chart.
    window->Button_StartStopClick();
    ASSERT_TRUE(pty.waitForReceived("$A%"));
    // Two big-endian 32-bit numbers and the end mark FC FD: 00 00 8C A0 is 36000, the stamp, and
    // 00 00 12 34 is 4660, the value. The length 10 must be given, since QByteArray would
    // otherwise stop at the first zero byte and send nothing.
    pty.send(QByteArray("\x00\x00\x8C\xA0\x00\x00\x12\x34\xFC\xFD", 10));
    ASSERT_TRUE(waitFor([&] { return window->liveChart()->pointCount() == 1; }));
    // The labels follow at the chart's next redraw.
    waitFor([&] { return f->Label_DigitalValue->text() == QLatin1String("4660"); });
    // The stamp 36000 (hundredths) is the photometer's clock at 00:06 UTC.
    EXPECT_EQ(f->Label_Datation->text(), QStringLiteral("00:06:00.00"));
    EXPECT_TRUE(f->Label_Datation->toolTip().contains(QStringLiteral("36000")));
    EXPECT_EQ(f->Label_DigitalValue->text(), QStringLiteral("4660"));
    // The chart's key is the stamp in hundredths of a second, not the 360 seconds it stands for.
    EXPECT_EQ(window->liveChart()->lastKey(), 36000.0);
    EXPECT_EQ(window->liveChart()->lastValue(), 4660.0);
}

TEST_F(ConnectionTest, IdentityEditorSendsTheWholeNumberZeroPadded)
{
    connectPhotometer();
    auto* f = window->form();
    window->Label_IdentityClick();
    // isVisibleTo asks whether the widget would show if the window did, so the check works without
    // the window being on screen.
    EXPECT_TRUE(f->MaskEdit1->isVisibleTo(window.get()));
    EXPECT_TRUE(f->UpDown1->isVisibleTo(window.get()));
    EXPECT_TRUE(f->SpeedButton_Valid4->isVisibleTo(window.get()));

    // An empty entry sends nothing and leaves the editor open.
    f->MaskEdit1->setText(QString());
    window->SpeedButton_Valid4Click();
    EXPECT_TRUE(f->MaskEdit1->isVisibleTo(window.get()));

    f->UpDown1->setValue(3);
    EXPECT_EQ(f->MaskEdit1->text(), QStringLiteral("3"));
    // Typing over the 3 the arrows left shows that the text in the field at the time of the click
    // is what gets sent.
    f->MaskEdit1->setText(QStringLiteral("4"));
    window->SpeedButton_Valid4Click();
    ASSERT_TRUE(waitForCommand(*emulator, "$I1704-0004%"));
    EXPECT_EQ(f->Label_Identity->text(), QStringLiteral("0004"));
    EXPECT_FALSE(f->MaskEdit1->isVisibleTo(window.get()));
    EXPECT_FALSE(f->SpeedButton_Valid4->isVisibleTo(window.get()));

    // The editor is closed by now, but its handler still sends what the field holds. Four digits
    // fill the number, so no zero is added.
    f->MaskEdit1->setText(QStringLiteral("1234"));
    window->SpeedButton_Valid4Click();
    ASSERT_TRUE(waitForCommand(*emulator, "$I1704-1234%"));
    // Nothing went out for the empty entry: the two writes are the only identity frames.
    long identityWrites = 0;
    // rfind with position 0 tests the start of the string only, and the prefix leaves out the
    // handshake's "$I?%". Each match adds 1.
    for (const auto& command : emulator->commands())
        identityWrites += command.rfind("$I1704-", 0) == 0;
    EXPECT_EQ(identityWrites, 2);
}

TEST_F(ConnectionTest, IdentityEditorTakesDigitsAnywhereStepsFromThemAndClosesOnEscape)
{
    connectPhotometer();
    auto* f = window->form();
    window->Label_IdentityClick();
    f->MaskEdit1->setText(QString());
    f->MaskEdit1->setCursorPosition(3); // a click at the far end of the empty field
    // Real key events, unlike setText, go in at the cursor, so this fails if the position set
    // above keeps digits out.
    QTest::keyClicks(f->MaskEdit1, QStringLiteral("42"));
    EXPECT_EQ(f->MaskEdit1->text(), QStringLiteral("42"));
    // The arrows step from what was typed, not from where they were last left.
    f->UpDown1->setValue(5);
    f->MaskEdit1->setText(QString());
    QTest::keyClicks(f->MaskEdit1, QStringLiteral("2"));
    // One step from the typed 2 gives 3; a step from the 5 set on the arrows would give 6.
    f->UpDown1->stepUp();
    EXPECT_EQ(f->MaskEdit1->text(), QStringLiteral("3"));

    QTest::keyClick(f->MaskEdit1, Qt::Key_Escape);
    EXPECT_FALSE(f->MaskEdit1->isVisibleTo(window.get()));
    EXPECT_FALSE(f->SpeedButton_Valid4->isVisibleTo(window.get()));
    EXPECT_EQ(f->Label_Identity->text(), QStringLiteral("0042")); // nothing was written
    // The field held 3 when Escape was pressed, so 0003 is the frame a mistaken write would have
    // sent.
    EXPECT_EQ(commandCount(*emulator, "$I1704-0003%"), 0);
}

TEST_F(ConnectionTest, IdentityWriteWhileNotConnectedIsRefusedAndTheLabelKept)
{
    // The emulator is started but never connected to, so an empty command log at the end means the
    // refused write put nothing on the line.
    startEmulator();
    createWindow();
    auto* f = window->form();
    const QString before = f->Label_Identity->text();
    window->Label_IdentityClick();
    f->MaskEdit1->setText(QStringLiteral("77"));
    window->SpeedButton_Valid4Click();
    EXPECT_EQ(f->Label_Identity->text(), before);
    // Guards front() below, which must not be called on an empty list.
    ASSERT_EQ(dialogs.errors.size(), 1);
    EXPECT_EQ(dialogs.errors.front(), describe(SessionError::NotConnected));
    EXPECT_TRUE(emulator->commands().empty());
}

TEST_F(ConnectionTest, LostLineIsNamedForWhatHappenedAndShownWhole)
{
    createWindow();
    auto* label = window->form()->Label_ConnexionMessage;
    const QString hangUp =
        QStringLiteral("Connection lost: the adapter was unplugged or the line hung up");
    // The first two system messages share one plain caption; another reason is quoted as it came.
    // The raw reason has to be in the tooltip in each case.
    const struct {
        QString reason;
        QString caption;
    } cases[] = {
        { QStringLiteral("Inappropriate ioctl for device"), hangUp },
        { QStringLiteral("Input/output error"), hangUp },
        { QStringLiteral("Permission denied"),
            QStringLiteral("Connection lost: Permission denied") },
    };
    // Must match the font the label draws with, or the width check below measures something else.
    QFont font(QStringLiteral("Arial"));
    font.setPixelSize(13);
    font.setBold(true);
    for (const auto& c : cases) {
        window->portLost(c.reason);
        const QString shown = label->text();
        // Never wider than the fixed label; a cut text is whole in the tooltip, with the reason.
        EXPECT_LE(QFontMetrics(font).horizontalAdvance(shown), label->width())
            << shown.toStdString();
        EXPECT_TRUE(label->toolTip().contains(c.reason)) << label->toolTip().toStdString();
        // Whether a caption fits depends on the fonts installed, so a whole text and a cut one
        // both pass; a cut one has more to satisfy.
        if (shown != c.caption) {
            // Cut in its middle: both ends, the reason's, still show.
            EXPECT_TRUE(shown.contains(QChar(0x2026))) << shown.toStdString();
            EXPECT_TRUE(c.caption.endsWith(shown.section(QChar(0x2026), 1))) << shown.toStdString();
            EXPECT_TRUE(label->toolTip().startsWith(c.caption)) << label->toolTip().toStdString();
        }
    }
}

TEST_F(ConnectionTest, DisconnectSendsQuitClosesThePortAndAsksToEnd)
{
    connectPhotometer();
    auto* f = window->form();
    QSignalSpy terminate(window.get(), &TForm_Base::terminateRequested);
    // Started before the click, so the measured time contains the whole pause. The 5 ms taken off
    // below allow for a timer that fires slightly early.
    QElapsedTimer sinceQuit;
    sinceQuit.start();
    window->Image_ConnexionClick();
    // The photometer gets 100 ms after "$Q%" before the port closes; the session is done at once.
    EXPECT_TRUE(window->session()->port()->Active());
    ASSERT_TRUE(waitFor([&] { return !window->session()->port()->Active(); }, 2000));
    EXPECT_GE(sinceQuit.elapsed(), PhotometerSession::QuitPauseMs - 5);
    EXPECT_EQ(terminate.count(), 1);
    ASSERT_TRUE(waitForCommand(*emulator, "$Q%"));
    EXPECT_FALSE(window->session()->isIdentified());
    EXPECT_TRUE(samePicture(f->Image_Connexion, f->Image_USBOpen));
    EXPECT_EQ(backgroundOf(f->Label_Identity), QColor(0xC0, 0xC0, 0xC0));
    EXPECT_FALSE(f->Label_ConnexionMessage->isVisibleTo(window.get()));
    EXPECT_TRUE(f->Label_ConnexionMessage->text().isEmpty());
    EXPECT_FALSE(f->Button_StartStop->isEnabled());
    EXPECT_FALSE(f->Button_EffacerMemoire->isEnabled());
    // Converting a file needs no photometer, so this button outlives the connection.
    EXPECT_TRUE(f->Button_FichierConversion->isEnabled());
    EXPECT_EQ(window->session()->state(), SessionState::Disconnected);
}

TEST_F(ConnectionTest, ClosingTheWindowSendsQuitOnceOnlyWhenThePortIsOpen)
{
    connectPhotometer();
    window->close();
    ASSERT_TRUE(waitFor([&] { return !window->session()->port()->Active(); }, 2000));
    ASSERT_TRUE(waitForCommand(*emulator, "$Q%"));
    // Counted once the port has closed, when the window can write no more, so a second quit from
    // the closing would already have gone out.
    EXPECT_EQ(commandCount(*emulator, "$Q%"), 1);
}

TEST_F(ConnectionTest, ClosingTheWindowWithThePortClosedSendsNothing)
{
    startEmulator();
    createWindow();
    window->close();
    EXPECT_FALSE(window->session()->port()->Active());
    EXPECT_TRUE(emulator->commands().empty());
}

} // namespace
} // namespace kyrane::testing
