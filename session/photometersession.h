#pragma once

#include "download.h"
#include "monitoring.h"
#include "protocol.h"
#include "serialport.h"

#include <QObject>
#include <QString>
#include <QTimer>
#include <functional>
#include <string>

namespace kyrane {

/// Where the dialogue with the photometer stands. Each state has one end string (see
/// endStringOf): the serial component cuts received bytes with it while the state lasts.
enum class SessionState {
    Disconnected, // port closed
    Opening, // port open, the adapter's pause before the connection request
    AwaitingConnection, // "$#%" sent
    AwaitingIdentity, // "$I?%" sent
    AwaitingParameters, // "$P?%" sent (after the identity, or after an erase)
    Ready, // identified, nothing running
    Monitoring, // "$A%" sent, frames ended by FC FD arriving
    Draining, // "$S%" sent: every byte is discarded until the line has been quiet
    DownloadCount, // "$P?%" sent for a fresh record count before "$D%"
    Downloading, // "$D%" sent, packets ended by 9A 9B 9C arriving
    Erasing, // "$E%" sent, waiting for "#OK"
};

/// Why an operation was refused or failed. None: accepted, or done.
enum class SessionError {
    None,
    NotConnected, // no photometer identified
    Connecting, // a connection attempt is under way
    AlreadyConnected,
    MonitoringRunning, // stop monitoring first
    StoppingMonitoring, // the stream is being stopped and the line drained
    DownloadRunning,
    EraseRunning,
    ReadingParameters, // the parameters are being read
    NoFileName,
    BadIdentity, // not 1 to 4 digits
    NoPortFound,
    OpenFailed,
    NoAnswer, // no (readable) answer in time
    PortLost,
    BadIdentityReply, // a reply to "$I?%" that is not an identity
    BadParameters, // a parameters reply that could not be read
    EraseRefused, // "$E%" answered with anything but "#OK"
    EraseIncomplete, // acknowledged, but the memory still holds records
    StreamDidNotStop, // the line never went quiet after "$S%"
    DownloadIncomplete, // fewer or more bytes than the record count announced
    DownloadStalled, // no packet for DownloadStallMs
    EmptyMemory, // nothing to download, and an existing file would have been emptied
    FileWrite,
};

/// The operations the session offers, for `refusal`.
enum class SessionOperation {
    Connect,
    WriteIdentity,
    WriteSequence,
    StartMonitoring,
    StopMonitoring,
    Download,
    Erase,
    ReadParameters,
};

/// The end string the serial component cuts frames with in `state` (empty: raw, every piece).
const std::string& endStringOf(SessionState state);
/// The state's name, for messages and logs ("Downloading").
const char* stateName(SessionState state);
/// A sentence for the operator ("A download is running").
QString describe(SessionError error);
/// The sentence with what the session reported after it ("Connection error: No such file or
/// directory"); the detail alone when it already opens with the sentence.
QString describe(SessionError error, const QString& detail);

/// How a download ended.
struct DownloadResult {
    SessionError error = SessionError::None;
    QString fileName; // the requested file (written only when error is None)
    qint64 receivedBytes = 0;
    qint64 expectedBytes = 0;
    QString message; // for the operator; empty on success
    bool ok() const { return error == SessionError::None; }
};

/// The whole dialogue with one photometer over one serial port: handshake, identity, parameters,
/// sequence write, monitoring, download, erase, quit. One state at a time; an operation that
/// would overlap another is refused with a reason; results go out as signals. No widgets.
class PhotometerSession : public QObject {
    Q_OBJECT
public:
    static constexpr int ConnectPauseMs = 200; // after opening, before "$#%"
    static constexpr int RequestPauseMs = 100; // after a reply, before the next request
    static constexpr int QuitPauseMs = 100; // after "$Q%", before the port closes
    static constexpr int AnswerTimeoutMs = 3000; // each handshake reply
    static constexpr int EraseTimeoutMs = 10000; // "#OK" after "$E%"
    static constexpr int DownloadStallMs = 10000; // no packet for this long ends a download
    /// After the last announced byte the line must stay quiet this long: a photometer still
    /// sending holds more than its count said.
    static constexpr int DownloadSettleMs = 150;

    /// Shorter limits for tests (milliseconds): a reply (the erase's too), and the gap that
    /// stalls a download.
    void setTimeLimits(int answerMs, int stallMs);
    static constexpr int QuietMs = 150; // a line silent this long after "$S%" is drained
    static constexpr int DrainLimitMs = 3000; // a stream still running after this has failed

    explicit PhotometerSession(QObject* parent = nullptr);
    ~PhotometerSession() override;

    SessionState state() const { return m_state; }
    /// True from the identity reply until the port closes.
    bool isIdentified() const;
    /// None when `operation` would be accepted now, else why not.
    SessionError refusal(SessionOperation operation) const;

