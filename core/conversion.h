#pragma once

#include "protocol.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace kyrane {

/// Outcome of a conversion. On error, every complete record before the fault was written.
struct ConversionResult {
    std::uint64_t lines = 0; // CSV lines written
    std::uint64_t sequences = 0; // header records met
    std::uint64_t measures = 0; // measure records met
    std::string error; // empty on success; "Read past end of file" for a cut record
    /// The raw data ended inside a record (error says so): every complete record before it
    /// was written, so the CSV file is usable.
    bool cutShort = false;
    bool csvExists = false; // refused: the CSV file was there already and was not to be replaced
    bool ok() const { return error.empty(); }
    /// Measures but no header record: most likely not a photometer memory image.
    bool noSequenceHeader() const { return sequences == 0 && measures > 0; }
};

/// What convertRawFile() does with a CSV file already at the target path.
enum class ExistingCsv { Keep, Replace };

/// The warning for a raw file that holds measures but no sequence header.
inline constexpr const char* NoSequenceHeaderWarning =
    "no sequence header: not a photometer memory image?";

/// The CSV path of a raw data file: same folder, the name up to its first ".", then ".csv".
/// "/data/run.2.dat" -> "/data/run.csv"; a name without a "." keeps it whole ("/data/run" ->
/// "/data/run.csv"), and the dots a hidden name starts with are part of it (".run.dat" ->
/// ".run.csv"), so no raw file maps to a nameless ".csv".
std::string csvPathFor(std::string_view rawPath);

/// Converts a raw memory image into CSV text (CR LF line ends), appending to `out`. Header bytes
/// that are not printable ASCII (CR, LF, NUL, above 126) are written as "?", so the text always
/// reads back into the same sequences.
ConversionResult convertRawToCsv(std::string_view raw, std::string& out);

/// Converts the raw file at `rawPath` into `csvPath`. The CSV is written whole (see
/// WholeFileWriter), so a failure never destroys an existing file; a raw file whose last record
/// is cut still gives every complete record. Refuses a CSV path that names the raw file itself or
/// that is no place for a file (see checkOutput), a raw file that is not a regular file (a FIFO,
/// a device) and, with ExistingCsv::Keep, a CSV path where a file already stands (`csvExists`
/// set).
ConversionResult convertRawFile(
    const std::string& rawPath, const std::string& csvPath, ExistingCsv existing);

} // namespace kyrane
