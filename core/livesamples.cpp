#include "livesamples.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace kyrane {

namespace {
constexpr double NaN = std::numeric_limits<double>::quiet_NaN();
} // namespace

// Thins what draw() gives: more than four points in a row in one pixel column (short runs after
// steps back, each drawing its own few points) become the first, the lowest and the highest in
// their order, and the last, which draw the same pixels. Four or fewer pass as they are.
class LiveSamples::ColumnThinner {
public:
    ColumnThinner(std::vector<LivePoint>& out, double x0, double dx, int columns)
        : m_out(out)
        , m_x0(x0)
        , m_dx(dx)
        , m_columns(columns)
    {
    }
    ~ColumnThinner() { flush(); }

    void add(double key, double value)
    {
        const long c =
            std::clamp(static_cast<long>(std::floor((key - m_x0) / m_dx)), -1L, long(m_columns));
        if (m_n > 0 && c != m_column)
            flush();
        m_column = c;
        const LivePoint p { key, value };
        if (m_n < 4)
            m_held[m_n] = p;
        if (m_n == 0) {
            m_first = m_min = m_max = p;
            m_minAt = m_maxAt = 0;
        } else if (value < m_min.value) {
            m_min = p;
            m_minAt = m_n;
        } else if (value > m_max.value) {
            m_max = p;
            m_maxAt = m_n;
        }
        m_last = p;
        ++m_n;
        m_lastKey = key;
        m_broken = false;
    }
    // A break in the line, once, and never before the first point.
    void addBreak()
    {
        flush();
        if (!m_out.empty() && !m_broken) {
            m_out.push_back({ m_lastKey, NaN });
            m_broken = true;
        }
    }
    void flush()
    {
        if (m_n <= 4) {
            m_out.insert(m_out.end(), m_held, m_held + m_n);
        } else {
            m_out.push_back(m_first);
            m_out.push_back(m_minAt < m_maxAt ? m_min : m_max);
            m_out.push_back(m_minAt < m_maxAt ? m_max : m_min);
            m_out.push_back(m_last);
        }
        m_n = 0;
    }

private:
    std::vector<LivePoint>& m_out;
    double m_x0, m_dx;
    int m_columns;
    long m_column = 0;
    std::size_t m_n = 0; // points held for the current column
    LivePoint m_held[4];
    LivePoint m_first, m_min, m_max, m_last;
    std::size_t m_minAt = 0, m_maxAt = 0;
    double m_lastKey = 0;
    bool m_broken = false;
};

LiveSamples::LiveSamples(std::size_t maxWhole, double bucketWidth)
    : m_maxWhole(std::max<std::size_t>(maxWhole, BlockSize))
    , m_bucketWidth(bucketWidth)
{
}

void LiveSamples::clear()
{
    m_keys.clear();
    m_values.clear();
    m_blocks.clear();
    m_bucketList.clear();
    m_runs.clear();
    m_evicted = 0;
    m_evictRun = 0;
    m_count = 0;
    m_breakNext = false;
}

void LiveSamples::append(double key, double value)
{
    const std::uint64_t index = m_evicted + m_keys.size();
    if (m_runs.empty() || m_breakNext || key < m_lastKey) {
        Run run;
        run.whole = index;
        run.joined = !m_runs.empty() && !m_breakNext;
        m_runs.push_back(run);
        m_breakNext = false;
    }
    const auto v = static_cast<float>(value);
    if (index % BlockSize == 0)
        m_blocks.push_back({ v, v });
    else {
        Block& b = m_blocks.back();
        b.min = std::min(b.min, v);
        b.max = std::max(b.max, v);
    }
    m_keys.push_back(key);
    m_values.push_back(v);
    if (m_count == 0) {
        m_minKey = m_maxKey = key;
        m_minValue = m_maxValue = value;
    } else {
        m_minKey = std::min(m_minKey, key);
        m_maxKey = std::max(m_maxKey, key);
        m_minValue = std::min(m_minValue, value);
        m_maxValue = std::max(m_maxValue, value);
    }
    ++m_count;
    m_lastKey = key;
    m_lastValue = value;
    if (m_keys.size() >= m_maxWhole + BlockSize)
        evict();
}

std::uint64_t LiveSamples::wholeEnd(std::size_t run) const
{
    return run + 1 < m_runs.size() ? m_runs[run + 1].whole : m_evicted + m_keys.size();
}

