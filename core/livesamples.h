#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <vector>

namespace kyrane {

/// A point of the live chart: key (hundredths of a second) and value.
struct LivePoint {
    double key = 0;
    double value = 0;
};

/// What lies nearest to a key: a sample, or a bucket of older samples (their min and max).
struct LiveNearest {
    double key = 0;
    double min = 0;
    double max = 0; // equal to min for a sample
    bool whole = true; // false: a min/max bucket of older samples
};

/// The live chart's samples, in arrival order, for a whole night. Appends are O(1) whatever the
/// keys do. The newest `maxWhole` samples are kept whole; older ones are folded into min/max
/// buckets of `bucketWidth` keys (display only: the recording has every sample), so memory
/// stops growing with the hours. Samples are kept in runs: a run's keys never decrease; a key
/// that steps back starts a run joined to the previous one by a line (arrival order), a
/// breakLine() starts one that is not (a gap: monitoring stopped, a reconnection).
/// draw() gives what one redraw needs: a few points per pixel column, whatever the count.
class LiveSamples {
public:
    static constexpr std::size_t BlockSize = 64; // samples per min/max block of the whole part

    explicit LiveSamples(std::size_t maxWhole = std::size_t(1) << 21, double bucketWidth = 100);

    void append(double key, double value);
    /// The next sample is not joined to the last one.
    void breakLine() { m_breakNext = true; }
    void clear();

    /// Samples appended since the last clear.
    std::uint64_t count() const { return m_count; }
    bool empty() const { return m_count == 0; }
    std::size_t wholeCount() const { return m_keys.size(); }
    std::size_t bucketCount() const { return m_bucketList.size(); }
    std::size_t runCount() const { return m_runs.size(); }
    double firstKey() const { return m_minKey; } // the smallest key (valid when not empty)
    double lastKey() const { return m_lastKey; }
    double lastValue() const { return m_lastValue; }
    double minKey() const { return m_minKey; }
    double maxKey() const { return m_maxKey; }
    double minValue() const { return m_minValue; }
    double maxValue() const { return m_maxValue; }

    /// The points that draw keys [x0, x1] over `columns` pixel columns, in arrival order: every
    /// sample where a column holds one or two, else the column's min and max; a NaN value where
    /// the line breaks; one point beyond each edge so the line reaches it. `lo` and `hi` get the
    /// range of the values inside [x0, x1] (lo > hi when there are none).
    void draw(double x0, double x1, int columns, std::vector<LivePoint>& out, double& lo,
        double& hi) const;
    /// The sample or bucket whose key is nearest to `key`; false when empty.
    bool nearest(double key, LiveNearest& out) const;

private:
    struct Bucket {
        double firstKey, lastKey;
        float min, max;
        bool minFirst; // the minimum came before the maximum
    };
    struct Block {
        float min, max;
    };
    // A run is a stretch of the shared stores: a step back costs these few bytes, not storage
    // of its own, so stamps that step back at every frame keep appends O(1) and memory flat.
    struct Run {
        std::uint64_t whole = 0; // index of its first sample (since the clear): its whole
                                 // samples run to the next run's first or the newest
        std::uint64_t bucketBegin = 0, bucketEnd = 0; // its buckets in m_bucketList
        bool joined = false; // drawn with a line from the previous run's last point
        bool folded = false; // eviction has reached it: bucketBegin is set
    };

    class ColumnThinner;

    void evict();
    std::uint64_t wholeEnd(std::size_t run) const; // one past the run's last sample
    void drawRun(std::size_t run, double x0, double x1, double dx, int columns, ColumnThinner& thin,
        double& lo, double& hi) const;

    // Whole samples of every run, in arrival order; the first has index m_evicted.
    std::deque<double> m_keys;
    std::deque<float> m_values;
    std::deque<Block> m_blocks; // min/max of each BlockSize samples, aligned on the index
    std::deque<Bucket> m_bucketList; // older samples, run after run
    std::vector<Run> m_runs;
    std::size_t m_maxWhole;
    double m_bucketWidth;
    std::uint64_t m_evicted = 0; // samples folded into buckets, a multiple of BlockSize
    std::size_t m_evictRun = 0; // the run of the oldest whole sample
    std::uint64_t m_count = 0;
    bool m_breakNext = false;
    double m_lastKey = 0, m_lastValue = 0;
    double m_minKey = 0, m_maxKey = 0, m_minValue = 0, m_maxValue = 0;
};

} // namespace kyrane
