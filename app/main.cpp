// The program: the main window and the hidden visualisation window, until the main window closes
// or a disconnection ends it.

#include "Unit_main.h"
#include "cli.h"
#include "photometersession.h"
#include "unit_Visu.h"

#include <QApplication>
#include <QIcon>
#include <QSettings>
#include <QTimer>
#include <string>
#include <string_view>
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
