#include "archiveimport.h"

#include "exportformat.h"
#include "night.h"
#include "nights.h"
#include "timemodel.h"

#include <QFile>
#include <QFileInfo>
#include <cstring>

namespace kyrane {

namespace {

// The text after "Name : " of a header line; empty when there is none.
std::string_view headerValue(std::string_view line)
{
    const auto colon = line.find(':');
    if (colon == std::string_view::npos)
        return {};
    line.remove_prefix(colon + 1);
    while (!line.empty() && line.front() == ' ')
        line.remove_prefix(1);
    while (!line.empty() && line.back() == ' ')
        line.remove_suffix(1);
    return line;
}

// Whether the stamps of `sequence` went back to 0 at midnight: the instants keep the order of the
// night either way, and the stamps are written back the way the photometer counted them.
bool stampsWrapped(const CsvSequence& sequence, const NightView& view)
{
    const std::int64_t dayStart = view.clock.day * HundredthsPerDay;
    for (std::size_t i = 0; i < view.instants.size(); ++i) {
        if (view.instants[i] == NoInstant)
            continue;
        if (std::int64_t(sequence.timeStamps[i]) != view.instants[i] - dayStart)
            return true;
    }
    return false;
}

// Archives one sequence; false when the archive failed (`error` set). A sequence that cannot be
// archived is a problem of its file.
bool importSequence(ArchiveStore& store, const CsvSequence& sequence, int number,
    const std::string& file, const StationBook& book, ImportSummary& summary, std::string& error)
{
    const std::string where = file + ": sequence " + std::to_string(number);
    const std::string written = identityOf(sequence.idLine);
    const std::string identity = canonicalIdentity(written);
    if (identity.empty()) {
        summary.problems.push_back({ where, "no identity: not archived" });
        return true;
    }
    const NightView view = nightViewOf(sequence, book);
    if (!view.clock.hasDate) {
        summary.problems.push_back({ where, "no date in its header: not archived" });
        return true;
    }
    if (view.timed == 0)
        return true; // a header with no timed measure after it holds nothing to archive
    // A night already archived whole: a second import of its file costs a look-up, not a write.
    bool archived = false;
    ArchiveResult known =
        store.hasNight(identity, view.first * 10, view.last * 10, view.timed, archived);
    if (!known.ok()) {
        error = where + ": " + known.error;
        return false;
    }
    if (archived) {
        summary.readings += view.timed;
        ++summary.sequences;
        return true;
    }
    // Only its bounds and evening: the night figures below take the sky from the view.
    NightsOptions boundsOnly;
    boundsOnly.sky = false;
    const std::optional<Night> night = nightOf(sequence, book, boundsOnly);
    if (!night) {
        // A header with no timed measure after it holds nothing to archive.
        return true;
    }

    StationRecord station;
    station.identity = identity;
    station.name = written;
    station.site = view.station.site;
    station.altitude = view.station.altitude;
    station.zone = view.station.timeZone;
    if (view.hasSite) {
        station.latitude = view.site.latitude;
        station.longitude = view.site.longitude;
    }
    ArchiveResult result = store.putStation(station);
    if (result.ok() && !view.station.zeroPoints.empty()) {
        std::vector<ArchiveZeroPoint> points;
        for (const ZeroPoint& z : view.station.zeroPoints)
            points.push_back({ z.from, z.value });
        result = store.putZeroPoints(identity, points);
    }

    std::vector<Reading> readings;
    readings.reserve(view.timed);
    for (std::size_t i = 0; i < view.instants.size(); ++i)
        if (view.instants[i] != NoInstant)
            readings.push_back({ view.instants[i] * 10, sequence.values[i] });
    // A live recording's header carries no position: the stream has none.
    const ReadingSource source =
        headerValue(sequence.latitudeLine).empty() ? ReadingSource::Live : ReadingSource::Night;
    WriteCount count;
    if (result.ok())
        result = store.addReadings(identity, readings, source, count);
    summary.readings += readings.size();
    summary.added += count.added;
    if (!result.ok()) {
        // What was not offered is not counted as a duplicate.
        summary.readings -= readings.size() - count.offered;
        error = where + ": " + result.error;
        return false;
    }

    // The night goes in last: a night in the archive has all its readings there.
    const SequenceStats stats = sequenceStats(sequence, view);
    NightRecord record;
    record.identity = identity;
    record.start = night->start * 10;
    record.end = night->end * 10;
    record.evening = night->evening;
    record.measures = view.timed;
    record.idLine = sequence.idLine;
    record.dateLine = sequence.dateLine;
    record.timeLine = sequence.timeLine;
    record.latitudeLine = sequence.latitudeLine;
    record.longitudeLine = sequence.longitudeLine;
    record.stampsWrap = stampsWrapped(sequence, view);
    record.source = source;
    record.file = QFileInfo(QFile::decodeName(file.c_str())).fileName().toStdString();
    record.sequence = number;
    record.all = stats.all;
    record.hasSky = stats.hasSky;
    record.dark = stats.dark;
    bool added = false;
    result = store.putNight(record, added);
    if (!result.ok()) {
        error = where + ": " + result.error;
        return false;
    }
    summary.nightsAdded += added ? 1 : 0;
    ++summary.sequences;
    return true;
}

} // namespace

ImportSummary importCsvFiles(ArchiveStore& store, const std::vector<std::string>& paths,
    const StationBook& book, const ImportProgress& progress)
{
    ImportSummary summary;
    std::vector<NightsProblem> missing;
    const std::vector<std::string> files = csvFilesOf(paths, missing);
    for (const NightsProblem& p : missing)
        summary.problems.push_back({ p.file, p.error });
    for (std::size_t f = 0; f < files.size(); ++f) {
        CsvData data;
        const CsvReadResult read = readCsvFile(files[f], data);
        if (!read.ok()) {
            summary.problems.push_back({ files[f], read.error });
        } else {
            ++summary.files;
            for (std::size_t n = 0; n < data.sequences.size(); ++n)
                if (!importSequence(store, data.sequences[n], int(n) + 1, files[f], book, summary,
                        summary.error))
                    return summary;
        }
        if (progress)
            progress(f + 1, files.size());
    }
    return summary;
}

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
        std::int64_t stamp = r.utc / 10 - dayStart;
        if (night.stampsWrap)
            stamp %= HundredthsPerDay;
        s.timeStamps.push_back(std::uint32_t(stamp));
        s.values.push_back(r.raw);
    }
    return s;
}

void appendConverterText(const CsvSequence& sequence, std::string& out)
{
    for (const std::string* line : { &sequence.idLine, &sequence.dateLine, &sequence.timeLine,
             &sequence.latitudeLine, &sequence.longitudeLine })
        out.append(*line).append("\r\n");
    const std::size_t count = std::min(sequence.timeStamps.size(), sequence.values.size());
    out.reserve(out.size() + count * 18);
    char line[40];
    for (std::size_t i = 0; i < count; ++i) {
        const int n = std::snprintf(line, sizeof line, "%07u;%08u\r\n",
            unsigned(sequence.timeStamps[i]), unsigned(sequence.values[i]));
        out.append(line, std::size_t(n));
    }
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
        station.west = s.station.longitude && *s.station.longitude < 0;
        station.altitude = s.station.altitude;
        station.timeZone = s.station.zone;
        for (const ArchiveZeroPoint& z : s.zeroPoints)
            station.zeroPoints.push_back({ z.since, z.zp });
        book.put(station);
    }
    return book;
}

std::string nightFileName(const NightRecord& night)
{
    std::string name = idaFileName(night.start / 10, night.identity);
    name.replace(name.size() - 4, 4, ".csv");
    return name;
}

} // namespace kyrane
