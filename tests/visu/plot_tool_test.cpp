// kyrane-plot run as a process: what it writes and how it exits.

#include "orderedseries.h"
#include "special_files.h"
#include "unit_Visu.h"
#include "visu_test_support.h"

#include <QDir>
#include <QImage>
#include <QProcess>
#include <QTemporaryDir>
#include <cstdio>
#include <cstdlib>
#include <gtest/gtest.h>
#include <qcustomplot.h>
#include <random>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using kyrane::test::header;
using kyrane::test::workedExample;
using kyrane::test::writeCsv;

namespace {

struct ToolRun {
    int exitCode = -1;
    QString out;
    QString err;
};

ToolRun runPlot(const QStringList& arguments)
{
    QProcess process;
    process.start(QStringLiteral(KYRANE_PLOT_EXE), arguments);
    ToolRun run;
    if (!process.waitForFinished(60000) || process.exitStatus() != QProcess::NormalExit)
        return run;
    run.exitCode = process.exitCode();
    run.out = QString::fromLocal8Bit(process.readAllStandardOutput());
    run.err = QString::fromLocal8Bit(process.readAllStandardError());
    return run;
}

class PlotTool : public ::testing::Test {
protected:
    QTemporaryDir dir;
    QString three;
    void SetUp() override
    {
        three = dir.filePath("three.csv");
        writeCsv(
            three, header(1) + workedExample.mid(5) + header(2) + workedExample.mid(5) + header(3));
    }
};

TEST_F(PlotTool, WritesThePngOfTheChosenSequence)
{
    const QString png = dir.filePath("out.png");
    const ToolRun run = runPlot({ three, "--sequence", "2", "--png", png, "--size", "320x240" });
    EXPECT_EQ(run.exitCode, 0) << run.err.toStdString();
    EXPECT_TRUE(run.err.isEmpty()) << run.err.toStdString();
    EXPECT_EQ(QImage(png).size(), QSize(320, 240));

    // Defaults: sequence 1, the window's chart size.
    const QString defaults = dir.filePath("default.png");
    EXPECT_EQ(runPlot({ three, "--png", defaults }).exitCode, 0);
    EXPECT_EQ(QImage(defaults).size(), QSize(1004, 411));
}

// The nights of files as a heat map: written whole through a temporary file, or not at all.
TEST_F(PlotTool, NightsImageIsWrittenWholeOrNotAtAll)
{
    const QString two = dir.filePath("two.csv");
    writeCsv(two, header(1) + workedExample.mid(5) + header(2) + workedExample.mid(5));
    const QString png = dir.filePath("nights.png");
    const ToolRun run = runPlot({ "--nights", two, "--png", png });
    EXPECT_EQ(run.exitCode, 0) << run.err.toStdString();
    EXPECT_EQ(QImage(png).size(), QSize(1200, 600));

    const QString lost = dir.filePath("no-such-folder/nights.png");
    const ToolRun failed = runPlot({ "--nights", two, "--png", lost });
    EXPECT_EQ(failed.exitCode, 1);
    EXPECT_TRUE(failed.err.contains(lost + ": Cannot write")) << failed.err.toStdString();
    EXPECT_TRUE(failed.err.contains("No such file or directory")) << failed.err.toStdString();
    // Nothing but the data and the first image is left in the folder: no temporary file.
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files).size(), 3);

    // A station file named on the command line must be there, as for the sequence's image.
    const ToolRun noStations = runPlot({ "--nights", two, "--stations", dir.filePath("none.ini"),
        "--png", dir.filePath("other.png") });
    EXPECT_EQ(noStations.exitCode, 1);
    EXPECT_TRUE(noStations.err.contains("Cannot open")) << noStations.err.toStdString();
    EXPECT_FALSE(QFile::exists(dir.filePath("other.png")));
}

