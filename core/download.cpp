#include "download.h"

#include "protocol.h"

#include <algorithm>

namespace kyrane {

void DownloadImage::start(std::int32_t recordCount)
{
    m_bytes.clear();
    // Reserved once so a download never reallocates; pages are only touched as data arrives.
    m_bytes.reserve(Capacity);
    restart(static_cast<std::size_t>(std::max(recordCount, 0)) * RecordBytes);
}

void DownloadImage::restart(std::size_t expected)
{
    m_expected = expected;
    m_received = 0;
    m_packetStart = 0;
    m_joining = false;
    m_packets = 0;
    m_joins = 0;
    m_overflow = false;
}

std::size_t DownloadImage::packetExpected() const
{
    // The last packet holds what is left; past the announced size any piece closes a packet.
    if (m_packetStart >= m_expected)
        return 0;
    return std::min(PacketBytes, m_expected - m_packetStart);
}

void DownloadImage::store(std::string_view data)
{
    m_received += data.size();
    const std::size_t room = Capacity - m_bytes.size();
    if (data.size() > room)
        m_overflow = true;
    m_bytes.append(data.substr(0, std::min(room, data.size())));
}

void DownloadImage::appendPiece(std::string_view piece)
{
    store(piece);
    const std::size_t length = m_received - m_packetStart;
    if (length < packetExpected()) {
        // Cut short by end bytes inside the data: they belong to the packet, and so does the
        // next piece.
        if (!m_joining)
            ++m_joins;
        m_joining = true;
        store(EndDownload);
        return;
    }
    m_joining = false;
    ++m_packets;
    m_packetStart = m_received;
}

bool DownloadImage::complete() const
{
    return !m_joining && m_received >= m_expected && (m_packets > 0 || m_expected == 0);
}

void DownloadImage::clear()
{
    std::string().swap(m_bytes); // gives the 20 MB back between downloads
    restart(0);
}

} // namespace kyrane
