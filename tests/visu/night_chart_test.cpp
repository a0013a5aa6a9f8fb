// The visualisation chart on clock time: a night across midnight, the axis labels, the station's
// zone, sky shading, sky brightness and statistics; and the live chart's clock.

#include "clockaxis.h"
#include "livechart.h"
#include "orderedseries.h"
#include "profile_lines.h"
#include "skyshading.h"
#include "stationdialog.h"
#include "timemodel.h"
#include "unit_Visu.h"
#include "visu_test_support.h"
#include "zero_point_night.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QFile>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QTemporaryDir>
#include <QTextLayout>
#include <gtest/gtest.h>
#include <qcustomplot.h>

using namespace kyrane;
using kyrane::test::FakeDialogs;
using kyrane::test::writeCsv;

namespace {

double key(int y, int m, int d, std::int64_t hundredths)
{
    return double(daysFromCivil(y, m, d) * HundredthsPerDay + hundredths) / 100.0;
}

// Atlanta, 6 September 2009 from 22:00 UTC to 04:00, a measure every 10 minutes; `wrap` writes
// the stamps after midnight from 0 again, otherwise they run on past 24:00.
QStringList atlantaNight(bool wrap)
{
    QStringList lines = { "Id : 0000042", "Date : 2009/09/06", "Time : 22:00:00",
        "Latitude : 33_48.00000", "Longitude : 084_24.00000" };
    for (int minute = 22 * 60; minute <= 28 * 60; minute += 10) {
        const int stamp = (wrap ? minute % 1440 : minute) * 6000;
        lines << QString::number(stamp).rightJustified(7, '0') + ";" +
                QString::number(1000 + minute).rightJustified(8, '0');
    }
    return lines;
}

class NightChart : public ::testing::Test {
protected:
    QTemporaryDir dir;
    FakeDialogs dialogs;
    TForm_Visu visu;

    void SetUp() override { ASSERT_TRUE(visu.setStationsFile(dir.filePath("stations.ini")).ok()); }

    QString write(const QString& name, const QStringList& lines) const
    {
        writeCsv(dir.filePath(name), lines);
        return dir.filePath(name);
    }
    std::vector<std::pair<double, double>> points() const
    {
        std::vector<std::pair<double, double>> list;
        for (const QCPGraphData& d : *visu.lineSerie()->data())
            list.push_back({ d.key, d.value });
        return list;
    }
    QVector<QString> labels()
    {
        QVector<double> ticks;
        QVector<QString> texts;
        visu.clockTicker()->generate(
            visu.chart()->xAxis->range(), QLocale::c(), 'g', 6, ticks, nullptr, &texts);
        return texts;
    }
    QString statistics()
    {
        QCoreApplication::processEvents(); // the figures follow the chart
        return visu.statisticsText();
    }
};

} // namespace

TEST_F(NightChart, ANightAcrossMidnightIsOneNightWhetherTheStampsRunOnOrWrap)
{
    std::vector<std::pair<double, double>> shown[2];
    for (const bool wrap : { false, true }) {
        ASSERT_TRUE(visu.openCsv(write("night.csv", atlantaNight(wrap))));
        shown[wrap] = points();
        EXPECT_EQ(visu.series().extraRuns(), 0) << wrap; // one graph: the keys grow
    }
    EXPECT_EQ(shown[0], shown[1]);
    ASSERT_EQ(shown[0].size(), 37u);
    EXPECT_DOUBLE_EQ(shown[0].front().first, key(2009, 9, 6, 22 * 360000));
    EXPECT_DOUBLE_EQ(shown[0][12].first, key(2009, 9, 7, 0)); // midnight, the 13th measure
    EXPECT_DOUBLE_EQ(shown[0].back().first, key(2009, 9, 7, 4 * 360000));

    // Six hours: hour labels, the date under the first and under midnight.
    EXPECT_EQ(visu.chart()->xAxis->label(), "Time (UTC)");
    const QVector<QString> texts = labels();
    ASSERT_GE(texts.size(), 3);
    EXPECT_EQ(texts.front(), "22:00\n2009-09-06");
    EXPECT_TRUE(texts.contains("00:00\n2009-09-07")) << texts.join('|').toStdString();
    EXPECT_TRUE(texts.contains("01:00"));

    // A minute across: seconds, and the date only under the first label.
    visu.chart()->xAxis->setRange(
        key(2009, 9, 6, 23 * 360000), key(2009, 9, 6, 23 * 360000 + 6000));
    const QVector<QString> close = labels();
    ASSERT_GE(close.size(), 2);
    EXPECT_EQ(close.front(), "23:00:00\n2009-09-06");
    EXPECT_EQ(close[1].size(), 8); // hh:mm:ss
}

