#include "Unit_main.h"
#include "archiveimport.h"
#include "archivestore.h"
#include "nights.h"
#include "nightscharts.h"
#include "nightswindow.h"
#include "sequence.h"
#include "stations.h"
#include "timemodel.h"
#include "unit_Visu.h"
#include "visu_test_support.h"
#include "wait.h"
#include "zero_point_night.h"

#include <QComboBox>
#include <QCoreApplication>
#include <QFile>
#include <QImage>
#include <QLabel>
#include <QMimeData>
#include <QPushButton>
#include <QSettings>
#include <QSignalSpy>
#include <QTableWidget>
#include <QTemporaryDir>
#include <QTest>
#include <QUrl>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using kyrane::test::FakeDialogs;
using kyrane::test::writeCsv;
using kyrane::testing::waitFor;
using namespace kyrane;

namespace {

// A header block for `date` and a measure a minute from 20:00 to 23:00 UTC; the value says
// which night it is.
QStringList night(const QString& date, int value)
{
    QStringList lines { "Id : 0000042", "Date : " + date, "Time : 20:00:00",
        "Latitude : 43_17.12345", "Longitude : 005_23.54321" };
    for (int s = 20 * 3600; s <= 23 * 3600; s += 60)
        lines << QStringLiteral("%1;%2")
                     .arg(s * 100, 7, 10, QChar('0'))
                     .arg(value, 8, 10, QChar('0'));
    return lines;
}

// A folder of three readable nights (two in one file) and one file that cannot be read.
struct Season {
    QTemporaryDir dir;
    Season()
    {
        writeCsv(dir.filePath("a.csv"), night("2017/05/21", 100) + night("2017/05/22", 200));
        writeCsv(dir.filePath("b.csv"), night("2017/05/24", 300));
        writeCsv(dir.filePath("broken.csv"), night("2017/05/23", 400) << "12;x");
        // Not needed by the tests, but a station file in the home folder must not be read.
        qputenv("HOME", dir.path().toLocal8Bit());
    }
};

// The season shown in the visualisation window with a stations file of `stationLines`: `csv`
// open in it (in sky brightness when asked), and the Nights window opened from it.
struct ShownSeason {
    ShownSeason(const QStringList& stationLines, const QString& csv, bool skyBrightness = false)
    {
        writeCsv(stations, stationLines);
        visu.setStationsFile(stations);
        opened = visu.openCsv(season.dir.filePath(csv));
        if (skyBrightness)
            visu.CheckBox_MsasClick(true);
        visu.openNightsWindow();
        nights = visu.nightsWindow();
    }
    bool ok() const { return opened && nights; }

    FakeDialogs dialogs;
    Season season;
    const QString stations = season.dir.filePath("stations.ini");
    TForm_Visu visu;
    bool opened = false;
    TForm_Nights* nights = nullptr;
};

int rowOf(const QTableWidget* table, int night)
{
    for (int row = 0; row < table->rowCount(); ++row)
        if (table->item(row, 0)->data(Qt::UserRole).toInt() == night)
            return row;
    return -1;
}

} // namespace

TEST(NightsWindow, AFolderFillsTheTableAndChartsAndListsWhatCannotBeRead)
{
    FakeDialogs dialogs;
    Season season;
    TForm_Nights w;
    ASSERT_TRUE(w.openPaths({ season.dir.path() }));
    EXPECT_EQ(w.result().nights.size(), 3u);
    EXPECT_EQ(w.table()->rowCount(), 3);
    const QStringList problems = w.problemLines();
    ASSERT_EQ(problems.size(), 1);
    EXPECT_TRUE(problems.front().contains("broken.csv")) << problems.front().toStdString();
    EXPECT_TRUE(problems.front().contains("Line 187")) << problems.front().toStdString();
    EXPECT_TRUE(dialogs.errors.isEmpty()); // listed in the window, not one dialog per file

    // Four evenings, the 23rd blank (its file could not be read).
    EXPECT_EQ(w.heatMap().grid().days, 4);
    EXPECT_GT(w.heatMap().contourPoints(), 0);
    EXPECT_EQ(w.overlay().nightCount(), 3);
    EXPECT_EQ(w.overlayChart()->legend->itemCount(), 3);

    // Unticking a night hides it from both charts; ticking it shows it again.
    QTableWidgetItem* box = w.table()->item(rowOf(w.table(), 2), 0);
    box->setCheckState(Qt::Unchecked);
    EXPECT_FALSE(w.nightShown(2));
    EXPECT_EQ(w.heatMap().grid().days, 2);
    EXPECT_EQ(w.overlay().nightCount(), 2);
    w.setNightShown(2, true);
    EXPECT_EQ(box->checkState(), Qt::Checked);
    EXPECT_EQ(w.heatMap().grid().days, 4);

    // Sorting by the median puts the brightest night first when descending.
    w.table()->sortItems(9, Qt::DescendingOrder);
    EXPECT_EQ(w.table()->item(0, 0)->data(Qt::UserRole).toInt(), 2);
    EXPECT_EQ(w.table()->item(0, 9)->data(Qt::DisplayRole).toDouble(), 300);
}

