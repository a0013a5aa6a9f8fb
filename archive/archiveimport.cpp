#include "archiveimport.h"

#include "exportformat.h"
#include "identity.h"
#include "night.h"
#include "nights.h"
#include "recordingreader.h"
#include "timemodel.h"

#include <QFile>
#include <QFileInfo>
#include <cstring>
#include <future>

namespace kyrane {

namespace {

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

// A file read and its sequences prepared; `error` when it could not be read.
struct PreparedFile {
    std::string error;
    std::vector<PreparedSequence> sequences;
};

} // namespace

PreparedSequence prepareSequence(const CsvSequence& sequence, int number, const std::string& file,
    const StationBook& book, NightViewCache* cache)
{
    PreparedSequence p;
    const std::string written = identityOf(sequence.idLine);
    p.identity = PhotometerIdentity(written).canonical();
    if (p.identity.empty()) {
        p.problem = "no identity: not archived";
        return p;
    }
    std::optional<NightViewCache> own;
    if (!cache)
        cache = &own.emplace();
    const NightView view = nightViewOf(sequence, book, cache);
    if (!view.clock.hasDate) {
        p.problem = "no date in its header: not archived";
        return p;
    }
    // Its bounds, evening and bins: the night figures below take the sky from the view.
    NightsOptions withoutSky;
    withoutSky.sky = false;
    withoutSky.binSeconds = ArchivedBinSeconds;
    std::optional<Night> night =
        view.timed > 0 ? nightOf(sequence, book, withoutSky) : std::nullopt;
    if (!night) {
        // A header with no timed measure after it holds nothing to archive.
        p.empty = true;
        return p;
    }
    p.timed = view.timed;
    p.first = view.first * 10;
    p.last = view.last * 10;

    p.station.identity = p.identity;
    p.station.name = written;
    p.station.site = view.station.site;
    p.station.altitude = view.station.altitude;
    p.station.zone = view.station.timeZone;
    if (view.hasSite) {
        p.station.latitude = view.site.latitude;
        p.station.longitude = view.site.longitude;
    }
    p.zeroPoints = view.station.zeroPoints;

    p.readings.reserve(view.timed);
    forEachTimedSample(sequence, [&](std::int64_t utcMs, std::uint32_t raw) {
        p.readings.push_back({ utcMs, raw });
    });
    // A live recording's header carries no position: the stream has none.
    p.source = headerFieldValue(sequence.latitudeLine).empty() ? ReadingSource::Live
                                                               : ReadingSource::Night;

    SkyConditions conditions;
    const SequenceStats stats = sequenceStats(sequence, view, {}, &conditions);
    NightRecord& record = p.record;
    record.identity = p.identity;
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
    record.source = p.source;
    record.file = QFileInfo(QFile::decodeName(file.c_str())).fileName().toStdString();
    record.sequence = number;
    record.all = stats.all;
    record.hasSky = stats.hasSky;
    record.dark = stats.dark;
    record.hasBins = true;
    record.binsZone = p.station.zone;
    record.firstBin = night->firstBin;
    record.bins = std::move(night->bins);
    setClearFigures(record, view, stats, conditions);
    return p;
}

namespace {

PreparedFile prepareFile(const std::string& file, const StationBook& book)
{
    PreparedFile prepared;
    CsvData data;
    const CsvReadResult read = readCsvFile(file, data);
    if (!read.ok()) {
        prepared.error = read.error;
        return prepared;
    }
    NightViewCache cache;
    for (std::size_t n = 0; n < data.sequences.size(); ++n)
        prepared.sequences.push_back(
            prepareSequence(data.sequences[n], int(n) + 1, file, book, &cache));
    return prepared;
}

// Archives one prepared sequence; false when the archive failed (`error` set). A sequence that
// cannot be archived is a problem of its file.
bool writeSequence(ArchiveStore& store, const PreparedSequence& p, int number,
    const std::string& file, ImportSummary& summary, std::string& error)
{
    const std::string where = file + ": sequence " + std::to_string(number);
    if (!p.problem.empty()) {
        summary.problems.push_back({ where, p.problem });
        return true;
    }
    if (p.empty)
        return true;
    // A night already archived whole: a second import of its file costs a look-up, not a write.
    bool archived = false;
    ArchiveResult known = store.hasNight(p.identity, p.first, p.last, p.timed, archived);
    if (!known.ok()) {
        error = where + ": " + known.error;
        return false;
    }
    if (archived) {
        summary.readings += p.timed;
        ++summary.sequences;
        return true;
    }

    ArchiveResult result = store.putStation(p.station);
    if (result.ok() && !p.zeroPoints.empty())
        result = store.putZeroPoints(p.identity, p.zeroPoints);
    // The night goes in with its last readings: a night in the archive has all its readings.
    WriteCount count;
    bool added = false;
    if (result.ok())
        result = store.addNight(p.record, p.readings, count, added);
    summary.readings += p.readings.size();
    summary.added += count.added;
    if (!result.ok()) {
        // What was not offered is not counted as a duplicate.
        summary.readings -= p.readings.size() - count.offered;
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
    // The next file is read and prepared on a second thread while this one is written: the
    // engine's work and the parsing, the sun and the moon overlap. At most two files are held.
    // Only that thread asks for the sky (libnova keeps static state).
    const auto prepare = [&](std::size_t f) {
        return std::async(std::launch::async, prepareFile, std::cref(files[f]), std::cref(book));
    };
    std::future<PreparedFile> next;
    if (!files.empty())
        next = prepare(0);
    for (std::size_t f = 0; f < files.size(); ++f) {
        const PreparedFile prepared = next.get();
        if (f + 1 < files.size())
            next = prepare(f + 1);
        if (!prepared.error.empty()) {
            summary.problems.push_back({ files[f], prepared.error });
        } else {
            ++summary.files;
            for (std::size_t n = 0; n < prepared.sequences.size(); ++n)
                if (!writeSequence(
                        store, prepared.sequences[n], int(n) + 1, files[f], summary, summary.error))
                    return summary; // the file being prepared is waited for by its future
        }
        if (progress)
            progress(f + 1, files.size());
    }
    return summary;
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

std::string nightFileName(const NightRecord& night)
{
    std::string name = idaFileName(night.start / 10, night.identity);
    name.replace(name.size() - 4, 4, ".csv");
    return name;
}

} // namespace kyrane
