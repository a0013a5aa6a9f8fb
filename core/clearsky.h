#pragma once
// The clear-sky flag of every measure: a straight line fitted by least squares to the sky
// brightness (mag/arcsec^2) over a window around the measure; a sky that follows a line that
// closely over the window has no cloud passing over it.

#include <algorithm>
#include <array>
#include <bit>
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
namespace detail {
constexpr int Log2TableBits = 10;
/// log2 of 1 + i / 1024 for i from 0 to 1024.
std::array<double, (1 << Log2TableBits) + 1> makeLog2Table();
inline const std::array<double, (1 << Log2TableBits) + 1> Log2Table = makeLog2Table();
} // namespace detail

inline double fastMagnitude(std::uint32_t value)
{
    // log2 of the double's exponent and of its mantissa, 1 + f, from the table between its
    // nodes: a line under log2's curve errs by at most 1/(8 ln 2) of a node step squared.
    constexpr int Bits = detail::Log2TableBits;
    const auto& table = detail::Log2Table;
    const auto bits = std::bit_cast<std::uint64_t>(double(value));
    const auto exponent = static_cast<int>(bits >> 52) - 1023;
    const std::uint64_t mantissa = bits & ((std::uint64_t(1) << 52) - 1);
    const auto node = static_cast<std::size_t>(mantissa >> (52 - Bits));
    const double within = double(mantissa & ((std::uint64_t(1) << (52 - Bits)) - 1)) /
        double(std::uint64_t(1) << (52 - Bits));
    const double log2 = double(exponent) + table[node] + within * (table[node + 1] - table[node]);
    constexpr double MagnitudesPerOctave = 0.75257498915995295; // 2.5 log10(2)
    return -MagnitudesPerOctave * log2;
}

/// The residual of a measure without one (no sky brightness, or too few measures around it).
constexpr double NoResidual = std::numeric_limits<double>::quiet_NaN();

/// True when `residual` (mag^2) says clear: at most the threshold; never for NoResidual.
inline bool isClear(double residual, const ClearSkySettings& settings = {})
{
    return residual <= settings.threshold;
}

