#include "recordingfeed.h"

#include <cerrno>
#include <charconv>
#include <cstring>

namespace kyrane {

RecordingFeed::~RecordingFeed()
{
    if (m_file)
        std::fclose(m_file);
}

bool RecordingFeed::open(const std::string& path, std::uint64_t fromOffset, const std::string* text)
{
    m_path = path;
    m_text = text;
    m_from = fromOffset;
    if (!text) {
        m_file = std::fopen(path.c_str(), "rb");
        if (!m_file) {
            m_error = "Cannot read " + path + ": " + std::strerror(errno);
            return false;
        }
    }
    return true;
}

bool RecordingFeed::poll(std::size_t maxBytes)
{
    if (!m_error.empty())
        return false;
    std::string chunk;
    if (m_text) {
        const std::size_t at = std::size_t(m_readPos);
        chunk = m_text->substr(at, std::min(maxBytes, m_text->size() - at));
    } else {
        if (std::fseek(m_file, long(m_readPos), SEEK_SET) != 0) {
            m_error = "Cannot read " + m_path + ": " + std::strerror(errno);
            return false;
        }
        chunk.resize(maxBytes);
        const std::size_t n = std::fread(chunk.data(), 1, maxBytes, m_file);
        if (n < maxBytes && std::ferror(m_file)) {
            m_error = "Cannot read " + m_path + ": " + std::strerror(errno);
            return false;
        }
        std::clearerr(m_file);
        chunk.resize(n);
    }
    const std::size_t lastEnd = chunk.rfind('\n');
    // A line cut at the end is read once it is whole; one longer than a chunk is no sample.
    if (lastEnd == std::string::npos) {
        if (chunk.size() == maxBytes) {
            m_error = m_path + ": line " + std::to_string(m_lineNumber + 1) + " is too long";
            return false;
        }
        m_atEnd = true;
    } else {
        // Everything there was read; a cut line after the last whole one waits for its end.
        m_atEnd = chunk.size() < maxBytes;
        std::size_t start = 0;
        while (start <= lastEnd) {
            const std::size_t end = chunk.find('\n', start);
            std::string_view l(chunk.data() + start, end - start);
            if (!l.empty() && l.back() == '\r')
                l.remove_suffix(1);
            ++m_lineNumber;
            if (!line(l, m_readPos + end + 1))
                return false;
            start = end + 1;
        }
        m_readPos += lastEnd + 1;
    }
    if (m_complete && m_atEnd)
        closeSequence();
    return true;
}

void RecordingFeed::closeSequence()
{
    if (!m_samples.empty() && m_samples.back().sequence == m_headers.size())
        m_samples.back().closes = true;
}

bool RecordingFeed::line(std::string_view text, std::uint64_t endOffset)
{
    if (text.empty())
        return true;
    if (static_cast<unsigned char>(text.front()) > 64) {
        // A header block of five lines: Id, Date, Time, Latitude, Longitude.
        if (m_headerLine >= 5 || m_inMeasures) {
            closeSequence();
            m_headers.emplace_back();
            m_headerLine = 0;
            m_inMeasures = false;
            m_index = 0;
            m_clock.reset();
        }
        const auto colon = text.find(':');
        std::string value(
            colon == std::string_view::npos ? std::string_view {} : text.substr(colon + 1));
        while (!value.empty() && value.front() == ' ')
            value.erase(0, 1);
        while (!value.empty() && value.back() == ' ')
            value.pop_back();
        Header& h = m_headers.back();
        std::string* fields[] = { &h.id, &h.date, &h.time, &h.latitude, &h.longitude };
        if (m_headerLine < 5)
            *fields[m_headerLine++] = value;
        return true;
    }
    const auto semi = text.find(';');
    std::uint32_t stamp = 0, value = 0;
    const char* end = text.data() + text.size();
    const auto a =
        std::from_chars(text.data(), text.data() + std::min(semi, text.size()), stamp, 10);
    const auto b = semi == std::string_view::npos
        ? std::from_chars_result { nullptr, std::errc::invalid_argument }
        : std::from_chars(text.data() + semi + 1, end, value, 10);
    if (semi == std::string_view::npos || a.ec != std::errc() || a.ptr != text.data() + semi ||
        b.ec != std::errc() || b.ptr != end) {
        m_error = m_path + ": line " + std::to_string(m_lineNumber) + " is no \"timestamp;value\"";
        return false;
    }
    if (m_headers.empty()) {
        m_error = m_path + ": measures before any header: no date to place them on";
        return false;
    }
    m_inMeasures = true;
    if (!m_clock) {
        const Header& h = m_headers.back();
        const HeaderClock hc = parseHeaderClock("Date : " + h.date, "Time : " + h.time);
        if (!hc.hasDate) {
            m_error = m_path + ": sequence " + std::to_string(m_headers.size()) +
                " has no date: its measures cannot be placed in time";
            return false;
        }
        m_clock.emplace(hc);
    }
    std::int64_t instant = 0; // hundredths of a second since 1970
    if (!m_clock->next(stamp, instant))
        return true; // erased memory: no time, nothing to send
    const std::uint64_t index = m_index++;
    if (endOffset > m_from)
        m_samples.push_back({ instant * 10, value, endOffset, m_headers.size(), index, false });
    return true;
}

RecordingFeed::Batch RecordingFeed::take(
    std::size_t maxSamples, std::int64_t maxSpanMs, bool wholeOnly)
{
    Batch b;
    if (m_samples.empty())
        return b;
    const Sample& first = m_samples.front();
    std::size_t n = 0;
    bool closes = false;
    while (n < m_samples.size() && n < maxSamples) {
        const Sample& s = m_samples[n];
        if (s.sequence != first.sequence || s.utcMs - first.utcMs >= maxSpanMs)
            break;
        ++n;
        if (s.closes) {
            closes = true;
            break;
        }
    }
    const bool cut = n == maxSamples || (n < m_samples.size() && !closes);
    if (wholeOnly && !cut && !closes)
        return b;
    b.sequence = first.sequence;
    b.first = first.index;
    b.closesSequence = closes;
    b.utcMs.reserve(n);
    b.raw.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        b.utcMs.push_back(m_samples.front().utcMs);
        b.raw.push_back(m_samples.front().raw);
        b.endOffset = m_samples.front().endOffset;
        m_samples.pop_front();
    }
    return b;
}

} // namespace kyrane
