#include "framesplitter.h"

#include <algorithm>
#include <utility>

namespace kyrane {

namespace {
// Returned frames leave dead bytes at the front of the buffer; they are dropped only once
// they are at least this many and at least half the buffer, so each byte is moved at most
// a bounded number of times (the splitting stays linear in the bytes received).
constexpr std::size_t CompactThreshold = 4096;
} // namespace

void FrameSplitter::setEndString(std::string endString)
{
    if (endString == m_end)
        return;
    m_end = std::move(endString);
    m_rawEnds.clear();
    if (m_end.empty()) {
        // The bytes already waiting are handed over as one frame of their own.
        if (buffered() > 0)
            m_rawEnds.push_back(m_data.size());
    }
    // The new end string may begin anywhere in the bytes kept so far.
    m_searchFrom = m_start;
}

void FrameSplitter::append(std::string_view bytes)
{
    if (bytes.empty())
        return;
    m_data.append(bytes);
    if (m_end.empty())
        m_rawEnds.push_back(m_data.size());
}

std::size_t FrameSplitter::findEnd() const
{
    const std::size_t size = m_data.size();
    const std::size_t len = m_end.size();
    const std::size_t from = std::max(m_searchFrom, m_start);
    if (size - from < len) {
        m_searchFrom = from;
        return std::string::npos;
    }
    const std::size_t pos = m_data.find(m_end, from);
    if (pos != std::string::npos) {
        m_searchFrom = pos; // asking again costs nothing
        return pos;
    }
    // The last len - 1 bytes may be the start of an end string straddling the next append.
    m_searchFrom = std::max(from, size - len + 1);
    return std::string::npos;
}

bool FrameSplitter::hasFrame() const
{
    if (m_end.empty())
        return !m_rawEnds.empty();
    return findEnd() != std::string::npos;
}

bool FrameSplitter::next(std::string& frame)
{
    frame.clear();
    std::size_t frameEnd = 0;
    std::size_t newStart = 0;
    if (m_end.empty()) {
        if (m_rawEnds.empty())
            return false;
        frameEnd = m_rawEnds.front();
        m_rawEnds.pop_front();
        newStart = frameEnd;
    } else {
        frameEnd = findEnd();
        if (frameEnd == std::string::npos)
            return false;
        newStart = frameEnd + m_end.size();
    }
    frame.assign(m_data, m_start, frameEnd - m_start);
    m_start = newStart;
    m_searchFrom = m_start;

    if (m_start == m_data.size()) {
        m_data.clear();
        m_start = 0;
        m_searchFrom = 0;
        m_rawEnds.clear();
    } else if (m_start >= CompactThreshold && m_start >= m_data.size() / 2) {
        m_data.erase(0, m_start);
        for (auto& end : m_rawEnds)
            end -= m_start;
        m_searchFrom -= m_start;
        m_start = 0;
    }
    return true;
}

void FrameSplitter::clear()
{
    // A download can leave megabytes of capacity behind; give them back.
    std::string().swap(m_data);
    m_start = 0;
    m_searchFrom = 0;
    m_rawEnds.clear();
}

} // namespace kyrane
