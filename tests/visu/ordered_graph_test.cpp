// The visualisation chart's graph drawn from its min/max table: the line it gives for any view
// is the very line QCustomPlot's own adaptive sampling gives, point for point.

#include "orderedseries.h"

#include <cmath>
#include <gtest/gtest.h>
#include <limits>
#include <qcustomplot.h>
#include <random>

namespace kyrane {
namespace {

// Gives the line of the visible points both ways.
class Probe : public OrderedGraph {
public:
    using OrderedGraph::OrderedGraph;

    QVector<QCPGraphData> line(bool fromTable) const
    {
        QCPGraphDataContainer::const_iterator begin, end;
        getVisibleDataBounds(begin, end, QCPDataRange(0, dataCount()));
        QVector<QCPGraphData> out;
        if (fromTable) {
            getOptimizedLineData(&out, begin, end);
        } else {
            // The base class's own line, to compare with.
            // NOLINTNEXTLINE(bugprone-parent-virtual-call)
            QCPGraph::getOptimizedLineData(&out, begin, end);
        }
        return out;
    }
    std::ptrdiff_t visible() const
    {
        QCPGraphDataContainer::const_iterator begin, end;
        getVisibleDataBounds(begin, end, QCPDataRange(0, dataCount()));
        return end - begin;
    }
};

// A night's points as the time model gives them: mostly one a second, with pauses (a gap of
// many pixels), bursts of equal stamps, and values that wander with noise and spikes.
QVector<QCPGraphData> night(int n, double startKey, std::uint32_t seed)
{
    std::mt19937 rng(seed);
    std::normal_distribution<double> noise(0, 300);
    std::uniform_int_distribution<int> dice(0, 999);
    QVector<QCPGraphData> points;
    double key = startKey, level = 40000;
    for (int i = 0; i < n; ++i) {
        const int d = dice(rng);
        if (d == 0)
            key += 300; // a pause
        else if (d > 30)
            key += 1; // else the same stamp again
        level += noise(rng);
        points.append(QCPGraphData(key, d == 500 ? level * 3 : level));
    }
    return points;
}

class OrderedGraphLine : public ::testing::Test {
protected:
    QCustomPlot plot;
    Probe* graph = nullptr;

