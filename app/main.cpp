// The program: the main window and the hidden visualisation window, until the main window closes
// or a disconnection ends it.

#include "Unit_main.h"
#include "cli.h"
#include "photometersession.h"
#include "unit_Visu.h"

#include <QApplication>
#include <QIcon>
#include <QSettings>
#include <QSocketNotifier>
#include <QTimer>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <string>
#include <string_view>
#include <unistd.h>
#include <vector>

namespace {

constexpr kyrane::cli::Program Window { "kyrane",
    "Usage: kyrane [--help] [--version]\n"
    "Drives the photometer through its USB serial adapter: connect, write its measuring\n"
    "sequence, watch live values, download and erase its memory, convert raw data files to CSV\n"
    "and plot them. Files go to ~/KyraneData/ by default.\n"
    "  --help      show this text and exit\n"
    "  --version   show the version and exit\n"
    "Qt's own options (-platform NAME, -style NAME, -reverse...) are passed on to it.\n"
    "Environment: KYRANE_EXTRA_PORTS=DRIVER=PATH,... adds serial ports by hand\n"
    "(for example cp210x=/dev/ttyUSB0).\n" };

// The options Qt's application object reads itself, with one dash or two; the rest of the
// command line is the program's.
constexpr const char* QtFlags[] = { "reverse", "nograb", "dograb", "widgetcount" };
constexpr const char* QtValues[] = { "platform", "platformpluginpath", "platformtheme", "plugin",
    "qwindowgeometry", "qwindowicon", "qwindowtitle", "session", "display", "geometry", "style",
    "stylesheet", "qmljsdebugger" };

std::vector<kyrane::cli::Option> qtOptions(std::vector<std::string>& names)
{
    const auto passedOn = [](std::string_view) { return std::string(); };
    for (const char* name : QtFlags)
        names.insert(names.end(), { std::string("-") + name, std::string("--") + name });
    const std::size_t flags = names.size();
    for (const char* name : QtValues)
        names.insert(names.end(), { std::string("-") + name, std::string("--") + name });
    std::vector<kyrane::cli::Option> options;
    for (std::size_t i = 0; i < names.size(); ++i)
        options.push_back({ names[i], i < flags ? "" : "a value", passedOn, true });
    return options;
}

int stopPipe[2] = { -1, -1 };

extern "C" void onStopSignal(int)
{
    const char byte = 0;
    [[maybe_unused]] const auto written = ::write(stopPipe[1], &byte, 1);
}

} // namespace

int main(int argc, char** argv)
{
    // Answered before any window or display is needed: an unknown option starts no window.
    std::vector<std::string> names; // the options' names, kept while they are read
    if (const auto stop = kyrane::cli::Parser(Window, qtOptions(names)).parse(argc, argv))
        return *stop;

    Q_INIT_RESOURCE(resources);
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Kyrane"));
    QApplication::setOrganizationName(QStringLiteral("Kyrane"));
    QApplication::setApplicationVersion(QString::fromLatin1(kyrane::cli::version()));
    QApplication::setWindowIcon(QIcon(QStringLiteral(":/kyrane.svg")));

    // SIGTERM (a logout, a shutdown, kill), SIGHUP (its terminal gone) and Ctrl+C end the program
    // as closing the window does, without a question nobody is there to answer: the photometer is
    // told, and the settings are saved on the way out. The handler only writes to a pipe, which
    // the event loop reads once it runs: a signal while the windows are made waits there.
    if (::pipe2(stopPipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        std::fprintf(stderr, "kyrane: cannot watch for signals\n");
        return 1;
    }
    for (const int signal : { SIGTERM, SIGHUP, SIGINT })
        std::signal(signal, onStopSignal);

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
    QSocketNotifier stopSignal(stopPipe[0], QSocketNotifier::Read);
    QObject::connect(&stopSignal, &QSocketNotifier::activated, &formBase, [&] {
        stopSignal.setEnabled(false);
        formBase.FormClose();
        QTimer::singleShot(
            kyrane::PhotometerSession::QuitPauseMs + 20, qApp, &QCoreApplication::quit);
    });
    formBase.show();
    return QApplication::exec();
}
