#include "clearsky.h"

#include <algorithm>

namespace kyrane {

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
    const double n = double(m_count);
    const double sxx = m_sxx - m_sx * m_sx / n;
    const double sxy = m_sxy - m_sx * m_sy / n;
    const double syy = m_syy - m_sy * m_sy / n;
    // The sum of the squared residuals of the least-squares line: what of syy the line does not
    // explain. All measures at one instant have no slope: their spread is the residual.
    const double sum = sxx > 0 ? syy - sxy * sxy / sxx : syy;
    return std::max(sum, 0.0) / n * m_settings.referenceMeasures;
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
    const auto emit = [&out](std::size_t i, double r) { out[i] = r; };
    for (std::size_t i = 0; i < n; ++i)
        stream.add(seconds[i], msas[i], emit);
    stream.finish(emit);
    return out;
}

} // namespace kyrane
