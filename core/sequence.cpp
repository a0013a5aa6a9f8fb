/*
 * Does the arithmetic of a recording window and of the memory left, and writes both as hh:mm:ss
 * text. Times of day pass through wrapToDay, while plain durations go to SecondsToText unwrapped
 * and may exceed a day or be negative.
 */
#include "sequence.h"

namespace kyrane {

namespace {
std::string twoDigits(std::int64_t n)
{
    std::string text = std::to_string(n);
    if (text.size() < 2)
        text.insert(0, 1, '0');
    return text;
}

std::int32_t wrapToDay(std::int64_t seconds)
{
    // The remainder takes the sign of `seconds`: -1 gives -1, which becomes 86399.
    const std::int64_t r = seconds % SecondsPerDay;
    return static_cast<std::int32_t>(r < 0 ? r + SecondsPerDay : r);
}
} // namespace

std::string SecondsToText(std::int32_t seconds)
{
    // 64 bits so that the magnitude of INT32_MIN is representable.
    std::int64_t n = seconds;
    std::string sign;
    if (n < 0) {
        sign = "-";
        n = -n;
    }
    const std::int64_t rest = n % 3600;
    return sign + twoDigits(n / 3600) + ":" + twoDigits(rest / 60) + ":" + twoDigits(rest % 60);
}

std::string timeOfDayText(std::int32_t secondsOfDay)
{
    return SecondsToText(wrapToDay(secondsOfDay));
}

std::int32_t endTimeOfDay(std::int32_t startSecondsOfDay, std::int32_t durationSeconds)
{
    // Widened before adding, as the sum could overflow 32 bits. 82800 + 7200 = 90000 wraps to
    // 3600, one in the morning.
    return wrapToDay(std::int64_t { startSecondsOfDay } + durationSeconds);
}

std::string endLabelText(std::int32_t startSecondsOfDay, std::int32_t durationSeconds)
{
    return "(End " + timeOfDayText(endTimeOfDay(startSecondsOfDay, durationSeconds)) + " UT)";
}

MemoryEstimate estimateMemory(std::string_view countText, std::int32_t count)
{
    // For "0600000" and 600000, 1077700 records remain: 10777 seconds, "02:59:37", with a records
    // text of "0600000(01:40:00)".
    MemoryEstimate e;
    e.barMaximum = MemoryCapacity;
    e.barPosition = count;
    // A count above the capacity gives a negative remaining time; never overflows in 64 bits.
    e.remainingSeconds =
        static_cast<std::int32_t>((std::int64_t { MemoryCapacity } - count) / RecordsPerSecond);
    e.remainingText = SecondsToText(e.remainingSeconds);
    e.recordsText = std::string(countText) + "(" + SecondsToText(count / RecordsPerSecond) + ")";
    return e;
}

bool sequenceFits(std::int32_t remainingSeconds, std::int32_t durationSeconds)
{
    // An exact fit, with nothing left over, counts as fitting.
    return std::int64_t { remainingSeconds } - durationSeconds >= 0;
}

} // namespace kyrane
