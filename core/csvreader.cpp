#include "csvreader.h"

#include "fileinput.h"
#include "memory.h"
#include "text.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>

namespace kyrane {

namespace {

constexpr int HeaderLineCount = 5; // Id, Date, Time, Latitude, Longitude
// Bytes of the shortest usual measure line ("0036000;00004660" and LF): the tables of a sequence
// are reserved for the bytes left divided by this.
constexpr std::uint64_t TypicalMeasureLine = 17;
constexpr std::size_t FirstCapacity = 4; // measures a sequence's tables first hold
constexpr std::size_t LargeSequence = 4096; // measures from which the rest of the file is reserved
// Read from a file at a time, into one buffer reused to the end. 2 MiB, one huge page: smaller
// blocks read more slowly (a year of nights, 365 files of 650 kB on several threads, took a third
// more time with 256 KiB than with 1 MiB), and a fresh block of 4 KiB pages cost a page fault per
// page, 10-16 us each on a virtual machine: more than the parse of the block's text.
constexpr std::size_t ChunkBytes = std::size_t { 2 } << 20;

// Digits only, base 10 even with leading zeros ("0036000"), at most 0xFFFFFFFF. False for no
// digit or a larger number.
inline bool readDigits(const char*& p, const char* end, std::uint32_t& value)
{
    const char* const first = p;
    std::uint64_t n = 0;
    while (p != end && static_cast<unsigned>(*p - '0') < 10) {
        n = n * 10 + static_cast<unsigned>(*p - '0');
        if (n > 0xFFFFFFFFu)
            return false;
        ++p;
    }
    value = static_cast<std::uint32_t>(n);
    return p != first;
}

// Walks the lines of a text, each without its LF or CR LF end; counts them from 1.
class LineCursor {
public:
    LineCursor(std::string_view text, std::uint64_t linesBefore)
        : m_pos(text.data())
        , m_end(text.data() + text.size())
        , m_number(linesBefore)
    {
    }

    /// False at the end of the text; a last line without an end is still a line.
    bool next(std::string_view& line)
    {
        if (m_pos == m_end)
            return false;
        const auto left = static_cast<std::size_t>(m_end - m_pos);
        const auto* newline = static_cast<const char*>(std::memchr(m_pos, '\n', left));
        const char* lineEnd = newline ? newline : m_end;
        std::size_t length = static_cast<std::size_t>(lineEnd - m_pos);
        if (length > 0 && m_pos[length - 1] == '\r')
            --length;
        line = std::string_view(m_pos, length);
        m_pos = newline ? newline + 1 : m_end;
        ++m_number;
        return true;
    }

    /// Reads the common measure line ("0036000;00004660" and its end) in place, without looking
    /// for the line end first. False, with nothing consumed, for any other line.
    bool nextPlainMeasure(std::uint32_t& time, std::uint32_t& value)
    {
        if (m_end - m_pos >= FastLineBytes && fastMeasure(time, value))
            return true;
        const char* p = m_pos;
        if (!readDigits(p, m_end, time) || p == m_end || *p != ';')
            return false;
        ++p;
        if (!readDigits(p, m_end, value))
            return false;
        return endMeasure(p);
    }

    /// Passes over the converter's own measure lines that come next, as many as follow each
    /// other: "0036000;00004660" (7 and 8 digits) and CR LF or LF, each a measure line as
    /// nextPlainMeasure() reads it, only not read. Their number; any other line is left.
    std::uint64_t skipConverterMeasures()
    {
        if constexpr (std::endian::native != std::endian::little)
            return 0;
        constexpr std::uint64_t Ones = 0x0101010101010101u;
        constexpr std::uint64_t Tops = Ones * 0x80;
        // Every byte a digit: none under '0' (a borrow sets its top bit), none from ':' up (the
        // carry sets it), none with its top bit set.
        const auto allDigits = [](std::uint64_t w) {
            return ((w - Ones * '0') | (w + Ones * (0x80 - ':')) | w) & Tops;
        };
        // The ';' after the 7 digits of the stamp, counted as a digit '0' for the check.
        constexpr std::uint64_t Semicolon = std::uint64_t { ';' } << 56;
        constexpr std::uint64_t SemicolonAsZero = std::uint64_t { ';' ^ '0' } << 56;
        std::uint64_t n = 0;
        while (m_end - m_pos >= 18) {
            std::uint64_t stamp;
            std::uint64_t value;
            std::memcpy(&stamp, m_pos, 8);
            std::memcpy(&value, m_pos + 8, 8);
            if ((stamp >> 56) << 56 != Semicolon ||
                (allDigits(stamp ^ SemicolonAsZero) | allDigits(value)) != 0)
                break;
            if (m_pos[16] == '\n')
                m_pos += 17;
            else if (m_pos[16] == '\r' && m_pos[17] == '\n')
                m_pos += 18;
            else
                break;
            ++n;
        }
        m_number += n;
        return n;
    }

