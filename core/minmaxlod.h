#pragma once

#include <cmath>
#include <cstddef>
#include <limits>
#include <vector>

namespace kyrane {

/// The smallest and largest value of a range; min > max for an empty range.
struct MinMax {
    double min = std::numeric_limits<double>::infinity();
    double max = -std::numeric_limits<double>::infinity();

    void take(double v)
    {
        if (v < min)
            min = v;
        if (v > max)
            max = v;
    }
    void take(const MinMax& m)
    {
        if (m.min < min)
            min = m.min;
        if (m.max > max)
            max = m.max;
    }
};

/// Levels of min/max over blocks of a series of values kept in their order (file or arrival
/// order): level 0 holds the min and max of each `Fan` values, level 1 of each `Fan` level-0
/// blocks, and so on. Built once per load, extended by append() in amortised O(1) per value, it
/// gives the min and max of any index range reading at most 2 * (Fan - 1) entries a level:
/// O(log n), however many values the range spans. It keeps no copy of the values: range() reads
/// the few at the ends of the range from the caller's series, which must be the one appended.
/// The table takes about 16 / Fan bytes a value (0.5 at Fan 32).
class MinMaxLod {
public:
    static constexpr std::size_t Fan = 32;

    void clear();
    void reserve(std::size_t values);
    void append(double value);

    /// Values appended since the last clear.
    std::size_t size() const { return m_count; }
    /// True when a NaN was appended: its min and max would depend on where it falls.
    bool hasNan() const { return m_hasNan; }
    /// Levels built (tests read it).
    std::size_t levelCount() const { return m_levels.size(); }

    /// The min and max of values [a, b) (b at most size()); `values(i)` gives the i-th value of
    /// the series appended.
    template <class Values> MinMax range(const Values& values, std::size_t a, std::size_t b) const
    {
        MinMax r;
        if (b > m_count)
            b = m_count;
        // The values before the first whole block and after the last.
        while (a < b && a % Fan != 0)
            r.take(values(a++));
        while (a < b && b % Fan != 0)
            r.take(values(--b));
        a /= Fan;
        b /= Fan;
        for (std::size_t k = 0; a < b; ++k) {
            const std::vector<MinMax>& level = m_levels[k];
            if (k + 1 == m_levels.size()) {
                // The top level holds at most Fan blocks.
                for (; a < b; ++a)
                    r.take(level[a]);
                break;
            }
            while (a < b && a % Fan != 0)
                r.take(level[a++]);
            while (a < b && b % Fan != 0)
                r.take(level[--b]);
            a /= Fan;
            b /= Fan;
        }
        return r;
    }

private:
    void fold(std::size_t level, std::size_t index, MinMax m);

    // m_levels[k][j]: values [j * Fan^(k+1), (j + 1) * Fan^(k+1)); only the blocks wholly
    // appended are read.
    std::vector<std::vector<MinMax>> m_levels;
    std::size_t m_count = 0;
    bool m_hasNan = false;
};

} // namespace kyrane
