#pragma once

#include "csvreader.h"
#include "stations.h"

#include <algorithm>
#include <cstdint>
#include <deque>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kyrane {

// A night runs from local noon of its evening to local noon of the next day. Its "time of night"
// is counted in hours from that noon: 6 is 18:00, 12 is midnight, 20 is 08:00 the next morning.
constexpr double NightHours = 24;

/// One bin of a night thinned to a fixed width of time of night: the raw values in it.
/// An empty bin has a count of 0 (and no figures).
struct NightBin {
    float min = 0;
    float max = 0;
    float mean = 0;
    std::uint32_t count = 0;
};

/// The sun's and the moon's altitudes (degrees) every skyStepSeconds of local time from the
/// local noon of an evening, over the whole night; shared by every night of that evening seen
/// from the same site in the same zone.
struct NightSky {
    std::vector<float> sunAltitude;
    std::vector<float> moonAltitude;
};

/// One sequence seen as a night, with only what the pictures and the table need: figures over
/// every measure, and the values thinned to bins of time of night. The full data stays in its
/// file and is read again when the night is opened. A few hundred bytes a night: a file of a
/// million one-measure sequences is a million nights.
struct Night {
    std::shared_ptr<const std::string> path; // as given (or as found in a folder); shared by
                                             // the nights of one file
    int sequence = 0; // from 1, within its file
    std::string identity;
    bool dated = false; // the header has a date: the evening and the sky are known
    std::int64_t evening = 0; // local date of the evening, days since 1970-01-01
    std::int64_t start = 0; // instants of the earliest and the latest measure (a clock set
    std::int64_t end = 0; //   back may end before it began), hundredths since 1970-01-01T00:00Z
    int startOffset = 0; // seconds from UTC to local time at the start and at the end
    int endOffset = 0;
    bool hasSite = false; // the header's position was read
    Site site;
    std::size_t measures = 0; // measures with a time (erased memory has none)
    double median = 0; // raw values over every timed measure
    double darkest = 0; // the smallest raw value: the darkest sky of the night
    std::optional<double> zeroPoint; // mag/arcsec^2: the first in force at a measure's time
    // Where the station's zero point changes during the night (at a UTC midnight named by its
    // profile): from bin `bin` on, `value` holds. Empty for a night of one zero point.
    struct ZeroPointChange {
        int bin = 0;
        std::optional<double> value;
    };
    std::vector<ZeroPointChange> zeroPointChanges;
    std::optional<double> msasMedian; // mag/arcsec^2 of the median and of the darkest value
    std::optional<double> msasDarkest;
    // The bins from firstBin (counted in binSeconds from local noon) to the last one with data:
    // a short night keeps a few, not a whole day's.
    int firstBin = 0;
    // The station's own interval between measures over this night (seconds), read from its
    // bins when it was made (intervalOfBins); 0 when unknown (fewer than two bins with data, or
    // a night made elsewhere: measureInterval() reads it from the bins then).
    float interval = 0;
    std::vector<NightBin> bins;
    // A night read for the heat map alone (NightsKeep::Means) keeps each bin's mean instead, from
    // firstBin on, NaN where a bin is empty: 4 bytes a minute rather than 16, and `bins` is empty.
    std::vector<float> means;
    std::shared_ptr<const NightSky> sky; // null when the position or the date is unknown

    /// The file's path.
    const std::string& file() const;
    /// Bin `index` (from local noon); an empty one where the night has no data.
    NightBin bin(int index) const
    {
        const auto i = std::size_t(index - firstBin);
        return index >= firstBin && i < bins.size() ? bins[i] : NightBin {};
    }
    /// The mean of bin `index` (from local noon), from `bins` or `means`; NaN where it is empty.
    float meanOf(int index) const
    {
        const auto i = std::size_t(index - firstBin);
        if (index < firstBin)
            return std::numeric_limits<float>::quiet_NaN();
        if (i < means.size())
            return means[i];
        return i < bins.size() && bins[i].count > 0 ? bins[i].mean
                                                    : std::numeric_limits<float>::quiet_NaN();
    }
    /// Bins kept, whichever way (`bins` or `means`).
    std::size_t binsKept() const { return std::max(bins.size(), means.size()); }
    /// The station's interval between measures over this night (seconds); 0 when unknown.
    double measureInterval(int binSeconds) const;
    /// Duration in hours from the earliest to the latest measure.
    double hours() const { return double(end - start) / 360000.0; }
    /// The figure in mag/arcsec^2 of `raw` with the night's first zero point, when calibrated.
    std::optional<double> msasOf(double raw) const;
    /// The zero point in force over bin `index` (from local noon).
    std::optional<double> zeroPointOfBin(int index) const;
    /// The figure in mag/arcsec^2 of `raw` in bin `index`, with the zero point in force then.
    std::optional<double> msasOfBin(int index, double raw) const;
};

/// A file that could not be read, or a sequence that gives no night, and why.
struct NightsProblem {
    std::string file;
    std::string error;
};

/// What a night keeps of its measures.
enum class NightsKeep {
    All, // the figures (median, darkest) and every bin's min, max, mean and count: the table and
         // the overlay need them
    Means, // the bins' means alone, and no figures: all the heat map draws, at a quarter of the
           // memory and without the median's passes over the measures
};

struct NightsOptions {
    int binSeconds = 60; // width of a bin: a heat map 840 pixels high shows a bin per pixel row
    NightsKeep keep = NightsKeep::All;
    int skyStepSeconds = 600; // between samples of the sun's and the moon's altitudes
    bool sky = true; // false: no altitudes sampled (sunAltitude and moonAltitude stay empty)
    unsigned threads = 0; // 0: one per core
};

