/*
 * Turns archived records into the input of the nights code and writes its results back into the
 * record. A night and its readings become a CsvSequence, station summaries a StationBook.
 * addBinsOfReadings() runs such a sequence through nightOf() for the bins; addClearOfSequence()
 * builds a view, derives conditions and stats from it and leaves the storing to setClearFigures(),
 * which also records the basis from clearBasisOf().
 */
#include "nightsequence.h"

#include "clearnights.h"
#include "nights.h"
#include "stations.h"
#include "timemodel.h"

#include <algorithm>
#include <cstdio>
#include <optional>

namespace kyrane {

CsvSequence sequenceOf(const NightRecord& night, const std::vector<Reading>& readings)
{
    CsvSequence s;
    s.idLine = night.idLine;
    s.dateLine = night.dateLine;
    s.timeLine = night.timeLine;
    s.latitudeLine = night.latitudeLine;
    s.longitudeLine = night.longitudeLine;
    const HeaderClock clock = parseHeaderClock(night.dateLine, night.timeLine);
    const std::int64_t dayStart = clock.day * HundredthsPerDay;
    s.timeStamps.reserve(readings.size());
    s.values.reserve(readings.size());
    for (const Reading& r : readings) {
        // Milliseconds become hundredths of a second since midnight of the header's day: for day
        // 1, a reading at 90,000,000 ms gives 9,000,000 - 8,640,000 = 360,000, one hour in.
        std::int64_t stamp = r.utc / 10 - dayStart;
        // A stamp 25 hours in, 9,000,000, wraps to 360,000; without the flag it keeps counting
        // past midnight.
        if (night.stampsWrap)
            stamp %= HundredthsPerDay;
        s.timeStamps.push_back(std::uint32_t(stamp));
        s.values.push_back(r.raw);
    }
    return s;
}

void addBinsOfReadings(
    NightRecord& night, const std::vector<Reading>& readings, const std::string& zone)
{
    // The profile holds identity and zone alone, and the sky is off, so the bins don't depend on
    // the station's site or zero points.
    Station station;
    station.identity = identityOf(night.idLine);
    station.timeZone = zone;
    StationBook book;
    book.put(station);
    NightsOptions options;
    options.sky = false;
    options.binSeconds = ArchivedBinSeconds;
    const std::optional<Night> made = nightOf(sequenceOf(night, readings), book, options);
    // Set even when nightOf() makes no night: the record then has an empty list of bins starting
    // at 0.
    night.hasBins = true;
    night.binsZone = zone;
    night.firstBin = made ? made->firstBin : 0;
    night.bins = made ? made->bins : std::vector<NightBin> {};
}

StationBook stationBookOf(const std::vector<StationSummary>& stations)
{
    StationBook book;
    for (const StationSummary& s : stations) {
        Station station;
        station.identity = s.station.identity;
        station.site = s.station.site;
        // The header's angles carry no sign: the archive's signed position gives the hemisphere.
        station.south = s.station.latitude && *s.station.latitude < 0;
        // Strictly below zero: a longitude of 0, or none, leaves the flag false, as with the
        // latitude.
        station.west = s.station.longitude && *s.station.longitude < 0;
        station.altitude = s.station.altitude;
        station.timeZone = s.station.zone;
        station.zeroPoints = s.zeroPoints;
        book.put(station);
    }
    return book;
}

std::string clearBasisOf(const Station& station, const NightRecord& night)
{
    // Exact figures: a basis is compared, never read back. A zero is written without its sign.
    const auto number = [](double v) {
        char text[32];
        // Seventeen significant digits tell any two different finite doubles apart, and adding 0.0
        // turns -0.0 into 0.0.
        std::snprintf(text, sizeof text, "%.17g", v + 0.0);
        return std::string(text);
    };
    const std::int64_t firstDay = dayOfInstant(night.start / 10);
    const std::int64_t lastDay = dayOfInstant(night.end / 10);
    const auto zeroPoint = [&](std::int64_t day) {
        const std::optional<double> zp = station.zeroPointOn(day);
        return zp ? number(*zp) : std::string("-");
    };
    std::string basis = "zp " + zeroPoint(firstDay);
    std::vector<std::int64_t> changes;
    // A change on the first day is already in the opening figure, and one after the last day has
    // no bearing. For a night over days 100 and 101, zero points from 90 and 101 give one change,
    // "from 101".
    for (const ZeroPoint& z : station.zeroPoints)
        if (z.from > firstDay && z.from <= lastDay)
            changes.push_back(z.from);
    // Sorted and without duplicates, so the order of the station's list doesn't alter the text.
    std::sort(changes.begin(), changes.end());
    changes.erase(std::unique(changes.begin(), changes.end()), changes.end());
    for (const std::int64_t day : changes)
        basis += " from " + std::to_string(day) + " " + zeroPoint(day);
    Site site;
    if (station.siteFrom(night.latitudeLine, night.longitudeLine, site))
        basis += "; site " + number(site.latitude) + " " + number(site.longitude) + " " +
            number(site.altitude);
    else
        basis += "; no site";
    return basis + "; zone " + station.timeZone;
}

void setClearFigures(NightRecord& night, const NightView& view, const SequenceStats& stats,
    const SkyConditions& conditions)
{
    // Recorded before the early return below, so a night without clear figures still says which
    // profile it was tried with.
    night.clearBasis = clearBasisOf(view.station, night);
    night.hasClear = stats.hasClear;
    night.nightMeasures = stats.nightMeasures;
    night.nightClear = stats.nightClear;
    night.clearDark = stats.clearDark;
    night.clearDarkMedian = stats.clearDarkMedian;
    night.clearDarkMode = stats.clearDarkMode;
    night.clearDarkest = stats.clearDarkest;
    // Emptied first: a record filled before must not keep its old column when there are no clear
    // figures or no trend point.
    night.hourglass.clear();
    if (!stats.hasClear)
        return;
    ZoneOffsets offsets(view.zone);
    if (const std::optional<TrendPoint> point = trendPointOf(stats.clearDark, stats.clearDarkMedian,
            view.earliest, view.latest, view.timed, offsets))
        night.hourglass = hourglassOf(view, conditions, point->evening, offsets);
}

void addClearOfSequence(
    NightRecord& night, const CsvSequence& sequence, const Station& station, NightViewCache& cache)
{
    StationBook book;
    book.put(station);
    const NightView view = nightViewOf(sequence, book, &cache);
    SkyConditions conditions;
    SequenceStats stats;
    // Without a zero point or a sky the stats stay as constructed, and setClearFigures() still
    // overwrites the night's earlier figures and basis.
    if (view.zeroPoint && view.sky) {
        conditions = skyConditionsOf(sequence, view, {}, true);
        addClearStats(sequence, view, conditions, stats);
    }
    setClearFigures(night, view, stats, conditions);
}

} // namespace kyrane
