#pragma once

#include "archivestore.h"
#include "csvreader.h"
#include "nightsequence.h"
#include "stations.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace kyrane {

/// A file, or a sequence of one, that was not archived, and why.
struct ImportProblem {
    std::string file;
    std::string error;
};

/// What an import did. `error` is set when the archive itself failed: the import stopped there,
/// and every batch committed before it stays (a rerun completes it).
struct ImportSummary {
    std::size_t files = 0; // files read
    std::size_t sequences = 0; // sequences archived (their readings all written)
    std::uint64_t readings = 0; // readings offered
    std::uint64_t added = 0; // readings the archive did not have
    std::uint64_t nightsAdded = 0;
    std::vector<ImportProblem> problems; // unreadable files and sequences left out
    std::string error;
    bool ok() const { return error.empty(); }
    std::uint64_t duplicates() const { return readings - added; }
};

/// One sequence made ready for the archive: all an import works out from its file before the
/// archive is asked anything.
struct PreparedSequence {
    std::string problem; // why it is not archived; empty when it is
    bool empty = false; // no timed measure: nothing to archive
    std::string identity; // canonical
    std::uint64_t timed = 0;
    std::int64_t first = 0; // ms of the first and last timed measure in file order
    std::int64_t last = 0;
    StationRecord station;
    std::vector<ZeroPoint> zeroPoints;
    std::vector<Reading> readings;
    ReadingSource source = ReadingSource::Night;
    NightRecord record;
};

/// Prepares sequence `number` (from 1) of `file` with its station's profile from `book`: its
/// readings, and its night with the figures of --stats. The sun and the moon are read off the
/// season's ephemeris of `cache` (one of its own when none is given), as --stats reads them.
PreparedSequence prepareSequence(const CsvSequence& sequence, int number, const std::string& file,
    const StationBook& book, NightViewCache* cache = nullptr);

/// Called after each file with the files done so far and how many there are.
using ImportProgress = std::function<void(std::size_t done, std::size_t total)>;

/// Imports the CSV files of `paths` (a folder: its "*.csv" files) in the converter's layout
/// (downloads and live recordings alike): the station from each header's identity and its
/// profile in `book`, every timed measure as a reading, each sequence as a night. A sequence
/// without an identity or a date is listed and left out, as is a file that cannot be read.
ImportSummary importCsvFiles(ArchiveStore& store, const std::vector<std::string>& paths,
    const StationBook& book, const ImportProgress& progress = {});

/// The text of `sequence` in the converter's layout (CR LF, stamps of 7 digits, or 8 from
/// 10000000, values of 8), appended to `out`.
void appendConverterText(const CsvSequence& sequence, std::string& out);

/// "YYYYMMDD_HHMMSS_<identity>.csv" of a night, from its first reading (UTC).
std::string nightFileName(const NightRecord& night);

} // namespace kyrane
