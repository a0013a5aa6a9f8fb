// The main window as it opens: caption, size, tab, control states, layout, data folder.

#include "app_fixture.h"
#include "cli.h"
#include "livechart.h"
#include "ui_Unit_main.h"

#include <QDate>
#include <QDateTimeEdit>
#include <QDir>
#include <QFile>
#include <QLineEdit>
#include <QLocale>
#include <QProcess>
#include <QProgressBar>
#include <QPushButton>
#include <QSettings>
#include <QTemporaryDir>
#include <csignal>

namespace kyrane::testing {
namespace {

class StartupTest : public AppFixture { };

TEST_F(StartupTest, OpensNotConnectedOnTheAboutTabWithTheDataFolderCreated)
{
    createWindow();
    auto* f = window->form();
    // The version and the month of its date, from the build.
    const QDate released = QDate::fromString(QString::fromLatin1(cli::versionDate()), Qt::ISODate);
    ASSERT_TRUE(released.isValid()) << cli::versionDate();
    const QString month = QLocale(QLocale::English).toString(released, QStringLiteral("MMMM yyyy"));
    EXPECT_EQ(window->windowTitle(),
        QStringLiteral("KYRANE %1 - Photometer          QOR - ZANIR     %2")
            .arg(QString::fromLatin1(cli::version()), month));
    EXPECT_EQ(f->Label_Version->text(),
        QStringLiteral("Version %1  - %2").arg(QString::fromLatin1(cli::version()), month));
    EXPECT_EQ(window->size(), QSize(659, 592));
    EXPECT_EQ(f->PageControl_Parametres->currentIndex(), 3);
    EXPECT_EQ(f->PageControl_Parametres->tabText(3), QStringLiteral("About..."));

    // "Raw data file" is the only enabled button of the window, with "Nights..." (files only).
    QStringList enabled;
    for (QPushButton* button : window->findChildren<QPushButton*>())
        if (button->isEnabled())
            enabled << button->objectName();
    EXPECT_EQ(enabled,
        (QStringList {
            QStringLiteral("Button_FichierConversion"), QStringLiteral("Button_Nights") }));
    EXPECT_TRUE(f->SpeedButton_Valid2->isHidden());
    EXPECT_FALSE(f->ZV_JourDesMesures->isEnabled());

    EXPECT_EQ(window->session()->state(), SessionState::Disconnected);
    EXPECT_FALSE(window->session()->port()->Active());
    EXPECT_EQ(window->session()->port()->EndString(), QByteArray("%"));
    EXPECT_EQ(window->session()->port()->BaudRate(), br230400);

    EXPECT_TRUE(QDir(home.filePath("KyraneData")).exists());
    EXPECT_TRUE(dialogs.errors.isEmpty());
    // The raw data file dialog opens in the data folder.
    window->Button_FichierConversionClick();
    EXPECT_EQ(dialogs.lastDir, home.filePath("KyraneData") + "/");
}

TEST_F(StartupTest, ExistingDataFolderIsKept)
{
    ASSERT_TRUE(QDir(home.path()).mkpath("KyraneData"));
    QFile marker(home.filePath("KyraneData/keep.csv"));
    ASSERT_TRUE(marker.open(QIODevice::WriteOnly));
    marker.close();
    createWindow();
    EXPECT_TRUE(QFile::exists(home.filePath("KyraneData/keep.csv")));
    EXPECT_TRUE(dialogs.errors.isEmpty());
}

TEST_F(StartupTest, DataFolderThatCannotBeCreatedIsReportedAndTheWindowStillWorks)
{
    // HOME under a regular file: no folder can be made there.
    QFile blocker(home.filePath("plainfile"));
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    qputenv("HOME", home.filePath("plainfile/home").toUtf8());
    visu = std::make_unique<TForm_Visu>();
    window = std::make_unique<TForm_Base>(visu.get());

    ASSERT_EQ(dialogs.errors.size(), 1);
    EXPECT_TRUE(dialogs.errors[0].startsWith("Cannot create the data folder "));
    EXPECT_TRUE(dialogs.errors[0].contains("plainfile/home/KyraneData"));
    // The rest of the start-up still ran.
    EXPECT_EQ(window->form()->PageControl_Parametres->currentIndex(), 3);
    EXPECT_TRUE(window->form()->Button_FichierConversion->isEnabled());
    EXPECT_FALSE(window->form()->Button_Visualiser->isEnabled());
}

// What the window shows before any photometer is connected (where the controls stand is checked
// by what it draws: nothing clipped or stacked, anchors followed).
TEST_F(StartupTest, StartsWithTheDesignedSequenceAndCaptionsShown)
{
    createWindow();
    window->show();
    auto* f = window->form();
    EXPECT_EQ(f->ZV_JourDesMesures->text(), QStringLiteral("2017/01/01"));
    EXPECT_EQ(f->ZV_DebutMesures->text(), QStringLiteral("10:00:00"));
    EXPECT_EQ(f->ZV_DureeMesures->text(), QStringLiteral("01:00:00"));
    EXPECT_EQ(f->Label_FinMesures->text(), QStringLiteral("(End --:--:-- UT)"));
    EXPECT_EQ(f->SpeedButton_Valid2->toolTip(), QStringLiteral("Test Flash"));
    EXPECT_FALSE(f->Image_Connexion->pixmap().isNull());
}

// Every tab drawn at the design size: no text cut off, no control over another. With
// KYRANE_SHOT_DIR set, each tab is also saved there as tab<N>.png for a look.
TEST_F(StartupTest, NoTabClipsATextOrStacksControls)
{
    createWindow();
    window->show();
    auto* tabs = window->form()->PageControl_Parametres;
    const QString shots = qEnvironmentVariable("KYRANE_SHOT_DIR");
    for (int index = 0; index < tabs->count(); ++index) {
        tabs->setCurrentIndex(index);
        QCoreApplication::processEvents();
        QWidget* page = tabs->widget(index);
        for (QLabel* label : page->findChildren<QLabel*>()) {
            if (!label->isVisibleTo(window.get()) || label->text().isEmpty())
                continue;
            EXPECT_GE(label->width(), label->fontMetrics().horizontalAdvance(label->text()))
                << qPrintable(label->objectName());
        }
        for (QPushButton* button : page->findChildren<QPushButton*>())
            EXPECT_GE(button->width(), button->fontMetrics().horizontalAdvance(button->text()) + 8)
                << qPrintable(button->objectName());
        // Pickers show their whole value.
        for (QDateTimeEdit* picker : page->findChildren<QDateTimeEdit*>()) {
            const QLineEdit* text = picker->findChild<QLineEdit*>();
            ASSERT_NE(text, nullptr);
            EXPECT_GE(text->width(), text->fontMetrics().horizontalAdvance(picker->text()) + 4)
                << qPrintable(picker->objectName());
        }
        // Controls sharing a container never overlap (the chart is alone below the labels).
        for (QWidget* container : page->findChildren<QWidget*>()) {
            QList<QWidget*> shown;
            for (QWidget* child : container->findChildren<QWidget*>(Qt::FindDirectChildrenOnly))
                if (child->isVisibleTo(window.get()) && !child->isWindow() &&
                    !child->objectName().isEmpty() && !child->objectName().startsWith("qt_"))
                    shown << child;
            for (int a = 0; a < shown.size(); ++a)
                for (int b = a + 1; b < shown.size(); ++b)
                    EXPECT_FALSE(shown[a]->geometry().intersects(shown[b]->geometry()))
                        << qPrintable(shown[a]->objectName()) << " / "
                        << qPrintable(shown[b]->objectName());
        }
        if (!shots.isEmpty())
            window->grab().save(QDir(shots).filePath(QStringLiteral("tab%1.png").arg(index)));
    }
}

TEST_F(StartupTest, AnchoredControlsFollowTheWindowEdges)
{
    createWindow();
    window->show();
    window->resize(859, 692);
    QCoreApplication::processEvents();
    auto* f = window->form();
    EXPECT_EQ(f->Panel_Connexion->width(), 859);
    EXPECT_EQ(f->Label_Identity->geometry(), QRect(723, 20, 129, 24)); // anchored right
    EXPECT_EQ(f->Label_ConnexionMessage->x(), (859 - 380) / 2); // centred in the strip
    EXPECT_EQ(f->PageControl_Parametres->size(), QSize(859, 636));
    EXPECT_EQ(f->Chart->geometry(), QRect(0, 64, 847, 524)); // anchored on all sides
    EXPECT_EQ(f->GroupBox_StartDateTime->geometry(), QRect(0, 4, 851, 84)); // left and right
    EXPECT_EQ(f->GroupBox_TransfertMemoire->geometry(), QRect(0, 4, 651, 124)); // not anchored
    EXPECT_EQ(f->Image_About->x(), (851 - 400) / 2);
    window->resize(659, 592);
    QCoreApplication::processEvents();
    EXPECT_EQ(f->Label_Identity->geometry(), QRect(523, 20, 129, 24));
}

TEST_F(StartupTest, TimeStampLabelShowsTheClockAndGrowsLeftwards)
{
    createWindow();
    window->show();
    auto* f = window->form();
    f->PageControl_Parametres->setCurrentIndex(0);
    auto* datation = f->Label_Datation;
    // The widest clock reading: the label grows to the left (towards the free margin), clear of
    // the digital value beside it.
    window->TraiterMonitoring(MonitoringSample { 8639999, 16777215 });
    ASSERT_TRUE(waitFor([&] { return datation->text() == QLatin1String("23:59:59.99"); }));
    ASSERT_TRUE(waitFor([&] {
        return datation->width() >= datation->fontMetrics().horizontalAdvance(datation->text());
    }));
    EXPECT_LT(datation->x(), 24);
    EXPECT_GE(datation->x(), 0);
    EXPECT_LT(datation->geometry().right(), f->Label_DigitalValue->x());
    // Erased memory has no time.
    window->TraiterMonitoring(MonitoringSample { 16777215, 16777215 });
    EXPECT_TRUE(waitFor([&] { return datation->text() == QLatin1String("--:--:--"); }));
    EXPECT_TRUE(datation->toolTip().contains(QStringLiteral("16777215")));
    EXPECT_EQ(window->liveChart()->pointCount(), 2);
}

} // namespace
} // namespace kyrane::testing

