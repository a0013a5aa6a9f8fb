#pragma once

#include <cstddef>
#include <deque>
#include <string>
#include <string_view>

namespace kyrane {

/// Cuts a received byte stream into frames at an end string of one or more bytes.
/// A frame is every byte after the previous end string (or the last clear) up to the next one;
/// the end string is never part of it, and any byte value may occur in it. Bytes after the last
/// end string stay buffered; changing the end string applies to them too.
class FrameSplitter {
public:
    /// Sets the terminator; an empty one makes every append a frame of its own (raw mode).
    void setEndString(std::string endString);
    const std::string& endString() const { return m_end; }

    /// Appends received bytes.
    void append(std::string_view bytes);

    /// Takes the next complete frame into `frame`; false (and `frame` empty) when none is buffered.
    /// An empty frame (two end strings in a row) is returned as true with `frame` empty.
    bool next(std::string& frame);

    /// True when a complete frame is buffered.
    bool hasFrame() const;

    /// Discards every buffered byte (an unfinished frame is lost).
    void clear();

    /// Number of buffered bytes not yet returned.
    std::size_t buffered() const { return m_data.size() - m_start; }

private:
    std::size_t findEnd() const;

    std::string m_end;
    std::string m_data;
    std::size_t m_start = 0; // first byte not yet returned
    // First position where the end string may still begin; bytes before it were searched already.
    mutable std::size_t m_searchFrom = 0;
    // Raw mode only: where each buffered append ends (absolute offsets into m_data).
    std::deque<std::size_t> m_rawEnds;
};

} // namespace kyrane
