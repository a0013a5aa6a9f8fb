// kyrane-ctl: the station tool. The same photometer session as the window, from a command line
// and without a display: info, program, download, erase, monitor; and publish, which sends files
// to an MQTT broker without a photometer.

#include "cli.h"
#include "conversion.h"
#include "ctl_publish.h"
#include "filewriter.h"
#include "liverecording.h"
#include "payloads.h"
#include "photometersession.h"
#include "protocol.h"
#include "sequence.h"
#include "serialport.h"
#include "text.h"

#include <QCoreApplication>
#include <QDate>
#include <QDir>
#include <QFile>
#include <QTime>
#include <QTimer>
#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#ifdef Q_OS_UNIX
#include <unistd.h>
#endif

using namespace kyrane;

namespace {

// Exit status
constexpr int Done = 0;
constexpr int Failed = 1; // photometer, incomplete download, file
constexpr int BadUsage = 2;
constexpr int NoPhotometer = 3; // none found, or no answer

// The longest monitor a single timer can count (milliseconds in an int): 24 days and 20 hours.
constexpr int MaxMonitorSeconds = 2147483;

// The general usage, around the list of commands made from the command table.
const char* const UsageHead = R"(usage: kyrane-ctl [--port PATH] COMMAND [OPTIONS]

Talks to the photometer without a display. Without --port the port is found as the window
finds it (CP210x, then FTDI adapters, and the ports of KYRANE_EXTRA_PORTS).

commands:
)";

const char* const UsageTail = R"(
A broker is mqtt://HOST:PORT or mqtts://HOST:PORT (--ca FILE: its certificate authority). Its
user name and password come from --credentials FILE ("user = NAME", "password = SECRET"; the file
readable by its owner only) or from KYRANE_MQTT_USER and KYRANE_MQTT_PASSWORD, never from the
command line.

exit status: 0 done, 1 failed, 2 bad usage, 3 no photometer found or no answer.
"kyrane-ctl COMMAND --help" describes one command; "kyrane-ctl --version" the version.
)";

const char* const InfoHelp = R"(usage: kyrane-ctl [--port PATH] info

Prints one "key: value" line each: identity, records (in memory), recording_time_left
(HH:MM:SS), sequence_day, sequence_start (UT), sequence_duration, sequence_end (UT).
)";

const char* const ProgramHelp =
    R"(usage: kyrane-ctl [--port PATH] program --day YYYY-MM-DD --start HH:MM:SS --duration HH:MM:SS

Writes the measuring sequence: the day, the start time (UT) and the duration (below 24 h). The
end time is start + duration, past midnight on the next day. A sequence longer than the
recording time left is refused (exit status 1). The photometer's copy is read back and
compared.
)";

const char* const DownloadHelp =
    R"(usage: kyrane-ctl [--port PATH] download FILE.dat [--convert] [--publish URL [--credentials FILE] [--ca FILE]]

Saves the photometer memory into FILE.dat, written only once every byte the photometer
announced has arrived (an existing file is replaced then, never before). A progress bar on a
terminal, percent lines otherwise (on stderr). --convert also writes the CSV file beside it
(the name up to its first ".", then ".csv"). --publish then sends the night (the CSV file, or
FILE.dat without --convert) to the broker on kyrane/v1/<identity>/night, and waits for it to be
acknowledged (exit status 1 when the broker acknowledged nothing for 30 s: what is left goes
with the next "kyrane-ctl publish" of the file).
)";

const char* const EraseHelp = R"(usage: kyrane-ctl [--port PATH] erase --yes

Empties the photometer memory; --yes is required. Prints the records left (0).
)";

const char* const MonitorHelp =
    R"(usage: kyrane-ctl [--port PATH] monitor [--seconds N] [--output FILE.csv] [--no-record]
                                   [--publish URL [--credentials FILE] [--ca FILE]]

Starts the live stream and prints "timestamp;value" lines (the CSV measure format: stamp in
hundredths of a second, 7 digits at least; value, 8 digits), or writes them to FILE.csv
(under a temporary name beside it, renamed at the end), flushed at least once a second, until
N seconds (1 to 2147483) have passed or Ctrl+C / SIGTERM / a closed pipe. The stream is then
stopped and the photometer told. A line that cannot be written (a full disk, a closed pipe) ends
the monitor with exit status 1, the file cut back to its last whole line.

