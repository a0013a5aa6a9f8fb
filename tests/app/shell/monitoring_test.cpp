// Live monitoring against the emulated photometer: start, every frame plotted, stop, clear; the
// chart's controls; the recording, a full disk; an adapter pulled out and plugged back in while
// the stream runs.

#include "clockaxis.h"
#include "csvreader.h"
#include "livechart.h"
#include "liverecording.h"
#include "reconnector.h"
#include "shell_support.h"
#include "timemodel.h"

#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>
#include <cmath>
#include <csignal>
#include <qcustomplot.h>
#include <sys/resource.h>

namespace kyrane::testing {
namespace {

class MonitoringTest : public AppFixture { };

TEST_F(MonitoringTest, EveryFrameIsPlottedAndStopDrainsTheLine)
{
    emu::EmulatorOptions options;
    options.monitoringRate = 1000;
    connectPhotometer(options);
    auto* f = window->form();
    LiveChart* chart = window->liveChart();

    window->Button_StartStopClick();
    EXPECT_EQ(f->Button_StartStop->text(), QStringLiteral("STOP"));
    EXPECT_EQ(window->session()->state(), SessionState::Monitoring);
    EXPECT_EQ(f->Chart->xAxis->label(), QStringLiteral("Time (UTC)")); // no station profile
    EXPECT_EQ(window->session()->port()->EndString(), QByteArray("\xFC\xFD", 2));
    ASSERT_TRUE(waitForCommand(*emulator, "$A%"));
    ASSERT_TRUE(waitFor([&] { return chart->pointCount() >= 50; }));
    // The labels follow at the chart's next redraw.
    ASSERT_TRUE(waitFor([&] { return f->Label_Datation->text() != QLatin1String("dddd"); }));
    // The time as the photometer's clock reads it, hh:mm:ss.hundredths.
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^\\d\\d:[0-5]\\d:[0-5]\\d\\.\\d\\d$"))
                    .match(f->Label_Datation->text())
                    .hasMatch())
        << qPrintable(f->Label_Datation->text());
    bool ok = false;
    f->Label_DigitalValue->text().toUInt(&ok);
    EXPECT_TRUE(ok) << qPrintable(f->Label_DigitalValue->text());

    // Stop the stream at the photometer while the window still decodes: every frame it sent
    // must end up on the chart, in order.
    emulator->stopMonitoring();
    ASSERT_TRUE(waitFor([&] { return emulator->monitoringQuiet(); }));
    const auto sent = emulator->monitoringFramesSent();
    ASSERT_TRUE(waitFor([&] { return static_cast<std::uint64_t>(chart->pointCount()) == sent; }))
        << chart->pointCount() << " points for " << sent << " frames";
    chart->replotIfChanged();
    const auto lastStamp = std::uint32_t(std::fmod(chart->lastKey(), double(HundredthsPerDay)));
    EXPECT_EQ(f->Label_Datation->text().toStdString(), stampClockText(lastStamp));
    EXPECT_EQ(f->Label_DigitalValue->text().toDouble(), chart->lastValue());
    EXPECT_EQ(f->Chart->xAxis->range().upper, chart->lastKey());

    window->Button_StartStopClick();
    ASSERT_TRUE(waitForCommand(*emulator, "$S%"));
    EXPECT_EQ(f->Button_StartStop->text(), QStringLiteral("START"));
    // The line is drained before anything else may start; START waits for it.
    EXPECT_FALSE(f->Button_StartStop->isEnabled());
    ASSERT_TRUE(waitFor([&] { return window->session()->state() == SessionState::Ready; }));
    EXPECT_TRUE(f->Button_StartStop->isEnabled());
    EXPECT_TRUE(window->session()->port()->Active());
    EXPECT_EQ(window->session()->port()->EndString(), QByteArray("%"));

