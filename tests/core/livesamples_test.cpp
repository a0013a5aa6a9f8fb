// The live chart's samples: arrival order kept whatever the keys do, breaks at gaps, older
// samples folded into min/max buckets with nothing drawn lost, a few points per column.

#include "livesamples.h"

#include <cmath>
#include <gtest/gtest.h>

namespace kyrane {
namespace {

std::vector<LivePoint> drawAll(const LiveSamples& s, double x0, double x1, int columns,
    double* lo = nullptr, double* hi = nullptr)
{
    std::vector<LivePoint> out;
    double l = 0, h = 0;
    s.draw(x0, x1, columns, out, l, h);
    if (lo)
        *lo = l;
    if (hi)
        *hi = h;
    return out;
}

TEST(LiveSamples, ArrivalOrderStepsBackAndBreaks)
{
    struct Case {
        const char* what;
        std::vector<double> keys; // NaN: breakLine() before the next
        std::vector<double> drawnKeys; // NaN: a break in the line
        std::size_t runs;
    } cases[] = {
        { "growing keys", { 1, 2, 3 }, { 1, 2, 3 }, 1 },
        { "equal keys stay in one run", { 1, 1, 2 }, { 1, 1, 2 }, 1 },
        { "a step back is drawn back, joined", { 1, 5, 3, 4 }, { 1, 5, 3, 4 }, 2 },
        { "a gap breaks the line", { 1, 2, NAN, 5, 6 }, { 1, 2, NAN, 5, 6 }, 2 },
        { "a gap then a step back", { 5, 6, NAN, 1, 2 }, { 5, 6, NAN, 1, 2 }, 2 },
    };
    for (const Case& c : cases) {
        LiveSamples s;
        for (double k : c.keys) {
            if (std::isnan(k))
                s.breakLine();
            else
                s.append(k, k * 10);
        }
        EXPECT_EQ(s.runCount(), c.runs) << c.what;
        const auto out = drawAll(s, 0, 10, 1000);
        ASSERT_EQ(out.size(), c.drawnKeys.size()) << c.what;
        for (std::size_t i = 0; i < out.size(); ++i) {
            if (std::isnan(c.drawnKeys[i])) {
                EXPECT_TRUE(std::isnan(out[i].value)) << c.what << " at " << i;
            } else {
                EXPECT_EQ(out[i].key, c.drawnKeys[i]) << c.what << " at " << i;
                EXPECT_EQ(out[i].value, c.drawnKeys[i] * 10) << c.what << " at " << i;
            }
        }
    }
}

TEST(LiveSamples, OlderSamplesBecomeBucketsAndStillShowTheirExtremes)
{
    // 256 whole samples at most, buckets of 10 keys: 100,000 samples, one a key.
    LiveSamples s(256, 10);
    for (int i = 0; i < 100000; ++i)
        s.append(i, i == 500 ? 16777215 : (i == 700 ? 0 : 1000 + i % 7));
    EXPECT_EQ(s.count(), 100000u);
    EXPECT_LT(s.wholeCount(), 256u + LiveSamples::BlockSize);
    EXPECT_GE(s.wholeCount(), 256u);
    EXPECT_NEAR(double(s.bucketCount()), (100000.0 - double(s.wholeCount())) / 10, 2);
    EXPECT_EQ(s.minValue(), 0);
    EXPECT_EQ(s.maxValue(), 16777215);

    // The whole night on 500 columns: a few points a column, the spike and the dip drawn.
    double lo = 0, hi = 0;
    auto out = drawAll(s, 0, 99999, 500, &lo, &hi);
    EXPECT_LE(out.size(), 2u * 500 + 4) << "points for 500 columns";
    EXPECT_EQ(lo, 0);
    EXPECT_EQ(hi, 16777215);
    // Zoomed in on old samples: the buckets in view, each its min and max.
    out = drawAll(s, 600, 800, 1000, &lo, &hi);
    EXPECT_EQ(lo, 0);
    EXPECT_EQ(hi, 1006);
    EXPECT_LE(out.size(), 2u * 22 + 2);
    // Zoomed in on recent samples: every one as it is.
    out = drawAll(s, 99950, 99959, 1000, &lo, &hi);
    ASSERT_EQ(out.size(), 12u); // 10 in view and one beyond each edge
    EXPECT_EQ(out[1].key, 99950);
    EXPECT_EQ(out[1].value, 1000 + 99950 % 7);

    LiveNearest n;
    ASSERT_TRUE(s.nearest(99950.2, n));
    EXPECT_TRUE(n.whole);
    EXPECT_EQ(n.key, 99950);
    EXPECT_EQ(n.min, 1000 + 99950 % 7);
    ASSERT_TRUE(s.nearest(503, n));
    EXPECT_FALSE(n.whole);
    EXPECT_EQ(n.max, 16777215);

    s.clear();
    EXPECT_TRUE(s.empty());
    EXPECT_FALSE(s.nearest(1, n));
    EXPECT_TRUE(drawAll(s, 0, 10, 10).empty());
}

TEST(LiveSamples, StampsSteppingBackAtEveryOtherFrameKeepArrivalOrderAndAFewPointsAColumn)
{
    // Each step back starts a run: 50,000 runs of two samples, most of them folded into buckets.
    LiveSamples s(256, 10);
    double key = 0;
    for (int i = 0; i < 100000; ++i) {
        key += i % 2 ? 6 : -5;
        s.append(key, i == 40001 ? 9000 : 100 + i % 50);
    }
    EXPECT_EQ(s.runCount(), 50000u);
    EXPECT_LT(s.wholeCount(), 256u + LiveSamples::BlockSize);
    // A bucket never spans two runs: one for each folded run of two samples.
    EXPECT_EQ(s.bucketCount(), (100000 - s.wholeCount()) / 2);

    // The whole stretch, 100 keys a column: the runs alone would draw 100,000 points; thinned,
    // four a column, plus the line crossing each column edge back and forth (pairs 6 keys wide
    // straddle it: a dozen crossings an edge).
    double lo = 0, hi = 0;
    auto out = drawAll(s, s.minKey(), s.maxKey(), 500, &lo, &hi);
    EXPECT_LE(out.size(), 16u * 500);
    EXPECT_EQ(lo, 100);
    EXPECT_EQ(hi, 9000); // the spike, folded into a bucket long ago

    // The newest samples, zoomed in: every one, back and forth in arrival order (each pair is
    // 6 keys apart, the next pair 1 key on).
    out = drawAll(s, key - 20, key + 1, 1000);
    std::vector<double> keys;
    for (const LivePoint& p : out)
        keys.push_back(p.key);
    ASSERT_GE(keys.size(), 8u);
    EXPECT_EQ(std::vector<double>(keys.end() - 8, keys.end()),
        std::vector<double>({ key - 9, key - 3, key - 8, key - 2, key - 7, key - 1, key - 6, key }))
        << "the last points drawn";

    LiveNearest n;
    ASSERT_TRUE(s.nearest(key, n));
    EXPECT_EQ(n.key, key);
    EXPECT_TRUE(n.whole);
}

TEST(LiveSamples, AutoscaleRangeKeepsToTheView)
{
    LiveSamples s;
    for (int i = 0; i < 1000; ++i)
        s.append(i, i < 500 ? 75000 + i : 5000000);
    double lo = 0, hi = 0;
    drawAll(s, 0, 400, 300, &lo, &hi);
    EXPECT_EQ(lo, 75000);
    EXPECT_EQ(hi, 75400);
    // Nothing in view: an empty range.
    drawAll(s, 2000, 3000, 300, &lo, &hi);
    EXPECT_GT(lo, hi);
}

} // namespace
} // namespace kyrane
