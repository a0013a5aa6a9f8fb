// The program: the main window and the hidden visualisation window, until the main window closes
// or a disconnection ends it.

#include "Unit_main.h"
#include "photometersession.h"
#include "unit_Visu.h"

#include <QApplication>
#include <QIcon>
#include <QSettings>
#include <QTimer>
#include <cstdio>
#include <cstring>

namespace {

constexpr const char* Version = "3.0.0";

constexpr const char* Usage =
    "Usage: kyrane [--help] [--version]\n"
    "Drives the photometer through its USB serial adapter: connect, write its measuring\n"
    "sequence, watch live values, download and erase its memory, convert raw data files to CSV\n"
    "and plot them. Files go to ~/KyraneData/ by default.\n"
    "  --help      show this text and exit\n"
    "  --version   show the version and exit\n"
    "Environment: KYRANE_EXTRA_PORTS=DRIVER=PATH,... adds serial ports by hand\n"
    "(for example cp210x=/dev/ttyUSB0).\n";

} // namespace

int main(int argc, char** argv)
{
    // Answered before any window or display is needed; Qt's own options pass on to it.
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
            std::fputs(Usage, stdout);
            return 0;
        }
        if (std::strcmp(argv[i], "--version") == 0) {
            std::printf("kyrane %s\n", Version);
            return 0;
        }
    }

    Q_INIT_RESOURCE(resources);
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Kyrane"));
    QApplication::setOrganizationName(QStringLiteral("Kyrane"));
    QApplication::setApplicationVersion(QString::fromLatin1(Version));
    QApplication::setWindowIcon(QIcon(QStringLiteral(":/kyrane.svg")));

    kyrane::TForm_Visu formVisu; // shown by "Display curve"
    kyrane::TForm_Base formBase(&formVisu);
    // Queued: the handler that asks (the disconnection) returns before the loop ends.
    // The end waits out the session's pause after "$Q%", so the port closes before the exit.
    QObject::connect(&formBase, &kyrane::TForm_Base::terminateRequested, &app, [] {
        QTimer::singleShot(
            kyrane::PhotometerSession::QuitPauseMs + 20, qApp, &QCoreApplication::quit);
    });
    // Window places, last folders, Record and the chart options from the last run.
    QSettings settings;
    formBase.restoreSettings(settings);
    QObject::connect(&app, &QCoreApplication::aboutToQuit, &formBase,
        [&formBase, &settings] { formBase.saveSettings(settings); });
    formBase.show();
    return QApplication::exec();
}