void LiveSamples::evict()
{
    // The oldest block of whole samples goes into buckets, each run's into buckets of its own.
    for (std::size_t i = 0; i < BlockSize; ++i) {
        const std::uint64_t index = m_evicted + i;
        while (wholeEnd(m_evictRun) <= index)
            ++m_evictRun;
        Run& run = m_runs[m_evictRun];
        if (!run.folded) {
            run.folded = true;
            run.bucketBegin = run.bucketEnd = m_bucketList.size();
        }
        const double k = m_keys[i];
        const float v = m_values[i];
        if (run.bucketEnd > run.bucketBegin && k - m_bucketList.back().firstKey < m_bucketWidth) {
            Bucket& b = m_bucketList.back();
            b.lastKey = k;
            if (v < b.min) {
                b.min = v;
                b.minFirst = false;
            }
            if (v > b.max) {
                b.max = v;
                b.minFirst = true;
            }
        } else {
            m_bucketList.push_back({ k, k, v, v, true });
            ++run.bucketEnd;
        }
    }
    m_keys.erase(m_keys.begin(), m_keys.begin() + std::ptrdiff_t(BlockSize));
    m_values.erase(m_values.begin(), m_values.begin() + std::ptrdiff_t(BlockSize));
    m_blocks.pop_front();
    m_evicted += BlockSize;
}

void LiveSamples::draw(
    double x0, double x1, int columns, std::vector<LivePoint>& out, double& lo, double& hi) const
{
    out.clear();
    lo = std::numeric_limits<double>::infinity();
    hi = -lo;
    if (m_runs.empty() || !(x1 > x0) || columns < 1)
        return;
    const double dx = (x1 - x0) / columns;
    ColumnThinner thin(out, x0, dx, columns);
    for (std::size_t r = 0; r < m_runs.size(); ++r) {
        const Run& run = m_runs[r];
        const std::uint64_t w0 = std::max(run.whole, m_evicted), w1 = wholeEnd(r);
        const bool hasWhole = w0 < w1;
        const bool hasBuckets = run.bucketEnd > run.bucketBegin;
        const double first =
            hasBuckets ? m_bucketList[run.bucketBegin].firstKey : m_keys[w0 - m_evicted];
        const double last =
            hasWhole ? m_keys[w1 - 1 - m_evicted] : m_bucketList[run.bucketEnd - 1].lastKey;
        if (!run.joined)
            thin.addBreak();
        if (last < x0 || first > x1)
            continue;
        drawRun(r, x0, x1, dx, columns, thin, lo, hi);
    }
}