TEST_F(NightChart, PointsKeepFileOrderWhenTheClockStepsBack)
{
    // The clock set back by an hour: the line goes back, then on, as the photometer sent it.
    QStringList lines = atlantaNight(true).mid(0, 5);
    lines << "7920000;00000001"
          << "7980000;00000002"
          << "7740000;00000003"
          << "7800000;00000004";
    ASSERT_TRUE(visu.openCsv(write("back.csv", lines)));
    EXPECT_EQ(visu.series().extraRuns(), 1);
    EXPECT_EQ(visu.lineSerie()->dataCount(), 2);

    OrderedSeries many(visu.chart(), QPen(Qt::red));
    for (int i = 0; i < 3 * OrderedSeries::MaxGraphs; ++i)
        many.append(i % 2 ? 0 : 10, i); // every other point steps back
    EXPECT_EQ(many.pointCount(), 3 * OrderedSeries::MaxGraphs);
    EXPECT_EQ(many.extraRuns(), OrderedSeries::MaxGraphs); // the rest went into one curve
    many.clear();
    EXPECT_EQ(many.pointCount(), 0);
    EXPECT_EQ(many.extraRuns(), 0);
}

TEST_F(NightChart, AStationsFileThatCannotBeReadIsNeverWrittenBack)
{
    // Another photometer's profile and zero point, then a line the reader refuses: saving the
    // shown station over it used to leave that one profile alone in the file.
    const QString path = dir.filePath("stations.ini");
    const QByteArray broken = "[0000007]\nsite = Roof\nzeropoint = 2020-01-01 20.5\n"
                              "[0000042]\ntimezone = Europe/Pari\n";
    {
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(broken);
    }
    ASSERT_TRUE(visu.openCsv(write("night.csv", atlantaNight(false))));
    ASSERT_EQ(dialogs.errors.size(), 1); // the bad line, when the file is read
    EXPECT_TRUE(dialogs.errors.front().contains("Line 5: Unknown time zone Europe/Pari"))
        << dialogs.errors.front().toStdString();

    Station s = visu.shownStation();
    s.site = "Garden";
    EXPECT_FALSE(visu.applyStation(s));
    ASSERT_EQ(dialogs.errors.size(), 2);
    EXPECT_TRUE(dialogs.errors.back().contains("not saved")) << dialogs.errors.back().toStdString();
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    EXPECT_EQ(f.readAll(), broken);
}

TEST_F(NightChart, SavingAProfileKeepsTheOthersOfTheFileAsItIsNow)
{
    ASSERT_TRUE(visu.openCsv(write("night.csv", atlantaNight(false))));
    // Written by another window after this one read the file.
    {
        QFile f(dir.filePath("stations.ini"));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("[0000007]\nsite = Roof\nzeropoint = 2020-01-01 20.5\n");
    }
    Station s = visu.shownStation();
    s.site = "Garden";
    ASSERT_TRUE(visu.applyStation(s));
    StationBook saved;
    ASSERT_TRUE(readStationsFile(dir.filePath("stations.ini").toStdString(), saved).ok());
    ASSERT_EQ(saved.stations.size(), 2u);
    ASSERT_NE(saved.find("7"), nullptr);
    EXPECT_EQ(saved.find("7")->zeroPoints.size(), 1u);
    EXPECT_EQ(saved.find("42")->site, "Garden");
}

