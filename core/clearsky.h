#pragma once
// The clear-sky flag of every measure: a straight line fitted by least squares to the sky
// brightness (mag/arcsec^2) over a window around the measure; a sky that follows a line that
// closely over the window has no cloud passing over it.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

namespace kyrane {

/// What the flag is decided by.
struct ClearSkySettings {
    double windowSeconds = 5400; // the window runs from half of it before a measure to half after,
                                 // the later end left out: 18 measures at one every 5 minutes
    double threshold = 0.009; // mag^2: the largest scaled residual of a clear sky
    double referenceMeasures = 18; // the residual is scaled to this many measures in the window
    std::size_t minimumMeasures = 3; // fewer in the window: a line through them says nothing
};

/// -2.5 log10(value) of a raw value from 1 up, to a ten-millionth of a magnitude and falling
/// strictly as the value grows, without a logarithm: the clear-sky test takes a figure of every
/// measure, and a logarithm each would cost as much as reading the file.
double fastMagnitude(std::uint32_t value);

/// The residual of a measure without one (no sky brightness, or too few measures around it).
constexpr double NoResidual = std::numeric_limits<double>::quiet_NaN();

/// True when `residual` (mag^2) says clear: at most the threshold; never for NoResidual.
inline bool isClear(double residual, const ClearSkySettings& settings = {})
{
    return residual <= settings.threshold;
}

/// The clear-sky test over a stream of measures of one night, in time order: each measure's
/// residual is handed on as soon as the window ahead of it is filled (a measure at least half a
/// window later has arrived), or at finish(). The sums of the window are kept running: a measure
/// enters them once and leaves them once, and they are summed afresh about once a window from
/// an origin inside it, so rounding never builds up over a night. The residual is the sum of
/// the squared residuals of the fitted line, divided by the measures in the window and times
/// the reference count (at one measure every 5 minutes, the sum itself). A measure whose time
/// falls back (a clock set back) starts the windows afresh.
class ClearSkyStream {
public:
    explicit ClearSkyStream(const ClearSkySettings& settings = {});

    /// Adds the next measure: seconds (any origin), and its sky brightness in mag/arcsec^2 or
    /// NaN when it has none (it is then in no fit, and its residual is NoResidual). Calls
    /// `hand(index, residual)` for every measure now decided, in order; indices count the
    /// measures added from 0. A measure not `wanted` is fitted but gets NoResidual, which
    /// spares its fit's division where its flag is not asked for.
    template <class Hand> void add(double seconds, double msas, Hand&& hand, bool wanted = true)
    {
        if (!m_entries.empty() && seconds < m_entries.back().time)
            finish(hand);
        m_entries.push_back({ seconds, msas, wanted });
        while (m_pending + 1 < m_entries.size() && seconds >= m_entries[m_pending].time + m_half)
            decide(hand);
        trim();
    }
    /// The night ends: the residuals of every measure not yet decided, windows cut at the end.
    template <class Hand> void finish(Hand&& hand)
    {
        while (m_pending < m_entries.size())
            decide(hand);
        m_base += m_entries.size();
        m_entries.clear();
        m_pending = m_low = m_high = m_left = 0;
        m_count = 0;
        m_sx = m_sy = m_sxx = m_sxy = m_syy = 0;
    }
    const ClearSkySettings& settings() const { return m_settings; }

private:
    struct Entry {
        double time;
        double msas;
        bool wanted;
    };

    template <class Hand> void decide(Hand& hand)
    {
        const double t = m_entries[m_pending].time;
        while (m_high < m_entries.size() && m_entries[m_high].time < t + m_half)
            enter(m_entries[m_high++]);
        while (m_entries[m_low].time < t - m_half)
            leave(m_entries[m_low++]);
        const Entry& e = m_entries[m_pending];
        const double r = !e.wanted || std::isnan(e.msas) ? NoResidual : residual();
        hand(m_base + m_pending, r);
        ++m_pending;
    }
    void enter(const Entry& e);
    void leave(const Entry& e);
    void resum();
    double residual() const;
    void trim();

    ClearSkySettings m_settings;
    double m_half;
    std::vector<Entry> m_entries; // from the window's start of the oldest undecided measure
    std::size_t m_base = 0; // index of m_entries[0] among the measures added
    std::size_t m_pending = 0; // the oldest undecided measure
    std::size_t m_low = 0; // the window in the sums: [m_low, m_high)
    std::size_t m_high = 0;
    std::size_t m_left = 0; // measures that left the sums since they were last summed afresh
    // Sums over the measures with a figure in the window, of x = time - m_x0, y = msas - m_y0.
    double m_x0 = 0, m_y0 = 0;
    std::size_t m_count = 0;
    double m_sx = 0, m_sy = 0, m_sxx = 0, m_sxy = 0, m_syy = 0;
};

/// The residual of every measure of a night at once (times in seconds, in time order; NaN
/// where a measure has no sky brightness): the same figures the stream gives.
std::vector<double> windowResiduals(const std::vector<double>& seconds,
    const std::vector<double>& msas, const ClearSkySettings& settings = {});

} // namespace kyrane
