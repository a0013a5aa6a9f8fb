#pragma once
// A photometer's zero points and the sky brightness they give. Instants are hundredths of a
// second since 1970-01-01T00:00Z (UTC); a zero point holds from the UTC midnight that starts its
// date.

#include <cstdint>
#include <optional>
#include <vector>

namespace kyrane {

/// A zero point for sky brightness, in mag/arcsec^2, holding from a date (days since 1970-01-01)
/// until the next one by date.
struct ZeroPoint {
    std::int64_t from = 0;
    double value = 0;
};

/// The day (since 1970-01-01, UTC) of an instant.
std::int64_t dayOfInstant(std::int64_t hundredths);

/// The zero point in force on `day`: the one of the latest date on or before it, whatever order
/// `points` list them in (of two for the same date, the one listed last); none before the first.
std::optional<double> zeroPointOn(const std::vector<ZeroPoint>& points, std::int64_t day);

/// True when one zero point holds from `firstDay` to `lastDay`: none of `points` starts after the
/// first and by the last.
bool oneZeroPointOver(
    const std::vector<ZeroPoint>& points, std::int64_t firstDay, std::int64_t lastDay);

/// Zero points looked up by instant: the one in force at each measure's own UTC date (a night
/// across midnight may meet a new one). The day's answer is kept, so a look-up along a sequence
/// costs a comparison.
class ZeroPointClock {
public:
    ZeroPointClock() = default;
    explicit ZeroPointClock(std::vector<ZeroPoint> points);
    /// The zero points of a station profile, or of anything else that lists `zeroPoints`.
    template <class Holder>
    requires requires(const Holder& h) { std::vector<ZeroPoint>(h.zeroPoints); }
    explicit ZeroPointClock(const Holder& holder)
        : ZeroPointClock(holder.zeroPoints)
    {
    }
    /// The zero point at `instant`, if any.
    std::optional<double> at(std::int64_t instant);

private:
    std::vector<ZeroPoint> m_points;
    std::int64_t m_day = 0;
    bool m_known = false; // m_value holds for m_day
    std::optional<double> m_value;
};

/// Sky brightness in mag/arcsec^2 of a raw value under zero point `zp`: zp - 2.5 log10(value).
/// False for 0 and for erased memory (16777215), which have none.
bool skyBrightness(double zp, double value, double& msas);

} // namespace kyrane