    // Points stay across a stop until cleared; clearing keeps the labels.
    EXPECT_EQ(static_cast<std::uint64_t>(chart->pointCount()), sent);
    const QString lastValue = f->Label_DigitalValue->text();
    window->Button_ClearGraphClick();
    EXPECT_EQ(chart->pointCount(), 0);
    EXPECT_EQ(f->Label_DigitalValue->text(), lastValue);
    window->Button_ClearGraphClick();
    EXPECT_EQ(chart->pointCount(), 0);
}

TEST_F(MonitoringTest, TheChartIsMadeForWatching)
{
    connectPhotometer();
    LiveChart* chart = window->liveChart();
    auto* f = window->form();
    f->PageControl_Parametres->setCurrentIndex(0);
    window->show();
    // A dark night: values near 75,000 fill the value axis (autoscale is on at first).
    chart->append(100, 75000);
    chart->append(300, 75400);
    chart->replotIfChanged();
    f->Chart->replot(QCustomPlot::rpImmediateRefresh); // lays out the axis rect
    QCPAxis* time = f->Chart->xAxis;
    QCPAxis* value = f->Chart->yAxis;
    EXPECT_EQ(time->range(), QCPRange(100, 300));
    EXPECT_TRUE(f->CheckBox_AutoscaleY->isChecked());
    EXPECT_LT(value->range().lower, 75000);
    EXPECT_GT(value->range().lower, 70000);
    EXPECT_GT(value->range().upper, 75400);
    EXPECT_LT(value->range().upper, 80000);
    // Off: the fixed full range.
    f->CheckBox_AutoscaleY->setChecked(false);
    f->Chart->replot(QCustomPlot::rpImmediateRefresh);
    EXPECT_EQ(value->range(), QCPRange(0, 16777215));
    f->CheckBox_AutoscaleY->setChecked(true);

    auto* plot = f->Chart;
    const QPointF centre(plot->axisRect()->center());
    const auto wheel = [&](Qt::KeyboardModifiers modifiers) {
        QWheelEvent event(centre, plot->mapToGlobal(centre), QPoint(), QPoint(0, 120), Qt::NoButton,
            modifiers, Qt::NoScrollPhase, false);
        QCoreApplication::sendEvent(plot, &event);
    };
    const auto mouse = [&](QEvent::Type type, QPointF at, Qt::MouseButton button,
                           Qt::MouseButtons buttons, Qt::KeyboardModifiers modifiers = {}) {
        QMouseEvent event(type, at, plot->mapToGlobal(at), button, buttons, modifiers);
        QCoreApplication::sendEvent(plot, &event);
    };

    // The wheel zooms time and stops following, visibly.
    wheel(Qt::NoModifier);
    EXPECT_FALSE(chart->following());
    EXPECT_FALSE(f->CheckBox_Follow->isChecked());
    const QCPRange zoomed = time->range();
    EXPECT_LT(zoomed.size(), 200.0);
    chart->append(900, 75200);
    chart->replotIfChanged();
    EXPECT_EQ(time->range(), zoomed); // the operator's view is kept

    // A click follows again.
    mouse(QEvent::MouseButtonPress, centre, Qt::LeftButton, Qt::LeftButton);
    mouse(QEvent::MouseButtonRelease, centre, Qt::LeftButton, Qt::NoButton);
    EXPECT_TRUE(chart->following());
    EXPECT_TRUE(f->CheckBox_Follow->isChecked());
    EXPECT_EQ(time->range(), QCPRange(100, 900));

    // Ctrl+wheel zooms values: autoscale goes off and the zoomed range stays.
    f->Chart->replot(QCustomPlot::rpImmediateRefresh);
    const QCPRange before = value->range();
    wheel(Qt::ControlModifier);
    EXPECT_FALSE(f->CheckBox_AutoscaleY->isChecked());
    EXPECT_LT(value->range().size(), before.size());
    EXPECT_EQ(time->range(), QCPRange(100, 900));

    // Shift+drag zooms into a box, both axes.
    const QPointF a = centre - QPointF(40, 30), b = centre + QPointF(40, 30);
    const QCPRange box(time->pixelToCoord(a.x()), time->pixelToCoord(b.x()));
    mouse(QEvent::MouseButtonPress, a, Qt::LeftButton, Qt::LeftButton, Qt::ShiftModifier);
    mouse(QEvent::MouseMove, b, Qt::NoButton, Qt::LeftButton, Qt::ShiftModifier);
    mouse(QEvent::MouseButtonRelease, b, Qt::LeftButton, Qt::NoButton, Qt::ShiftModifier);
    EXPECT_FALSE(f->CheckBox_Follow->isChecked());
    EXPECT_NEAR(time->range().lower, box.lower, box.size() / 40); // within two pixels
    EXPECT_NEAR(time->range().upper, box.upper, box.size() / 40);

    // A double click follows again; the rolling view shows the last minute.
    mouse(QEvent::MouseButtonDblClick, centre, Qt::LeftButton, Qt::LeftButton);
    EXPECT_TRUE(chart->following());
    f->ComboBox_View->setCurrentIndex(0);
    chart->append(20000, 75100);
    chart->replotIfChanged();
    EXPECT_EQ(time->range(), QCPRange(20000 - 6000, 20000));

    // The readout says the time and value under the mouse.
    f->Chart->replot(QCustomPlot::rpImmediateRefresh);
    mouse(QEvent::MouseMove, QPointF(time->coordToPixel(20000), centre.y()), Qt::NoButton,
        Qt::NoButton);
    EXPECT_TRUE(f->Label_Readout->text().contains(QStringLiteral("00:03:20.000")))
        << f->Label_Readout->text().toStdString();
    EXPECT_TRUE(f->Label_Readout->text().contains(QStringLiteral("75100")));
}

// The photometer's station profile (its identity written without the leading zeros) gives the
// site's zone: the live chart's axis reads local time and says so; the readout too.
TEST_F(MonitoringTest, TheTimeAxisShowsTheStationsZone)
{
    ASSERT_TRUE(QDir(home.path()).mkpath("KyraneData"));
    ASSERT_TRUE(
        writeFile(home.filePath("KyraneData/stations.ini"), "[42]\ntimezone = Europe/Paris\n"));
    connectPhotometer();
    auto* f = window->form();
    LiveChart* chart = window->liveChart();
    EXPECT_EQ(f->Chart->xAxis->label(), QStringLiteral("Local time (Europe/Paris)"));

    chart->setNow([] { return QDateTime(QDate(2026, 12, 15), QTime(1, 0), Qt::UTC); });
    chart->append(0, 5); // 00:00 UTC is 01:00 in Paris in winter
    chart->append(360000, 6);
    QVector<double> ticks;
    QVector<QString> texts;
    chart->ticker()->generate(QCPRange(0, 360000), QLocale::c(), 'g', 6, ticks, nullptr, &texts);
    ASSERT_FALSE(texts.isEmpty());
    EXPECT_EQ(texts.front(), QStringLiteral("01:00\n2026-12-15"));
    f->Chart->replot(QCustomPlot::rpImmediateRefresh);
    EXPECT_TRUE(chart->readoutAt(f->Chart->xAxis->coordToPixel(360000))
                    .startsWith(QStringLiteral("02:00:00.000 Europe/Paris")))
        << chart->readoutAt(f->Chart->xAxis->coordToPixel(360000)).toStdString();

    // The profile edited in the visualisation window applies at once.
    Station station = visu->stations().stationFor("0042");
    station.timeZone = "Asia/Tokyo";
    ASSERT_TRUE(visu->applyStation(station));
    EXPECT_EQ(f->Chart->xAxis->label(), QStringLiteral("Local time (Asia/Tokyo)"));
}

TEST_F(MonitoringTest, EverySampleIsRecordedUnlessRecordIsOff)
{
    emu::EmulatorOptions options;
    options.monitoringRate = 500;
    connectPhotometer(options);
    auto* f = window->form();
    EXPECT_TRUE(f->CheckBox_Record->isChecked());

    window->Button_StartStopClick();
    ASSERT_TRUE(window->recording()->isRecording());
    const QString path = window->recording()->filePath();
    const QString live = home.filePath(QStringLiteral("KyraneData/live"));
    EXPECT_TRUE(path.startsWith(live + "/")) << path.toStdString();
    EXPECT_TRUE(f->Label_RecordFile->text().contains(QFileInfo(path).fileName()));
    ASSERT_TRUE(waitFor([&] { return window->liveChart()->pointCount() >= 100; }));
    emulator->stopMonitoring();
    ASSERT_TRUE(waitFor([&] { return emulator->monitoringQuiet(); }));
    const auto sent = emulator->monitoringFramesSent();
    ASSERT_TRUE(waitFor([&] { return std::uint64_t(window->liveChart()->pointCount()) == sent; }));
    window->Button_StartStopClick(); // STOP closes the file
    EXPECT_FALSE(window->recording()->isRecording());
    EXPECT_EQ(window->recording()->samplesWritten(), sent);
    // The count and the file's whole name fit beside the box, short of START.
    EXPECT_EQ(f->Label_RecordFile->text(),
        QStringLiteral("%1 samples in %2").arg(sent).arg(QFileInfo(path).fileName()));
    EXPECT_LE(f->Label_RecordFile->geometry().right(), f->Button_StartStop->geometry().left());

    // Unchecked: the next run writes nothing.
    ASSERT_TRUE(waitFor([&] { return window->session()->state() == SessionState::Ready; }));
    f->CheckBox_Record->setChecked(false);
    const auto files = QDir(live).entryList(QDir::Files);
    window->Button_StartStopClick();
    ASSERT_TRUE(waitFor([&] { return std::uint64_t(window->liveChart()->pointCount()) > sent; }));
    EXPECT_FALSE(window->recording()->isRecording());
    EXPECT_EQ(QDir(live).entryList(QDir::Files), files);
}

// The file-size limit stands in for a full disk (with SIGXFSZ ignored, a write past it fails
// as a write to a full disk does).
TEST_F(MonitoringTest, AFullDiskStopsTheRecordingNotTheMonitoring)
{
    emu::EmulatorOptions options;
    options.monitoringRate = 1000;
    connectPhotometer(options);
    auto* f = window->form();
    window->Button_StartStopClick();
    ASSERT_TRUE(waitFor([&] { return window->recording()->samplesWritten() >= 100; }));

    rlimit saved {};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    auto* previous = std::signal(SIGXFSZ, SIG_IGN);
    rlimit tight = saved;
    tight.rlim_cur = QFileInfo(window->recording()->filePath()).size() + 64;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &tight), 0);
    const bool stopped = waitFor([&] { return !window->recording()->isRecording(); }, 5000);
    setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, previous);
    ASSERT_TRUE(stopped);

    EXPECT_TRUE(f->Label_RecordFile->text().startsWith(QStringLiteral("Recording stopped")))
        << f->Label_RecordFile->text().toStdString();
    EXPECT_EQ(textColourOf(f->Label_RecordFile), QColor(0xFF, 0x00, 0x00));
    // Monitoring goes on.
    EXPECT_EQ(window->session()->state(), SessionState::Monitoring);
    const int points = window->liveChart()->pointCount();
    ASSERT_TRUE(waitFor([&] { return window->liveChart()->pointCount() > points + 100; }));
    // The file keeps whole lines only.
    CsvData data;
    ASSERT_TRUE(
        readCsvFile(QFile::encodeName(window->recording()->filePath()).toStdString(), data).ok());
}

