#pragma once
// kyrane-ctl's side of a network of stations: the broker options of monitor, download and
// publish, and the client and publisher they make. The publish command's unit is in the .cpp.

#include "cli.h"
#include "credentials.h"
#include "mqttclient.h"
#include "publisher.h"

#include <QObject>
#include <QStringList>
#include <QTimer>
#include <memory>
#include <string_view>
#include <vector>

namespace kyrane {

/// Where and as whom a command publishes.
struct PublishSettings {
    QString url; // empty: no publishing
    std::string credentialsFile; // empty: the environment's, or anonymous
    std::string caFile;
    BrokerAddress broker;
    Credentials credentials;
    bool on() const { return !url.isEmpty(); }
};

/// The broker options of a command: `urlOption` URL, --credentials FILE, --ca FILE.
std::vector<cli::Option> brokerOptions(std::string_view urlOption, PublishSettings& settings);

/// Why broker options cannot be used: bad usage (the URL, --ca without mqtts://) or a
/// credentials file or environment that cannot be read. The message names no password.
struct BrokerRefusal {
    QString message; // empty: none
    bool usage = false;
};

/// Reads the URL and the credentials.
BrokerRefusal checkBroker(PublishSettings& settings);

/// The connection and the publisher of one run, with messages on stderr: connected, lost (once
/// until it is back), files that cannot be sent.
class Uplink : public QObject {
    Q_OBJECT
public:
    /// `statusIdentity`: the photometer whose /status and last will this connection carries;
    /// empty for an upload.
    Uplink(const PublishSettings& settings, const std::string& statusIdentity,
        QObject* parent = nullptr);
    ~Uplink() override;

    Publisher& publisher() { return *m_publisher; }
    void start() { m_client->start(); }
    /// Sends what is queued, then emits drained(): true once the archive stored every file,
    /// false after `patienceMs` in which it stored nothing more (what it lacks goes next time)
    /// or once the broker refused the connection or a message.
    void drain(int patienceMs);
    /// Files that could not be read or sent, and refusals of the broker.
    int failures() const { return m_failures; }
    /// The broker refused the credentials or a message: publishing stopped.
    bool refused() const { return m_refused; }

signals:
    void drained(bool complete);

private:
    void finishDrain(bool complete);
    void refuse(const QString& message);

    PublishSettings m_settings;
    std::unique_ptr<MqttClient> m_client;
    std::unique_ptr<Publisher> m_publisher;
    QTimer m_patience;
    bool m_draining = false;
    bool m_reportedLoss = false;
    bool m_refused = false;
    int m_failures = 0;
};

} // namespace kyrane
