#pragma once
// The archive's subscription to a network of stations: readings, nights and registrations
// arrive from the broker and go into the archive in batches (a commit for many messages); what
// cannot be read is refused, counted and logged with its topic. Every message is in the spool
// until its batch is written, and a batch the archive refused is written again later. After each
// commit the service tells each station what the archive holds of its files (retained, on
// kyrane/v1/<identity>/stored): that, not the broker's acknowledgement, moves the station's
// offsets, so whatever is lost on the way (a broker's full queue, a spool on a full disk, a
// crash) is sent again by the station.

#include "archivestore.h"
#include "mqttclient.h"
#include "nightsinprogress.h"
#include "payloads.h"
#include "spool.h"
#include "storedprogress.h"

#include <QObject>
#include <QTimer>
#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace kyrane {

/// Where the service receives from and writes to.
struct IngestOptions {
    MqttOptions mqtt; // the broker, and a session that outlives a restart (fixed id, not clean)
    std::string archive; // the archive's URL
    std::string spool; // the spool's path; the nights in progress go to SPOOL.nights, what the
                       // archive holds of each station's files to SPOOL.stored, the lock to
                       // SPOOL.lock
};

/// What the service did since it opened.
struct IngestCounts {
    std::uint64_t messages = 0; // received, those of the spool included
    std::uint64_t offered = 0; // readings written
    std::uint64_t added = 0; // of them, those the archive did not have
    std::uint64_t registrations = 0;
    std::uint64_t nights = 0; // nights the archive did not have
    std::uint64_t rejected = 0;
    std::array<std::uint64_t, PayloadRefusalCount> rejectedBy {}; // by PayloadRefusal
    std::uint64_t duplicates() const { return offered - added; }
};

/// The batching service behind "kyrane-archive serve".
class IngestService : public QObject {
    Q_OBJECT
public:
    /// Takes each line the service has to say: a connection made or lost, a rejection, a batch
    /// the archive refused.
    using Log = std::function<void(const std::string&)>;

    IngestService(IngestOptions options, Log log, QObject* parent = nullptr);
    ~IngestService() override;

    /// Takes the spool's lock (another service on it is refused), opens the archive, the spool
    /// and the nights in progress, and writes what a run that ended early left in the spool;
    /// false with `error` set when it cannot. A PostgreSQL archive that cannot be reached now is
    /// said and tried again with every batch: the spool keeps what arrives meanwhile.
    bool open(std::string& error);
    /// Subscribes to every station (kyrane/v1/+/+, QoS 1) and receives until stop().
    void start();
    /// Stops receiving and writes the batch; false when the archive refused it (the spool keeps
    /// it for the next run).
    bool stop();
    /// Writes the batch now; false when the archive refused it (kept, and tried again later).
    bool flush();
    const IngestCounts& counts() const { return m_counts; }

signals:
    /// The service cannot receive: the broker refused the subscription or granted it a lower
    /// QoS. `error` names the topic.
    void failed(const QString& error);

private:
    struct StationRegistration {
        StationRecord station;
        std::vector<ZeroPoint> zeroPoints;
    };

    void receive(const QString& topic, const QByteArray& payload);
    void take(const QString& topic, const QByteArray& payload);
    bool ensureStation(const std::string& identity, std::string& error);
    void announce();
    void sayRejections();
    void spoolFailed(const std::string& error);
    /// Measures of a file that go into the archive with the batch.
    struct Pending {
        std::string identity; // topic form
        std::string file;
        std::uint64_t sequence = 1;
        std::uint64_t from = 0, to = 0;
    };

    IngestOptions m_options;
    Log m_log;
    ArchiveStore m_store;
    Spool m_spool;
    NightsInProgress m_nights;
    StoredProgress m_stored;
    std::vector<Pending> m_uncommitted;
    std::set<std::string> m_unannounced; // stations whose /stored waits for the connection
    int m_lock = -1;
    QTimer m_spoolRetry;
    // Rejections by station (the topic's) and reason: the first is logged, the rest counted
    // here until the next summary.
    std::map<std::pair<std::string, PayloadRefusal>, std::uint64_t> m_rejections;
    QTimer m_rejectionSummary;
    MqttClient m_client;
    QTimer m_batch;
    std::vector<StationRegistration> m_registers;
    std::map<std::pair<std::string, ReadingSource>, std::vector<Reading>> m_pending;
    std::size_t m_rows = 0;
    std::set<std::string> m_known; // stations the archive has
    IngestCounts m_counts;
    bool m_stopping = false;
    bool m_reportedLoss = false;
    bool m_reportedFailure = false;
    bool m_reportedSpool = false; // said once a run
    bool m_reopen = false;
};

} // namespace kyrane
