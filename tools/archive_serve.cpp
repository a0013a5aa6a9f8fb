#include "archive_serve.h"

#include "archiveimport.h"
#include "archivestore.h"
#include "cli.h"
#include "credentials.h"
#include "filewriter.h"
#include "mqttclient.h"
#include "payloads.h"
#include "recordingreader.h"
#include "timemodel.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSocketNotifier>
#include <QTimer>
#include <array>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unistd.h>
#include <vector>

namespace kyrane {

namespace {

constexpr cli::Program Serve { "kyrane-archive",
    "Usage: kyrane-archive serve --broker URL [--credentials FILE] [--ca FILE]\n"
    "                            [--client-id ID] [--spool FILE] [--archive URL]\n"
    "Subscribes to every station (kyrane/v1/+/+, QoS 1, a persistent session under a fixed client\n"
    "id) and stores their readings, nights and registrations in the archive, each reading once\n"
    "by identity and instant. A payload that cannot be read (malformed JSON, over 1 MiB, another\n"
    "version, an identity that is not its topic's, a value out of range) is rejected and logged\n"
    "with its topic; the service goes on. SIGTERM or Ctrl+C writes the batch and ends.\n"
    "  --broker URL        mqtt://HOST:PORT or mqtts://HOST:PORT\n"
    "  --credentials FILE  \"user = NAME\" and \"password = SECRET\", mode 0600 (default: the\n"
    "                      environment's KYRANE_MQTT_USER and KYRANE_MQTT_PASSWORD, or none)\n"
    "  --ca FILE           the broker's certificate authority for mqtts://\n"
    "  --client-id ID      the session's name at the broker (default kyrane-archive)\n"
    "  --spool FILE        messages received and not yet written (default\n"
    "                      ~/KyraneData/archive-serve.spool): written again after a crash;\n"
    "                      FILE.nights: the downloaded sequences whose chunks are coming\n"
    "  --archive URL       sqlite:PATH or postgresql://USER@HOST:PORT/DB\n"
    "  --help              show this text\n"
    "  --version           show the version\n"
    "Exit status: 0 stopped by a signal with everything written, 1 failed, 2 bad usage.\n" };

constexpr qsizetype MaxPayload = 1 << 20;
// Rows that make a batch write at once: each write is a commit, a flush to disk on a server, and a
// station catching up after an outage sends tens of thousands of readings a second.
constexpr std::size_t BatchRows = 50000;
constexpr int BatchMs = 1000; // the longest a row waits for its batch
constexpr std::int64_t EarliestMs = 946'684'800'000; // 2000-01-01
constexpr std::int64_t LatestMs = 4'102'444'800'000; // 2100-01-01
constexpr std::int64_t MaxRaw = 16'777'215;
constexpr std::int64_t MsPerDay = 86'400'000;

struct ServeOptions {
    std::string broker;
    std::string credentials;
    std::string ca;
    std::string clientId = "kyrane-archive";
    std::string spool;
    std::string archive;
};

enum class Refusal { TooLarge, Malformed, Version, Identity, Range, Topic, Count };

constexpr std::array<const char*, std::size_t(Refusal::Count)> refusalNames { "too large",
    "malformed", "unknown version", "identity", "out of range", "unknown topic" };

/// A payload that cannot be stored, and why.
struct Rejected {
    Refusal reason;
    std::string detail;
};

/// Where a chunk of a recorded sequence (/night) belongs.
struct NightPart {
    std::string file;
    std::int64_t sequence = 0;
    std::uint64_t first = 0; // index of its first measure in the sequence
    bool last = false; // the sequence ends with it
    RecordingHeader header;
};

/// What a message asks the archive to keep.
struct Parsed {
    enum Kind { Register, Status, Readings } kind = Status;
    std::string identity; // canonical
    StationRecord station; // Register
    std::vector<ArchiveZeroPoint> zeroPoints; // Register
    std::vector<Reading> readings; // Readings
    ReadingSource source = ReadingSource::Live;
    std::optional<NightPart> night; // Readings from /night
};

bool integer(const QJsonValue& v, std::int64_t low, std::int64_t high, std::int64_t& out)
{
    if (!v.isDouble())
        return false;
    const double d = v.toDouble();
    if (d != std::trunc(d) || d < double(low) || d > double(high))
        return false;
    out = std::int64_t(d);
    return true;
}

bool number(const QJsonValue& v, double low, double high, double& out)
{
    if (!v.isDouble())
        return false;
    out = v.toDouble();
    return std::isfinite(out) && out >= low && out <= high;
}

std::optional<Rejected> samples(const QJsonObject& o, std::vector<Reading>& out)
{
    const QJsonValue utc = o.value(QLatin1String("utc"));
    const QJsonValue raw = o.value(QLatin1String("raw"));
    if (!utc.isArray() || !raw.isArray())
        return Rejected { Refusal::Malformed, "no utc or raw array" };
    const QJsonArray u = utc.toArray();
    const QJsonArray r = raw.toArray();
    if (u.size() != r.size())
        return Rejected { Refusal::Malformed, "utc and raw differ in length" };
    const QJsonValue msas = o.value(QLatin1String("msas"));
    if (!msas.isNull() && !(msas.isArray() && msas.toArray().size() == u.size()))
        return Rejected { Refusal::Malformed, "msas is neither null nor one a sample" };
    out.reserve(std::size_t(u.size()));
    for (qsizetype i = 0; i < u.size(); ++i) {
        std::int64_t t = 0, v = 0;
        if (!integer(u[i], EarliestMs, LatestMs, t))
            return Rejected { Refusal::Range, "utc[" + std::to_string(i) + "] out of range" };
        if (!integer(r[i], 0, MaxRaw, v))
            return Rejected { Refusal::Range, "raw[" + std::to_string(i) + "] out of range" };
        out.push_back({ t, std::uint32_t(v) });
    }
    return std::nullopt;
}

std::optional<Rejected> registration(const QJsonObject& o, Parsed& p)
{
    StationRecord& s = p.station;
    s.identity = p.identity;
    s.name = o.value(QLatin1String("identity")).toString().toStdString();
    s.site = o.value(QLatin1String("site")).toString().toStdString();
    const QJsonValue lat = o.value(QLatin1String("latitude"));
    const QJsonValue lon = o.value(QLatin1String("longitude"));
    double value = 0;
    if (!lat.isNull()) {
        if (!number(lat, -90, 90, value))
            return Rejected { Refusal::Range, "latitude out of range" };
        s.latitude = value;
    }
    if (!lon.isNull()) {
        if (!number(lon, -180, 180, value))
            return Rejected { Refusal::Range, "longitude out of range" };
        s.longitude = value;
    }
    if (!number(o.value(QLatin1String("altitude")), -500, 10000, s.altitude))
        return Rejected { Refusal::Range, "altitude out of range" };
    const QJsonValue zone = o.value(QLatin1String("zone"));
    if (!zone.isString() || zone.toString().isEmpty() || zone.toString().size() > 64)
        return Rejected { Refusal::Malformed, "no time zone" };
    s.zone = zone.toString().toStdString();
    const QJsonValue zps = o.value(QLatin1String("zero_points"));
    if (!zps.isArray())
        return Rejected { Refusal::Malformed, "no zero_points array" };
    for (const QJsonValue& z : zps.toArray()) {
        const QJsonArray pair = z.toArray();
        std::int64_t since = 0;
        double zp = 0;
        if (pair.size() != 2)
            return Rejected { Refusal::Malformed, "a zero point is not [since, zp]" };
        if (!integer(pair[0], 0, LatestMs, since) || !number(pair[1], 0, 30, zp))
            return Rejected { Refusal::Range, "a zero point out of range" };
        p.zeroPoints.push_back({ since / MsPerDay, zp });
    }
    return std::nullopt;
}

/// Reads a message of a station; what it holds, or why it is refused.
std::optional<Rejected> parseMessage(const QString& topic, const QByteArray& payload, Parsed& p)
{
    if (payload.size() > MaxPayload)
        return Rejected { Refusal::TooLarge, std::to_string(payload.size()) + " bytes" };
    const QStringList parts = topic.split(QLatin1Char('/'));
    if (parts.size() != 4 || parts[0] != QLatin1String("kyrane") || parts[1] != QLatin1String("v1"))
        return Rejected { Refusal::Topic, "not a station's topic" };
    const std::string topicId = parts[2].toStdString();
    if (topicIdentity(topicId) != topicId)
        return Rejected { Refusal::Topic, "no photometer identity in the topic" };
    const QString leaf = parts[3];
    if (leaf == QLatin1String("register"))
        p.kind = Parsed::Register;
    else if (leaf == QLatin1String("status"))
        p.kind = Parsed::Status;
    else if (leaf == QLatin1String("reading") || leaf == QLatin1String("night"))
        p.kind = Parsed::Readings;
    else
        return Rejected { Refusal::Topic, "unknown leaf" };

    QJsonParseError error;
    const QJsonDocument doc = QJsonDocument::fromJson(payload, &error);
    if (error.error != QJsonParseError::NoError)
        return Rejected { Refusal::Malformed,
            "malformed JSON: " + error.errorString().toStdString() };
    if (!doc.isObject())
        return Rejected { Refusal::Malformed, "not a JSON object" };
    const QJsonObject o = doc.object();
    std::int64_t rev = 0;
    if (!integer(o.value(QLatin1String("rev")), 0, std::numeric_limits<std::int32_t>::max(), rev))
        return Rejected { Refusal::Malformed, "no rev" };
    if (rev != PayloadRevision)
        return Rejected { Refusal::Version, "rev " + std::to_string(rev) };
    p.identity = canonicalIdentity(topicId);
    if (p.kind == Parsed::Status)
        return std::nullopt; // carries no identity of its own, and nothing to keep
    const QJsonValue identity = o.value(QLatin1String("identity"));
    if (!identity.isString())
        return Rejected { Refusal::Malformed, "no identity" };
    if (topicIdentity(identity.toString().toStdString()) != topicId)
        return Rejected { Refusal::Identity,
            "identity " + identity.toString().toStdString() + " is not the topic's" };
    if (p.kind == Parsed::Register)
        return registration(o, p);
    if (leaf == QLatin1String("night")) {
        p.source = ReadingSource::Night;
        NightPart& part = p.night.emplace();
        std::int64_t first = 0;
        if (!integer(o.value(QLatin1String("sequence")), 1,
                std::numeric_limits<std::int32_t>::max(), part.sequence) ||
            !integer(o.value(QLatin1String("first")), 0, std::int64_t(1) << 40, first))
            return Rejected { Refusal::Malformed, "no sequence or first" };
        part.first = std::uint64_t(first);
        const QJsonValue file = o.value(QLatin1String("file"));
        const QJsonValue last = o.value(QLatin1String("last"));
        const QJsonValue header = o.value(QLatin1String("header"));
        if (!file.isString() || file.toString().size() > 255 || !last.isBool() ||
            !header.isObject())
            return Rejected { Refusal::Malformed, "no file, last or header" };
        part.file = file.toString().toStdString();
        part.last = last.toBool();
        const QJsonObject h = header.toObject();
        const std::pair<const char*, std::string*> fields[] = { { "id", &part.header.id },
            { "date", &part.header.date }, { "time", &part.header.time },
            { "latitude", &part.header.latitude }, { "longitude", &part.header.longitude } };
        for (const auto& [name, into] : fields) {
            const QJsonValue v = h.value(QLatin1String(name));
            if (!v.isString() || v.toString().size() > 255)
                return Rejected { Refusal::Malformed, std::string("no header ") + name };
            *into = v.toString().toStdString();
        }
    } else {
        std::int64_t seq = 0;
        if (!integer(o.value(QLatin1String("seq")), 0, std::int64_t(1) << 50, seq))
            return Rejected { Refusal::Malformed, "no seq" };
    }
    return samples(o, p.readings);
}

/// Messages received and not yet written to the archive, on disk: the broker is told a message
/// arrived as soon as the library reads it, so until its batch is written the spool is the only
/// copy. Each record is "TOPIC\tSIZE\n" and the payload; a record cut short by a crash is dropped.
class Spool {
public:
    bool open(const std::string& path, std::string& error)
    {
        m_file.setFileName(QFile::decodeName(path.c_str()));
        if (!QDir().mkpath(QFileInfo(m_file).absolutePath()) ||
            !m_file.open(QIODevice::ReadWrite | QIODevice::Append | QIODevice::Unbuffered)) {
            error = "Cannot open the spool " + path + ": " + m_file.errorString().toStdString();
            return false;
        }
        return true;
    }
    /// The records kept by a run that ended before writing them.
    std::vector<std::pair<QString, QByteArray>> leftOver()
    {
        std::vector<std::pair<QString, QByteArray>> out;
        m_file.seek(0);
        const QByteArray all = m_file.readAll();
        qsizetype at = 0;
        while (at < all.size()) {
            const qsizetype end = all.indexOf('\n', at);
            if (end < 0)
                break;
            const QByteArray head = all.mid(at, end - at);
            const qsizetype tab = head.lastIndexOf('\t');
            bool ok = false;
            const qsizetype size = tab < 0 ? 0 : head.mid(tab + 1).toLongLong(&ok);
            if (!ok || size < 0 || end + 1 + size > all.size())
                break;
            out.emplace_back(QString::fromUtf8(head.left(tab)), all.mid(end + 1, size));
            at = end + 1 + size;
        }
        return out;
    }
    void append(const QString& topic, const QByteArray& payload)
    {
        m_file.write(topic.toUtf8() + '\t' + QByteArray::number(payload.size()) + '\n' + payload);
    }
    /// Everything in it is in the archive.
    void clear() { m_file.resize(0); }

private:
    QFile m_file;
};

/// The recorded sequences whose chunks are arriving: which measures of each have come, kept on
/// disk beside the spool so that a sequence whose chunks span a restart of the service still
/// becomes a night. A sequence is complete once its measures 0 to its last chunk's end came.
class NightsInProgress {
public:
    struct Key {
        std::string identity, file;
        std::int64_t sequence = 0;
        auto operator<=>(const Key&) const = default;
    };
    struct Progress {
        RecordingHeader header;
        std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges; // [from, to), merged
        std::optional<std::uint64_t> total; // measures, once the last chunk came
        std::int64_t earliest = std::numeric_limits<std::int64_t>::max(); // ms
        std::int64_t latest = std::numeric_limits<std::int64_t>::min();
        bool complete() const
        {
            return total && ranges.size() == 1 && ranges[0].first == 0 &&
                ranges[0].second == *total;
        }
    };

