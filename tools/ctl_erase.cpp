// kyrane-ctl erase: empties the photometer memory.

#include "ctl_host.h"

#include <cstdio>

namespace kyrane::ctl {

namespace {

// Success is recognised in parametersRead(), from a reply showing an empty memory, not from the
// return of erase(); errors end the run through the host.
class Erase : public Work {
public:
    using Work::Work;

    std::optional<int> parse(int argc, char** argv, int first) override
    {
        bool yes = false;
        if (const auto stop =
                m_host.parser({ { "--yes", {}, cli::set(yes) } }).parse(argc, argv, first))
            return stop;
        // Tested after the parser, so --help still works without --yes.
        if (!yes)
            return m_host.badUsage(
                QStringLiteral("erase needs --yes (the memory cannot be recovered)"));
        return std::nullopt;
    }

    void run() override
    {
        // Set before the request, so a reply delivered while erase() is still running would
        // already count.
        m_erasing = true;
        m_host.check(m_host.session().erase());
    }

    void parametersRead(const ParametersReply& reply) override
    {
        if (m_erasing && m_host.working() && reply.recordCount == 0) {
            // Records left are reported by the session (EraseIncomplete) right after this.
            m_erasing = false;
            // The flag is cleared first, so a later reply cannot report the erase twice.
            std::printf("records: %d\n", reply.recordCount);
            m_host.finish(Done);
        }
    }

private:
    bool m_erasing = false;
};

} // namespace

std::unique_ptr<Work> makeErase(Host& host)
{
    return std::make_unique<Erase>(host);
}

} // namespace kyrane::ctl
