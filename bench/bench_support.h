#pragma once

// Small helpers shared by the benchmark programs that drive the real windows offscreen.

#include "dialogs.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QString>
#include <QStringList>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <sys/resource.h>
#include <vector>

namespace kyrane::bench {

/// Dialogs that answer from a script instead of asking anyone.
class ScriptedDialogs : public Dialogs {
public:
    QString nextSaveName; // returned by the next save dialog
    QString nextOpenName; // returned by the next open dialog
    QStringList errors; // every error dialog's message

    QString saveFileName(QWidget*, const QString&, const QString&, const QString&) override
    {
        return nextSaveName;
    }
    QString openFileName(QWidget*, const QString&, const QString&) override { return nextOpenName; }
    bool question(QWidget*, const QString&, const QString&) override { return true; }
    void error(QWidget*, const QString& message) override
    {
        errors << message;
        std::fprintf(stderr, "error dialog: %s\n", qUtf8Printable(message));
    }
};

/// Runs the event loop until `condition` holds or `ms` pass; true when it held. The loop sleeps
/// between events (a 2 ms timer wakes it to look at the condition), so waiting costs no CPU of its
/// own and the figures measured meanwhile are the window's.
template <typename F> bool waitFor(F condition, int ms)
{
    if (condition())
        return true;
    QEventLoop loop;
    QTimer look;
    QDeadlineTimer deadline(ms);
    QObject::connect(&look, &QTimer::timeout, &loop, [&] {
        if (condition() || deadline.hasExpired())
            loop.quit();
    });
    look.start(2);
    loop.exec();
    return condition();
}

/// Runs the event loop for `ms` milliseconds, sleeping between events.
inline void runFor(int ms)
{
    QEventLoop loop;
    QTimer::singleShot(ms, Qt::PreciseTimer, &loop, &QEventLoop::quit);
    loop.exec();
}

/// CPU time (user + system) used so far by the whole process, in seconds.
inline double processCpuSeconds()
{
    rusage usage {};
    getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
        double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

/// CPU time used so far by the calling thread, in seconds.
inline double threadCpuSeconds()
{
    rusage usage {};
    getrusage(RUSAGE_THREAD, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
        double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

/// A field of /proc/self/status in kB ("VmRSS", "VmHWM"); -1 when absent.
inline long statusKb(const char* field)
{
    std::FILE* f = std::fopen("/proc/self/status", "r");
    if (!f)
        return -1;
    char line[256];
    long value = -1;
    const std::size_t n = std::strlen(field);
    while (std::fgets(line, sizeof line, f)) {
        if (std::strncmp(line, field, n) == 0 && line[n] == ':') {
            value = std::strtol(line + n + 1, nullptr, 10);
            break;
        }
    }
    std::fclose(f);
    return value;
}

/// The q-quantile (0..1) of `values` by the nearest-rank rule; 0 for none.
inline double quantile(std::vector<double> values, double q)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    std::size_t rank = std::size_t(q * double(values.size()) + 0.999999);
    rank = std::clamp<std::size_t>(rank, 1, values.size());
    return values[rank - 1];
}

} // namespace kyrane::bench
