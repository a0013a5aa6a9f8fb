#include "download.h"

#include <algorithm>

namespace kyrane {

void DownloadImage::start(std::int32_t targetPackets)
{
    m_bytes.clear();
    // Reserved once so a download never reallocates; pages are only touched as data arrives.
    m_bytes.reserve(Capacity);
    m_packets = 0;
    m_target = targetPackets;
    m_overflow = false;
}

bool DownloadImage::appendPacket(std::string_view packet)
{
    const bool wasComplete = complete();
    const std::size_t room = Capacity - m_bytes.size();
    if (packet.size() > room)
        m_overflow = true;
    m_bytes.append(packet.substr(0, std::min(room, packet.size())));
    ++m_packets;
    return !wasComplete && complete();
}

void DownloadImage::clear()
{
    std::string().swap(m_bytes); // gives the 20 MB back between downloads
    m_packets = 0;
    m_target = 0;
    m_overflow = false;
}

} // namespace kyrane