namespace kyrane::testing {
namespace {

// The program itself, stopped by SIGTERM (a logout, a shutdown): it ends as a closed window does,
// its settings saved, rather than dying with them unsaved.
TEST(ProgramStopped, BySigtermSavesItsSettings)
{
    QTemporaryDir home;
    ASSERT_TRUE(home.isValid());
    QProcess program;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("HOME"), home.path());
    environment.insert(QStringLiteral("XDG_CONFIG_HOME"), home.filePath(QStringLiteral(".config")));
    environment.insert(QStringLiteral("KYRANE_EXTRA_PORTS"), QString());
    program.setProcessEnvironment(environment);
    program.start(QStringLiteral(KYRANE_PROGRAM),
        { QStringLiteral("-platform"), QStringLiteral("offscreen") });
    ASSERT_TRUE(program.waitForStarted());
    // Its data folder is made as the window opens, after the signals are watched.
    ASSERT_TRUE(
        waitFor([&] { return QDir(home.filePath(QStringLiteral("KyraneData"))).exists(); }, 20000));
    ::kill(static_cast<pid_t>(program.processId()), SIGTERM);
    ASSERT_TRUE(program.waitForFinished(10000));
    EXPECT_EQ(program.exitStatus(), QProcess::NormalExit)
        << program.readAllStandardError().toStdString();
    EXPECT_EQ(program.exitCode(), 0);
    const QSettings saved(
        home.filePath(QStringLiteral(".config/Kyrane/Kyrane.conf")), QSettings::IniFormat);
    EXPECT_TRUE(saved.value(QStringLiteral("main/geometry")).isValid())
        << "no settings saved in " << saved.fileName().toStdString();
}

} // namespace
} // namespace kyrane::testing
