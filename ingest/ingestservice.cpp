#include "ingestservice.h"
#include "archiveaddress.h"
#include "identity.h"

#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace kyrane {

namespace {

// Rows that make a batch write at once: each write is a commit, a flush to disk on a server, and a
// station catching up after an outage sends tens of thousands of readings a second.
constexpr std::size_t BatchRows = 50000;
constexpr int BatchMs = 1000; // the longest a row waits for its batch
constexpr char Subscription[] = "kyrane/v1/+/+";
constexpr int SpoolRetryMs = 10000; // a spool that could not be written is tried again
constexpr int RejectionSummaryMs = 60000; // how often rejections not logged are counted out

std::vector<Reading> readingsOf(const SampleArrays& samples)
{
    std::vector<Reading> out;
    out.reserve(samples.utcMs.size());
    for (std::size_t i = 0; i < samples.utcMs.size(); ++i)
        out.push_back({ samples.utcMs[i], samples.raw[i] });
    return out;
}

} // namespace

IngestService::IngestService(IngestOptions options, Log log, QObject* parent)
    : QObject(parent)
    , m_options(std::move(options))
    , m_log(std::move(log))
    , m_client(m_options.mqtt)
{
    m_batch.setSingleShot(true);
    m_batch.setInterval(BatchMs);
    connect(&m_batch, &QTimer::timeout, this, [this] { flush(); });
    connect(&m_client, &MqttClient::received, this, &IngestService::receive);
    connect(&m_client, &MqttClient::connected, this, [this] {
        m_log("connected to " + brokerText(m_client.options().broker));
        m_reportedLoss = false;
        announce();
    });
    m_rejectionSummary.setInterval(RejectionSummaryMs);
    connect(&m_rejectionSummary, &QTimer::timeout, this, &IngestService::sayRejections);
    m_rejectionSummary.start();
    m_spoolRetry.setSingleShot(true);
    m_spoolRetry.setInterval(SpoolRetryMs);
    connect(&m_spoolRetry, &QTimer::timeout, this, [this] {
        if (!m_stopping)
            m_client.start();
    });
    connect(&m_client, &MqttClient::disconnected, this, [this](const QString& reason) {
        if (!m_reportedLoss && !m_stopping)
            m_log(brokerText(m_client.options().broker) + ": " + reason.toStdString());
        m_reportedLoss = true;
    });
    connect(&m_client, &MqttClient::subscriptionRefused, this, &IngestService::failed);
}

IngestService::~IngestService()
{
    if (m_lock >= 0)
        ::close(m_lock);
}

bool IngestService::open(std::string& error)
{
    const ArchiveAddress address = parseArchiveUrl(m_options.archive);
    if (!address.ok()) {
        error = address.error;
        return false;
    }
    // One service a spool: a second one would share its records and its broker session (the
    // broker hands a client id's messages to whichever connected last).
    const std::string lock = m_options.spool + ".lock";
    QDir().mkpath(QFileInfo(QFile::decodeName(lock.c_str())).absolutePath());
    m_lock = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (m_lock < 0) {
        error = "cannot open " + lock + ": " + std::strerror(errno);
        return false;
    }
    if (::flock(m_lock, LOCK_EX | LOCK_NB) != 0) {
        error = errno == EWOULDBLOCK ? "another kyrane-archive serve is running with the spool " +
                m_options.spool + " (client id " + m_options.mqtt.clientId + ")"
                                     : "cannot lock " + lock + ": " + std::strerror(errno);
        return false;
    }
    if (!m_spool.open(m_options.spool, error))
        return false;
    const ArchiveResult opened = m_store.open(m_options.archive);
    if (!opened.ok()) {
        if (address.engine != ArchiveEngine::PostgreSQL) {
            error = opened.error;
            return false;
        }
        m_reopen = true; // flush() says it, once, and tries again with every batch
    }
    m_nights.load(m_options.spool + ".nights");
    m_stored.load(m_options.spool + ".stored");
    for (const auto& [topic, payload] : m_spool.leftOver())
        take(topic, payload);
    flush();
    return true;
}