    /// Reads what a run before this one left; a file that cannot be read starts afresh.
    void load(const std::string& path)
    {
        m_path = path;
        QFile f(QFile::decodeName(path.c_str()));
        if (!f.open(QIODevice::ReadOnly))
            return;
        for (const QJsonValue& v : QJsonDocument::fromJson(f.readAll()).array()) {
            const QJsonObject o = v.toObject();
            const QJsonArray h = o.value(QLatin1String("header")).toArray();
            Progress p;
            std::string* fields[] = { &p.header.id, &p.header.date, &p.header.time,
                &p.header.latitude, &p.header.longitude };
            for (qsizetype i = 0; i < 5 && i < h.size(); ++i)
                *fields[i] = h[i].toString().toStdString();
            for (const QJsonValue& r : o.value(QLatin1String("ranges")).toArray())
                p.ranges.emplace_back(std::uint64_t(r.toArray()[0].toInteger()),
                    std::uint64_t(r.toArray()[1].toInteger()));
            if (o.contains(QLatin1String("total")))
                p.total = std::uint64_t(o.value(QLatin1String("total")).toInteger());
            p.earliest = o.value(QLatin1String("earliest")).toInteger();
            p.latest = o.value(QLatin1String("latest")).toInteger();
            m_all[{ o.value(QLatin1String("identity")).toString().toStdString(),
                o.value(QLatin1String("file")).toString().toStdString(),
                o.value(QLatin1String("sequence")).toInteger() }] = std::move(p);
        }
    }

