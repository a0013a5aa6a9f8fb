// kyrane-export --trend: the clear-dark sky of every night of the files, and its trend over the
// years.

#include "export_trend.h"

#include "cli.h"
#include "csvreader.h"
#include "filewriter.h"
#include "night.h"
#include "nights.h"
#include "sequencechart.h"
#include "text.h"
#include "timemodel.h"
#include "trendcharts.h"

#include <QApplication>
#include <QFile>
#include <QFileInfo>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <limits>
#include <string>
#include <vector>

namespace kyrane {

namespace {

constexpr cli::Program TrendProgram { "kyrane-export",
    "Usage: kyrane-export --trend FILE.csv|FOLDER... [--stations FILE] [--output PATH]\n"
    "                     [--png-trend OUT.png] [--png-hourglass OUT.png]\n"
    "The trend of the clear-dark sky (clear, sun below -18, moon below -10, no Milky Way\n"
    "overhead): one point per night, the median of its clear-dark measures in mag/arcsec^2,\n"
    "nights with under 30 minutes of them left out; the annual cycle taken out by month-of-year\n"
    "offsets; the Theil-Sen slope with a bootstrap 95% interval.\n" };

// Nights with less clear-dark sky than this give no point: a few clear minutes between clouds
// are not the night's sky.
constexpr double MinimumClearDarkMinutes = 30;

std::int64_t floorDiv(std::int64_t a, std::int64_t b)
{
    return a >= 0 ? a / b : -((-a + b - 1) / b);
}

// The nights of one file.
struct FileNights {
    std::vector<TrendPoint> points;
    std::vector<HourglassNight> hourglass;
    std::size_t nights = 0; // sequences with a date, a site and a zero point
    std::size_t leftOut = 0; // of them, too little clear-dark sky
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
        const SkyConditions conditions = skyConditionsOf(sequence, view);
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

std::string fixedText(double v, int decimals)
{
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", decimals, v);
    return text;
}

std::string dayString(std::int64_t day)
{
    int y = 0, m = 0, d = 0;
    civilFromDays(day, y, m, d);
    char text[16];
    std::snprintf(text, sizeof text, "%04d-%02d-%02d", y, m, d);
    return text;
}

// The report: what was read, and the slope or why there is none.
std::string trendText(const Trend& t, const std::vector<TrendPoint>& points, std::size_t nights,
    std::size_t leftOut, const TrendSettings& settings)
{
    std::string text = "nights: " + std::to_string(nights) + " read, " +
        std::to_string(points.size()) + " with at least " + fixedText(MinimumClearDarkMinutes, 0) +
        " minutes of clear-dark sky, " + std::to_string(leftOut) + " left out\n";
    if (!points.empty()) {
        std::int64_t first = points.front().evening, last = first;
        for (const TrendPoint& p : points) {
            first = std::min(first, p.evening);
            last = std::max(last, p.evening);
        }
        text += "span: " + dayString(first) + " to " + dayString(last) + " (" +
            fixedText(t.years, 2) + " years, " + std::to_string(t.nights) + " evenings)\n";
    }
    if (!t.ok())
        return text + "no trend: " + t.refusal + "\n";
    text += "slope: " + fixedText(t.slope, 4) + " mag/arcsec^2 per year (95% interval " +
        fixedText(t.low, 4) + " to " + fixedText(t.high, 4) + ")\n";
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

// The two pictures, drawn without a window; the error, or "".
std::string drawPictures(int argc, char** argv, const std::vector<TrendPoint>& points,
    const Trend& trend, const std::vector<HourglassNight>& nights, const std::string& trendPng,
    const std::string& hourglassPng, const std::vector<std::string>& inputs)
{
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    // The offscreen platform's notice about a missing runtime folder is no fault of the picture.
    qInstallMessageHandler([](QtMsgType type, const QMessageLogContext& context, const QString& m) {
        if (type != QtWarningMsg || !m.startsWith(QLatin1String("QStandardPaths: XDG_RUNTIME_DIR")))
            std::fprintf(stderr, "%s\n", qPrintable(qFormatLogMessage(type, context, m)));
    });
    QApplication app(argc, argv);
    QCoreApplication::setLibraryPaths({}); // the built-in PNG writer; no plugin scan
    constexpr int Width = 1200, Height = 600;
    const auto write = [&](QCustomPlot& plot, const std::string& path, const QString& title) {
        addImageTitle(&plot, title);
        const QString why = writeChartImage(plotImage(&plot, Width, Height), path, inputs);
        return why.isEmpty()
            ? std::string()
            : "Cannot write " + printableText(path, true) + ": " + why.toLocal8Bit().toStdString();
    };
    const QString span = trend.ok()
        ? QObject::tr("%1 nights, %2 mag/arcsec² a year: %3 % brighter a year (95%: %4 to %5)")
              .arg(trend.nights)
              .arg(trend.slope, 0, 'f', 4)
              .arg(brighteningPercent(trend.slope), 0, 'f', 2)
              .arg(brighteningPercent(trend.high), 0, 'f', 2)
              .arg(brighteningPercent(trend.low), 0, 'f', 2)
        : QObject::tr("%1 nights: no trend, %2")
              .arg(trend.nights)
              .arg(QString::fromStdString(trend.refusal));
    if (!trendPng.empty()) {
        QCustomPlot plot;
        plot.resize(Width, Height);
        drawTrend(&plot, points, trend);
        if (std::string why = write(plot, trendPng, span); !why.empty())
            return why;
    }
    if (!hourglassPng.empty()) {
        QCustomPlot plot;
        plot.resize(Width, Height);
        drawHourglass(&plot, nights);
        if (std::string why = write(
                plot, hourglassPng, QObject::tr("Clear-dark sky of %1 nights").arg(nights.size()));
            !why.empty())
            return why;
    }
    return {};
}

} // namespace

bool wantsTrend(int argc, char** argv)
{
    for (int i = 1; i < argc; ++i)
        if (std::string_view(argv[i]) == "--trend")
            return true;
    return false;
}

int exportTrend(int argc, char** argv)
{
    std::vector<std::string> paths;
    std::string stations, output, trendPng, hourglassPng;
    const auto refused = [](std::string_view option) {
        return [option](
                   std::string_view) { return std::string(option) + " does not apply to --trend"; };
    };
    const auto stop = cli::Parser(TrendProgram,
        {
            { "--trend", {}, [](std::string_view) { return std::string(); } },
            { "--stations", "a file name", cli::into(stations) },
            { "--output", "a path", cli::into(output) },
            { "--png-trend", "a file name", cli::into(trendPng) },
            { "--png-hourglass", "a file name", cli::into(hourglassPng) },
            { "--sequence", {}, refused("--sequence") },
            { "--format", {}, refused("--format") },
            { "--stats", {}, refused("--stats") },
            { "--sky", {}, refused("--sky") },
        })
                          .operands(cli::every(paths))
                          .parse(argc, argv);
    if (stop)
        return *stop;
    if (paths.empty())
        return TrendProgram.usageError("no CSV file or folder given");
    StationBook book;
    if (const StationsResult read = readNamedOrDefaultStations(stations, book); !read.ok())
        return TrendProgram.failed(read.error);
    std::vector<NightsProblem> problems;
    const std::vector<std::string> files = csvFilesOf(paths, problems);
    std::vector<std::string> inputs = files;
    if (!stations.empty())
        inputs.push_back(stations);
    for (const std::string* out : { &output, &trendPng, &hourglassPng })
        if (!out->empty())
            if (const WriteResult check = checkOutput(*out, inputs); !check.ok())
                return TrendProgram.failed(check.error);

    // The files in parallel, one per core at a time; the nights joined in file order.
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
    std::vector<TrendPoint> points;
    std::vector<HourglassNight> hourglass;
    std::size_t nights = 0, leftOut = 0;
    for (std::size_t f = 0; f < files.size(); ++f) {
        FileNights& n = perFile[f];
        if (!n.error.empty())
            problems.push_back({ files[f], n.error });
        points.insert(points.end(), n.points.begin(), n.points.end());
        std::move(n.hourglass.begin(), n.hourglass.end(), std::back_inserter(hourglass));
        nights += n.nights;
        leftOut += n.leftOut;
    }
    for (const NightsProblem& p : problems)
        std::fprintf(stderr, "kyrane-export: %s: %s\n", p.file.c_str(), p.error.c_str());

    const TrendSettings settings;
    const Trend trend = trendOf(points, settings);
    const std::string text = trendText(trend, points, nights, leftOut, settings);
    if (output.empty()) {
        if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size() ||
            std::fflush(stdout) != 0)
            return TrendProgram.failed("Cannot write to standard output");
    } else if (const WriteResult w = writeFileWhole(output, text, ExistingFile::Replace, inputs);
               !w.ok()) {
        return TrendProgram.failed(w.error);
    }
    if (!trendPng.empty() || !hourglassPng.empty()) {
        if (const std::string why =
                drawPictures(argc, argv, points, trend, hourglass, trendPng, hourglassPng, inputs);
            !why.empty())
            return TrendProgram.failed(why);
    }
    return problems.empty() ? 0 : 1;
}

} // namespace kyrane
