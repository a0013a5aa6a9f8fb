#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kyrane {

inline constexpr std::int32_t MemoryCapacity = 1677700; // records the photometer memory holds
inline constexpr std::int32_t RecordsPerSecond = 100; // records written per second of recording
inline constexpr std::int32_t SecondsPerDay = 86400;

/// Seconds as hh:mm:ss, two digits at least per part, hours not limited (360000 -> "100:00:00").
/// A negative count keeps its sign in front: -5 -> "-00:00:05".
std::string SecondsToText(std::int32_t seconds);

/// Seconds of day as "hh:mm:ss" (0..86399).
std::string timeOfDayText(std::int32_t secondsOfDay);

/// End of a recording window: start + duration, wrapped past midnight (seconds of day).
std::int32_t endTimeOfDay(std::int32_t startSecondsOfDay, std::int32_t durationSeconds);

/// The caption of the end label: "(End hh:mm:ss UT)".
std::string endLabelText(std::int32_t startSecondsOfDay, std::int32_t durationSeconds);

/// What the memory display shows for a record count.
struct MemoryEstimate {
    std::int32_t barMaximum = MemoryCapacity;
    std::int32_t barPosition = 0; // the record count
    std::int32_t remainingSeconds = 0; // (capacity - count) / 100, truncated toward zero
    std::string remainingText; // SecondsToText(remainingSeconds)
    std::string recordsText; // count text as received + "(" + recorded time + ")"
};

/// The memory estimate for a record count given as received (`countText`) and as a number.
MemoryEstimate estimateMemory(std::string_view countText, std::int32_t count);

/// A sequence fits when the remaining recording time is at least its duration.
bool sequenceFits(std::int32_t remainingSeconds, std::int32_t durationSeconds);

} // namespace kyrane