// The heat map of the clear-dark sky alone: a night whose measures all swing (clouds all night)
// leaves nothing of it, a steady one all of its dark hours.
TEST_F(PlotTool, TheClearDarkHeatMapKeepsOnlyTheClearDarkSky)
{
    const auto nightOf = [](bool cloudy) {
        QStringList lines { "Id : 0000042", "Date : 2017/04/26", "Time : 18:00:00",
            "Latitude : 43_17.12345", "Longitude : 005_23.54321" };
        for (int s = 18 * 3600, i = 0; s <= 28 * 3600; s += 60, ++i)
            lines << QStringLiteral("%1;%2")
                         .arg(s * 100, 8, 10, QChar('0'))
                         .arg(cloudy && i % 20 < 10 ? 13000 : 9727, 8, 10, QChar('0'));
        return lines;
    };
    const QString steady = dir.filePath("steady.csv");
    const QString cloudy = dir.filePath("cloudy.csv");
    writeCsv(steady, nightOf(false));
    writeCsv(cloudy, nightOf(true));
    const QString stations = dir.filePath("stations.ini");
    writeCsv(stations, { "[42]", "timezone = Europe/Paris", "zeropoint = 2017-01-01 31" });
    // The coloured pixels left of the colour scale: the map's colours but its darkest (the
    // text, the axes, the hatch of no data and the moon's marks are grey or black), and the
    // twilight lines, the same in every image of a night.
    const auto skyPixels = [&](const QString& csv, bool clearDark) {
        const QString png = dir.filePath("map.png");
        QStringList arguments { "--nights", csv, "--stations", stations, "--png", png, "--size",
            "400x300" };
        if (clearDark)
            arguments << "--clear-dark";
        const ToolRun run = runPlot(arguments);
        EXPECT_EQ(run.exitCode, 0) << run.err.toStdString();
        const QImage image = QImage(png).convertToFormat(QImage::Format_RGB32);
        int n = 0;
        for (int y = 0; y < image.height(); ++y)
            for (int x = 0; x < image.width() * 7 / 10; ++x) {
                const QColor c = image.pixelColor(x, y);
                const int spread = std::max({ c.red(), c.green(), c.blue() }) -
                    std::min({ c.red(), c.green(), c.blue() });
                n += spread > 40;
            }
        return n;
    };
    const int steadyAll = skyPixels(steady, false);
    EXPECT_GT(steadyAll, 1000);
    EXPECT_GT(skyPixels(steady, true), steadyAll / 3);
    EXPECT_LT(skyPixels(steady, true), steadyAll);
    EXPECT_GT(skyPixels(cloudy, false), 1000);
    EXPECT_LT(skyPixels(cloudy, true), skyPixels(cloudy, false) / 4);

    // Only a heat map has it.
    const ToolRun both = runPlot(
        { "--nights", steady, "--clear-dark", "--overlay", "--png", dir.filePath("x.png") });
    EXPECT_EQ(both.exitCode, 2);
}

// An image never replaces a file it is drawn from, nor a node that is no file: a rename over a
// FIFO or a device replaces the node itself with a regular file (as root, a system device).
TEST_F(PlotTool, ImageIsNeverWrittenOverAnInputOrANodeThatIsNoFile)
{
    const QString data = dir.filePath("data");
    ASSERT_TRUE(QDir(dir.path()).mkdir("data"));
    const QString two = data + "/two.csv";
    writeCsv(two, header(1) + workedExample.mid(5) + header(2) + workedExample.mid(5));
    const kyrane::testing::SpecialFiles nodes(dir.filePath("fifo.png"), dir.filePath("null.png"));
    ASSERT_TRUE(nodes.haveFifo);
    const QString& fifo = nodes.fifo;
    const QString& device = nodes.device;
    const struct {
        QStringList arguments;
        QString reason;
    } cases[] = {
        { { three, "--png", fifo }, "it is a FIFO (named pipe)" },
        { { three, "--png", device }, "it is a device" },
        { { three, "--png", data }, "it is a folder" },
        { { "--nights", two, "--png", two }, "CSV file shown" },
        { { "--nights", data, "--png", two }, "CSV file shown" },
        { { "--nights", two, "--png", fifo }, "it is a FIFO (named pipe)" },
        { { "--nights", two, "--png", device }, "it is a device" },
        { { "--nights", two, "--overlay", "--png", data }, "it is a folder" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.arguments.join(' ').toStdString());
        if (!nodes.canRun(c.arguments))
            continue;
        const ToolRun run = runPlot(c.arguments);
        EXPECT_EQ(run.exitCode, 1);
        EXPECT_TRUE(run.err.contains(c.reason)) << run.err.toStdString();
    }
    EXPECT_TRUE(nodes.untouched());
    QFile csv(two);
    ASSERT_TRUE(csv.open(QIODevice::ReadOnly));
    EXPECT_TRUE(csv.readAll().startsWith("Id : "));
    EXPECT_EQ(QDir(data).entryList(QDir::Files | QDir::Hidden), QStringList { "two.csv" });
}