void LiveSamples::drawRun(std::size_t r, double x0, double x1, double dx, int columns,
    ColumnThinner& thin, double& lo, double& hi) const
{
    const Run& run = m_runs[r];
    const auto column = [&](double k) {
        return std::clamp(static_cast<long>(std::floor((k - x0) / dx)), -1L, long(columns));
    };
    const auto take = [&](double k, double v) {
        thin.add(k, v);
        if (k >= x0 && k <= x1) {
            lo = std::min(lo, v);
            hi = std::max(hi, v);
        }
    };
    // A column's points: one or two as they are, more as min and max in their order.
    const auto emit = [&](double kFirst, double kLast, double vFirst, double mn, double mx,
                          bool minFirst, std::size_t n) {
        if (n == 1) {
            take(kFirst, vFirst);
            return;
        }
        take(kFirst, minFirst ? mn : mx);
        take(kLast, minFirst ? mx : mn);
    };

    // The run's whole samples, as positions in m_keys: [a, b).
    const std::size_t a = std::size_t(std::max(run.whole, m_evicted) - m_evicted);
    const std::size_t b = std::size_t(std::max(wholeEnd(r), m_evicted) - m_evicted);

    // Older samples: the buckets in view (a few per column at most once zoomed out); none when
    // the whole samples already reach the left edge.
    if (run.bucketEnd > run.bucketBegin && (a == b || m_keys[a] > x0)) {
        const auto bsBegin = m_bucketList.begin() + std::ptrdiff_t(run.bucketBegin);
        const auto bsEnd = m_bucketList.begin() + std::ptrdiff_t(run.bucketEnd);
        auto it = std::lower_bound(
            bsBegin, bsEnd, x0, [](const Bucket& bk, double x) { return bk.lastKey < x; });
        if (it != bsBegin)
            --it; // the line comes in from the left edge
        while (it != bsEnd) {
            const long c = column(it->firstKey);
            auto end = it + 1;
            if (c >= 0 && c < columns) {
                // Every bucket that starts in this column.
                const double limit = x0 + double(c + 1) * dx;
                while (end != bsEnd && end->firstKey < limit)
                    ++end;
            }
            float mn = it->min, mx = it->max;
            for (auto bk = it + 1; bk != end; ++bk) {
                mn = std::min(mn, bk->min);
                mx = std::max(mx, bk->max);
            }
            const auto& lastOne = *(end - 1);
            const bool single = end == it + 1 && it->firstKey == it->lastKey && it->min == it->max;
            emit(it->firstKey, lastOne.lastKey, it->min, mn, mx, it->minFirst, single ? 1 : 2);
            if (lastOne.firstKey > x1)
                break;
            it = end;
        }
        if (a < b && m_keys[a] > x1)
            return;
    }
    if (a == b)
        return;
    const auto keyAt = [this](std::size_t i) { return m_keys[i]; };
    const auto begin = m_keys.begin();
    std::size_t i = std::size_t(
        std::lower_bound(begin + std::ptrdiff_t(a), begin + std::ptrdiff_t(b), x0) - begin);
    if (i > a)
        --i; // the line comes in from the left edge
    // The min and max of positions [p, q), with the whole blocks inside it read from their
    // summary (blocks are aligned on the sample's index, m_evicted a multiple of BlockSize).
    const auto rangeMinMax = [&](std::size_t p, std::size_t q, float& mn, float& mx) {
        mn = m_values[p];
        mx = m_values[p];
        std::size_t j = p;
        while (j < q) {
            if (j % BlockSize == 0 && j + BlockSize <= q) {
                const Block& blk = m_blocks[j / BlockSize];
                mn = std::min(mn, blk.min);
                mx = std::max(mx, blk.max);
                j += BlockSize;
            } else {
                mn = std::min(mn, m_values[j]);
                mx = std::max(mx, m_values[j]);
                ++j;
            }
        }
    };
    while (i < b) {
        const long c = column(keyAt(i));
        std::size_t end;
        if (c < 0 || c >= columns) {
            end = i + 1; // an edge point outside the view
        } else {
            const double limit = x0 + double(c + 1) * dx;
            end = std::size_t(
                std::lower_bound(begin + std::ptrdiff_t(i), begin + std::ptrdiff_t(b), limit) -
                begin);
            end = std::max(end, i + 1);
        }
        const std::size_t count = end - i;
        if (count <= 2) {
            for (std::size_t j = i; j < end; ++j)
                take(keyAt(j), m_values[j]);
        } else {
            float mn = 0, mx = 0;
            rangeMinMax(i, end, mn, mx);
            // Which came first decides the order; the first value tells it well enough.
            const bool minFirst = m_values[i] - mn <= mx - m_values[i];
            emit(keyAt(i), keyAt(end - 1), m_values[i], mn, mx, minFirst, count);
        }
        if (keyAt(end - 1) > x1)
            break; // the point beyond the right edge is in
        i = end;
    }
}

bool LiveSamples::nearest(double key, LiveNearest& out) const
{
    double best = std::numeric_limits<double>::infinity();
    const auto consider = [&](double k, double mn, double mx, bool whole) {
        const double d = std::abs(k - key);
        if (d < best) {
            best = d;
            out = { k, mn, mx, whole };
        }
    };
    for (std::size_t r = 0; r < m_runs.size(); ++r) {
        const Run& run = m_runs[r];
        const std::size_t a = std::size_t(std::max(run.whole, m_evicted) - m_evicted);
        const std::size_t b = std::size_t(std::max(wholeEnd(r), m_evicted) - m_evicted);
        if (a < b) {
            const auto begin = m_keys.begin() + std::ptrdiff_t(a);
            const auto end = m_keys.begin() + std::ptrdiff_t(b);
            auto it = std::lower_bound(begin, end, key);
            if (it != end) {
                const double v = m_values[std::size_t(it - m_keys.begin())];
                consider(*it, v, v, true);
            }
            if (it != begin) {
                --it;
                const double v = m_values[std::size_t(it - m_keys.begin())];
                consider(*it, v, v, true);
            }
        }
        if (run.bucketEnd > run.bucketBegin) {
            const auto begin = m_bucketList.begin() + std::ptrdiff_t(run.bucketBegin);
            const auto end = m_bucketList.begin() + std::ptrdiff_t(run.bucketEnd);
            auto it = std::lower_bound(
                begin, end, key, [](const Bucket& bk, double x) { return bk.lastKey < x; });
            if (it != end)
                consider(std::clamp(key, it->firstKey, it->lastKey), it->min, it->max,
                    it->min == it->max && it->firstKey == it->lastKey);
            if (it != begin) {
                --it;
                consider(it->lastKey, it->min, it->max, false);
            }
        }
    }
    return best < std::numeric_limits<double>::infinity();
}

} // namespace kyrane
