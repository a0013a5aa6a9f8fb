// The reader of recordings on any text, line by line: it must not crash, and what it gives must
// hang together: each sample in the sequence opened last, numbered on from the one before it,
// with a value the photometer can have given, and in time with the same text read whole.

#include "check.h"
#include "csvreader.h"
#include "recordingreader.h"

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    kyrane::RecordingReader reader;
    std::vector<std::pair<std::int64_t, std::uint32_t>> samples;
    std::size_t sequence = 0;
    std::uint64_t next = 0;
    bool failed = false;
    for (std::size_t start = 0; start < text.size() && !failed;) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos)
            end = text.size();
        const kyrane::RecordingReader::Line kind = reader.read(text.substr(start, end - start));
        start = end + 1;
        if (kind == kyrane::RecordingReader::Line::Error) {
            FUZZ_CHECK(!reader.error().empty());
            failed = true;
        } else if (kind == kyrane::RecordingReader::Line::Sample) {
            const kyrane::RecordingReader::Sample& s = reader.sample();
            FUZZ_CHECK(s.sequence == reader.sequences());
            if (s.sequence != sequence) {
                sequence = s.sequence;
                next = 0;
            }
            FUZZ_CHECK(s.index == next);
            ++next;
            FUZZ_CHECK(s.raw <= kyrane::ErasedStamp);
            samples.emplace_back(s.utcMs, s.raw);
        }
    }
    // Read whole by the CSV reader, the same text gives the same samples in the same order.
    kyrane::CsvData csv;
    if (failed || text.find('\r') != std::string_view::npos || text.starts_with("\xEF\xBB\xBF") ||
        !kyrane::readCsvText(text, csv).ok())
        return 0;
    std::vector<std::pair<std::int64_t, std::uint32_t>> whole;
    for (const kyrane::CsvSequence& s : csv.sequences)
        kyrane::forEachTimedSample(
            s, [&](std::int64_t utc, std::uint32_t raw) { whole.emplace_back(utc, raw); });
    FUZZ_CHECK(whole == samples);
    return 0;
}
