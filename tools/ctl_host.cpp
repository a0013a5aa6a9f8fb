#include "ctl_host.h"

#include "filewriter.h"
#include "sequence.h"

#include <QCoreApplication>
#include <cstdio>
#include <filesystem>

namespace kyrane::ctl {

std::atomic<int> signalled { 0 };

QString clockText(std::int32_t seconds)
{
    return QString::fromStdString(timeOfDayText(seconds));
}

Host::Host(const Command& command)
    : m_command(command)
    , m_program { "kyrane-ctl", command.help }
{
    connect(&m_session, &PhotometerSession::stateChanged, this, &Host::stateChanged);
    connect(&m_session, &PhotometerSession::failed, this, &Host::failed);
    connect(&m_session, &PhotometerSession::lost, this, [this](const QString& reason) {
        std::fprintf(stderr, "kyrane-ctl: connection lost: %s\n", qUtf8Printable(reason));
        finish(Failed);
    });
    connect(&m_session, &PhotometerSession::parametersRead, this, &Host::parametersRead);
    // Signals are noted by the handler and acted on here, on the event loop.
    connect(&m_signalPoll, &QTimer::timeout, this, [this] {
        if (signalled != 0)
            interrupted();
    });
    m_work = command.make(*this);
}

Host::~Host() = default;

std::optional<int> Host::parse(int argc, char** argv, int first)
{
    return m_work->parse(argc, argv, first);
}

void Host::start(const QString& port)
{
    m_signalPoll.start(100);
    m_phase = Phase::Connecting;
    if (m_session.connectTo(port) != SessionError::None)
        finish(NoPhotometer);
}

void Host::stateChanged(SessionState state)
{
    if (m_phase == Phase::Stopping && state == SessionState::Ready)
        finish(m_stopCode);
}

void Host::parametersRead(const ParametersReply& reply)
{
    // A reply that could not be read is reported through failed(), which ends the command.
    if (!reply.ok())
        return;
    if (m_phase == Phase::Connecting) {
        // The work starts only from a photometer whose parameters were read whole: info never
        // prints figures it does not have. Queued: the session finishes reporting.
        m_phase = Phase::Working;
        QMetaObject::invokeMethod(this, &Host::run, Qt::QueuedConnection);
        return;
    }
    m_work->parametersRead(reply);
}

void Host::run()
{
    // Every step is queued or timed: one that comes after a failure does nothing.
    if (m_phase == Phase::Working)
        m_work->run();
}

bool Host::stopping(int code)
{
    if (m_phase != Phase::Working)
        return false;
    m_phase = Phase::Stopping;
    m_stopCode = code;
    return true;
}

void Host::check(SessionError why)
{
    if (why == SessionError::None || m_phase != Phase::Working)
        return;
    std::fprintf(stderr, "kyrane-ctl: %s\n", qUtf8Printable(describe(why)));
    finish(Failed);
}

void Host::interrupted()
{
    signalled = 0;
    if (m_phase == Phase::Finished && m_uplink) {
        // Asked again while the last acknowledgements are awaited: what is left goes next time,
        // from the offsets written now.
        m_uplink->publisher().saveOffsets();
        QCoreApplication::exit(m_exitCode);
        return;
    }
    if (m_phase == Phase::Stopping || m_phase == Phase::Finished)
        return; // already ending, the photometer being told
    if (m_command.stream && m_phase == Phase::Working) {
        m_work->stop(Done); // Ctrl+C is how a stream ends, and so is a reader gone
        return;
    }
    std::fprintf(stderr, "kyrane-ctl: interrupted\n");
    finish(m_command.stream ? Done : Failed);
}

void Host::failed(SessionError error, const QString& detail)
{
    if (m_phase == Phase::Finished)
        return;
    std::fprintf(stderr, "kyrane-ctl: %s\n", qUtf8Printable(describe(error, detail)));
    const bool handshake = m_phase == Phase::Connecting;
    finish(handshake && (error == SessionError::NoAnswer || error == SessionError::OpenFailed)
            ? NoPhotometer
            : Failed);
}

void Host::finish(int code)
{
    if (m_phase == Phase::Finished)
        return;
    m_phase = Phase::Finished;
    code = m_work->finishing(code);
    m_session.quit();
    std::fflush(stdout);
    m_exitCode = code;
    if (m_uplink) {
        // The last acknowledgements, then the end; a stream's recording is safe whatever the
        // broker does, a night sent is the command's work.
        const bool upload = !m_command.stream;
        connect(m_uplink.get(), &Uplink::drained, this, [this, upload](bool complete) {
            // A station on duty keeps its recordings whatever the broker does; a refusal of the
            // broker (credentials, access list) is its operator's to mend.
            if ((upload && (!complete || m_uplink->failures() > 0)) || m_uplink->refused())
                m_exitCode = Failed;
            std::fflush(stdout);
            QTimer::singleShot(PhotometerSession::QuitPauseMs + 20, qApp,
                [this] { QCoreApplication::exit(m_exitCode); });
        });
        m_uplink->drain(upload ? 60000 : 10000);
        return;
    }
    // The session closes the port after its pause following "$Q%": end after it.
    QTimer::singleShot(
        PhotometerSession::QuitPauseMs + 20, qApp, [code] { QCoreApplication::exit(code); });
}

Uplink& Host::makeUplink(const PublishSettings& settings, const std::string& statusIdentity)
{
    m_uplink = std::make_unique<Uplink>(settings, statusIdentity);
    return *m_uplink;
}

int Host::badUsage(const QString& message) const
{
    return m_program.usageError(message.toStdString());
}

cli::Parser Host::parser(std::vector<cli::Option> options) const
{
    cli::Parser p(m_program, std::move(options));
    p.context(std::string(m_command.name) + ": ");
    return p;
}

int Host::checkPublishing(PublishSettings& settings) const
{
    if (!settings.on()) {
        if (!settings.credentialsFile.empty() || !settings.caFile.empty())
            return badUsage(QStringLiteral("--credentials and --ca go with --publish"));
        return -1;
    }
    const BrokerRefusal refusal = checkBroker(settings);
    if (refusal.message.isEmpty())
        return -1;
    if (refusal.usage)
        return badUsage(refusal.message);
    std::fprintf(stderr, "kyrane-ctl: %s\n", qUtf8Printable(refusal.message));
    return Failed;
}

int Host::refusedOutput(const std::string& path, const std::vector<std::string>& inputs)
{
    const WriteResult check = checkOutput(path, inputs);
    if (check.ok())
        return -1;
    std::fprintf(stderr, "kyrane-ctl: %s\n", check.error.c_str());
    return Failed;
}

std::string Host::absolutePath(const std::string& path)
{
    return std::filesystem::absolute(path).lexically_normal().string();
}

} // namespace kyrane::ctl
