#include "clearnights.h"

#include "csvreader.h"
#include "night.h"
#include "timemodel.h"

#include <atomic>
#include <cmath>

namespace kyrane {

namespace {

std::int64_t floorDiv(std::int64_t a, std::int64_t b)
{
    return a >= 0 ? a / b : -((-a + b - 1) / b);
}

// The nights of one file.
struct FileNights {
    std::vector<TrendPoint> points;
    std::vector<HourglassNight> hourglass;
    std::size_t nights = 0;
    std::size_t leftOut = 0;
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
        if (!view.sky || !view.zeroPoint || view.timed < 2)
            return;
        const SkyConditions conditions = skyConditionsOf(sequence, view, {}, true);
        SequenceStats s;
        addClearStats(sequence, view, conditions, s);
        ++m_out.nights;
        // The clear-dark time: the measures at the sequence's mean interval.
        const double interval =
            double(view.latest - view.earliest) / 100.0 / double(view.timed - 1);
        if (!s.clearDarkMedian || double(s.clearDark) * interval < MinimumClearDarkMinutes * 60) {
            ++m_out.leftOut;
            return;
        }
        ZoneOffsets offsets(view.zone);
        const std::int64_t local =
            view.earliest + std::int64_t(offsets.offsetAtInstant(view.earliest)) * 100;
        const std::int64_t evening = floorDiv(local - HundredthsPerDay / 2, HundredthsPerDay);
        m_out.points.push_back({ evening, *s.clearDarkMedian });
        // The hourglass: the clear-dark figures' mean in each bin of time of night.
        constexpr int Bins = HourglassBins;
        std::vector<double> sum(Bins, 0);
        std::vector<int> count(Bins, 0);
        const std::int64_t noon = evening * HundredthsPerDay + HundredthsPerDay / 2;
        for (std::size_t i = 0; i < view.instants.size(); ++i) {
            if (view.instants[i] == NoInstant || !conditions.clearDark(i))
                continue;
            const std::int64_t t = view.instants[i];
            const double hour =
                double(t + std::int64_t(offsets.offsetAtInstant(t)) * 100 - noon) / 360000.0;
            const int bin = int(std::floor((hour - HourglassFromHour) * 60 / HourglassBinMinutes));
            if (bin < 0 || bin >= Bins)
                continue;
            sum[std::size_t(bin)] += conditions.msas[i];
            ++count[std::size_t(bin)];
        }
        HourglassNight night { evening, std::vector<float>(Bins, std::nanf("")) };
        for (int b = 0; b < Bins; ++b)
            if (count[std::size_t(b)] > 0)
                night.bins[std::size_t(b)] =
                    float(sum[std::size_t(b)] / double(count[std::size_t(b)]));
        m_out.hourglass.push_back(std::move(night));
    }

private:
    const StationBook& m_book;
    NightViewCache& m_cache;
    FileNights& m_out;
};

} // namespace

ClearNights readClearNights(const std::vector<std::string>& files, const StationBook& book)
{
    // The nights joined in file order.
    std::vector<FileNights> perFile(files.size());
    std::atomic<std::size_t> next { 0 };
    onEveryCore(files.size(), 0, [&] {
        NightViewCache cache;
        for (std::size_t f = next++; f < files.size(); f = next++) {
            TrendNights sink(book, cache, perFile[f]);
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
