// The small frame readers of the live link on any bytes: the monitoring frame decoder, the
// connection and identity replies, and the identity write frame built from typed text.

#include "check.h"
#include "monitoring.h"
#include "protocol.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace {

std::uint32_t read24(const std::uint8_t* p)
{
    return std::uint32_t { p[0] } << 16 | std::uint32_t { p[1] } << 8 | p[2];
}

bool isDigit(char c)
{
    return c >= '0' && c <= '9';
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view frame(reinterpret_cast<const char*>(data), size);

    const auto sample = kyrane::decodeMonitoringFrame(frame);
    FUZZ_CHECK(sample.has_value() == (size >= 8));
    if (sample) {
        FUZZ_CHECK(sample->timeStamp <= kyrane::MaxRawValue);
        FUZZ_CHECK(sample->value <= kyrane::MaxRawValue);
        FUZZ_CHECK(sample->timeStamp == read24(data + 1));
        FUZZ_CHECK(sample->value == read24(data + 5));
    }

    FUZZ_CHECK(kyrane::isConnectionReply(frame) == (size >= 2 && frame[1] == '#'));

    // An identity is 4 digits, taken from the reply's positions 8..11 or from a bare number.
    const kyrane::IdentityReply identity = kyrane::parseIdentityReply(frame);
    FUZZ_CHECK(identity.ok() == identity.error.empty());
    if (identity.ok()) {
        FUZZ_CHECK(identity.identity.size() == 4);
        for (const char c : identity.identity)
            FUZZ_CHECK(isDigit(c));
        FUZZ_CHECK(size == 11 ? frame.substr(7, 4) == identity.identity
                              : size <= 4 && frame == identity.identity.substr(4 - size));
    }

    // The same bytes as typed into the identity editor: either nothing is sent, or exactly
    // "$I1704-" + four digits + "%" carrying the number typed.
    const std::string written = kyrane::identityWriteFrame(frame);
    std::string_view typed = frame;
    while (!typed.empty() && (typed.front() == ' ' || typed.front() == '\t'))
        typed.remove_prefix(1);
    while (!typed.empty() && (typed.back() == ' ' || typed.back() == '\t'))
        typed.remove_suffix(1);
    bool number = !typed.empty() && typed.size() <= 4;
    for (const char c : typed)
        number = number && isDigit(c);
    if (written.empty()) {
        FUZZ_CHECK(!number);
    } else {
        if (written.size() != 12 || written.substr(0, 7) != "$I1704-" || written[11] != '%' ||
            !number || written.substr(7 + 4 - typed.size(), typed.size()) != typed ||
            written.substr(7, 4 - typed.size()).find_first_not_of('0') != std::string::npos) {
            fuzz::dump("identity write frame", written);
            std::abort();
        }
    }
    return 0;
}