    /// Where the next line starts.
    const char* position() const { return m_pos; }
    /// Number of the last line read, counted from 1 over every piece of the text.
    std::uint64_t number() const { return m_number; }
    /// Bytes not read yet.
    std::uint64_t left() const { return static_cast<std::uint64_t>(m_end - m_pos); }

private:
    // Bytes that must be left for fastMeasure(): two 8-byte loads, the byte after each number and
    // a CR LF end.
    static constexpr std::ptrdiff_t FastLineBytes = 20;

    // The common line, up to 8 digits each side, read 8 bytes at a time: the digits of a field
    // are found and summed with a few word operations instead of a loop per character. False,
    // with nothing consumed, for a line it does not take; the byte-wise reader then decides.
    bool fastMeasure(std::uint32_t& time, std::uint32_t& value)
    {
        const char* p = m_pos;
        int digits = 0;
        if (!wordNumber(p, time, digits) || p[digits] != ';')
            return false;
        p += digits + 1;
        if (!wordNumber(p, value, digits))
            return false;
        return endMeasure(p + digits);
    }

    // Ends a measure line at `p`: its LF or CR LF, or the end of the text, is consumed with it.
    // False, with nothing consumed, for any other byte there.
    bool endMeasure(const char* p)
    {
        if (p != m_end) {
            if (*p == '\n')
                ++p;
            else if (*p == '\r' && m_end - p >= 2 && p[1] == '\n')
                p += 2;
            else
                return false;
        }
        m_pos = p;
        ++m_number;
        return true;
    }

    // The number of up to 8 digits at `p`, with at least 8 readable bytes there; `digits` tells
    // how many. False when it starts with no digit. A ninth digit is left to the caller, who
    // finds it where the field should end.
    static bool wordNumber(const char* p, std::uint32_t& value, int& digits)
    {
        std::uint64_t word;
        std::memcpy(&word, p, sizeof word);
        if constexpr (std::endian::native == std::endian::big)
            word = __builtin_bswap64(word);
        constexpr std::uint64_t Ones = 0x0101010101010101u;
        const std::uint64_t low = word - Ones * '0'; // a byte under '0' sets its top bit
        const std::uint64_t high = word + Ones * (0x80 - ':'); // so does a byte from ':' up
        // A borrow or carry only moves towards later bytes, so the first flagged byte is the
        // first that is not a digit, and the digits before it are intact in `low`.
        const std::uint64_t other = (low | high | word) & (Ones * 0x80);
        digits = other ? std::countr_zero(other) / 8 : 8;
        if (digits == 0)
            return false;
        // Leading zero bytes pad the digits to eight, then pairs, fours and eights are summed.
        std::uint64_t d = low << (8 * (8 - digits));
        d = d * 10 + (d >> 8);
        d = (((d & 0x000000FF000000FFu) * (100 + (1000000ull << 32))) +
                (((d >> 16) & 0x000000FF000000FFu) * (1 + (10000ull << 32)))) >>
            32;
        value = static_cast<std::uint32_t>(d);
        return true;
    }

    const char* m_pos;
    const char* m_end;
    std::uint64_t m_number;
};

inline bool isBlank(char c)
{
    return c == ' ' || c == '\t';
}

// One decimal field with blanks around it; base 10 even with leading zeros ("0036000").
inline bool readField(const char*& p, const char* end, std::uint32_t& value)
{
    while (p != end && isBlank(*p))
        ++p;
    if (!readDigits(p, end, value))
        return false;
    while (p != end && isBlank(*p))
        ++p;
    return true;
}

} // namespace

bool isCsvBlankLine(std::string_view line)
{
    for (const char c : line) {
        if (!isBlank(c))
            return false;
    }
    return true;
}

std::string_view csvHeaderText(std::string_view line)
{
    return line.substr(0, MaxCsvHeaderLine);
}

// The two fields are read around the ";", so an 8-digit time stamp (10000000 and up, 16777215
// for erased memory) reads as well as a 7-digit one.
bool readCsvMeasure(std::string_view line, std::uint32_t& time, std::uint32_t& value)
{
    const char* p = line.data();
    const char* const end = p + line.size();
    if (!readField(p, end, time) || p == end || *p != ';')
        return false;
    ++p;
    return readField(p, end, value) && p == end;
}

namespace {

std::string headerLine(std::string_view line)
{
    return std::string(csvHeaderText(line));
}

// A sequence whose header lines are not the converter's ("Id : ", "Date : ", ...); missing lines
// (a block cut short) are no sign of a foreign file.
bool hasForeignHeader(const CsvSequence& s);

// Builds the sequences of one text, fed in pieces of whole lines, so a file is read in chunks
// with a single pass over each line. It keeps every sequence, or only one: the lines of the
// others are checked all the same, so both ways report the same error at the same line.
class CsvParser {
public:
    /// Keeps every sequence in `data`.
    explicit CsvParser(CsvData& data)
        : m_all(&data)
        , m_lastIdLine(&data.lastIdLine)
    {
    }

