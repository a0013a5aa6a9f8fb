// kyrane-bench-replot [POINTS] [RUNS]: fills the live chart of the main window and the chart of
// the visualisation window with POINTS points each (1,000,000 by default), shows both windows
// and times QCustomPlot::replot() RUNS times (20 by default) on each. Prints one line per chart:
//   replot chart=live points=N runs=R median_ms=... min_ms=... max_ms=... median_cpu_ms=...
// (wall time, and the CPU time of the thread during the same calls: on a shared machine the wall
// time also holds the time other processes had the core). chart=qcp is the anchor: a plain
// QCPGraph of the same size sharing the visualisation chart's points, drawn by QCustomPlot's own
// adaptive sampling (a walk over every visible point). Then the live appends:
//   append chart=live points=N cpu_ns_per_point=...
// (the thread's CPU time to append the POINTS frames, whose stamps wrap at 2^24, per point).

#include "Unit_main.h"
#include "bench_support.h"
#include "conversion.h"
#include "emulator.h"
#include "livechart.h"
#include "unit_Visu.h"

#include <QApplication>
#include <QFile>
#include <QTabWidget>
#include <QTemporaryDir>
#include <cstdlib>
#include <qcustomplot.h>
#include <string>
#include <time.h>

using namespace kyrane;

namespace {

constexpr std::size_t HeaderBytes = 56;
constexpr std::size_t RecordBytes = 8;

double threadCpuMs()
{
    timespec t {};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) * 1e3 + double(t.tv_nsec) / 1e6;
}

struct Timings {
    std::vector<double> wallMs, cpuMs;
};

// Replots `plot` `runs` times after a few untimed ones; the paint events run between replots,
// untimed, as the event loop would run them.
Timings timeReplots(QCustomPlot* plot, int runs)
{
    for (int i = 0; i < 3; ++i) {
        plot->replot(QCustomPlot::rpImmediateRefresh);
        QCoreApplication::processEvents();
    }
    Timings t;
    QElapsedTimer clock;
    for (int i = 0; i < runs; ++i) {
        const double cpu = threadCpuMs();
        clock.start();
        plot->replot(QCustomPlot::rpImmediateRefresh);
        t.wallMs.push_back(double(clock.nsecsElapsed()) / 1e6);
        t.cpuMs.push_back(threadCpuMs() - cpu);
        QCoreApplication::processEvents();
    }
    return t;
}

void report(const char* chart, int points, const Timings& t)
{
    const std::vector<double>& ms = t.wallMs;
    std::printf("replot chart=%s points=%d runs=%zu median_ms=%.3f min_ms=%.3f max_ms=%.3f "
                "median_cpu_ms=%.3f\n",
        chart, points, ms.size(), bench::quantile(ms, 0.5), bench::quantile(ms, 0.0),
        bench::quantile(ms, 1.0), bench::quantile(t.cpuMs, 0.5));
    std::fflush(stdout);
}

} // namespace

int main(int argc, char** argv)
{
    const int points = argc > 1 ? std::atoi(argv[1]) : 1'000'000;
    const int runs = argc > 2 ? std::atoi(argv[2]) : 20;
    if (points < 1 || runs < 1) {
        std::fputs("usage: kyrane-bench-replot [POINTS] [RUNS]\n", stderr);
        return 2;
    }
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    QTemporaryDir home;
    qputenv("HOME", home.path().toUtf8()); // the data folder is created in a scratch folder
    bench::ScriptedDialogs dialogs;
    Dialogs::install(&dialogs);

    // One sequence of `points` night-sky measures, as the photometer records them, read by the
    // visualisation window from its CSV file.
    std::string raw = emu::generateMemory(1, points, 7);
    raw.resize(HeaderBytes + std::size_t(points) * RecordBytes); // no padding measures
    std::string csv;
    if (!convertRawToCsv(raw, csv).ok())
        return 1;
    const QString csvPath = home.filePath("replot.csv");
    {
        QFile file(csvPath);
        if (!file.open(QIODevice::WriteOnly) ||
            file.write(csv.data(), qint64(csv.size())) != qint64(csv.size()))
            return 1;
    }
    csv.clear();
    csv.shrink_to_fit();

    TForm_Visu visu;
    TForm_Base window(&visu);
    window.show();
    // The live chart is on the Acquisition tab: bring it to the front so it has its real size.
    auto* chart = window.findChild<QCustomPlot*>(QStringLiteral("Chart"));
    auto* tabs = window.findChild<QTabWidget*>(QStringLiteral("PageControl_Parametres"));
    if (!chart || !tabs)
        return 1;
    for (int i = 0; i < tabs->count(); ++i)
        if (tabs->widget(i)->isAncestorOf(chart))
            tabs->setCurrentIndex(i);

    // The same measures, as monitoring frames would have brought them (time stamp, value).
    const double appendCpu = threadCpuMs();
    for (std::size_t at = HeaderBytes; at < raw.size(); at += RecordBytes) {
        const auto* r = reinterpret_cast<const unsigned char*>(raw.data() + at);
        const double stamp = double(r[1] << 16 | r[2] << 8 | r[3]);
        const double value = double(r[5] << 16 | r[6] << 8 | r[7]);
        window.liveChart()->append(stamp, value);
    }
    const double appendNs = (threadCpuMs() - appendCpu) * 1e6 / double(points);
    window.liveChart()->replotIfChanged(); // the range follows the data
    bench::runFor(200);
    report("live", window.liveChart()->pointCount(),
        timeReplots(window.liveChart()->curve()->parentPlot(), runs));

    if (!visu.openCsv(csvPath))
        return 1;
    visu.show();
    bench::runFor(200);
    report("visu", visu.lineSerie()->dataCount(), timeReplots(visu.chart(), runs));

    // The anchor: the same points (shared, not copied) in a plain graph of the same size, over
    // the same ranges, drawn by QCustomPlot alone.
    QCustomPlot anchor;
    anchor.setNotAntialiasedElements(QCP::aeAll);
    anchor.setPlottingHints(visu.chart()->plottingHints());
    anchor.resize(visu.chart()->size());
    QCPGraph* plain = anchor.addGraph();
    plain->setData(visu.lineSerie()->data());
    plain->setPen(visu.lineSerie()->pen());
    plain->setAdaptiveSampling(true);
    anchor.xAxis->setRange(visu.chart()->xAxis->range());
    anchor.yAxis->setRange(visu.chart()->yAxis->range());
    anchor.show();
    bench::runFor(200);
    report("qcp", plain->dataCount(), timeReplots(&anchor, runs));
    std::printf("append chart=live points=%d cpu_ns_per_point=%.1f\n", points, appendNs);
    Dialogs::install(nullptr);
    return 0;
}
