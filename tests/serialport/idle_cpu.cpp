// Prints the CPU time used by an open port that holds an unfinished frame while the event loop
// runs for two seconds (it should be close to nothing: no polling, no reader thread).
// Usage: serialport_idle_cpu [seconds] [hangup]; "hangup" closes the device side first, to see
// that a lost port does not keep the process busy either.

#include "serialport.h"
#include "test_pty.h"

#include <QCoreApplication>
#include <QTimer>

#include <cstdio>
#include <cstring>
#include <sys/resource.h>

namespace {
double cpuSeconds()
{
    rusage usage {};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
        static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}
} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    kyrane::testing::TestPty pty;
    kyrane::TSerialPort port;
    port.SetDevice(pty.path());
    port.SetEndString("%");
    port.Open();
    pty.send("$I1704-00"); // no end string yet
    int events = 0;
    QObject::connect(&port, &kyrane::TSerialPort::OnRxData, &port, [&] { ++events; });

    const int seconds = argc > 1 ? std::atoi(argv[1]) : 2;
    const bool hangUp = argc > 2 && std::strcmp(argv[2], "hangup") == 0;
    bool lost = false;
    QObject::connect(&port, &kyrane::TSerialPort::portLost, &port, [&] { lost = true; });
    if (hangUp)
        pty.hangUp();
    double start = 0;
    QTimer::singleShot(100, &app, [&] { start = cpuSeconds(); });
    QTimer::singleShot(100 + seconds * 1000, &app, [&] {
        const double used = cpuSeconds() - start;
        std::printf("%s: %.4f s CPU in %d s = %.3f%% of a core; %d frame events\n",
            hangUp ? (lost ? "port lost after a hang-up" : "hang-up NOT noticed")
                   : "open port, unfinished frame buffered",
            used, seconds, 100.0 * used / seconds, events);
        app.quit();
    });
    return app.exec();
}
