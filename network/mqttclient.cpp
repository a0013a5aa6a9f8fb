#include "mqttclient.h"

#include <QSocketNotifier>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mosquitto.h>
#include <mqtt_protocol.h>
#include <mutex>

namespace kyrane {

namespace {

void initLibrary()
{
    static std::once_flag once;
    std::call_once(once, [] { mosquitto_lib_init(); });
}

} // namespace

std::optional<BrokerAddress> parseBrokerUrl(std::string_view url, std::string& error)
{
    BrokerAddress out;
    std::string_view rest;
    if (url.starts_with("mqtt://")) {
        rest = url.substr(7);
        out.port = 1883;
    } else if (url.starts_with("mqtts://")) {
        rest = url.substr(8);
        out.tls = true;
        out.port = 8883;
    } else {
        error = "a broker is mqtt://HOST:PORT or mqtts://HOST:PORT";
        return std::nullopt;
    }
    if (rest.ends_with('/'))
        rest.remove_suffix(1);
    if (rest.find('@') != std::string_view::npos) {
        error = "a broker URL carries no user name or password: give them in a credentials file "
                "or the environment";
        return std::nullopt;
    }
    if (rest.find('/') != std::string_view::npos) {
        error = "a broker URL has no path: mqtt://HOST:PORT";
        return std::nullopt;
    }
    std::string_view host = rest;
    if (rest.starts_with('[')) { // [::1]:1883
        const auto close = rest.find(']');
        if (close == std::string_view::npos) {
            error = "unclosed [ in the broker's address";
            return std::nullopt;
        }
        host = rest.substr(1, close - 1);
        rest = rest.substr(close + 1);
    } else {
        const auto colon = rest.rfind(':');
        host = rest.substr(0, colon);
        rest = colon == std::string_view::npos ? std::string_view {} : rest.substr(colon);
    }
    if (!rest.empty()) {
        if (rest.front() != ':' || rest.size() < 2 || rest.size() > 6) {
            error = "the broker's port is a number from 1 to 65535";
            return std::nullopt;
        }
        int port = 0;
        for (char c : rest.substr(1)) {
            if (c < '0' || c > '9') {
                error = "the broker's port is a number from 1 to 65535";
                return std::nullopt;
            }
            port = port * 10 + (c - '0');
        }
        if (port < 1 || port > 65535) {
            error = "the broker's port is a number from 1 to 65535";
            return std::nullopt;
        }
        out.port = port;
    }
    if (host.empty()) {
        error = "the broker URL names no host";
        return std::nullopt;
    }
    out.host = std::string(host);
    return out;
}

std::string brokerText(const BrokerAddress& broker)
{
    const bool v6 = broker.host.find(':') != std::string::npos;
    return std::string(broker.tls ? "mqtts://" : "mqtt://") + (v6 ? "[" : "") + broker.host +
        (v6 ? "]" : "") + ":" + std::to_string(broker.port);
}

std::optional<std::string> subscriptionProblem(std::string_view pattern, int asked, int granted)
{
    const std::string topic(pattern);
    if (granted < 0 || granted > 2)
        return "the broker refused the subscription to " + topic;
    if (granted < asked)
        return "the broker granted QoS " + std::to_string(granted) + " to the subscription to " +
            topic + ", not the " + std::to_string(asked) + " asked";
    return std::nullopt;
}

std::string connectionRefusal(int rc, bool v5)
{
    // 3.1.1: 4 bad user name or password, 5 not authorised; MQTT 5: 134 and 135.
    const bool credentials = v5
        ? rc == MQTT_RC_BAD_USERNAME_OR_PASSWORD || rc == MQTT_RC_NOT_AUTHORIZED
        : rc == 4 || rc == 5;
    if (credentials)
        return "not authorised: check the user name and password";
    return std::string("refused: ") +
        (v5 ? mosquitto_reason_string(rc) : mosquitto_connack_string(rc));
}

MqttClient::MqttClient(MqttOptions options, QObject* parent)
    : QObject(parent)
    , m_options(std::move(options))
{
    initLibrary();
    m_misc.setInterval(1000);
    connect(&m_misc, &QTimer::timeout, this, &MqttClient::housekeeping);
    m_retry.setSingleShot(true);
    connect(&m_retry, &QTimer::timeout, this, &MqttClient::attempt);
}

MqttClient::~MqttClient()
{
    m_running = false;
    teardown();
}

void MqttClient::start()
{
    if (m_running)
        return;
    m_running = true;
    m_retryMs = 500;
    attempt();
}

void MqttClient::stop()
{
    m_running = false;
    m_retry.stop();
    if (m_mosq && m_connected) {
        mosquitto_disconnect(m_mosq);
        // What is queued (a last status, the DISCONNECT packet) goes out now, as far as the
        // socket takes it without waiting.
        for (int i = 0; i < 16 && mosquitto_want_write(m_mosq); ++i)
            if (mosquitto_loop_write(m_mosq, 1) != MOSQ_ERR_SUCCESS)
                break;
    }
    m_connected = false;
    m_read.reset();
    m_write.reset();
    m_misc.stop();
    // stop() may come from a slot of published(), inside the library: the instance goes after.
    const int generation = ++m_generation;
    QMetaObject::invokeMethod(
        this,
        [this, generation] {
            if (generation == m_generation)
                teardown();
        },
        Qt::QueuedConnection);
}

void MqttClient::attempt()
{
    if (!m_running)
        return;
    teardown();
    ++m_generation;
    m_refusal.clear();
    m_mosq = mosquitto_new(m_options.clientId.empty() ? nullptr : m_options.clientId.c_str(),
        m_options.cleanSession, this);
    if (!m_mosq) {
        lose(QStringLiteral("cannot make an MQTT client"));
        return;
    }
    const bool v5 = m_options.v5 && m_options.cleanSession;
    mosquitto_int_option(
        m_mosq, MOSQ_OPT_PROTOCOL_VERSION, v5 ? MQTT_PROTOCOL_V5 : MQTT_PROTOCOL_V311);
    mosquitto_connect_v5_callback_set(m_mosq, &MqttClient::onConnect);
    mosquitto_disconnect_v5_callback_set(m_mosq, &MqttClient::onDisconnect);
    mosquitto_publish_v5_callback_set(m_mosq, &MqttClient::onPublish);
    mosquitto_message_callback_set(m_mosq, &MqttClient::onMessage);
    mosquitto_subscribe_v5_callback_set(m_mosq, &MqttClient::onSubscribe);
    if (!m_options.user.empty())
        mosquitto_username_pw_set(m_mosq, m_options.user.c_str(),
            m_options.password.empty() ? nullptr : m_options.password.c_str());
    if (!m_options.willTopic.empty())
        mosquitto_will_set(m_mosq, m_options.willTopic.c_str(), int(m_options.willPayload.size()),
            m_options.willPayload.constData(), 1, m_options.willRetain);
    if (m_options.broker.tls) {
        const int rc = m_options.caFile.empty()
            ? mosquitto_int_option(m_mosq, MOSQ_OPT_TLS_USE_OS_CERTS, 1)
            : mosquitto_tls_set(
                  m_mosq, m_options.caFile.c_str(), nullptr, nullptr, nullptr, nullptr);
        if (rc != MOSQ_ERR_SUCCESS) {
            lose(QStringLiteral("TLS: %1").arg(QString::fromUtf8(mosquitto_strerror(rc))));
            return;
        }
    }
    // The TCP handshake goes on while the event loop runs: the write notifier sees it end (the
    // library's CONNECT packet waits for it), so a broker that does not answer never holds up
    // the reading of the photometer. Resolving the name is the system's, and blocks.
    const int rc = mosquitto_connect_async(
        m_mosq, m_options.broker.host.c_str(), m_options.broker.port, m_options.keepAliveSeconds);
    if (rc != MOSQ_ERR_SUCCESS) {
        lose(rc == MOSQ_ERR_ERRNO ? QString::fromLocal8Bit(std::strerror(errno))
                                  : QString::fromUtf8(mosquitto_strerror(rc)));
        return;
    }
    const int fd = mosquitto_socket(m_mosq);
    m_read = std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Read);
    connect(m_read.get(), &QSocketNotifier::activated, this, &MqttClient::readReady);
    m_write = std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Write);
    connect(m_write.get(), &QSocketNotifier::activated, this, &MqttClient::writeReady);
    m_misc.start();
    updateWriteInterest();
}