/// What the skies cost: the skies sampled (one per evening, site and zone present) and the
/// ephemeris nodes they took (a few per evening, whatever the span of dates).
struct SkyWork {
    std::size_t skies = 0;
    std::size_t nodes = 0;
};

/// Every night found, in the order of the files and of their sequences.
struct NightsResult {
    // A deque: a million nights are never moved to grow, nor held twice on the way here.
    std::deque<Night> nights;
    std::vector<NightsProblem> problems; // files that could not be read, sequences without time
    int binSeconds = 60;
    int skyStepSeconds = 600;
    std::size_t files = 0; // files read
    SkyWork sky; // what the sun and the moon cost

    int binCount() const { return int(NightHours * 3600) / binSeconds; }
};

/// Runs `work` on `threads` threads at once (0: one per core), at most one per task and this
/// thread among them, and returns when all have returned. Each `work` takes tasks from a counter
/// of its own until none is left.
void onEveryCore(std::size_t tasks, unsigned threads, const std::function<void()>& work);

/// The CSV files named by `paths`: a file as it is, a folder by its "*.csv" files (any case of
/// the extension, not its sub-folders) in name order. A path that is neither is a problem.
std::vector<std::string> csvFilesOf(
    const std::vector<std::string>& paths, std::vector<NightsProblem>& problems);

/// The night of one sequence (`sequence` from 1), with the station's profile from `book`;
/// nullopt when no measure has a time.
std::optional<Night> nightOf(
    const CsvSequence& sequence, const StationBook& book, const NightsOptions& options = {});

/// Samples the sun and the moon (every `stepSeconds` of local time) for every dated night with a
/// position, one sky per evening, site and zone, shared by the nights of it.
SkyWork addSky(std::deque<Night>& nights, const StationBook& book, int stepSeconds);

/// Reads every CSV file of `paths` (see csvFilesOf) in parallel, one file per core at a time,
/// and keeps a night per sequence. Files that cannot be read are listed with their error; the
/// others still give their nights.
NightsResult readNights(const std::vector<std::string>& paths, const StationBook& book,
    const NightsOptions& options = {});

/// Gives the pages of the memory freed so far back to the system where the allocator keeps them
/// (glibc keeps what a thread freed in that thread's heap); nothing elsewhere.
void returnFreedMemory();

/// The interval between measures (seconds) that bins of `binSeconds` show: the median over the
/// bins with data of the time to the next one with data shared by the bin's measures (a minute
/// of 60 measures: 1 s; one measure every fifth bin: 5 bins). 0 with fewer than two such bins.
double intervalOfBins(const NightBin* bins, std::size_t count, int binSeconds);

/// A stretch of more than this many of a night's intervals without a measure is a hole in it:
/// "no data" on the heat map. A shorter one shows the measures on each side of it.
constexpr double HoleIntervals = 3;

/// The most columns a heat grid has: over a longer span of evenings, a column holds several.
constexpr int MaxHeatColumns = 4096;

/// The hourglass picture: one column per local date of the evening (or per daysPerColumn of
/// them over more than MaxHeatColumns days), one row per bin of time of night, each cell the
/// mean of its bin (raw, or mag/arcsec^2). A bin without a measure shows the measure that
/// covers it at the night's own cadence: the nearer of its two neighbours with data when they
/// are at most HoleIntervals apart, else the one within half an interval of it (the ends of a
/// night, the edges of a hole). NaN where there is no data.
struct HeatGrid {
    std::int64_t firstDay = 0; // date of column 0, days since 1970-01-01
    int days = 0; // columns
    int daysPerColumn = 1; // evenings of one column: its first is firstDay + column * this
    int firstBin = 0; // bin of row 0 (a bin counts binSeconds from local noon)
    int rows = 0;
    int binSeconds = 60;
    bool msas = false; // cells in mag/arcsec^2 rather than raw counts
    std::vector<float> cells; // days * rows, column after column: cells[day * rows + row]

    float at(int day, int row) const
    {
        return cells[std::size_t(day) * std::size_t(rows) + std::size_t(row)];
    }
    /// The column of an evening (days since 1970-01-01); may be outside the grid.
    std::int64_t columnOf(std::int64_t evening) const
    {
        const std::int64_t d = evening - firstDay;
        return (d >= 0 ? d : d - daysPerColumn + 1) / daysPerColumn;
    }
};

/// The grid of the nights `shown` (a flag per night; all when empty), over time of night
/// [fromHour, toHour). Undated nights have no column. The cells are in mag/arcsec^2 when every
/// shown dated night is calibrated. Two nights of one column share it (their means are
/// averaged). Its size follows the span of dates up to `maxColumns` columns (at most
/// MaxHeatColumns), never beyond.
HeatGrid heatGrid(const NightsResult& result, const std::vector<bool>& shown, double fromHour = 6,
    double toHour = 20, int maxColumns = MaxHeatColumns);

/// The time of night (hours from local noon) at which `samples` (taken every `stepHours` from
/// hour 0) first cross `level` going down (`falling`) or up, found by linear interpolation;
/// nullopt when they do not.
std::optional<double> crossingHour(
    const std::vector<float>& samples, double stepHours, double level, bool falling);

/// The spans of time of night (hours from local noon) during which `samples` are above `level`.
std::vector<std::pair<double, double>> spansAbove(
    const std::vector<float>& samples, double stepHours, double level);

/// "18:00" for a time of night in hours from local noon.
std::string timeOfNightText(double hours);

} // namespace kyrane