void IngestService::start()
{
    m_client.subscribe(Subscription, 1);
    m_client.start();
}

bool IngestService::stop()
{
    m_stopping = true;
    m_client.stop();
    sayRejections();
    return flush();
}

void IngestService::sayRejections()
{
    for (auto& [key, more] : m_rejections)
        if (more > 0) {
            m_log("rejected " + std::to_string(more) + " more messages of station " + key.first +
                ": " + refusalName(key.second));
            more = 0;
        }
}

void IngestService::receive(const QString& topic, const QByteArray& payload)
{
    if (m_stopping)
        return;
    if (topic.endsWith(QLatin1String("/stored"))) {
        // The service's own word to the stations, retained at the broker: one left by another
        // archive (or an earlier one, since emptied) would vouch for what this one lacks.
        StoredReport said;
        if (readStoredReport(topic.toStdString(), payload, said) ||
            storedPayload(m_stored.report(said.identity)) != payload) {
            const std::string identity = topic.toStdString().substr(10, topic.size() - 17);
            m_unannounced.insert(identity);
            QMetaObject::invokeMethod(this, &IngestService::announce, Qt::QueuedConnection);
        }
        return;
    }
    if (payload.size() <= MaxPayloadBytes) {
        std::string error;
        if (!m_spool.append(topic, payload, error))
            spoolFailed(error);
    }
    take(topic, payload);
    if (m_rows >= BatchRows)
        flush();
    else if (m_rows > 0 || !m_registers.empty())
        if (!m_batch.isActive())
            m_batch.start();
}

void IngestService::take(const QString& topic, const QByteArray& payload)
{
    ++m_counts.messages;
    StationMessage m;
    if (const std::optional<PayloadError> why =
            readStationMessage(topic.toStdString(), payload, m)) {
        ++m_counts.rejectedBy[std::size_t(why->reason)];
        ++m_counts.rejected;
        // Once a station and reason, then counted: a station sending garbage fills no log.
        const std::string t = topic.toStdString();
        const std::string station =
            t.starts_with("kyrane/v1/") && t.find('/', 10) != std::string::npos
            ? t.substr(10, t.find('/', 10) - 10)
            : t;
        auto [it, first] = m_rejections.try_emplace({ station, why->reason }, 0);
        if (first)
            m_log("rejected " + t + ": " + why->detail);
        else
            ++it->second;
        return;
    }
    const std::string identity = PhotometerIdentity(m.identity).canonical();
    switch (m.kind) {
    case StationMessage::Kind::Register: {
        const Registration& r = m.registration;
        StationRegistration s;
        s.station.identity = identity;
        s.station.name = r.identity; // as the station writes it
        s.station.site = r.site;
        s.station.latitude = r.latitude;
        s.station.longitude = r.longitude;
        s.station.altitude = r.altitude;
        s.station.zone = r.zone;
        s.zeroPoints = r.zeroPoints;
        m_registers.push_back(std::move(s));
        break;
    }
    case StationMessage::Kind::Reading:
    case StationMessage::Kind::Night: {
        const bool night = m.kind == StationMessage::Kind::Night;
        const std::vector<Reading> readings =
            readingsOf(night ? m.night.samples : m.reading.samples);
        if (night)
            m_uncommitted.push_back({ m.identity, m.night.file, m.night.sequence, m.night.first,
                m.night.first + readings.size() });
        else
            m_uncommitted.push_back({ m.identity, m.reading.recording, 1, m.reading.seq,
                m.reading.seq + readings.size() });
        m_rows += readings.size();
        if (night)
            m_nights.add(identity, m.night, QDateTime::currentMSecsSinceEpoch());
        auto& into = m_pending[{ identity, night ? ReadingSource::Night : ReadingSource::Live }];
        into.insert(into.end(), readings.begin(), readings.end());
        break;
    }
    case StationMessage::Kind::Status:
        break; // nothing to keep
    }
}