    /// Opens `device` and runs the handshake; failures come back through `failed`.
    SessionError connectTo(const QString& device);
    /// Sends "$Q%" when the port is open and closes it; a running download is abandoned.
    void quit();
    /// Writes a new identity (1 to 4 digits typed); no answer is awaited.
    SessionError writeIdentity(const QString& typed);
    /// Writes the measuring sequence; no answer is awaited.
    SessionError writeSequence(const SequenceSettings& settings);
    SessionError startMonitoring();
    /// Sends "$S%" and drains the line; Ready once it is quiet.
    SessionError stopMonitoring();
    /// Downloads the memory into `fileName`: monitoring is stopped and the line drained first,
    /// then the record count read afresh. The file is written only when every byte is in.
    SessionError download(const QString& fileName);
    /// As download(), into the file at `localPath`: the system's bytes of the name, written as
    /// given (a name that is not UTF-8 has no QString that gives it back).
    SessionError downloadTo(const std::string& localPath);
    /// Reads the stored sequence and the record count again ("$P?%"): parametersRead follows.
    SessionError readParameters();
    /// Sends "$E%"; after "#OK" the parameters are read again, and records left are a failure
    /// (EraseIncomplete). Any other answer fails at once (EraseRefused).
    SessionError erase();

    /// Identity from the last identity reply.
    QString identity() const { return m_identity; }
    /// The last parameters reply read whole (recordCount 0 before any).
    const ParametersReply& parameters() const { return m_parameters; }
    std::int32_t recordCount() const { return m_parameters.recordCount; }
    /// True once a download was written since the last connection or erase.
    bool downloadedSinceErase() const { return m_downloaded; }
    const DownloadImage& downloadImage() const { return m_image; }
    /// Monitoring frames joined back after FC FD inside their data.
    std::uint64_t monitoringJoins() const { return m_joiner.joins(); }
    /// The serial component (tests and benchmarks watch it).
    TSerialPort* port() const { return m_port; }

signals:
    void stateChanged(kyrane::SessionState state);
    /// The connection reply came ("Device connected !").
    void connectionAccepted();
    void identified(const QString& identity);
    /// A parameters reply; `reply.ok()` false when it could not be read whole.
    void parametersRead(const kyrane::ParametersReply& reply);
    void sample(const kyrane::MonitoringSample& sample);
    void downloadStarted(qint64 expectedBytes);
    void downloadProgress(qint64 receivedBytes, qint64 expectedBytes, int packets);
    void downloadFinished(const kyrane::DownloadResult& result);
    void eraseAcknowledged();
    /// The port closed itself (an unplugged adapter).
    void lost(const QString& reason);
    /// An operation failed after it was accepted (a time-out, a bad reply, the port).
    void failed(kyrane::SessionError error, const QString& detail);

private:
    void enter(SessionState state);
    void onFrame();
    void handleFrame(const QByteArray& frame);
    void onPortLost(const QString& reason);
    void onAnswerTimeout();
    void onQuiet();
    void send(std::string_view frame);
    void request(std::string_view frame); // a command whose answer is awaited
    void after(int ms, std::function<void()> step);
    void askParameters(SessionState state);
    void beginDownloadCount();
    void beginDownload();
    void receivePiece(const QByteArray& piece);
    void finishDownload(SessionError error, const QString& message);
    void onSettled();
    /// Every announced byte is in and the line is being watched for more.
    bool settling() const;
    QString writeImage(const std::string& path) const;
    /// Stops every step and closes the port, at once or `pauseMs` later (the session is
    /// disconnected at once either way; what arrives meanwhile is dropped).
    void closePort(int pauseMs = 0);

    TSerialPort* m_port = nullptr;
    SessionState m_state = SessionState::Disconnected;
    QTimer m_stepTimer; // the pauses between protocol steps
    std::function<void()> m_step;
    QTimer m_answerTimer; // time limit of the awaited reply
    QTimer m_quietTimer; // drain: restarted by every byte
    QTimer m_drainLimit;
    QTimer m_stallTimer; // download: restarted by every piece
    QTimer m_settleTimer; // download: every announced byte is in, restarted by any more
    QTimer m_quitTimer; // the pause after "$Q%": the port closes when it fires
    int m_answerMs = AnswerTimeoutMs;
    int m_eraseMs = EraseTimeoutMs;
    bool m_downloadAfterDrain = false;
    QString m_downloadFile;
    std::string m_downloadPath; // m_downloadFile's bytes, as given
    DownloadImage m_image;
    MonitoringJoiner m_joiner;
    QString m_identity;
    ParametersReply m_parameters;
    bool m_downloaded = false;
    bool m_afterErase = false; // the next parameters reply is the one read after "#OK"
};

} // namespace kyrane

Q_DECLARE_METATYPE(kyrane::SessionState)
Q_DECLARE_METATYPE(kyrane::SessionError)
Q_DECLARE_METATYPE(kyrane::DownloadResult)