TEST_F(NightChart, TwilightIsShadedAndTheMoonMarkedFromTheStation)
{
    // Without a profile the longitude is east: Atlanta's figures put in China, where 22:00 to
    // 04:00 UTC is the morning, the sun rising through every twilight.
    ASSERT_TRUE(visu.openCsv(write("night.csv", atlantaNight(false))));
    EXPECT_EQ(visu.skyShading().phaseBands(), 4); // night, astronomical, nautical, civil

    Station s = visu.shownStation();
    s.west = true;
    s.timeZone = "America/New_York";
    s.zeroPoints = { { daysFromCivil(2009, 1, 1), 20.0 } };
    ASSERT_TRUE(visu.applyStation(s));
    StationBook saved;
    ASSERT_TRUE(readStationsFile(dir.filePath("stations.ini").toStdString(), saved).ok());
    ASSERT_NE(saved.find("42"), nullptr);
    EXPECT_EQ(saved.find("42")->timeZone, "America/New_York");

    // In Atlanta: civil, nautical, astronomical twilight and night; the moon up from 00:44.
    EXPECT_EQ(visu.skyShading().phaseBands(), 4);
    EXPECT_EQ(visu.skyShading().moonBands(), 1);
    EXPECT_EQ(visu.chart()->xAxis->label(), "Local time (America/New_York)");
    EXPECT_EQ(labels().front(), "18:00\n2009-09-06"); // EDT

    const QString stats = statistics();
    EXPECT_TRUE(stats.contains("37 measures")) << stats.toStdString();
    EXPECT_TRUE(stats.contains("2009-09-06T18:00:00 (22:00 UTC)")) << stats.toStdString();
    EXPECT_TRUE(stats.contains("(6:00:00)")) << stats.toStdString();
    EXPECT_TRUE(stats.contains("dark (sun below -18°, no moon): no measure"))
        << stats.toStdString();
    // The unit is never broken over two lines of the strip, whatever its width.
    ASSERT_TRUE(stats.contains("mag/")) << stats.toStdString();
    const QFont font = visu.findChild<QLabel*>("Label_Stats")->font();
    int lines = 0;
    for (int width = 60; width < 1200; width += 3) {
        QTextLayout layout(stats, font);
        QTextOption option;
        option.setWrapMode(QTextOption::WordWrap);
        layout.setTextOption(option);
        layout.beginLayout();
        for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
            line.setLineWidth(width);
            ++lines;
            EXPECT_FALSE(stats.mid(line.textStart(), line.textLength()).trimmed().endsWith("mag/"))
                << width;
        }
        layout.endLayout();
    }
    EXPECT_GT(lines, 400); // wrapped at most widths

    // Sky brightness: ZP - 2.5 log10(value), lower for a brighter sky.
    auto* box = visu.findChild<QCheckBox*>("CheckBox_Msas");
    ASSERT_TRUE(box->isEnabled());
    box->click();
    EXPECT_TRUE(visu.showsSkyBrightness());
    EXPECT_NEAR(points().front().second, 20.0 - 2.5 * std::log10(1000 + 22 * 60), 1e-9);
    EXPECT_EQ(visu.chart()->yAxis->label(), "Sky brightness (mag/arcsec²)");
    box->click();
    EXPECT_DOUBLE_EQ(points().front().second, 1000 + 22 * 60);
    EXPECT_TRUE(dialogs.errors.isEmpty());
}

TEST_F(NightChart, AStationsFileWrittenOutOfDateOrderGivesEachMeasureTheZeroPointOfItsDate)
{
    // The night across a change of zero point, the station's zero points listed newer first:
    // the chart in mag/arcsec^2 reads what the published readings and the statistics read.
    QFile stations(dir.filePath("stations.ini"));
    ASSERT_TRUE(stations.open(QIODevice::WriteOnly));
    stations.write(kyrane::testing::HandOrderedZeroPointStations);
    stations.close();
    ASSERT_TRUE(visu.setStationsFile(stations.fileName()).ok());
    QFile csv(dir.filePath("night.csv"));
    ASSERT_TRUE(csv.open(QIODevice::WriteOnly));
    csv.write(kyrane::testing::csvText(kyrane::testing::zeroPointChangeNight(1000, 100)).c_str());
    csv.close();
    ASSERT_TRUE(visu.openCsv(csv.fileName()));
    visu.CheckBox_MsasClick(true);
    const std::vector<std::pair<double, double>> shown = points();
    ASSERT_EQ(shown.size(), 241u);
    for (std::size_t minute = 0; minute < shown.size(); ++minute)
        EXPECT_NEAR(shown[minute].second,
            minute < 120 ? kyrane::testing::MsasBeforeMidnight : kyrane::testing::MsasAfterMidnight,
            1e-9)
            << "minute " << minute;
}

