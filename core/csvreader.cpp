#include "csvreader.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kyrane {

namespace {

constexpr std::size_t MaxHeaderLine = 255; // characters kept of a header line
constexpr int HeaderLineCount = 5; // Id, Date, Time, Latitude, Longitude

// Walks the lines of a text, each without its LF or CR LF end; counts them from 1.
class LineCursor {
public:
    explicit LineCursor(std::string_view text)
        : m_pos(text.data())
        , m_end(text.data() + text.size())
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
        const char* p = m_pos;
        if (!plainNumber(p, time) || p == m_end || *p != ';')
            return false;
        ++p;
        if (!plainNumber(p, value))
            return false;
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

    std::uint64_t number() const { return m_number; }

private:
    // Digits only, base 10 even with leading zeros ("0036000"), at most 0xFFFFFFFF.
    bool plainNumber(const char*& p, std::uint32_t& value) const
    {
        const char* const first = p;
        std::uint64_t n = 0;
        while (p != m_end && static_cast<unsigned>(*p - '0') < 10) {
            n = n * 10 + static_cast<unsigned>(*p - '0');
            if (n > 0xFFFFFFFFu)
                return false;
            ++p;
        }
        value = static_cast<std::uint32_t>(n);
        return p != first;
    }

    const char* m_pos;
    const char* m_end;
    std::uint64_t m_number = 0;
};

inline bool isBlank(char c)
{
    return c == ' ' || c == '\t';
}

bool isBlankLine(std::string_view line)
{
    for (const char c : line) {
        if (!isBlank(c))
            return false;
    }
    return true;
}

// The photometer's CSV tells lines apart by the code of their first character: a digit (or
// anything up to 64) starts a measure line, a letter opens a header block.
inline bool isHeaderStart(std::string_view line)
{
    return static_cast<unsigned char>(line.front()) > 64;
}

// One decimal field with blanks around it; base 10 even with leading zeros ("0036000").
inline bool readField(const char*& p, const char* end, std::uint32_t& value)
{
    while (p != end && isBlank(*p))
        ++p;
    const char* const digits = p;
    std::uint64_t n = 0;
    while (p != end && static_cast<unsigned>(*p - '0') < 10) {
        n = n * 10 + static_cast<unsigned>(*p - '0');
        if (n > 0xFFFFFFFFu)
            return false;
        ++p;
    }
    if (p == digits)
        return false;
    while (p != end && isBlank(*p))
        ++p;
    value = static_cast<std::uint32_t>(n);
    return true;
}

// "time;value": the two fields are read around the ";", so an 8-digit time stamp (10000000
// and up, 16777215 for erased memory) reads as well as a 7-digit one.
bool readMeasure(std::string_view line, std::uint32_t& time, std::uint32_t& value)
{
    const char* p = line.data();
    const char* const end = p + line.size();
    if (!readField(p, end, time) || p == end || *p != ';')
        return false;
    ++p;
    return readField(p, end, value) && p == end;
}

std::string headerLine(std::string_view line)
{
    return std::string(line.substr(0, MaxHeaderLine));
}

// Asks for transparent huge pages under a large table: filling millions of measures otherwise
// costs one page fault per 4 KiB, a large part of the load time on a virtual machine. Only the
// 2 MiB-aligned inside of the block is advised; the advice is a hint and may be ignored.
void adviseHugePages(const void* data, std::size_t bytes)
{
    constexpr std::uintptr_t HugePage = std::uintptr_t { 2 } << 20;
    const auto start = reinterpret_cast<std::uintptr_t>(data);
    const std::uintptr_t begin = (start + HugePage - 1) & ~(HugePage - 1);
    const std::uintptr_t end = (start + bytes) & ~(HugePage - 1);
    if (end > begin)
        ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

// Counts the measure lines of each sequence, so the second pass sizes every table once.
std::vector<std::size_t> countMeasures(std::string_view text)
{
    std::vector<std::size_t> counts;
    LineCursor lines(text);
    std::string_view line;
    std::uint32_t time = 0;
    std::uint32_t value = 0;
    for (;;) {
        if (lines.nextPlainMeasure(time, value)) {
            if (counts.empty())
                counts.push_back(0);
            ++counts.back();
            continue;
        }
        if (!lines.next(line))
            break;
        if (isBlankLine(line))
            continue;
        if (isHeaderStart(line)) {
            counts.push_back(0);
            for (int i = 1; i < HeaderLineCount && lines.next(line); ++i) { }
            continue;
        }
        if (counts.empty())
            counts.push_back(0);
        ++counts.back();
    }
    return counts;
}

} // namespace

CsvReadResult readCsvText(std::string_view text, CsvData& out)
{
    const std::vector<std::size_t> counts = countMeasures(text);
    CsvData data;
    data.sequences.reserve(counts.size());
    CsvSequence* current = nullptr;
    const auto openSequence = [&]() {
        current = &data.sequences.emplace_back();
        const std::size_t expected =
            data.sequences.size() <= counts.size() ? counts[data.sequences.size() - 1] : 0;
        current->times.reserve(expected);
        current->values.reserve(expected);
        adviseHugePages(current->times.data(), expected * sizeof(double));
        adviseHugePages(current->values.data(), expected * sizeof(double));
    };

    LineCursor lines(text);
    std::string_view line;
    for (;;) {
        std::uint32_t time = 0;
        std::uint32_t value = 0;
        if (lines.nextPlainMeasure(time, value)) {
            if (!current)
                openSequence();
            current->times.push_back(time / 100.0);
            current->values.push_back(value);
            continue;
        }
        if (!lines.next(line))
            break;
        if (isBlankLine(line))
            continue;
        if (isHeaderStart(line)) {
            openSequence();
            current->idLine = headerLine(line);
            data.lastIdLine = current->idLine;
            // The four lines after the Id line are taken as they stand; missing lines at the end
            // of the file stay empty.
            std::string* const rest[] = { &current->dateLine, &current->timeLine,
                &current->latitudeLine, &current->longitudeLine };
            for (std::string* field : rest) {
                if (!lines.next(line))
                    break;
                *field = headerLine(line);
            }
            continue;
        }
        if (!readMeasure(line, time, value)) {
            CsvReadResult result;
            result.line = lines.number();
            result.error = "Line " + std::to_string(result.line) + " cannot be read: \"" +
                std::string(line.substr(0, MaxHeaderLine)) + "\"";
            return result;
        }
        // Measures before the first header form a sequence of their own, without header lines.
        if (!current)
            openSequence();
        current->times.push_back(time / 100.0); // hundredths of a second -> seconds of day
        current->values.push_back(value);
    }
    out = std::move(data);
    return {};
}

CsvReadResult readCsvFile(const std::string& path, CsvData& out)
{
    CsvReadResult result;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        result.error = "Cannot open \"" + path + "\": " + std::strerror(errno);
        return result;
    }
    struct stat st { };
    int error = ::fstat(fd, &st) == 0 ? 0 : errno;
    if (error == 0 && S_ISDIR(st.st_mode))
        error = EISDIR;
    if (error == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
        // A regular file is mapped whole: no copy of its text, and MAP_POPULATE maps the cached
        // pages in one call instead of one page fault per 4 KiB.
        const auto size = static_cast<std::size_t>(st.st_size);
        void* const map = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd, 0);
        if (map != MAP_FAILED) {
            ::close(fd);
            ::madvise(map, size, MADV_SEQUENTIAL);
            result = readCsvText(std::string_view(static_cast<const char*>(map), size), out);
            ::munmap(map, size);
            return result;
        }
    }
    // Anything that cannot be mapped (a pipe, an empty or special file) is read to its end.
    std::string text;
    if (error == 0) {
        text.resize(65536);
        std::size_t have = 0;
        for (;;) {
            if (have == text.size())
                text.resize(text.size() * 2);
            const ssize_t n = ::read(fd, text.data() + have, text.size() - have);
            if (n < 0) {
                if (errno == EINTR)
                    continue;
                error = errno;
                break;
            }
            if (n == 0)
                break;
            have += static_cast<std::size_t>(n);
        }
        text.resize(have);
    }
    ::close(fd);
    if (error != 0) {
        result.error = "Cannot read \"" + path + "\": " + std::strerror(error);
        return result;
    }
    return readCsvText(text, out);
}

} // namespace kyrane
