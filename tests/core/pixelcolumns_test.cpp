#include "pixelcolumns.h"

#include <gtest/gtest.h>

#include <random>
#include <utility>
#include <vector>

using namespace kyrane;

namespace {

using Points = std::vector<std::pair<double, double>>; // key, value

Points thinned(const ColumnScale& scale, const Points& line)
{
    ColumnThinner thinner(scale);
    for (const auto& [key, value] : line)
        thinner.add(key, value);
    Points out;
    for (const ColumnPoint& p : thinner.take())
        out.emplace_back(p.key, p.value);
    return out;
}

} // namespace

TEST(ColumnThinner, KeepsFirstLowestHighestAndLastOfEachRunInOrder)
{
    const ColumnScale tenPixels { 0, 10, 0, 10 }; // key k in column floor(k)
    struct Case {
        const char* name;
        Points line;
        Points kept;
    };
    const Case cases[] = {
        { "no point", {}, {} },
        { "one point per column: every point", { { 0.5, 1 }, { 1.5, 3 }, { 2.5, 2 } },
            { { 0.5, 1 }, { 1.5, 3 }, { 2.5, 2 } } },
        { "the highest before the lowest",
            { { 3.0, 5 }, { 3.1, 9 }, { 3.2, 1 }, { 3.3, 7 }, { 3.4, 4 } },
            { { 3.0, 5 }, { 3.1, 9 }, { 3.2, 1 }, { 3.4, 4 } } },
        { "the first is the lowest and the last the highest, each kept once",
            { { 3.0, 1 }, { 3.1, 3 }, { 3.2, 2 }, { 3.3, 5 } }, { { 3.0, 1 }, { 3.3, 5 } } },
        { "a value held across a column: its first and last point",
            { { 4.0, 2 }, { 4.3, 2 }, { 4.6, 2 }, { 4.9, 2 } }, { { 4.0, 2 }, { 4.9, 2 } } },
        { "a key on a pixel edge starts the next column",
            { { 0.5, 1 }, { 0.7, 5 }, { 0.9, 3 }, { 1.0, 4 }, { 1.2, 4 } },
            { { 0.5, 1 }, { 0.7, 5 }, { 0.9, 3 }, { 1.0, 4 }, { 1.2, 4 } } },
        // A clock set back: the line goes back to an earlier column and on from there, so each
        // visit is a run of its own, joined to the others in their order.
        { "a step back into a column drawn before is another run",
            { { 1.1, 1 }, { 1.2, 5 }, { 1.3, 2 }, { 1.4, 2 }, { 2.5, 0 }, { 1.5, 3 }, { 1.6, 9 },
                { 1.7, 4 }, { 1.8, 3 } },
            { { 1.1, 1 }, { 1.2, 5 }, { 1.4, 2 }, { 2.5, 0 }, { 1.5, 3 }, { 1.6, 9 },
                { 1.8, 3 } } },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(thinned(tenPixels, c.line), c.kept);
    }
    // 0.3 / 3 * 10 is just under 1 where 0.3 * (10 / 3) is just over: the point is drawn in
    // column 0, so it ends that column's run.
    const ColumnScale thirds { 0, 3, 0, 10 };
    ASSERT_EQ(thirds.columnOf(0.3), 0);
    EXPECT_EQ(thinned(thirds, { { 0.1, 1 }, { 0.2, 9 }, { 0.25, 5 }, { 0.3, 5 }, { 0.32, 3 } }),
        (Points { { 0.1, 1 }, { 0.2, 9 }, { 0.3, 5 }, { 0.32, 3 } }));
}

TEST(ColumnScale, PlacesKeysAsTheAxisDoes)
{
    // A night of 20,000 s on 951 pixels starting 38 pixels from the image's edge.
    const double start = 1.7e9;
    const ColumnScale scale { start, start + 20000, 38, 951 };
    EXPECT_EQ(scale.columnOf(start), 38);
    EXPECT_EQ(scale.columnOf(start + 20000), 38 + 951);
    EXPECT_EQ(scale.columnOf(start + 20000.0 / 951 * 10.5), 48);
    EXPECT_EQ(scale.columnOf(start - 1e30), -1000000000000000);
    EXPECT_EQ(scale.columnOf(start + 1e30), 1000000000000000);
}

// A long noisy line: every run between column changes keeps its extremes, its ends and its
// order, with at most four points a run.
TEST(ColumnThinner, LongLineKeepsTheShapeOfEveryRun)
{
    std::mt19937 random(7);
    std::normal_distribution<double> step(0, 1);
    Points line;
    double key = 0;
    double value = 0;
    for (int i = 0; i < 200000; ++i) {
        key += i % 50000 == 49999 ? -300 : 0.01 + 0.02 * (i % 3); // two steps back
        value += step(random);
        line.emplace_back(key, value);
    }
    const ColumnScale scale { 0, 3000, 40, 900 };
    const Points kept = thinned(scale, line);
    std::size_t next = 0; // the kept point looked for in the line
    std::size_t runs = 0;
    for (std::size_t begin = 0; begin < line.size();) {
        const auto column = scale.columnOf(line[begin].first);
        std::size_t end = begin + 1;
        while (end < line.size() && scale.columnOf(line[end].first) == column)
            ++end;
        double low = line[begin].second;
        double high = low;
        for (std::size_t i = begin; i < end; ++i) {
            low = std::min(low, line[i].second);
            high = std::max(high, line[i].second);
        }
        // This run's kept points: in the line's order, within the run, first and last included.
        const std::size_t first = next;
        for (std::size_t i = begin; i < end && next < kept.size(); ++i) {
            if (line[i] == kept[next])
                ++next;
        }
        ASSERT_GT(next, first);
        ASSERT_LE(next - first, 4u);
        EXPECT_EQ(kept[first], line[begin]);
        EXPECT_EQ(kept[next - 1], line[end - 1]);
        double keptLow = kept[first].second;
        double keptHigh = keptLow;
        for (std::size_t k = first; k < next; ++k) {
            keptLow = std::min(keptLow, kept[k].second);
            keptHigh = std::max(keptHigh, kept[k].second);
        }
        EXPECT_EQ(keptLow, low);
        EXPECT_EQ(keptHigh, high);
        ++runs;
        begin = end;
    }
    EXPECT_EQ(next, kept.size());
    EXPECT_GT(runs, 1500u); // four passes over a third of the columns each
    EXPECT_LT(kept.size(), line.size() / 20);
}