void MqttClient::teardown()
{
    m_misc.stop();
    m_read.reset();
    m_write.reset();
    if (m_mosq) {
        mosquitto_destroy(m_mosq);
        m_mosq = nullptr;
    }
    m_connected = false;
}

void MqttClient::lose(const QString& lost)
{
    // Once per attempt: the library reports a loss both by a return code and by its callback.
    if (m_lostGeneration == m_generation)
        return;
    // A refused CONNACK ends the connection with a protocol error too: the refusal is the news.
    const QString reason = m_refusal.isEmpty() ? lost : m_refusal;
    m_lostGeneration = m_generation;
    // The instance itself goes with the next attempt, never from inside a library callback.
    m_read.reset();
    m_write.reset();
    m_misc.stop();
    m_connected = false;
    if (m_running) {
        m_retry.start(m_retryMs);
        m_retryMs = std::min(m_retryMs * 2, 8000);
    }
    if (!m_refusal.isEmpty())
        emit connectionRefused(m_refusal);
    emit disconnected(reason);
}

void MqttClient::loseLater(const QString& reason)
{
    const int generation = m_generation;
    QMetaObject::invokeMethod(
        this,
        [this, generation, reason] {
            if (generation == m_generation)
                lose(reason);
        },
        Qt::QueuedConnection);
}