    /// A chunk of `identity`'s sequence arrived with `readings`.
    void add(
        const std::string& identity, const NightPart& part, const std::vector<Reading>& readings)
    {
        if (readings.empty())
            return;
        Progress& p = m_all[{ identity, part.file, part.sequence }];
        p.header = part.header;
        const std::uint64_t end = part.first + readings.size();
        if (part.last)
            p.total = end;
        for (const Reading& r : readings) {
            p.earliest = std::min(p.earliest, r.utc);
            p.latest = std::max(p.latest, r.utc);
        }
        p.ranges.emplace_back(part.first, end);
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
    }

    std::map<Key, Progress>& all() { return m_all; }
    void erase(std::map<Key, Progress>::iterator it)
    {
        m_all.erase(it);
        m_dirty = true;
    }

    /// Writes the file whole when anything changed; false with `error` set when it could not.
    bool save(std::string& error)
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
            all.append(o);
        }
        const WriteResult w = writeFileWhole(m_path, QJsonDocument(all).toJson().toStdString());
        if (!w.ok()) {
            error = w.error;
            return false;
        }
        m_dirty = false;
        return true;
    }

private:
    std::string m_path;
    std::map<Key, Progress> m_all;
    bool m_dirty = false;
};

/// A sequence whose readings are all in the archive as the one recorded sequence it came from:
/// its header lines, and the stamps its readings' instants give on the header's date.
CsvSequence sequenceFromArchive(
    const RecordingHeader& h, const std::vector<Reading>& readings, std::string& problem)
{
    CsvSequence s;
    s.idLine = "Id : " + h.id;
    s.dateLine = "Date : " + h.date;
    s.timeLine = "Time : " + h.time;
    s.latitudeLine = "Latitude : " + h.latitude;
    s.longitudeLine = "Longitude : " + h.longitude;
    const std::int64_t dayStart = parseHeaderClock(s.dateLine, s.timeLine).day * HundredthsPerDay;
    s.timeStamps.reserve(readings.size());
    s.values.reserve(readings.size());
    for (const Reading& r : readings) {
        const std::int64_t stamp = r.utc / 10 - dayStart;
        if (stamp < 0 || stamp >= ErasedStamp) {
            problem = "a reading lies outside its header's stamp range";
            return s;
        }
        s.timeStamps.push_back(std::uint32_t(stamp));
        s.values.push_back(r.raw);
    }
    return s;
}

