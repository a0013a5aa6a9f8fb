#include "nights.h"

#include "night.h"
#include "timemodel.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <limits>
#include <map>
#include <thread>
#include <tuple>
#include <unordered_map>

#ifdef __GLIBC__
#include <malloc.h>
#endif

namespace kyrane {

namespace {

constexpr std::int64_t HundredthsPerHour = 360'000;
constexpr std::int64_t NoonHundredths = 12 * HundredthsPerHour;

std::int64_t floorDiv(std::int64_t a, std::int64_t b)
{
    const std::int64_t q = a / b;
    return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

// The sun and the moon every `stepSeconds` of local time from the evening's noon, read off the
// season's ephemeris.
NightSky sampleSky(const Night& night, Ephemeris& ephemeris, const QTimeZone& zone, int stepSeconds)
{
    // Each sample is a local time turned back into UTC with the zone's offset there (asked
    // twice, so a sample just after a change of offset gets the new one).
    const double noonLocal = double(night.evening) * 86400.0 + 12 * 3600.0;
    const auto count = static_cast<std::size_t>(NightHours * 3600 / stepSeconds) + 1;
    const SkyTrack sky(night.site, noonLocal - 86400, noonLocal + 2 * 86400, &ephemeris);
    ZoneOffsets offsets(zone);
    NightSky out;
    out.sunAltitude.resize(count);
    out.moonAltitude.resize(count);
    for (std::size_t k = 0; k < count; ++k) {
        const double local = noonLocal + double(k) * stepSeconds;
        const double guess = local - offsets.offsetAt(local - night.startOffset);
        const double t = local - offsets.offsetAt(guess);
        double sun = 0, moon = 0;
        sky.altitudes(t, sun, moon);
        out.sunAltitude[k] = float(sun);
        out.moonAltitude[k] = float(moon);
    }
    return out;
}

// The skies of the nights one reader meets: one per evening, site and zone, shared by every
// night of them (a file of a thousand short sequences of one evening samples the sky once), on
// one season ephemeris.
class NightSkies {
public:
    NightSkies(const StationBook& book, int stepSeconds)
        : m_book(book)
        , m_step(stepSeconds)
    {
    }

    void add(Night& night)
    {
        if (!night.dated || !night.hasSite)
            return;
        auto zone = m_zones.find(night.identity);
        if (zone == m_zones.end())
            zone = m_zones.emplace(night.identity, stationZone(m_book.stationFor(night.identity)))
                       .first;
        const Key key { night.evening, night.site.latitude, night.site.longitude,
            zone->second.id().toStdString() };
        std::shared_ptr<const NightSky>& shared = m_skies[key];
        if (!shared)
            shared = std::make_shared<const NightSky>(
                sampleSky(night, m_season.hourly(), zone->second, m_step));
        night.sky = shared;
    }

    SkyWork work() const { return { m_skies.size(), m_season.computed() }; }

private:
    using Key = std::tuple<std::int64_t, double, double, std::string>;
    const StationBook& m_book;
    int m_step;
    SeasonEphemeris m_season { ChartMoonStep, ChartSunStep };
    std::map<Key, std::shared_ptr<const NightSky>> m_skies;
    std::map<std::string, QTimeZone> m_zones; // by identity: a QTimeZone costs a file read
};

} // namespace

SkyWork addSky(std::deque<Night>& nights, const StationBook& book, int stepSeconds)
{
    NightSkies skies(book, stepSeconds);
    for (Night& night : nights)
        skies.add(night);
    return skies.work();
}

namespace {

bool isCsvName(const std::filesystem::path& p)
{
    std::string ext = p.extension().string();
    std::transform(
        ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return ext == ".csv";
}

} // namespace

std::optional<double> Night::msasOf(double raw) const
{
    double m = 0;
    if (zeroPoint && skyBrightness(*zeroPoint, raw, m))
        return m;
    return std::nullopt;
}

std::optional<double> Night::zeroPointOfBin(int index) const
{
    std::optional<double> zp = zeroPoint;
    for (const ZeroPointChange& change : zeroPointChanges)
        if (index >= change.bin)
            zp = change.value;
    return zp;
}

std::optional<double> Night::msasOfBin(int index, double raw) const
{
    const std::optional<double> zp = zeroPointChanges.empty() ? zeroPoint : zeroPointOfBin(index);
    double m = 0;
    if (zp && skyBrightness(*zp, raw, m))
        return m;
    return std::nullopt;
}

double Night::measureInterval(int binSeconds) const
{
    return interval > 0 ? double(interval) : intervalOfBins(bins.data(), bins.size(), binSeconds);
}

double intervalOfBins(const NightBin* bins, std::size_t count, int binSeconds)
{
    // Each bin with data and the next one say how long its measures took between them: a
    // minute of 60 measures 1 s each, a lone measure with four empty bins after it 5 bins. The
    // median holds against the ends of a night, a bin that took two measures of a jittering
    // clock and the one before a hole.
    std::vector<double> spans;
    std::size_t previous = count;
    for (std::size_t b = 0; b < count; ++b) {
        if (bins[b].count == 0)
            continue;
        if (previous < count)
            spans.push_back(double(b - previous) * binSeconds / double(bins[previous].count));
        previous = b;
    }
    if (spans.empty())
        return 0;
    const auto middle = spans.begin() + std::ptrdiff_t((spans.size() - 1) / 2);
    std::nth_element(spans.begin(), middle, spans.end());
    return *middle;
}

void onEveryCore(std::size_t tasks, unsigned threads, const std::function<void()>& work)
{
    if (threads == 0)
        threads = std::thread::hardware_concurrency();
    threads = std::clamp<unsigned>(threads, 1, unsigned(std::max<std::size_t>(tasks, 1)));
    std::vector<std::thread> pool;
    for (unsigned i = 1; i < threads; ++i)
        pool.emplace_back(work);
    work();
    for (std::thread& t : pool)
        t.join();
}

std::vector<std::string> csvFilesOf(
    const std::vector<std::string>& paths, std::vector<NightsProblem>& problems)
{
    namespace fs = std::filesystem;
    std::vector<std::string> files;
    for (const std::string& path : paths) {
        std::error_code ec;
        if (fs::is_directory(path, ec)) {
            std::vector<std::string> found;
            fs::directory_iterator it(path, ec);
            for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
                std::error_code kind;
                if (isCsvName(it->path()) && !it->is_directory(kind))
                    found.push_back(it->path().string());
            }
            if (ec)
                problems.push_back({ path, "Cannot list the folder: " + ec.message() });
            std::sort(found.begin(), found.end());
            files.insert(files.end(), found.begin(), found.end());
        } else if (fs::exists(path, ec)) {
            files.push_back(path);
        } else {
            problems.push_back({ path, "No such file or folder" });
        }
    }
    return files;
}

namespace {

// What one worker reuses from a sequence to the next: a file of a million one-measure
// sequences must not pay, for each, a station copy, a time zone read from disk, a zone
// transition looked up or a whole night of bins allocated and cleared.
struct NightMaker {
    const StationBook& book;
    int binSeconds;
    bool figures; // the median and the darkest value, and every bin's extremes (NightsKeep::All)
    std::string identity; // of the station below; the first sequence always looks it up
    bool known = false;
    Station station;
    QTimeZone zone;
    std::optional<ZoneOffsets> offsets;
    std::vector<NightBin> scratch; // a whole night of bins, empty between two sequences
    std::vector<std::uint32_t> values;
    std::vector<double> msas; // per measure, only for a night whose zero point changes
    std::optional<NightSkies> skies; // when the skies are sampled as the nights are read

