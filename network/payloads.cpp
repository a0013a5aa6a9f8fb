#include "payloads.h"

#include "identity.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTimeZone>
#include <array>
#include <cmath>
#include <limits>

namespace kyrane {

namespace {

QString text(const std::string& s)
{
    return QString::fromUtf8(s.data(), qsizetype(s.size()));
}

QJsonValue msasArray(const std::vector<std::optional<double>>& msas)
{
    if (msas.empty())
        return QJsonValue(QJsonValue::Null);
    QJsonArray a;
    for (const auto& m : msas)
        a.append(m ? QJsonValue(*m) : QJsonValue(QJsonValue::Null));
    return a;
}

QByteArray compact(const QJsonObject& o)
{
    return QJsonDocument(o).toJson(QJsonDocument::Compact);
}

// The start of every payload of a station: its layout's revision and the identity.
QJsonObject stationObject(const std::string& identity)
{
    QJsonObject o;
    o.insert(QStringLiteral("rev"), PayloadRevision);
    o.insert(QStringLiteral("identity"), text(identity));
    return o;
}

// The arrays of a batch or a chunk, ending its payload.
QByteArray withSamples(QJsonObject o, const SampleArrays& samples)
{
    QJsonArray utc;
    for (std::int64_t t : samples.utcMs)
        utc.append(qint64(t));
    QJsonArray values;
    for (std::uint32_t v : samples.raw)
        values.append(qint64(v));
    o.insert(QStringLiteral("utc"), utc);
    o.insert(QStringLiteral("raw"), values);
    o.insert(QStringLiteral("msas"), msasArray(samples.msas));
    return compact(o);
}

} // namespace

std::string stationTopic(std::string_view identity, std::string_view leaf)
{
    return "kyrane/v1/" + std::string(identity) + "/" + std::string(leaf);
}

QByteArray registrationPayload(const Registration& r)
{
    QJsonObject o = stationObject(r.identity);
    o.insert(QStringLiteral("name"), text(r.name));
    o.insert(QStringLiteral("site"), text(r.site));
    o.insert(QStringLiteral("latitude"),
        r.latitude ? QJsonValue(*r.latitude) : QJsonValue(QJsonValue::Null));
    o.insert(QStringLiteral("longitude"),
        r.longitude ? QJsonValue(*r.longitude) : QJsonValue(QJsonValue::Null));
    o.insert(QStringLiteral("altitude"), r.altitude);
    o.insert(QStringLiteral("zone"), text(r.zone));
    QJsonArray zps;
    for (const ZeroPoint& zp : r.zeroPoints)
        zps.append(QJsonArray { qint64(zp.from) * 86'400'000, zp.value });
    o.insert(QStringLiteral("zero_points"), zps);
    o.insert(QStringLiteral("software"), text(r.software));
    return compact(o);
}

QByteArray statusPayload(bool online, std::int64_t sinceUtcMs)
{
    QJsonObject o;
    o.insert(QStringLiteral("rev"), PayloadRevision);
    o.insert(QStringLiteral("online"), online);
    o.insert(QStringLiteral("since"), qint64(sinceUtcMs));
    return compact(o);
}

QByteArray readingPayload(const ReadingBatch& batch)
{
    QJsonObject o = stationObject(batch.identity);
    o.insert(QStringLiteral("recording"), text(batch.recording));
    o.insert(QStringLiteral("seq"), qint64(batch.seq));
    return withSamples(std::move(o), batch.samples);
}

namespace {

std::optional<double> toWire(const std::optional<double>& msas)
{
    if (!msas)
        return std::nullopt;
    return std::round(*msas * 1000.0) / 1000.0;
}

QJsonValue figure(const std::optional<double>& v)
{
    return v ? QJsonValue(*v) : QJsonValue(QJsonValue::Null);
}

QJsonValue count(const std::optional<std::uint64_t>& v)
{
    return v ? QJsonValue(qint64(*v)) : QJsonValue(QJsonValue::Null);
}

QJsonObject figuresObject(const NightFigures& f)
{
    QJsonObject o;
    o.insert(QStringLiteral("measures"), qint64(f.measures));
    o.insert(QStringLiteral("msas_min"), figure(f.msasMin));
    o.insert(QStringLiteral("msas_median"), figure(f.msasMedian));
    o.insert(QStringLiteral("msas_max"), figure(f.msasMax));
    o.insert(QStringLiteral("dark_measures"), count(f.darkMeasures));
    o.insert(QStringLiteral("dark_msas_median"), figure(f.darkMsasMedian));
    const auto& c = f.clear;
    o.insert(QStringLiteral("night_measures"),
        count(c ? std::optional<std::uint64_t>(c->nightMeasures) : std::nullopt));
    o.insert(QStringLiteral("night_clear"),
        count(c ? std::optional<std::uint64_t>(c->nightClear) : std::nullopt));
    o.insert(QStringLiteral("clear_dark_measures"),
        count(c ? std::optional<std::uint64_t>(c->clearDark) : std::nullopt));
    o.insert(
        QStringLiteral("clear_dark_msas_median"), figure(c ? c->clearDarkMedian : std::nullopt));
    o.insert(QStringLiteral("clear_dark_msas_mode"), figure(c ? c->clearDarkMode : std::nullopt));
    o.insert(QStringLiteral("clear_msas_darkest"), figure(c ? c->clearDarkest : std::nullopt));
    return o;
}

} // namespace

NightFigures nightFiguresOf(const SequenceStats& s)
{
    NightFigures f;
    f.measures = s.measures;
    f.msasMin = toWire(s.msasMin);
    f.msasMedian = toWire(s.msasMedian);
    f.msasMax = toWire(s.msasMax);
    if (s.hasSky) {
        f.darkMeasures = s.dark.count;
        f.darkMsasMedian = toWire(s.darkMsasMedian);
    }
    if (s.hasClear)
        f.clear = NightFigures::Clear { s.nightMeasures, s.nightClear, s.clearDark,
            toWire(s.clearDarkMedian), toWire(s.clearDarkMode), toWire(s.clearDarkest) };
    return f;
}

QByteArray nightPayload(const NightChunk& c)
{
    QJsonObject o = stationObject(c.identity);
    o.insert(QStringLiteral("file"), text(c.file));
    o.insert(QStringLiteral("sequence"), qint64(c.sequence));
    o.insert(QStringLiteral("first"), qint64(c.first));
    o.insert(QStringLiteral("last"), c.last);
    QJsonObject header;
    header.insert(QStringLiteral("id"), text(c.id));
    header.insert(QStringLiteral("date"), text(c.date));
    header.insert(QStringLiteral("time"), text(c.time));
    header.insert(QStringLiteral("latitude"), text(c.latitude));
    header.insert(QStringLiteral("longitude"), text(c.longitude));
    o.insert(QStringLiteral("header"), header);
    if (c.figures)
        o.insert(QStringLiteral("figures"), figuresObject(*c.figures));
    return withSamples(std::move(o), c.samples);
}

QByteArray storedPayload(const StoredReport& report)
{
    QJsonObject o = stationObject(report.identity);
    QJsonArray files;
    for (const StoredPosition& p : report.files) {
        QJsonArray ranges;
        for (const auto& [from, to] : p.ranges)
            ranges.append(QJsonArray { qint64(from), qint64(to) });
        files.append(QJsonObject { { QStringLiteral("file"), text(p.file) },
            { QStringLiteral("sequence"), qint64(p.sequence) },
            { QStringLiteral("ranges"), ranges } });
    }
    o.insert(QStringLiteral("files"), files);
    return compact(o);
}

namespace {

constexpr std::int64_t EarliestMs = 946'684'800'000; // 2000-01-01
constexpr std::int64_t LatestMs = 4'102'444'800'000; // 2100-01-01
constexpr std::int64_t MaxRaw = 16'777'215;
constexpr std::int64_t MsPerDay = 86'400'000;
constexpr std::int64_t MaxInt32 = std::numeric_limits<std::int32_t>::max();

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

std::string utf8(const QJsonValue& v)
{
    return v.toString().toStdString();
}

std::optional<PayloadError> readSamples(const QJsonObject& o, SampleArrays& out)
{
    const QJsonValue utc = o.value(QLatin1String("utc"));
    const QJsonValue raw = o.value(QLatin1String("raw"));
    if (!utc.isArray() || !raw.isArray())
        return PayloadError { PayloadRefusal::Malformed, "no utc or raw array" };
    const QJsonArray u = utc.toArray();
    const QJsonArray r = raw.toArray();
    if (u.size() != r.size())
        return PayloadError { PayloadRefusal::Malformed, "utc and raw differ in length" };
    const QJsonValue msas = o.value(QLatin1String("msas"));
    if (!msas.isNull() && !(msas.isArray() && msas.toArray().size() == u.size()))
        return PayloadError { PayloadRefusal::Malformed, "msas is neither null nor one a sample" };
    out.utcMs.reserve(std::size_t(u.size()));
    out.raw.reserve(std::size_t(u.size()));
    for (qsizetype i = 0; i < u.size(); ++i) {
        std::int64_t t = 0, v = 0;
        if (!integer(u[i], EarliestMs, LatestMs, t))
            return PayloadError { PayloadRefusal::Range,
                "utc[" + std::to_string(i) + "] out of range" };
        if (!integer(r[i], 0, MaxRaw, v))
            return PayloadError { PayloadRefusal::Range,
                "raw[" + std::to_string(i) + "] out of range" };
        out.utcMs.push_back(t);
        out.raw.push_back(std::uint32_t(v));
    }
    // The sky brightness is the station's own figure, kept for its readers: not checked.
    for (const QJsonValue& m : msas.toArray())
        out.msas.push_back(m.isDouble() ? std::optional<double>(m.toDouble()) : std::nullopt);
    return std::nullopt;
}

std::optional<PayloadError> readRegistration(const QJsonObject& o, Registration& r)
{
    r.name = utf8(o.value(QLatin1String("name")));
    r.site = utf8(o.value(QLatin1String("site")));
    r.software = utf8(o.value(QLatin1String("software")));
    const QJsonValue lat = o.value(QLatin1String("latitude"));
    const QJsonValue lon = o.value(QLatin1String("longitude"));
    double value = 0;
    if (!lat.isNull()) {
        if (!number(lat, -90, 90, value))
            return PayloadError { PayloadRefusal::Range, "latitude out of range" };
        r.latitude = value;
    }
    if (!lon.isNull()) {
        if (!number(lon, -180, 180, value))
            return PayloadError { PayloadRefusal::Range, "longitude out of range" };
        r.longitude = value;
    }
    if (!number(o.value(QLatin1String("altitude")), -500, 10000, r.altitude))
        return PayloadError { PayloadRefusal::Range, "altitude out of range" };
    const QJsonValue zone = o.value(QLatin1String("zone"));
    if (!zone.isString() || zone.toString().isEmpty() || zone.toString().size() > 64)
        return PayloadError { PayloadRefusal::Malformed, "no time zone" };
    r.zone = utf8(zone);
    // As the stations file refuses it: a zone read as UTC would shift every local time.
    if (!QTimeZone(zone.toString().toUtf8()).isValid())
        return PayloadError { PayloadRefusal::Range, "unknown time zone " + r.zone };
    const QJsonValue zps = o.value(QLatin1String("zero_points"));
    if (!zps.isArray())
        return PayloadError { PayloadRefusal::Malformed, "no zero_points array" };
    for (const QJsonValue& z : zps.toArray()) {
        const QJsonArray pair = z.toArray();
        std::int64_t since = 0;
        double zp = 0;
        if (pair.size() != 2)
            return PayloadError { PayloadRefusal::Malformed, "a zero point is not [since, zp]" };
        if (!integer(pair[0], 0, LatestMs, since) || !number(pair[1], 0, 30, zp))
            return PayloadError { PayloadRefusal::Range, "a zero point out of range" };
        r.zeroPoints.push_back({ since / MsPerDay, zp });
    }
    return std::nullopt;
}

// A figure in mag/arcsec^2 of a night's figures: null, or a finite number no sky is beyond.
bool optionalFigure(const QJsonObject& o, const char* name, std::optional<double>& out)
{
    const QJsonValue v = o.value(QLatin1String(name));
    double value = 0;
    if (v.isNull() || v.isUndefined())
        return true;
    if (!number(v, -20, 50, value))
        return false;
    out = value;
    return true;
}

bool optionalCount(const QJsonObject& o, const char* name, std::optional<std::uint64_t>& out)
{
    const QJsonValue v = o.value(QLatin1String(name));
    std::int64_t value = 0;
    if (v.isNull() || v.isUndefined())
        return true;
    if (!integer(v, 0, std::int64_t(1) << 40, value))
        return false;
    out = std::uint64_t(value);
    return true;
}

std::optional<PayloadError> readFigures(const QJsonValue& v, NightFigures& f)
{
    if (!v.isObject())
        return PayloadError { PayloadRefusal::Malformed, "figures is not an object" };
    const QJsonObject o = v.toObject();
    std::optional<std::uint64_t> measures, nightMeasures, nightClear, clearDark;
    NightFigures::Clear clear;
    if (!optionalCount(o, "measures", measures) || !measures ||
        !optionalCount(o, "dark_measures", f.darkMeasures) ||
        !optionalCount(o, "night_measures", nightMeasures) ||
        !optionalCount(o, "night_clear", nightClear) ||
        !optionalCount(o, "clear_dark_measures", clearDark))
        return PayloadError { PayloadRefusal::Range, "a count of the figures out of range" };
    if (!optionalFigure(o, "msas_min", f.msasMin) ||
        !optionalFigure(o, "msas_median", f.msasMedian) ||
        !optionalFigure(o, "msas_max", f.msasMax) ||
        !optionalFigure(o, "dark_msas_median", f.darkMsasMedian) ||
        !optionalFigure(o, "clear_dark_msas_median", clear.clearDarkMedian) ||
        !optionalFigure(o, "clear_dark_msas_mode", clear.clearDarkMode) ||
        !optionalFigure(o, "clear_msas_darkest", clear.clearDarkest))
        return PayloadError { PayloadRefusal::Range, "a figure out of range" };
    f.measures = *measures;
    // The clear counts come together, and each is a part of the one before it.
    if (nightMeasures || nightClear || clearDark) {
        if (!nightMeasures || !nightClear || !clearDark)
            return PayloadError { PayloadRefusal::Malformed, "clear counts missing" };
        clear.nightMeasures = *nightMeasures;
        clear.nightClear = *nightClear;
        clear.clearDark = *clearDark;
        if (clear.nightMeasures > f.measures || clear.nightClear > clear.nightMeasures ||
            clear.clearDark > clear.nightClear)
            return PayloadError { PayloadRefusal::Range, "clear counts beyond their measures" };
        f.clear = clear;
    } else if (clear.clearDarkMedian || clear.clearDarkMode || clear.clearDarkest) {
        return PayloadError { PayloadRefusal::Malformed, "clear figures without their counts" };
    }
    if (f.darkMeasures && *f.darkMeasures > f.measures)
        return PayloadError { PayloadRefusal::Range, "dark measures beyond the measures" };
    return std::nullopt;
}

std::optional<PayloadError> readNight(const QJsonObject& o, NightChunk& c)
{
    std::int64_t sequence = 0, first = 0;
    if (!integer(o.value(QLatin1String("sequence")), 1, MaxInt32, sequence) ||
        !integer(o.value(QLatin1String("first")), 0, std::int64_t(1) << 40, first))
        return PayloadError { PayloadRefusal::Malformed, "no sequence or first" };
    c.sequence = std::uint64_t(sequence);
    c.first = std::uint64_t(first);
    const QJsonValue file = o.value(QLatin1String("file"));
    const QJsonValue last = o.value(QLatin1String("last"));
    const QJsonValue header = o.value(QLatin1String("header"));
    if (!file.isString() || file.toString().size() > 255 || !last.isBool() || !header.isObject())
        return PayloadError { PayloadRefusal::Malformed, "no file, last or header" };
    c.file = utf8(file);
    c.last = last.toBool();
    const QJsonObject h = header.toObject();
    const std::pair<const char*, std::string*> fields[] = { { "id", &c.id }, { "date", &c.date },
        { "time", &c.time }, { "latitude", &c.latitude }, { "longitude", &c.longitude } };
    for (const auto& [name, into] : fields) {
        const QJsonValue v = h.value(QLatin1String(name));
        if (!v.isString() || v.toString().size() > 255)
            return PayloadError { PayloadRefusal::Malformed, std::string("no header ") + name };
        *into = utf8(v);
    }
    // A sequence's figures are known once it is read whole: on its last chunk only.
    const QJsonValue figures = o.value(QLatin1String("figures"));
    if (!figures.isUndefined() && !figures.isNull()) {
        if (!c.last)
            return PayloadError { PayloadRefusal::Malformed, "figures on a chunk not the last" };
        c.figures.emplace();
        if (std::optional<PayloadError> why = readFigures(figures, *c.figures))
            return why;
    }
    return readSamples(o, c.samples);
}

} // namespace

std::optional<std::string> readStoredReport(
    std::string_view topic, const QByteArray& payload, StoredReport& out)
{
    if (payload.size() > MaxPayloadBytes)
        return "too large";
    if (!topic.starts_with("kyrane/v1/") || !topic.ends_with("/stored"))
        return "not a /stored topic";
    topic.remove_prefix(10);
    topic.remove_suffix(7);
    const QJsonDocument doc = QJsonDocument::fromJson(payload);
    const QJsonObject o = doc.object();
    std::int64_t rev = 0;
    if (!integer(o.value(QLatin1String("rev")), 0, MaxInt32, rev) || rev != PayloadRevision)
        return "no rev 1";
    out.identity = utf8(o.value(QLatin1String("identity")));
    if (out.identity != topic)
        return "identity " + out.identity + " is not the topic's";
    const QJsonValue files = o.value(QLatin1String("files"));
    if (!files.isArray())
        return "no files";
    for (const QJsonValue& f : files.toArray()) {
        const QJsonObject e = f.toObject();
        std::int64_t sequence = 0;
        if (!e.value(QLatin1String("file")).isString() ||
            !integer(e.value(QLatin1String("sequence")), 1, MaxInt32, sequence) ||
            !e.value(QLatin1String("ranges")).isArray())
            return "a file without its name, sequence or ranges";
        StoredPosition p { utf8(e.value(QLatin1String("file"))), std::uint64_t(sequence), {} };
        for (const QJsonValue& r : e.value(QLatin1String("ranges")).toArray()) {
            const QJsonArray pair = r.toArray();
            std::int64_t from = 0, to = 0;
            if (pair.size() != 2 || !integer(pair[0], 0, std::int64_t(1) << 50, from) ||
                !integer(pair[1], from, std::int64_t(1) << 50, to))
                return "a range that is not [from, to]";
            p.ranges.emplace_back(std::uint64_t(from), std::uint64_t(to));
        }
        out.files.push_back(std::move(p));
    }
    return std::nullopt;
}

const char* refusalName(PayloadRefusal reason)
{
    static constexpr std::array<const char*, PayloadRefusalCount> names { "too large", "malformed",
        "unknown version", "identity", "out of range", "unknown topic" };
    return names[std::size_t(reason)];
}

std::optional<PayloadError> readStationMessage(
    std::string_view topic, const QByteArray& payload, StationMessage& out)
{
    using Kind = StationMessage::Kind;
    if (payload.size() > MaxPayloadBytes)
        return PayloadError { PayloadRefusal::TooLarge, std::to_string(payload.size()) + " bytes" };
    if (!topic.starts_with("kyrane/v1/"))
        return PayloadError { PayloadRefusal::Topic, "not a station's topic" };
    topic.remove_prefix(10);
    const auto slash = topic.find('/');
    if (slash == std::string_view::npos || topic.find('/', slash + 1) != std::string_view::npos)
        return PayloadError { PayloadRefusal::Topic, "not a station's topic" };
    const std::string topicId(topic.substr(0, slash));
    if (topicId.empty() || PhotometerIdentity(topicId).topic() != topicId)
        return PayloadError { PayloadRefusal::Topic, "no photometer identity in the topic" };
    const std::string_view leaf = topic.substr(slash + 1);
    if (leaf == "register")
        out.kind = Kind::Register;
    else if (leaf == "status")
        out.kind = Kind::Status;
    else if (leaf == "reading")
        out.kind = Kind::Reading;
    else if (leaf == "night")
        out.kind = Kind::Night;
    else
        return PayloadError { PayloadRefusal::Topic, "unknown leaf" };

    QJsonParseError error;
    const QJsonDocument doc = QJsonDocument::fromJson(payload, &error);
    if (error.error != QJsonParseError::NoError)
        return PayloadError { PayloadRefusal::Malformed,
            "malformed JSON: " + error.errorString().toStdString() };
    if (!doc.isObject())
        return PayloadError { PayloadRefusal::Malformed, "not a JSON object" };
    const QJsonObject o = doc.object();
    std::int64_t rev = 0;
    if (!integer(o.value(QLatin1String("rev")), 0, MaxInt32, rev))
        return PayloadError { PayloadRefusal::Malformed, "no rev" };
    if (rev != PayloadRevision)
        return PayloadError { PayloadRefusal::Version, "rev " + std::to_string(rev) };
    out.identity = topicId;
    if (out.kind == Kind::Status) { // it carries no identity of its own
        const QJsonValue online = o.value(QLatin1String("online"));
        if (!online.isBool() ||
            !integer(o.value(QLatin1String("since")), 0, LatestMs, out.status.sinceUtcMs))
            return PayloadError { PayloadRefusal::Malformed, "no online or since" };
        out.status.online = online.toBool();
        return std::nullopt;
    }
    const QJsonValue identity = o.value(QLatin1String("identity"));
    if (!identity.isString())
        return PayloadError { PayloadRefusal::Malformed, "no identity" };
    const std::string said = utf8(identity);
    if (PhotometerIdentity(said).topic() != topicId)
        return PayloadError { PayloadRefusal::Identity,
            "identity " + said + " is not the topic's" };
    switch (out.kind) {
    case Kind::Register:
        out.registration.identity = said;
        return readRegistration(o, out.registration);
    case Kind::Night:
        out.night.identity = said;
        return readNight(o, out.night);
    case Kind::Reading:
    case Kind::Status:
        break;
    }
    out.reading.identity = said;
    out.reading.recording = utf8(o.value(QLatin1String("recording")));
    std::int64_t seq = 0;
    if (!integer(o.value(QLatin1String("seq")), 0, std::int64_t(1) << 50, seq))
        return PayloadError { PayloadRefusal::Malformed, "no seq" };
    out.reading.seq = std::uint64_t(seq);
    return readSamples(o, out.reading.samples);
}

} // namespace kyrane
