// The visualisation window driven through its handlers and controls, offscreen, with files in a
// temporary folder and the dialogs replaced.

#include "timemodel.h"
#include "unit_Visu.h"
#include "visu_test_support.h"

#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QDropEvent>
#include <QFile>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QMimeData>
#include <QTemporaryDir>
#include <QUrl>
#include <gtest/gtest.h>
#include <qcustomplot.h>

using namespace kyrane;
using kyrane::test::FakeDialogs;
using kyrane::test::header;
using kyrane::test::workedExample;
using kyrane::test::writeCsv;
using kyrane::test::writeLongSequence;

namespace {

struct Point {
    double key;
    double value;
};

// The chart's key of a measure: seconds since 1970-01-01T00:00Z, from the day and the hundredths
// of a second into it, reckoned as the window does.
double key(int y, int m, int d, std::int64_t hundredths)
{
    return double(daysFromCivil(y, m, d) * HundredthsPerDay + hundredths) / 100.0;
}

class VisuWindow : public ::testing::Test {
protected:
    QTemporaryDir dir;
    FakeDialogs dialogs;
    TForm_Visu visu;

    QString path(const QString& name) const { return dir.filePath(name); }
    QString write(const QString& name, const QStringList& lines) const
    {
        writeCsv(path(name), lines);
        return path(name);
    }
    QString label(const char* name) const
    {
        const auto* l = visu.findChild<QLabel*>(name);
        return l ? l->text() : QStringLiteral("<no %1>").arg(name);
    }
    QComboBox* selector() const { return visu.findChild<QComboBox*>("ComboBox_Sequence"); }
    QStringList items() const
    {
        QStringList list;
        for (int i = 0; i < selector()->count(); ++i)
            list << selector()->itemText(i);
        return list;
    }
    std::vector<Point> points() const
    {
        std::vector<Point> list;
        for (const QCPGraphData& d : *visu.lineSerie()->data())
            list.push_back({ d.key, d.value });
        return list;
    }
    QStringList headerLabels() const
    {
        return { label("Label_Date"), label("Label_Time"), label("Label_Latitude"),
            label("Label_Longitude") };
    }
    // A file of three blocks with 2, 3 and 1 measures, every header line different.
    QString threeSequences()
    {
        QStringList lines = header(1) + QStringList { "0000100;00000010", "0000200;00000020" };
        lines +=
            header(2) + QStringList { "0000300;00000030", "0000400;00000040", "0000500;00000050" };
        lines += header(3) + QStringList { "8639999;16777215" };
        return write("three.csv", lines);
    }
    // Everything the window shows, to compare before and after an action that must change nothing.
    QStringList shown() const
    {
        QStringList s = headerLabels();
        s << label("Label_Id") << label("Label_Size") << items().join(',')
          << selector()->currentText() << visu.csvFileName();
        for (const Point& p : points())
            s << QString::number(p.key) + ";" + QString::number(p.value);
        return s;
    }
};

TEST_F(VisuWindow, WorkedExampleShowsItsHeaderAndBothMeasures)
{
    ASSERT_TRUE(visu.openCsv(write("example.csv", workedExample)));

    EXPECT_EQ(items(), QStringList { "1" });
    EXPECT_EQ(selector()->currentText(), "1");
    EXPECT_EQ(label("Label_Id"), "Id : 0000042");
    EXPECT_EQ(headerLabels(), workedExample.mid(1, 4));
    EXPECT_EQ(label("Label_Size"), "Data : 2 measures");
    // Each measure keeps its own values. The sequence began at 21:45:30 on 2017/05/23, so
    // 00:06:00 is the next day.
    const auto p = points();
    ASSERT_EQ(p.size(), 2u);
    EXPECT_DOUBLE_EQ(p[0].key, key(2017, 5, 24, 36000));
    EXPECT_DOUBLE_EQ(p[0].value, 4660);
    EXPECT_DOUBLE_EQ(p[1].key, key(2017, 5, 24, 36001));
    EXPECT_DOUBLE_EQ(p[1].value, 100000);
    // Both axes follow the data.
    EXPECT_DOUBLE_EQ(visu.chart()->xAxis->range().lower, key(2017, 5, 24, 36000));
    EXPECT_DOUBLE_EQ(visu.chart()->xAxis->range().upper, key(2017, 5, 24, 36001));
    EXPECT_DOUBLE_EQ(visu.chart()->yAxis->range().lower, 4660);
    EXPECT_DOUBLE_EQ(visu.chart()->yAxis->range().upper, 100000);
    EXPECT_TRUE(dialogs.errors.isEmpty());
}

TEST_F(VisuWindow, SelectorSwitchesSequenceAndItsWholeHeader)
{
    ASSERT_TRUE(visu.openCsv(threeSequences()));
    EXPECT_EQ(items(), (QStringList { "1", "2", "3" }));
    // The shown sequence's Id line, the one its station and sky are taken from.
    EXPECT_EQ(label("Label_Id"), header(1)[0]);
    EXPECT_EQ(headerLabels(), header(1).mid(1, 4));

    selector()->setCurrentIndex(1);
    EXPECT_EQ(visu.shownSequence(), 2);
    EXPECT_EQ(headerLabels(), header(2).mid(1, 4));
    EXPECT_EQ(label("Label_Size"), "Data : 3 measures");
    EXPECT_EQ(label("Label_Id"), header(2)[0]);
    ASSERT_EQ(points().size(), 3u);
    EXPECT_DOUBLE_EQ(points().front().key, key(2020, 1, 2, 300));
    EXPECT_DOUBLE_EQ(points().back().value, 50);

    // One hundredth short of a day, the largest value.
    selector()->setCurrentIndex(2);
    ASSERT_EQ(points().size(), 1u);
    EXPECT_DOUBLE_EQ(points()[0].key, key(2020, 1, 3, 8639999));
    EXPECT_DOUBLE_EQ(points()[0].value, 16777215);
    // A single point still gets a usable range around it.
    EXPECT_LT(visu.chart()->xAxis->range().lower, key(2020, 1, 3, 8639999));
    EXPECT_GT(visu.chart()->xAxis->range().upper, key(2020, 1, 3, 8639999));
}

TEST_F(VisuWindow, TypedSequenceNumberIsShownOnlyWhenItExists)
{
    ASSERT_TRUE(visu.openCsv(threeSequences()));
    selector()->setCurrentIndex(1);
    struct Case {
        const char* typed;
        int shown; // sequence on the chart afterwards
        const char* text; // selector text afterwards
    };
    const Case cases[] = {
        { "3", 3, "3" },
        { " 1 ", 1, "1" },
        { "0", 1, "1" },
        { "4", 1, "1" },
        { "-2", 1, "1" },
        { "two", 1, "1" },
        { "", 1, "1" },
        { "02", 2, "2" },
    };
    for (const Case& c : cases) {
        selector()->lineEdit()->setText(c.typed);
        visu.ComboBox_SequenceEdited();
        EXPECT_EQ(visu.shownSequence(), c.shown) << "typed \"" << c.typed << '"';
        EXPECT_EQ(selector()->currentText(), c.text) << "typed \"" << c.typed << '"';
        EXPECT_EQ(headerLabels(), header(c.shown).mid(1, 4)) << "typed \"" << c.typed << '"';
    }
}

TEST_F(VisuWindow, UnreadableFileIsReportedAndThePreviousFileStays)
{
    const QString good = write("good.csv", workedExample);
    ASSERT_TRUE(visu.openCsv(good));
    const QStringList before = shown();

    // Line 12 has no separator; blocks and lines before it are fine.
    const QString bad = write("bad.csv",
        header(1) + QStringList { "0000100;00000010" } + header(2) + QStringList { "0000200" });
    const QString missing = path("nowhere.csv");
    for (const QString& name : { bad, missing }) {
        dialogs.errors.clear();
        EXPECT_FALSE(visu.openCsv(name));
        ASSERT_EQ(dialogs.errors.size(), 1) << name.toStdString();
        EXPECT_TRUE(dialogs.errors[0].contains(name)) << dialogs.errors[0].toStdString();
        EXPECT_EQ(shown(), before);
        EXPECT_EQ(visu.csvFileName(), good);
    }
    // The bad line is named (counted from 1).
    dialogs.errors.clear();
    visu.openCsv(bad);
    EXPECT_TRUE(dialogs.errors.value(0).contains("Line 12"))
        << dialogs.errors.value(0).toStdString();
}

TEST_F(VisuWindow, OpenDialogLoadsTheChosenFileAndCancelChangesNothing)
{
    const QString three = threeSequences();
    dialogs.nextOpenName = three;
    visu.Image_OpenFileClick();
    EXPECT_EQ(dialogs.lastDir, dataFolder());
    EXPECT_EQ(dialogs.lastFilter, "Fichier data texte (*.csv)");
    EXPECT_EQ(visu.csvFileName(), three);
    selector()->setCurrentIndex(2);
    const QStringList before = shown();

    dialogs.nextOpenName.clear();
    visu.Image_OpenFileClick();
    EXPECT_EQ(shown(), before);
    EXPECT_TRUE(dialogs.errors.isEmpty());

    // A path longer than a chosen name keeps is refused rather than cut into another file's name.
    dialogs.nextOpenName = path(QString(260, 'x') + ".csv");
    visu.Image_OpenFileClick();
    EXPECT_EQ(shown(), before);
    ASSERT_EQ(dialogs.errors.size(), 1);
    EXPECT_TRUE(dialogs.errors[0].contains("255"));
}

TEST_F(VisuWindow, SequencesWithoutMeasuresOrWithoutHeader)
{
    // A block with no measure line, then one with a measure.
    ASSERT_TRUE(visu.openCsv(
        write("empty-first.csv", header(1) + header(2) + QStringList { "0000100;00000010" })));
    EXPECT_EQ(items(), (QStringList { "1", "2" }));
    EXPECT_EQ(label("Label_Size"), "Data : 0 measures");
    EXPECT_TRUE(points().empty());
    selector()->setCurrentIndex(1);
    EXPECT_EQ(points().size(), 1u);

    // Measures before any header (a converted memory without header records) still plot; the
    // missing header lines show as empty texts, not as the design captions.
    ASSERT_TRUE(visu.openCsv(write("no-header.csv", { "0000100;00000010", "0000200;00000030" })));
    EXPECT_EQ(items(), QStringList { "1" });
    EXPECT_EQ(headerLabels(), (QStringList { "", "", "", "" }));
    EXPECT_EQ(label("Label_Id"), "");
    EXPECT_EQ(label("Label_Size"), "Data : 2 measures");
    EXPECT_EQ(points().size(), 2u);

    // An empty file: nothing to choose, nothing plotted.
    ASSERT_TRUE(visu.openCsv(write("empty.csv", {})));
    EXPECT_TRUE(items().isEmpty());
    EXPECT_EQ(selector()->currentText(), "");
    EXPECT_EQ(label("Label_Size"), "Data : 0 measures");
    EXPECT_EQ(visu.shownSequence(), 0);
    EXPECT_TRUE(points().empty());
}

TEST_F(VisuWindow, BlockCutShortShowsItsMissingLinesEmpty)
{
    ASSERT_TRUE(visu.openCsv(write("cut.csv", { "Id : 0000042", "Date : 2017/05/23" })));
    EXPECT_EQ(headerLabels(), (QStringList { "Date : 2017/05/23", "", "", "" }));
    EXPECT_EQ(label("Label_Id"), "Id : 0000042");
    EXPECT_TRUE(dialogs.errors.isEmpty()) << dialogs.errors.join('\n').toStdString();
}

// A file that gives no measure and whose header lines are not the converter's is most likely
// some other CSV file: said, and the chart no longer shows the previous file's axes.
TEST_F(VisuWindow, ForeignFileWithoutMeasuresIsWarnedAndTheChartCleared)
{
    struct Case {
        const char* name;
        QStringList lines;
        bool warned;
    };
    const Case cases[] = {
        { "time,value CSV", { "time,value" }, true },
        { "a few foreign lines", { "time,value", "1,2", "3,4" }, true },
        { "header-only block of the converter", header(1), false },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        dialogs.errors.clear();
        ASSERT_TRUE(visu.openCsv(write("example.csv", workedExample)));
        ASSERT_EQ(points().size(), 2u);
        const QString file = write("other.csv", c.lines);
        ASSERT_TRUE(visu.openCsv(file));
        if (c.warned) {
            ASSERT_EQ(dialogs.errors.size(), 1);
            EXPECT_EQ(dialogs.errors[0], file + ": no measures: not a photometer CSV file?");
        } else {
            EXPECT_TRUE(dialogs.errors.isEmpty()) << dialogs.errors.join('\n').toStdString();
        }
        EXPECT_EQ(label("Label_Size"), "Data : 0 measures");
        EXPECT_TRUE(points().empty());
        EXPECT_EQ(visu.chart()->xAxis->range(), QCPRange(0, 5));
        EXPECT_EQ(visu.chart()->yAxis->range(), QCPRange(0, 5));
    }
}

TEST_F(VisuWindow, WindowTitleNamesTheOpenFile)
{
    EXPECT_EQ(visu.windowTitle(), "Visualisation des données");
    ASSERT_TRUE(visu.openCsv(write("night.csv", workedExample)));
    EXPECT_EQ(visu.windowTitle(), "night.csv - Visualisation des données");
    // A file that cannot be read leaves the title of the one shown.
    EXPECT_FALSE(visu.openCsv(path("missing.csv")));
    EXPECT_EQ(visu.windowTitle(), "night.csv - Visualisation des données");
}

TEST_F(VisuWindow, PngNeverReplacesTheCsvShownAndAFailureSaysWhy)
{
    const QString csv = write("example.csv", workedExample);
    ASSERT_TRUE(visu.openCsv(csv));
    ASSERT_TRUE(QFile::link(csv, path("link.png")));
    for (const QString& target : { csv, path("link.png") }) {
        SCOPED_TRACE(target.toStdString());
        QString why;
        EXPECT_FALSE(visu.saveChartPng(target, 100, 100, &why));
        EXPECT_TRUE(why.contains("CSV file shown")) << why.toStdString();
    }
    EXPECT_EQ(QFile(csv).size(), QString::fromStdString(worked::Csv).size());

    // The reason of a failed write reaches the error dialog.
    dialogs.nextSaveName = path("no-such-folder/chart.png");
    visu.saveChartAs();
    ASSERT_EQ(dialogs.errors.size(), 1);
    EXPECT_TRUE(dialogs.errors[0].contains("No such file or directory"))
        << dialogs.errors[0].toStdString();

    // A good write leaves only the image, no temporary file beside it.
    ASSERT_TRUE(visu.saveChartPng(path("chart.png"), 100, 100));
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden | QDir::System),
        (QStringList { "chart.png", "example.csv", "link.png" }));
}