Every sample is also recorded as the window records it, to ~/KyraneData/live/
(YYYYMMDD_HHMMSS_<identity>.csv, written twice a second); --no-record turns that off. With
--publish mqtt://HOST:PORT the recordings are sent to the broker from the disk: first what the
broker has not yet acknowledged of the earlier recordings in that folder, in order, then this
one as it grows, in batches of readings on kyrane/v1/<identity>/reading; the station's
/register and /status (online; offline as its last will) are retained. Beside each recording,
<name>.acked keeps how much of it the broker acknowledged. At the end the monitor waits up to
10 s for the last acknowledgements.
)";

const char* const PublishHelp =
    R"(usage: kyrane-ctl publish --broker URL [--credentials FILE] [--ca FILE] FILE|FOLDER...

Sends files to an MQTT broker, QoS 1, from where the broker's acknowledgements last left them
(<file>.acked beside each): live recordings (YYYYMMDD_HHMMSS_<identity>.csv) as readings on
kyrane/v1/<identity>/reading, other CSV files and raw images (.dat) as nights on
kyrane/v1/<identity>/night. A folder gives its CSV files, and its raw images without a CSV
beside them, in name order. Prints "published: N samples of FILE" once a file is all
acknowledged. Exit status 1 when a file could not be read or the broker acknowledged nothing
for 30 s (what is left goes next time), 2 on bad usage.
)";

std::atomic<int> signalled { 0 };

extern "C" void onSignal(int number)
{
    signalled = number;
}

class Station;
struct Command;

/// The commands, in the order of the usage.
std::span<const Command> commands();

/// A command of kyrane-ctl. Adding one: a row of the table below (after Station), its help, and
/// its parse and run members.
struct Command {
    const char* name;
    const char* synopsis; // its arguments, in the usage
    const char* summary; // what it does, in the usage: lines apart by "\n"
    const char* help; // kyrane-ctl NAME --help
    /// Reads argv[first] onwards into the station: the exit status to end with (help, bad
    /// usage, an output refused), or nothing to go on.
    std::optional<int> (Station::*parse)(int argc, char** argv, int first);
    /// The work, once the photometer's parameters are read; null for a command without one.
    void (Station::*run)();
    /// Without a photometer: the exit status.
    int (Station::*runAlone)();
    /// A live stream: Ctrl+C, SIGTERM or a reader gone is its normal end, and what it publishes
    /// is safe on the disk whatever the broker does.
    bool stream = false;
};

/// The usage, with the commands of the table.
std::string usageText();

/// kyrane-ctl itself; its usage made once.
const cli::Program& ctlProgram()
{
    static const std::string usage = usageText();
    static const cli::Program program { "kyrane-ctl", usage.c_str() };
    return program;
}

int usageError(const QString& message)
{
    return ctlProgram().usageError(message.toStdString());
}

/// Reads "HH:MM:SS" into seconds (hours 0..23).
std::optional<std::int32_t> parseTime(const QString& text)
{
    const QTime t = QTime::fromString(text, QStringLiteral("HH:mm:ss"));
    if (!t.isValid())
        return std::nullopt;
    return t.msecsSinceStartOfDay() / 1000;
}

QString clock(std::int32_t seconds)
{
    return QString::fromStdString(timeOfDayText(seconds));
}

/// The work of one command on the session, ending the event loop with an exit status.
class Station : public QObject {
    friend std::span<const Command> commands();

public:
    explicit Station(const Command& command)
        : m_command(command)
        , m_program { "kyrane-ctl", command.help }
    {
        connect(&m_session, &PhotometerSession::stateChanged, this, &Station::stateChanged);
        connect(&m_session, &PhotometerSession::failed, this, &Station::failed);
        connect(&m_session, &PhotometerSession::lost, this, [this](const QString& reason) {
            std::fprintf(stderr, "kyrane-ctl: connection lost: %s\n", qUtf8Printable(reason));
            finish(Failed);
        });
        connect(&m_session, &PhotometerSession::parametersRead, this, &Station::parametersRead);
        connect(&m_session, &PhotometerSession::sample, this, &Station::sample);
        connect(&m_session, &PhotometerSession::downloadProgress, this, &Station::progress);
        connect(&m_session, &PhotometerSession::downloadFinished, this, &Station::downloaded);
        // Signals are noted by the handler and acted on here, on the event loop.
        connect(&m_signalPoll, &QTimer::timeout, this, [this] {
            if (signalled != 0)
                interrupted();
        });
        m_flush.setInterval(500);
        connect(&m_flush, &QTimer::timeout, this, [this] { flushOutput(); });
    }

    /// The command's arguments, argv[first] onwards: the exit status to end with, or nothing.
    std::optional<int> parse(int argc, char** argv, int first)
    {
        return (this->*m_command.parse)(argc, argv, first);
    }

    bool needsPhotometer() const { return m_command.run != nullptr; }

