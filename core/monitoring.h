#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace kyrane {

/// One live measurement: the photometer's time stamp (hundredths of a second) and raw light
/// value, both unsigned 24-bit (0..16777215).
struct MonitoringSample {
    std::uint32_t timeStamp = 0;
    std::uint32_t value = 0;
    bool operator==(const MonitoringSample&) const = default;
};

/// Largest 24-bit value: the top of the live chart's fixed vertical range.
inline constexpr std::uint32_t MaxRawValue = 16777215;

/// Decodes a monitoring frame (end string removed): bytes 1..3 time stamp, 5..7 value,
/// big-endian; bytes 0, 4 and 8 on are ignored. Frames shorter than 8 bytes give nothing.
std::optional<MonitoringSample> decodeMonitoringFrame(std::string_view frame);

} // namespace kyrane
