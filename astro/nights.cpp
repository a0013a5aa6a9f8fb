#include "nights.h"

#include "night.h"
#include "timemodel.h"

#include <libnova/lunar.h>
#include <libnova/precession.h>
#include <libnova/solar.h>
#include <libnova/transform.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <limits>
#include <mutex>
#include <thread>

namespace kyrane {

namespace {

constexpr std::int64_t HundredthsPerHour = 360'000;
constexpr std::int64_t NoonHundredths = 12 * HundredthsPerHour;

std::int64_t floorDiv(std::int64_t a, std::int64_t b)
{
    const std::int64_t q = a / b;
    return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

// libnova keeps a cache of its last nutation in static variables, so its calls are made from
// one thread at a time.
std::mutex skyLock;

// The sun and the moon over a whole season from one site. An ephemeris node costs libnova a
// tenth of a millisecond per body, so a night's own hourly nodes would cost more than reading
// its file: here the nodes are a day apart, shared by all nights, and interpolated with a cubic
// through four of them (the moon's path bends by well under 0.01 degree in that span).
class SeasonSky {
public:
    SeasonSky(const Site& site, double start, double end)
        : m_site(site)
    {
        m_first = std::floor(start / Step) * Step - Step;
        const auto count = static_cast<std::size_t>(std::ceil((end - m_first) / Step)) + 3;
        for (std::size_t i = 0; i < count; ++i) {
            const double jd = julianDay(m_first + double(i) * Step);
            ln_equ_posn j2000 {};
            ln_equ_posn ofDate {};
            // Both bodies on the equator of the date, as the horizon is reckoned from it.
            ln_get_solar_equ_coords(jd, &j2000);
            ln_get_equ_prec(&j2000, jd, &ofDate);
            m_sun.push_back(ofDate);
            ln_get_lunar_equ_coords_prec(jd, &j2000, 1e-5);
            ln_get_equ_prec(&j2000, jd, &ofDate);
            m_moon.push_back(ofDate);
        }
    }

    double sunAltitude(double time) const { return altitude(m_sun, time); }
    double moonAltitude(double time) const { return altitude(m_moon, time); }

private:
    static constexpr double Step = 86400; // seconds between nodes

    static double julianDay(double unixSeconds) { return unixSeconds / 86400.0 + 2440587.5; }

    double altitude(const std::vector<ln_equ_posn>& nodes, double time) const
    {
        const double at = (time - m_first) / Step;
        const auto last = static_cast<std::ptrdiff_t>(nodes.size()) - 3;
        const std::ptrdiff_t i =
            std::clamp(static_cast<std::ptrdiff_t>(std::floor(at)), std::ptrdiff_t(1), last);
        const double x = at - double(i); // 0 at node i, 1 at node i + 1
        // Lagrange weights of nodes i-1, i, i+1, i+2.
        const double w[4] = { -x * (x - 1) * (x - 2) / 6, (x + 1) * (x - 1) * (x - 2) / 2,
            -(x + 1) * x * (x - 2) / 2, (x + 1) * x * (x - 1) / 6 };
        const double ra0 = nodes[std::size_t(i)].ra;
        double ra = 0, dec = 0;
        for (int k = 0; k < 4; ++k) {
            const ln_equ_posn& n = nodes[std::size_t(i - 1 + k)];
            double r = n.ra - ra0; // the same turn as node i
            r -= 360 * std::round(r / 360);
            ra += w[k] * r;
            dec += w[k] * n.dec;
        }
        ln_equ_posn position { ra0 + ra, dec };
        ln_lnlat_posn observer { m_site.longitude, m_site.latitude };
        ln_hrz_posn horizontal {};
        ln_get_hrz_from_equ(&position, &observer, julianDay(time), &horizontal);
        return horizontal.alt;
    }

    Site m_site;
    double m_first = 0; // time of node 0, seconds since the epoch
    std::vector<ln_equ_posn> m_sun;
    std::vector<ln_equ_posn> m_moon;
};

// Samples the sun and the moon every `stepSeconds` of local time from the evening's noon.
void sampleSky(Night& night, const SeasonSky& sky, const QTimeZone& zone, int stepSeconds)
{
    // Each sample is a local time turned back into UTC with the zone's offset there (asked
    // twice, so a sample just after a change of offset gets the new one).
    const double noonLocal = double(night.evening) * 86400.0 + 12 * 3600.0;
    const auto count = static_cast<std::size_t>(NightHours * 3600 / stepSeconds) + 1;
    ZoneOffsets offsets(zone);
    night.sunAltitude.resize(count);
    night.moonAltitude.resize(count);
    for (std::size_t k = 0; k < count; ++k) {
        const double local = noonLocal + double(k) * stepSeconds;
        const double guess = local - offsets.offsetAt(local - night.startOffset);
        const double t = local - offsets.offsetAt(guess);
        night.sunAltitude[k] = float(sky.sunAltitude(t));
        night.moonAltitude[k] = float(sky.moonAltitude(t));
    }
}

// Adds the sun and the moon to every dated night with a position, one season ephemeris per
// site.
void addSky(std::vector<Night>& nights, const StationBook& book, int stepSeconds)
{
    std::vector<std::size_t> order;
    for (std::size_t i = 0; i < nights.size(); ++i)
        if (nights[i].dated && nights[i].hasSite)
            order.push_back(i);
    const auto key = [&](std::size_t i) {
        return std::make_pair(nights[i].site.latitude, nights[i].site.longitude);
    };
    std::sort(
        order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return key(a) < key(b); });
    const std::lock_guard<std::mutex> lock(skyLock);
    for (std::size_t from = 0; from < order.size();) {
        std::size_t to = from;
        double first = 1e300, last = -1e300;
        while (to < order.size() && key(order[to]) == key(order[from])) {
            first = std::min(first, double(nights[order[to]].evening) * 86400.0 - 86400);
            last = std::max(last, double(nights[order[to]].evening) * 86400.0 + 2 * 86400);
            ++to;
        }
        const SeasonSky sky(nights[order[from]].site, first, last);
        for (std::size_t k = from; k < to; ++k) {
            Night& night = nights[order[k]];
            sampleSky(night, sky, stationZone(book.stationFor(night.identity)), stepSeconds);
        }
        from = to;
    }
}

// The k-th smallest of `values` (k from 0), `largest` being the largest of them, by radix
// selection: a histogram of the top 12 bits finds the bucket that holds it, a histogram of the
// next 12 bits of that bucket's values the value itself (for values below 2^24). A few passes
// over a night's values, cheaper than a selection that reorders them all.
std::uint32_t kthSmallest(
    const std::vector<std::uint32_t>& values, std::size_t k, std::uint32_t largest)
{
    constexpr int Bits = 12;
    constexpr std::uint32_t Mask = (1u << Bits) - 1;
    std::array<std::uint32_t, 1u << Bits> counts;
    const auto pick = [&](std::size_t& rank) {
        std::uint32_t bucket = 0;
        while (rank >= counts[bucket])
            rank -= counts[bucket++];
        return bucket;
    };
    const int width = std::bit_width(largest);
    const int shift = width > Bits ? width - Bits : 0;
    counts.fill(0);
    for (const std::uint32_t v : values)
        ++counts[v >> shift];
    const std::uint32_t top = pick(k);
    if (shift == 0)
        return top;
    const int shift2 = shift > Bits ? shift - Bits : 0;
    counts.fill(0);
    for (const std::uint32_t v : values)
        if ((v >> shift) == top)
            ++counts[(v >> shift2) & Mask];
    const std::uint32_t next = pick(k);
    const std::uint32_t prefix = (top << shift) | (next << shift2);
    if (shift2 == 0)
        return prefix;
    // Values of 2^24 and more: the rest of the bits by ordering the few left.
    std::vector<std::uint32_t> in;
    for (const std::uint32_t v : values)
        if ((v >> shift2) == (prefix >> shift2))
            in.push_back(v);
    const auto nth = in.begin() + std::ptrdiff_t(k);
    std::nth_element(in.begin(), nth, in.end());
    return *nth;
}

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

std::optional<Night> nightWithout(
    const CsvSequence& sequence, const StationBook& book, const NightsOptions& options, bool sky)
{
    Night night;
    const Station station = book.stationFor(identityOf(sequence.idLine));
    night.identity = station.identity;
    const QTimeZone zone = stationZone(station);
    night.zone = zone.id().toStdString();
    const HeaderClock header = parseHeaderClock(sequence.dateLine, sequence.timeLine);
    night.dated = header.hasDate;
    if (header.hasDate)
        night.zeroPoint = station.zeroPointOn(header.day);

    const std::size_t count = std::min(sequence.timeStamps.size(), sequence.values.size());
    const int binSeconds = std::max(options.binSeconds, 1);
    const std::int64_t binHundredths = std::int64_t(binSeconds) * 100;
    night.bins.resize(std::size_t(NightHours * 3600) / std::size_t(binSeconds));
    const auto binCount = std::int64_t(night.bins.size());

    ZoneOffsets offsets(zone);
    StampClock clock(header);
    std::vector<std::uint32_t> values;
    values.reserve(count);
    std::int64_t noonLocal = 0; // local clock of the evening's noon, hundredths
    std::uint32_t smallest = 0xFFFFFFFF, largest = 0;
    for (std::size_t i = 0; i < count; ++i) {
        std::int64_t t = 0;
        if (!clock.next(sequence.timeStamps[i], t))
            continue;
        const int offset = offsets.offsetAt(double(t) / 100.0);
        const std::int64_t local = t + std::int64_t(offset) * 100;
        if (values.empty()) {
            // The first measure decides the night: readings from local noon to the next
            // local noon share the date of their evening.
            night.start = t;
            night.startOffset = offset;
            night.evening = floorDiv(local - NoonHundredths, HundredthsPerDay);
            noonLocal = night.evening * HundredthsPerDay + NoonHundredths;
        }
        night.end = t;
        night.endOffset = offset;
        const std::uint32_t v = sequence.values[i];
        values.push_back(v);
        smallest = std::min(smallest, v);
        largest = std::max(largest, v);
        const std::int64_t position = local - noonLocal;
        if (position < 0)
            continue;
        const std::int64_t b = position / binHundredths;
        if (b >= binCount)
            continue;
        NightBin& bin = night.bins[std::size_t(b)];
        const auto f = float(v);
        if (bin.count == 0) {
            bin.min = bin.max = f;
        } else {
            bin.min = std::min(bin.min, f);
            bin.max = std::max(bin.max, f);
        }
        bin.mean += f; // the sum until the end of the pass
        ++bin.count;
    }
    if (values.empty())
        return std::nullopt;
    for (NightBin& bin : night.bins)
        if (bin.count > 0)
            bin.mean /= float(bin.count);

    night.measures = values.size();
    const std::size_t mid = values.size() / 2;
    night.median = kthSmallest(values, mid, largest);
    if (values.size() % 2 == 0) // the mean of the two middle values
        night.median = (night.median + kthSmallest(values, mid - 1, largest)) / 2;
    night.darkest = smallest;
    night.msasMedian = night.msasOf(night.median);
    night.msasDarkest = night.msasOf(night.darkest);

    night.hasSite = station.siteFrom(sequence.latitudeLine, sequence.longitudeLine, night.site);
    if (sky && night.dated && night.hasSite) {
        std::vector<Night> one(1, std::move(night));
        addSky(one, book, std::max(options.skyStepSeconds, 60));
        return std::move(one.front());
    }
    return night;
}

} // namespace

std::optional<Night> nightOf(
    const CsvSequence& sequence, const StationBook& book, const NightsOptions& options)
{
    return nightWithout(sequence, book, options, options.sky);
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
        std::vector<Night> nights;
        std::vector<NightsProblem> problems;
    };
    std::vector<Outcome> outcomes(files.size());
    std::atomic<std::size_t> nextFile { 0 };
    // Each worker takes the next file, reads it whole, keeps its nights and lets the measures go:
    // at most one file's data per core is in memory at a time.
    const auto work = [&] {
        CsvData data;
        for (std::size_t f = nextFile++; f < files.size(); f = nextFile++) {
            Outcome& out = outcomes[f];
            data.sequences.clear();
            const CsvReadResult read = readCsvFile(files[f], data);
            if (!read.ok()) {
                out.problems.push_back({ files[f], read.error }); // names the line
                continue;
            }
            for (std::size_t s = 0; s < data.sequences.size(); ++s) {
                std::optional<Night> night = nightWithout(data.sequences[s], book, options, false);
                if (!night) {
                    out.problems.push_back({ files[f],
                        "Sequence " + std::to_string(s + 1) + " has no measure with a time" });
                    continue;
                }
                night->file = files[f];
                night->sequence = int(s) + 1;
                out.nights.push_back(std::move(*night));
            }
        }
    };
    unsigned threads = options.threads ? options.threads : std::thread::hardware_concurrency();
    threads = std::clamp<unsigned>(threads, 1, unsigned(std::max<std::size_t>(files.size(), 1)));
    std::vector<std::thread> pool;
    for (unsigned i = 1; i < threads; ++i)
        pool.emplace_back(work);
    work();
    for (std::thread& t : pool)
        t.join();