    /// The command's work without a photometer; the exit status.
    int runAlone() { return (this->*m_command.runAlone)(); }

    std::optional<int> parseInfo(int argc, char** argv, int first)
    {
        return parser({})
            .operands([](std::string_view) { return std::string("takes no arguments"); })
            .parse(argc, argv, first);
    }

    std::optional<int> parseProgram(int argc, char** argv, int first)
    {
        std::string day, start, duration;
        if (const auto stop = parser({
                                         { "--day", "YYYY-MM-DD", cli::into(day) },
                                         { "--start", "HH:MM:SS", cli::into(start) },
                                         { "--duration", "HH:MM:SS", cli::into(duration) },
                                     })
                                  .parse(argc, argv, first))
            return stop;
        const QDate d =
            QDate::fromString(QString::fromStdString(day), QStringLiteral("yyyy-MM-dd"));
        const auto s = parseTime(QString::fromStdString(start));
        const auto len = parseTime(QString::fromStdString(duration));
        if (!d.isValid() || d.year() < 2000 || d.year() > 2099)
            return badUsage(QStringLiteral("program: --day YYYY-MM-DD (2000 to 2099)"));
        if (!s)
            return badUsage(QStringLiteral(
                "program: --start is a time of day HH:MM:SS, from 00:00:00 to 23:59:59"));
        if (!len)
            return badUsage(QStringLiteral(
                "program: --duration is HH:MM:SS below 24 h, from 00:00:00 to 23:59:59"));
        m_settings.year = d.year();
        m_settings.month = d.month();
        m_settings.day = d.day();
        m_settings.startSecondsOfDay = *s;
        m_settings.durationSeconds = *len;
        return std::nullopt;
    }

    std::optional<int> parseDownload(int argc, char** argv, int first)
    {
        std::vector<cli::Option> options = brokerOptions("--publish", m_pub);
        options.push_back({ "--convert", {}, cli::set(m_convert) });
        if (const auto stop = parser(std::move(options))
                                  .operands([this](std::string_view file) {
                                      if (!m_image.empty())
                                          return "unexpected " + std::string(file);
                                      m_image = absolutePath(std::string(file));
                                      return std::string();
                                  })
                                  .parse(argc, argv, first))
            return stop;
        if (m_image.empty())
            return badUsage(QStringLiteral("download: FILE.dat is missing"));
        if (const int refused = checkPublishing(); refused >= 0)
            return refused;
        m_file = QFile::decodeName(m_image.c_str());
        // Refused before the photometer is asked anything: a device, a FIFO or a folder
        // would be replaced by a regular file, and the CSV must not be the image itself.
        if (const int refused = refusedOutput(m_image, {}); refused >= 0)
            return refused;
        if (m_convert)
            if (const int refused = refusedOutput(csvPathFor(m_image), { m_image }); refused >= 0)
                return refused;
        return std::nullopt;
    }

    std::optional<int> parseErase(int argc, char** argv, int first)
    {
        bool yes = false;
        if (const auto stop = parser({ { "--yes", {}, cli::set(yes) } }).parse(argc, argv, first))
            return stop;
        if (!yes)
            return badUsage(QStringLiteral("erase needs --yes (the memory cannot be recovered)"));
        return std::nullopt;
    }

    std::optional<int> parseMonitor(int argc, char** argv, int first)
    {
        std::vector<cli::Option> options = brokerOptions("--publish", m_pub);
        options.push_back({ "--no-record", {}, [this](std::string_view) {
                               m_record = false;
                               return std::string();
                           } });
        // Whole seconds only: "inf", "nan" and "1e10" are no duration a timer holds.
        options.push_back({ "--seconds", "a number",
            [this](std::string_view text) {
                const auto seconds = parsePositive(text, MaxMonitorSeconds);
                m_seconds = seconds.value_or(0);
                return seconds ? std::string()
                               : "--seconds N, N from 1 to " + std::to_string(MaxMonitorSeconds);
            },
            true });
        options.push_back({ "--output", "a file name", [this](std::string_view file) {
                               m_outputPath = absolutePath(std::string(file));
                               m_output = QFile::decodeName(m_outputPath.c_str());
                               return std::string();
                           } });
        if (const auto stop = parser(std::move(options)).parse(argc, argv, first))
            return stop;
        if (!m_outputPath.empty())
            if (const int refused = refusedOutput(m_outputPath, {}); refused >= 0)
                return refused;
        if (m_pub.on() && !m_record)
            return badUsage(QStringLiteral(
                "monitor: --publish sends from the recording: not with --no-record"));
        if (const int refused = checkPublishing(); refused >= 0)
            return refused;
        return std::nullopt;
    }

