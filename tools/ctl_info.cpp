// kyrane-ctl info: the photometer's parameters, one "key: value" line each.

#include "ctl_host.h"
#include "sequence.h"

#include <cstdio>

namespace kyrane::ctl {

namespace {

// No request is sent here: the host calls run() only after a parameters reply was read whole, so
// the session already holds the figures to print.
class Info : public Work {
public:
    using Work::Work;

    std::optional<int> parse(int argc, char** argv, int first) override
    {
        // Any operand gets an error text, so the parser refuses it.
        return m_host.parser({})
            .operands([](std::string_view) { return std::string("takes no arguments"); })
            .parse(argc, argv, first);
    }

    void run() override
    {
        const ParametersReply& p = m_host.session().parameters();
        const MemoryEstimate e = estimateMemory(p.recordCountText, p.recordCount);
        std::printf("identity: %s\n", qUtf8Printable(m_host.session().identity()));
        std::printf("records: %d\n", p.recordCount);
        std::printf("recording_time_left: %s\n", e.remainingText.c_str());
        // Zero-padded: year 2024, month 3, day 7 prints 2024-03-07.
        std::printf("sequence_day: %04d-%02d-%02d\n", p.year, p.month, p.day);
        std::printf("sequence_start: %s\n", qUtf8Printable(clockText(p.startSecondsOfDay)));
        std::printf("sequence_duration: %s\n", qUtf8Printable(clockText(p.durationSeconds)));
        // The end is worked out from the start and the duration, not taken from a field of the
        // reply.
        std::printf("sequence_end: %s\n",
            qUtf8Printable(clockText(endTimeOfDay(p.startSecondsOfDay, p.durationSeconds))));
        // finish() flushes too, but only after telling the session to quit; here the figures go
        // out before that.
        std::fflush(stdout);
        m_host.finish(Done);
    }
};

} // namespace

std::unique_ptr<Work> makeInfo(Host& host)
{
    return std::make_unique<Info>(host);
}

} // namespace kyrane::ctl