TEST(NightsWindow, ClickingANightInTheMapOrTheTableOpensIt)
{
    FakeDialogs dialogs;
    Season season;
    TForm_Nights w;
    w.resize(1200, 640);
    w.show();
    ASSERT_TRUE(w.openPaths({ season.dir.path() }));
    QSignalSpy opened(&w, &TForm_Nights::nightOpened);

    // The column of the 22nd, at 22:00 (hour 10 from noon).
    QCustomPlot* plot = w.heatMapChart();
    plot->replot();
    const double key = double(daysFromCivil(2017, 5, 22)) * 86400;
    const QPoint at(int(plot->xAxis->coordToPixel(key)), int(plot->yAxis->coordToPixel(10)));
    QTest::mouseClick(plot, Qt::LeftButton, {}, at);
    ASSERT_EQ(opened.size(), 1);
    EXPECT_TRUE(opened[0][0].toString().endsWith("a.csv"));
    EXPECT_EQ(opened[0][1].toInt(), 2);

    // A blank column (the 23rd) opens nothing.
    const double gap = double(daysFromCivil(2017, 5, 23)) * 86400;
    QTest::mouseClick(plot, Qt::LeftButton, {},
        QPoint(int(plot->xAxis->coordToPixel(gap)), int(plot->yAxis->coordToPixel(10))));
    EXPECT_EQ(opened.size(), 1);

    w.table()->sortItems(4, Qt::DescendingOrder); // the 24th first
    emit w.table()->cellDoubleClicked(0, 1);
    ASSERT_EQ(opened.size(), 2);
    EXPECT_TRUE(opened[1][0].toString().endsWith("b.csv"));
    EXPECT_EQ(opened[1][1].toInt(), 1);
}

TEST(NightsWindow, DroppingAFolderOrSeveralFilesOpensThem)
{
    FakeDialogs dialogs;
    Season season;
    TForm_Nights w;
    const auto drop = [&](const QStringList& paths) {
        QMimeData mime;
        QList<QUrl> urls;
        for (const QString& p : paths)
            urls << QUrl::fromLocalFile(p);
        mime.setUrls(urls);
        QDragEnterEvent enter(QPoint(5, 5), Qt::CopyAction, &mime, Qt::LeftButton, {});
        QCoreApplication::sendEvent(&w, &enter);
        if (!enter.isAccepted())
            return false;
        QDropEvent dropped(QPointF(5, 5), Qt::CopyAction, &mime, Qt::LeftButton, {});
        QCoreApplication::sendEvent(&w, &dropped);
        return true;
    };
    ASSERT_TRUE(drop({ season.dir.filePath("a.csv"), season.dir.filePath("b.csv") }));
    EXPECT_EQ(w.result().nights.size(), 3u);
    EXPECT_TRUE(w.problemLines().isEmpty());
    writeCsv(season.dir.filePath("notes.txt"), { "not data" });
    EXPECT_FALSE(drop({ season.dir.filePath("notes.txt") }));
    ASSERT_TRUE(drop({ season.dir.path() }));
    EXPECT_EQ(w.problemLines().size(), 1);
}

TEST(NightsWindow, OpenedFromTheVisualisationWindowWhichShowsTheChosenNight)
{
    FakeDialogs dialogs;
    Season season;
    TForm_Visu visu;
    ASSERT_TRUE(visu.openCsv(season.dir.filePath("b.csv")));
    visu.openNightsWindow();
    TForm_Nights* nights = visu.nightsWindow();
    ASSERT_TRUE(nights);
    // The folder of the file shown.
    EXPECT_EQ(nights->result().nights.size(), 3u);
    nights->openNight(1); // a.csv, sequence 2
    EXPECT_TRUE(visu.csvFileName().endsWith("a.csv"));
    EXPECT_EQ(visu.shownSequence(), 2);
    // A night whose file has gone since: reported, and the shown file stays.
    QFile::remove(season.dir.filePath("b.csv"));
    nights->openNight(2);
    EXPECT_TRUE(visu.csvFileName().endsWith("a.csv"));
    EXPECT_EQ(dialogs.errors.size(), 1);
}