// A night without a date has no place on the heat map: the plot says so and exits with 1, as
// its usage promises, instead of drawing "No night to show" under "1 nights from 1 files".
TEST_F(PlotTool, NightsThatCannotBePlacedExitWithOne)
{
    const struct {
        const char* name;
        QStringList lines;
    } cases[] = {
        { "monitor output", { "0072000;00001000", "0132000;00002000" } },
        { "impossible header date",
            { "Id : 0000042", "Date : 2017/13/45", "Time : 00:12:00", "Latitude : 43_17.12345",
                "Longitude : 005_23.54321", "0072000;00001000", "0132000;00002000" } },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const QString csv = dir.filePath("undated.csv");
        writeCsv(csv, c.lines);
        const QString png = dir.filePath("undated.png");
        QFile::remove(png);
        const ToolRun run = runPlot({ "--nights", csv, "--png", png });
        EXPECT_EQ(run.exitCode, 1);
        EXPECT_TRUE(run.err.contains("no night can be placed")) << run.err.toStdString();
        EXPECT_FALSE(QFile::exists(png));
        // The overlay draws them on the time of night.
        const ToolRun overlay = runPlot({ "--nights", csv, "--overlay", "--png", png });
        EXPECT_EQ(overlay.exitCode, 0) << overlay.err.toStdString();
        EXPECT_TRUE(QFile::exists(png));
    }
}

