/*
 * Turns an instant into a UTC day, the day into the zero point in force, and that with a raw value
 * into sky brightness.
 */
#include "zeropoint.h"

#include "timemodel.h"

#include <algorithm>
#include <cmath>

namespace kyrane {

std::int64_t dayOfInstant(std::int64_t hundredths)
{
    // Rounds down before 1970 too, where plain division would truncate towards zero: instant -1
    // gives day -1, not 0.
    return hundredths >= 0 ? hundredths / HundredthsPerDay
                           : -((-hundredths + HundredthsPerDay - 1) / HundredthsPerDay);
}

std::optional<double> zeroPointOn(const std::vector<ZeroPoint>& points, std::int64_t day)
{
    std::optional<double> found;
    std::int64_t latest = 0;
    for (const ZeroPoint& z : points) {
        // Without !found, a first date before 1970 would lose to the initial latest of 0.
        if (z.from <= day && (!found || z.from >= latest)) {
            found = z.value;
            latest = z.from;
        }
    }
    return found;
}

bool oneZeroPointOver(
    const std::vector<ZeroPoint>& points, std::int64_t firstDay, std::int64_t lastDay)
{
    return std::none_of(points.begin(), points.end(),
        [&](const ZeroPoint& z) { return z.from > firstDay && z.from <= lastDay; });
}

ZeroPointClock::ZeroPointClock(std::vector<ZeroPoint> points)
    : m_points(std::move(points))
{
}

std::optional<double> ZeroPointClock::at(std::int64_t instant)
{
    const std::int64_t day = dayOfInstant(instant);
    // m_known lets a day without a zero point be remembered too.
    if (!m_known || day != m_day) {
        m_value = zeroPointOn(m_points, day);
        m_day = day;
        m_known = true;
    }
    return m_value;
}

bool skyBrightness(double zp, double value, double& msas)
{
    // Written as a negation so that NaN is refused too; msas then stays unchanged.
    if (!(value > 0) || value >= ErasedStamp)
        return false;
    msas = zp - 2.5 * std::log10(value);
    return true;
}

} // namespace kyrane
