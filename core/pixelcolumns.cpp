#include "pixelcolumns.h"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <utility>

namespace kyrane {

namespace {

constexpr double Far = 1e15; // pixels; well inside int64 and far beyond any image

// The whole pixel `x` falls in, for |x| < Far: floor() without a call into the maths library.
inline std::int64_t wholePixel(double x)
{
    auto whole = static_cast<std::int64_t>(x); // towards zero
    return x < static_cast<double>(whole) ? whole - 1 : whole;
}

} // namespace

std::int64_t ColumnScale::columnOf(double key) const
{
    // The chart's own arithmetic, in its order, so a key on a pixel edge lands where it draws it.
    const double x = (key - lower) / (upper - lower) * width + left;
    if (!(x > -Far))
        return static_cast<std::int64_t>(-Far);
    if (!(x < Far))
        return static_cast<std::int64_t>(Far);
    return wholePixel(x);
}

ColumnThinner::ColumnThinner(const ColumnScale& scale)
    : m_scale(scale)
    , m_pixelsPerKey(scale.width / (scale.upper - scale.lower))
{
}

std::int64_t ColumnThinner::columnOf(double key) const
{
    // A multiplication instead of the chart's division, a few times faster over a million
    // points; it differs from the division in the last bits only, so a point that close to a
    // pixel edge is placed by the chart's own arithmetic.
    const double x = (key - m_scale.lower) * m_pixelsPerKey + m_scale.left;
    constexpr double Edge = 1e-6; // pixels
    if (!(x > -Far && x < Far))
        return m_scale.columnOf(key);
    const std::int64_t column = wholePixel(x);
    const double within = x - static_cast<double>(column);
    if (within < Edge || within > 1 - Edge)
        return m_scale.columnOf(key);
    return column;
}

void ColumnThinner::addElsewhere(double key, double value)
{
    const std::uint64_t at = m_count++;
    const ColumnPoint point { key, value };
    const std::int64_t column = columnOf(key);
    if (m_open && column == m_column) {
        // Near the column's edges: still inside it.
        extendRun(point, at);
        return;
    }
    closeRun();
    m_open = true;
    m_column = column;
    // Offsets from `lower` that surely fall in this column: a millionth of a pixel inside its
    // edges, far more than the rounding of the chart's arithmetic (the offset itself is the
    // chart's too). None for a column far outside the axis.
    constexpr double Inside = 1e-6; // pixels
    m_insideFrom = (static_cast<double>(column) + Inside - m_scale.left) / m_pixelsPerKey;
    m_insideTo = (static_cast<double>(column) + 1 - Inside - m_scale.left) / m_pixelsPerKey;
    if (!(std::abs(static_cast<double>(column)) < Far / 2) || !(m_insideFrom <= m_insideTo)) {
        m_insideFrom = 1;
        m_insideTo = 0;
    }
    m_first = m_low = m_high = m_last = point;
    m_firstAt = m_lowAt = m_highAt = m_lastAt = at;
}

void ColumnThinner::closeRun()
{
    if (!m_open)
        return;
    m_open = false;
    // The four in the order they came, each once: the lowest may come before the highest or
    // after it, and any of them may be the first or the last.
    struct Placed {
        std::uint64_t at;
        const ColumnPoint* point;
    };
    Placed run[] = { { m_firstAt, &m_first }, { m_lowAt, &m_low }, { m_highAt, &m_high },
        { m_lastAt, &m_last } };
    std::sort(std::begin(run), std::end(run),
        [](const Placed& a, const Placed& b) { return a.at < b.at; });
    for (std::size_t i = 0; i < std::size(run); ++i) {
        if (i == 0 || run[i].at != run[i - 1].at)
            m_kept.push_back(*run[i].point);
    }
}

std::vector<ColumnPoint> ColumnThinner::take()
{
    closeRun();
    m_count = 0;
    return std::exchange(m_kept, {});
}

} // namespace kyrane