    for (Outcome& out : outcomes) {
        std::move(out.nights.begin(), out.nights.end(), std::back_inserter(result.nights));
        std::move(out.problems.begin(), out.problems.end(), std::back_inserter(result.problems));
    }
    if (options.sky)
        addSky(result.nights, book, result.skyStepSeconds);
    return result;
}

HeatGrid heatGrid(
    const NightsResult& result, const std::vector<bool>& shown, double fromHour, double toHour)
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
    grid.days = int(last - first + 1);
    grid.msas = calibrated;
    const float nan = std::numeric_limits<float>::quiet_NaN();
    grid.cells.assign(std::size_t(grid.days) * std::size_t(grid.rows), nan);
    std::vector<std::uint8_t> layers(grid.cells.size(), 0); // nights already in a cell
    for (std::size_t i = 0; i < result.nights.size(); ++i) {
        if (!isShown(i))
            continue;
        const Night& night = result.nights[i];
        float* column =
            grid.cells.data() + std::size_t(night.evening - first) * std::size_t(grid.rows);
        std::uint8_t* layer = layers.data() + (column - grid.cells.data());
        for (int r = 0; r < grid.rows; ++r) {
            const NightBin& bin = night.bins[std::size_t(grid.firstBin + r)];
            if (bin.count == 0)
                continue;
            float v = bin.mean;
            if (grid.msas) {
                const std::optional<double> m = night.msasOf(bin.mean);
                if (!m)
                    continue;
                v = float(*m);
            }
            // A running mean over the nights of the same evening.
            const int n = layer[r];
            column[r] = n == 0 ? v : (column[r] * float(n) + v) / float(n + 1);
            if (n < 255)
                layer[r] = std::uint8_t(n + 1);
        }
    }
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
