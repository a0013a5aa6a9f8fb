// kyrane-ctl: the station tool. The same photometer session as the window, from a command line
// and without a display: info, program, download, erase, monitor; and publish, which sends files
// to an MQTT broker without a photometer. The commands are the rows of ctl_commands.cpp, each
// with its unit; the host (ctl_host.h) runs the one asked for.

#include "cli.h"
#include "ctl_host.h"
#include "serialport.h"

#include <QCoreApplication>
#include <QTimer>
#include <csignal>
#include <cstdio>
#include <string>

using namespace kyrane;
using namespace kyrane::ctl;

namespace {

extern "C" void onSignal(int number)
{
    signalled = number;
}

int usageError(const QString& message)
{
    return ctlProgram().usageError(message.toStdString());
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    std::string port;
    int at = argc; // the command's place
    if (const auto stop = cli::Parser(ctlProgram(), { { "--port", "a path", cli::into(port) } })
                              .parse(argc, argv, 1, &at))
        return *stop;
    if (at == argc)
        return usageError(QStringLiteral("no command"));
    const Command* command = commandNamed(argv[at]);
    if (!command)
        return usageError(
            QStringLiteral("unknown command %1").arg(QString::fromLocal8Bit(argv[at])));

    Host host(*command);
    if (const auto status = host.parse(argc, argv, at + 1))
        return *status;
    std::signal(SIGINT, onSignal);
    std::signal(SIGTERM, onSignal);
    if (!host.needsPhotometer())
        return host.runAlone();
    QString device = QString::fromLocal8Bit(port.c_str());
    if (device.isEmpty()) {
        // As the window's connection click: CP210x adapters, then FTDI ones.
        PortList list;
        list.DetectNativePort = false;
        list.DetectBluetooth = false;
        const QStringList found = list.find();
        if (found.isEmpty()) {
            std::fprintf(stderr, "kyrane-ctl: no photometer found (no CP210x or FTDI adapter)\n");
            return NoPhotometer;
        }
        device = found.first();
    }
#ifdef SIGPIPE
    // A reader gone (monitor | head) fails the write with "Broken pipe" instead of killing the
    // tool before it can stop the stream and tell the photometer.
    std::signal(SIGPIPE, onSignal);
#endif
    // From the event loop, so that an exit asked at once (a port that will not open) is seen.
    QTimer::singleShot(0, &host, [&host, device] { host.start(device); });
    return QCoreApplication::exec();
}
