// Keyboard habits of the main window and the hints of its picture buttons.

#include "shell_support.h"

#include <QDir>
#include <QSettings>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

namespace kyrane::testing {
namespace {

// Checks what must work from the keyboard, what the picture buttons say when hovered over, and
// which settings survive into a new window. The key tests connect to the emulator, show the window
// and wait until it is active before pressing, then look for the command that reaches the
// photometer. The settings test passes state from one window to the next through an ini file in a
// temporary folder. The helper reads back the remembered folder by opening a dialog.
class KeyboardTest : public AppFixture {
protected:
    /// The folder the raw data file dialog opens in (the dialog cancelled).
    QString folderOfTheNextDialog()
    {
        // With no name to return, the dialog counts as cancelled and no file is read, but the
        // folder it was asked to open in is still noted.
        dialogs.nextOpenName.clear();
        window->Button_FichierConversionClick();
        return dialogs.lastDir;
    }
};

TEST_F(KeyboardTest, CtrlQClosesTheWindowAndStillSendsQuit)
{
    connectPhotometer();
    window->show();
    window->activateWindow();
    // Qt matches window shortcuts only in the active window, so a key pressed before this could be
    // lost.
    ASSERT_TRUE(QTest::qWaitForWindowActive(window.get()));
    QSignalSpy terminate(window.get(), &TForm_Base::terminateRequested);

    QTest::keyClick(window.get(), Qt::Key_Q, Qt::ControlModifier);

    EXPECT_EQ(terminate.count(), 1);
    EXPECT_FALSE(window->isVisible());
    ASSERT_TRUE(waitFor([&] { return !window->session()->port()->Active(); }, 2000));
    ASSERT_TRUE(waitForCommand(*emulator, "$Q%"));
    EXPECT_EQ(commandCount(*emulator, "$Q%"), 1);
}

TEST_F(KeyboardTest, PlugPictureHintFollowsTheConnection)
{
    startEmulator();
    createWindow();
    auto* f = window->form();
    EXPECT_EQ(f->Image_Connexion->toolTip(), QStringLiteral("Connect to the photometer"));
    EXPECT_EQ(f->Label_Identity->toolTip(), QStringLiteral("Click to write a new identity number"));

    window->Image_ConnexionClick();
    ASSERT_TRUE(waitFor(
        [&] { return window->session()->isIdentified() && !f->Label_Identity->text().isEmpty(); }));
    EXPECT_EQ(f->Image_Connexion->toolTip(), QStringLiteral("Disconnect (ends the program)"));

    window->Image_ConnexionClick();
    // Checked without waiting: the hint changes with the click, though the port stays open for the
    // pause after "$Q%".
    EXPECT_EQ(f->Image_Connexion->toolTip(), QStringLiteral("Connect to the photometer"));
}

TEST_F(KeyboardTest, F5StartsAndStopsTheLiveValues)
{
    connectPhotometer();
    window->show();
    window->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(window.get()));
    window->form()->PageControl_Parametres->setCurrentIndex(2); // from any tab
    QTest::keyClick(window.get(), Qt::Key_F5);
    ASSERT_TRUE(waitForCommand(*emulator, "$A%"));
    EXPECT_EQ(window->session()->state(), SessionState::Monitoring);
    QTest::keyClick(window.get(), Qt::Key_F5);
    ASSERT_TRUE(waitForCommand(*emulator, "$S%"));
    EXPECT_TRUE(window->form()->Button_StartStop->toolTip().contains("F5"));
}

TEST_F(KeyboardTest, SettingsComeBackInTheNextRun)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString folder = dir.filePath("nights");
    ASSERT_TRUE(QDir().mkpath(folder));
    createWindow();
    auto* f = window->form();
    window->resize(900, 700);
    f->CheckBox_Record->setChecked(false);
    f->CheckBox_Follow->setChecked(false);
    f->CheckBox_AutoscaleY->setChecked(false);
    f->ComboBox_View->setCurrentIndex(2);
    dialogs.nextOpenName = folder + "/missing.dat"; // refused, but its folder is the last used
    window->Button_FichierConversionClick();
    EXPECT_EQ(folderOfTheNextDialog(), folder);
    {
        // The block ends the life of this QSettings, whose destructor writes pending changes to
        // the file before the next window reads it.
        QSettings settings(dir.filePath("kyrane.ini"), QSettings::IniFormat);
        window->saveSettings(settings);
    }

    // Destroys the form too, so f dangles until it is fetched again from the new window.
    window.reset();
    createWindow();
    f = window->form();
    EXPECT_TRUE(f->CheckBox_Record->isChecked()); // a window made without them starts as designed
    {
        const QSettings settings(dir.filePath("kyrane.ini"), QSettings::IniFormat);
        window->restoreSettings(settings);
    }
    EXPECT_EQ(window->size(), QSize(900, 700));
    EXPECT_FALSE(f->CheckBox_Record->isChecked());
    EXPECT_FALSE(f->CheckBox_Follow->isChecked());
    EXPECT_FALSE(window->liveChart()->following());
    EXPECT_FALSE(f->CheckBox_AutoscaleY->isChecked());
    EXPECT_EQ(f->ComboBox_View->currentIndex(), 2);
    EXPECT_EQ(folderOfTheNextDialog(), folder);

    // A folder removed since is not offered again.
    ASSERT_TRUE(QDir(folder).removeRecursively());
    window.reset();
    createWindow();
    // The file still names the removed folder, so the restore has to notice that it is gone and
    // leave the default, which ends in a slash.
    const QSettings settings(dir.filePath("kyrane.ini"), QSettings::IniFormat);
    window->restoreSettings(settings);
    EXPECT_EQ(folderOfTheNextDialog(), home.filePath("KyraneData") + "/");
}

} // namespace
} // namespace kyrane::testing
