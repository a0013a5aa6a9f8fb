#include "archivenights.h"

#include "archiveimport.h"
#include "exportformat.h"
#include "night.h"

#include <future>
#include <iterator>

#include <algorithm>
#include <map>
#include <memory>

namespace kyrane {

namespace {

// The archive's station profiles, as a stations file would give them.
ArchiveResult archivedBook(ArchiveStore& store, StationBook& book)
{
    std::vector<StationSummary> stations;
    const ArchiveResult r = store.profiles(stations);
    if (r.ok())
        book = stationBookOf(stations);
    return r;
}

} // namespace

std::vector<std::string> archiveFiles(std::string_view url)
{
    const ArchiveAddress address = parseArchiveUrl(url);
    if (!address.ok() || address.engine != ArchiveEngine::SQLite)
        return {};
    return { address.path, address.path + "-wal", address.path + "-shm" };
}

ArchiveResult forEachArchivedNight(ArchiveStore& store, const ArchiveNightsFilter& filter,
    const ArchivedNightVisit& visit, std::uint64_t blockReadings)
{
    std::vector<NightRecord> nights;
    ArchiveResult r =
        store.nights(canonicalIdentity(filter.station), filter.fromDay, filter.toDay, nights);
    if (!r.ok())
        return r;
    std::vector<Reading> block;
    std::vector<Reading> own;
    for (std::size_t first = 0; first < nights.size();) {
        // Nights of one station, in the order of their starts, up to blockReadings readings: one
        // query over the instants from the first's start to the latest end among them.
        std::size_t last = first + 1;
        std::uint64_t rows = nights[first].measures;
        std::int64_t end = nights[first].end;
        while (last < nights.size() && nights[last].identity == nights[first].identity &&
            rows + nights[last].measures <= blockReadings) {
            rows += nights[last].measures;
            end = std::max(end, nights[last].end);
            ++last;
        }
        r = store.readings(nights[first].identity, nights[first].start, end, block);
        if (!r.ok())
            return r;
        for (std::size_t i = first; i < last; ++i) {
            // Every reading of the station in the night's span, as a query of that span alone
            // would give: the block is in order of instant.
            const NightRecord& n = nights[i];
            const auto from = std::lower_bound(block.begin(), block.end(), n.start,
                [](const Reading& a, std::int64_t utc) { return a.utc < utc; });
            const auto to = std::upper_bound(from, block.end(), n.end,
                [](std::int64_t utc, const Reading& a) { return utc < a.utc; });
            own.assign(from, to);
            CsvSequence sequence = sequenceOf(n, own);
            if (!visit(n, sequence))
                return {};
        }
        first = last;
    }
    return {};
}

ArchiveResult readArchivedNights(ArchiveStore& store, const ArchiveNightsFilter& filter,
    const NightsOptions& options, NightsResult& out)
{
    out = NightsResult {};
    out.binSeconds = std::max(options.binSeconds, 1);
    out.skyStepSeconds = std::max(options.skyStepSeconds, 60);
    StationBook book;
    ArchiveResult r = archivedBook(store, book);
    if (!r.ok())
        return r;
    NightsOptions each = options;
    each.sky = false; // sampled once for all the nights below, as for files

    // The archive is read on this thread (its connection belongs to it) while the nights of the
    // block before are made on another: the two halves of the work overlap, and at most two
    // blocks of sequences are held at a time.
    struct Sequence {
        std::shared_ptr<const std::string> path;
        int number = 0;
        CsvSequence data;
    };
    struct Made {
        std::deque<Night> nights;
        std::vector<NightsProblem> problems;
    };
    const auto make = [&book, each](std::vector<Sequence> batch) {
        Made made;
        for (Sequence& s : batch) {
            std::optional<Night> night = nightOf(s.data, book, each);
            s.data = {}; // its measures go as soon as its night is made
            if (!night) { // an archived night has readings with a time: said if one has not
                made.problems.push_back({ *s.path,
                    "Sequence " + std::to_string(s.number) + " has no measure with a time" });
                continue;
            }
            night->path = s.path;
            night->sequence = s.number;
            made.nights.push_back(std::move(*night));
        }
        return made;
    };
    std::future<Made> making;
    const auto collect = [&] {
        if (!making.valid())
            return;
        Made made = making.get();
        std::move(made.nights.begin(), made.nights.end(), std::back_inserter(out.nights));
        std::move(made.problems.begin(), made.problems.end(), std::back_inserter(out.problems));
    };
    std::map<std::string, std::shared_ptr<const std::string>> files;
    std::vector<Sequence> batch;
    std::uint64_t batchReadings = 0;
    const auto hand = [&] {
        collect();
        making = std::async(std::launch::async, make, std::move(batch));
        batch.clear();
        batchReadings = 0;
    };
    r = forEachArchivedNight(store, filter, [&](const NightRecord& n, CsvSequence& sequence) {
        std::shared_ptr<const std::string>& path = files[n.file];
        if (!path)
            path = std::make_shared<const std::string>(n.file);
        batchReadings += sequence.values.size();
        batch.push_back({ path, n.sequence, std::move(sequence) });
        if (batchReadings >= DefaultBlockReadings)
            hand();
        return true;
    });
    if (!batch.empty())
        hand();
    collect();
    if (!r.ok())
        return r;
    out.files = files.size();
    if (options.sky)
        out.sky = addSky(out.nights, book, out.skyStepSeconds);
    return {};
}

ArchiveResult archivedStatsText(
    ArchiveStore& store, const ArchiveNightsFilter& filter, std::string& text)
{
    StationBook book;
    ArchiveResult r = archivedBook(store, book);
    if (!r.ok())
        return r;
    // The archive's own profiles: its figures are those kyrane-export gives for the files.
    text = "file;" + statsHeader();
    NightViewCache cache;
    return forEachArchivedNight(store, filter, [&](const NightRecord& n, CsvSequence& sequence) {
        // A field of its own, as kyrane-export writes it: a ";" would shift every column.
        std::string name = n.file;
        std::replace(name.begin(), name.end(), ';', '_');
        text += name + ";" +
            statsRow(n.sequence, sequenceStats(sequence, nightViewOf(sequence, book, &cache)));
        return true;
    });
}

} // namespace kyrane
