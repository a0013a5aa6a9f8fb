/*
 * Runs the archive's subscription as a console process: options become broker, login and spool
 * settings, an IngestService is opened with them, and the Qt event loop carries it until a signal
 * or a failure. Bad usage, unusable credentials and a service that does not open return before the
 * loop starts. A stop signal reaches the loop through a pipe, since a signal handler may do very
 * little itself. Both ways out of the loop stop the service before they set the exit status.
 */
#include "archive_serve.h"

#include "cli.h"
#include "credentials.h"
#include "datafolder.h"
#include "ingestservice.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QSocketNotifier>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <optional>
#include <string>
#include <unistd.h>

namespace kyrane {

namespace {

constexpr cli::Program Serve { "kyrane-archive",
    "Usage: kyrane-archive serve --broker URL [--credentials FILE] [--ca FILE]\n"
    "                            [--client-id ID] [--spool FILE] [--archive URL]\n"
    "Subscribes to every station (kyrane/v1/+/+, QoS 1, a persistent session under a fixed client\n"
    "id) and stores their readings, nights and registrations in the archive, each reading once\n"
    "by identity and instant. A payload that cannot be read (malformed JSON, over 1 MiB, another\n"
    "version, an identity that is not its topic's, a value out of range) is rejected and logged\n"
    "with its topic; the service goes on. SIGTERM or Ctrl+C writes the batch and ends.\n"
    "  --broker URL        mqtt://HOST:PORT or mqtts://HOST:PORT\n"
    "  --credentials FILE  \"user = NAME\" and \"password = SECRET\", mode 0600 (default: the\n"
    "                      environment's KYRANE_MQTT_USER and KYRANE_MQTT_PASSWORD, or none)\n"
    "  --ca FILE           the broker's certificate authority for mqtts://\n"
    "  --client-id ID      the session's name at the broker (default kyrane-archive)\n"
    "  --spool FILE        messages received and not yet written (default\n"
    "                      ~/KyraneData/archive-serve.spool): written again after a crash;\n"
    "                      FILE.nights: the downloaded sequences whose chunks are coming\n"
    "  --archive URL       sqlite:PATH or postgresql://USER@HOST:PORT/DB\n"
    "  --help              show this text\n"
    "  --version           show the version\n"
    "Exit status: 0 stopped by a signal with everything written, 1 failed, 2 bad usage.\n" };

struct ServeOptions {
    std::string broker;
    std::string credentials;
    std::string ca;
    std::string clientId = "kyrane-archive";
    std::string spool;
    std::string archive;
};

// Carries a stop signal from the handler to the event loop, read end first. It stands at namespace
// scope because a handler receives only the signal number; serveMain fills it before it installs
// the handler.
int selfPipe[2] = { -1, -1 };

extern "C" void onStopSignal(int)
{
    const char byte = 1;
    // write is one of the few calls allowed in a signal handler. The pipe does not block, so a
    // full one just fails here, and the bytes already waiting in it still wake the loop.
    [[maybe_unused]] const auto n = ::write(selfPipe[1], &byte, 1);
}

void say(const std::string& line)
{
    std::fprintf(stderr, "kyrane-archive: %s\n", line.c_str());
}

void printCounts(const IngestCounts& c)
{
    // The cast matches %llu, since uint64_t is unsigned long on some platforms.
    const auto ull = [](std::uint64_t v) { return static_cast<unsigned long long>(v); };
    std::printf("messages: %llu\nreadings: %llu\nadded: %llu\nduplicates: %llu\n"
                "registrations: %llu\nnights: %llu\nrejected: %llu\n",
        ull(c.messages), ull(c.offered), ull(c.added), ull(c.duplicates()), ull(c.registrations),
        ull(c.nights), ull(c.rejected));
    // The index in rejectedBy is the PayloadRefusal value, so the array and the enumeration must
    // keep the same order.
    for (std::size_t i = 0; i < c.rejectedBy.size(); ++i)
        std::printf("rejected %s: %llu\n", refusalName(PayloadRefusal(i)), ull(c.rejectedBy[i]));
    std::fflush(stdout);
}

int usage(const std::string& why)
{
    return Serve.usageError("serve: " + why);
}

} // namespace

int serveMain(int argc, char** argv)
{
    ServeOptions o;
    // Parsing starts at index 2 because argv[1] is the word "serve".
    const auto stop = cli::Parser(Serve,
        {
            { "--broker", "a value", cli::into(o.broker) },
            { "--credentials", "a value", cli::into(o.credentials) },
            { "--ca", "a value", cli::into(o.ca) },
            { "--client-id", "a value", cli::into(o.clientId) },
            { "--spool", "a value", cli::into(o.spool) },
            { "--archive", "a value", cli::into(o.archive) },
        })
                          .context("serve: ")
                          .parse(argc, argv, 2);
    if (stop)
        return *stop;
    if (o.broker.empty())
        return usage("--broker URL is missing");
    std::string error;
    MqttOptions mqtt;
    const std::optional<BrokerAddress> broker = parseBrokerUrl(o.broker, error);
    if (!broker)
        return usage(error);
    if (!o.ca.empty() && !broker->tls)
        return usage("--ca goes with mqtts://");
    const Credentials credentials = credentialsFrom(o.credentials);
    if (!credentials.ok()) {
        say(credentials.error);
        return 1;
    }
    mqtt.broker = *broker;
    mqtt.clientId = o.clientId;
    mqtt.user = credentials.user;
    mqtt.password = credentials.password;
    mqtt.caFile = o.ca;
    // With a fixed client id, a session that is not clean lets the broker keep the subscription
    // and queue QoS 1 messages while the service is away.
    mqtt.cleanSession = false;
    if (o.spool.empty())
        o.spool = DataFolder::ofUser().serveSpool();

    IngestService service({ std::move(mqtt), o.archive, o.spool }, say);
    if (!service.open(error)) {
        say(error);
        return 1;
    }
    // Made before the notifier, which needs the read end, and before the handlers, which write to
    // the other.
    if (::pipe2(selfPipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        say("cannot watch for signals");
        return 1;
    }
    QSocketNotifier stopSignal(selfPipe[0], QSocketNotifier::Read);
    QObject::connect(&stopSignal, &QSocketNotifier::activated, &service, [&] {
        // The byte is never read, so an enabled notifier would fire again; switching it off also
        // keeps a second signal from stopping the service twice.
        stopSignal.setEnabled(false);
        const bool written = service.stop();
        printCounts(service.counts());
        QCoreApplication::exit(written ? 0 : 1);
    });
    // Without its subscription the service would wait for messages that never come.
    QObject::connect(&service, &IngestService::failed, &service, [&](const QString& why) {
        say(why.toStdString());
        stopSignal.setEnabled(false);
        // The result is not looked at, as a failed service ends with status 1 even when its batch
        // was written.
        service.stop();
        QCoreApplication::exit(1);
    });
    // Installed once the notifier is connected: a signal that comes before exec leaves its byte in
    // the pipe, and the loop finds it when it starts.
    std::signal(SIGTERM, onStopSignal);
    std::signal(SIGINT, onStopSignal);
    service.start();
    return QCoreApplication::exec();
}

} // namespace kyrane
