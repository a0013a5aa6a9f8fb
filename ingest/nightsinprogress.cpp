/*
 * Collects which measures of a recorded sequence have arrived and, once they form one unbroken run
 * up to the known total, builds its night from the readings the archive already holds, not from
 * the chunks. A chunk passes through add(), which merges it into its sequence's ranges;
 * storeComplete() later takes the finished sequences out and remembers them in a bounded list, by
 * which add() recognises replays. Idle sequences leave through expire(). Changes live in memory
 * under one dirty flag until save() writes them, and load() has to come first because it sets the
 * path.
 */
#include "nightsinprogress.h"

#include "archiveimport.h"
#include "archivestore.h"
#include "filewriter.h"
#include "payloads.h"
#include "timemodel.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <algorithm>

namespace kyrane {

namespace {

/// A sequence whose readings are all in the archive as the one recorded sequence they came
/// from: its header lines, and the stamps its readings' instants give on the header's date.
CsvSequence sequenceFromArchive(
    const RecordingHeader& h, const std::vector<Reading>& readings, std::string& problem)
{
    CsvSequence s;
    s.idLine = "Id : " + h.id;
    s.dateLine = "Date : " + h.date;
    s.timeLine = "Time : " + h.time;
    s.latitudeLine = "Latitude : " + h.latitude;
    s.longitudeLine = "Longitude : " + h.longitude;
    // Stamps count hundredths of a second from midnight of the header's date, while readings carry
    // milliseconds, hence the division by 10: a reading 3600250 ms after that midnight gets stamp
    // 360025.
    const std::int64_t dayStart = parseHeaderClock(s.dateLine, s.timeLine).day * HundredthsPerDay;
    s.timeStamps.reserve(readings.size());
    s.values.reserve(readings.size());
    for (const Reading& r : readings) {
        const std::int64_t stamp = r.utc / 10 - dayStart;
        // A reading before the header's midnight would wrap to a huge number in the 32-bit cast,
        // and values from ErasedStamp up are not accepted as stamps. The sequence returned here is
        // incomplete, so the caller has to look at the problem first.
        if (stamp < 0 || stamp >= ErasedStamp) {
            problem = "a reading lies outside its header's stamp range";
            return s;
        }
        s.timeStamps.push_back(std::uint32_t(stamp));
        s.values.push_back(r.raw);
    }
    return s;
}

} // namespace

void NightsInProgress::load(const std::string& path)
{
    m_path = path;
    QFile f(QFile::decodeName(path.c_str()));
    if (!f.open(QIODevice::ReadOnly))
        return;
    // Text that does not parse gives an empty array, so the loop does not run and nothing is
    // restored.
    for (const QJsonValue& v : QJsonDocument::fromJson(f.readAll()).array()) {
        const QJsonObject o = v.toObject();
        const Key key { o.value(QLatin1String("identity")).toString().toStdString(),
            o.value(QLatin1String("file")).toString().toStdString(),
            o.value(QLatin1String("sequence")).toInteger() };
        // One array holds both kinds of entry. Finished ones are appended in file order, which
        // keeps the oldest at the front for storeComplete() to drop.
        if (o.value(QLatin1String("done")).toBool()) {
            m_done.push_back({ key, o.value(QLatin1String("date")).toString().toStdString(),
                o.value(QLatin1String("time")).toString().toStdString() });
            continue;
        }
        const QJsonArray h = o.value(QLatin1String("header")).toArray();
        Progress p;
        std::string* fields[] = { &p.header.id, &p.header.date, &p.header.time, &p.header.latitude,
            &p.header.longitude };
        // The order of these five fields has to match the one save() writes; a shorter header
        // leaves the remaining fields empty.
        for (qsizetype i = 0; i < 5 && i < h.size(); ++i)
            *fields[i] = h[i].toString().toStdString();
        for (const QJsonValue& r : o.value(QLatin1String("ranges")).toArray())
            p.ranges.emplace_back(std::uint64_t(r.toArray()[0].toInteger()),
                std::uint64_t(r.toArray()[1].toInteger()));
        // Without a total the last chunk has not come yet, and complete() stays false.
        if (o.contains(QLatin1String("total")))
            p.total = std::uint64_t(o.value(QLatin1String("total")).toInteger());
        p.earliest = o.value(QLatin1String("earliest")).toInteger();
        p.latest = o.value(QLatin1String("latest")).toInteger();
        p.touchedMs = o.value(QLatin1String("touched")).toInteger();
        m_all[key] = std::move(p);
    }
}

bool NightsInProgress::add(const std::string& identity, const NightChunk& chunk, std::int64_t nowMs)
{
    const Key key { identity, chunk.file, std::int64_t(chunk.sequence) };
    // A replay has to leave before m_all is touched, or it would open a fresh entry for a night
    // already dealt with.
    if (std::find(m_done.begin(), m_done.end(), Done { key, chunk.date, chunk.time }) !=
        m_done.end())
        return false;
    const std::vector<std::int64_t>& utc = chunk.samples.utcMs;
    // An empty chunk has no earliest or latest instant, and the iterators dereferenced below would
    // point past the end.
    if (utc.empty())
        return true;
    Progress& p = m_all[key];
    p.touchedMs = nowMs;
    p.header = { chunk.id, chunk.date, chunk.time, chunk.latitude, chunk.longitude };
    // The end is exclusive: a chunk starting at measure 100 with 50 samples covers [100, 150), and
    // if it is the last one the total is 150.
    const std::uint64_t end = chunk.first + utc.size();
    if (chunk.last)
        p.total = end;
    const auto [earliest, latest] = std::minmax_element(utc.begin(), utc.end());
    p.earliest = std::min(p.earliest, *earliest);
    p.latest = std::max(p.latest, *latest);
    // Sorting by start lets one pass join ranges that touch or overlap. With [0, 100) and [150,
    // 200) held, a chunk [100, 150) leaves the single range [0, 200), which is complete if the
    // total is 200. A chunk sent twice is absorbed, since the larger end is kept.
    p.ranges.emplace_back(chunk.first, end);
    std::sort(p.ranges.begin(), p.ranges.end());
    std::vector<std::pair<std::uint64_t, std::uint64_t>> merged;
    for (const auto& range : p.ranges) {
        if (!merged.empty() && range.first <= merged.back().second)
            merged.back().second = std::max(merged.back().second, range.second);
        else
            merged.push_back(range);
    }
    p.ranges = std::move(merged);
    m_dirty = true;
    return true;
}

void NightsInProgress::expire(
    std::int64_t nowMs, const std::function<void(const std::string&)>& log)
{
    for (auto it = m_all.begin(); it != m_all.end();) {
        const auto& [key, p] = *it;
        if (nowMs - p.touchedMs < MaxIdleMs) {
            ++it;
            continue;
        }
        // The ranges never overlap after merging, so their lengths add up without counting a
        // repeated measure twice.
        std::uint64_t came = 0;
        for (const auto& [from, to] : p.ranges)
            came += to - from;
        log("night of " + key.identity + ", sequence " + std::to_string(key.sequence) + " of " +
            key.file + " not kept: no chunk for 7 days, " + std::to_string(came) + " measures of " +
            (p.total ? std::to_string(*p.total) : std::string("an unknown number")) +
            " came (its readings are kept)");
        // The entry goes only after the log line, which still refers to its key. It is not put
        // among the finished ones, so a later chunk starts the sequence anew.
        it = m_all.erase(it);
        m_dirty = true;
    }
}

bool NightsInProgress::storeComplete(ArchiveStore& store,
    const std::function<void(const std::string&)>& log, std::uint64_t& stored, std::string& error)
{
    // Completeness is judged from the chunks alone, so their readings have to be written to the
    // store before this call. When the archive fails, the current sequence stays in m_all for the
    // next call, while those handled earlier in the loop are already gone.
    for (auto it = m_all.begin(); it != m_all.end();) {
        const auto& [key, progress] = *it;
        if (!progress.complete()) {
            ++it;
            continue;
        }
        std::vector<Reading> readings;
        StationSummary summary;
        bool found = false;
        ArchiveResult r =
            store.readings(key.identity, progress.earliest, progress.latest, readings);
        if (r.ok())
            r = store.profile(key.identity, summary, found);
        if (!r.ok()) {
            error = r.error;
            return false;
        }
        std::string problem;
        const CsvSequence sequence = sequenceFromArchive(progress.header, readings, problem);
        PreparedSequence prepared;
        if (problem.empty()) {
            prepared =
                prepareSequence(sequence, int(key.sequence), key.file, stationBookOf({ summary }));
            problem = prepared.empty ? "no timed measure" : prepared.problem;
        }
        // The prepared identity has to agree with the station the chunks arrived under, or the
        // night would be filed under another photometer.
        if (problem.empty() && prepared.identity != key.identity)
            problem = "its header names photometer " + prepared.identity;
        // A sequence that cannot become a night is only logged and then joins the finished ones
        // below like a stored one, so its chunks sent again do not start it over.
        if (!problem.empty()) {
            log("night of " + key.identity + ", sequence " + std::to_string(key.sequence) + " of " +
                key.file + " not kept: " + problem);
        } else {
            // Its readings came as a night's, whatever its header says of a position.
            prepared.record.source = ReadingSource::Night;
            bool added = false;
            r = store.putNight(prepared.record, added);
            if (!r.ok()) {
                error = r.error;
                return false;
            }
            // A night the archive already had is not counted, yet its sequence is finished all the
            // same.
            stored += added ? 1 : 0;
        }
        // The key and header are copied here because both are references into the entry erased
        // below.
        m_done.push_back({ key, progress.header.date, progress.header.time });
        if (m_done.size() > MaxDone)
            m_done.pop_front();
        it = m_all.erase(it);
        m_dirty = true;
    }
    return true;
}

bool NightsInProgress::save(std::string& error)
{
    if (!m_dirty)
        return true;
    QJsonArray all;
    for (const auto& [key, p] : m_all) {
        QJsonObject o;
        o.insert(QLatin1String("identity"), QString::fromStdString(key.identity));
        o.insert(QLatin1String("file"), QString::fromStdString(key.file));
        o.insert(QLatin1String("sequence"), qint64(key.sequence));
        QJsonArray header;
        for (const std::string* field : { &p.header.id, &p.header.date, &p.header.time,
                 &p.header.latitude, &p.header.longitude })
            header.append(QString::fromStdString(*field));
        o.insert(QLatin1String("header"), header);
        QJsonArray ranges;
        for (const auto& [from, to] : p.ranges)
            ranges.append(QJsonArray { qint64(from), qint64(to) });
        o.insert(QLatin1String("ranges"), ranges);
        if (p.total)
            o.insert(QLatin1String("total"), qint64(*p.total));
        o.insert(QLatin1String("earliest"), qint64(p.earliest));
        o.insert(QLatin1String("latest"), qint64(p.latest));
        o.insert(QLatin1String("touched"), qint64(p.touchedMs));
        all.append(o);
    }
    // Finished entries are written oldest first, the order load() restores them in.
    for (const Done& d : m_done)
        all.append(
            QJsonObject { { QLatin1String("identity"), QString::fromStdString(d.key.identity) },
                { QLatin1String("file"), QString::fromStdString(d.key.file) },
                { QLatin1String("sequence"), qint64(d.key.sequence) },
                { QLatin1String("date"), QString::fromStdString(d.date) },
                { QLatin1String("time"), QString::fromStdString(d.time) },
                { QLatin1String("done"), true } });
    const WriteResult w = writeFileWhole(m_path, QJsonDocument(all).toJson().toStdString());
    // After a failed write the dirty flag stays set, so the next call writes everything again.
    if (!w.ok()) {
        error = w.error;
        return false;
    }
    m_dirty = false;
    return true;
}

} // namespace kyrane