TEST_F(NightChart, NoZeroPointNoDateNoSky)
{
    QStringList lines = atlantaNight(true);
    lines[1] = "Date : ";
    ASSERT_TRUE(visu.openCsv(write("undated.csv", lines)));
    EXPECT_EQ(visu.skyShading().phaseBands(), 0);
    EXPECT_FALSE(visu.findChild<QCheckBox*>("CheckBox_Msas")->isEnabled());
    // Without a date the day is counted instead.
    EXPECT_TRUE(labels().contains("00:00\n+1 d")) << labels().join('|').toStdString();
    EXPECT_TRUE(statistics().contains("no sun or moon"));
    // The photometer's clock, not a date made up.
    EXPECT_FALSE(statistics().contains("1970")) << statistics().toStdString();
    EXPECT_TRUE(statistics().startsWith("22:00:00 to 04:00:00 +1 d (6:00:00)"))
        << statistics().toStdString();
}

TEST_F(NightChart, ThePngCarriesATitleLine)
{
    ASSERT_TRUE(visu.openCsv(write("night.csv", atlantaNight(false))));
    const int rows = visu.chart()->plotLayout()->rowCount(); // the legend's and the chart's
    const QString png = dir.filePath("chart.png");
    ASSERT_TRUE(visu.saveChartPng(png, 800, 400));
    QImage image(png);
    ASSERT_EQ(image.size(), QSize(800, 400));
    // Dark text in the top rows, above the chart.
    int dark = 0;
    for (int y = 0; y < 16; ++y)
        for (int x = 0; x < image.width(); ++x)
            dark += image.pixelColor(x, y).lightness() < 100;
    EXPECT_GT(dark, 50);
    // The window's own chart has no title row afterwards.
    EXPECT_EQ(visu.chart()->plotLayout()->rowCount(), rows);
}

TEST(LiveClock, StampsReadAsClockTimeAndAWrapGoesOnToTheNextDay)
{
    QCustomPlot plot;
    LiveChart chart(&plot);
    chart.setNow([] { return QDateTime(QDate(2026, 12, 15), QTime(0, 0, 30), Qt::UTC); });
    // The first frame says 23:59:59.00: just before midnight, so yesterday's.
    chart.append(8639900, 5);
    chart.append(8639999, 6);
    chart.append(100, 7); // wrapped
    chart.append(50, 8); // a step back of half a second: drawn back, in arrival order
    EXPECT_EQ(chart.pointCount(), 4);
    EXPECT_DOUBLE_EQ(chart.lastKey(), 8640050);
    EXPECT_EQ(chart.samples().runCount(), 2u); // the step back starts a run of its own

    QVector<double> ticks;
    QVector<QString> texts;
    chart.ticker()->generate(
        QCPRange(8639900, 8640100), QLocale::c(), 'g', 6, ticks, nullptr, &texts);
    ASSERT_FALSE(texts.isEmpty());
    EXPECT_EQ(texts.front(), "23:59:59\n2026-12-14");
    EXPECT_TRUE(texts.contains("00:00:00\n2026-12-15")) << texts.join('|').toStdString();

    chart.clear();
    chart.append(36000, 1);
    EXPECT_DOUBLE_EQ(chart.lastKey(), 36000);

    // The 24-bit counter overflowing after 46.6 h is no midnight wrap: the time goes on from
    // 16777216, two hundredths later, not 1 h 23 min later.
    chart.clear();
    chart.append(16777214, 1);
    chart.append(16777215, 2); // no time: where the previous sample was
    EXPECT_DOUBLE_EQ(chart.lastKey(), 16777214);
    chart.append(0, 3);
    EXPECT_DOUBLE_EQ(chart.lastKey(), 16777216);
    chart.append(100, 4);
    EXPECT_DOUBLE_EQ(chart.lastKey(), 16777316);
}

