#include "payloads.h"

#include "identity.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <cmath>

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

std::string topicIdentity(std::string_view identity)
{
    return PhotometerIdentity(identity).topic();
}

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
    return withSamples(std::move(o), c.samples);
}

} // namespace kyrane