TEST_F(VisuWindow, LoadingASmallerFileListsOnlyItsSequences)
{
    QStringList five;
    for (int n = 1; n <= 5; ++n)
        five += header(n) + QStringList { "0000100;00000010" };
    ASSERT_TRUE(visu.openCsv(write("five.csv", five)));
    selector()->setCurrentIndex(4);
    ASSERT_TRUE(visu.openCsv(write("two.csv", header(1) + header(2))));
    EXPECT_EQ(items(), (QStringList { "1", "2" }));
    EXPECT_EQ(visu.shownSequence(), 1);
    EXPECT_EQ(headerLabels(), header(1).mid(1, 4));
}

TEST_F(VisuWindow, DoubleClickViewShowsTheWholeSequenceAgain)
{
    ASSERT_TRUE(visu.openCsv(threeSequences()));
    selector()->setCurrentIndex(1);
    visu.chart()->xAxis->setRange(key(2020, 1, 2, 350), key(2020, 1, 2, 360));
    visu.chart()->yAxis->setRange(0, 1);
    visu.showWholeSequence();
    EXPECT_DOUBLE_EQ(visu.chart()->xAxis->range().lower, key(2020, 1, 2, 300));
    EXPECT_DOUBLE_EQ(visu.chart()->xAxis->range().upper, key(2020, 1, 2, 500));
    EXPECT_DOUBLE_EQ(visu.chart()->yAxis->range().lower, 30);
    EXPECT_DOUBLE_EQ(visu.chart()->yAxis->range().upper, 50);
}