// QCustomPlot leaves out a tick label that would stick out of the widget: a tick at the right end
// of the range (midnight as the last measure) must still show its label, date and all.
TEST(ClockAxis, ATickAtTheRightEdgeKeepsItsLabel)
{
    const double jan20 = double(daysFromCivil(2024, 1, 20)) * 86400;
    const double sep7 = double(daysFromCivil(2009, 9, 7)) * 86400;
    const struct {
        const char* name;
        const char* zone;
        bool dated;
        double secondsPerKey, origin; // the live chart counts hundredths from a midnight
        double lower, upper; // keys
        const char* lastLabel;
    } cases[] = {
        { "UTC midnight, hours", "UTC", true, 1, 0, sep7 - 7200, sep7, "00:00\n2009-09-07" },
        { "local midnight in Paris", "Europe/Paris", true, 1, 0, jan20 - 3600 - 7200, jan20 - 3600,
            "00:00\n2024-01-20" },
        { "live chart: a minute up to midnight", "UTC", true, 0.01, sep7 - 86400,
            double(HundredthsPerDay) - 6000, double(HundredthsPerDay), "00:00:00\n2009-09-07" },
        { "no date", "UTC", false, 1, 0, 86400 - 7200, 86400, "00:00\n+1 d" },
    };
    for (const auto& c : cases) {
        QCustomPlot plot;
        plot.resize(600, 300);
        auto ticker = setupClockAxis(plot.xAxis, QTimeZone(c.zone), c.dated);
        ticker->setKeyScale(c.secondsPerKey, c.origin);
        plot.xAxis->setRange(c.lower, c.upper);
        plot.yAxis->setRange(0, 100);

        QVector<double> ticks;
        QVector<QString> texts;
        ticker->generate(plot.xAxis->range(), QLocale::c(), 'g', 6, ticks, nullptr, &texts);
        ASSERT_FALSE(ticks.isEmpty()) << c.name;
        ASSERT_DOUBLE_EQ(ticks.back(), c.upper) << c.name;
        EXPECT_EQ(texts.back(), c.lastLabel) << c.name;

        // Dark pixels of text just left of the last tick, under the axis.
        const QImage image = plot.toPixmap(600, 300).toImage();
        const int tick = int(std::lround(plot.xAxis->coordToPixel(c.upper)));
        const int axisY = plot.axisRect()->bottom();
        int dark = 0;
        for (int y = axisY + 3; y < std::min(axisY + 40, image.height()); ++y)
            for (int x = std::max(0, tick - 8); x <= std::min(tick, image.width() - 1); ++x)
                dark += image.pixelColor(x, y).lightness() < 128;
        EXPECT_GT(dark, 0) << c.name;
    }
}

// The shades and the moon are named in a legend row above the chart, never over the curve; it
// names only what is shown.
TEST(SkyShadingLegend, NamesWhatIsShownAboveTheChart)
{
    QCustomPlot plot;
    plot.resize(400, 300);
    SkyShading shading(&plot);
    plot.xAxis->setRange(0, 3600);
    const auto names = [&] {
        QStringList out;
        for (int i = 0; i < shading.legend()->itemCount(); ++i)
            if (auto* item = qobject_cast<QCPPlottableLegendItem*>(shading.legend()->item(i)))
                out << item->plottable()->name();
        return out;
    };
    shading.show({ { { 0, 1000 }, SkyPhase::Civil }, { { 1000, 2000 }, SkyPhase::Nautical },
                     { { 2000, 3600 }, SkyPhase::Night } },
        { TimeSpan { 1000, 5000 } }, 0.42);
    plot.replot();
    EXPECT_EQ(
        names(), (QStringList { "Civil twilight", "Nautical", "Night", "Moon up, 42 % lit" }));
    EXPECT_LE(shading.legend()->outerRect().bottom(), plot.axisRect()->outerRect().top());
    EXPECT_GT(plot.axisRect()->rect().height(), 200); // the row costs one line of text

    shading.show({ { { 0, 3600 }, SkyPhase::Astronomical } }, {}, 0);
    EXPECT_EQ(names(), QStringList { "Astronomical" });
    shading.clear();
    EXPECT_EQ(names(), QStringList {});
}

