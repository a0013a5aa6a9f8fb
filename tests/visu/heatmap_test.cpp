// The season heat map at the field's cadences and over many years, drawn as kyrane-plot draws it
// (1200 x 600 under a title line).

#include "nights.h"
#include "nightscharts.h"
#include "sequencechart.h"
#include "stations.h"
#include "timemodel.h"
#include "visu_test_support.h"

#include <QFontMetrics>
#include <QImage>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <set>
#include <vector>

using namespace kyrane;

namespace {

// Generated seasons, read as kyrane-plot reads them, drawn into an image.
struct DrawnSeason {
    DrawnSeason(int years, int every, int width = 1200, int height = 600)
    {
        const QString path = dir.filePath("season.csv");
        const std::int64_t first = daysFromCivil(2016, 1, 1);
        const int nights = int(daysFromCivil(2016 + years, 1, 1) - first);
        test::writeSeason(path, first, nights, every, 11);
        StationBook book;
        EXPECT_TRUE(parseStations(test::seasonStations.join('\n').toStdString(), book).ok());
        NightsOptions options;
        options.keep = NightsKeep::Means;
        result = readNights({ path.toStdString() }, book, options);
        plot.resize(width, height);
        addImageTitle(&plot, QStringLiteral("A generated season"));
        map.setMaxColumns(width);
        map.show(result, {});
        image = plotImage(&plot, width, height);
    }

    // The share of the bands' plot area in a colour of the sky's scale (with `whole`, of the
    // whole image).
    double skyShare(bool whole = false) const
    {
        std::set<QRgb> sky;
        QCPColorGradient gradient = heatGradient(map.grid().msas);
        for (int i = 0; i < 350; ++i)
            sky.insert(gradient.color(i / 349.0, QCPRange(0, 1)));
        std::size_t shown = 0, all = 0;
        for (std::size_t b = 0; b < std::max<std::size_t>(map.bands().size(), 1); ++b) {
            const QRect r = map.bandRect(int(b))->rect();
            for (int y = r.top(); y <= r.bottom(); ++y)
                for (int x = r.left(); x <= r.right(); ++x)
                    shown += sky.count(image.pixel(x, y) | 0xFF000000u);
            all += std::size_t(r.width()) * std::size_t(r.height());
        }
        if (whole)
            all = std::size_t(image.width()) * std::size_t(image.height());
        return double(shown) / double(all);
    }

    QTemporaryDir dir;
    NightsResult result;
    QCustomPlot plot;
    NightsHeatMap map { &plot };
    QImage image;
};

// A mark's place on the image, and its size.
struct Mark {
    QPointF at;
    double size;
};

} // namespace

TEST(HeatMapLayout, ManyYearsKeepTheirBandsHoursAndMoonMarksLegible)
{
    struct Case {
        int years;
        int columns;
        int fewest, most; // hour labels of a band (the bands above the dates are lower)
    };
    const Case cases[] = { { 2, 1, 4, 4 }, { 9, 3, 4, 4 }, { 12, 3, 3, 4 } };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.years);
        const DrawnSeason season(c.years, 600);
        const NightsHeatMap& map = season.map;
        ASSERT_EQ(int(map.bands().size()), c.years);
        EXPECT_EQ(map.bandColumns(), c.columns);
        // The hour labels of every band of a column, and the moon marks of each band.
        std::vector<std::vector<std::pair<double, double>>> labels(std::size_t(c.columns));
        for (int b = 0; b < c.years; ++b) {
            SCOPED_TRACE(b);
            QCPAxisRect* rect = map.bandRect(b);
            EXPECT_GE(rect->height(), NightsHeatMap::MinBandHeight);
            QCPAxis* y = rect->axis(QCPAxis::atLeft);
            const int height = QFontMetrics(y->tickLabelFont()).height();
            int ticks = 0;
            for (const double t : y->tickVector()) {
                if (!y->range().contains(t))
                    continue;
                ++ticks;
                const double at = y->coordToPixel(t);
                labels[std::size_t(rect->left() * c.columns / season.image.width())].push_back(
                    { at - height / 2.0, at + height / 2.0 });
            }
            EXPECT_GE(ticks, c.fewest);
            EXPECT_LE(ticks, c.most);
            // The marks shrink with the band (an hour of it at most) and never heap up.
            std::vector<Mark> marks;
            for (QCPGraph* g : { map.moonRise(b), map.moonSet(b) }) {
                EXPECT_LE(g->scatterStyle().size(), std::max(3.0, rect->height() / 14.0));
                for (auto it = g->data()->constBegin(); it != g->data()->constEnd(); ++it)
                    marks.push_back(
                        { QPointF(g->keyAxis()->coordToPixel(it->key), y->coordToPixel(it->value)),
                            g->scatterStyle().size() });
            }
            EXPECT_GT(marks.size(), std::size_t(c.years > 2 ? 100 : 300));
            for (std::size_t i = 0; i < marks.size(); ++i)
                for (std::size_t j = i + 1; j < marks.size(); ++j) {
                    const QPointF d = marks[i].at - marks[j].at;
                    const double apart = std::hypot(d.x(), d.y());
                    ASSERT_GE(apart, std::max(0.75 * marks[i].size, 4.0))
                        << marks[i].at.x() << "," << marks[i].at.y();
                }
        }
        // No two hour labels of a column touch, in one band or two.
        for (auto& column : labels) {
            std::sort(column.begin(), column.end());
            for (std::size_t i = 1; i < column.size(); ++i)
                EXPECT_LE(column[i - 1].second, column[i].first) << i;
        }
    }
}

TEST(HeatMapLayout, AtTheFieldsCadencesTheSkyFillsTheNights)
{
    // A measure every 10 minutes over nine years, every 5 minutes over one, every minute over
    // one: about half the plot area shows the sky (nights from the sun at -6° to -6°, between
    // 18:00 and 08:00), the rest its twilight and day.
    struct Case {
        int years;
        int every;
    };
    for (const Case c : { Case { 9, 600 }, Case { 1, 300 }, Case { 1, 60 } }) {
        const DrawnSeason season(c.years, c.every);
        const double share = season.skyShare();
        std::printf("%d years, a measure every %d s: %.2f of the plot area shows the sky (%.2f "
                    "of the image)\n",
            c.years, c.every, share, season.skyShare(true));
        EXPECT_GE(share, 0.3) << c.years << " " << c.every;
    }
}