TEST_F(MonitoringTest, AnUnpluggedPhotometerComesBackAndMonitoringResumes)
{
    emu::EmulatorOptions options;
    options.monitoringRate = 500;
    connectPhotometer(options);
    auto* f = window->form();
    window->reconnector()->setInterval(200);
    window->Button_StartStopClick();
    ASSERT_TRUE(waitFor([&] { return window->liveChart()->pointCount() >= 10; }));
    const QString recording = window->recording()->filePath();

    emulator->unplug();
    ASSERT_TRUE(
        waitFor([&] { return f->Label_ConnexionMessage->text().startsWith("Connection lost"); }));
    EXPECT_EQ(f->Label_ConnexionMessage->text(), "Connection lost, waiting for the photometer");
    EXPECT_EQ(textColourOf(f->Label_ConnexionMessage), QColor(0xFF, 0x00, 0x00));
    EXPECT_FALSE(window->session()->port()->Active());
    EXPECT_FALSE(window->session()->isIdentified());
    EXPECT_EQ(f->Button_StartStop->text(), QStringLiteral("START"));
    EXPECT_FALSE(f->Button_StartStop->isEnabled());
    EXPECT_FALSE(f->Button_EffacerMemoire->isEnabled());
    EXPECT_TRUE(samePicture(f->Image_Connexion, f->Image_USBOpen));
    EXPECT_EQ(backgroundOf(f->Label_Identity), QColor(0xC0, 0xC0, 0xC0));
    EXPECT_TRUE(window->reconnector()->isWatching());
    const int kept = window->liveChart()->pointCount();

    std::string error;
    ASSERT_TRUE(emulator->replug(&error)) << error;
    ASSERT_TRUE(waitFor(
        [&] { return f->Label_ConnexionMessage->text().startsWith("Reconnected, monitoring"); }));
    // Whole, the time at its end.
    EXPECT_TRUE(QRegularExpression("^Reconnected, monitoring resumed at \\d\\d:\\d\\d:\\d\\d$")
                    .match(f->Label_ConnexionMessage->text())
                    .hasMatch())
        << f->Label_ConnexionMessage->text().toStdString();
    EXPECT_EQ(textColourOf(f->Label_ConnexionMessage), QColor(0x00, 0x80, 0x00));
    EXPECT_EQ(window->session()->state(), SessionState::Monitoring);
    EXPECT_EQ(f->Button_StartStop->text(), QStringLiteral("STOP"));
    EXPECT_EQ(backgroundOf(f->Label_Identity), QColor(0x00, 0x80, 0x00));
    // The chart kept what it had and goes on, with a break across the gap.
    EXPECT_GE(window->liveChart()->pointCount(), kept);
    ASSERT_TRUE(waitFor([&] { return window->liveChart()->pointCount() >= kept + 50; }));
    EXPECT_EQ(window->liveChart()->samples().runCount(), 2u);
    EXPECT_EQ(window->recording()->filePath(), recording); // the same file goes on

    // Unplugged again, then the operator gives up with a click on the plug.
    emulator->unplug();
    ASSERT_TRUE(waitFor([&] { return window->reconnector()->isWatching(); }));
    window->Image_ConnexionClick();
    EXPECT_FALSE(window->reconnector()->isWatching());
    EXPECT_FALSE(window->recording()->isRecording());
    EXPECT_EQ(window->session()->state(), SessionState::Disconnected);
    ASSERT_TRUE(emulator->replug(&error)) << error;
    waitFor([] { return false; }, 500);
    EXPECT_EQ(window->session()->state(), SessionState::Disconnected); // no longer watched
    // A new click connects afresh and clears the chart.
    window->Image_ConnexionClick();
    ASSERT_TRUE(waitFor([&] { return window->session()->state() == SessionState::Ready; }));
    EXPECT_EQ(window->liveChart()->pointCount(), 0);
}

TEST_F(MonitoringTest, AnEmptyChartReadsTheComputersDayNot1970)
{
    createWindow();
    LiveChart* chart = window->liveChart();
    chart->setNow([] { return QDateTime(QDate(2026, 12, 15), QTime(21, 30), Qt::UTC); });
    chart->clear();
    const QCPRange range = window->form()->Chart->xAxis->range();
    QVector<double> ticks;
    QVector<QString> texts;
    chart->ticker()->generate(range, QLocale::c(), 'g', 6, ticks, nullptr, &texts);
    ASSERT_FALSE(texts.isEmpty());
    EXPECT_TRUE(texts.front().endsWith("2026-12-15")) << texts.front().toStdString();
    EXPECT_TRUE(texts.back().startsWith("21:30")) << texts.back().toStdString();
}

} // namespace
} // namespace kyrane::testing
