#pragma once

#include "protocol.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace kyrane {

/// The memory image of a download. The photometer sends its memory in packets of 100 records
/// (800 bytes), each ended by 9A 9B 9C; the last packet holds what is left and may be shorter.
/// Those three bytes can also be data (a light value of 10,132,380), which cuts a packet early:
/// a piece shorter than the packet expected is joined with the end bytes and the next piece.
/// The download is complete when 8 x the record count of the parameters reply has arrived.
class DownloadImage {
public:
    static constexpr std::size_t Capacity = 20'000'000; // bytes: the photometer's whole memory
    static constexpr std::size_t RecordBytes = MeasureRecordSize;
    static constexpr std::size_t PacketBytes = kyrane::PacketBytes; // 100 records

    /// Starts a download of `recordCount` records (8 bytes each).
    void start(std::int32_t recordCount);

    /// One piece cut at 9A 9B 9C (end bytes removed). Bytes past the capacity are dropped and
    /// `overflowed()` turns true.
    void appendPiece(std::string_view piece);

    /// Bytes the parameters reply announced (8 x records).
    std::size_t expectedBytes() const { return m_expected; }
    /// Bytes received so far, end bytes that were data included (also those past the capacity).
    std::size_t receivedBytes() const { return m_received; }
    /// Whole packets received.
    std::int32_t packetCount() const { return m_packets; }
    /// Packets joined back because end bytes inside their data had cut them.
    std::int32_t joinCount() const { return m_joins; }
    /// Every expected byte is in and the last packet is closed.
    bool complete() const;
    /// More bytes arrived than announced (a packet longer than expected).
    bool excess() const { return m_received > m_expected; }
    bool overflowed() const { return m_overflow; }
    std::size_t size() const { return m_bytes.size(); }
    std::string_view bytes() const { return m_bytes; }
    void clear();

private:
    // Counts from nothing received, `expected` bytes announced.
    void restart(std::size_t expected);
    void store(std::string_view data);
    std::size_t packetExpected() const;

    std::string m_bytes;
    std::size_t m_expected = 0;
    std::size_t m_received = 0;
    std::size_t m_packetStart = 0; // received-byte offset where the current packet began
    bool m_joining = false; // the current packet was cut by end bytes that are data
    std::int32_t m_packets = 0;
    std::int32_t m_joins = 0;
    bool m_overflow = false;
};

} // namespace kyrane
