#pragma once

#include <cstdint>
#include <vector>

namespace kyrane {

/// How a chart's key axis lays keys across pixels: key `lower` at pixel x `left`, key `upper` at
/// `left + width`, in a straight line.
struct ColumnScale {
    double lower = 0; // key at the left edge
    double upper = 1; // key at the right edge
    double left = 0; // pixels from the image's left edge
    double width = 1; // pixels

    /// The pixel column that a point at `key` is drawn in: the whole pixel its x falls in. Keys far
    /// outside the axis are held to a column far outside it.
    std::int64_t columnOf(double key) const;

    bool operator==(const ColumnScale&) const = default;
};

/// A point of a line chart.
struct ColumnPoint {
    double key = 0;
    double value = 0;
};

/// Thins a line drawn through points in their order (file order, steps back in key included) to
/// the points that draw the same line. The points that follow each other within one pixel
/// column are drawn inside that column, from the first through every value between to the last:
/// what shows of them is the span from their lowest to their highest value, entered at the
/// first and left at the last. So of each such run only the first, the lowest, the highest and
/// the last are kept, in their order: at most four points per run, a few thousand for a chart
/// of any number of points. The lines between runs join the same points as before.
/// (The rasterizer rounds near-horizontal steps of less than a pixel to the nearest column, so a
/// pixel at the edge of a run may move to its neighbour: the picture is the same to a pixel.)
class ColumnThinner {
public:
    explicit ColumnThinner(const ColumnScale& scale);

    /// The next point of the line. Inline for the common case, a point well inside the open
    /// run's column: called for every measure of a sequence.
    void add(double key, double value)
    {
        const double offset = key - m_scale.lower;
        if (m_open && offset >= m_insideFrom && offset <= m_insideTo)
            extendRun({ key, value }, m_count++);
        else
            addElsewhere(key, value);
    }
    /// The points kept, in their order; the thinner starts empty again.
    std::vector<ColumnPoint> take();

private:
    // Adds the point at place `at` to the open run.
    void extendRun(const ColumnPoint& point, std::uint64_t at)
    {
        // The first of equal lows or highs is kept: fewer points when a value repeats.
        if (point.value < m_low.value) {
            m_low = point;
            m_lowAt = at;
        }
        if (point.value > m_high.value) {
            m_high = point;
            m_highAt = at;
        }
        m_last = point;
        m_lastAt = at;
    }
    void addElsewhere(double key, double value);
    void closeRun();

    std::int64_t columnOf(double key) const;

    ColumnScale m_scale;
    double m_pixelsPerKey; // width / (upper - lower)
    double m_insideFrom = 1, m_insideTo = 0; // offsets from `lower` surely in m_column
    std::vector<ColumnPoint> m_kept;
    bool m_open = false; // a run is open
    std::int64_t m_column = 0; // of the open run
    // The open run's first, lowest, highest and last points, with their places in the line.
    ColumnPoint m_first, m_low, m_high, m_last;
    std::uint64_t m_lowAt = 0, m_highAt = 0, m_lastAt = 0, m_firstAt = 0;
    std::uint64_t m_count = 0; // points added
};

} // namespace kyrane