    /// Hands every sequence to `each` as it ends, keeping none.
    explicit CsvParser(CsvSequenceSink& each)
        : m_each(&each)
        , m_lastIdLine(&m_ownLastIdLine)
    {
    }

    /// Keeps sequence `wanted` (from 1) in `one`, its measures handed to `sink` when there is
    /// one; the others are counted, not kept.
    CsvParser(CsvOneSequence& one, std::size_t wanted, CsvMeasureSink* sink)
        : m_one(&one)
        , m_sink(sink)
        , m_wanted(wanted)
        , m_lastIdLine(&one.lastIdLine)
    {
    }

    /// Parses `text`. Every line of it ends with LF, except a last line with nothing after it.
    /// `after` is the number of bytes expected after `text` (0 when unknown); it sizes the tables.
    bool parse(std::string_view text, std::uint64_t after, CsvReadResult& result)
    {
        // A UTF-8 byte-order mark (some editors put one first) is no part of the first line.
        if (m_bytesRead == 0 && text.starts_with(CsvByteOrderMark)) {
            text.remove_prefix(CsvByteOrderMark.size());
            m_bytesRead = CsvByteOrderMark.size();
        }
        m_textBytes = std::max(m_textBytes, m_bytesRead + text.size() + after);
        LineCursor lines(text, m_lineNumber);
        std::string_view line;
        for (;;) {
            std::uint32_t time = 0;
            std::uint32_t value = 0;
            // The measures of a sequence passed over are only checked, the common ones in
            // a few word operations each.
            if (m_skipping && m_headerLinesLeft == 0 && lines.skipConverterMeasures() > 0)
                m_measuresElsewhere = true;
            const char* const lineStart = lines.position();
            if (m_headerLinesLeft == 0 && lines.nextPlainMeasure(time, value)) {
                // Leading zeros make a measure line as long as anyone likes.
                if (std::size_t(lines.position() - lineStart) > MaxCsvLineBytes &&
                    lineLength(lineStart, lines.position()) > MaxCsvLineBytes)
                    return tooLong(lines.number(), result);
                if (!m_current)
                    openSequence(offsetOf(lineStart, text));
                append(time, value, lines.left() + after);
                continue;
            }
            if (!lines.next(line))
                break;
            if (line.size() > MaxCsvLineBytes)
                return tooLong(lines.number(), result);
            if (m_headerLinesLeft > 0) {
                // The four lines after the Id line are taken as they stand.
                std::string* const rest[] = { &m_current->dateLine, &m_current->timeLine,
                    &m_current->latitudeLine, &m_current->longitudeLine };
                *rest[HeaderLineCount - 1 - m_headerLinesLeft] = headerLine(line);
                --m_headerLinesLeft;
                continue;
            }
            if (isCsvBlankLine(line))
                continue;
            if (isCsvHeaderStart(line)) {
                openSequence(offsetOf(lineStart, text));
                m_current->idLine = headerLine(line);
                *m_lastIdLine = m_current->idLine;
                m_headerLinesLeft = HeaderLineCount - 1; // missing ones at the end stay empty
                continue;
            }
            if (!readCsvMeasure(line, time, value)) {
                result.line = lines.number();
                result.error = "Line " + std::to_string(result.line) + " cannot be read: \"" +
                    printableText(line.substr(0, MaxCsvHeaderLine)) + "\"";
                return false;
            }
            // Measures before the first header form a sequence of their own, without header lines.
            if (!m_current)
                openSequence(offsetOf(lineStart, text));
            append(time, value, lines.left() + after);
        }
        m_lineNumber = lines.number();
        m_bytesRead += text.size();
        return true;
    }

