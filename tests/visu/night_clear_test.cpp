// The clear sky on the charts: the Nights window's per-night clear figures, its overlay and its
// clear-dark heat map, and the visualisation window's curve, on one night with a cloud.
#include "nightclear.h"
#include "nightscharts.h"
#include "nightswindow.h"
#include "unit_Visu.h"
#include "visu_test_support.h"

#include <QTableWidget>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <cmath>

using kyrane::test::FakeDialogs;
using kyrane::test::writeCsv;
using namespace kyrane;

namespace {

// A moonless spring night at a site of the south of France (the zenith far from the Milky Way
// in the evening), a measure a minute from 18:00 to 04:00 UTC of a steady 21.03 mag/arcsec²
// (raw 9727 under a zero point of 31), but for a cloud from 23:00 to 23:20 UTC that makes the
// sky 0.3 mag brighter.
constexpr int Steady = 9727;
constexpr int Cloudy = 12820;
const double SteadyMsas = 31 - 2.5 * std::log10(double(Steady));

struct CloudyNight {
    QTemporaryDir dir;
    QString csv = dir.filePath("night.csv");
    QString stations = dir.filePath("stations.ini");
    CloudyNight(bool zeroPoint = true)
    {
        QStringList lines { "Id : 0000042", "Date : 2017/04/26", "Time : 18:00:00",
            "Latitude : 43_17.12345", "Longitude : 005_23.54321" };
        for (int s = 18 * 3600; s <= 28 * 3600; s += 60) {
            const bool cloud = s >= 23 * 3600 && s < 23 * 3600 + 20 * 60;
            lines << QStringLiteral("%1;%2")
                         .arg(s * 100, 8, 10, QChar('0'))
                         .arg(cloud ? Cloudy : Steady, 8, 10, QChar('0'));
        }
        writeCsv(csv, lines);
        writeCsv(stations,
            zeroPoint
                ? QStringList { "[42]", "timezone = Europe/Paris", "zeropoint = 2017-01-01 31" }
                : QStringList { "[42]", "timezone = Europe/Paris" });
        qputenv("HOME", dir.path().toLocal8Bit());
    }
};

// The bin (minutes from local noon, the zone two hours ahead of UTC) of a UTC time in hours.
int binAt(double utcHours)
{
    return int(std::floor((utcHours + 2 - 12) * 60));
}

TEST(NightClear, ACloudIsCloudyAsFarAsTheWindowReachesAndTheRestClearDark)
{
    FakeDialogs dialogs;
    CloudyNight night;
    TForm_Nights w;
    ASSERT_TRUE(w.setStationsFile(night.stations).ok());
    ASSERT_TRUE(w.openPaths({ night.csv }));
    ASSERT_EQ(w.clearSky().size(), 1u);
    const Night& n = w.result().nights.front();
    const NightClear& c = w.clearSky().front();
    ASSERT_TRUE(c.hasClear);
    const auto flags = [&](double utcHours) { return c.at(binAt(utcHours), n.firstBin); };
    // Clear and dark an hour and more from the cloud; cloudy wherever a window of 45 minutes
    // on either side reaches it (22:15 to 00:05), whatever the sky's darkness.
    struct Case {
        double utcHours;
        std::uint8_t flags;
    };
    const Case cases[] = {
        { 21.0, NightClear::Clear | NightClear::ClearDark },
        { 22.1, NightClear::Clear | NightClear::ClearDark }, { 22.4, 0 }, { 23.1, 0 }, { 24.0, 0 },
        { 24.2, NightClear::Clear | NightClear::ClearDark },
        { 25.0, NightClear::Clear | NightClear::ClearDark },
        { 18.5, NightClear::Clear }, // clear, but the sun is up
    };
    for (const Case& k : cases)
        EXPECT_EQ(flags(k.utcHours), k.flags) << k.utcHours;

    // The figures: about two hours of the night lost to the cloud; every clear-dark bin reads
    // the steady sky, its mode the middle of its 0.1 bin.
    ASSERT_TRUE(c.clearFraction());
    EXPECT_GT(*c.clearFraction(), 0.5);
    EXPECT_LT(*c.clearFraction(), 0.8);
    EXPECT_EQ(c.nightClear + 109, c.nightBins); // the measures from 22:16 to 00:04
    ASSERT_TRUE(c.clearDarkMedian && c.clearDarkMode && c.clearDarkest);
    EXPECT_NEAR(*c.clearDarkMedian, SteadyMsas, 1e-6);
    EXPECT_NEAR(*c.clearDarkMode, 21.05, 1e-9);
    EXPECT_NEAR(*c.clearDarkest, SteadyMsas, 1e-6);
    // The table shows them.
    QTableWidget* t = w.table();
    const auto cell = [t](const char* header) {
        for (int col = 0; col < t->columnCount(); ++col)
            if (t->horizontalHeaderItem(col)->text() == QLatin1String(header))
                return t->item(0, col)->data(Qt::DisplayRole).toDouble();
        ADD_FAILURE() << "no column " << header;
        return 0.0;
    };
    EXPECT_NEAR(cell("Clear"), *c.clearFraction(), 0.005);
    EXPECT_NEAR(cell("Clear-dark median"), SteadyMsas, 0.005);
    EXPECT_NEAR(cell("Clear-dark mode"), 21.05, 0.005);
    EXPECT_NEAR(cell("Clear darkest"), SteadyMsas, 0.005);

    // The heat map of the clear-dark sky alone: the cloud and the twilight are "no data", the
    // clear dark hours are there.
    const auto cells = [&w] {
        const HeatGrid& g = w.heatMap().grid();
        return std::count_if(
            g.cells.begin(), g.cells.end(), [](float v) { return !std::isnan(v); });
    };
    const auto all = cells();
    w.setClearDarkOnly(true);
    const HeatGrid& g = w.heatMap().grid();
    ASSERT_EQ(g.days, 1);
    const auto at = [&g](double utcHours) { return g.at(0, binAt(utcHours) - g.firstBin); };
    EXPECT_TRUE(std::isnan(at(23.1)));
    EXPECT_TRUE(std::isnan(at(18.5)));
    EXPECT_NEAR(at(21.0), SteadyMsas, 1e-4);
    EXPECT_NEAR(at(25.0), SteadyMsas, 1e-4);
    EXPECT_LT(cells(), all - 109);
    w.setClearDarkOnly(false);
    EXPECT_EQ(cells(), all);

    // The overlay: the night faint, its clear stretches solid over it, broken at the cloud.
    QCustomPlot* overlay = w.overlayChart();
    ASSERT_EQ(overlay->graphCount(), 2);
    EXPECT_EQ(overlay->graph(0)->pen().color().alpha(), CloudyAlpha);
    EXPECT_EQ(overlay->graph(1)->pen().color().alpha(), 255);
    int breaks = 0, inCloud = 0;
    const auto solid = overlay->graph(1)->data();
    for (auto it = solid->constBegin(); it != solid->constEnd(); ++it) {
        breaks += std::isnan(it->value);
        const double utc = it->key + 12 - 2;
        inCloud += !std::isnan(it->value) && utc > 22.3 && utc < 24.05;
    }
    EXPECT_EQ(breaks, 1);
    EXPECT_EQ(inCloud, 0);
}

TEST(NightClear, TheVisualisationWindowDrawsClearMeasuresSolidAndTheRestFaint)
{
    FakeDialogs dialogs;
    for (const bool zeroPoint : { true, false }) {
        CloudyNight night(zeroPoint);
        TForm_Visu w;
        ASSERT_TRUE(w.setStationsFile(night.stations).ok());
        ASSERT_TRUE(w.openCsv(night.csv));
        const auto clear = w.clearLine()->data();
        if (!zeroPoint) {
            // No figure to test the sky by: the line as it always was.
            EXPECT_TRUE(clear->isEmpty());
            EXPECT_EQ(w.lineSerie()->pen().color().alpha(), 255);
            continue;
        }
        EXPECT_EQ(w.lineSerie()->pen().color().alpha(), CloudyAlpha);
        // Every measure but those within the window's reach of the cloud, in counts as the axis
        // shows them, and one break where the cloudy ones are.
        int points = 0, breaks = 0;
        for (auto it = clear->constBegin(); it != clear->constEnd(); ++it) {
            if (std::isnan(it->value)) {
                ++breaks;
                continue;
            }
            ++points;
            EXPECT_EQ(it->value, Steady);
            const double utc = std::fmod(it->key / 3600, 24);
            EXPECT_FALSE(utc > 22.27 && utc < 0.08 + 24 * (utc > 12)) << utc;
        }
        EXPECT_EQ(breaks, 1);
        EXPECT_EQ(points, 601 - 109);
    }
}

} // namespace
