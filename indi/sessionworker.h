#pragma once

#include "monitoring.h"
#include "protocol.h"

#include <QString>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

class QCoreApplication;

namespace kyrane::indi {

/// What the photometer's side reports to the driver.
struct WorkerEvent {
    enum Kind {
        Connected, // identified and the parameters read; monitoring is being started
        ConnectFailed, // the first handshake failed: the session is closed
        Sample, // one monitoring sample
        Lost, // the port was lost; the photometer is being watched for
        Reconnected, // back after a loss, monitoring resumed
        RecordingStarted, // text: the file the samples go to
        RecordingFailed, // text: why the recording stopped
        Disconnected, // closed at the driver's request
    };
    Kind kind = Connected;
    QString text; // a message, a path, or the identity (Connected)
    ParametersReply parameters; // Connected
    MonitoringSample sample; // Sample
};

class SessionHost;

/// The photometer session, its reconnection and its live recording on a thread of their own,
/// running Qt's event loop. The driver's thread asks it to act through the methods below (queued
/// into that loop, never waiting for it), and takes its reports with take() when readFd()
/// becomes readable: a pipe that the driver registers with INDI's event loop.
class SessionWorker {
public:
    SessionWorker();
    ~SessionWorker();
    SessionWorker(const SessionWorker&) = delete;
    SessionWorker& operator=(const SessionWorker&) = delete;

    /// Readable while reports wait to be taken.
    int readFd() const { return m_pipe[0]; }
    /// Every report since the last call, in order; empties the pipe.
    std::vector<WorkerEvent> take();

    /// Opens `port`, runs the handshake and starts monitoring; samples are recorded into
    /// `liveFolder`. A lost port is watched for and the session brought back.
    void connectTo(const QString& port, const QString& liveFolder);
    /// Stops watching, closes the recording and the port; Disconnected follows.
    void disconnect();

    /// Called on the session's thread.
    void post(WorkerEvent event);

private:
    void run();
    /// Runs `work` on the session's thread once its loop is up.
    template <typename F> void invoke(F work);

    int m_pipe[2] = { -1, -1 };
    std::mutex m_mutex;
    std::deque<WorkerEvent> m_events;
    bool m_signalled = false; // a byte is in the pipe for the events queued
    std::thread m_thread;
    QCoreApplication* m_app = nullptr; // lives on m_thread
    SessionHost* m_station = nullptr; // lives on m_thread
    std::mutex m_readyMutex;
    bool m_ready = false;
    std::condition_variable m_readyChanged;
};

} // namespace kyrane::indi