    void SetUp() override
    {
        plot.resize(1004, 411);
        plot.show();
        graph = new Probe(plot.xAxis, plot.yAxis); // owned by the plot
        graph->setAdaptiveSampling(true);
    }
    // The table's line and QCustomPlot's, for the view [lo, hi].
    void expectSameLine(double lo, double hi, const std::string& what, bool sampled = true)
    {
        plot.xAxis->setRange(lo, hi);
        plot.replot(); // lays out the axis rect: the pixels of the columns
        const QVector<QCPGraphData> got = graph->line(true);
        const QVector<QCPGraphData> want = graph->line(false);
        // Two points a pixel or more: columns drawn as strokes; fewer: every point as it is.
        EXPECT_EQ(want.size() != graph->visible(), sampled) << what;
        ASSERT_EQ(got.size(), want.size()) << what;
        for (qsizetype i = 0; i < got.size(); ++i) {
            ASSERT_EQ(got[i].key, want[i].key) << what << " at " << i;
            ASSERT_EQ(got[i].value, want[i].value) << what << " at " << i;
        }
    }
};

TEST_F(OrderedGraphLine, EveryViewIsDrawnAsQCustomPlotDrawsIt)
{
    const double start = 1.5e9; // seconds since 1970, as the chart's keys
    graph->setPoints(night(300'000, start, 7));
    ASSERT_TRUE(graph->tableInStep());
    const double last = graph->data()->constEnd()[-1].key;
    const double span = last - start;
    const auto keyAt = [this](int i) { return graph->data()->constBegin()[i].key; };

    struct View {
        const char* what;
        double lo, hi;
        bool sampled;
    } views[] = {
        { "whole night", start, last, true },
        { "a third, cut through the middle of columns", start + span / 3 + 0.37,
            start + span * 2 / 3 - 0.21, true },
        { "about three points a pixel", keyAt(150'000), keyAt(153'000), true },
        { "under two points a pixel: every point", keyAt(100'000), keyAt(101'000), false },
        { "past both ends", start - span / 4, last + span / 4, true },
        { "the first points, crowded at the right edge", start - span, start + 10, true },
    };
    for (const View& v : views)
        expectSameLine(v.lo, v.hi, v.what, v.sampled);

    plot.xAxis->setRangeReversed(true); // the columns start at their right edge
    expectSameLine(start, last, "reversed axis");
    expectSameLine(start + span / 3, start + span / 2, "reversed axis, a part");
    plot.xAxis->setRangeReversed(false);

    // Points appended after the load extend the table.
    for (const QCPGraphData& p : night(70'000, last + 1, 8))
        graph->appendPoint(p.key, p.value);
    ASSERT_TRUE(graph->tableInStep());
    expectSameLine(start, graph->data()->constEnd()[-1].key, "after appends");
}

TEST_F(OrderedGraphLine, PointsChangedBehindItsBackOrNanAreDrawnAsQCustomPlotDrawsThem)
{
    graph->setPoints(night(50'000, 0, 9));
    graph->addData(1e6, 5); // not through appendPoint(): the table no longer matches
    EXPECT_FALSE(graph->tableInStep());
    expectSameLine(0, 1e6, "points added through the data");

    QVector<QCPGraphData> withNan = night(50'000, 0, 10);
    withNan[20'000].value = std::numeric_limits<double>::quiet_NaN(); // a hole in the line
    graph->setPoints(std::move(withNan));
    expectSameLine(0, 60'000, "a NaN value");

    graph->clearPoints();
    EXPECT_EQ(graph->dataCount(), 0);
    EXPECT_TRUE(graph->line(true).isEmpty());
}

// The line's pixels in an image of the plot.
QImage linePixels(const QImage& image)
{
    QImage out(image.size(), QImage::Format_Mono);
    out.fill(0);
    const QImage rgb = image.convertToFormat(QImage::Format_RGB32);
    for (int y = 0; y < rgb.height(); ++y)
        for (int x = 0; x < rgb.width(); ++x)
            if (rgb.pixel(x, y) == qRgb(0, 0, 255))
                out.setPixel(x, y, 1);
    return out;
}

// On screen the line is drawn as in an exported image, pixel for pixel, and a value that is not
// a number or not finite breaks it without stalling the drawing.
TEST_F(OrderedGraphLine, ScreenLineIsTheSavedImagesAndGapsBreakIt)
{
    plot.setPlottingHints(QCP::phFastPolylines | QCP::phCacheLabels); // the charts' hints
    plot.setNotAntialiasedElements(QCP::aeAll);
    graph->setPen(QPen(Qt::blue, 1));
    QVector<QCPGraphData> points = night(200'000, 0, 11);
    points[60'000].value = std::numeric_limits<double>::quiet_NaN();
    points[120'000].value = std::numeric_limits<double>::infinity();
    points[120'001].value = -std::numeric_limits<double>::infinity();
    graph->setPoints(std::move(points));
    plot.xAxis->setRange(0, graph->data()->constEnd()[-1].key);
    plot.yAxis->setRange(20'000, 60'000);
    plot.replot(QCustomPlot::rpImmediateRefresh);
    const QImage screen = linePixels(plot.grab().toImage());
    const QImage saved = linePixels(plot.toPixmap(plot.width(), plot.height()).toImage());
    int drawn = 0;
    for (int y = 0; y < screen.height(); ++y)
        for (int x = 0; x < screen.width(); ++x)
            drawn += screen.pixelIndex(x, y);
    EXPECT_GT(drawn, 20'000); // a line across the chart
    EXPECT_EQ(screen, saved);
}

} // namespace
} // namespace kyrane
