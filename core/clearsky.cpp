#include "clearsky.h"

#include <algorithm>
#include <array>
#include <bit>

namespace kyrane {

std::array<double, (1 << detail::Log2TableBits) + 1> detail::makeLog2Table()
{
    std::array<double, (1 << Log2TableBits) + 1> t {};
    for (std::size_t i = 0; i < t.size(); ++i)
        t[i] = std::log2(1 + double(i) / double(1 << Log2TableBits));
    return t;
}

ClearSkyStream::ClearSkyStream(const ClearSkySettings& settings)
    : m_settings(settings)
    , m_half(settings.windowSeconds / 2)
    , m_fit(settings)
{
}

void ClearSkyStream::trim()
{
    // The measures before the window of the oldest undecided one are no longer needed: dropped
    // in one move once they are half of what is kept.
    if (m_low < 1024 || m_low * 2 < m_times.size())
        return;
    const auto drop = [this](auto& v) { v.erase(v.begin(), v.begin() + std::ptrdiff_t(m_low)); };
    drop(m_times);
    drop(m_msas);
    drop(m_wanted);
    m_base += m_low;
    m_pending -= m_low;
    m_high -= m_low;
    m_low = 0;
}

void windowResiduals(const double* seconds, const double* msas, const std::uint8_t* wanted,
    std::size_t count, double* residuals, const ClearSkySettings& settings)
{
    // The stream's steps over the file's arrays: each run of times that never falls back is a
    // stream from its first measure to its end.
    const double half = settings.windowSeconds / 2;
    WindowFit fit(settings);
    std::size_t start = 0;
    while (start < count) {
        std::size_t end = start + 1;
        while (end < count && seconds[end] >= seconds[end - 1])
            ++end;
        fit.reset();
        std::size_t low = start;
        std::size_t high = start;
        for (std::size_t p = start; p < end; ++p) {
            const double t = seconds[p];
            while (high < end && seconds[high] < t + half) {
                fit.enter(seconds[high], msas[high]);
                ++high;
            }
            while (seconds[low] < t - half)
                fit.leave(seconds, msas, ++low, high);
            residuals[p] =
                (wanted && !wanted[p]) || std::isnan(msas[p]) ? NoResidual : fit.residual();
        }
        start = end;
    }
}

std::vector<double> windowResiduals(const std::vector<double>& seconds,
    const std::vector<double>& msas, const ClearSkySettings& settings)
{
    const std::size_t n = std::min(seconds.size(), msas.size());
    std::vector<double> out(n, NoResidual);
    windowResiduals(seconds.data(), msas.data(), nullptr, n, out.data(), settings);
    return out;
}

} // namespace kyrane