TEST_F(VisuWindow, ChartIsSavedAsAPngOfTheRequestedSize)
{
    ASSERT_TRUE(visu.openCsv(write("example.csv", workedExample)));
    const QString png = path("chart.png");
    ASSERT_TRUE(visu.saveChartPng(png, 640, 300));
    QImage image(png);
    ASSERT_FALSE(image.isNull());
    EXPECT_EQ(image.size(), QSize(640, 300));
    // The line is drawn in blue somewhere on the image.
    bool blue = false;
    for (int y = 0; y < image.height() && !blue; ++y)
        for (int x = 0; x < image.width() && !blue; ++x)
            blue = image.pixelColor(x, y) == QColor(Qt::blue);
    EXPECT_TRUE(blue);

    EXPECT_FALSE(visu.saveChartPng(path("no-such-folder/chart.png"), 100, 100));

    // Through the save dialog: a failure is reported, a good name is written.
    dialogs.nextSaveName = path("no-such-folder/chart.png");
    visu.saveChartAs();
    EXPECT_EQ(dialogs.lastFilter, "PNG image (*.png)");
    EXPECT_EQ(dialogs.errors.size(), 1);
    dialogs.nextSaveName = path("saved.png");
    visu.saveChartAs();
    EXPECT_FALSE(QImage(path("saved.png")).isNull());
    EXPECT_EQ(dialogs.errors.size(), 1);
}

