/*
 * Runs a photometer session on a thread with its own Qt event loop and carries its reports back to
 * the driver's thread. Requests travel in as lambdas queued to that loop; reports travel out
 * through a mutex-guarded queue, with a byte in a pipe to wake the reader. The host object turns
 * signals of the session, the reconnector and the recording into events, and two flags tell a
 * failed first handshake from a later loss. The constructor returns only once the host exists, so
 * requests can be queued at once.
 */
#include "sessionworker.h"

#include "liverecording.h"
#include "photometersession.h"
#include "reconnector.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QMetaObject>
#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace kyrane::indi {

/// The session with its observers, on the worker's thread.
class SessionHost : public QObject {
public:
    explicit SessionHost(SessionWorker* worker)
        : m_worker(worker)
        , m_reconnector(
              &m_session,
              [this] {
                  // The port named by the driver, while it is there (an unplugged adapter's
                  // device, or the link to an emulated one, is gone).
                  return QFileInfo::exists(m_port) ? m_port : QString();
              },
              this)
    {
        connect(&m_session, &PhotometerSession::stateChanged, this, &SessionHost::stateChanged);
        connect(&m_session, &PhotometerSession::sample, this, [this](const MonitoringSample& s) {
            WorkerEvent e;
            e.kind = WorkerEvent::Sample;
            e.sample = s;
            m_worker->post(std::move(e));
        });
        connect(&m_session, &PhotometerSession::failed, this,
            [this](SessionError error, const QString& detail) {
                // A failure that leaves the session open posts nothing here; one that closes it
                // counts only while the first handshake is pending, as connectFailed() checks.
                if (m_session.state() == SessionState::Disconnected)
                    connectFailed(describe(error, detail));
            });
        connect(&m_session, &PhotometerSession::lost, this, [this](const QString& reason) {
            if (m_connected)
                post(WorkerEvent::Lost, reason);
            else
                connectFailed(reason);
        });
        connect(&m_reconnector, &Reconnector::reconnected, this, [this](bool, const QDateTime& at) {
            post(WorkerEvent::Reconnected, at.toString(Qt::ISODate));
        });
    }

    void connectTo(const QString& port, const QString& liveFolder)
    {
        // Refused before any member changes, so the port and recording of the session in progress
        // stay as they are.
        if (m_session.state() != SessionState::Disconnected || m_reconnector.isWatching()) {
            post(WorkerEvent::ConnectFailed, QStringLiteral("A connection is under way"));
            return;
        }
        m_port = port;
        m_connected = false;
        // Set before the session is asked to connect: a failure signalled from inside that call
        // would otherwise be dropped by connectFailed().
        m_connecting = true;
        m_recording = std::make_unique<LiveRecording>(&m_session, liveFolder);
        connect(m_recording.get(), &LiveRecording::started, this,
            [this](const QString& path) { post(WorkerEvent::RecordingStarted, path); });
        connect(m_recording.get(), &LiveRecording::failed, this,
            [this](const QString& message) { post(WorkerEvent::RecordingFailed, message); });
        const SessionError refused = m_session.connectTo(port);
        if (refused != SessionError::None)
            connectFailed(describe(refused)); // once: a failed port open was reported already
    }

    void disconnect()
    {
        m_reconnector.giveUp();
        // With both flags down, a failed or lost signal raised while the session closes posts
        // neither ConnectFailed nor Lost.
        m_connected = false;
        m_connecting = false;
        if (m_recording)
            m_recording->stop();
        m_session.quit();
        m_recording.reset();
        post(WorkerEvent::Disconnected, {});
    }

private:
    void post(WorkerEvent::Kind kind, const QString& text)
    {
        WorkerEvent e;
        e.kind = kind;
        e.text = text;
        m_worker->post(std::move(e));
    }

    /// The first handshake failed: reported once, the session is closed.
    void connectFailed(const QString& why)
    {
        if (!m_connecting)
            return;
        m_connecting = false;
        m_recording.reset();
        post(WorkerEvent::ConnectFailed, why);
    }

