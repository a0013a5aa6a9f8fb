#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kyrane {

/// One sequence of a CSV data file: its header lines and its measures.
struct CsvSequence {
    std::string idLine; // "Id : ..." (empty for measures before the first header)
    std::string dateLine;
    std::string timeLine;
    std::string latitudeLine;
    std::string longitudeLine;
    // Kept as the file writes them, 4 bytes a measure: a million-point sequence then fills half
    // the memory pages it would as doubles, and filling fresh pages is most of the load time.
    std::vector<std::uint32_t> timeStamps; // hundredths of a second of day
    std::vector<std::uint32_t> values; // raw light values

    /// Seconds of day of measure `i`.
    double seconds(std::size_t i) const { return timeStamps[i] / 100.0; }
};

/// Every sequence of a file, in file order.
struct CsvData {
    std::vector<CsvSequence> sequences;
    std::string lastIdLine; // the Id line of the last header block read
};

/// Outcome of reading; on error `line` is the 1-based number of the line that could not be read.
struct CsvReadResult {
    std::string error;
    std::uint64_t line = 0;
    bool ok() const { return error.empty(); }
};

/// A UTF-8 byte-order mark, which some editors put first in a file: no part of its first line.
inline constexpr std::string_view CsvByteOrderMark = "\xEF\xBB\xBF";

/// The characters kept of a header line: a longer line is cut there, so whatever stands past them
/// (a date after 300 stray bytes) is no part of the header.
constexpr std::size_t MaxCsvHeaderLine = 255;

/// The part of a header line that is kept: its first MaxCsvHeaderLine characters.
std::string_view csvHeaderText(std::string_view line);

/// A line (without its line end) the reader skips: empty, or spaces and tabs only.
bool isCsvBlankLine(std::string_view line);

/// A line whose first character, of code above 64, opens a header block; `line` is not blank.
inline bool isCsvHeaderStart(std::string_view line)
{
    return static_cast<unsigned char>(line.front()) > 64;
}

/// Reads a measure line "time;value" (without its line end): decimal, base 10, blanks allowed
/// around each field. False when the line is anything else.
bool readCsvMeasure(std::string_view line, std::uint32_t& time, std::uint32_t& value);

/// Reads CSV text (a leading UTF-8 byte-order mark is skipped): a line starting with a character of
/// code above 64 opens a header block of five lines; other non-empty lines are measures
/// "time;value" (decimal, base 10). Measures before the first header form a sequence of their own
/// with empty header lines.
CsvReadResult readCsvText(std::string_view text, CsvData& out);

/// The longest line read, bytes: a longer one is an error ("Line N is longer than 1 MiB"), so a
/// file with no line ends costs no more memory than this.
constexpr std::size_t MaxCsvLineBytes = std::size_t(1) << 20;

/// Reads the file at `path`, a chunk at a time, as readCsvText() reads its text. Only a regular
/// file is read: a FIFO or a device is refused.
CsvReadResult readCsvFile(const std::string& path, CsvData& out);

/// Takes each sequence of a file as soon as it is read whole.
class CsvSequenceSink {
public:
    virtual ~CsvSequenceSink() = default;
    /// Sequence `number` (from 1, in file order); it is emptied for the next one after the call.
    virtual void sequence(CsvSequence& sequence, std::size_t number) = 0;
};

/// Reads the file at `path` as readCsvFile() does, handing each sequence to `sink` and keeping
/// none: a file of a million sequences costs the memory of its largest one. On an error the
/// sequences before the bad line have been handed on already.
CsvReadResult readCsvFileEach(const std::string& path, CsvSequenceSink& sink);

/// One sequence of a CSV data file and what the rest of the file tells about it, read without
/// keeping the other sequences' measures.
struct CsvOneSequence {
    CsvSequence sequence; // empty when the file has fewer sequences than the one asked for
    std::size_t sequenceCount = 0; // sequences of the whole file
    std::string lastIdLine; // the Id line of the last header block of the whole file
    std::string warning; // csvContentWarning() of the whole file
    std::uint64_t measures = 0; // of the sequence, kept or handed on
    // Bytes of the file the sequence takes: from the start of the line that opens it to the start
    // of the line that opens the next one, or the end.
    std::uint64_t begin = 0;
    std::uint64_t end = 0;
};

/// Takes the measures of a sequence, in file order, instead of the sequence's tables.
class CsvMeasureSink {
public:
    virtual ~CsvMeasureSink() = default;
    /// Called once before the first measure, with the sequence's header lines all read.
    virtual void start(const CsvSequence& header) = 0;
    virtual void measure(std::uint32_t stamp, std::uint32_t value) = 0;
};

/// Reads sequence `wanted` (from 1, in file order, as readCsvText() numbers them) of a CSV text.
/// Every other line is checked as readCsvText() checks it, so the outcome (error message and
/// line number included) is the one readCsvText() gives for the same text. With a `sink`, the
/// sequence's measures go there as they are read, and its tables stay empty.
CsvReadResult readCsvSequenceText(
    std::string_view text, std::size_t wanted, CsvOneSequence& out, CsvMeasureSink* sink = nullptr);

/// As readCsvSequenceText(), from the file at `path`, read a chunk at a time as readCsvFile()
/// reads it; the file is read to its end, so an error after the sequence is reported too.
CsvReadResult readCsvSequence(const std::string& path, std::size_t wanted, CsvOneSequence& out,
    CsvMeasureSink* sink = nullptr);

/// Reads the sequence `found` by readCsvSequence() in the same file again, its bytes only,
/// handing its measures to `sink`: a second pass costs no tables. An error when the file no
/// longer holds the same number of measures there.
CsvReadResult readCsvSequenceAgain(
    const std::string& path, const CsvOneSequence& found, CsvMeasureSink& sink);

/// The warning for a file read without error that is most likely no photometer CSV file.
inline constexpr const char* NoMeasuresWarning = "no measures: not a photometer CSV file?";

/// NoMeasuresWarning when the file gave no measure at all and its header lines are not the
/// converter's ("Id : ", "Date : ", ...); empty otherwise. A header-only block of the converter
/// is a valid sequence of 0 measures, and an empty file says nothing either way.
std::string csvContentWarning(const CsvData& data);

} // namespace kyrane