    NightMaker(const StationBook& b, const NightsOptions& options, bool withSky = false)
        : book(b)
        , binSeconds(std::max(options.binSeconds, 1))
        , figures(options.keep == NightsKeep::All)
        , scratch(std::size_t(NightHours * 3600) / std::size_t(binSeconds))
    {
        if (withSky)
            skies.emplace(b, std::max(options.skyStepSeconds, 60));
    }

    std::optional<Night> make(const CsvSequence& sequence);
};

std::optional<Night> NightMaker::make(const CsvSequence& sequence)
{
    const std::string id = identityOf(sequence.idLine);
    if (!known || id != identity) {
        identity = id;
        known = true;
        station = book.stationFor(id);
        zone = stationZone(station);
        offsets.emplace(zone);
    }
    Night night;
    night.identity = station.identity;
    const HeaderClock header = parseHeaderClock(sequence.dateLine, sequence.timeLine);
    night.dated = header.hasDate;
    // The zero point in force at each measure's own time: a night may cross the UTC midnight
    // from which the station's profile gives a new one. It holds for a whole UTC day, so it is
    // looked up again only when a measure leaves the day of the last lookup.
    ZeroPointClock zeroPoints(station);
    bool zeroPointKnown = false;
    std::optional<double> lastZeroPoint;
    std::optional<double> zp;
    std::int64_t zpFrom = 1, zpUntil = 0; // zp holds on [zpFrom, zpUntil); empty at first
    std::int64_t darkestInstant = 0;
    msas.clear();

    const std::size_t count = std::min(sequence.timeStamps.size(), sequence.values.size());
    const std::int64_t binHundredths = std::int64_t(binSeconds) * 100;
    const auto binCount = std::int64_t(scratch.size());
    std::int64_t firstBin = binCount, lastBin = -1; // the bins touched

    StampClock clock(header);
    values.clear();
    std::size_t timed = 0; // measures with a time so far
    std::int64_t noonLocal = 0; // local clock of the evening's noon, hundredths
    std::uint32_t smallest = 0xFFFFFFFF;
    // Kept in locals along the loop, not in the night: the compiler cannot tell its fields from
    // what the loop writes and would store them at every measure.
    std::int64_t start = 0, end = 0;
    int startOffset = 0, endOffset = 0;
    const std::uint32_t* const stamps = sequence.timeStamps.data();
    const std::uint32_t* const readings = sequence.values.data();
    // The bin of the last measure and the positions it spans: the next measure, a few seconds
    // on, mostly falls in it, and needs no division.
    std::int64_t b = -1, binFrom = 1, binUntil = 0;
    // The scratch's bin b, when b is within the night, and its figures so far, kept in
    // registers while the measures fall in it (one sum held in memory would make every measure
    // wait for the previous one's store) and stored back when they leave it.
    NightBin* current = nullptr;
    NightBin held;
    bool severalZeroPoints = false; // night.zeroPointChanges holds one
    for (std::size_t i = 0; i < count; ++i) {
        std::int64_t t = 0;
        if (!clock.next(stamps[i], t))
            continue;
        const int offset = offsets->offsetAtInstant(t);
        const std::int64_t local = t + std::int64_t(offset) * 100;
        if (timed++ == 0) {
            // The first measure decides the night: readings from local noon to the next
            // local noon share the date of their evening.
            startOffset = endOffset = offset;
            start = end = t;
            night.evening = floorDiv(local - NoonHundredths, HundredthsPerDay);
            noonLocal = night.evening * HundredthsPerDay + NoonHundredths;
        }
        // The span covered: a clock set back may end the sequence before its first measure.
        if (t < start) {
            start = t;
            startOffset = offset;
        }
        if (t >= end) {
            end = t;
            endOffset = offset;
        }
        const std::uint32_t v = readings[i];
        if (figures)
            values.push_back(v);
        if (v < smallest) {
            darkestInstant = t;
            smallest = v;
        }
        const std::int64_t position = local - noonLocal;
        if (position < binFrom || position >= binUntil) {
            if (current)
                *current = held;
            current = nullptr;
            if (position < 0) {
                b = -1;
                binFrom = std::numeric_limits<std::int64_t>::min();
                binUntil = 0;
            } else {
                b = position / binHundredths;
                binFrom = b * binHundredths;
                binUntil = binFrom + binHundredths;
                if (b < binCount) {
                    current = &scratch[std::size_t(b)];
                    held = *current;
                    firstBin = std::min(firstBin, b);
                    lastBin = std::max(lastBin, b);
                }
            }
        }
        if (header.hasDate) {
            // The zero point changes only where it is looked up again.
            if (t < zpFrom || t >= zpUntil) {
                zp = zeroPoints.at(t);
                zpFrom = floorDiv(t, HundredthsPerDay) * HundredthsPerDay;
                zpUntil = zpFrom + HundredthsPerDay;
                if (!zeroPointKnown) {
                    night.zeroPoint = lastZeroPoint = zp;
                    zeroPointKnown = true;
                } else if (zp != lastZeroPoint) {
                    if (!severalZeroPoints) // the figures so far, with the first
                        for (std::size_t k = 0; k + 1 < values.size(); ++k)
                            msas.push_back(night.msasOf(values[k]).value_or(NAN));
                    lastZeroPoint = zp;
                    night.zeroPointChanges.push_back({ int(std::max<std::int64_t>(b, 0)), zp });
                    severalZeroPoints = true;
                }
            }
            if (figures && severalZeroPoints) {
                double m = 0;
                msas.push_back(zp && skyBrightness(*zp, v, m) ? m : NAN);
            }
        }
        if (!current)
            continue;
        const auto f = float(v);
        if (figures) { // the heat map alone reads only the means
            if (held.count == 0) {
                held.min = held.max = f;
            } else {
                held.min = std::min(held.min, f);
                held.max = std::max(held.max, f);
            }
        }
        held.mean += f; // the sum until the end of the pass
        ++held.count;
    }
    if (current)
        *current = held;
    night.start = start;
    night.end = end;
    night.startOffset = startOffset;
    night.endOffset = endOffset;
    if (lastBin >= firstBin) {
        // Only the bins from the first to the last with data are kept, and the scratch is left
        // empty for the next sequence.
        night.firstBin = int(firstBin);
        const auto from = scratch.begin() + firstBin, to = scratch.begin() + lastBin + 1;
        night.interval = float(intervalOfBins(&*from, std::size_t(to - from), binSeconds));
        if (figures) {
            night.bins.assign(from, to);
            for (NightBin& bin : night.bins)
                if (bin.count > 0)
                    bin.mean /= float(bin.count);
        } else {
            night.means.reserve(std::size_t(to - from));
            for (auto bin = from; bin != to; ++bin)
                night.means.push_back(bin->count > 0 ? bin->mean / float(bin->count) : NAN);
        }
        std::fill(from, to, NightBin {});
    }
    if (timed == 0)
        return std::nullopt;

    night.measures = timed;
    night.darkest = smallest;
    night.hasSite = station.siteFrom(sequence.latitudeLine, sequence.longitudeLine, night.site);
    if (skies)
        skies->add(night);
    if (!figures)
        return night;
    night.median = rawOrder(values).stats().median;
    if (night.zeroPointChanges.empty()) {
        night.msasMedian = night.msasOf(night.median);
        night.msasDarkest = night.msasOf(night.darkest);
    } else {
        // Figures of several zero points: the median of the measures' own figures (those that
        // have one), and the darkest measure's own.
        const std::optional<double> darkestZp = ZeroPointClock(station).at(darkestInstant);
        double m = 0;
        if (darkestZp && skyBrightness(*darkestZp, night.darkest, m))
            night.msasDarkest = m;
        msas.erase(std::remove_if(msas.begin(), msas.end(), [](double x) { return std::isnan(x); }),
            msas.end());
        if (!msas.empty()) {
            const std::size_t half = msas.size() / 2;
            std::nth_element(msas.begin(), msas.begin() + std::ptrdiff_t(half), msas.end());
            double median = msas[half];
            if (msas.size() % 2 == 0)
                median = (median +
                             *std::max_element(msas.begin(), msas.begin() + std::ptrdiff_t(half))) /
                    2;
            night.msasMedian = median;
        }
    }
    return night;
}

// Nights of one file, handed by the reader one sequence at a time.
class FileNights : public CsvSequenceSink {
public:
    FileNights(NightMaker& maker, std::shared_ptr<const std::string> path)
        : m_maker(maker)
        , m_path(std::move(path))
    {
    }