    void stateChanged(SessionState state)
    {
        // Later returns to Ready find m_connecting false, so Connected is posted once for each
        // connectTo().
        if (state == SessionState::Ready && m_connecting) {
            // The first handshake is done: the driver's properties come up, and the stream
            // runs from now until the driver disconnects.
            m_connected = true;
            m_connecting = false;
            // Queued before monitoring starts, so the driver takes Connected ahead of the first
            // sample.
            WorkerEvent e;
            e.kind = WorkerEvent::Connected;
            e.text = m_session.identity();
            e.parameters = m_session.parameters();
            m_worker->post(std::move(e));
            const SessionError refused = m_session.startMonitoring();
            if (refused != SessionError::None)
                post(WorkerEvent::RecordingFailed, describe(refused));
        }
    }

    SessionWorker* m_worker;
    // Declared before the reconnector and the recording, which are given its address: members are
    // destroyed in reverse order, so the session outlives both.
    PhotometerSession m_session;
    Reconnector m_reconnector;
    std::unique_ptr<LiveRecording> m_recording;
    QString m_port;
    bool m_connecting = false; // the first handshake is under way
    bool m_connected = false; // the first handshake succeeded and the driver was told
};

SessionWorker::SessionWorker()
{
    // Non-blocking matters to take(), which reads until the pipe is empty while holding m_mutex; a
    // blocking read would hang there.
    if (::pipe2(m_pipe, O_CLOEXEC | O_NONBLOCK) != 0)
        m_pipe[0] = m_pipe[1] = -1;
    m_thread = std::thread([this] { run(); });
    std::unique_lock lock(m_readyMutex);
    m_readyChanged.wait(lock, [this] { return m_ready; });
}

SessionWorker::~SessionWorker()
{
    if (m_app) {
        // The host must be deleted on the thread it lives on, so the deletion is queued behind the
        // requests already waiting.
        QMetaObject::invokeMethod(
            m_app,
            [this] {
                delete m_station;
                m_station = nullptr;
                QCoreApplication::quit();
            },
            Qt::QueuedConnection);
    }
    if (m_thread.joinable())
        m_thread.join();
    for (int fd : m_pipe)
        if (fd >= 0)
            ::close(fd);
}

void SessionWorker::run()
{
    // QCoreApplication keeps references to argc and argv, so they must outlive it.
    static int argc = 1;
    static char name[] = "indi_kyrane";
    static char* argv[] = { name, nullptr };
    QCoreApplication app(argc, argv);
    m_app = &app;
    m_station = new SessionHost(this);
    {
        std::lock_guard lock(m_readyMutex);
        m_ready = true;
    }
    m_readyChanged.notify_all();
    QCoreApplication::exec();
    // Does nothing when the destructor's lambda has already deleted the host and nulled the
    // pointer.
    delete m_station;
    m_station = nullptr;
    m_app = nullptr;
}

template <typename F> void SessionWorker::invoke(F work)
{
    QMetaObject::invokeMethod(m_app, std::move(work), Qt::QueuedConnection);
}

void SessionWorker::connectTo(const QString& port, const QString& liveFolder)
{
    invoke([this, port, liveFolder] { m_station->connectTo(port, liveFolder); });
}

void SessionWorker::disconnect()
{
    invoke([this] { m_station->disconnect(); });
}

void SessionWorker::post(WorkerEvent event)
{
    std::lock_guard lock(m_mutex);
    m_events.push_back(std::move(event));
    if (!m_signalled && m_pipe[1] >= 0) {
        // One byte stands for everything queued until the driver takes it: the pipe never
        // fills, however fast the samples come.
        const char byte = 1;
        // A failed write leaves the flag down, so the next event tries again. Three events posted
        // before a take() write one byte, and that take() returns all three.
        if (::write(m_pipe[1], &byte, 1) == 1)
            m_signalled = true;
    }
}

std::vector<WorkerEvent> SessionWorker::take()
{
    // Draining, lowering the flag and emptying the queue share one lock with post(), so no event
    // can slip in between and be left without a byte.
    std::lock_guard lock(m_mutex);
    char buffer[64];
    while (::read(m_pipe[0], buffer, sizeof buffer) > 0) { }
    m_signalled = false;
    std::vector<WorkerEvent> out(
        std::make_move_iterator(m_events.begin()), std::make_move_iterator(m_events.end()));
    m_events.clear();
    return out;
}

} // namespace kyrane::indi
