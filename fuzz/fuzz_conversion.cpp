// Raw memory image to CSV on any bytes. The text must equal what a record-by-record formatter
// built on snprintf gives, every line must have one of the two shapes of the format, and the
// CSV reader must read the text back into the same measures, sequence by sequence.

#include "check.h"
#include "conversion.h"
#include "csvreader.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

namespace {

std::uint32_t read24(const std::uint8_t* p)
{
    return std::uint32_t { p[0] } << 16 | std::uint32_t { p[1] } << 8 | p[2];
}

struct Measure {
    std::uint32_t time;
    std::uint32_t value;
};

// What the conversion must give: the text, and the measures of each sequence (the first one
// holds the measures before any header, possibly none).
struct Reference {
    std::string text;
    std::uint64_t lines = 0;
    std::vector<std::vector<Measure>> sequences { 1 };
    bool cut = false; // the last record is incomplete
};

Reference convertNaively(const std::uint8_t* raw, std::size_t size)
{
    Reference ref;
    std::size_t p = 0;
    char line[64];
    while (p < size) {
        if (size - p < 4) {
            ref.cut = true;
            break;
        }
        const std::uint32_t k = read24(raw + p + 1);
        if (k == 0xBBBBBB) {
            if (size - p < 56) {
                ref.cut = true;
                break;
            }
            // Header bytes outside printable ASCII are written as "?".
            const auto chars = [&](std::size_t offset, std::size_t count) {
                std::string text;
                for (std::size_t i = 0; i < count; ++i) {
                    const std::uint8_t c = raw[p + offset + i];
                    text += c >= 32 && c <= 126 ? static_cast<char>(c) : '?';
                }
                return text;
            };
            ref.text += "Id : " + chars(9, 7) + "\r\n";
            ref.text +=
                "Date : 20" + chars(17, 2) + "/" + chars(19, 2) + "/" + chars(21, 2) + "\r\n";
            ref.text += "Time : " + chars(25, 2) + ":" + chars(27, 2) + ":" + chars(29, 2) + "\r\n";
            ref.text += "Latitude : " + chars(33, 2) + "_" + chars(35, 2) + "." + chars(37, 3) +
                chars(41, 2) + "\r\n";
            ref.text += "Longitude : " + chars(44, 3) + "_" + chars(47, 1) + chars(49, 1) + "." +
                chars(50, 5) + "\r\n";
            ref.lines += 5;
            ref.sequences.emplace_back();
            p += 56;
            continue;
        }
        if (size - p < 8) {
            ref.cut = true;
            break;
        }
        const std::uint32_t value = read24(raw + p + 5);
        std::snprintf(line, sizeof line, "%07u;%08u\r\n", k, value);
        ref.text += line;
        ++ref.lines;
        ref.sequences.back().push_back({ k, value });
        p += 8;
    }
    return ref;
}

bool digits(std::string_view text, std::size_t count)
{
    if (text.size() != count)
        return false;
    for (const char c : text) {
        if (c < '0' || c > '9')
            return false;
    }
    return true;
}

bool startsWith(std::string_view text, std::string_view prefix)
{
    return text.substr(0, prefix.size()) == prefix;
}

// One line of the format, without its CR LF. Header fields may hold any byte (";" too), so
// the header shapes are tried first; a measure line never starts with a letter.
bool isCsvLine(std::string_view line)
{
    if ((startsWith(line, "Id : ") && line.size() == 12) ||
        (startsWith(line, "Date : 20") && line.size() == 17) ||
        (startsWith(line, "Time : ") && line.size() == 15) ||
        (startsWith(line, "Latitude : ") && line.size() == 22) ||
        (startsWith(line, "Longitude : ") && line.size() == 24))
        return true;
    const auto semicolon = line.find(';');
    return semicolon != std::string_view::npos &&
        (digits(line.substr(0, semicolon), 7) || digits(line.substr(0, semicolon), 8)) &&
        digits(line.substr(semicolon + 1), 8);
}

void fail(const char* what, const std::string& csv, const Reference& ref)
{
    std::fprintf(stderr, "conversion: %s\n", what);
    fuzz::dump("converted", csv);
    fuzz::dump("expected", ref.text);
    std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view raw(reinterpret_cast<const char*>(data), size);
    const std::string prefix = "kept";
    std::string csv = prefix; // the conversion appends
    const kyrane::ConversionResult result = kyrane::convertRawToCsv(raw, csv);
    const Reference ref = convertNaively(data, size);

    if (csv.substr(0, prefix.size()) != prefix)
        fail("the text already in the output was changed", csv, ref);
    csv.erase(0, prefix.size());
    if (csv != ref.text)
        fail("text differs from the record-by-record conversion", csv, ref);
    if (ref.cut != !result.ok() || ref.cut != result.cutShort)
        fail(("wrong outcome: \"" + result.error + "\"").c_str(), csv, ref);
    FUZZ_CHECK(result.lines == ref.lines);
    FUZZ_CHECK(result.sequences == ref.sequences.size() - 1);
    std::uint64_t measures = 0;
    for (const auto& sequence : ref.sequences)
        measures += sequence.size();
    FUZZ_CHECK(result.measures == measures);
    FUZZ_CHECK(csv.empty() || csv.ends_with("\r\n"));

    // Every line has one of the format's shapes, whatever bytes the header fields held.
    std::uint64_t lines = 0;
    for (std::size_t pos = 0; pos < csv.size();) {
        const std::size_t end = csv.find("\r\n", pos);
        FUZZ_CHECK(end != std::string::npos);
        if (!isCsvLine(std::string_view(csv).substr(pos, end - pos))) {
            fuzz::dump("line", std::string_view(csv).substr(pos, end - pos));
            std::abort();
        }
        ++lines;
        pos = end + 2;
    }
    FUZZ_CHECK(lines == result.lines);

    // Round trip: every file the converter writes reads back.
    kyrane::CsvData back;
    const kyrane::CsvReadResult read = kyrane::readCsvText(csv, back);
    if (!read.ok()) {
        std::fprintf(stderr, "reading back failed at line %llu: %s\n",
            static_cast<unsigned long long>(read.line), read.error.c_str());
        fuzz::dump("csv", csv);
        std::abort();
    }
    // Measures before the first header form a sequence of their own, only when there are some.
    const std::size_t skip = ref.sequences.front().empty() ? 1 : 0;
    FUZZ_CHECK(back.sequences.size() == ref.sequences.size() - skip);
    std::uint64_t readMeasures = 0;
    for (std::size_t s = 0; s < back.sequences.size(); ++s) {
        const kyrane::CsvSequence& got = back.sequences[s];
        const std::vector<Measure>& want = ref.sequences[s + skip];
        FUZZ_CHECK(got.timeStamps.size() == want.size() && got.values.size() == want.size());
        for (std::size_t i = 0; i < want.size(); ++i) {
            FUZZ_CHECK(got.timeStamps[i] == want[i].time);
            FUZZ_CHECK(got.values[i] == want[i].value);
        }
        FUZZ_CHECK(got.idLine.empty() == (s + skip == 0));
        readMeasures += got.timeStamps.size();
    }
    FUZZ_CHECK(readMeasures == result.measures);
    return 0;
}