TEST(StationEditor, SavesWhatTheStationsFileReadsAndNamesWhatItDoesNot)
{
    Station s;
    s.identity = "0000042";
    StationDialog dialog(s);
    const auto field = [](QDialog& d, const char* name) {
        QWidget* w = d.findChild<QWidget*>(name);
        EXPECT_NE(w, nullptr) << name;
        return w;
    };
    struct Form {
        QLabel* Label_Identity;
        QLabel* Label_Error;
        QLineEdit* Edit_Site;
        QComboBox* ComboBox_NorthSouth;
        QComboBox* ComboBox_EastWest;
        QDoubleSpinBox* Spin_Altitude;
        QComboBox* ComboBox_TimeZone;
        QPlainTextEdit* Edit_ZeroPoints;
    };
    const auto formOf = [&](QDialog& d) {
        return Form { qobject_cast<QLabel*>(field(d, "Label_Identity")),
            qobject_cast<QLabel*>(field(d, "Label_Error")),
            qobject_cast<QLineEdit*>(field(d, "Edit_Site")),
            qobject_cast<QComboBox*>(field(d, "ComboBox_NorthSouth")),
            qobject_cast<QComboBox*>(field(d, "ComboBox_EastWest")),
            qobject_cast<QDoubleSpinBox*>(field(d, "Spin_Altitude")),
            qobject_cast<QComboBox*>(field(d, "ComboBox_TimeZone")),
            qobject_cast<QPlainTextEdit*>(field(d, "Edit_ZeroPoints")) };
    };
    const Form form = formOf(dialog);
    const Form* f = &form;
    EXPECT_EQ(f->Label_Identity->text(), "0000042");
    EXPECT_EQ(f->ComboBox_TimeZone->currentText(), "UTC");

    f->Edit_Site->setText("Roof");
    f->ComboBox_NorthSouth->setCurrentIndex(1);
    f->ComboBox_EastWest->setCurrentIndex(1);
    f->Spin_Altitude->setValue(2500);
    f->ComboBox_TimeZone->setCurrentText("Nowhere/Atlantis");
    dialog.saveClicked();
    EXPECT_EQ(dialog.result(), QDialog::Rejected); // still open
    EXPECT_TRUE(f->Label_Error->text().contains("Nowhere/Atlantis"));

    f->ComboBox_TimeZone->setCurrentText("America/Santiago");
    f->Edit_ZeroPoints->setPlainText("2017-05-01 20.85\n\nsoon 21\n");
    dialog.saveClicked();
    EXPECT_EQ(dialog.result(), QDialog::Rejected);
    EXPECT_TRUE(f->Label_Error->text().startsWith("Zero point 2"))
        << f->Label_Error->text().toStdString();

    f->Edit_ZeroPoints->setPlainText("2017-05-01 20.85\n2018-01-01   21.1\n");
    dialog.saveClicked();
    EXPECT_EQ(dialog.result(), QDialog::Accepted);
    const Station& saved = dialog.station();
    EXPECT_EQ(kyrane::testing::profileLines(saved),
        "[0000042]\nsite = Roof\nhemisphere = S W\naltitude = 2500\ntimezone = America/Santiago\n"
        "zeropoint = 2017-05-01 20.85\nzeropoint = 2018-01-01 21.1\n");

    // Opened again on the saved profile, it shows it.
    StationDialog again(saved);
    const Form shown = formOf(again);
    EXPECT_EQ(shown.Edit_ZeroPoints->toPlainText(), "2017-05-01 20.85\n2018-01-01 21.1\n");
    EXPECT_EQ(shown.ComboBox_NorthSouth->currentIndex(), 1);
}
