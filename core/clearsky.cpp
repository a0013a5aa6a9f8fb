#include "clearsky.h"

#include <algorithm>
#include <array>
#include <bit>

namespace kyrane {

namespace {

constexpr int TableBits = 10;

// log2 of 1 + i / 1024 for i from 0 to 1024.
const std::array<double, (1 << TableBits) + 1>& log2Table()
{
    static const auto table = [] {
        std::array<double, (1 << TableBits) + 1> t {};
        for (std::size_t i = 0; i < t.size(); ++i)
            t[i] = std::log2(1 + double(i) / double(1 << TableBits));
        return t;
    }();
    return table;
}

} // namespace

double fastMagnitude(std::uint32_t value)
{
    // log2 of the double's exponent and of its mantissa, 1 + f, from the table between its
    // nodes: a line under log2's curve errs by at most 1/(8 ln 2) of a node step squared.
    static const auto& table = log2Table();
    const auto bits = std::bit_cast<std::uint64_t>(double(value));
    const auto exponent = static_cast<int>(bits >> 52) - 1023;
    const std::uint64_t mantissa = bits & ((std::uint64_t(1) << 52) - 1);
    const auto node = static_cast<std::size_t>(mantissa >> (52 - TableBits));
    const double within = double(mantissa & ((std::uint64_t(1) << (52 - TableBits)) - 1)) /
        double(std::uint64_t(1) << (52 - TableBits));
    const double log2 = double(exponent) + table[node] + within * (table[node + 1] - table[node]);
    constexpr double MagnitudesPerOctave = 0.75257498915995295; // 2.5 log10(2)
    return -MagnitudesPerOctave * log2;
}

ClearSkyStream::ClearSkyStream(const ClearSkySettings& settings)
    : m_settings(settings)
    , m_half(settings.windowSeconds / 2)
{
}

void ClearSkyStream::enter(const Entry& e)
{
    if (std::isnan(e.msas))
        return;
    if (m_count == 0) {
        // An empty window: the sums start again at zero, from an origin at this measure.
        m_x0 = e.time;
        m_y0 = e.msas;
        m_sx = m_sy = m_sxx = m_sxy = m_syy = 0;
    }
    const double x = e.time - m_x0;
    const double y = e.msas - m_y0;
    ++m_count;
    m_sx += x;
    m_sy += y;
    m_sxx += x * x;
    m_sxy += x * y;
    m_syy += y * y;
}

void ClearSkyStream::leave(const Entry& e)
{
    if (std::isnan(e.msas))
        return;
    const double x = e.time - m_x0;
    const double y = e.msas - m_y0;
    --m_count;
    m_sx -= x;
    m_sy -= y;
    m_sxx -= x * x;
    m_sxy -= x * y;
    m_syy -= y * y;
    // Once as many measures have left as the window holds, the origin lies behind the window and
    // the sums carry the rounding of every change: summed afresh from the window's first measure.
    if (++m_left > m_high - m_low + 16)
        resum();
}

void ClearSkyStream::resum()
{
    m_left = 0;
    m_count = 0;
    for (std::size_t i = m_low; i < m_high; ++i)
        enter(m_entries[i]);
}

double ClearSkyStream::residual() const
{
    if (m_count < m_settings.minimumMeasures || m_count == 0)
        return NoResidual;
    const double perMeasure = 1 / double(m_count);
    const double sxx = m_sxx - m_sx * m_sx * perMeasure;
    const double sxy = m_sxy - m_sx * m_sy * perMeasure;
    const double syy = m_syy - m_sy * m_sy * perMeasure;
    // The sum of the squared residuals of the least-squares line: what of syy the line does not
    // explain. All measures at one instant have no slope: their spread is the residual.
    const double sum = sxx > 0 ? syy - sxy * sxy / sxx : syy;
    return std::max(sum, 0.0) * perMeasure * m_settings.referenceMeasures;
}

void ClearSkyStream::trim()
{
    // The measures before the window of the oldest undecided one are no longer needed: dropped
    // in one move once they are half of what is kept.
    if (m_low < 1024 || m_low * 2 < m_entries.size())
        return;
    m_entries.erase(m_entries.begin(), m_entries.begin() + std::ptrdiff_t(m_low));
    m_base += m_low;
    m_pending -= m_low;
    m_high -= m_low;
    m_low = 0;
}

std::vector<double> windowResiduals(const std::vector<double>& seconds,
    const std::vector<double>& msas, const ClearSkySettings& settings)
{
    const std::size_t n = std::min(seconds.size(), msas.size());
    std::vector<double> out(n, NoResidual);
    ClearSkyStream stream(settings);
    const auto hand = [&out](std::size_t i, double r) { out[i] = r; };
    for (std::size_t i = 0; i < n; ++i)
        stream.add(seconds[i], msas[i], hand);
    stream.finish(hand);
    return out;
}

} // namespace kyrane
