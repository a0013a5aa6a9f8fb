/*
 * Sends data files to an MQTT broker and reports how far they were stored. Command options go into
 * PublishSettings, checkBroker() turns them into an address and credentials, and Uplink builds a
 * client and a publisher from those. Once drain() is called, an idle publisher, a run-out patience
 * timer or a refusal leads to finishDrain(), which emits drained(). The publish command waits for
 * that signal in an event loop and makes its exit status from it. An empty status identity marks
 * an upload, as opposed to a station on duty.
 */
#include "ctl_publish.h"

#include "ctl_host.h"
#include "kyrane_version.h"
#include "stations.h"

#include <QCoreApplication>
#include <QFile>
#include <charconv>
#include <cstdio>
#include <filesystem>

namespace kyrane {

// The options keep a reference to `settings`, which must therefore outlive the parsing.
std::vector<cli::Option> brokerOptions(std::string_view urlOption, PublishSettings& settings)
{
    return {
        { urlOption, "a value",
            [&settings](std::string_view url) {
                settings.url = QString::fromLocal8Bit(url.data(), qsizetype(url.size()));
                return std::string();
            } },
        { "--credentials", "a value", cli::into(settings.credentialsFile) },
        { "--ca", "a value", cli::into(settings.caFile) },
    };
}

// The order matters: the --ca test needs `tls` from the parsed URL, and credentials are looked up
// only for a usable address. `usage` separates a badly typed command from credentials that cannot
// be read; an empty message means the settings can be used.
BrokerRefusal checkBroker(PublishSettings& settings)
{
    std::string error;
    const auto broker = parseBrokerUrl(settings.url.toStdString(), error);
    if (!broker)
        return { QString::fromStdString(error), true };
    settings.broker = *broker;
    if (!settings.caFile.empty() && !settings.broker.tls)
        return { QStringLiteral("--ca is for an mqtts:// broker"), true };
    settings.credentials = credentialsFrom(settings.credentialsFile);
    if (!settings.credentials.ok())
        return { QString::fromLocal8Bit(settings.credentials.error.c_str()), false };
    return {};
}

namespace {

Registration registrationOf(const StationBook& book, const std::string& identity)
{
    const Station s = book.stationFor(identity);
    Registration r;
    r.identity = identity;
    r.site = s.site;
    r.altitude = s.altitude;
    r.zone = s.timeZone;
    r.zeroPoints = s.zeroPoints;
    r.software = "kyrane-ctl " + std::string(KYRANE_VERSION);
    return r;
}

} // namespace

Uplink::Uplink(const PublishSettings& settings, const std::string& statusIdentity, QObject* parent)
    : QObject(parent)
    , m_settings(settings)
{
    MqttOptions options;
    options.broker = settings.broker;
    options.user = settings.credentials.user;
    options.password = settings.credentials.password;
    options.caFile = settings.caFile;
    if (!statusIdentity.empty()) {
        // One connection per photometer: a second one under the same id takes its place.
        options.clientId = "kyrane-station-" + statusIdentity;
        setOfflineWill(options, statusIdentity);
    }
    // The id and the will must be in the options by now, as the client is made from them.
    m_client = std::make_unique<MqttClient>(options);
    m_publisher = std::make_unique<Publisher>(m_client.get());
    m_publisher->setStatusIdentity(statusIdentity);

    // Shared with the registration callback, which needs the book beyond the end of this
    // constructor.
    auto book = std::make_shared<StationBook>();
    const StationsResult stations = readNamedOrDefaultStations({}, *book);
    if (!stations.ok())
        std::fprintf(stderr, "kyrane-ctl: stations file: %s (no zero points sent)\n",
            stations.error.c_str());
    m_publisher->setRegistration(
        [book](const std::string& identity) { return registrationOf(*book, identity); });

    const QString broker = QString::fromStdString(brokerText(settings.broker));
    connect(m_client.get(), &MqttClient::connected, this, [this, broker] {
        std::fprintf(stderr, "kyrane-ctl: broker %s: connected\n", qUtf8Printable(broker));
        m_reportedLoss = false;
    });
    connect(m_client.get(), &MqttClient::disconnected, this, [this, broker](const QString& reason) {
        // Only the first loss since the last connection is printed, however many retries fail
        // after it.
        if (m_reportedLoss)
            return;
        m_reportedLoss = true;
        std::fprintf(stderr, "kyrane-ctl: broker %s: %s; trying again\n", qUtf8Printable(broker),
            qUtf8Printable(reason));
    });
    connect(m_publisher.get(), &Publisher::failed, this,
        [this](const QString& path, const QString& message) {
            ++m_failures;
            std::fprintf(stderr, "kyrane-ctl: not sent: %s: %s\n", qUtf8Printable(path),
                qUtf8Printable(message));
        });
    // The monitor's standard output carries its samples: its own words go to stderr.
    std::FILE* const words = statusIdentity.empty() ? stdout : stderr;
    connect(m_publisher.get(), &Publisher::fileDone, this, [words](const QString& path, quint64 n) {
        std::fprintf(words, "%spublished: %llu samples of %s\n",
            words == stderr ? "kyrane-ctl: " : "", static_cast<unsigned long long>(n),
            qUtf8Printable(path));
        std::fflush(words);
    });
    connect(m_publisher.get(), &Publisher::stopped, this,
        [this](const QString& message) { refuse(message); });
    const bool upload = statusIdentity.empty();
    connect(m_client.get(), &MqttClient::connectionRefused, this,
        [this, broker, upload](const QString& reason) {
            if (!upload)
                return; // a station on duty tries again, saying it once (disconnected())
            // Set before the refusal is handled, so that a disconnected() caused by the stop
            // prints no "trying again".
            m_reportedLoss = true;
            refuse(QStringLiteral("broker %1: %2").arg(broker, reason));
            m_client->stop();
        });
    m_patience.setSingleShot(true);
    connect(&m_patience, &QTimer::timeout, this, [this] { finishDrain(false); });
    // Each acknowledgement restarts the timer, so patience measures silence and not total time:
    // with 60 s, acknowledgements at 50 s and 100 s move the end to 160 s.
    connect(m_publisher.get(), &Publisher::acknowledged, this, [this] {
        if (m_draining)
            m_patience.start();
    });
    // Queued: idle() comes from inside the library's acknowledgement callback.
    connect(
        m_publisher.get(), &Publisher::idle, this,
        [this] {
            if (m_draining)
                finishDrain(true);
        },
        Qt::QueuedConnection);
}

Uplink::~Uplink()
{
    // The publisher was given a bare pointer to the client, so it goes first.
    m_publisher.reset();
    m_client.reset();
}

void Uplink::refuse(const QString& message)
{
    // Only the first refusal is counted and printed. With no drain under way the flag stays set,
    // and a later drain() fails because of it.
    if (m_refused)
        return;
    m_refused = true;
    ++m_failures;
    std::fprintf(stderr, "kyrane-ctl: %s\n", qUtf8Printable(message));
    if (m_draining)
        finishDrain(false);
}

void Uplink::drain(int patienceMs)
{
    m_draining = true;
    m_patience.setInterval(patienceMs);
    if (m_refused) {
        // Queued, so that drained() is not emitted inside drain(): the caller can first enter its
        // event loop, without which QCoreApplication::exit() has no effect.
        QMetaObject::invokeMethod(
            this, [this] { finishDrain(false); }, Qt::QueuedConnection);
        return;
    }
    // With nothing left to send, waiting for another idle() could use up the whole patience.
    if (m_publisher->isIdle()) {
        QMetaObject::invokeMethod(
            this, [this] { finishDrain(true); }, Qt::QueuedConnection);
        return;
    }
    m_patience.start();
}

void Uplink::finishDrain(bool complete)
{
    // A timeout, an idle publisher and a refusal can follow one another closely; the first clears
    // the flag, so drained() is emitted once per drain.
    if (!m_draining)
        return;
    m_draining = false;
    m_patience.stop();
    m_publisher->saveOffsets();
    // A refusal has already been printed with its reason, so the list of unconfirmed samples is
    // for a timeout.
    if (!complete && !m_refused) {
        for (const Publisher::Waiting& w : m_publisher->waiting())
            std::fprintf(stderr,
                "kyrane-ctl: waiting for the archive: %s is stored up to byte %llu, %llu samples "
                "sent since are not confirmed\n",
                qUtf8Printable(w.path), static_cast<unsigned long long>(w.storedBytes),
                static_cast<unsigned long long>(w.sentSamples));
        std::fprintf(stderr,
            "kyrane-ctl: the archive stored nothing more for %d s: what it lacks goes again next "
            "time\n",
            m_patience.interval() / 1000);
    }
    // Goes before stop(), while the client has not yet been told to end.
    m_publisher->goOffline();
    m_client->stop();
    emit drained(complete);
}

} // namespace kyrane

