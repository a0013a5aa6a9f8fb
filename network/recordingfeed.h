#pragma once

#include "recordingreader.h"

#include <cstdint>
#include <cstdio>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kyrane {

/// Samples of a CSV data file (a live recording, or a converted memory) read in file order from
/// a byte offset on, each with its instant and the offset just past its line, so that a batch
/// sent can be acknowledged as "the file up to here". A file still being written is read up to
/// its last whole line, and again as it grows.
class RecordingFeed {
public:
    /// The samples of one batch, all of one sequence.
    struct Batch {
        std::size_t sequence = 0; // from 1, in file order
        std::uint64_t first = 0; // index of the first sample in its sequence
        std::vector<std::int64_t> utcMs;
        std::vector<std::uint32_t> raw;
        std::uint64_t endOffset = 0; // bytes of the file up to the end of the last sample's line
        bool closesSequence = false; // the sequence's last sample is in it
        bool empty() const { return raw.empty(); }
    };
    using Header = RecordingHeader;

    RecordingFeed() = default;
    ~RecordingFeed();
    RecordingFeed(const RecordingFeed&) = delete;
    RecordingFeed& operator=(const RecordingFeed&) = delete;

    /// Reads `path` (or, when `text` is given, that text in its place) from its start, keeping the
    /// samples whose lines end after `fromOffset`. False, with error(), when it cannot be read.
    bool open(const std::string& path, std::uint64_t fromOffset, const std::string* text = nullptr);
    /// Reads what was appended since, up to `maxBytes` more and the last whole line; false, with
    /// error() set, on a read error, a line that is no sample or header, or a file that shrank.
    bool poll(std::size_t maxBytes = 1 << 20);
    /// The next batch: at most `maxSamples` samples of one sequence spanning less than `maxSpanMs`.
    /// With `wholeOnly`, a batch that does not fill up is given only once the sequence is known
    /// to end in it (the next header, or the end of a file no longer growing, was read).
    Batch take(std::size_t maxSamples, std::int64_t maxSpanMs, bool wholeOnly);
    /// Tells the feed the file will not grow: its last sample closes its sequence once read.
    void setComplete() { m_complete = true; }

    /// Samples read and not yet taken.
    std::size_t pending() const { return m_samples.size(); }
    /// The last poll read all there was (a cut last line waits for the rest of it).
    bool atEnd() const { return m_atEnd; }
    /// The header of sequence `n` (from 1).
    const Header& header(std::size_t n) const { return m_reader.header(n); }
    const std::string& error() const { return m_error; }

private:
    struct Sample {
        std::int64_t utcMs;
        std::uint32_t raw;
        std::uint64_t endOffset;
        std::size_t sequence;
        std::uint64_t index;
        bool closes;
    };
    bool line(std::string_view text, std::uint64_t endOffset);
    void closeSequence(std::size_t sequence);

    std::string m_path;
    const std::string* m_text = nullptr;
    std::FILE* m_file = nullptr;
    std::uint64_t m_readPos = 0; // start of the first line not yet read whole
    std::uint64_t m_from = 0;
    std::uint64_t m_lineNumber = 0;
    std::deque<Sample> m_samples;
    RecordingReader m_reader;
    bool m_atEnd = false;
    bool m_complete = false;
    std::string m_error;
};

} // namespace kyrane