TEST(NightsWindow, OpenedFromTheReadingResultsTab)
{
    FakeDialogs dialogs;
    Season season;
    TForm_Visu visu;
    TForm_Base base(&visu);
    auto* button = base.findChild<QPushButton*>("Button_Nights");
    ASSERT_TRUE(button);
    EXPECT_TRUE(button->isEnabled());
    button->click();
    ASSERT_TRUE(visu.nightsWindow());
    EXPECT_TRUE(visu.nightsWindow()->isVisible());
    visu.nightsWindow()->close();
}

// "Save as PNG...": the chart on show as an image of the chart's size; a folder that is not
// there gives a message with the reason and leaves no file.
TEST(NightsWindow, SavesTheChartAsPngOrSaysWhyNot)
{
    FakeDialogs dialogs;
    Season season;
    TForm_Nights w;
    ASSERT_TRUE(w.openPaths({ season.dir.path() }));
    w.resize(900, 600);
    w.show();
    const QString png = season.dir.filePath("season.png");
    dialogs.nextSaveName = png;
    w.Button_SavePngClick();
    EXPECT_TRUE(dialogs.errors.isEmpty()) << dialogs.errors.join('\n').toStdString();
    EXPECT_EQ(QImage(png).size(), w.heatMapChart()->size());

    const QString lost = season.dir.filePath("no-such-folder/season.png");
    dialogs.nextSaveName = lost;
    w.Button_SavePngClick();
    ASSERT_EQ(dialogs.errors.size(), 1);
    EXPECT_TRUE(dialogs.errors.front().startsWith("Cannot write the image " + lost + ": "))
        << dialogs.errors.front().toStdString();
    EXPECT_TRUE(dialogs.errors.front().contains("No such file or directory"))
        << dialogs.errors.front().toStdString();
    EXPECT_FALSE(QFile::exists(lost));
}

// The Nights window reads the profiles at every open and follows a profile saved from the
// visualisation window: the local times move with the station's zone.
TEST(NightsWindow, FollowsTheStationProfilesAsTheyAreNow)
{
    ShownSeason shown({ "[42]", "timezone = Europe/Paris" }, "b.csv");
    ASSERT_TRUE(shown.ok());
    TForm_Visu& visu = shown.visu;
    TForm_Nights* nights = shown.nights;
    const auto startOf = [&](int night) {
        const int row = rowOf(nights->table(), night);
        return row < 0 ? QString() : nights->table()->item(row, 5)->text();
    };
    EXPECT_EQ(startOf(2), "2017-05-24 22:00"); // 20:00 UTC in Paris (CEST)

    // Saved from the visualisation window: New York at once.
    Station station = visu.shownStation();
    station.timeZone = "America/New_York";
    ASSERT_TRUE(visu.applyStation(station));
    EXPECT_EQ(startOf(2), "2017-05-24 16:00");

    // Edited by hand, then the folder opened again: read again.
    writeCsv(shown.stations, { "[42]", "timezone = Asia/Tokyo" });
    ASSERT_TRUE(nights->openPaths({ shown.season.dir.path() }));
    EXPECT_EQ(startOf(2), "2017-05-25 05:00");
    EXPECT_EQ(
        nights->findChild<QLabel*>("Label_Summary")->text(), "3 nights from 3 files; 1 problem");
}