/// The running sums of a least-squares line over a window of measures (times and figures in
/// two arrays; NaN figures are in no fit), and the residual they give. The file's and the
/// stream's tests share them, so both give the same residuals to the last bit.
class WindowFit {
public:
    explicit WindowFit(const ClearSkySettings& settings)
        : m_minimum(std::max<std::size_t>(settings.minimumMeasures, 1))
        , m_reference(settings.referenceMeasures)
    {
    }
    void reset()
    {
        m_count = m_left = 0;
        m_sx = m_sy = m_sxx = m_sxy = m_syy = 0;
    }
    void enter(double time, double msas)
    {
        if (std::isnan(msas))
            return;
        if (m_count == 0) {
            // An empty window: the sums start again at zero, from an origin at this measure.
            m_x0 = time;
            m_y0 = msas;
            m_sx = m_sy = m_sxx = m_sxy = m_syy = 0;
        }
        const double x = time - m_x0;
        const double y = msas - m_y0;
        ++m_count;
        m_sx += x;
        m_sy += y;
        m_sxx += x * x;
        m_sxy += x * y;
        m_syy += y * y;
    }
    /// Takes measure `low - 1` out of the window [low - 1, high) of `times`/`msas`.
    void leave(const double* times, const double* msas, std::size_t low, std::size_t high)
    {
        const double m = msas[low - 1];
        if (std::isnan(m))
            return;
        const double x = times[low - 1] - m_x0;
        const double y = m - m_y0;
        --m_count;
        m_sx -= x;
        m_sy -= y;
        m_sxx -= x * x;
        m_sxy -= x * y;
        m_syy -= y * y;
        // Once as many measures have left as the window holds, the origin lies behind the window
        // and the sums carry the rounding of every change: summed afresh from its first measure.
        if (++m_left > high - low + 16) {
            m_left = 0;
            m_count = 0;
            for (std::size_t i = low; i < high; ++i)
                enter(times[i], msas[i]);
        }
    }
    double residual()
    {
        if (m_count < m_minimum)
            return NoResidual;
        // The count changes seldom from one measure to the next: its inverse is kept.
        if (m_count != m_inverted) {
            m_inverted = m_count;
            m_perMeasure = 1 / double(m_count);
        }
        const double perMeasure = m_perMeasure;
        const double sxx = m_sxx - m_sx * m_sx * perMeasure;
        const double sxy = m_sxy - m_sx * m_sy * perMeasure;
        const double syy = m_syy - m_sy * m_sy * perMeasure;
        // The sum of the squared residuals of the least-squares line: what of syy the line does
        // not explain. All measures at one instant have no slope: their spread is the residual.
        const double sum = sxx > 0 ? syy - sxy * sxy / sxx : syy;
        return std::max(sum, 0.0) * perMeasure * m_reference;
    }

private:
    std::size_t m_minimum;
    double m_reference;
    std::size_t m_left = 0; // measures that left the sums since they were last summed afresh
    // Sums over the measures with a figure in the window, of x = time - m_x0, y = msas - m_y0.
    double m_x0 = 0, m_y0 = 0;
    std::size_t m_count = 0;
    double m_sx = 0, m_sy = 0, m_sxx = 0, m_sxy = 0, m_syy = 0;
    std::size_t m_inverted = 0; // the count m_perMeasure is the inverse of
    double m_perMeasure = 0;
};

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
        if (!m_times.empty() && seconds < m_times.back())
            finish(hand);
        m_times.push_back(seconds);
        m_msas.push_back(msas);
        m_wanted.push_back(wanted);
        while (m_pending + 1 < m_times.size() && seconds >= m_times[m_pending] + m_half)
            decide(hand);
        trim();
    }
    /// The night ends: the residuals of every measure not yet decided, windows cut at the end.
    template <class Hand> void finish(Hand&& hand)
    {
        while (m_pending < m_times.size())
            decide(hand);
        m_base += m_times.size();
        m_times.clear();
        m_msas.clear();
        m_wanted.clear();
        m_pending = m_low = m_high = 0;
        m_fit.reset();
    }
    const ClearSkySettings& settings() const { return m_settings; }

private:
    template <class Hand> void decide(Hand& hand)
    {
        const double t = m_times[m_pending];
        while (m_high < m_times.size() && m_times[m_high] < t + m_half) {
            m_fit.enter(m_times[m_high], m_msas[m_high]);
            ++m_high;
        }
        while (m_times[m_low] < t - m_half)
            m_fit.leave(m_times.data(), m_msas.data(), ++m_low, m_high);
        const double r =
            !m_wanted[m_pending] || std::isnan(m_msas[m_pending]) ? NoResidual : m_fit.residual();
        hand(m_base + m_pending, r);
        ++m_pending;
    }
    void trim();

    ClearSkySettings m_settings;
    double m_half;
    WindowFit m_fit;
    // The measures from the window's start of the oldest undecided one.
    std::vector<double> m_times;
    std::vector<double> m_msas;
    std::vector<std::uint8_t> m_wanted;
    std::size_t m_base = 0; // index of the first kept measure among the measures added
    std::size_t m_pending = 0; // the oldest undecided measure
    std::size_t m_low = 0; // the window in the sums: [m_low, m_high)
    std::size_t m_high = 0;
};

/// The residuals of `count` measures of a file at once (times in seconds, NaN figures where a
/// measure has none; a measure not `wanted`, when given, gets NoResidual): the same figures
/// the stream gives, without copying a measure.
void windowResiduals(const double* seconds, const double* msas, const std::uint8_t* wanted,
    std::size_t count, double* residuals, const ClearSkySettings& settings = {});

/// The residual of every measure of a night at once (times in seconds, in time order; NaN
/// where a measure has no sky brightness): the same figures the stream gives.
std::vector<double> windowResiduals(const std::vector<double>& seconds,
    const std::vector<double>& msas, const ClearSkySettings& settings = {});

} // namespace kyrane