int selfPipe[2] = { -1, -1 };

extern "C" void onStopSignal(int)
{
    const char byte = 1;
    [[maybe_unused]] const auto n = ::write(selfPipe[1], &byte, 1);
}

class Server : public QObject {
public:
    Server(ArchiveStore& store, std::string url, Spool& spool, NightsInProgress& nights,
        MqttOptions options)
        : m_store(store)
        , m_url(std::move(url))
        , m_spool(spool)
        , m_nights(nights)
        , m_client(std::move(options))
    {
        m_batch.setSingleShot(true);
        m_batch.setInterval(BatchMs);
        connect(&m_batch, &QTimer::timeout, this, [this] { flush(); });
        connect(&m_client, &MqttClient::received, this, &Server::receive);
        connect(&m_client, &MqttClient::connected, this, [this] {
            std::fprintf(stderr, "kyrane-archive: connected to %s\n",
                brokerText(m_client.options().broker).c_str());
            m_reportedLoss = false;
        });
        connect(&m_client, &MqttClient::disconnected, this, [this](const QString& reason) {
            if (!m_reportedLoss && !m_stopping)
                std::fprintf(stderr, "kyrane-archive: %s: %s\n",
                    brokerText(m_client.options().broker).c_str(), qUtf8Printable(reason));
            m_reportedLoss = true;
        });
    }

