#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kyrane {

/// Header marker of a raw record: bytes 1..3 equal BB BB BB.
inline constexpr std::uint32_t HeaderMarker = 12303291;
inline constexpr std::size_t HeaderRecordSize = 56;
inline constexpr std::size_t MeasureRecordSize = 8;

/// Outcome of a conversion. On error, every complete record before the fault was written.
struct ConversionResult {
    std::uint64_t lines = 0; // CSV lines written
    std::uint64_t sequences = 0; // header records met
    std::uint64_t measures = 0; // measure records met
    std::string error; // empty on success; "Read past end of file" for a cut record
    bool ok() const { return error.empty(); }
};

/// The CSV path of a raw data file: same folder, the name up to its first ".", then ".csv".
/// "/data/run.2.dat" -> "/data/run.csv"; "/data/run" -> "/data/.csv".
std::string csvPathFor(std::string_view rawPath);

/// Converts a raw memory image into CSV text (CR LF line ends), appending to `out`.
ConversionResult convertRawToCsv(std::string_view raw, std::string& out);

/// Converts the raw file at `rawPath` into `csvPath`. The CSV is written through a temporary file
/// in the same folder and renamed into place, so a failure never destroys an existing file;
/// a raw file whose last record is cut still gives every complete record. Refuses a CSV path
/// that names the raw file itself.
ConversionResult convertRawFile(const std::string& rawPath, const std::string& csvPath);

} // namespace kyrane