void MqttClient::check(int rc)
{
    if (rc == MOSQ_ERR_SUCCESS || !m_mosq)
        return;
    lose(rc == MOSQ_ERR_ERRNO ? QString::fromLocal8Bit(std::strerror(errno))
                              : QString::fromUtf8(mosquitto_strerror(rc)));
}

void MqttClient::readReady()
{
    if (!m_mosq)
        return;
    check(mosquitto_loop_read(m_mosq, 1));
    updateWriteInterest();
}

void MqttClient::writeReady()
{
    if (!m_mosq)
        return;
    check(mosquitto_loop_write(m_mosq, 1));
    updateWriteInterest();
}

void MqttClient::housekeeping()
{
    if (!m_mosq)
        return;
    check(mosquitto_loop_misc(m_mosq));
    updateWriteInterest();
}

void MqttClient::updateWriteInterest()
{
    if (m_write && m_mosq)
        m_write->setEnabled(mosquitto_want_write(m_mosq));
}

int MqttClient::publish(const std::string& topic, const QByteArray& payload, int qos, bool retain)
{
    if (!m_mosq || !m_connected)
        return -1;
    int mid = 0;
    const int rc = mosquitto_publish(
        m_mosq, &mid, topic.c_str(), int(payload.size()), payload.constData(), qos, retain);
    if (rc != MOSQ_ERR_SUCCESS) {
        check(rc);
        return -1;
    }
    updateWriteInterest();
    return mid;
}

bool MqttClient::subscribe(const std::string& pattern, int qos)
{
    auto it = std::find_if(m_subscriptions.begin(), m_subscriptions.end(),
        [&pattern](const Subscription& s) { return s.pattern == pattern; });
    if (it == m_subscriptions.end())
        it = m_subscriptions.insert(m_subscriptions.end(), Subscription { pattern, qos, -1 });
    else if (it->qos == qos)
        return true;
    it->qos = qos;
    if (!m_mosq || !m_connected)
        return true; // on connection
    const bool ok = sendSubscription(*it);
    updateWriteInterest();
    return ok;
}

bool MqttClient::sendSubscription(Subscription& s)
{
    int mid = 0;
    const int rc = mosquitto_subscribe(m_mosq, &mid, s.pattern.c_str(), s.qos);
    s.mid = rc == MOSQ_ERR_SUCCESS ? mid : -1;
    return rc == MOSQ_ERR_SUCCESS;
}

void MqttClient::onConnect(mosquitto*, void* self, int rc, int, const mosquitto_property*)
{
    auto* c = static_cast<MqttClient*>(self);
    if (rc != 0) {
        // Refused (bad user name or password, not authorised...): the library goes on to
        // disconnect; retry later as after any loss.
        c->m_refusal = QString::fromStdString(
            connectionRefusal(rc, c->m_options.v5 && c->m_options.cleanSession));
        c->loseLater(c->m_refusal);
        return;
    }
    c->m_connected = true;
    c->m_retryMs = 500;
    for (Subscription& s : c->m_subscriptions)
        c->sendSubscription(s);
    emit c->connected();
}

void MqttClient::onDisconnect(mosquitto*, void* self, int rc, const mosquitto_property*)
{
    auto* c = static_cast<MqttClient*>(self);
    if (!c->m_running)
        return;
    const QString why =
        rc == 0 ? QStringLiteral("disconnected") : QString::fromUtf8(mosquitto_strerror(rc));
    c->loseLater(why);
}

void MqttClient::onPublish(mosquitto*, void* self, int mid, int reason, const mosquitto_property*)
{
    auto* c = static_cast<MqttClient*>(self);
    if (reason >= 0x80)
        emit c->publishRefused(mid, QString::fromUtf8(mosquitto_reason_string(reason)));
    else
        emit c->published(mid);
}

void MqttClient::onSubscribe(
    mosquitto*, void* self, int mid, int count, const int* granted, const mosquitto_property*)
{
    auto* c = static_cast<MqttClient*>(self);
    const auto s = std::find_if(c->m_subscriptions.begin(), c->m_subscriptions.end(),
        [mid](const Subscription& e) { return e.mid == mid; });
    if (s == c->m_subscriptions.end() || count < 1)
        return;
    const std::optional<std::string> problem = subscriptionProblem(s->pattern, s->qos, granted[0]);
    if (!problem)
        return;
    // Reported from the event loop, not from inside the library: a slot may stop this client.
    const int generation = c->m_generation;
    const QString error = QString::fromStdString(*problem);
    QMetaObject::invokeMethod(
        c,
        [c, generation, error] {
            if (generation == c->m_generation)
                emit c->subscriptionRefused(error);
        },
        Qt::QueuedConnection);
}

void MqttClient::onMessage(mosquitto*, void* self, const mosquitto_message* message)
{
    emit static_cast<MqttClient*>(self)->received(QString::fromUtf8(message->topic),
        QByteArray(static_cast<const char*>(message->payload), message->payloadlen));
}

} // namespace kyrane
