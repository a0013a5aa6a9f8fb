// The CSV reader on any text: it must not crash, and what it gives must hang together.

#include "check.h"
#include "csvreader.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace {

bool sameData(const kyrane::CsvData& a, const kyrane::CsvData& b)
{
    if (a.lastIdLine != b.lastIdLine || a.sequences.size() != b.sequences.size())
        return false;
    for (std::size_t s = 0; s < a.sequences.size(); ++s) {
        const kyrane::CsvSequence& x = a.sequences[s];
        const kyrane::CsvSequence& y = b.sequences[s];
        if (x.idLine != y.idLine || x.dateLine != y.dateLine || x.timeLine != y.timeLine ||
            x.latitudeLine != y.latitudeLine || x.longitudeLine != y.longitudeLine ||
            x.timeStamps != y.timeStamps || x.values != y.values)
            return false;
    }
    return true;
}

// The text with LF line ends turned into CR LF: it must read exactly the same.
void checkLineEnds(
    std::string_view text, const kyrane::CsvReadResult& result, const kyrane::CsvData& out)
{
    if (text.find('\r') != std::string_view::npos)
        return;
    std::string crlf;
    for (const char c : text) {
        if (c == '\n')
            crlf += '\r';
        crlf += c;
    }
    kyrane::CsvData other;
    const kyrane::CsvReadResult again = kyrane::readCsvText(crlf, other);
    FUZZ_CHECK(again.ok() == result.ok());
    FUZZ_CHECK(again.line == result.line);
    if (result.ok())
        FUZZ_CHECK(sameData(out, other));
}

// A text without header lines, followed by a blank line long enough for the reader's
// 8-bytes-at-a-time path to take its last lines too: a short text is otherwise read byte by byte
// only, so the two paths are compared. A blank line after the last measure changes nothing.
void checkBothPaths(
    std::string_view text, const kyrane::CsvReadResult& result, const kyrane::CsvData& out)
{
    for (std::size_t start = 0; start < text.size();) {
        if (static_cast<unsigned char>(text[start]) > 64)
            return; // a header block would take the blank line as one of its own
        const std::size_t newline = text.find('\n', start);
        start = newline == std::string_view::npos ? text.size() : newline + 1;
    }
    const std::string padded = std::string(text) + "\n" + std::string(24, ' ');
    kyrane::CsvData other;
    const kyrane::CsvReadResult again = kyrane::readCsvText(padded, other);
    FUZZ_CHECK(again.ok() == result.ok());
    FUZZ_CHECK(again.line == result.line);
    if (result.ok())
        FUZZ_CHECK(sameData(out, other));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    kyrane::CsvData out;
    const kyrane::CsvReadResult result = kyrane::readCsvText(text, out);
    checkLineEnds(text, result, out);
    checkBothPaths(text, result, out);

    if (!result.ok()) {
        // The line named must exist: counted from 1, at most one more than the line breaks.
        const auto breaks = static_cast<std::uint64_t>(std::count(text.begin(), text.end(), '\n'));
        FUZZ_CHECK(result.line >= 1 && result.line <= breaks + 1);
        return 0;
    }
    FUZZ_CHECK(result.line == 0);

    std::uint64_t measures = 0;
    for (std::size_t s = 0; s < out.sequences.size(); ++s) {
        const kyrane::CsvSequence& sequence = out.sequences[s];
        FUZZ_CHECK(sequence.timeStamps.size() == sequence.values.size());
        for (const std::string* line : { &sequence.idLine, &sequence.dateLine, &sequence.timeLine,
                 &sequence.latitudeLine, &sequence.longitudeLine })
            FUZZ_CHECK(line->size() <= 255);
        // Only measures before the first header line form a sequence without an Id line.
        FUZZ_CHECK(!sequence.idLine.empty() || (s == 0 && !sequence.timeStamps.empty()));
        measures += sequence.timeStamps.size();
    }
    // Every measure came from a line of its own.
    const auto lines = static_cast<std::uint64_t>(std::count(text.begin(), text.end(), '\n')) + 1;
    FUZZ_CHECK(measures <= lines);
    const kyrane::CsvSequence* lastWithId = nullptr;
    for (const auto& sequence : out.sequences) {
        if (!sequence.idLine.empty())
            lastWithId = &sequence;
    }
    FUZZ_CHECK(out.lastIdLine == (lastWithId ? lastWithId->idLine : std::string()));
    return 0;
}