    /// The error of a line longer than MaxCsvLineBytes, `number` being its number.
    static bool tooLong(std::uint64_t number, CsvReadResult& result)
    {
        result.line = number;
        result.error = "Line " + std::to_string(number) + " is longer than " +
            std::to_string(MaxCsvLineBytes >> 20) + " MiB: not a photometer CSV file";
        return false;
    }

    /// Bytes of the line from `start` to `next` (where the next one starts) without its end.
    static std::size_t lineLength(const char* start, const char* next)
    {
        if (next > start && next[-1] == '\n')
            --next;
        if (next > start && next[-1] == '\r')
            --next;
        return std::size_t(next - start);
    }

    /// Number of the lines parsed so far.
    std::uint64_t linesParsed() const { return m_lineNumber; }

    /// Ends the last sequence.
    void finish()
    {
        closeSequence();
        if (!m_one)
            return;
        m_one->sequenceCount = m_count;
        if (m_count == m_wanted)
            m_one->end = m_bytesRead; // the sequence goes on to the end

        const bool measures = m_measuresElsewhere || m_one->measures > 0;
        const bool foreign = m_foreignElsewhere ||
            (m_count >= m_wanted && m_wanted > 0 && hasForeignHeader(m_one->sequence));
        m_one->warning = !measures && foreign ? NoMeasuresWarning : "";
    }

private:
    // Bytes of the whole text before `p`, a place in `text`, the piece being parsed.
    std::uint64_t offsetOf(const char* p, std::string_view text) const
    {
        return m_bytesRead + static_cast<std::uint64_t>(p - text.data());
    }

    // Opens the next sequence at the line starting `offset` bytes into the text.
    void openSequence(std::uint64_t offset)
    {
        closeSequence();
        ++m_count;
        if (m_all) {
            m_current = &m_all->sequences.emplace_back();
        } else if (m_each) {
            m_current = &m_scratch;
        } else if (m_count == m_wanted) {
            m_current = &m_one->sequence;
            m_one->begin = offset;
        } else {
            if (m_count == m_wanted + 1)
                m_one->end = offset;
            m_skipped = CsvSequence {};
            m_current = &m_skipped;
            m_skipping = true;
        }
    }

    // Appends a measure to the open sequence; `bytesLeft` is the text still to come after it.
    void append(std::uint32_t time, std::uint32_t value, std::uint64_t bytesLeft)
    {
        if (m_skipping) {
            m_measuresElsewhere = true;
            return;
        }
        if (m_one) {
            ++m_one->measures;
            if (m_sink) {
                if (m_one->measures == 1)
                    m_sink->start(*m_current);
                m_sink->measure(time, value);
                return;
            }
        }
        std::vector<std::uint32_t>& times = m_current->timeStamps;
        if (times.size() == times.capacity())
            grow(bytesLeft);
        times.push_back(time);
        m_current->values.push_back(value);
    }

    // A sequence starts small and doubles; once it holds LargeSequence measures it is taken for
    // the one that fills the file, and its tables are reserved for every line still to come being
    // one of its measures, estimated from the bytes left: a file of one long sequence then fills
    // them without another move. Reserving for the rest of the file at every sequence instead
    // made a file of many short sequences cost time in the square of their number. Capacity
    // never touched is address space only, not memory.
    void grow(std::uint64_t bytesLeft)
    {
        std::vector<std::uint32_t>& times = m_current->timeStamps;
        std::vector<std::uint32_t>& values = m_current->values;
        std::size_t capacity = std::max<std::size_t>(2 * times.capacity(), FirstCapacity);
        if (times.size() >= LargeSequence)
            capacity = std::max(capacity,
                times.size() + static_cast<std::size_t>(bytesLeft / TypicalMeasureLine) + 16);
        times.reserve(capacity);
        values.reserve(capacity);
        adviseHugePages(times.data(), capacity * sizeof(std::uint32_t));
        adviseHugePages(values.data(), capacity * sizeof(std::uint32_t));
    }