// Sky brightness runs one way on every chart: a higher figure (a darker sky) higher up, with
// ticks on round steps.
TEST(NightsWindow, SkyBrightnessIsDarkerUpOnEveryChartWithRoundTicks)
{
    ShownSeason shown({ "[42]", "zeropoint = 2017-01-01 21.5" }, "a.csv", true);
    ASSERT_TRUE(shown.ok());
    TForm_Visu& visu = shown.visu;
    TForm_Nights* nights = shown.nights;
    ASSERT_TRUE(visu.showsSkyBrightness());
    ASSERT_TRUE(nights->heatMap().grid().msas);
    QCPColorScale* scale = nullptr;
    for (int i = 0; i < nights->heatMapChart()->plotLayout()->elementCount(); ++i)
        if (auto* s =
                qobject_cast<QCPColorScale*>(nights->heatMapChart()->plotLayout()->elementAt(i)))
            scale = s;
    ASSERT_TRUE(scale);
    for (QCustomPlot* chart : { visu.chart(), nights->overlayChart(), nights->heatMapChart() }) {
        chart->setViewport(QRect(0, 0, 600, 400)); // laid out: the axes have their pixels
        chart->replot();
    }
    for (QCPAxis* axis : { visu.chart()->yAxis, nights->overlayChart()->yAxis, scale->axis() }) {
        EXPECT_LT(axis->coordToPixel(16), axis->coordToPixel(15))
            << axis->parentPlot()->objectName().toStdString();
        QVector<double> ticks;
        QVector<QString> labels;
        axis->ticker()->generate(
            QCPRange(7.18, 7.34), QLocale::c(), 'f', 2, ticks, nullptr, &labels);
        ASSERT_GE(ticks.size(), 3);
        const double step = ticks[1] - ticks[0];
        const double mantissa = step / std::pow(10, std::floor(std::log10(step) + 1e-9));
        EXPECT_TRUE(std::abs(mantissa - 1) < 1e-6 || std::abs(mantissa - 2) < 1e-6 ||
            std::abs(mantissa - 5) < 1e-6)
            << step;
        for (const QString& label : labels)
            EXPECT_NEAR(label.toDouble() * 100, std::round(label.toDouble() * 100), 1e-6);
        EXPECT_NEAR(std::fmod(ticks[0] + 1e-9, step), 0, 1e-6) << ticks[0];
    }
}

TEST(HeatMapLines, OneValuePerEveningInDateOrderBrokenAtEveryMissingOne)
{
    const double day = 86400;
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Files out of date order, an evening twice, a lone evening, seven years apart, and an
    // evening whose sun never reaches the line.
    const std::vector<EveningValue> values { { 5, 7.5 }, { 3, 7.3 }, { 4, 7.4 }, { 4, 9.9 },
        { 9, 7.9 }, { 2600, 8.0 }, { 2601, 8.1 }, { 2602, nan }, { 2603, 8.3 } };
    const QVector<QCPGraphData> points = eveningLine(values, 0.8);
    const std::vector<std::pair<double, double>> expected { { 3 * day, 7.3 }, { 4 * day, 7.4 },
        { 5 * day, 7.5 }, { 8.5 * day, nan }, { 8.6 * day, 7.9 }, { 9.4 * day, 7.9 },
        { 2599.5 * day, nan }, { 2600 * day, 8.0 }, { 2601 * day, 8.1 }, { 2602.5 * day, nan },
        { 2602.6 * day, 8.3 }, { 2603.4 * day, 8.3 } };
    ASSERT_EQ(points.size(), qsizetype(expected.size()));
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_NEAR(points[qsizetype(i)].key, expected[i].first, 1e-6) << i;
        if (std::isnan(expected[i].second)) {
            EXPECT_TRUE(std::isnan(points[qsizetype(i)].value)) << i;
        } else {
            EXPECT_DOUBLE_EQ(points[qsizetype(i)].value, expected[i].second) << i;
        }
    }
}