    /// Writes what a run that ended early left in the spool; false when the archive failed.
    bool recover()
    {
        for (const auto& [topic, payload] : m_spool.leftOver())
            take(topic, payload);
        return flush();
    }

    void start()
    {
        m_client.subscribe("kyrane/v1/+/+", 1);
        m_client.start();
    }

    /// Stops receiving, writes the batch and prints the counts; the exit status.
    int stop()
    {
        m_stopping = true;
        m_client.stop();
        const bool written = flush();
        std::printf("messages: %llu\nreadings: %llu\nadded: %llu\nduplicates: %llu\n"
                    "registrations: %llu\nnights: %llu\nrejected: %llu\n",
            ull(m_messages), ull(m_offered), ull(m_added), ull(m_offered - m_added),
            ull(m_registrations), ull(m_nightsAdded), ull(m_rejectedTotal));
        for (std::size_t i = 0; i < m_rejected.size(); ++i)
            std::printf("rejected %s: %llu\n", refusalNames[i], ull(m_rejected[i]));
        std::fflush(stdout);
        return written ? 0 : 1;
    }

private:
    static unsigned long long ull(std::uint64_t v) { return v; }

    void receive(const QString& topic, const QByteArray& payload)
    {
        if (m_stopping)
            return;
        if (payload.size() <= MaxPayload)
            m_spool.append(topic, payload);
        take(topic, payload);
        if (m_rows >= BatchRows)
            flush();
        else if (m_rows > 0 || !m_registers.empty())
            if (!m_batch.isActive())
                m_batch.start();
    }

