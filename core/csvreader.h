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
    std::vector<double> times; // seconds of day: time stamp / 100
    std::vector<double> values; // raw light values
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

/// Reads CSV text: a line starting with a character of code above 64 opens a header block of five
/// lines; other non-empty lines are measures "time;value" (decimal, base 10). Measures before the
/// first header form a sequence of their own with empty header lines.
CsvReadResult readCsvText(std::string_view text, CsvData& out);

/// Reads the file at `path`, a chunk at a time, as readCsvText() reads its text.
CsvReadResult readCsvFile(const std::string& path, CsvData& out);

} // namespace kyrane