namespace kyrane::ctl {

namespace {

/// kyrane-ctl publish: files to the broker, no photometer.
class Publish : public Work {
public:
    using Work::Work;

    std::optional<int> parse(int argc, char** argv, int first) override
    {
        std::vector<cli::Option> options = brokerOptions("--broker", m_pub);
        options.push_back({ "--wait", "a number of seconds", [this](std::string_view text) {
                               int seconds = 0;
                               const auto r =
                                   std::from_chars(text.data(), text.data() + text.size(), seconds);
                               // The whole text must be the number: "60s" stops at the "s" and is
                               // refused. The upper limit also keeps the milliseconds in
                               // runAlone() within an int, at most 86400000.
                               if (r.ec != std::errc() || r.ptr != text.data() + text.size() ||
                                   seconds < 1 || seconds > 86400)
                                   return std::string("--wait is a number of seconds, 1 to 86400");
                               m_waitSeconds = seconds;
                               return std::string();
                           } });
        if (const auto stop = m_host.parser(std::move(options))
                                  .operands(cli::every(m_paths))
                                  .parse(argc, argv, first))
            return stop;
        if (!m_pub.on())
            return m_host.badUsage(QStringLiteral("publish: --broker URL is missing"));
        if (m_paths.empty())
            return m_host.badUsage(QStringLiteral("publish: no FILE or FOLDER"));
        // A negative result means the settings can be used; any other is the exit status.
        if (const int refused = m_host.checkPublishing(m_pub); refused >= 0)
            return refused;
        return std::nullopt;
    }