TEST_F(PlotTool, AStationsFileMustBeARegularFile)
{
    // A folder read as no profiles and a FIFO hung the plot, waiting for a writer.
    const QString fifo = dir.filePath("fifo.ini");
    ASSERT_EQ(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
    for (const QString& stations : { dir.path(), fifo, QStringLiteral("/dev/zero") }) {
        SCOPED_TRACE(stations.toStdString());
        const ToolRun run = runPlot(
            { "--nights", three, "--stations", stations, "--png", dir.filePath("stations.png") });
        EXPECT_EQ(run.exitCode, 1);
        EXPECT_TRUE(run.err.contains(stations)) << run.err.toStdString();
        EXPECT_FALSE(QFile::exists(dir.filePath("stations.png")));
    }
}

TEST_F(PlotTool, FileAndSequenceErrorsExitWithOne)
{
    const QString bad = dir.filePath("bad.csv");
    writeCsv(bad, workedExample + QStringList { "0036002;" });
    // The window reports a bad line anywhere in the file; the tool, reading only sequence 1,
    // must too.
    const QString badLater = dir.filePath("bad-later.csv");
    writeCsv(badLater, header(1) + workedExample.mid(5) + header(2) + QStringList { "0036002;x" });
    const QString png = dir.filePath("out.png");
    struct Case {
        QStringList arguments;
        QString message; // expected on stderr
    };
    const Case cases[] = {
        { { dir.filePath("missing.csv"), "--png", png }, dir.filePath("missing.csv") },
        { { bad, "--png", png }, "Line 8" },
        { { badLater, "--sequence", "1", "--png", png }, "Line 13 cannot be read: \"0036002;x\"" },
        { { three, "--sequence", "5", "--png", png },
            "File has 3 sequences; --sequence 5 does not exist" },
        { { three, "--png", dir.filePath("no-such-folder/out.png") },
            dir.filePath("no-such-folder/out.png") + ": Cannot write" },
        { { three, "--png", dir.filePath("no-such-folder/out.png") }, "No such file or directory" },
        // The output is the input, by name or through a link: the data stays.
        { { three, "--png", three }, "it is the CSV file shown" },
        { { three, "--png", dir.filePath("link.png") }, "it is the CSV file shown" },
        // Regular files only: a FIFO would block for ever, /dev/zero fill the memory.
        { { dir.filePath("fifo.csv"), "--png", png }, "not a regular file" },
        { { dir.filePath("zero.csv"), "--png", png }, "not a regular file" },
    };
    const QByteArray threeBytes = [&] {
        QFile f(three);
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }();
    ASSERT_TRUE(QFile::link(three, dir.filePath("link.png")));
    ASSERT_TRUE(QFile::link("/dev/zero", dir.filePath("zero.csv")));
    ASSERT_EQ(::mkfifo(QFile::encodeName(dir.filePath("fifo.csv")).constData(), 0600), 0);
    for (const Case& c : cases) {
        const ToolRun run = runPlot(c.arguments);
        EXPECT_EQ(run.exitCode, 1) << c.arguments.join(' ').toStdString();
        EXPECT_TRUE(run.err.contains(c.message)) << run.err.toStdString();
    }
    EXPECT_FALSE(QFile::exists(png));
    QFile f(three);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    EXPECT_EQ(f.readAll(), threeBytes);
}

TEST_F(PlotTool, ForeignFileWithoutMeasuresIsWarnedOfOnStderr)
{
    const QString csv = dir.filePath("other.csv");
    writeCsv(csv, { "time,value" });
    const QString png = dir.filePath("out.png");
    const ToolRun run = runPlot({ csv, "--png", png });
    EXPECT_EQ(run.exitCode, 0) << run.err.toStdString();
    EXPECT_EQ(run.err, "kyrane-plot: " + csv + ": no measures: not a photometer CSV file?\n");
    EXPECT_FALSE(QImage(png).isNull());
}

// kyrane-convert keeps the bytes of a raw file's name, which need not be UTF-8; "--" lets a
// name start with "-".
TEST_F(PlotTool, OpensNonUtf8NamesAndNamesAfterDoubleDash)
{
    const std::string folder = QFile::encodeName(dir.path()).toStdString();
    const std::string csv = folder + "/-nuit\xE9.csv"; // Latin-1, not UTF-8
    const std::string png = folder + "/image\xE9.png";
    {
        QFile in(three);
        ASSERT_TRUE(in.open(QIODevice::ReadOnly));
        const QByteArray bytes = in.readAll();
        std::FILE* out = std::fopen(csv.c_str(), "wb");
        ASSERT_NE(out, nullptr);
        std::fwrite(bytes.constData(), 1, std::size_t(bytes.size()), out);
        std::fclose(out);
    }
    const std::string command = std::string("'") + KYRANE_PLOT_EXE + "' --png '" + png +
        "' --sequence 2 -- '" + csv + "' 2>'" + folder + "/err.txt'";
    const int status = std::system(command.c_str());
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    std::FILE* image = std::fopen(png.c_str(), "rb");
    EXPECT_NE(image, nullptr) << "no image under the non-UTF-8 name";
    if (image)
        std::fclose(image);
    // QTemporaryDir cannot remove names it cannot decode.
    ::unlink(csv.c_str());
    ::unlink(png.c_str());
}

TEST_F(PlotTool, BadUsageExitsWithTwoAndHelpWithZero)
{
    const QString png = dir.filePath("out.png");
    const QStringList bad[] = {
        {},
        { three },
        { "--png", png },
        { three, "--png" },
        { three, "--png", png, "--sequence", "0" },
        { three, "--png", png, "--sequence", "x" },
        { three, "--png", png, "--size", "100" },
        { three, "--png", png, "--size", "0x100" },
        { three, "--png", png, "--colour", "red" },
        { three, three, "--png", png },
    };
    for (const QStringList& arguments : bad) {
        const ToolRun run = runPlot(arguments);
        EXPECT_EQ(run.exitCode, 2) << arguments.join(' ').toStdString();
        EXPECT_TRUE(run.err.contains("Usage:")) << arguments.join(' ').toStdString();
    }
    EXPECT_FALSE(QFile::exists(png));

    const ToolRun help = runPlot({ "--help" });
    EXPECT_EQ(help.exitCode, 0);
    EXPECT_TRUE(help.out.contains("Usage: kyrane-plot"));
    // Every option of the nights image is in its usage line.
    const QString nights = help.out.mid(help.out.indexOf("--nights"));
    EXPECT_LT(nights.indexOf("--stations"), nights.indexOf("Renders")) << help.out.toStdString();
}

} // namespace

TEST_F(PlotTool, StationsFileOnTheCommandLine)
{
    const QString plain = dir.filePath("plain.png");
    ASSERT_EQ(runPlot({ three, "--png", plain }).exitCode, 0);

    // The profile's time zone changes the axis: another image.
    const QString stations = dir.filePath("stations.ini");
    QFile file(stations);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("[1]\ntimezone = Asia/Tokyo\n");
    file.close();
    const QString zoned = dir.filePath("zoned.png");
    const ToolRun run = runPlot({ three, "--png", zoned, "--stations", stations });
    EXPECT_EQ(run.exitCode, 0) << run.err.toStdString();
    EXPECT_NE(QImage(zoned), QImage(plain));

    const ToolRun missing =
        runPlot({ three, "--png", zoned, "--stations", dir.filePath("no.ini") });
    EXPECT_EQ(missing.exitCode, 1);
    EXPECT_TRUE(missing.err.contains("no.ini")) << missing.err.toStdString();

    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("[1]\nhemisphere = up\n");
    file.close();
    const ToolRun broken = runPlot({ three, "--png", zoned, "--stations", stations });
    EXPECT_EQ(broken.exitCode, 1);
    EXPECT_TRUE(broken.err.contains("Line 2")) << broken.err.toStdString();
}