    // The spare capacity of a finished sequence is kept while the spare of all sequences stays
    // within twice the size of the text: shrinking copies the tables, which a file of a few
    // sequences never needs, while a file of many short ones cannot heap up address space.
    void closeSequence()
    {
        if (!m_current)
            return;
        if (m_each) {
            m_each->sequence(m_scratch, m_count);
            // Its tables keep their room for the next sequence: only the largest is allocated.
            m_scratch.idLine.clear();
            m_scratch.dateLine.clear();
            m_scratch.timeLine.clear();
            m_scratch.latitudeLine.clear();
            m_scratch.longitudeLine.clear();
            m_scratch.timeStamps.clear();
            m_scratch.values.clear();
            m_current = nullptr;
            return;
        }
        if (m_skipping) {
            // Only what the content warning needs is kept of a sequence passed over.
            m_foreignElsewhere = m_foreignElsewhere || hasForeignHeader(m_skipped);
            m_skipping = false;
            m_current = nullptr;
            return;
        }
        const std::uint64_t spare =
            (m_current->timeStamps.capacity() - m_current->timeStamps.size() +
                m_current->values.capacity() - m_current->values.size()) *
            sizeof(std::uint32_t);
        if (m_spare + spare > 2 * m_textBytes) {
            m_current->timeStamps.shrink_to_fit();
            m_current->values.shrink_to_fit();
        } else {
            m_spare += spare;
        }
        m_current = nullptr;
    }

