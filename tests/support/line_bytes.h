#pragma once

// What the emulated photometer sends, in bytes: for tests that cut the line at a chosen point.

#include "protocol.h"

#include <cstdint>

namespace kyrane::testing {

inline constexpr std::int64_t ConnectionReplyBytes = 3; // "$#%"
inline constexpr std::int64_t IdentityReplyBytes = 12; // "$I1704-0042%"
// "$P" + 19 sequence characters + ";nnnnnnn%"
inline constexpr std::int64_t ParametersReplyBytes = 30;
inline constexpr std::int64_t HandshakeBytes =
    ConnectionReplyBytes + IdentityReplyBytes + ParametersReplyBytes;
// 100 records and the end bytes 9A 9B 9C
inline constexpr std::int64_t DownloadPacketBytes = std::int64_t(PacketBytes) + 3;

} // namespace kyrane::testing
