#pragma once

// A private MQTT broker for the tests: mosquitto with a configuration of its own on a free port
// of 127.0.0.1, persistence in the test's folder (saved on every change), stopped by its process
// id. And a subscriber: mosquitto_sub with a fixed client id and a persistent session, as the
// archive subscribes, collecting what arrives.

#include "wait.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <arpa/inet.h>
#include <csignal>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace kyrane::testing {

/// A port of 127.0.0.1 nobody listens on (0 when none could be found).
inline int freeLocalPort()
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    int port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
        port = ntohs(a.sin_port);
    ::close(fd);
    return port;
}

/// True when something accepts a TCP connection on 127.0.0.1:`port`.
inline bool listening(int port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(quint16(port));
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return ok;
}

class PrivateBroker {
public:
    /// `folder`: its configuration, database and log; `extra`: more configuration lines.
    explicit PrivateBroker(const QString& folder, const QString& extra = {})
        : m_folder(folder)
        , m_port(freeLocalPort())
    {
        QDir().mkpath(folder);
        QFile conf(confPath());
        if (conf.open(QIODevice::WriteOnly))
            conf.write(QStringLiteral("listener %1 127.0.0.1\n"
                                      "persistence true\n"
                                      "persistence_location %2/\n"
                                      "autosave_interval 1\n"
                                      "autosave_on_changes true\n"
                                      "log_dest file %2/broker.log\n"
                                      "log_type all\n"
                                      "user %3\n"
                                      "%4\n")
                           .arg(m_port)
                           .arg(folder, userName(),
                               extra.isEmpty() ? QStringLiteral("allow_anonymous true") : extra)
                           .toUtf8());
    }
    ~PrivateBroker() { stop(SIGTERM); }

    /// Starts it (again, on the same port and database); true once it accepts connections.
    bool start()
    {
        m_process.setProgram(QStringLiteral("mosquitto"));
        m_process.setArguments({ QStringLiteral("-c"), confPath() });
        // What it has to say goes to its log file (log()).
        m_process.setStandardOutputFile(QProcess::nullDevice());
        m_process.setStandardErrorFile(QProcess::nullDevice());
        m_process.start();
        if (!m_process.waitForStarted(5000))
            return false;
        m_pid = m_process.processId();
        return waitFor([this] { return listening(m_port); }, 10000);
    }
    /// Sends `signal` (SIGKILL: no goodbye, no last save) and waits for the end.
    void stop(int signal)
    {
        if (m_pid <= 0)
            return;
        ::kill(pid_t(m_pid), signal);
        m_process.waitForFinished(10000);
        m_pid = 0;
    }
    int port() const { return m_port; }
    QString url() const { return QStringLiteral("mqtt://127.0.0.1:%1").arg(m_port); }
    QString log() const
    {
        QFile f(m_folder + QStringLiteral("/broker.log"));
        return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
    }

private:
    // Started as root, the broker would become the user "mosquitto", who may not write the
    // test's folder: it stays who the test is.
    static QString userName()
    {
        const passwd* pw = ::getpwuid(::geteuid());
        return pw ? QString::fromLocal8Bit(pw->pw_name) : QStringLiteral("root");
    }
    QString confPath() const { return m_folder + QStringLiteral("/mosquitto.conf"); }
    QString m_folder;
    int m_port;
    QProcess m_process;
    qint64 m_pid = 0;
};

/// One message received: its topic and its payload as JSON.
struct Received {
    QString topic;
    QJsonObject json;
    QByteArray payload;
};

/// mosquitto_sub -v -q 1 -c with a fixed id on kyrane/v1/#: a persistent session, so what is
/// published while it is away (a restarted broker) reaches it once it is back.
class Subscriber {
public:
    explicit Subscriber(int port, const QStringList& login = {})
    {
        m_process.setProgram(QStringLiteral("mosquitto_sub"));
        m_process.setArguments(
            QStringList { "-h", "127.0.0.1", "-p", QString::number(port), "-v", "-q", "1", "-c",
                "-i", "kyrane-test-archive", "-t", "kyrane/v1/#" } +
            login);
        m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        m_port = port;
        m_login = login;
    }
    ~Subscriber()
    {
        if (m_process.processId() > 0)
            ::kill(pid_t(m_process.processId()), SIGTERM);
        m_process.waitForFinished(5000);
    }
    /// Starts it; true once a probe published after it arrived (it is subscribed).
    bool start()
    {
        m_process.start();
        if (!m_process.waitForStarted(5000))
            return false;
        return waitFor(
            [this] {
                QProcess::execute(QStringLiteral("mosquitto_pub"),
                    QStringList { "-h", "127.0.0.1", "-p", QString::number(m_port), "-q", "1", "-t",
                        "kyrane/v1/probe/ready", "-m", "{}" } +
                        m_login);
                return waitFor(
                    [this] {
                        take();
                        return m_probes > 0;
                    },
                    500);
            },
            10000);
    }
    /// Every message so far, in arrival order (probes left out).
    const QList<Received>& take()
    {
        m_buffer += m_process.readAllStandardOutput();
        qsizetype end;
        while ((end = m_buffer.indexOf('\n')) >= 0) {
            const QByteArray line = m_buffer.left(end);
            m_buffer.remove(0, end + 1);
            const qsizetype space = line.indexOf(' ');
            Received r;
            r.topic = QString::fromUtf8(line.left(space));
            r.payload = line.mid(space + 1);
            r.json = QJsonDocument::fromJson(r.payload).object();
            if (r.topic.startsWith(QLatin1String("kyrane/v1/probe/")))
                m_probes++;
            else
                m_received.append(r);
        }
        return m_received;
    }

private:
    QProcess m_process;
    QByteArray m_buffer;
    QList<Received> m_received;
    int m_probes = 0;
    int m_port = 0;
    QStringList m_login;
};

} // namespace kyrane::testing