    CsvData* m_all = nullptr; // every sequence kept here, or
    CsvSequenceSink* m_each = nullptr; // every sequence handed here as it ends, or
    CsvOneSequence* m_one = nullptr; // only sequence m_wanted kept here
    CsvMeasureSink* m_sink = nullptr; // its measures handed on here instead, when set
    std::size_t m_wanted = 0;
    std::string* m_lastIdLine;
    CsvSequence* m_current = nullptr;
    CsvSequence m_skipped; // header lines of the sequence passed over, when one is open
    CsvSequence m_scratch; // the open sequence when each is handed on
    std::string m_ownLastIdLine; // when no caller keeps it
    bool m_skipping = false; // m_current is m_skipped
    bool m_measuresElsewhere = false; // a sequence passed over had measures
    bool m_foreignElsewhere = false; // a sequence passed over had foreign header lines
    std::size_t m_count = 0; // sequences opened so far
    int m_headerLinesLeft = 0; // header lines still to take after an Id line
    std::uint64_t m_lineNumber = 0; // lines parsed so far
    std::uint64_t m_bytesRead = 0; // bytes parsed so far
    std::uint64_t m_textBytes = 0; // bytes of the whole text, as far as known
    std::uint64_t m_spare = 0; // bytes of capacity kept unused by finished sequences
};

bool hasPrefix(const std::string& line, std::string_view prefix)
{
    return line.empty() || line.starts_with(prefix);
}

bool hasForeignHeader(const CsvSequence& s)
{
    return !hasPrefix(s.idLine, "Id : ") || !hasPrefix(s.dateLine, "Date : ") ||
        !hasPrefix(s.timeLine, "Time : ") || !hasPrefix(s.latitudeLine, "Latitude : ") ||
        !hasPrefix(s.longitudeLine, "Longitude : ");
}

} // namespace

std::string csvContentWarning(const CsvData& data)
{
    bool foreignHeader = false;
    for (const CsvSequence& s : data.sequences) {
        if (!s.timeStamps.empty())
            return {};
        foreignHeader = foreignHeader || hasForeignHeader(s);
    }
    return foreignHeader ? NoMeasuresWarning : std::string();
}

CsvReadResult readCsvText(std::string_view text, CsvData& out)
{
    CsvData data;
    CsvParser parser(data);
    CsvReadResult result;
    if (!parser.parse(text, 0, result))
        return result;
    parser.finish();
    out = std::move(data);
    return result;
}

namespace {

// Reads the file at `path` through `parser`, a chunk at a time, from byte `begin` to byte `end`
// (or the end of the file); the parser is finished when all of it was read without error.
CsvReadResult readFileWith(const std::string& path, CsvParser& parser, std::uint64_t begin = 0,
    std::uint64_t end = std::numeric_limits<std::uint64_t>::max())
{
    CsvReadResult result;
    InputFile file = InputFile::open(path);
    if (!file.isOpen()) {
        result.error =
            (file.error().kind == FileInputError::Open ? "Cannot open \"" : "Cannot read \"") +
            path + "\": " + file.error().reason();
        return result;
    }
    // The size of a regular file tells how much text is still to come.
    const std::uint64_t size = file.size();
    begin = std::min(begin, end);
    std::uint64_t unread = std::min(size, end) - std::min(size, begin); // expected
    std::uint64_t wanted = end - begin; // bytes still to read, at most
    bool failed = begin > 0 && !file.seek(begin);
    if (unread > 0)
        file.adviseSequential(begin);

    // The text goes through one buffer, a chunk at a time: whole lines are parsed, and the
    // unfinished last line moves to the front for the next read. Only a line longer than the
    // buffer makes it grow. The first buffer is a huge page inside an allocation with room to
    // align it; freed, that allocation also keeps the C library from mapping and unmapping the
    // tables of every file of a folder read one after the other.
    auto storage = std::make_unique_for_overwrite<char[]>(2 * ChunkBytes);
    char* block = reinterpret_cast<char*>(
        (reinterpret_cast<std::uintptr_t>(storage.get()) + ChunkBytes - 1) & ~(ChunkBytes - 1));
    adviseHugePages(block, ChunkBytes);
    std::size_t capacity = ChunkBytes;
    std::size_t have = 0; // bytes in the buffer, none of them an LF
    while (!failed) {
        if (have == capacity) {
            auto larger = std::make_unique_for_overwrite<char[]>(capacity * 2);
            std::memcpy(larger.get(), block, have);
            storage = std::move(larger);
            block = storage.get();
            capacity *= 2;
        }
        const std::ptrdiff_t n = file.read(block + have,
            static_cast<std::size_t>(std::min<std::uint64_t>(capacity - have, wanted)));
        if (n < 0) {
            failed = true;
            continue;
        }
        if (n == 0) {
            // The end: a last line without its LF is still a line.
            if (!parser.parse(std::string_view(block, have), 0, result))
                return result;
            parser.finish();
            return result;
        }
        wanted -= static_cast<std::uint64_t>(n);
        const std::size_t filled = have + static_cast<std::size_t>(n);
        unread -= std::min<std::uint64_t>(unread, static_cast<std::uint64_t>(n));
        const char* const text = block;
        const auto* lastLf = static_cast<const char*>(::memrchr(text + have, '\n', filled - have));
        if (!lastLf) {
            have = filled;
            // A line with no end in sight: the buffer would grow with it, to the whole file.
            if (have > MaxCsvLineBytes + 1) { // its CR may still come before the LF
                CsvParser::tooLong(parser.linesParsed() + 1, result);
                return result;
            }
            continue;
        }
        const auto whole = static_cast<std::size_t>(lastLf + 1 - text);
        if (!parser.parse(std::string_view(text, whole), unread + (filled - whole), result))
            return result;
        have = filled - whole;
        std::memmove(block, text + whole, have);
    }
    result.error = "Cannot read \"" + path + "\": " + file.error().reason();
    return result;
}

} // namespace

CsvReadResult readCsvFile(const std::string& path, CsvData& out)
{
    CsvData data;
    CsvParser parser(data);
    const CsvReadResult result = readFileWith(path, parser);
    if (result.ok())
        out = std::move(data);
    return result;
}

CsvReadResult readCsvFileEach(const std::string& path, CsvSequenceSink& sink)
{
    CsvParser parser(sink);
    return readFileWith(path, parser);
}

CsvReadResult readCsvSequenceText(
    std::string_view text, std::size_t wanted, CsvOneSequence& out, CsvMeasureSink* sink)
{
    CsvOneSequence one;
    CsvParser parser(one, wanted, sink);
    CsvReadResult result;
    if (!parser.parse(text, 0, result))
        return result;
    parser.finish();
    out = std::move(one);
    return result;
}

CsvReadResult readCsvSequence(
    const std::string& path, std::size_t wanted, CsvOneSequence& out, CsvMeasureSink* sink)
{
    CsvOneSequence one;
    CsvParser parser(one, wanted, sink);
    const CsvReadResult result = readFileWith(path, parser);
    if (result.ok())
        out = std::move(one);
    return result;
}

CsvReadResult readCsvSequenceAgain(
    const std::string& path, const CsvOneSequence& found, CsvMeasureSink& sink)
{
    // The sequence's bytes alone read as that sequence, first of its own text: it starts at the
    // line that opened it and ends where the next one opened.
    CsvOneSequence again;
    CsvParser parser(again, 1, &sink);
    CsvReadResult result = readFileWith(path, parser, found.begin, found.end);
    // Every line there was read once already: a line that cannot be read now, or another count
    // of measures, is a file changed since (its line number would count from the sequence).
    if (result.line > 0 || (result.ok() && again.measures != found.measures)) {
        result.error = "Cannot read \"" + path + "\": the file changed while it was read";
        result.line = 0;
    }
    return result;
}

} // namespace kyrane
