#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>
#include <QTimer>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

class QSocketNotifier;
struct mosquitto;
struct mosquitto_message;
// libmosquitto's own name for its property lists, declared as its header declares it.
struct mqtt5__property; // NOLINT(bugprone-reserved-identifier)
typedef struct mqtt5__property mosquitto_property; // NOLINT

namespace kyrane {

/// Where a broker listens: "mqtt://HOST:PORT" (plain TCP, port 1883 by default) or
/// "mqtts://HOST:PORT" (TLS, 8883).
struct BrokerAddress {
    bool tls = false;
    std::string host;
    int port = 0;
};

/// Reads a broker URL; nullopt with `error` set when it is none. A URL carrying a user name or
/// password ("mqtt://user:secret@host") is refused without repeating it: a password never goes
/// on a command line, where every user of the computer reads it.
std::optional<BrokerAddress> parseBrokerUrl(std::string_view url, std::string& error);

/// A broker URL for messages: "mqtt://HOST:PORT".
std::string brokerText(const BrokerAddress& broker);

/// What is wrong with a subscription to `pattern` asked at QoS `asked` that the broker's SUBACK
/// granted at `granted` (0x80 and above: refused); nullopt when it granted what was asked.
std::optional<std::string> subscriptionProblem(std::string_view pattern, int asked, int granted);

/// What a refused CONNACK (`rc`: MQTT 3.1.1's 1 to 5 or MQTT 5's reason codes) tells the user.
std::string connectionRefusal(int rc, bool v5);

/// How a client connects.
struct MqttOptions {
    BrokerAddress broker;
    // MQTT 5: the broker says why it refuses a message (PUBACK reason codes). A session that
    // outlives the connection (cleanSession false) stays on 3.1.1: MQTT 5 ends it with the
    // connection unless CONNECT asks for an expiry, which libmosquitto 2.0 only sends from its
    // blocking connect.
    bool v5 = true;
    std::string clientId; // empty: the library makes one up
    std::string user; // empty: anonymous
    std::string password;
    std::string caFile; // certificate authorities for mqtts://; empty: the system's
    std::string willTopic; // empty: no last will
    QByteArray willPayload;
    bool willRetain = false;
    bool cleanSession = true;
    int keepAliveSeconds = 30;
};

/// One MQTT connection, driven from the Qt event loop: a socket notifier reads (and, while the
/// library has bytes to send, writes) and a one-second timer runs the library's housekeeping
/// (keep-alive pings, retries); no thread of the library's own and no polling loop. A lost
/// connection is retried by itself, from 0.5 s growing to 8 s between attempts, each on a fresh
/// library instance: messages left unacknowledged are dropped with the old one, and a publisher
/// sends them again from its own records (see Publisher). The TCP handshake runs in the event
/// loop too; only resolving a host name is the system's blocking call (give the broker as an
/// address to do without it).
class MqttClient : public QObject {
    Q_OBJECT
public:
    explicit MqttClient(MqttOptions options, QObject* parent = nullptr);
    /// Not from a slot of this client's own signals (they come from inside the library).
    ~MqttClient() override;

    /// Connects now, and again after every loss until stop().
    void start();
    /// Disconnects cleanly (the broker then drops the last will) and stays disconnected.
    void stop();
    bool isConnected() const { return m_connected; }

    /// Queues a message; its message id (for published()), or -1 when not connected or refused.
    int publish(const std::string& topic, const QByteArray& payload, int qos, bool retain);
    /// Subscribes to `pattern` (now, and again on every reconnection); a broker that refuses it
    /// or grants a lower QoS is reported by subscriptionRefused(). Patterns add up.
    bool subscribe(const std::string& pattern, int qos);

    const MqttOptions& options() const { return m_options; }

signals:
    /// The broker accepted the connection.
    void connected();
    /// The connection ended or could not be made; `reason` names no secret.
    void disconnected(const QString& reason);
    /// The broker acknowledged message `mid` (QoS 1: its PUBACK).
    void published(int mid);
    /// The broker refused message `mid` (an MQTT 5 PUBACK with a reason code of 0x80 or more:
    /// not authorised, too large...); `reason` is its text.
    void publishRefused(int mid, const QString& reason);
    /// The broker refused the connection (CONNACK); `reason` says what to check. disconnected()
    /// follows, and the client tries again as after any loss.
    void connectionRefused(const QString& reason);
    /// A message arrived on a subscription.
    void received(const QString& topic, const QByteArray& payload);
    /// The broker refused the subscription or granted it a lower QoS; `error` names its topic.
    void subscriptionRefused(const QString& error);

private:
    static void onConnect(mosquitto*, void* self, int rc, int flags, const mosquitto_property*);
    static void onDisconnect(mosquitto*, void* self, int rc, const mosquitto_property*);
    static void onPublish(mosquitto*, void* self, int mid, int reason, const mosquitto_property*);
    static void onMessage(mosquitto*, void* self, const mosquitto_message* message);
    static void onSubscribe(
        mosquitto*, void* self, int mid, int count, const int* granted, const mosquitto_property*);
    struct Subscription {
        std::string pattern;
        int qos = 0;
        int mid = -1; // the SUBSCRIBE whose SUBACK is awaited
    };

    void attempt();
    void lose(const QString& reason);
    void loseLater(const QString& reason);
    void readReady();
    void writeReady();
    void housekeeping();
    void updateWriteInterest();
    void check(int rc);
    bool sendSubscription(Subscription& s);
    void teardown();

    MqttOptions m_options;
    mosquitto* m_mosq = nullptr;
    std::unique_ptr<QSocketNotifier> m_read;
    std::unique_ptr<QSocketNotifier> m_write;
    QTimer m_misc; // the library's housekeeping, once a second
    QTimer m_retry;
    int m_retryMs = 500;
    bool m_running = false;
    bool m_connected = false;
    int m_generation = 0; // counts attempts: a queued report of an older one is dropped
    int m_lostGeneration = -1;
    std::vector<Subscription> m_subscriptions;
    QString m_refusal; // the broker refused this attempt's CONNECT: why
};

} // namespace kyrane
