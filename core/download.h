#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace kyrane {

/// The memory image of a download: packets appended in order of arrival, never past the
/// photometer's image size.
class DownloadImage {
public:
    static constexpr std::size_t Capacity = 20'000'000; // bytes

    /// Starts a download that ends after `targetPackets` packets (0 ends it with the first).
    void start(std::int32_t targetPackets);

    /// Appends one packet. Bytes past the capacity are dropped and `overflowed()` turns true.
    /// Returns true when this packet completes the download.
    bool appendPacket(std::string_view packet);

    std::int32_t packetCount() const { return m_packets; }
    std::int32_t packetTarget() const { return m_target; }
    bool complete() const { return m_packets >= m_target && m_packets > 0; }
    bool overflowed() const { return m_overflow; }
    std::size_t size() const { return m_bytes.size(); }
    std::string_view bytes() const { return m_bytes; }
    void clear();

private:
    std::string m_bytes;
    std::int32_t m_packets = 0;
    std::int32_t m_target = 0;
    bool m_overflow = false;
};

} // namespace kyrane
