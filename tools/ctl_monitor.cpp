// kyrane-ctl monitor: the live stream as measure lines on standard output or in a file, recorded
// as the window records it, and sent to a broker from the recordings.

#include "ctl_host.h"
#include "datafolder.h"
#include "filewriter.h"
#include "identity.h"
#include "liverecording.h"
#include "payloads.h"
#include "text.h"

#include <QDir>
#include <QFile>
#include <cstdio>

namespace kyrane::ctl {

namespace {

// The longest monitor a single timer can count (milliseconds in an int): 24 days and 20 hours.
constexpr int MaxMonitorSeconds = 2147483;

/// Where live samples are recorded, as the window records them.
QString liveFolder()
{
    return QFile::decodeName(DataFolder::ofUser().liveFolder().c_str());
}

class Monitor : public Work {
public:
    explicit Monitor(Host& host)
        : Work(host)
    {
        connect(&host.session(), &PhotometerSession::sample, this, &Monitor::sample);
        m_flush.setInterval(500);
        connect(&m_flush, &QTimer::timeout, this, [this] { flushOutput(); });
    }

    std::optional<int> parse(int argc, char** argv, int first) override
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
                               m_outputPath = Host::absolutePath(std::string(file));
                               m_output = QFile::decodeName(m_outputPath.c_str());
                               return std::string();
                           } });
        if (const auto stop = m_host.parser(std::move(options)).parse(argc, argv, first))
            return stop;
        if (!m_outputPath.empty())
            if (const int refused = Host::refusedOutput(m_outputPath, {}); refused >= 0)
                return refused;
        if (m_pub.on() && !m_record)
            return m_host.badUsage(QStringLiteral(
                "monitor: --publish sends from the recording: not with --no-record"));
        if (const int refused = m_host.checkPublishing(m_pub); refused >= 0)
            return refused;
        return std::nullopt;
    }

    void run() override
    {
        if (!m_output.isEmpty()) {
            // Written under a temporary name beside it, which takes the file's name at the end.
            if (!m_outWriter.open(m_outputPath)) {
                std::fprintf(stderr, "kyrane-ctl: %s\n", m_outWriter.result().error.c_str());
                m_host.finish(Failed);
                return;
            }
            if (!m_outFile.open(
                    m_outWriter.descriptor(), QIODevice::WriteOnly, QFileDevice::DontCloseHandle)) {
                std::fprintf(stderr, "kyrane-ctl: %s: %s\n", qUtf8Printable(m_output),
                    qUtf8Printable(m_outFile.errorString()));
                m_host.finish(Failed);
                return;
            }
        }
        if (!openSink())
            return;
        if (m_record)
            startRecording();
        if (m_pub.on())
            startPublishing();
        if (m_host.session().startMonitoring() != SessionError::None) {
            m_host.finish(Failed);
            return;
        }
        m_flush.start();
        if (m_seconds > 0)
            QTimer::singleShot(m_seconds * 1000, this, [this] { stop(Done); });
    }

    void stop(int code) override
    {
        if (!m_host.stopping(code))
            return;
        m_flush.stop();
        if (m_host.session().stopMonitoring() != SessionError::None)
            m_host.finish(code);
    }

    int finishing(int code) override
    {
        if (m_recording)
            m_recording->stop(); // a lost photometer leaves it open for a resumed stream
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
        return code;
    }

private:
    /// As the window records: a new file when the stream starts, flushed twice a second.
    void startRecording()
    {
        m_recording = new LiveRecording(&m_host.session(), liveFolder(), this);
        connect(m_recording, &LiveRecording::started, this, [](const QString& path) {
            std::fprintf(stderr, "kyrane-ctl: recording to %s\n",
                qUtf8Printable(QDir::toNativeSeparators(path)));
        });
        connect(m_recording, &LiveRecording::failed, this, [](const QString& message) {
            std::fprintf(stderr, "kyrane-ctl: recording stopped: %s\n", qUtf8Printable(message));
        });
    }

    /// The recordings to the broker, from the disk.
    void startPublishing()
    {
        const std::string identity =
            PhotometerIdentity(m_host.session().identity().toStdString()).topic();
        Uplink& uplink = m_host.makeUplink(m_pub, identity);
        Publisher& publisher = uplink.publisher();
        // What earlier runs left unacknowledged goes first, in order, then this recording.
        publisher.addFolder(liveFolder(), true);
        connect(m_recording, &LiveRecording::started, &publisher,
            [&publisher](const QString& path) { publisher.add(path, true); });
        connect(m_recording, &LiveRecording::stopped, &publisher,
            [&publisher](const QString& path) { publisher.endOfGrowth(path); });
        // A recording the disk stopped grows no more: what it holds still goes.
        connect(m_recording, &LiveRecording::failed, &publisher,
            [this, &publisher] { publisher.endOfGrowth(m_recording->filePath()); });
        uplink.start();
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
        m_host.finish(Failed);
        return false;
    }

    void sample(const MonitoringSample& s)
    {
        if (!m_host.working() || m_writeFailed)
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
            stop(Failed);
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

    static constexpr qsizetype PendingLimit = 64 * 1024; // bytes of lines written at once
    int m_seconds = 0; // 0: until stopped
    bool m_record = true;
    PublishSettings m_pub;
    QString m_output; // empty: standard output
    std::string m_outputPath; // m_output as given, bytes
    WholeFileWriter m_outWriter;
    QFile m_outFile; // on m_outWriter's temporary file
    QFile m_sink; // the lines' output, unbuffered (the file's handle, or standard output)
    QString m_sinkName; // for messages
    QByteArray m_pending; // whole lines not yet written
    qint64 m_written = 0; // bytes of whole lines written
    bool m_writeFailed = false;
    QTimer m_flush;
    LiveRecording* m_recording = nullptr; // a child; null with --no-record
};

} // namespace

std::unique_ptr<Work> makeMonitor(Host& host)
{
    return std::make_unique<Monitor>(host);
}

} // namespace kyrane::ctl
