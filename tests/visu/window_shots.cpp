// kyrane-window-shots CSV STATIONS FOLDER OUT [ARCHIVE STATION]: shows the visualisation window
// on CSV (with the station profiles of STATIONS) and the Nights window on FOLDER, each at its
// design size and at the smallest size it allows, and writes each as OUT/<window>-<size>.png
// through ImageMagick's `import` from the X server (run it under Xvfb); with ARCHIVE, also the
// Nights window on the nights of STATION in that archive, as OUT/nights-archive.png. For
// looking at the windows' texts, not a test.

#include "nightswindow.h"
#include "unit_Visu.h"

#include <QApplication>
#include <QLabel>
#include <QProcess>
#include <QTimer>
#include <cstdio>

namespace {

bool shoot(QWidget* window, const QString& path)
{
    // Two turns of the event loop and the charts' queued replots, then the X server's pixels.
    for (int i = 0; i < 3; ++i) {
        QEventLoop loop;
        QTimer::singleShot(300, &loop, &QEventLoop::quit);
        loop.exec();
    }
    const int status = QProcess::execute(QStringLiteral("import"),
        { QStringLiteral("-window"), QString::number(window->winId()), path });
    std::printf("%s %dx%d\n", qPrintable(path), window->width(), window->height());
    return status == 0;
}

bool shootBoth(QWidget* window, const QString& out, const QString& name)
{
    window->move(0, 0);
    window->show();
    bool ok = shoot(window, out + QLatin1Char('/') + name + QStringLiteral("-default.png"));
    window->resize(1, 1); // held at its minimum
    ok = shoot(window, out + QLatin1Char('/') + name + QStringLiteral("-smallest.png")) && ok;
    window->hide();
    return ok;
}

} // namespace

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    if (argc != 5 && argc != 7) {
        std::fputs(
            "Usage: kyrane-window-shots CSV STATIONS FOLDER OUT [ARCHIVE STATION]\n", stderr);
        return 2;
    }
    const QString out = QString::fromLocal8Bit(argv[4]);
    kyrane::TForm_Visu visu;
    visu.setStationsFile(QString::fromLocal8Bit(argv[2]));
    if (!visu.openCsv(QString::fromLocal8Bit(argv[1])))
        return 1;
    visu.CheckBox_MsasClick(true);
    bool ok = shootBoth(&visu, out, QStringLiteral("visualisation"));
    kyrane::TForm_Nights nights;
    nights.setStationsFile(QString::fromLocal8Bit(argv[2]));
    nights.openPaths({ QString::fromLocal8Bit(argv[3]) });
    ok = shootBoth(&nights, out, QStringLiteral("nights")) && ok;
    if (argc == 7) {
        kyrane::TForm_Nights archived;
        kyrane::ArchiveNightsFilter filter;
        filter.station = argv[6];
        archived.move(0, 0);
        archived.show();
        archived.openArchive(QString::fromLocal8Bit(argv[5]), filter);
        QEventLoop loop;
        QObject::connect(&archived, &kyrane::TForm_Nights::archiveRead, &loop, &QEventLoop::quit);
        if (archived.isReading())
            loop.exec();
        ok = shoot(&archived, out + QStringLiteral("/nights-archive.png")) && ok;
    }
    return ok ? 0 : 1;
}
