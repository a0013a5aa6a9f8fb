#pragma once

#include "payloads.h"
#include "recordingfeed.h"

#include <QObject>
#include <QString>
#include <QTimer>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

namespace kyrane {

class MqttClient;
struct MqttOptions;

/// Makes the last will of `options` the offline /status of `identity` (retained).
void setOfflineWill(MqttOptions& options, const std::string& identity);

/// The "stored up to" offset kept beside a file: "<file>.acked".
std::string ackedPath(const std::string& file);
/// Bytes of `file` the archive has stored, as "<file>.acked" keeps them (0 when there is none);
/// false with `error` set when it is there and cannot be trusted: not a regular file, no offset
/// in it, an offset past the end of `text` (the file's bytes, or its size when `text` is null and
/// `size` given) or one that does not fall at the start of a line.
bool readAcked(const std::string& file, std::uint64_t size, const std::string* text,
    std::uint64_t& bytes, std::string& error);

/// Whether `name` is the name of a live recording ("20261215_213000_0042.csv", "..._2.csv"):
/// its samples go out as readings; any other CSV file or raw image as nights.
bool isRecordingName(std::string_view name);

/// Sends files from the disk through an MQTT client, QoS 1: live recordings as batches of
/// readings (at most 1,000 samples spanning under a second), other CSV files and raw images as
/// nights in chunks. The files stay the source of truth: beside each one an offset file holds
/// how many of its bytes the archive has stored, written whole, and moved only when the archive's
/// service says on /stored that it holds every batch before it. The broker's PUBACK is flow
/// control only: a broker relays, and drops what exceeds its queue. Files go out one after the
/// other in the order they were added (a few batches in flight at a time, a bounded number
/// waiting for the archive); after a lost connection, or when the archive confirms nothing for a
/// while, each is sent again from its offset, so a sample may reach the archive twice (it keeps
/// one per identity and instant) but never goes missing. A message the broker refuses (MQTT 5
/// reason code: not authorised...) stops the publishing with stopped().
class Publisher : public QObject {
    Q_OBJECT
public:
    /// Batches in flight at once (the broker acknowledges them in order).
    static constexpr int Window = 16;
    static constexpr std::size_t MaxSamples = 1000; // a batch of readings, a chunk of a night
    static constexpr std::int64_t MaxSpanMs = 1000; // readings only
    /// How often a growing recording is read for new samples.
    static constexpr int PollMs = 250;
    /// Batches, and samples, sent and not yet confirmed stored, at most (the broker keeps them
    /// meanwhile): two of the service's largest commits, so that a backlog never waits for its
    /// timer.
    static constexpr std::size_t MaxUnconfirmed = 2000;
    static constexpr std::uint64_t MaxUnconfirmedSamples = 100000;
    /// With nothing confirmed for this long after the broker took every batch sent, the batches
    /// go again (doubling up to MaxResendMs): the broker may have dropped them.
    static constexpr int ResendMs = 20000;
    static constexpr int MaxResendMs = 320000;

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
    /// Sets the wait after which unconfirmed batches go again (ResendMs by default).
    void setResendMs(int ms) { m_resendMs = ms; }
    /// A file the archive has not stored whole yet.
    struct Waiting {
        QString path;
        std::uint64_t storedBytes = 0; // its offset
        std::uint64_t sentSamples = 0; // sent since and not confirmed
    };
    std::vector<Waiting> waiting() const;
    /// Writes the offsets moved since the last write now.
    void saveOffsets();
    /// Says on /status that the station goes offline (before a clean disconnect, which drops
    /// the last will).
    void goOffline();

signals:
    /// The archive stored `path` up to `bytes`.
    void acknowledged(const QString& path, quint64 bytes);
    /// Every sample of `path` was stored by the archive; `samples` sent in this run.
    void fileDone(const QString& path, quint64 samples);
    /// The broker refused a message: nothing more is sent. `message` names the topic and the
    /// identity.
    void stopped(const QString& message);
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
        struct Sent {
            std::uint64_t sequence = 1; // as /stored numbers it
            std::uint64_t first = 0, end = 0; // its measures [first, end) in the sequence
            std::uint64_t endOffset = 0;
            std::uint64_t samples = 0;
        };
        std::deque<Sent> unconfirmed; // in file order
        qint64 progressMs = 0; // when the archive last confirmed, or the batches last went
        int resendMs = 0;
    };
    struct InFlight {
        int mid = 0;
        File* file = nullptr;
        std::string topic;
    };
    using Ranges = std::vector<std::pair<std::uint64_t, std::uint64_t>>;

    bool openFeed(File& f);
    void connected();
    void disconnected();
    void published(int mid);
    void refused(int mid, const QString& reason);
    void received(const QString& topic, const QByteArray& payload);
    bool covered(const File& f, const File::Sent& s) const;
    void forget(File& f); // its unconfirmed batches
    void confirm(File& f);
    void checkResend();
    void rewind(File& f);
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
    // What the archive said it stored: (identity, file, sequence) -> merged ranges of measures.
    std::map<std::tuple<std::string, std::string, std::uint64_t>, Ranges> m_stored;
    std::size_t m_unconfirmed = 0; // batches, over every file
    std::uint64_t m_unconfirmedSamples = 0;
    std::map<int, std::string> m_control; // registrations and statuses awaiting PUBACK: topics
    int m_resendMs = ResendMs;
    bool m_stopped = false;
    QTimer m_poll;
    QTimer m_saveOffsets;
};

} // namespace kyrane
