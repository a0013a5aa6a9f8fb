/*
 * Turns the lines of a CSV file or text into queued samples and hands them out in batches. poll()
 * reads a chunk at m_readPos and passes its whole lines to line(), which has m_reader parse them
 * and queues the samples; take() removes batches from the front of that queue. open() has to
 * succeed before the first poll(). An error stays set, and every later poll() returns false.
 */
#include "recordingfeed.h"

#include <cerrno>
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
    // Only the pointer is kept, so the caller's text must outlive the polling.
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
        // m_readPos moves past whole lines only, so a line cut by the last poll is read again from
        // its start.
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
    // With "a\nb\nc" the last newline is at 3: two lines are parsed, m_readPos moves by 4 and "c"
    // waits.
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
            ++m_lineNumber;
            if (!line(std::string_view(chunk.data() + start, end - start), m_readPos + end + 1))
                return false;
            start = end + 1;
        }
        m_readPos += lastEnd + 1;
    }
    // setComplete() takes effect here, so a poll() must follow it even when the end was already
    // reached.
    if (m_complete && m_atEnd)
        closeSequence(m_reader.sequences());
    return true;
}

void RecordingFeed::closeSequence(std::size_t sequence)
{
    // The sequence's samples may all be taken or skipped already; then nothing is marked.
    if (!m_samples.empty() && m_samples.back().sequence == sequence)
        m_samples.back().closes = true;
}

bool RecordingFeed::line(std::string_view text, std::uint64_t endOffset)
{
    // Taken before the read: if the line starts a new sequence, this is the number of the one it
    // ends.
    const std::size_t sequences = m_reader.sequences();
    switch (m_reader.read(text)) {
    case RecordingReader::Line::Error:
        m_error = m_path + ": line " + std::to_string(m_lineNumber) + ": " + m_reader.error();
        return false;
    case RecordingReader::Line::Header:
        // A new header block ends the sequence before it.
        if (m_reader.sequences() != sequences)
            closeSequence(sequences);
        return true;
    case RecordingReader::Line::Sample: {
        const RecordingReader::Sample& s = m_reader.sample();
        // Skipped lines are still parsed, which keeps sequence numbers and indexes the same
        // whatever the offset.
        if (endOffset > m_from)
            m_samples.push_back({ s.utcMs, s.raw, endOffset, s.sequence, s.index, false });
        return true;
    }
    default:
        return true; // a blank line, or a measure with no time: nothing to send
    }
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
        // The span counts from the batch's first sample: with a limit of 1000 and a first instant
        // of 5000, 5999 fits and 6000 does not.
        if (s.sequence != first.sequence || s.utcMs - first.utcMs >= maxSpanMs)
            break;
        ++n;
        if (s.closes) {
            closes = true;
            break;
        }
    }
    // True when later samples cannot extend the batch: it is full, or the next queued one did not
    // fit. Three queued samples under a limit of 1000, none closing, stay queued with wholeOnly.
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