// Nights of two campaigns years apart: one band a year over the same dates of each year, the
// twilight lines of each band joined only between evenings one after the other.
TEST(NightsWindow, NightsOverYearsAreDrawnOneBandAYear)
{
    FakeDialogs dialogs;
    QTemporaryDir dir;
    qputenv("HOME", dir.path().toLocal8Bit());
    // Read in file order: 2024 first, then 2017 (two evenings), then a lone 2024 evening.
    writeCsv(dir.filePath("a.csv"), night("2024/05/22", 100));
    writeCsv(dir.filePath("b.csv"), night("2017/05/21", 100) + night("2017/05/22", 100));
    writeCsv(dir.filePath("c.csv"), night("2024/05/24", 100));
    TForm_Nights w;
    w.resize(1200, 700);
    w.show();
    ASSERT_TRUE(w.openPaths({ dir.path() }));
    const NightsHeatMap& map = w.heatMap();
    ASSERT_EQ(map.bands().size(), 2u);
    EXPECT_EQ(map.bands()[0].year, 2017);
    EXPECT_EQ(map.bands()[1].year, 2024);
    EXPECT_EQ(map.bands()[0].firstEvening, daysFromCivil(2017, 5, 21));
    EXPECT_EQ(map.bands()[0].lastEvening, daysFromCivil(2017, 5, 22));
    EXPECT_EQ(map.bandOf(daysFromCivil(2024, 5, 22)), 1);
    EXPECT_EQ(map.bandOf(daysFromCivil(2020, 5, 22)), -1);
    // The same days of every year across: from day 140 (21 May 2017) to day 144 (24 May 2024,
    // a leap year), half a day on each side.
    for (int b = 0; b < 2; ++b) {
        const QCPRange x = map.bandRect(b)->axis(QCPAxis::atBottom)->range();
        const double jan1 = double(daysFromCivil(map.bands()[std::size_t(b)].year, 1, 1)) * 86400;
        EXPECT_NEAR((x.lower - jan1) / 86400, 139.5, 1e-6) << b;
        EXPECT_NEAR((x.upper - jan1) / 86400, 144.5, 1e-6) << b;
    }

    // Each line drawn in its band: two joined evenings of 2017, two lone evenings of 2024 as
    // marks; never a segment across a missing evening.
    QCustomPlot* chart = w.heatMapChart();
    int lines = 0;
    for (int i = 0; i < chart->graphCount(); ++i) {
        QCPGraph* g = chart->graph(i);
        if (g->lineStyle() == QCPGraph::lsNone)
            continue; // moon dots
        const int band = g->keyAxis()->axisRect() == map.bandRect(0) ? 0 : 1;
        int drawn = 0;
        const QCPGraphData* previous = nullptr;
        for (auto it = g->data()->constBegin(); it != g->data()->constEnd(); ++it) {
            if (std::isnan(it->value)) {
                previous = nullptr;
                continue;
            }
            ++drawn;
            if (previous) {
                EXPECT_LE(it->key - previous->key, 86400.0) << g->name().toStdString();
            }
            previous = &*it;
        }
        if (drawn > 0) {
            EXPECT_EQ(drawn, band == 0 ? 2 : 4) << g->name().toStdString() << " " << band;
            ++lines;
        }
    }
    EXPECT_GE(lines, 8); // four lines (evening and morning) in each band

    // A click in the second band opens that year's night.
    QSignalSpy opened(&w, &TForm_Nights::nightOpened);
    chart->replot();
    QCPAxisRect* second = map.bandRect(1);
    const double key = double(daysFromCivil(2024, 5, 24)) * 86400;
    QTest::mouseClick(chart, Qt::LeftButton, {},
        QPoint(int(second->axis(QCPAxis::atBottom)->coordToPixel(key)),
            int(second->axis(QCPAxis::atLeft)->coordToPixel(10))));
    ASSERT_EQ(opened.size(), 1);
    EXPECT_TRUE(opened[0][0].toString().endsWith("c.csv"));

    // Winter seasons: the bands start where no year has an evening, never cutting a season at
    // the new year.
    writeCsv(dir.filePath("a.csv"), night("2022/12/30", 100));
    writeCsv(dir.filePath("b.csv"), night("2023/01/02", 100));
    writeCsv(dir.filePath("c.csv"), night("2024/12/31", 100) + night("2025/01/01", 100));
    ASSERT_TRUE(w.openPaths({ dir.path() }));
    ASSERT_EQ(map.bands().size(), 2u);
    EXPECT_EQ(bandTitle(map.bands()[0]).toStdString(), "2022–23");
    EXPECT_EQ(bandTitle(map.bands()[1]).toStdString(), "2024–25");
    EXPECT_EQ(map.bandOf(daysFromCivil(2023, 1, 2)), 0);
    EXPECT_EQ(map.bandOf(daysFromCivil(2025, 1, 1)), 1);
    EXPECT_EQ(map.bands()[1].firstEvening, daysFromCivil(2024, 12, 31));

    // A season across the new year stays one band on one date axis; so does one night.
    writeCsv(dir.filePath("a.csv"), night("2023/12/30", 100));
    writeCsv(dir.filePath("b.csv"), night("2024/01/02", 100));
    QFile::remove(dir.filePath("c.csv"));
    ASSERT_TRUE(w.openPaths({ dir.path() }));
    ASSERT_EQ(map.bands().size(), 1u);
    EXPECT_EQ(map.bands()[0].year, 0);
    EXPECT_EQ(map.bandOf(daysFromCivil(2024, 1, 1)), 0);
    QFile::remove(dir.filePath("b.csv"));
    ASSERT_TRUE(w.openPaths({ dir.path() }));
    EXPECT_EQ(map.bands().size(), 1u);
    EXPECT_EQ(chart->axisRectCount(), 1);
}