    void take(const QString& topic, const QByteArray& payload)
    {
        ++m_messages;
        Parsed p;
        if (const std::optional<Rejected> why = parseMessage(topic, payload, p)) {
            ++m_rejected[std::size_t(why->reason)];
            ++m_rejectedTotal;
            std::fprintf(stderr, "kyrane-archive: rejected %s: %s\n", qUtf8Printable(topic),
                why->detail.c_str());
            return;
        }
        if (p.kind == Parsed::Register) {
            m_registers.push_back(std::move(p));
        } else if (p.kind == Parsed::Readings) {
            m_rows += p.readings.size();
            if (p.night)
                m_nights.add(p.identity, *p.night, p.readings);
            auto& into = m_pending[{ p.identity, p.source }];
            into.insert(into.end(), p.readings.begin(), p.readings.end());
        }
    }

    bool ensureStation(const std::string& identity, std::string& error)
    {
        if (m_known.count(identity))
            return true;
        StationSummary summary;
        bool found = false;
        ArchiveResult r = m_store.profile(identity, summary, found);
        if (r.ok() && !found) {
            StationRecord s;
            s.identity = identity;
            s.name = topicIdentity(identity);
            r = m_store.putStation(s);
        }
        if (!r.ok()) {
            error = r.error;
            return false;
        }
        m_known.insert(identity);
        return true;
    }

    /// Stores the night of each sequence whose chunks have all come and whose readings are all
    /// in the archive; false with `error` set when the archive failed.
    bool storeCompleteNights(std::string& error)
    {
        auto& all = m_nights.all();
        for (auto it = all.begin(); it != all.end();) {
            const auto& [key, progress] = *it;
            if (!progress.complete()) {
                ++it;
                continue;
            }
            std::vector<Reading> readings;
            StationSummary summary;
            bool found = false;
            ArchiveResult r =
                m_store.readings(key.identity, progress.earliest, progress.latest, readings);
            if (r.ok())
                r = m_store.profile(key.identity, summary, found);
            if (!r.ok()) {
                error = r.error;
                return false;
            }
            std::string problem;
            const CsvSequence sequence = sequenceFromArchive(progress.header, readings, problem);
            PreparedSequence prepared;
            if (problem.empty()) {
                prepared = prepareSequence(
                    sequence, int(key.sequence), key.file, stationBookOf({ summary }));
                problem = prepared.empty ? "no timed measure" : prepared.problem;
            }
            if (problem.empty() && prepared.identity != key.identity)
                problem = "its header names photometer " + prepared.identity;
            if (!problem.empty()) {
                std::fprintf(stderr,
                    "kyrane-archive: night of %s, sequence %lld of %s not kept: %s\n",
                    key.identity.c_str(), static_cast<long long>(key.sequence), key.file.c_str(),
                    problem.c_str());
            } else {
                // Its readings came as a night's, whatever its header says of a position.
                prepared.record.source = ReadingSource::Night;
                bool added = false;
                r = m_store.putNight(prepared.record, added);
                if (!r.ok()) {
                    error = r.error;
                    return false;
                }
                m_nightsAdded += added ? 1 : 0;
            }
            const auto done = it++;
            m_nights.erase(done);
        }
        return true;
    }

    /// Writes the batch; what the archive refused stays for the next attempt.
    bool flush()
    {
        m_batch.stop();
        std::string error;
        if (m_reopen) {
            // A server that went away does not come back on the old connection.
            const ArchiveResult r = m_store.open(m_url);
            if (r.ok()) {
                m_reopen = false;
                m_known.clear();
            } else {
                error = r.error;
            }
        }
        while (!m_registers.empty() && error.empty()) {
            const Parsed& p = m_registers.front();
            ArchiveResult r = m_store.putStation(p.station);
            if (r.ok() && !p.zeroPoints.empty())
                r = m_store.putZeroPoints(p.identity, p.zeroPoints);
            if (r.ok()) {
                m_known.insert(p.identity);
                ++m_registrations;
                m_registers.erase(m_registers.begin());
            } else {
                error = r.error;
            }
        }
        // Every station's readings in one write: a commit for the batch, not one a station.
        std::vector<ArchiveStore::StationReadings> batches;
        for (const auto& [key, readings] : m_pending)
            if (error.empty() && ensureStation(key.first, error))
                batches.push_back({ key.first, key.second, readings });
        if (error.empty() && !batches.empty()) {
            WriteCount count;
            const ArchiveResult r = m_store.addReadings(batches, count);
            if (r.ok()) {
                m_offered += count.offered;
                m_added += count.added;
                m_pending.clear();
                m_rows = 0;
            } else {
                error = r.error;
            }
        }
        if (error.empty())
            storeCompleteNights(error);
        if (error.empty() && !m_nights.save(error))
            error = "the nights in progress: " + error;
        if (!error.empty()) {
            if (!m_reportedFailure)
                std::fprintf(
                    stderr, "kyrane-archive: %s (kept, written again later)\n", error.c_str());
            m_reportedFailure = true;
            m_reopen = true;
            if (!m_stopping)
                m_batch.start();
            return false;
        }
        if (m_reportedFailure)
            std::fprintf(stderr, "kyrane-archive: the archive is back: what was kept is written\n");
        m_reportedFailure = false;
        m_spool.clear();
        return true;
    }

