// kyrane-bench-start [FILE.csv]: builds the program's windows as the program does, shows the
// main window and prints "shown" as soon as its first paint is done (the caller times the process
// from its start to that line). Then, idle for a second, it prints the resident memory; with
// FILE.csv it loads the file into the visualisation window, shows it and prints the memory again:
//   shown
//   memory idle_kb=... loaded_kb=... loaded_points=... peak_kb=...

#include "Unit_main.h"
#include "bench_support.h"
#include "unit_Visu.h"

#include <QApplication>
#include <QIcon>
#include <QTimer>
#include <qcustomplot.h>

using namespace kyrane;

namespace {

/// Sees the first paint of a widget.
class FirstPaint : public QObject {
public:
    bool painted = false;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (event->type() == QEvent::Paint && !painted) {
            painted = true;
            // After this paint has been handled: the window is on screen.
            QTimer::singleShot(0, [] {
                std::puts("shown");
                std::fflush(stdout);
            });
        }
        return QObject::eventFilter(watched, event);
    }
};

} // namespace

int main(int argc, char** argv)
{
    Q_INIT_RESOURCE(resources);
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Kyrane"));
    QApplication::setApplicationVersion(QStringLiteral("3.0"));
    QApplication::setWindowIcon(QIcon(QStringLiteral(":/kyrane.svg")));

    TForm_Visu formVisu;
    TForm_Base formBase(&formVisu);
    FirstPaint firstPaint;
    formBase.installEventFilter(&firstPaint);
    formBase.show();
    if (!bench::waitFor([&] { return firstPaint.painted; }, 30000))
        return 1;
    bench::runFor(1000);
    const long idleKb = bench::statusKb("VmRSS");

    long loadedKb = -1;
    int points = -1;
    if (argc > 1) {
        if (!formVisu.openCsv(QString::fromLocal8Bit(argv[1])))
            return 1;
        formVisu.show();
        bench::runFor(1000);
        loadedKb = bench::statusKb("VmRSS");
        points = formVisu.lineSerie()->dataCount();
    }
    std::printf("memory idle_kb=%ld loaded_kb=%ld loaded_points=%d peak_kb=%ld\n", idleKb, loadedKb,
        points, bench::statusKb("VmHWM"));
    return 0;
}
