#include "archivenights.h"

#include "archiveimport.h"
#include "exportformat.h"
#include "identity.h"
#include "night.h"
#include "nightsequence.h"
#include "text.h"
#include "timemodel.h"

#include <future>

#include <algorithm>
#include <cmath>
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

namespace {

// Hands each night of `nights` (by station, then start) to `visit` with its readings, a block
// of nights a query.
ArchiveResult visitNights(ArchiveStore& store, const std::vector<NightRecord>& nights,
    const ArchivedNightVisit& visit, std::uint64_t blockReadings)
{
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
        const ArchiveResult r =
            store.readings(nights[first].identity, nights[first].start, end, block);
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

// Nights made from their rows as the nights maker makes them from their readings: the row keeps
// the span, the evening, the count, the median and the smallest value, and the bins; the
// station's profile gives the rest (its identity, zone offsets, site and zero point), as it
// does to the maker. Each station's profile and zone are looked up once for its run of rows.
class RowNights {
public:
    explicit RowNights(const StationBook& book)
        : m_book(book)
    {
    }

    // The night of `row` (its bins moved into it), or nullopt when only its readings can give
    // it.
    std::optional<Night> make(NightRecord& row)
    {
        if (!row.hasBins || row.measures == 0)
            return std::nullopt;
        const std::string id = identityOf(row.idLine);
        if (!m_known || id != m_identity) {
            m_identity = id;
            m_known = true;
            m_station = m_book.stationFor(id);
            m_offsets.emplace(stationZone(m_station));
        }
        // Bins made in another zone start at another local noon.
        if (row.binsZone != m_station.timeZone)
            return std::nullopt;
        if (!parseHeaderClock(row.dateLine, row.timeLine).hasDate)
            return std::nullopt;
        Night n;
        n.start = row.start / 10;
        n.end = row.end / 10;
        // One zero point over every measure of the night, or each measure's own figure counts
        // in its median. A night spans a day or two: a longer span (a clock gone wrong) is left
        // to its readings.
        const std::int64_t firstDay = dayOfInstant(n.start), lastDay = dayOfInstant(n.end);
        if (lastDay - firstDay > 3 || !oneZeroPointOver(m_station.zeroPoints, firstDay, lastDay))
            return std::nullopt;
        n.zeroPoint = m_station.zeroPointOn(firstDay);
        n.identity = m_station.identity;
        n.dated = true;
        n.evening = row.evening;
        n.startOffset = m_offsets->offsetAt(double(n.start) / 100.0);
        n.endOffset = m_offsets->offsetAt(double(n.end) / 100.0);
        n.hasSite = m_station.siteFrom(row.latitudeLine, row.longitudeLine, n.site);
        n.measures = std::size_t(row.measures);
        n.median = row.all.median;
        n.darkest = row.all.min;
        n.msasMedian = n.msasOf(n.median);
        n.msasDarkest = n.msasOf(n.darkest);
        n.firstBin = row.firstBin;
        n.bins = std::move(row.bins);
        return n;
    }

private:
    const StationBook& m_book;
    std::string m_identity;
    bool m_known = false;
    Station m_station;
    std::optional<ZoneOffsets> m_offsets;
};

} // namespace

ArchiveResult forEachArchivedNight(ArchiveStore& store, const ArchiveNightsFilter& filter,
    const ArchivedNightVisit& visit, std::uint64_t blockReadings)
{
    std::vector<NightRecord> nights;
    const ArchiveResult r = store.nights(
        PhotometerIdentity(filter.station).canonical(), filter.fromDay, filter.toDay, nights);
    return r.ok() ? visitNights(store, nights, visit, blockReadings) : r;
}

ArchiveResult readArchivedNights(ArchiveStore& store, const ArchiveNightsFilter& filter,
    const NightsOptions& options, NightsResult& out, ArchivedNightsWork* work)
{
    out = NightsResult {};
    out.binSeconds = std::max(options.binSeconds, 1);
    out.skyStepSeconds = std::max(options.skyStepSeconds, 60);
    StationBook book;
    ArchiveResult r = archivedBook(store, book);
    if (!r.ok())
        return r;
    std::vector<NightRecord> rows;
    r = store.nights(
        PhotometerIdentity(filter.station).canonical(), filter.fromDay, filter.toDay, rows);
    if (!r.ok())
        return r;

    // The nights their rows give, in order, with a place kept for each of the others.
    std::map<std::string, std::shared_ptr<const std::string>> files;
    std::vector<NightRecord> fromReadings;
    std::vector<std::size_t> places; // of each of those in out.nights
    RowNights fromRows(book);
    for (NightRecord& row : rows) {
        std::shared_ptr<const std::string>& path = files[row.file];
        if (!path)
            path = std::make_shared<const std::string>(row.file);
        std::optional<Night> night;
        if (out.binSeconds == ArchivedBinSeconds)
            night = fromRows.make(row);
        if (!night) {
            places.push_back(out.nights.size());
            fromReadings.push_back(std::move(row));
            out.nights.emplace_back();
            continue;
        }
        night->path = path;
        night->sequence = row.sequence;
        out.nights.push_back(std::move(*night));
    }
    rows = {};
    out.files = files.size();
    if (work)
        *work = { out.nights.size() - fromReadings.size(), fromReadings.size() };

    // The others from their readings. The archive is read on this thread (its connection
    // belongs to it) while the nights of the block before are made on another: the two halves
    // of the work overlap, and at most two blocks of sequences are held at a time.
    NightsOptions each = options;
    each.sky = false; // sampled once for all the nights below, as for files
    struct Sequence {
        std::size_t index = 0; // in fromReadings
        CsvSequence data;
    };
    struct Made {
        std::vector<std::pair<std::size_t, Night>> nights;
        std::vector<std::size_t> none; // sequences without a timed measure
    };
    const auto make = [&book, each](std::vector<Sequence> batch) {
        Made made;
        for (Sequence& s : batch) {
            std::optional<Night> night = nightOf(s.data, book, each);
            s.data = {}; // its measures go as soon as its night is made
            if (night)
                made.nights.emplace_back(s.index, std::move(*night));
            else
                made.none.push_back(s.index);
        }
        return made;
    };
    std::vector<bool> left(out.nights.size(), false); // places of nights that did not come
    std::future<Made> making;
    const auto collect = [&] {
        if (!making.valid())
            return;
        Made made = making.get();
        for (auto& [index, night] : made.nights) {
            const NightRecord& n = fromReadings[index];
            night.path = files[n.file];
            night.sequence = n.sequence;
            out.nights[places[index]] = std::move(night);
        }
        for (const std::size_t index : made.none) {
            // An archived night has readings with a time: said if one has not.
            const NightRecord& n = fromReadings[index];
            out.problems.push_back({ n.file,
                "Sequence " + std::to_string(n.sequence) + " has no measure with a time" });
            left[places[index]] = true;
        }
    };
    std::vector<Sequence> batch;
    std::uint64_t batchReadings = 0;
    const auto hand = [&] {
        collect();
        making = std::async(std::launch::async, make, std::move(batch));
        batch.clear();
        batchReadings = 0;
    };
    std::size_t next = 0;
    r = visitNights(
        store, fromReadings,
        [&](const NightRecord&, CsvSequence& sequence) {
            batchReadings += sequence.values.size();
            batch.push_back({ next++, std::move(sequence) });
            if (batchReadings >= DefaultBlockReadings)
                hand();
            return true;
        },
        DefaultBlockReadings);
    if (!batch.empty())
        hand();
    collect();
    if (!r.ok())
        return r;
    if (!out.problems.empty()) {
        std::size_t at = 0;
        std::erase_if(out.nights, [&](const Night&) { return left[at++]; });
    }
    if (options.sky)
        out.sky = addSky(out.nights, book, out.skyStepSeconds);
    return {};
}

ArchiveResult readArchivedClearNights(ArchiveStore& store, const ArchiveNightsFilter& filter,
    ClearNights& out, ArchivedNightsWork* work)
{
    out = ClearNights {};
    StationBook book;
    ArchiveResult r = archivedBook(store, book);
    if (!r.ok())
        return r;
    std::vector<NightRecord> rows;
    r = store.nights(
        PhotometerIdentity(filter.station).canonical(), filter.fromDay, filter.toDay, rows, false);
    if (!r.ok())
        return r;
    // Each row's station (looked up once for its run of rows) and whether its figures hold.
    std::vector<Station> stations;
    std::vector<std::size_t> stationOf(rows.size());
    std::vector<std::size_t> stale; // rows whose figures are made again
    std::string lastId;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const std::string id = identityOf(rows[i].idLine);
        if (stations.empty() || id != lastId) {
            stations.push_back(book.stationFor(id));
            lastId = id;
        }
        stationOf[i] = stations.size() - 1;
        if (rows[i].clearBasis.empty() ||
            rows[i].clearBasis != clearBasisOf(stations.back(), rows[i]))
            stale.push_back(i);
    }
    if (work)
        *work = { rows.size() - stale.size(), stale.size() };
    // Those from their readings, a block of nights a query.
    if (!stale.empty()) {
        std::vector<NightRecord> again;
        again.reserve(stale.size());
        for (const std::size_t i : stale)
            again.push_back(rows[i]);
        std::size_t next = 0;
        NightViewCache cache;
        r = visitNights(
            store, again,
            [&](const NightRecord&, CsvSequence& sequence) {
                const std::size_t i = stale[next++];
                addClearOfSequence(rows[i], sequence, stations[stationOf[i]], cache);
                return true;
            },
            DefaultBlockReadings);
        if (!r.ok())
            return r;
    }
    // The points, as the files' nights give them.
    std::optional<ZoneOffsets> offsets;
    std::size_t offsetsOf = 0;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const NightRecord& row = rows[i];
        if (!row.hasClear || row.measures < 2)
            continue;
        ++out.nights;
        if (!offsets || offsetsOf != stationOf[i]) {
            offsets.emplace(stationZone(stations[stationOf[i]]));
            offsetsOf = stationOf[i];
        }
        const std::optional<TrendPoint> point = trendPointOf(std::size_t(row.clearDark),
            row.clearDarkMedian, row.start / 10, row.end / 10, std::size_t(row.measures), *offsets);
        if (!point) {
            ++out.leftOut;
            continue;
        }
        out.points.push_back(*point);
        HourglassNight column { point->evening, row.hourglass };
        column.bins.resize(std::size_t(HourglassBins), std::nanf(""));
        out.hourglass.push_back(std::move(column));
    }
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
        text += tableField(n.file) + ";" +
            statsRow(n.sequence, sequenceStats(sequence, nightViewOf(sequence, book, &cache)));
        return true;
    });
}

} // namespace kyrane
