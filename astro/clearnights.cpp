/*
 * Turns night files into the points and hourglass columns of a trend, and words the fitted trend
 * as text. Worker threads read the files, and a sink reduces every sequence to its clear-dark
 * figures, dates it by its evening and stores point and column together in its file's own slot.
 * The slots are joined once the workers are done, so the result follows the order of `files` and
 * not the threads' timing. Times are hundredths of a second since the epoch, shifted by the zone's
 * offset where a local date or hour is needed.
 */
#include "clearnights.h"

#include "csvreader.h"
#include "night.h"
#include "timemodel.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>

namespace kyrane {

namespace {

// Rounds down for negative `a` too, where `/` rounds towards zero: one hundredth before the epoch
// is day -1, not day 0. `b` must be positive.
std::int64_t floorDiv(std::int64_t a, std::int64_t b)
{
    return a >= 0 ? a / b : -((-a + b - 1) / b);
}

std::string fixedText(double v, int decimals)
{
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", decimals, v);
    return text;
}

// The nights of one file.
struct FileNights {
    // Filled in pairs with `hourglass`: the same index is the same night in both.
    std::vector<TrendPoint> points;
    std::vector<HourglassNight> hourglass;
    std::size_t nights = 0;
    std::size_t leftOut = 0;
    // Not empty when the file could not be read; the join tells a failed file by this.
    std::string error;
};

class TrendNights : public CsvSequenceSink {
public:
    TrendNights(const StationBook& book, NightViewCache& cache, FileNights& out)
        : m_book(book)
        , m_cache(cache)
        , m_out(out)
    {
    }
    void sequence(CsvSequence& sequence, std::size_t) override
    {
        const NightView view = nightViewOf(sequence, m_book, &m_cache);
        // The sky is also missing when the sequence spans more than MaxSkySpan; such sequences
        // count neither as read nor as left out. Two timed measures are the least that give a mean
        // interval.
        if (!view.sky || !view.zeroPoint || view.timed < 2)
            return;
        const SkyConditions conditions = skyConditionsOf(sequence, view, {}, true);
        SequenceStats s;
        addClearStats(sequence, view, conditions, s);
        // Counted before the point is tried, so `nights` stays the sum of the points and
        // `leftOut`.
        ++m_out.nights;
        ZoneOffsets offsets(view.zone);
        const std::optional<TrendPoint> point = trendPointOf(
            s.clearDark, s.clearDarkMedian, view.earliest, view.latest, view.timed, offsets);
        if (!point) {
            ++m_out.leftOut;
            return;
        }
        m_out.points.push_back(*point);
        m_out.hourglass.push_back(
            { point->evening, hourglassOf(view, conditions, point->evening, offsets) });
    }

private:
    const StationBook& m_book;
    NightViewCache& m_cache;
    FileNights& m_out;
};

} // namespace

std::optional<TrendPoint> trendPointOf(std::size_t clearDark,
    const std::optional<double>& clearDarkMedian, std::int64_t earliest, std::int64_t latest,
    std::size_t timed, ZoneOffsets& offsets)
{
    if (!clearDarkMedian || timed < 2)
        return std::nullopt;
    // The clear-dark time: the measures at the sequence's mean interval.
    const double interval = double(latest - earliest) / 100.0 / double(timed - 1);
    // 481 measures over 8 h are 60 s apart: 29 clear-dark ones make 1740 s, under the 1800 s
    // needed, while 30 make exactly 1800 s and pass.
    if (double(clearDark) * interval < MinimumClearDarkMinutes * 60)
        return std::nullopt;
    // Going back half a day puts the change of date at local noon: 02:00 on day 100 becomes 14:00
    // on day 99, the evening the night began.
    const std::int64_t local = earliest + std::int64_t(offsets.offsetAtInstant(earliest)) * 100;
    return TrendPoint { floorDiv(local - HundredthsPerDay / 2, HundredthsPerDay),
        *clearDarkMedian };
}

std::vector<float> hourglassOf(const NightView& view, const SkyConditions& conditions,
    std::int64_t evening, ZoneOffsets& offsets)
{
    // The clear-dark figures' mean in each bin of time of night.
    constexpr int Bins = HourglassBins;
    std::vector<double> sum(Bins, 0);
    std::vector<int> count(Bins, 0);
    // Local noon of the evening on the same shifted scale as `local` in trendPointOf(), not a UTC
    // instant; the offset is therefore added to `t` before subtracting.
    const std::int64_t noon = evening * HundredthsPerDay + HundredthsPerDay / 2;
    for (std::size_t i = 0; i < view.instants.size(); ++i) {
        if (view.instants[i] == NoInstant || !conditions.clearDark(i))
            continue;
        const std::int64_t t = view.instants[i];
        const double hour =
            double(t + std::int64_t(offsets.offsetAtInstant(t)) * 100 - noon) / 360000.0;
        // 23:10 is 11.17 h after noon, so 5.17 * 60 / 15 = 20.7 gives bin 20. Without the floor,
        // 17:50 (-0.67) would be cut to 0 and fall in the first bin.
        const int bin = int(std::floor((hour - HourglassFromHour) * 60 / HourglassBinMinutes));
        if (bin < 0 || bin >= Bins)
            continue;
        sum[std::size_t(bin)] += conditions.msas[i];
        ++count[std::size_t(bin)];
    }
    std::vector<float> bins(Bins, std::nanf(""));
    for (int b = 0; b < Bins; ++b)
        if (count[std::size_t(b)] > 0)
            bins[std::size_t(b)] = float(sum[std::size_t(b)] / double(count[std::size_t(b)]));
    return bins;
}

std::string trendReport(const ClearNights& nights, const Trend& t, const TrendSettings& settings)
{
    const std::vector<TrendPoint>& points = nights.points;
    std::string text = "nights: " + std::to_string(nights.nights) + " read, " +
        std::to_string(points.size()) + " with at least " + fixedText(MinimumClearDarkMinutes, 0) +
        " minutes of clear-dark sky, " + std::to_string(nights.leftOut) + " left out\n";
    if (!points.empty()) {
        // The points come in file order, which need not be by date, so both ends are searched for.
        std::int64_t first = points.front().evening, last = first;
        for (const TrendPoint& p : points) {
            first = std::min(first, p.evening);
            last = std::max(last, p.evening);
        }
        text += "span: " + isoDay(first) + " to " + isoDay(last) + " (" + fixedText(t.years, 2) +
            " years, " + std::to_string(t.nights) + " evenings)\n";
    }
    if (!t.ok())
        return text + "no trend: " + t.refusal + "\n";
    text += "slope: " + fixedText(t.slope, 4) + " mag/arcsec^2 per year (95% interval " +
        fixedText(t.low, 4) + " to " + fixedText(t.high, 4) + ")\n";
    // The bounds swap places: the highest slope is the least brightening, so it gives the lower
    // end.
    text += "brightening: " + fixedText(brighteningPercent(t.slope), 2) +
        " % per year (95% interval " + fixedText(brighteningPercent(t.high), 2) + " to " +
        fixedText(brighteningPercent(t.low), 2) +
        "); positive: the sky grows brighter, its mag/arcsec^2 fall\n";
    text += "annual cycle removed (mag/arcsec^2, nights):";
    static const char* const Months[] = { "Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug",
        "Sep", "Oct", "Nov", "Dec" };
    for (std::size_t m = 0; m < 12; ++m)
        text += std::string(" ") + Months[m] + " " + fixedText(t.monthOffsets[m], 2) + " (" +
            std::to_string(t.monthNights[m]) + ")";
    text += "\ninterval: " + std::to_string(settings.resamples) + " bootstrap resamples of " +
        std::to_string(std::min(t.nights, settings.resampleNights)) +
        " nights (m out of n, scaled to all), seed " + std::to_string(settings.seed) + "\n";
    return text;
}

ClearNights readClearNights(const std::vector<std::string>& files, const StationBook& book)
{
    // The nights joined in file order.
    std::vector<FileNights> perFile(files.size());
    std::atomic<std::size_t> next { 0 };
    onEveryCore(files.size(), 0, [&] {
        NightViewCache cache;
        // The shared counter gives every index to one worker, so the slots need no lock. The cache
        // is the worker's own, since nightViewOf() changes it.
        for (std::size_t f = next++; f < files.size(); f = next++) {
            TrendNights sink(book, cache, perFile[f]);
            // Replaces the whole slot: nights gathered before the failure are dropped, and a file
            // counts entirely or not at all.
            if (const CsvReadResult r = readCsvFileEach(files[f], sink); !r.ok())
                perFile[f] = FileNights { {}, {}, 0, 0, r.error };
        }
    });
    ClearNights out;
    for (std::size_t f = 0; f < files.size(); ++f) {
        FileNights& n = perFile[f];
        if (!n.error.empty())
            out.problems.push_back({ files[f], n.error });
        out.points.insert(out.points.end(), n.points.begin(), n.points.end());
        std::move(n.hourglass.begin(), n.hourglass.end(), std::back_inserter(out.hourglass));
        out.nights += n.nights;
        out.leftOut += n.leftOut;
    }
    return out;
}

} // namespace kyrane