TEST_F(VisuWindow, HeaderStripShowsTheLongestTextsWhole)
{
    // Header lines are of fixed width; a sequence can hold a million measures and more.
    writeLongSequence(path("long.csv"), 1'000'000);
    ASSERT_TRUE(visu.openCsv(path("long.csv")));
    ASSERT_EQ(label("Label_Size"), "Data : 1000000 measures");

    const auto* strip = visu.findChild<QWidget*>("Panel_Menu");
    ASSERT_NE(strip, nullptr);
    const QList<QLabel*> labels = strip->findChildren<QLabel*>();
    for (const QLabel* l : labels) {
        EXPECT_GE(l->width(), l->fontMetrics().horizontalAdvance(l->text()))
            << qPrintable(l->objectName());
        EXPECT_LT(l->geometry().right(), visu.width()) << qPrintable(l->objectName());
        for (const QLabel* other : labels)
            EXPECT_TRUE(l == other || !l->geometry().intersects(other->geometry()))
                << qPrintable(l->objectName()) << " / " << qPrintable(other->objectName());
    }
}

TEST_F(VisuWindow, DroppedCsvFileIsOpened)
{
    const QString three = threeSequences();
    QMimeData mime;
    mime.setUrls({ QUrl::fromLocalFile(three) });
    QDragEnterEvent enter(QPoint(10, 10), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(&visu, &enter);
    EXPECT_TRUE(enter.isAccepted());
    QDropEvent drop(QPointF(10, 10), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(&visu, &drop);
    EXPECT_EQ(visu.csvFileName(), three);
    EXPECT_EQ(items().size(), 3);

    QMimeData other;
    other.setUrls({ QUrl::fromLocalFile(path("image.png")) });
    QDragEnterEvent refused(QPoint(10, 10), Qt::CopyAction, &other, Qt::LeftButton, Qt::NoModifier);
    refused.setAccepted(false);
    QApplication::sendEvent(&visu, &refused);
    EXPECT_FALSE(refused.isAccepted());
}

} // namespace

TEST_F(VisuWindow, PointsAreMarkedWhereTheyCanBeToldApart)
{
    ASSERT_TRUE(visu.openCsv(write("example.csv", workedExample)));
    visu.chart()->replot();
    EXPECT_TRUE(visu.pointMarksShown());

    // A million measures, one every 1/100 s: far more than the chart's pixels when all shown.
    const int measures = 1'000'000;
    writeLongSequence(path("million.csv"), measures);
    ASSERT_TRUE(visu.openCsv(path("million.csv")));
    ASSERT_EQ(visu.lineSerie()->dataCount(), measures);
    visu.resize(1004, 600); // the chart at its usual size, about 900 pixels across
    visu.show();
    visu.chart()->replot();
    ASSERT_GT(visu.chart()->axisRect()->width(), 500);

    struct View {
        const char* what;
        double from, to; // seconds into the recording's second day; from > to: the whole sequence
        bool marked;
    };
    const View views[] = {
        { "whole sequence", 1, 0, false },
        { "100 points", 5000, 5001, true },
        { "half the pixels", 2000, 2000 + visu.chart()->axisRect()->width() / 200.0, true },
        { "ten times the pixels", 2000, 2000 + visu.chart()->axisRect()->width() / 10.0, false },
        { "past the last point", 9999, 20000, true },
        { "whole sequence again", 1, 0, false },
    };
    // The stamps start at 0 under a header of 21:45:30: the measures are on the next day.
    const double day = key(2017, 5, 24, 0);
    for (const View& v : views) {
        if (v.from > v.to)
            visu.showWholeSequence();
        else
            visu.chart()->xAxis->setRange(day + v.from, day + v.to);
        visu.chart()->replot();
        EXPECT_EQ(visu.pointMarksShown(), v.marked) << v.what;
    }
}