TEST(HeatMapColours, NoDataLooksLikeNoValueAndTheMoonDotsShowOnIt)
{
    // The brightest nights once took pure white, the look of a blank cell.
    for (const bool msas : { false, true }) {
        QCPColorGradient gradient = heatGradient(msas);
        for (int i = 0; i <= 100; ++i) {
            const QColor c = QColor::fromRgb(gradient.color(i / 100.0, QCPRange(0, 1)));
            const bool grey = c.red() == c.green() && c.green() == c.blue();
            EXPECT_TRUE(!grey || c.value() < 40)
                << msas << " " << i << " " << c.name().toStdString();
        }
    }
    FakeDialogs dialogs;
    Season season;
    TForm_Nights w;
    ASSERT_TRUE(w.openPaths({ season.dir.path() }));
    // The dots keep a dark rim: white or grey alone would vanish on the light colours and on
    // the blank cells.
    for (int i = 0; i < w.heatMapChart()->graphCount(); ++i) {
        const QCPGraph* g = w.heatMapChart()->graph(i);
        if (g->lineStyle() == QCPGraph::lsNone) {
            EXPECT_LT(g->scatterStyle().pen().color().value(), 80) << g->name().toStdString();
        }
    }
}

TEST(HeatMapColumns, OneDateAxisHoldsAsManyColumnsAsAskedABandAYearEveryEvening)
{
    // Nights that keep their bins' means alone, one a week: over 20 years they share one date
    // axis, over 3 years a band a year.
    const auto nights = [](int years) {
        NightsResult r;
        for (std::int64_t e = daysFromCivil(2001, 3, 1); e < daysFromCivil(2001 + years, 3, 1);
             e += 7) {
            Night n;
            n.dated = true;
            n.evening = e;
            n.firstBin = 9 * 60; // 21:00
            n.means = { float(100 + e % 50) };
            r.nights.push_back(n);
        }
        return r;
    };
    QCustomPlot plot;
    plot.resize(800, 600);
    NightsHeatMap map(&plot);
    map.setMaxColumns(300);
    const NightsResult many = nights(20);
    map.show(many, {});
    ASSERT_EQ(map.bands().size(), 1u);
    EXPECT_LE(map.grid().days, 300);
    EXPECT_EQ(map.colorMap()->data()->keySize(), map.grid().days);
    for (const Night& n : many.nights) {
        ASSERT_FALSE(std::isnan(map.grid().at(int(map.grid().columnOf(n.evening)), 3 * 60)));
    }

    const NightsResult three = nights(3);
    map.show(three, {});
    ASSERT_GE(map.bands().size(), 3u); // a fourth when the bands start on 1 January
    EXPECT_EQ(map.grid().daysPerColumn, 1);
    for (int b = 0; b < int(map.bands().size()); ++b) {
        const HeatBand& band = map.bands()[std::size_t(b)];
        EXPECT_EQ(band.firstColumn, map.grid().columnOf(band.firstEvening));
        EXPECT_EQ(map.colorMap(b)->data()->keySize(), band.lastColumn - band.firstColumn + 1);
    }
}

// A season imported into a SQLite archive in a temporary folder; its URL.
QString archiveOf(const Season& season)
{
    const QString url = "sqlite:" + season.dir.filePath("archive.sqlite");
    ArchiveStore store;
    EXPECT_TRUE(store.open(url.toStdString()).ok());
    const ImportSummary summary = importCsvFiles(store,
        { season.dir.filePath("a.csv").toStdString(), season.dir.filePath("b.csv").toStdString() },
        StationBook {});
    EXPECT_TRUE(summary.ok()) << summary.error;
    EXPECT_EQ(summary.sequences, 3u);
    return url;
}

