// kyrane-ctl program: writes the measuring sequence, then reads the photometer's copy back.

#include "ctl_host.h"
#include "sequence.h"
#include "timemodel.h"

#include <QTime>
#include <cstdio>

namespace kyrane::ctl {

namespace {

/// Reads "HH:MM:SS" into seconds (hours 0..23).
std::optional<std::int32_t> parseTime(const QString& text)
{
    // Text that does not match, an empty string included, gives an invalid QTime and so nullopt. A
    // valid time stays below 24 h: "01:30:05" gives 5405, and the largest result is 86399.
    const QTime t = QTime::fromString(text, QStringLiteral("HH:mm:ss"));
    if (!t.isValid())
        return std::nullopt;
    return t.msecsSinceStartOfDay() / 1000;
}

// parse() fills m_settings, run() checks the memory and writes the sequence, and parametersRead()
// compares what the photometer then reports with those settings. Only that comparison can finish
// the work as Done.
class Program : public Work {
public:
    using Work::Work;

    std::optional<int> parse(int argc, char** argv, int first) override
    {
        std::string start, duration;
        std::int64_t day = 0; // days since 1970-01-01
        // Tells a given day from the starting value 0, which is itself a real date, 1970-01-01.
        bool dated = false;
        if (const auto stop = m_host
                                  .parser({
                                      cli::dayOption("--day", day,
                                          [&dated](std::string_view) {
                                              dated = true;
                                              return std::string();
                                          }),
                                      { "--start", "HH:MM:SS", cli::into(start) },
                                      { "--duration", "HH:MM:SS", cli::into(duration) },
                                  })
                                  .parse(argc, argv, first))
            return stop;
        // Runs ahead of the checks because the year test needs its result; day 19723, for example,
        // is 2024-01-01.
        int year = 0, month = 0, dayOfMonth = 0;
        civilFromDays(day, year, month, dayOfMonth);
        const auto s = parseTime(QString::fromStdString(start));
        const auto len = parseTime(QString::fromStdString(duration));
        if (!dated || year < 2000 || year > 2099)
            return m_host.badUsage(QStringLiteral("program: --day YYYY-MM-DD (2000 to 2099)"));
        if (!s)
            return m_host.badUsage(QStringLiteral(
                "program: --start is a time of day HH:MM:SS, from 00:00:00 to 23:59:59"));
        if (!len)
            return m_host.badUsage(QStringLiteral(
                "program: --duration is HH:MM:SS below 24 h, from 00:00:00 to 23:59:59"));
        // Stored only once all three options have passed; the nullopt below means there is no exit
        // status to stop with.
        m_settings.year = year;
        m_settings.month = month;
        m_settings.day = dayOfMonth;
        m_settings.startSecondsOfDay = *s;
        m_settings.durationSeconds = *len;
        return std::nullopt;
    }

    void run() override
    {
        PhotometerSession& session = m_host.session();
        const ParametersReply& p = session.parameters();
        // Judges the space left from the record count the session already holds, so the parameters
        // must have been read before run().
        const MemoryEstimate e = estimateMemory(p.recordCountText, p.recordCount);
        // Comes before the write, so a sequence too long for the memory is not sent to the
        // photometer.
        if (!sequenceFits(e.remainingSeconds, m_settings.durationSeconds)) {
            std::fprintf(stderr,
                "kyrane-ctl: out of memory: the sequence lasts %s, the memory holds %s more\n",
                qUtf8Printable(clockText(m_settings.durationSeconds)), e.remainingText.c_str());
            m_host.finish(Failed);
            return;
        }
        if (session.writeSequence(m_settings) != SessionError::None) {
            m_host.finish(Failed);
            return;
        }
        std::printf("end: %s UT\n",
            qUtf8Printable(
                clockText(endTimeOfDay(m_settings.startSecondsOfDay, m_settings.durationSeconds))));
        // No answer comes to the write: read the photometer's copy back and compare, after the
        // usual pause between two requests.
        m_verifying = true;
        // The work may have ended during the pause, hence the working() test before another
        // request. With `this` as context, the timer does nothing once the object is gone.
        QTimer::singleShot(PhotometerSession::RequestPauseMs, this, [this] {
            if (m_host.working())
                m_host.check(m_host.session().readParameters());
        });
    }

    void parametersRead(const ParametersReply& reply) override
    {
        // A reply that comes while no check is due, such as one before the write, must not be
        // compared with the settings.
        if (!m_verifying)
            return;
        // Cleared first, so one write gets one comparison.
        m_verifying = false;
        // All five fields must match exactly: a start kept as 22:00:00 when 22:00:01 was asked for
        // is a failure.
        const bool same = reply.year == m_settings.year && reply.month == m_settings.month &&
            reply.day == m_settings.day &&
            reply.startSecondsOfDay == m_settings.startSecondsOfDay &&
            reply.durationSeconds == m_settings.durationSeconds;
        if (!same) {
            std::fprintf(stderr,
                "kyrane-ctl: the photometer did not keep the sequence (it holds %04d-%02d-%02d "
                "%s for %s)\n",
                reply.year, reply.month, reply.day,
                qUtf8Printable(clockText(reply.startSecondsOfDay)),
                qUtf8Printable(clockText(reply.durationSeconds)));
            m_host.finish(Failed);
            return;
        }
        std::printf("written: %04d-%02d-%02d %s for %s\n", reply.year, reply.month, reply.day,
            qUtf8Printable(clockText(reply.startSecondsOfDay)),
            qUtf8Printable(clockText(reply.durationSeconds)));
        m_host.finish(Done);
    }

private:
    SequenceSettings m_settings;
    // True from the write until the first parameters reply after it.
    bool m_verifying = false;
};

} // namespace

std::unique_ptr<Work> makeProgram(Host& host)
{
    return std::make_unique<Program>(host);
}

} // namespace kyrane::ctl
