#include "conversion.h"

#include "fileinput.h"
#include "filewriter.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>

namespace kyrane {

namespace {

// The longest text one record can give: the five header lines of a header record (100 bytes);
// a measure line is at most 19 bytes ("16777215;16777215\r\n").
constexpr std::size_t MaxRecordText = 100;
constexpr std::size_t MaxMeasureLine = 19;

// Small blocks, reused for the whole file: they stay in the cache and cost a few dozen page faults
// where a fresh 4 MiB block cost about a thousand (a conversion takes tens of milliseconds).
constexpr std::size_t InputBlock = std::size_t { 128 }
    << 10; // bytes read from the raw file at once
constexpr std::size_t OutputBlock = std::size_t { 256 } << 10; // bytes written to the CSV at once

// "0000" to "9999": four zero-padded digits per entry, so a number is formatted with two
// divisions and two 4-byte copies instead of one division per digit.
struct DigitTable {
    std::array<char, 40000> text {};
    constexpr DigitTable()
    {
        for (int n = 0; n < 10000; ++n) {
            text[static_cast<std::size_t>(n) * 4 + 0] = static_cast<char>('0' + n / 1000);
            text[static_cast<std::size_t>(n) * 4 + 1] = static_cast<char>('0' + n / 100 % 10);
            text[static_cast<std::size_t>(n) * 4 + 2] = static_cast<char>('0' + n / 10 % 10);
            text[static_cast<std::size_t>(n) * 4 + 3] = static_cast<char>('0' + n % 10);
        }
    }
};
constexpr DigitTable Digits;

inline const char* fourDigits(std::uint32_t n)
{
    return Digits.text.data() + n * 4;
}

// Eight zero-padded digits; n is a 24-bit number (at most 16777215), so n / 10000 < 10000.
inline char* putEightDigits(char* d, std::uint32_t n)
{
    std::memcpy(d, fourDigits(n / 10000), 4);
    std::memcpy(d + 4, fourDigits(n % 10000), 4);
    return d + 8;
}

// Seven zero-padded digits; n is below 10000000.
inline char* putSevenDigits(char* d, std::uint32_t n)
{
    std::memcpy(d, fourDigits(n / 10000) + 1, 3);
    std::memcpy(d + 3, fourDigits(n % 10000), 4);
    return d + 7;
}

inline std::uint32_t read24(const unsigned char* p)
{
    return std::uint32_t { p[0] } << 16 | std::uint32_t { p[1] } << 8 | p[2];
}

inline char* putText(char* d, std::string_view text)
{
    std::memcpy(d, text.data(), text.size());
    return d + text.size();
}

// Header text fields are copied as characters; a byte that is not printable ASCII (CR or LF
// would split the line, NUL or a byte above 126 is no character of the format) becomes "?".
inline char* putBytes(char* d, const unsigned char* record, std::size_t offset, std::size_t count)
{
    for (std::size_t i = 0; i < count; ++i) {
        const unsigned char c = record[offset + i];
        *d++ = c >= 32 && c <= 126 ? static_cast<char>(c) : '?';
    }
    return d;
}

char* putHeader(char* d, const unsigned char* r)
{
    d = putText(d, "Id : ");
    d = putBytes(d, r, 9, 7);
    d = putText(d, "\r\nDate : 20");
    d = putBytes(d, r, 17, 2);
    *d++ = '/';
    d = putBytes(d, r, 19, 2);
    *d++ = '/';
    d = putBytes(d, r, 21, 2);
    d = putText(d, "\r\nTime : ");
    d = putBytes(d, r, 25, 2);
    *d++ = ':';
    d = putBytes(d, r, 27, 2);
    *d++ = ':';
    d = putBytes(d, r, 29, 2);
    d = putText(d, "\r\nLatitude : ");
    d = putBytes(d, r, 33, 2);
    *d++ = '_';
    d = putBytes(d, r, 35, 2);
    *d++ = '.';
    d = putBytes(d, r, 37, 3); // the decimals skip offset 40, the first byte of a unit
    d = putBytes(d, r, 41, 2);
    d = putText(d, "\r\nLongitude : ");
    d = putBytes(d, r, 44, 3);
    *d++ = '_';
    d = putBytes(d, r, 47, 1); // the minutes skip offset 48
    d = putBytes(d, r, 49, 1);
    *d++ = '.';
    d = putBytes(d, r, 50, 5);
    return putText(d, "\r\n");
}

// Formats whole records of [p, end) into `dst` while at least MaxRecordText bytes of room
// remain before `dstEnd`. Returns the first record not formatted: either the room ran out or
// fewer bytes than that record needs are left in [p, end).
const unsigned char* formatRecords(const unsigned char* p, const unsigned char* end, char*& dst,
    const char* dstEnd, ConversionResult& counts)
{
    char* d = dst;
    std::uint64_t measures = 0;
    while (static_cast<std::size_t>(dstEnd - d) >= MaxRecordText) {
        const auto left = static_cast<std::size_t>(end - p);
        if (left < MeasureRecordSize)
            break;
        const std::uint32_t k = read24(p + 1);
        if (k == HeaderMarker) {
            if (left < HeaderRecordSize)
                break;
            d = putHeader(d, p);
            p += HeaderRecordSize;
            ++counts.sequences;
            counts.lines += 5;
            continue;
        }
        // A time stamp of 10000000 or more keeps all 8 digits (erased memory gives 16777215).
        d = k >= 10000000 ? putEightDigits(d, k) : putSevenDigits(d, k);
        *d++ = ';';
        d = putEightDigits(d, read24(p + 5));
        *d++ = '\r';
        *d++ = '\n';
        p += MeasureRecordSize;
        ++measures;
    }
    counts.measures += measures;
    counts.lines += measures;
    dst = d;
    return p;
}

constexpr const char* ReadPastEnd = "Read past end of file";

std::string systemError(
    const std::string& what, const std::string& path, const FileInputError& error)
{
    return what + " \"" + path + "\": " + error.reason();
}

// The result of a conversion whose CSV file could not be written, or was refused.
ConversionResult failedCsv(const WriteResult& write, const std::string& rawPath)
{
    ConversionResult result;
    result.csvExists = write.refusal == OutputRefusal::Exists;
    // Replacing the raw file by its own CSV would lose the recorded data (a raw file named
    // "x.csv", or a link to it under the CSV name).
    result.error = write.refusal == OutputRefusal::Input ? "The raw data file \"" + rawPath +
            "\" is refused: its CSV file would replace the raw file itself"
                                                         : write.error;
    return result;
}

} // namespace

std::string csvPathFor(std::string_view rawPath)
{
    const auto slash = rawPath.rfind('/');
    const std::string_view folder =
        slash == std::string_view::npos ? std::string_view() : rawPath.substr(0, slash + 1);
    const std::string_view name =
        slash == std::string_view::npos ? rawPath : rawPath.substr(slash + 1);
    // The name up to its first "." ("run.2.dat" gives "run"); the dots a hidden name starts with
    // belong to it, and a name without any other "." is kept whole, so that no raw file gives
    // the nameless ".csv" that every such file would share.
    const auto leadingDots = std::min(name.find_first_not_of('.'), name.size());
    const auto dot = name.find('.', leadingDots);
    const std::string_view stem = dot == std::string_view::npos ? name : name.substr(0, dot);
    std::string csv;
    csv.reserve(folder.size() + stem.size() + 4);
    csv.append(folder).append(stem).append(".csv");
    return csv;
}

ConversionResult convertRawToCsv(std::string_view raw, std::string& out)
{
    ConversionResult result;
    // Every record gives at most 19/8 bytes of text per raw byte (a header 100 per 56), and the
    // formatter wants MaxRecordText bytes of room before each record.
    const std::size_t bound =
        raw.size() / MeasureRecordSize * MaxMeasureLine + MaxMeasureLine + MaxRecordText;
    const std::size_t start = out.size();
    out.resize(start + bound);
    const auto* begin = reinterpret_cast<const unsigned char*>(raw.data());
    const auto* end = begin + raw.size();
    char* d = out.data() + start;
    const unsigned char* p = formatRecords(begin, end, d, out.data() + out.size(), result);
    out.resize(static_cast<std::size_t>(d - out.data()));
    if (p != end) {
        result.error = ReadPastEnd;
        result.cutShort = true;
    }
    return result;
}

ConversionResult convertRawFile(
    const std::string& rawPath, const std::string& csvPath, ExistingCsv existing)
{
    ConversionResult result;
    InputFile raw = InputFile::open(rawPath);
    switch (raw.error().kind) {
    case FileInputError::None:
        break;
    case FileInputError::Open:
        result.error = systemError("Cannot open the raw data file", rawPath, raw.error());
        return result;
    case FileInputError::Folder:
    case FileInputError::NotRegular:
        // A FIFO never ends while its writer lives and a device such as /dev/zero never ends.
        result.error = "The raw data file \"" + rawPath + "\" is not a regular file";
        return result;
    case FileInputError::Status:
    case FileInputError::Read:
        result.error = systemError("Cannot read the raw data file", rawPath, raw.error());
        return result;
    }

    WholeFileWriter csv;
    if (!csv.open(csvPath,
            existing == ExistingCsv::Keep ? ExistingFile::Keep : ExistingFile::Replace,
            { rawPath }))
        return failedCsv(csv.result(), rawPath);

    const std::unique_ptr<unsigned char[]> input(new unsigned char[InputBlock]);
    const std::unique_ptr<char[]> output(new char[OutputBlock]);
    char* const outEnd = output.get() + OutputBlock;
    char* d = output.get();
    std::size_t have = 0; // bytes of input[] not yet converted: at most one partial record
    bool endOfFile = false;
    while (!endOfFile) {
        const std::ptrdiff_t n =
            raw.read(reinterpret_cast<char*>(input.get()) + have, InputBlock - have);
        if (n < 0) {
            result = {};
            result.error = systemError("Cannot read the raw data file", rawPath, raw.error());
            return result;
        }
        endOfFile = n == 0;
        have += static_cast<std::size_t>(n);
        const unsigned char* p = input.get();
        const unsigned char* const end = p + have;
        for (;;) {
            p = formatRecords(p, end, d, outEnd, result);
            if (static_cast<std::size_t>(outEnd - d) >= MaxRecordText)
                break; // the input ran out, not the room
            if (!csv.append({ output.get(), static_cast<std::size_t>(d - output.get()) }))
                return failedCsv(csv.result(), rawPath);
            d = output.get();
        }
        have = static_cast<std::size_t>(end - p);
        std::memmove(input.get(), p, have);
    }
    if (!csv.append({ output.get(), static_cast<std::size_t>(d - output.get()) }) || !csv.commit())
        return failedCsv(csv.result(), rawPath);
    // The raw file ended inside a record: the CSV keeps every complete record before it.
    if (have != 0) {
        result.error = ReadPastEnd;
        result.cutShort = true;
    }
    return result;
}

} // namespace kyrane