// "Open archive...": the nights of a station are read on a worker while the window stays live,
// and drawn as those of the files; an archive that cannot be read says why.
TEST(NightsWindow, ReadsAStationFromAnArchiveWithoutHoldingTheWindow)
{
    FakeDialogs dialogs;
    Season season;
    const QString url = archiveOf(season);
    TForm_Nights files;
    ASSERT_TRUE(files.openPaths({ season.dir.filePath("a.csv"), season.dir.filePath("b.csv") }));

    TForm_Nights w;
    QSignalSpy read(&w, &TForm_Nights::archiveRead);
    ArchiveNightsFilter filter;
    filter.station = "42";
    w.openArchive(url, filter);
    // Nothing is shown until the worker is done: the window's thread never waited for it.
    EXPECT_TRUE(w.isReading());
    EXPECT_TRUE(w.result().nights.empty());
    EXPECT_TRUE(w.findChild<QLabel*>("Label_Summary")->text().startsWith("Reading the nights"));
    ASSERT_TRUE(waitFor([&] { return !w.isReading(); }));
    ASSERT_EQ(read.size(), 1);
    EXPECT_TRUE(read[0][0].toBool());
    ASSERT_EQ(w.result().nights.size(), 3u);
    EXPECT_EQ(w.table()->rowCount(), 3);
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(w.result().nights[i].evening, files.result().nights[i].evening) << i;
        EXPECT_EQ(w.result().nights[i].measures, files.result().nights[i].measures) << i;
    }
    EXPECT_EQ(w.heatMap().grid().days, files.heatMap().grid().days);
    const std::vector<float>& cells = w.heatMap().grid().cells;
    ASSERT_EQ(cells.size(), files.heatMap().grid().cells.size());
    for (std::size_t i = 0; i < cells.size(); ++i) {
        if (!std::isnan(cells[i]) || !std::isnan(files.heatMap().grid().cells[i])) {
            ASSERT_EQ(cells[i], files.heatMap().grid().cells[i]) << i;
        }
    }
    EXPECT_TRUE(w.problemLines().isEmpty());
    EXPECT_EQ(w.findChild<QLabel*>("Label_Summary")->text(),
        "3 nights of station 42 in " + url + "; 0 problems");
    // A night of the archive has no file here: the window says how to write it out.
    QSignalSpy opened(&w, &TForm_Nights::nightOpened);
    w.openNight(0);
    EXPECT_TRUE(opened.isEmpty());
    ASSERT_EQ(dialogs.errors.size(), 1);
    EXPECT_TRUE(dialogs.errors.front().contains(
        "kyrane-archive nights --station 42 --from 2017-05-21 --to 2017-05-21"))
        << dialogs.errors.front().toStdString();

    // No archive there (nothing is created), a password in the URL, an unknown station.
    const QString missing = season.dir.filePath("none.sqlite");
    const struct {
        QString url;
        std::string station;
        QString says;
    } failures[] = {
        { "sqlite:" + missing, "42", "No archive at" },
        { "postgresql://kyrane:secret@127.0.0.1:1/kyrane", "42", "password" },
    };
    for (const auto& f : failures) {
        filter.station = f.station;
        w.openArchive(f.url, filter);
        ASSERT_TRUE(waitFor([&] { return !w.isReading(); }));
        EXPECT_FALSE(read.back()[0].toBool()) << f.url.toStdString();
        const QString problems = w.problemLines().join('\n');
        EXPECT_TRUE(problems.contains(f.says)) << problems.toStdString();
        EXPECT_FALSE(problems.contains("secret")) << problems.toStdString();
        EXPECT_FALSE(w.windowTitle().contains("secret"));
        EXPECT_TRUE(w.result().nights.empty());
    }
    EXPECT_FALSE(QFile::exists(missing));

    // A folder opened while an archive is read wins: the archive's nights come too late.
    filter.station = "42";
    w.openArchive(url, filter);
    ASSERT_TRUE(w.openPaths({ season.dir.filePath("b.csv") }));
    const int before = int(read.size());
    waitFor([&] { return read.size() > before; }, 500);
    EXPECT_EQ(w.result().nights.size(), 1u);
}

