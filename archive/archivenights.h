#pragma once

#include "archivestore.h"
#include "clearnights.h"
#include "csvreader.h"
#include "nights.h"

#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kyrane {

/// Which nights of an archive to read.
struct ArchiveNightsFilter {
    std::string station; // identity as written ("0042" is station 42); empty: every station
    std::int64_t fromDay = std::numeric_limits<std::int32_t>::min(); // evenings, days since
    std::int64_t toDay = std::numeric_limits<std::int32_t>::max(); //   1970-01-01, both kept
};

/// The files the archive at `url` lives in (SQLite: its file, -wal and -shm; none on a
/// server): an output written beside it must not replace one of them.
std::vector<std::string> archiveFiles(std::string_view url);

/// Readings a query of forEachArchivedNight() brings at most by default: a block of a season's
/// nights, some 16 MB held at a time.
constexpr std::uint64_t DefaultBlockReadings = 1 << 20;

/// Called with each night and the sequence it was imported from; false stops the reading.
using ArchivedNightVisit = std::function<bool(const NightRecord& night, CsvSequence& sequence)>;

/// Hands each night of `filter` (by station, then start) to `visit` as the sequence it was
/// imported from. The readings are read a block of nights at a time, about a million readings a
/// query: neither a query per night nor a whole season in memory.
/// `blockReadings` bounds the readings of a block of nights, unless one night alone has more.
ArchiveResult forEachArchivedNight(ArchiveStore& store, const ArchiveNightsFilter& filter,
    const ArchivedNightVisit& visit, std::uint64_t blockReadings = DefaultBlockReadings);

/// Where readArchivedNights() found its nights.
struct ArchivedNightsWork {
    std::size_t fromRows = 0; // made from their rows: figures and bins, no reading read
    std::size_t fromReadings = 0; // made again from their readings
};

/// The nights of `filter` as readNights() gives those of the files they were imported from,
/// with the archive's station profiles, each file's name as its path and its place in that
/// file; `files` counts the files they came from. A night is made from its row (its figures
/// and bins: a year of a station is a few megabytes to read, not its 13 million readings)
/// unless the row cannot say it as the nights maker would: bins of another width or of a zone
/// the station no longer has, or a zero point of the station changing within its span (each
/// measure then has its own figure). Those nights go through the nights maker from their
/// readings. `work`, when given, counts each kind.
ArchiveResult readArchivedNights(ArchiveStore& store, const ArchiveNightsFilter& filter,
    const NightsOptions& options, NightsResult& out, ArchivedNightsWork* work = nullptr);

/// The clear-dark sky of the nights of `filter` as readClearNights() gives it for the files
/// they were imported from, with the archive's station profiles: from the nights' rows (their
/// clear figures and hourglass columns, a few hundred bytes a night), and from the readings of
/// the nights whose rows cannot say it (figures made with a profile the station no longer has,
/// or none at all). `work`, when given, counts each kind.
ArchiveResult readArchivedClearNights(ArchiveStore& store, const ArchiveNightsFilter& filter,
    ClearNights& out, ArchivedNightsWork* work = nullptr);

/// The statistics table of kyrane-export --stats over files, for the nights of `filter`: its
/// header led by "file;", then a row a night led by the name of the file it came from.
ArchiveResult archivedStatsText(
    ArchiveStore& store, const ArchiveNightsFilter& filter, std::string& text);

} // namespace kyrane