    std::optional<int> parsePublish(int argc, char** argv, int first)
    {
        if (const auto stop = parser(brokerOptions("--broker", m_pub))
                                  .operands(cli::every(m_paths))
                                  .parse(argc, argv, first))
            return stop;
        if (!m_pub.on())
            return badUsage(QStringLiteral("publish: --broker URL is missing"));
        if (m_paths.empty())
            return badUsage(QStringLiteral("publish: no FILE or FOLDER"));
        if (const int refused = checkPublishing(); refused >= 0)
            return refused;
        return std::nullopt;
    }

    /// kyrane-ctl publish: files to the broker, no photometer.
    int publishFiles()
    {
        Uplink uplink(m_pub, {});
        int missing = 0;
        for (const std::string& path : m_paths) {
            const QString name = QFile::decodeName(path.c_str());
            std::error_code ec;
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
        uplink.drain(30000);
        QCoreApplication::exec();
        return status == Done && signalled == 0 ? status : Failed;
    }

    /// Connects to `port`; the rest follows from the session's reports.
    void start(const QString& port)
    {
        m_signalPoll.start(100);
        m_phase = Phase::Connecting;
        if (m_session.connectTo(port) != SessionError::None)
            finish(NoPhotometer);
    }

private:
    enum class Phase { Connecting, Working, Stopping, Finished };

    void stateChanged(SessionState state)
    {
        if (m_phase == Phase::Stopping && state == SessionState::Ready)
            finish(m_exit);
    }

    void run()
    {
        // Every step is queued or timed: one that comes after a failure does nothing.
        if (m_phase == Phase::Working)
            (this->*m_command.run)();
    }

    void runInfo()
    {
        printInfo(m_session.parameters());
        finish(Done);
    }

    void runDownload() { check(m_session.downloadTo(m_image)); }

    void runErase()
    {
        m_erasing = true;
        check(m_session.erase());
    }

    void check(SessionError why)
    {
        if (why == SessionError::None || m_phase != Phase::Working)
            return;
        std::fprintf(stderr, "kyrane-ctl: %s\n", qUtf8Printable(describe(why)));
        finish(Failed);
    }

    void printInfo(const ParametersReply& p)
    {
        const MemoryEstimate e = estimateMemory(p.recordCountText, p.recordCount);
        std::printf("identity: %s\n", qUtf8Printable(m_session.identity()));
        std::printf("records: %d\n", p.recordCount);
        std::printf("recording_time_left: %s\n", e.remainingText.c_str());
        std::printf("sequence_day: %04d-%02d-%02d\n", p.year, p.month, p.day);
        std::printf("sequence_start: %s\n", qUtf8Printable(clock(p.startSecondsOfDay)));
        std::printf("sequence_duration: %s\n", qUtf8Printable(clock(p.durationSeconds)));
        std::printf("sequence_end: %s\n",
            qUtf8Printable(clock(endTimeOfDay(p.startSecondsOfDay, p.durationSeconds))));
        std::fflush(stdout);
    }

    void program()
    {
        const ParametersReply& p = m_session.parameters();
        const MemoryEstimate e = estimateMemory(p.recordCountText, p.recordCount);
        if (!sequenceFits(e.remainingSeconds, m_settings.durationSeconds)) {
            std::fprintf(stderr,
                "kyrane-ctl: out of memory: the sequence lasts %s, the memory holds %s more\n",
                qUtf8Printable(clock(m_settings.durationSeconds)), e.remainingText.c_str());
            finish(Failed);
            return;
        }
        if (m_session.writeSequence(m_settings) != SessionError::None) {
            finish(Failed);
            return;
        }
        std::printf("end: %s UT\n",
            qUtf8Printable(
                clock(endTimeOfDay(m_settings.startSecondsOfDay, m_settings.durationSeconds))));
        // No answer comes to the write: read the photometer's copy back and compare, after the
        // usual pause between two requests.
        m_verifying = true;
        QTimer::singleShot(PhotometerSession::RequestPauseMs, this, [this] {
            if (m_phase == Phase::Working)
                check(m_session.readParameters());
        });
    }

    void parametersRead(const ParametersReply& reply)
    {
        // A reply that could not be read is reported through failed(), which ends the command.
        if (!reply.ok())
            return;
        if (m_phase == Phase::Connecting) {
            // The work starts only from a photometer whose parameters were read whole: info
            // never prints figures it does not have. Queued: the session finishes reporting.
            m_phase = Phase::Working;
            QMetaObject::invokeMethod(this, &Station::run, Qt::QueuedConnection);
            return;
        }
        if (m_verifying) {
            m_verifying = false;
            const bool same = reply.ok() && reply.year == m_settings.year &&
                reply.month == m_settings.month && reply.day == m_settings.day &&
                reply.startSecondsOfDay == m_settings.startSecondsOfDay &&
                reply.durationSeconds == m_settings.durationSeconds;
            if (!same) {
                std::fprintf(stderr,
                    "kyrane-ctl: the photometer did not keep the sequence (it holds %04d-%02d-%02d "
                    "%s for %s)\n",
                    reply.year, reply.month, reply.day,
                    qUtf8Printable(clock(reply.startSecondsOfDay)),
                    qUtf8Printable(clock(reply.durationSeconds)));
                finish(Failed);
                return;
            }
            std::printf("written: %04d-%02d-%02d %s for %s\n", reply.year, reply.month, reply.day,
                qUtf8Printable(clock(reply.startSecondsOfDay)),
                qUtf8Printable(clock(reply.durationSeconds)));
            finish(Done);
        } else if (m_erasing && m_phase == Phase::Working && reply.recordCount == 0) {
            // Records left are reported by the session (EraseIncomplete) right after this.
            m_erasing = false;
            std::printf("records: %d\n", reply.recordCount);
            finish(Done);
        }
    }

    void progress(qint64 received, qint64 expected, int)
    {
        const int percent = expected > 0 ? int(received * 100 / expected) : 100;
        if (isTerminal(2)) {
            const int filled = percent / 5;
            std::fprintf(stderr, "\r[%-20s] %3d%%  %lld of %lld bytes",
                std::string(std::size_t(filled), '#').c_str(), percent,
                static_cast<long long>(received), static_cast<long long>(expected));
        } else if (percent / 10 != m_lastPercent / 10) {
            std::fprintf(stderr, "%d%%\n", percent);
        }
        m_lastPercent = percent;
    }

    void downloaded(const DownloadResult& r)
    {
        if (isTerminal(2) && m_lastPercent >= 0)
            std::fputc('\n', stderr);
        if (!r.ok()) {
            std::fprintf(stderr, "kyrane-ctl: %s\n", qUtf8Printable(r.message));
            finish(Failed);
            return;
        }
        std::printf("downloaded: %lld bytes to %s\n", static_cast<long long>(r.receivedBytes),
            qUtf8Printable(QDir::toNativeSeparators(r.fileName)));
        if (m_convert) {
            const std::string& raw = m_image;
            const std::string csv = csvPathFor(raw);
            // The CSV of the file just downloaded replaces one an earlier run left there.
            const ConversionResult c = convertRawFile(raw, csv, ExistingCsv::Replace);
            if (!c.ok()) {
                std::fprintf(stderr, "kyrane-ctl: conversion: %s\n", c.error.c_str());
                finish(Failed);
                return;
            }
            std::printf("converted: %s to %s\n",
                countText(c.sequences, "sequence", "sequences").c_str(),
                qUtf8Printable(QDir::toNativeSeparators(QFile::decodeName(csv.c_str()))));
        }
        if (m_pub.on()) {
            // The night just downloaded; finish() waits for its acknowledgement.
            m_uplink = std::make_unique<Uplink>(m_pub, std::string {});
            m_uplink->publisher().add(
                QFile::decodeName(m_convert ? csvPathFor(m_image).c_str() : m_image.c_str()));
            m_uplink->start();
        }
        finish(Done);
    }

    void monitor()
    {
        if (!m_output.isEmpty()) {
            m_file.clear();
            // Written under a temporary name beside it, which takes the file's name at the end.
            if (!m_outWriter.open(m_outputPath)) {
                std::fprintf(stderr, "kyrane-ctl: %s\n", m_outWriter.result().error.c_str());
                finish(Failed);
                return;
            }
            if (!m_outFile.open(
                    m_outWriter.descriptor(), QIODevice::WriteOnly, QFileDevice::DontCloseHandle)) {
                std::fprintf(stderr, "kyrane-ctl: %s: %s\n", qUtf8Printable(m_output),
                    qUtf8Printable(m_outFile.errorString()));
                finish(Failed);
                return;
            }
        }
        if (!openSink())
            return;
        if (m_record) {
            // As the window records: a new file when the stream starts, flushed twice a second.
            m_recording = new LiveRecording(&m_session, liveFolder(), this);
            connect(m_recording, &LiveRecording::started, this, [](const QString& path) {
                std::fprintf(stderr, "kyrane-ctl: recording to %s\n",
                    qUtf8Printable(QDir::toNativeSeparators(path)));
            });
            connect(m_recording, &LiveRecording::failed, this, [](const QString& message) {
                std::fprintf(
                    stderr, "kyrane-ctl: recording stopped: %s\n", qUtf8Printable(message));
            });
        }
        if (m_pub.on()) {
            const std::string identity = topicIdentity(m_session.identity().toStdString());
            m_uplink = std::make_unique<Uplink>(m_pub, identity);
            // What earlier runs left unacknowledged goes first, in order, then this recording.
            m_uplink->publisher().addFolder(liveFolder(), true);
            connect(m_recording, &LiveRecording::started, &m_uplink->publisher(),
                [this](const QString& path) { m_uplink->publisher().add(path, true); });
            connect(m_recording, &LiveRecording::stopped, &m_uplink->publisher(),
                [this](const QString& path) { m_uplink->publisher().endOfGrowth(path); });
            // A recording the disk stopped grows no more: what it holds still goes.
            connect(m_recording, &LiveRecording::failed, &m_uplink->publisher(),
                [this] { m_uplink->publisher().endOfGrowth(m_recording->filePath()); });
            m_uplink->start();
        }
        if (m_session.startMonitoring() != SessionError::None) {
            finish(Failed);
            return;
        }
        m_flush.start();
        if (m_seconds > 0)
            QTimer::singleShot(m_seconds * 1000, this, [this] { stopMonitoring(Done); });
    }

    /// The monitor's lines go out unbuffered through their own handle on the output (the file,
    /// or standard output), so that a failed write is seen with the count of bytes it took.
    bool openSink()
    {
        const int fd = m_outFile.isOpen() ? m_outFile.handle() : fileno(stdout);
        m_sinkName = m_outFile.isOpen() ? QDir::toNativeSeparators(m_output)
                                        : QStringLiteral("standard output");
        if (m_sink.open(
                fd, QIODevice::WriteOnly | QIODevice::Unbuffered, QFileDevice::DontCloseHandle))
            return true;
        std::fprintf(stderr, "kyrane-ctl: %s: %s\n", qUtf8Printable(m_sinkName),
            qUtf8Printable(m_sink.errorString()));
        finish(Failed);
        return false;
    }

    void sample(const MonitoringSample& s)
    {
        if (m_phase != Phase::Working || m_writeFailed)
            return;
        char line[32];
        const int n = std::snprintf(line, sizeof line, "%07u;%08u\r\n", s.timeStamp, s.value);
        m_pending.append(line, n);
        if (m_pending.size() >= PendingLimit)
            flushOutput();
    }

    void flushOutput()
    {
        if (!writePending())
            stopMonitoring(Failed);
    }

    /// Writes the lines waiting; false once a write failed. A failed write leaves the file cut
    /// back to its last whole line: a line cut inside ("3600454;00") would read back as another
    /// value.
    bool writePending()
    {
        if (m_writeFailed)
            return false;
        qint64 done = 0;
        const qint64 size = m_pending.size();
        while (done < size) {
            const qint64 n = m_sink.write(m_pending.constData() + done, size - done);
            if (n <= 0)
                break;
            done += n;
        }
        if (done == size) {
            m_written += size;
            m_pending.clear();
            return true;
        }
        m_writeFailed = true;
        const qint64 whole = done > 0 ? m_pending.lastIndexOf('\n', done - 1) + 1 : 0;
        if (m_outFile.isOpen())
            m_outFile.resize(m_written + whole);
        m_pending.clear();
        std::fprintf(stderr, "kyrane-ctl: cannot write to %s: %s\n", qUtf8Printable(m_sinkName),
            qUtf8Printable(m_sink.errorString()));
        return false;
    }

    void stopMonitoring(int exitCode)
    {
        if (m_phase != Phase::Working)
            return;
        m_phase = Phase::Stopping;
        m_exit = exitCode;
        m_flush.stop();
        if (m_session.stopMonitoring() != SessionError::None)
            finish(exitCode);
    }

    void interrupted()
    {
        signalled = 0;
        if (m_phase == Phase::Finished && m_uplink) {
            // Asked again while the last acknowledgements are awaited: what is left goes next
            // time, from the offsets written now.
            m_uplink->publisher().saveOffsets();
            QCoreApplication::exit(m_exitCode);
            return;
        }
        if (m_phase == Phase::Stopping || m_phase == Phase::Finished)
            return; // already ending, the photometer being told
        if (m_command.stream && m_phase == Phase::Working) {
            stopMonitoring(Done); // Ctrl+C is how a monitor ends, and so is a reader gone
            return;
        }
        std::fprintf(stderr, "kyrane-ctl: interrupted\n");
        finish(m_command.stream ? Done : Failed);
    }

    void failed(SessionError error, const QString& detail)
    {
        if (m_phase == Phase::Finished)
            return;
        std::fprintf(stderr, "kyrane-ctl: %s\n", qUtf8Printable(describe(error, detail)));
        const bool handshake = m_phase == Phase::Connecting;
        finish(handshake && (error == SessionError::NoAnswer || error == SessionError::OpenFailed)
                ? NoPhotometer
                : Failed);
    }

    /// Quits the photometer cleanly, closes the output, and ends the event loop with `code`.
    void finish(int code)
    {
        if (m_phase == Phase::Finished)
            return;
        m_phase = Phase::Finished;
        if (m_recording)
            m_recording->stop(); // a lost photometer leaves it open for a resumed stream
        m_session.quit();
        if (m_sink.isOpen()) {
            if (!writePending()) // the last lines, or an output that already failed
                code = Failed;
            m_sink.close();
        }
        if (m_outFile.isOpen()) {
            m_outFile.close();
            // The recording takes its name only once it has ended.
            if (!m_outWriter.commit()) {
                std::fprintf(stderr, "kyrane-ctl: %s\n", m_outWriter.result().error.c_str());
                code = Failed;
            }
        }
        std::fflush(stdout);
        m_exitCode = code;
        if (m_uplink) {
            // The last acknowledgements, then the end; a monitor's recording is safe whatever
            // the broker does, a night sent is the command's work.
            const bool upload = !m_command.stream;
            connect(m_uplink.get(), &Uplink::drained, this, [this, upload](bool complete) {
                if (upload && (!complete || m_uplink->failures() > 0))
                    m_exitCode = Failed;
                std::fflush(stdout);
                QTimer::singleShot(PhotometerSession::QuitPauseMs + 20, qApp,
                    [this] { QCoreApplication::exit(m_exitCode); });
            });
            m_uplink->drain(upload ? 30000 : 10000);
            return;
        }
        // The session closes the port after its pause following "$Q%": end after it.
        QTimer::singleShot(
            PhotometerSession::QuitPauseMs + 20, qApp, [code] { QCoreApplication::exit(code); });
    }

    /// The command's usage error: `message` and its help.
    int badUsage(const QString& message) const
    {
        return m_program.usageError(message.toStdString());
    }

    /// The reader of the command's arguments: its help on --help and with a usage error.
    cli::Parser parser(std::vector<cli::Option> options) const
    {
        cli::Parser p(m_program, std::move(options));
        p.context(std::string(m_command.name) + ": ");
        return p;
    }

    /// Where live samples are recorded, as the window records them.
    static QString liveFolder() { return QDir::homePath() + QStringLiteral("/KyraneData/live"); }

    static std::string absolutePath(const std::string& path)
    {
        return std::filesystem::absolute(path).lexically_normal().string();
    }

    /// The broker options checked (URL, credentials): Failed or bad usage, said on stderr; -1
    /// when they are fine or absent.
    int checkPublishing()
    {
        if (!m_pub.on()) {
            if (!m_pub.credentialsFile.empty() || !m_pub.caFile.empty())
                return badUsage(QStringLiteral("--credentials and --ca go with --publish"));
            return -1;
        }
        const BrokerRefusal refusal = checkBroker(m_pub);
        if (refusal.message.isEmpty())
            return -1;
        if (refusal.usage)
            return badUsage(refusal.message);
        std::fprintf(stderr, "kyrane-ctl: %s\n", qUtf8Printable(refusal.message));
        return Failed;
    }

    /// Failed, said on stderr, when `path` may not be written (see checkOutput); -1 when it may.
    static int refusedOutput(const std::string& path, const std::vector<std::string>& inputs)
    {
        const WriteResult check = checkOutput(path, inputs);
        if (check.ok())
            return -1;
        std::fprintf(stderr, "kyrane-ctl: %s\n", check.error.c_str());
        return Failed;
    }

    static bool isTerminal(int fd)
    {
#ifdef Q_OS_UNIX
        return ::isatty(fd) == 1;
#else
        Q_UNUSED(fd);
        return false;
#endif
    }

    const Command& m_command;
    const cli::Program m_program; // the command's help for its usage
    std::vector<std::string> m_paths; // publish's files and folders, as given
    PhotometerSession m_session;
    Phase m_phase = Phase::Connecting;
    QTimer m_signalPoll;
    QTimer m_flush;
    SequenceSettings m_settings;
    QString m_file;
    std::string m_image; // m_file as given, bytes
    bool m_convert = false;
    QString m_output;
    std::string m_outputPath; // m_output as given, bytes
    WholeFileWriter m_outWriter;
    QFile m_outFile; // on m_outWriter's temporary file
    static constexpr qsizetype PendingLimit = 64 * 1024; // bytes of lines written at once
    QFile m_sink; // the monitor's output, unbuffered (the file's handle, or standard output)
    QString m_sinkName; // for messages
    QByteArray m_pending; // whole lines not yet written
    qint64 m_written = 0; // bytes of whole lines written
    bool m_writeFailed = false;
    int m_seconds = 0;
    bool m_verifying = false;
    bool m_erasing = false;
    int m_lastPercent = -1;
    int m_exit = Done;
    int m_exitCode = Done; // of finish()
    bool m_record = true;
    LiveRecording* m_recording = nullptr;
    PublishSettings m_pub;
    std::unique_ptr<Uplink> m_uplink;
};

std::span<const Command> commands()
{
    static const Command all[] = {
        { "info", "", "identity, records, recording time left, sequence", InfoHelp,
            &Station::parseInfo, &Station::runInfo, nullptr },
        { "program", "--day YYYY-MM-DD --start HH:MM:SS --duration HH:MM:SS",
            "write the measuring sequence (UT)", ProgramHelp, &Station::parseProgram,
            &Station::program, nullptr },
        { "download", "FILE.dat [--convert] [--publish URL]",
            "save the memory; FILE.csv beside it with --convert;\n"
            "send the night to an MQTT broker with --publish",
            DownloadHelp, &Station::parseDownload, &Station::runDownload, nullptr },
        { "erase", "--yes", "empty the photometer memory", EraseHelp, &Station::parseErase,
            &Station::runErase, nullptr },
        { "monitor", "[--seconds N] [--output FILE.csv] [--no-record] [--publish URL]",
            "print or write live \"timestamp;value\" lines\n"
            "(N from 1 to 2147483), recorded to\n"
            "~/KyraneData/live/ and sent from there with --publish",
            MonitorHelp, &Station::parseMonitor, &Station::monitor, nullptr, true },
        { "publish", "--broker URL FILE|FOLDER...",
            "send recordings, CSV files and raw images to a broker\n(no photometer needed)",
            PublishHelp, &Station::parsePublish, nullptr, &Station::publishFiles },
    };
    return all;
}

std::string usageText()
{
    constexpr std::size_t Column = 42; // where the summaries start
    std::string text = UsageHead;
    for (const Command& c : commands()) {
        std::string line = std::string("  ") + c.name;
        if (*c.synopsis)
            line += std::string(" ") + c.synopsis;
        std::string_view summary = c.summary;
        while (!summary.empty()) {
            const std::size_t end = std::min(summary.find('\n'), summary.size());
            if (line.size() + 2 > Column) {
                text += line + "\n";
                line.clear();
            }
            line.resize(Column, ' ');
            line += summary.substr(0, end);
            summary.remove_prefix(std::min(end + 1, summary.size()));
        }
        text += line + "\n";
    }
    return text + UsageTail;
}

const Command* commandNamed(std::string_view name)
{
    for (const Command& c : commands())
        if (name == c.name)
            return &c;
    return nullptr;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    std::string port;
    int at = argc; // the command's place
    if (const auto stop = cli::Parser(ctlProgram(), { { "--port", "a path", cli::into(port) } })
                              .parse(argc, argv, 1, &at))
        return *stop;
    if (at == argc)
        return usageError(QStringLiteral("no command"));
    const Command* command = commandNamed(argv[at]);
    if (!command)
        return usageError(
            QStringLiteral("unknown command %1").arg(QString::fromLocal8Bit(argv[at])));

    Station station(*command);
    if (const auto status = station.parse(argc, argv, at + 1))
        return *status;
    std::signal(SIGINT, onSignal);
    std::signal(SIGTERM, onSignal);
    if (!station.needsPhotometer())
        return station.runAlone();
    QString device = QString::fromLocal8Bit(port.c_str());
    if (device.isEmpty()) {
        // As the window's connection click: CP210x adapters, then FTDI ones.
        PortList list;
        list.DetectNativePort = false;
        list.DetectBluetooth = false;
        const QStringList found = list.find();
        if (found.isEmpty()) {
            std::fprintf(stderr, "kyrane-ctl: no photometer found (no CP210x or FTDI adapter)\n");
            return NoPhotometer;
        }
        device = found.first();
    }
#ifdef SIGPIPE
    // A reader gone (monitor | head) fails the write with "Broken pipe" instead of killing the
    // tool before it can stop the stream and tell the photometer.
    std::signal(SIGPIPE, onSignal);
#endif
    // From the event loop, so that an exit asked at once (a port that will not open) is seen.
    QTimer::singleShot(0, &station, [&station, device] { station.start(device); });
    return QCoreApplication::exec();
}
