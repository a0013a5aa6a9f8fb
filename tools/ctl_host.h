#pragma once
// kyrane-ctl's session host: what every command needs (the port, the photometer session, the
// signals, the exit status, the end of a run), and the Work each command's unit provides.

#include "cli.h"
#include "ctl_commands.h"
#include "ctl_publish.h"
#include "photometersession.h"

#include <QObject>
#include <QString>
#include <QTimer>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kyrane::ctl {

// Exit status
using cli::BadUsage;
using cli::Done;
using cli::Failed; // photometer, incomplete download, file
constexpr int NoPhotometer = 3; // none found, or no answer

/// The signal caught last (SIGINT, SIGTERM, SIGPIPE), acted on from the event loop; 0: none.
extern std::atomic<int> signalled;

/// "HH:MM:SS" of a time of day or a duration in seconds.
QString clockText(std::int32_t seconds);

/// The work of one command: its arguments, then what it does on the host's session. The host
/// calls it; it ends the run through Host::finish.
class Work : public QObject {
public:
    explicit Work(Host& host)
        : m_host(host)
    {
    }
    /// Reads argv[first] onwards: the exit status to end with (help, bad usage, an output
    /// refused), or nothing to go on.
    virtual std::optional<int> parse(int argc, char** argv, int first) = 0;
    /// The work, once the photometer's parameters were read whole.
    virtual void run() { }
    /// The work of a command without a photometer; the exit status.
    virtual int runAlone() { return Failed; }
    /// A parameters reply read whole after the one that started the work.
    virtual void parametersRead(const ParametersReply& reply) { Q_UNUSED(reply); }
    /// Ends a stream with `code` (Ctrl+C, SIGTERM, a reader gone): see Host::stopping.
    virtual void stop(int code) { Q_UNUSED(code); }
    /// The command's outputs closed as the run ends, before the photometer is told: `code`, or
    /// Failed when they could not be.
    virtual int finishing(int code) { return code; }

protected:
    Host& m_host;
};

/// Runs one command: reads its arguments, connects to the photometer, hands the work to the
/// command once the parameters are read, and ends the event loop with the exit status.
class Host : public QObject {
public:
    explicit Host(const Command& command);
    ~Host() override;

    /// The command's arguments, argv[first] onwards: the exit status to end with, or nothing.
    std::optional<int> parse(int argc, char** argv, int first);
    /// Whether the command talks to a photometer (else runAlone).
    bool needsPhotometer() const { return m_command.photometer; }
    /// The command's work without a photometer; the exit status.
    int runAlone() { return m_work->runAlone(); }
    /// Connects to `port`; the rest follows from the session's reports.
    void start(const QString& port);

    /// The photometer session of this run.
    PhotometerSession& session() { return m_session; }
    /// True while the command works: the parameters read, nothing ending yet.
    bool working() const { return m_phase == Phase::Working; }
    /// A stream begins to end with `code`, finished once the session is ready again; false when
    /// the work was not running (already ending).
    bool stopping(int code);
    /// Closes the command's outputs, quits the photometer cleanly, waits for the uplink's last
    /// acknowledgements, and ends the event loop with `code`.
    void finish(int code);
    /// A session request refused while working: said on stderr, the run failed.
    void check(SessionError why);
    /// The broker connection of this run, made once; the command starts it.
    Uplink& makeUplink(const PublishSettings& settings, const std::string& statusIdentity);

    /// The command's usage error: `message` and its help.
    int badUsage(const QString& message) const;
    /// The reader of the command's arguments: its help on --help and with a usage error.
    cli::Parser parser(std::vector<cli::Option> options) const;
    /// The broker options checked (URL, credentials): Failed or bad usage, said on stderr; -1
    /// when they are fine or absent.
    int checkPublishing(PublishSettings& settings) const;
    /// Failed, said on stderr, when `path` may not be written (see checkOutput); -1 when it may.
    static int refusedOutput(const std::string& path, const std::vector<std::string>& inputs);
    /// `path` made absolute, as bytes (a file name need not be UTF-8).
    static std::string absolutePath(const std::string& path);

private:
    enum class Phase { Connecting, Working, Stopping, Finished };

    void stateChanged(SessionState state);
    void parametersRead(const ParametersReply& reply);
    void run();
    void interrupted();
    void failed(SessionError error, const QString& detail);

    const Command& m_command;
    const cli::Program m_program; // the command's help for its usage
    PhotometerSession m_session;
    Phase m_phase = Phase::Connecting;
    QTimer m_signalPoll;
    int m_stopCode = Done; // of a stream stopping
    int m_exitCode = Done; // of finish()
    std::unique_ptr<Uplink> m_uplink;
    std::unique_ptr<Work> m_work; // first to go: it observes the session and the uplink
};

} // namespace kyrane::ctl