    int runAlone() override
    {
        Uplink uplink(m_pub, {});
        int missing = 0;
        for (const std::string& path : m_paths) {
            const QString name = QFile::decodeName(path.c_str());
            std::error_code ec;
            // The error_code overloads do not throw: a path that cannot be examined counts as
            // missing, and the others are still sent.
            if (std::filesystem::is_directory(path, ec)) {
                uplink.publisher().addFolder(name);
            } else if (std::filesystem::is_regular_file(path, ec)) {
                uplink.publisher().add(name);
            } else {
                std::fprintf(stderr, "kyrane-ctl: %s: no such file or folder\n", path.c_str());
                ++missing;
            }
        }
        int status = Done;
        // The captured locals stay valid because exec() runs inside this function. A complete
        // drain still gives Failed if a path was missing or a file could not be sent.
        QObject::connect(&uplink, &Uplink::drained, qApp, [&](bool complete) {
            status = complete && missing == 0 && uplink.failures() == 0 ? Done : Failed;
            std::fflush(stdout);
            QCoreApplication::exit(status);
        });
        // Ctrl+C: the offsets written so far stand; the rest goes next time.
        QTimer signalPoll;
        QObject::connect(&signalPoll, &QTimer::timeout, qApp, [&] {
            if (signalled == 0)
                return;
            uplink.publisher().saveOffsets();
            std::fprintf(stderr, "kyrane-ctl: interrupted\n");
            QCoreApplication::exit(Failed);
        });
        signalPoll.start(100);
        uplink.start();
        uplink.drain(m_waitSeconds * 1000);
        QCoreApplication::exec();
        // An interrupt leaves exec() without touching `status`, which would still be Done, hence
        // the second test.
        return status == Done && signalled == 0 ? status : Failed;
    }

private:
    PublishSettings m_pub;
    std::vector<std::string> m_paths; // files and folders, as given
    int m_waitSeconds = 60; // without anything more stored by the archive
};

} // namespace

std::unique_ptr<Work> makePublish(Host& host)
{
    return std::make_unique<Publish>(host);
}

} // namespace kyrane::ctl