void IngestService::announce()
{
    if (!m_client.isConnected())
        return;
    for (auto it = m_unannounced.begin(); it != m_unannounced.end();) {
        if (m_client.publish(
                stationTopic(*it, "stored"), storedPayload(m_stored.report(*it)), 1, true) < 0)
            return; // the connection is going: on the next one
        it = m_unannounced.erase(it);
    }
}

void IngestService::spoolFailed(const std::string& error)
{
    // The broker counts what it handed over as delivered. The batch goes to the archive now,
    // which empties the spool; if the archive cannot take it either, nothing more is taken
    // until one of them can (the broker keeps the rest for the session). Whatever is lost
    // meanwhile was never confirmed on /stored: its station sends it again.
    if (!m_reportedSpool)
        m_log("the spool cannot be written (" + error +
            "): the batch goes to the archive now, and receiving stops while neither can take it");
    m_reportedSpool = true;
    if (m_spoolRetry.isActive())
        return;
    // Not from here: this may be inside the library's message callback, which holds its lock.
    QMetaObject::invokeMethod(
        this,
        [this] {
            if (flush() || m_stopping || m_spoolRetry.isActive())
                return;
            m_spoolRetry.start();
            m_client.stop();
        },
        Qt::QueuedConnection);
}

bool IngestService::ensureStation(const std::string& identity, std::string& error)
{
    if (m_known.count(identity))
        return true;
    StationSummary summary;
    bool found = false;
    ArchiveResult r = m_store.profile(identity, summary, found);
    if (r.ok() && !found) {
        StationRecord s;
        s.identity = identity;
        s.name = PhotometerIdentity(identity).topic();
        r = m_store.putStation(s);
    }
    if (!r.ok()) {
        error = r.error;
        return false;
    }
    m_known.insert(identity);
    return true;
}

bool IngestService::flush()
{
    m_batch.stop();
    std::string error;
    // Once a batch, not once a message: the stations' own copies, sent again until /stored
    // confirms them, are what makes the spool's loss harmless.
    if (!m_spool.sync(error))
        spoolFailed(error);
    error.clear();
    if (m_reopen) {
        // A server that went away does not come back on the old connection.
        const ArchiveResult r = m_store.open(m_options.archive);
        if (r.ok()) {
            m_reopen = false;
            m_known.clear();
        } else {
            error = r.error;
        }
    }
    while (!m_registers.empty() && error.empty()) {
        const StationRegistration& s = m_registers.front();
        ArchiveResult r = m_store.putStation(s.station);
        if (r.ok() && !s.zeroPoints.empty())
            r = m_store.putZeroPoints(s.station.identity, s.zeroPoints);
        if (r.ok()) {
            m_known.insert(s.station.identity);
            ++m_counts.registrations;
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
            m_counts.offered += count.offered;
            m_counts.added += count.added;
            m_pending.clear();
            m_rows = 0;
        } else {
            error = r.error;
        }
    }
    if (error.empty()) {
        m_nights.storeComplete(m_store, m_log, m_counts.nights, error);
        m_nights.expire(QDateTime::currentMSecsSinceEpoch(), m_log);
    }
    if (error.empty() && !m_nights.save(error))
        error = "the nights in progress: " + error;
    if (error.empty()) {
        // Committed: the stations may now count it as stored.
        for (const Pending& p : m_uncommitted)
            m_stored.add(p.identity, p.file, p.sequence, p.from, p.to);
        m_uncommitted.clear();
        if (!m_stored.save(error))
            error = "what the archive holds, for the stations: " + error;
        const std::set<std::string> changed = m_stored.takeChanged();
        m_unannounced.insert(changed.begin(), changed.end());
        announce();
    }
    if (!error.empty()) {
        if (!m_reportedFailure)
            m_log(error + " (kept, written again later)");
        m_reportedFailure = true;
        m_reopen = true;
        if (!m_stopping)
            m_batch.start();
        return false;
    }
    if (m_reportedFailure)
        m_log("the archive is back: what was kept is written");
    m_reportedFailure = false;
    m_spool.clear();
    return true;
}

} // namespace kyrane