    void sequence(CsvSequence& sequence, std::size_t number) override
    {
        std::optional<Night> night = m_maker.make(sequence);
        if (!night) {
            problems.push_back(
                { *m_path, "Sequence " + std::to_string(number) + " has no measure with a time" });
            return;
        }
        night->path = m_path;
        night->sequence = int(number);
        nights.push_back(std::move(*night));
    }

    // A deque: a million nights grow without being moved, and leave it one block at a time.
    std::deque<Night> nights;
    std::vector<NightsProblem> problems;

private:
    NightMaker& m_maker;
    std::shared_ptr<const std::string> m_path;
};

} // namespace

const std::string& Night::file() const
{
    static const std::string none;
    return path ? *path : none;
}

std::optional<Night> nightOf(
    const CsvSequence& sequence, const StationBook& book, const NightsOptions& options)
{
    NightMaker maker(book, options, options.sky);
    return maker.make(sequence);
}

NightsResult readNights(
    const std::vector<std::string>& paths, const StationBook& book, const NightsOptions& options)
{
    NightsResult result;
    result.binSeconds = std::max(options.binSeconds, 1);
    result.skyStepSeconds = std::max(options.skyStepSeconds, 60);
    const std::vector<std::string> files = csvFilesOf(paths, result.problems);
    result.files = files.size();

    struct Outcome {
        std::deque<Night> nights;
        std::vector<NightsProblem> problems;
    };
    std::vector<Outcome> outcomes(files.size());
    std::atomic<std::size_t> nextFile { 0 };
    // Each worker takes the next file and reads it a sequence at a time, keeping its nights
    // and letting the measures go: at most one sequence's data per core is in memory at a time.
    // Each samples the skies of its nights as it makes them, on a season ephemeris of its own.
    std::vector<SkyWork> skyWork(
        std::max(options.threads ? options.threads : std::thread::hardware_concurrency(), 1u));
    std::atomic<unsigned> nextWorker { 0 };
    const auto work = [&] {
        NightMaker maker(book, options, options.sky);
        SkyWork& spent = skyWork[nextWorker++ % skyWork.size()];
        for (std::size_t f = nextFile++; f < files.size(); f = nextFile++) {
            Outcome& out = outcomes[f];
            FileNights each(maker, std::make_shared<const std::string>(files[f]));
            const CsvReadResult read = readCsvFileEach(files[f], each);
            if (!read.ok()) {
                // A file that cannot be read gives no night, as when it was read whole first.
                out.problems.push_back({ files[f], read.error }); // names the line
                continue;
            }
            out.nights = std::move(each.nights);
            out.problems = std::move(each.problems);
        }
        if (maker.skies)
            spent = maker.skies->work();
    };
    onEveryCore(files.size(), options.threads, work);

    for (Outcome& out : outcomes) {
        if (result.nights.empty()) {
            result.nights = std::move(out.nights);
            out.nights.clear();
        }
        // Block by block: what leaves one deque is freed as the other grows.
        while (!out.nights.empty()) {
            result.nights.push_back(std::move(out.nights.front()));
            out.nights.pop_front();
        }
        std::move(out.problems.begin(), out.problems.end(), std::back_inserter(result.problems));
    }
    for (const SkyWork& w : skyWork) {
        result.sky.skies += w.skies;
        result.sky.nodes += w.nodes;
    }
    // The readers' measures were freed in their threads' own heaps, between the small blocks
    // the nights keep: without this, their pages stay with the process (a tenth of the peak
    // over many years).
    returnFreedMemory();
    return result;
}

void returnFreedMemory()
{
#ifdef __GLIBC__
    malloc_trim(0);
#endif
}

HeatGrid heatGrid(const NightsResult& result, const std::vector<bool>& shown, double fromHour,
    double toHour, int maxColumns)
{
    HeatGrid grid;
    grid.binSeconds = result.binSeconds;
    const auto isShown = [&](std::size_t i) {
        return result.nights[i].dated && (shown.empty() || (i < shown.size() && shown[i]));
    };
    std::int64_t first = std::numeric_limits<std::int64_t>::max();
    std::int64_t last = std::numeric_limits<std::int64_t>::min();
    bool calibrated = true;
    for (std::size_t i = 0; i < result.nights.size(); ++i) {
        if (!isShown(i))
            continue;
        first = std::min(first, result.nights[i].evening);
        last = std::max(last, result.nights[i].evening);
        calibrated = calibrated && result.nights[i].zeroPoint.has_value();
    }
    const int bins = result.binCount();
    grid.firstBin = std::clamp(int(std::floor(fromHour * 3600 / grid.binSeconds)), 0, bins);
    const int endBin =
        std::clamp(int(std::ceil(toHour * 3600 / grid.binSeconds)), grid.firstBin, bins);
    grid.rows = endBin - grid.firstBin;
    if (first > last)
        return grid;
    grid.firstDay = first;
    // Two nights centuries apart are two columns of data: the grid follows the span of dates
    // up to maxColumns columns, then a column holds several evenings.
    const std::int64_t columns = std::clamp(maxColumns, 1, MaxHeatColumns);
    const std::int64_t span = last - first + 1;
    grid.daysPerColumn = int((span + columns - 1) / columns);
    grid.days = int(grid.columnOf(last) + 1);
    grid.msas = calibrated;
    const float nan = std::numeric_limits<float>::quiet_NaN();
    grid.cells.assign(std::size_t(grid.days) * std::size_t(grid.rows), nan);
    std::vector<std::uint8_t> layers(grid.cells.size(), 0); // nights already in a cell
    // The nights of each block of columns, in their order: the blocks are filled on every core
    // (a logarithm a bin in mag/arcsec^2 makes the grid of many years worth it), each cell by
    // its nights in the same order as on one core, so the same to the bit.
    constexpr int BlockColumns = 64;
    std::vector<std::vector<std::size_t>> blocks(
        std::size_t((grid.days + BlockColumns - 1) / BlockColumns));
    for (std::size_t i = 0; i < result.nights.size(); ++i)
        if (isShown(i))
            blocks[std::size_t(grid.columnOf(result.nights[i].evening) / BlockColumns)].push_back(
                i);
    // A bin of the night with data and its value (NaN: its measures give no figure).
    struct Measured {
        int bin;
        float value;
    };
    const auto fill = [&](const Night& night, std::vector<Measured>& measured) {
        float* column =
            grid.cells.data() + std::size_t(grid.columnOf(night.evening)) * std::size_t(grid.rows);
        std::uint8_t* layer = layers.data() + (column - grid.cells.data());
        // A running mean over the nights of the same evening.
        const auto put = [&](int bin, float v) {
            const int r = bin - grid.firstBin;
            if (r < 0 || r >= grid.rows || std::isnan(v))
                return;
            const int n = layer[r];
            column[r] = n == 0 ? v : (column[r] * float(n) + v) / float(n + 1);
            if (n < 255)
                layer[r] = std::uint8_t(n + 1);
        };
        // Every bin the night has data in, those beyond the grid's rows included: their
        // measures may cover its first or last rows.
        measured.clear();
        const int kept = int(night.binsKept());
        for (int k = 0; k < kept; ++k) {
            const int bin = night.firstBin + k;
            const float mean = night.meanOf(bin);
            if (std::isnan(mean))
                continue;
            float v = mean;
            if (grid.msas) {
                const std::optional<double> m = night.msasOfBin(bin, mean);
                v = m ? float(*m) : std::numeric_limits<float>::quiet_NaN();
            }
            measured.push_back({ bin, v });
        }
        // A measure covers the bins up to half an interval on each side of it, and the whole of
        // a stretch without measures shorter than a hole, up to halfway to the next measure
        // (the earlier one takes the middle bin). A night of a measure a second or a minute
        // leaves no bin between two with data to cover.
        const double interval = night.measureInterval(grid.binSeconds);
        const double reach = interval / (2.0 * grid.binSeconds); // bins
        const double hole = HoleIntervals * interval / grid.binSeconds; // bins
        for (std::size_t i = 0; i < measured.size(); ++i) {
            const Measured& m = measured[i];
            put(m.bin, m.value);
            const bool afterHole = i == 0 || m.bin - measured[i - 1].bin > hole;
            for (int d = 1; afterHole && d < reach; ++d)
                put(m.bin - d, m.value);
            if (i + 1 < measured.size() && measured[i + 1].bin - m.bin <= hole) {
                const Measured& next = measured[i + 1];
                for (int b = m.bin + 1; b < next.bin; ++b)
                    put(b, b - m.bin <= next.bin - b ? m.value : next.value);
            } else {
                for (int d = 1; d < reach; ++d)
                    put(m.bin + d, m.value);
            }
        }
    };
    std::atomic<std::size_t> next { 0 };
    const auto work = [&] {
        std::vector<Measured> measured;
        for (std::size_t b = next++; b < blocks.size(); b = next++)
            for (const std::size_t i : blocks[b])
                fill(result.nights[i], measured);
    };
    // A few nights are not worth a thread.
    onEveryCore(blocks.size(), result.nights.size() < 64 ? 1 : 0, work);
    return grid;
}

std::optional<double> crossingHour(
    const std::vector<float>& samples, double stepHours, double level, bool falling)
{
    for (std::size_t i = 1; i < samples.size(); ++i) {
        const double a0 = samples[i - 1] - level;
        const double a1 = samples[i] - level;
        if (falling ? (a0 > 0 && a1 <= 0) : (a0 <= 0 && a1 > 0))
            return (double(i - 1) + a0 / (a0 - a1)) * stepHours;
    }
    return std::nullopt;
}

std::vector<std::pair<double, double>> spansAbove(
    const std::vector<float>& samples, double stepHours, double level)
{
    std::vector<std::pair<double, double>> spans;
    if (samples.empty())
        return spans;
    bool above = samples[0] > level;
    double from = 0;
    for (std::size_t i = 1; i < samples.size(); ++i) {
        const bool now = samples[i] > level;
        if (now == above)
            continue;
        const double a0 = samples[i - 1] - level;
        const double a1 = samples[i] - level;
        const double at = (double(i - 1) + a0 / (a0 - a1)) * stepHours;
        if (above)
            spans.emplace_back(from, at);
        from = at;
        above = now;
    }
    if (above)
        spans.emplace_back(from, double(samples.size() - 1) * stepHours);
    return spans;
}

std::string timeOfNightText(double hours)
{
    const auto minutes = static_cast<long>(std::lround(hours * 60));
    const long clock = ((12 * 60 + minutes) % 1440 + 1440) % 1440;
    char text[8];
    std::snprintf(text, sizeof text, "%02ld:%02ld", clock / 60, clock % 60);
    return text;
}

} // namespace kyrane
