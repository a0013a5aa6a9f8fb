/*
 * Remembers, for each station and file, which measures the archive holds, and turns that into the
 * report sent back to the station. add() merges a stored range, trims old data and marks the
 * station; takeChanged() then hands over the marked stations and report() gives the content for
 * one of them. load() sets the path that save() writes to, and a counter orders the files by their
 * last add().
 */
#include "storedprogress.h"

#include "filewriter.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <algorithm>

namespace kyrane {

void StoredProgress::load(const std::string& path)
{
    m_path = path;
    QFile f(QFile::decodeName(path.c_str()));
    if (!f.open(QIODevice::ReadOnly))
        return;
    const QJsonObject all = QJsonDocument::fromJson(f.readAll()).object();
    for (auto station = all.begin(); station != all.end(); ++station) {
        const QJsonObject files = station.value().toObject();
        for (auto file = files.begin(); file != files.end(); ++file) {
            const QJsonObject o = file.value().toObject();
            File& into = m_all[station.key().toStdString()][file.key().toStdString()];
            into.touched = std::uint64_t(o.value(QLatin1String("touched")).toInteger());
            // The counter resumes from the highest saved value, so files stored from now on rank
            // as newer than every loaded one.
            m_clock = std::max(m_clock, into.touched);
            const QJsonObject sequences = o.value(QLatin1String("sequences")).toObject();
            for (auto s = sequences.begin(); s != sequences.end(); ++s) {
                Ranges& ranges = into.sequences[s.key().toULongLong()];
                for (const QJsonValue& r : s.value().toArray())
                    ranges.emplace_back(std::uint64_t(r.toArray()[0].toInteger()),
                        std::uint64_t(r.toArray()[1].toInteger()));
            }
        }
    }
}

void StoredProgress::add(const std::string& identity, const std::string& file,
    std::uint64_t sequence, std::uint64_t from, std::uint64_t to)
{
    // An empty or reversed range creates no entry and marks no station as changed.
    if (from >= to)
        return;
    auto& files = m_all[identity];
    File& f = files[file];
    f.touched = ++m_clock;
    Ranges& ranges = f.sequences[sequence];
    ranges.emplace_back(from, to);
    // Ranges that touch or overlap become one: [0, 10) and [20, 30) joined by [10, 20) give [0,
    // 30).
    std::sort(ranges.begin(), ranges.end());
    Ranges merged;
    for (const auto& range : ranges) {
        if (!merged.empty() && range.first <= merged.back().second)
            merged.back().second = std::max(merged.back().second, range.second);
        else
            merged.push_back(range);
    }
    // Many holes are a station sending out of order: its latest ranges are what it waits for.
    if (merged.size() > MaxRanges)
        merged.erase(merged.begin(), merged.end() - std::ptrdiff_t(MaxRanges));
    ranges = std::move(merged);
    // A call adds at most one file, so dropping one restores the limit. The file just stored has
    // the highest count and is never the one dropped.
    if (files.size() > MaxFiles) {
        const auto oldest = std::min_element(files.begin(), files.end(),
            [](const auto& a, const auto& b) { return a.second.touched < b.second.touched; });
        files.erase(oldest);
    }
    m_changed.insert(identity);
    m_dirty = true;
}

std::set<std::string> StoredProgress::takeChanged()
{
    return std::exchange(m_changed, {});
}

StoredReport StoredProgress::report(const std::string& identity) const
{
    StoredReport out;
    out.identity = identity;
    // A lookup with find() creates no entry; an unknown station gets a report with its identity
    // and no files.
    const auto station = m_all.find(identity);
    if (station == m_all.end())
        return out;
    for (const auto& [name, file] : station->second)
        for (const auto& [sequence, ranges] : file.sequences)
            out.files.push_back({ name, sequence, ranges });
    return out;
}

bool StoredProgress::save(std::string& error)
{
    // Before load() there is no path, and the call succeeds without writing.
    if (!m_dirty || m_path.empty())
        return true;
    QJsonObject all;
    for (const auto& [identity, files] : m_all) {
        QJsonObject station;
        for (const auto& [name, file] : files) {
            QJsonObject sequences;
            for (const auto& [sequence, ranges] : file.sequences) {
                QJsonArray list;
                for (const auto& [from, to] : ranges)
                    list.append(QJsonArray { qint64(from), qint64(to) });
                // JSON object keys are text, so the sequence number is written as digits and
                // load() parses it back.
                sequences.insert(QString::number(sequence), list);
            }
            station.insert(QString::fromStdString(name),
                QJsonObject { { QStringLiteral("touched"), qint64(file.touched) },
                    { QStringLiteral("sequences"), sequences } });
        }
        all.insert(QString::fromStdString(identity), station);
    }
    const WriteResult w =
        writeFileWhole(m_path, QJsonDocument(all).toJson(QJsonDocument::Compact).toStdString());
    if (!w.ok()) {
        error = w.error;
        return false;
    }
    // Cleared only after a successful write, so a failed one is repeated by the next call.
    m_dirty = false;
    return true;
}

} // namespace kyrane
