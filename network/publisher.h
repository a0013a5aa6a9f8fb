#pragma once

#include "payloads.h"
#include "recordingfeed.h"

#include <QObject>
#include <QString>
#include <QTimer>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>

namespace kyrane {

class MqttClient;
struct MqttOptions;

/// Makes the last will of `options` the offline /status of `identity` (retained).
void setOfflineWill(MqttOptions& options, const std::string& identity);

/// The "acknowledged up to" offset kept beside a file: "<file>.acked".
std::string ackedPath(const std::string& file);
/// Bytes of `file` the broker has acknowledged (0 when no offset was kept).
std::uint64_t readAcked(const std::string& file);

/// Whether `name` is the name of a live recording ("20261215_213000_0042.csv", "..._2.csv"):
/// its samples go out as readings; any other CSV file or raw image as nights.
bool isRecordingName(std::string_view name);

/// Sends files from the disk through an MQTT client, QoS 1: live recordings as batches of
/// readings (at most 1,000 samples spanning under a second), other CSV files and raw images as
/// nights in chunks. The files stay the source of truth: beside each one an offset file holds
/// how many of its bytes the broker has acknowledged, written whole, and moved only by the
/// broker's PUBACK of every batch before it. Files go out one after the other in the order they
/// were added (a few batches in flight at a time); after a lost connection each is sent again
/// from its offset, so a sample may reach the broker twice (a subscriber keeps one per identity
/// and instant) but never goes missing.
class Publisher : public QObject {
    Q_OBJECT
public:
    /// Batches in flight at once (the broker acknowledges them in order).
    static constexpr int Window = 16;
    static constexpr std::size_t MaxSamples = 1000; // a batch of readings, a chunk of a night
    static constexpr std::int64_t MaxSpanMs = 1000; // readings only
    /// How often a growing recording is read for new samples.
    static constexpr int PollMs = 250;

    explicit Publisher(MqttClient* client, QObject* parent = nullptr);
    ~Publisher() override;

    /// The station's registration for an identity (site, zone, zero points...): published
    /// retained on /register, once a connection, before the first message of that identity.
    void setRegistration(std::function<Registration(const std::string& identity)> lookup)
    {
        m_registration = std::move(lookup);
    }
    /// The identity whose /status says online while connected (its last will says offline);
    /// empty: no status (a batch upload is no station being online).
    void setStatusIdentity(const std::string& identity) { m_statusIdentity = identity; }

    /// Queues a file: a live recording (growing until endOfGrowth()), a CSV file, or a raw image
    /// (.dat, converted here). False, with failed() emitted, when it cannot be read.
    bool add(const QString& path, bool growing = false);
    /// Queues the files of a folder in name order: its CSV files and the raw images without a
    /// CSV beside them; with `recordingsOnly`, its live recordings only. The number queued.
    int addFolder(const QString& folder, bool recordingsOnly = false);
    /// The growing file at `path` is closed: once read to its end, it is done.
    void endOfGrowth(const QString& path);

    /// Nothing queued and nothing waiting for an acknowledgement.
    bool isIdle() const { return m_files.empty(); }
    /// Writes the offsets moved since the last write now.
    void saveOffsets();
    /// Says on /status that the station goes offline (before a clean disconnect, which drops
    /// the last will).
    void goOffline();

signals:
    /// The broker acknowledged `path` up to `bytes`.
    void acknowledged(const QString& path, quint64 bytes);
    /// Every sample of `path` was acknowledged.
    void fileDone(const QString& path, quint64 samples);
    /// `path` could not be read or sent; it is dropped from the queue.
    void failed(const QString& path, const QString& message);
    /// isIdle() became true.
    void idle();

private:
    struct File {
        std::string path;
        std::string name;
        bool readings = false;
        bool growing = false;
        std::unique_ptr<std::string> converted; // a raw image's CSV text
        std::unique_ptr<RecordingFeed> feed;
        std::string identity; // for the topic; from the first header
        std::uint64_t acked = 0; // bytes
        std::uint64_t ackedSamples = 0; // this run
        std::uint64_t sentSamples = 0; // this run, on this connection
        bool offsetDirty = false;
        bool failed = false;
    };
    struct InFlight {
        int mid = 0;
        File* file = nullptr;
        std::uint64_t endOffset = 0;
        std::uint64_t samples = 0;
        bool acked = false;
    };

    bool openFeed(File& f);
    void connected();
    void disconnected();
    void published(int mid);
    void pump();
    bool sendNext(File& f);
    void registerIdentity(const std::string& identity);
    void drop(File& f, const QString& message);
    void retireFinished();
    std::vector<std::optional<double>> msasOf(const std::string& identity,
        const std::vector<std::int64_t>& utcMs, const std::vector<std::uint32_t>& raw);

    MqttClient* m_client;
    std::deque<std::unique_ptr<File>> m_files;
    std::deque<InFlight> m_inFlight;
    std::set<std::string> m_registered; // identities registered on this connection
    std::function<Registration(const std::string&)> m_registration;
    std::string m_statusIdentity;
    QTimer m_poll;
    QTimer m_saveOffsets;
};

} // namespace kyrane