TEST(NightsWindow, TheArchiveDialogListsTheStationsAndTheirDates)
{
    FakeDialogs dialogs;
    Season season;
    const QString url = archiveOf(season);
    ArchiveChoiceDialog dialog;
    dialog.setUrl(url, "42");
    ASSERT_TRUE(waitFor([&] { return !dialog.isListing(); }));
    ASSERT_EQ(dialog.stations()->count(), 1);
    EXPECT_TRUE(dialog.stations()->itemText(0).contains("3 nights"))
        << dialog.stations()->itemText(0).toStdString();
    const ArchiveNightsFilter filter = dialog.filter();
    EXPECT_EQ(filter.station, "42");
    EXPECT_LE(filter.fromDay, daysFromCivil(2017, 5, 21));
    EXPECT_GE(filter.toDay, daysFromCivil(2017, 5, 24));
    EXPECT_EQ(dialog.status(), "1 station in the archive.");

    dialog.setUrl("sqlite:" + season.dir.filePath("none.sqlite"));
    ASSERT_TRUE(waitFor([&] { return !dialog.isListing(); }));
    EXPECT_EQ(dialog.stations()->count(), 0);
    EXPECT_TRUE(dialog.status().startsWith("No archive at")) << dialog.status().toStdString();
}

// The window's place and size, the last folder and archive come back in the next run.
TEST(NightsWindow, RemembersItsPlaceAndWhatItReadBetweenRuns)
{
    FakeDialogs dialogs;
    Season season;
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, season.dir.filePath("conf"));
    QCoreApplication::setOrganizationName("KyraneTest");
    QCoreApplication::setApplicationName("NightsSettings");
    {
        TForm_Nights w;
        w.resize(820, 530);
        w.show();
        ASSERT_TRUE(w.openPaths({ season.dir.filePath("b.csv") }));
        w.close();
    }
    TForm_Nights w;
    EXPECT_EQ(w.size(), QSize(820, 530));
    EXPECT_EQ(w.lastFolder(), season.dir.path());
    w.Button_OpenFolderClick(); // cancelled
    EXPECT_EQ(dialogs.lastDir, season.dir.path());
    QCoreApplication::setOrganizationName({});
    QCoreApplication::setApplicationName({});
}

TEST(NightsWindow, TheOverlayTakesTheZeroPointInForceAtEachBin)
{
    // A steady 1000 from 22:00 to 02:00 UTC; the station's zero point goes from 20 to 21 at
    // midnight, so the curve reads 12.5 before and 13.5 after, not 12.5 all night.
    const CsvSequence s = kyrane::testing::zeroPointChangeNight(1000, 1000);
    StationBook book;
    ASSERT_TRUE(parseStations(kyrane::testing::ZeroPointChangeStations, book).ok());
    const std::optional<Night> night = nightOf(s, book);
    ASSERT_TRUE(night);
    NightsResult result;
    result.nights.push_back(*night);

    QCustomPlot plot;
    NightsOverlay overlay(&plot);
    overlay.show(result, {});
    ASSERT_EQ(plot.graphCount(), 1);
    const auto data = plot.graph(0)->data();
    double before = NAN, after = NAN;
    for (auto it = data->constBegin(); it != data->constEnd(); ++it) {
        if (std::isnan(it->value))
            continue;
        if (it->key < 12.0) // hours from local noon: before midnight
            before = it->value;
        else if (std::isnan(after))
            after = it->value;
    }
    EXPECT_NEAR(before, 20 - 7.5, 1e-6);
    EXPECT_NEAR(after, 21 - 7.5, 1e-6);
}

TEST(NightsWindow, SmallOrLargeItKeepsTheBandsOfManyYearsLegible)
{
    // Nine years at a measure every 10 minutes: in the window at its smallest, the bands stand
    // in columns to keep their height; made large, they stand one above the other again.
    FakeDialogs dialogs;
    QTemporaryDir dir;
    qputenv("HOME", dir.path().toLocal8Bit());
    kyrane::test::writeSeason(
        dir.filePath("season.csv"), daysFromCivil(2016, 1, 1), 9 * 365 + 2, 600, 11);
    TForm_Nights w;
    w.show();
    w.resize(1, 1); // its smallest
    QCoreApplication::processEvents();
    ASSERT_TRUE(w.openPaths({ dir.path() }));
    const NightsHeatMap& map = w.heatMap();
    ASSERT_EQ(map.bands().size(), 9u);
    const auto bandsKeepTheirHeight = [&] {
        w.heatMapChart()->replot();
        for (int b = 0; b < 9; ++b) {
            EXPECT_GE(map.bandRect(b)->height(), NightsHeatMap::MinBandHeight) << b;
        }
    };
    bandsKeepTheirHeight();
    const int columns = map.bandColumns();
    EXPECT_GT(columns, 1);
    w.resize(1600, 1200);
    QCoreApplication::processEvents();
    bandsKeepTheirHeight();
    EXPECT_LT(map.bandColumns(), columns);
}