namespace {

// Pixels of the line, in an image where the line is pure blue.
bool lineAt(const QImage& image, int x, int y)
{
    return x >= 0 && y >= 0 && x < image.width() && y < image.height() &&
        image.pixel(x, y) == qRgb(0, 0, 255);
}

// Pixels of the line in `a` with no pixel of the line of `b` at them or next to them.
int linePixelsAfield(const QImage& a, const QImage& b)
{
    int n = 0;
    for (int y = 0; y < a.height(); ++y) {
        for (int x = 0; x < a.width(); ++x) {
            if (!lineAt(a, x, y))
                continue;
            bool near = false;
            for (int dy = -1; dy <= 1; ++dy)
                for (int dx = -1; dx <= 1; ++dx)
                    near = near || lineAt(b, x + dx, y + dy);
            n += near ? 0 : 1;
        }
    }
    return n;
}

} // namespace

// The tool draws a few thousand points where the window draws every measure: the image must
// be the window's, title, axes and sky included, with the same line to a pixel (the rasterizer
// puts a near-flat step of less than a pixel in the column it rounds to). A clock set back
// mid-night sends the line back over what it drew.
TEST_F(PlotTool, DrawsTheWindowsChartThroughEveryMeasure)
{
    QStringList lines = { "Id : 0000042", "Date : 2017/05/23", "Time : 21:45:30",
        "Latitude : 48_59.99999", "Longitude : 005_59.99999" };
    std::mt19937 random(11);
    std::normal_distribution<double> noise(0, 400);
    double value = 50000;
    std::uint32_t stamp = 7833000; // 21:45:30
    for (int i = 0; i < 60000; ++i) {
        stamp += i == 40000 ? -90000u : 19u; // back by 15 minutes once
        value = std::clamp(value + noise(random), 0.0, 16000000.0);
        lines << QStringLiteral("%1;%2")
                     .arg(stamp, 7, 10, QLatin1Char('0'))
                     .arg(std::uint32_t(value), 8, 10, QLatin1Char('0'));
    }
    const QString csv = dir.filePath("night.csv");
    writeCsv(csv, lines);
    const QString png = dir.filePath("tool.png");
    const ToolRun run = runPlot({ csv, "--png", png });
    ASSERT_EQ(run.exitCode, 0) << run.err.toStdString();
    const QImage tool = QImage(png).convertToFormat(QImage::Format_RGB32);

    kyrane::test::FakeDialogs dialogs;
    kyrane::TForm_Visu visu;
    ASSERT_TRUE(visu.openCsv(csv));
    ASSERT_GT(visu.series().extraRuns(), 0);
    // Every measure drawn as it stands, none left to the chart's own sampling.
    for (int i = 0; i < visu.chart()->graphCount(); ++i)
        visu.chart()->graph(i)->setAdaptiveSampling(false);
    const QString reference = dir.filePath("window.png");
    ASSERT_TRUE(visu.saveChartPng(reference, 1004, 411));
    const QImage window = QImage(reference).convertToFormat(QImage::Format_RGB32);
    ASSERT_EQ(tool.size(), window.size());

    int linePixels = 0;
    int otherDifferences = 0;
    for (int y = 0; y < tool.height(); ++y) {
        for (int x = 0; x < tool.width(); ++x) {
            const bool line = lineAt(tool, x, y) || lineAt(window, x, y);
            linePixels += lineAt(window, x, y) ? 1 : 0;
            otherDifferences += !line && tool.pixel(x, y) != window.pixel(x, y) ? 1 : 0;
        }
    }
    EXPECT_GT(linePixels, 10000); // a line across the chart, not an empty one
    EXPECT_EQ(otherDifferences, 0);
    EXPECT_EQ(linePixelsAfield(tool, window), 0);
    EXPECT_EQ(linePixelsAfield(window, tool), 0);
}