    ArchiveStore& m_store;
    std::string m_url;
    Spool& m_spool;
    NightsInProgress& m_nights;
    MqttClient m_client;
    QTimer m_batch;
    std::vector<Parsed> m_registers;
    std::map<std::pair<std::string, ReadingSource>, std::vector<Reading>> m_pending;
    std::size_t m_rows = 0;
    std::set<std::string> m_known;
    std::uint64_t m_messages = 0, m_offered = 0, m_added = 0, m_registrations = 0;
    std::uint64_t m_nightsAdded = 0;
    std::uint64_t m_rejectedTotal = 0;
    std::array<std::uint64_t, std::size_t(Refusal::Count)> m_rejected {};
    bool m_stopping = false;
    bool m_reportedLoss = false;
    bool m_reportedFailure = false;
    bool m_reopen = false;
};

int usage(const std::string& why)
{
    return Serve.usageError("serve: " + why);
}

} // namespace

int serveMain(int argc, char** argv)
{
    ServeOptions o;
    const auto stop = cli::Parser(Serve,
        {
            { "--broker", "a value", cli::into(o.broker) },
            { "--credentials", "a value", cli::into(o.credentials) },
            { "--ca", "a value", cli::into(o.ca) },
            { "--client-id", "a value", cli::into(o.clientId) },
            { "--spool", "a value", cli::into(o.spool) },
            { "--archive", "a value", cli::into(o.archive) },
        })
                          .context("serve: ")
                          .parse(argc, argv, 2);
    if (stop)
        return *stop;
    if (o.broker.empty())
        return usage("--broker URL is missing");
    std::string error;
    MqttOptions mqtt;
    const std::optional<BrokerAddress> broker = parseBrokerUrl(o.broker, error);
    if (!broker)
        return usage(error);
    if (!o.ca.empty() && !broker->tls)
        return usage("--ca goes with mqtts://");
    const Credentials credentials = credentialsFrom(o.credentials);
    if (!credentials.ok()) {
        std::fprintf(stderr, "kyrane-archive: %s\n", credentials.error.c_str());
        return 1;
    }
    mqtt.broker = *broker;
    mqtt.clientId = o.clientId;
    mqtt.user = credentials.user;
    mqtt.password = credentials.password;
    mqtt.caFile = o.ca;
    mqtt.cleanSession = false;
    if (o.spool.empty())
        o.spool = QFile::encodeName(
            QDir::home().filePath(QStringLiteral("KyraneData/archive-serve.spool")))
                      .toStdString();

    ArchiveStore store;
    const ArchiveResult opened = store.open(o.archive);
    if (!opened.ok()) {
        std::fprintf(stderr, "kyrane-archive: %s\n", opened.error.c_str());
        return 1;
    }
    Spool spool;
    if (!spool.open(o.spool, error)) {
        std::fprintf(stderr, "kyrane-archive: %s\n", error.c_str());
        return 1;
    }

    if (::pipe2(selfPipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        std::fprintf(stderr, "kyrane-archive: cannot watch for signals\n");
        return 1;
    }
    NightsInProgress nights;
    nights.load(o.spool + ".nights");
    Server server(store, o.archive, spool, nights, std::move(mqtt));
    if (!server.recover()) {
        std::fprintf(stderr, "kyrane-archive: the spool %s could not be written to the archive\n",
            o.spool.c_str());
        return 1;
    }
    QSocketNotifier stopSignal(selfPipe[0], QSocketNotifier::Read);
    QObject::connect(&stopSignal, &QSocketNotifier::activated, &server, [&server, &stopSignal] {
        stopSignal.setEnabled(false);
        QCoreApplication::exit(server.stop());
    });
    std::signal(SIGTERM, onStopSignal);
    std::signal(SIGINT, onStopSignal);
    server.start();
    return QCoreApplication::exec();
}

} // namespace kyrane
