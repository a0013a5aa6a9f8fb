#include "stats.h"

#include "timemodel.h"

#include <algorithm>
#include <cmath>

namespace kyrane {

namespace {

template <class T> ValueStats statsOf(std::vector<T>& values)
{
    ValueStats s;
    s.count = values.size();
    if (values.empty())
        return s;
    const auto [lo, hi] = std::minmax_element(values.begin(), values.end());
    s.min = *lo;
    s.max = *hi;
    const std::size_t mid = values.size() / 2;
    std::nth_element(values.begin(), values.begin() + std::ptrdiff_t(mid), values.end());
    const double upper = values[mid];
    if (values.size() % 2 == 1) {
        s.median = upper;
    } else {
        // The largest of the lower half is the other middle value.
        const double lower =
            *std::max_element(values.begin(), values.begin() + std::ptrdiff_t(mid));
        s.median = (lower + upper) / 2;
    }
    return s;
}

} // namespace

ValueStats valueStats(std::vector<std::uint32_t> values)
{
    return statsOf(values);
}

ValueStats valueStats(std::vector<double> values)
{
    return statsOf(values);
}

bool skyBrightness(double zp, double value, double& msas)
{
    if (!(value > 0) || value >= ErasedStamp)
        return false;
    msas = zp - 2.5 * std::log10(value);
    return true;
}

} // namespace kyrane
