#pragma once
// One way to read a recording (the converter's CSV layout, a live recording alike) into samples
// placed in time: the header's fields, and each measure's instant from its stamp by the stamp
// clock of its sequence. Measures the photometer cannot have made (a stamp or a value over 24
// bits) and erased ones (stamp 16777215) have no instant.

#include "csvreader.h"
#include "timemodel.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kyrane {

/// The text after "Name :" of a header line, trimmed of spaces; empty when it has no colon.
std::string_view headerFieldValue(std::string_view line);

/// The header of one sequence, each field as written after its "Name :" (trimmed).
struct RecordingHeader {
    std::string id, date, time, latitude, longitude;
};

/// Places the measures of one sequence in time, in file order.
class SequenceTimes {
public:
    SequenceTimes(std::string_view dateLine, std::string_view timeLine)
        : m_header(parseHeaderClock(dateLine, timeLine))
        , m_clock(m_header)
    {
    }
    /// The header has a date: its measures have instants.
    bool dated() const { return m_header.hasDate; }
    /// The instant of the next measure in milliseconds since 1970-01-01T00:00Z; false when it
    /// has none.
    bool next(std::uint32_t stamp, std::uint32_t raw, std::int64_t& utcMs)
    {
        std::int64_t hundredths = 0;
        if (stamp > ErasedStamp || raw > ErasedStamp || !m_clock.next(stamp, hundredths))
            return false;
        utcMs = hundredths * 10;
        return true;
    }

private:
    HeaderClock m_header;
    StampClock m_clock;
};

/// Calls `f(utcMs, raw)` for each measure of `sequence` that has an instant, in file order.
template <typename F> void forEachTimedSample(const CsvSequence& sequence, F&& f)
{
    SequenceTimes times(sequence.dateLine, sequence.timeLine);
    if (!times.dated())
        return;
    const std::size_t count = std::min(sequence.timeStamps.size(), sequence.values.size());
    std::int64_t utc = 0;
    for (std::size_t i = 0; i < count; ++i)
        if (times.next(sequence.timeStamps[i], sequence.values[i], utc))
            f(utc, sequence.values[i]);
}

/// Reads a recording one line at a time (without its line end) as the CSV reader reads a file: a
/// line starting with a character above 64 opens a header block of five lines (Id, Date, Time,
/// Latitude, Longitude: the four after the Id line taken as they stand, each cut to the
/// characters the CSV reader keeps), other non-blank lines are "stamp;value" measures.
class RecordingReader {
public:
    enum class Line {
        Blank,
        Header, // a line of a header block
        Sample, // a measure with an instant: sample() holds it
        Untimed, // a measure without an instant
        Error, // neither a header line nor a measure: error() says why
    };
    struct Sample {
        std::int64_t utcMs = 0;
        std::uint32_t raw = 0;
        std::size_t sequence = 0; // from 1, in file order
        std::uint64_t index = 0; // among the timed measures of its sequence, from 0
    };

    Line read(std::string_view line);
    const Sample& sample() const { return m_sample; }
    /// Sequences begun so far; the header of sequence `n` (from 1).
    std::size_t sequences() const { return m_headers.size(); }
    const RecordingHeader& header(std::size_t n) const { return m_headers.at(n - 1); }
    /// Why the last line was an Error.
    const std::string& error() const { return m_error; }

private:
    std::vector<RecordingHeader> m_headers;
    bool m_firstLine = true; // a byte-order mark is skipped there only
    int m_headerLine = 5; // lines of the current header block read (5: none open)
    std::uint64_t m_index = 0;
    std::optional<SequenceTimes> m_times; // of the current sequence, from its first measure
    Sample m_sample;
    std::string m_error;
};

} // namespace kyrane
