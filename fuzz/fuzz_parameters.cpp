// The parameters reply reader on any frame: every field it accepts must be in range and must
// be what the frame holds at its positions, and a complete reply must survive the trip through
// the configuration frame that writes the same settings back.

#include "check.h"
#include "protocol.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

using kyrane::ParametersReply;

namespace {

bool allDigits(std::string_view text)
{
    for (const char c : text) {
        if (c < '0' || c > '9')
            return false;
    }
    return true;
}

// The field at 1-based positions first..last of the frame, shorter when the frame ends inside.
std::string_view field(std::string_view frame, std::size_t first, std::size_t last)
{
    return frame.size() < first ? std::string_view() : frame.substr(first - 1, last - first + 1);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view frame(reinterpret_cast<const char*>(data), size);
    const ParametersReply r = kyrane::parseParametersReply(frame);

    FUZZ_CHECK(r.stepsDone >= ParametersReply::None && r.stepsDone <= ParametersReply::Complete);
    FUZZ_CHECK(r.ok() == r.error.empty());

    if (r.stepsDone >= ParametersReply::Day) {
        FUZZ_CHECK(kyrane::isValidDate(r.year, r.month, r.day));
        FUZZ_CHECK(r.year >= 2000 && r.year <= 2099);
        FUZZ_CHECK(field(frame, 3, 8) == kyrane::FormatFrameDate(r.year, r.month, r.day));
    }
    if (r.stepsDone >= ParametersReply::Start) {
        FUZZ_CHECK(r.startSecondsOfDay >= 0 && r.startSecondsOfDay < 86400);
        FUZZ_CHECK(field(frame, 10, 15) == kyrane::FormatFrameTime(r.startSecondsOfDay));
    }
    if (r.stepsDone >= ParametersReply::Duration) {
        FUZZ_CHECK(r.durationSeconds >= 0 && r.durationSeconds < 86400);
        FUZZ_CHECK(field(frame, 17, 21) == kyrane::FormatFrameDuration(r.durationSeconds));
    }
    if (r.stepsDone >= ParametersReply::Duration)
        FUZZ_CHECK(r.recordCountText == field(frame, 23, 29));
    // Only seven digits make a count; anything else leaves the reply unread, never a count of 0.
    const std::string& text = r.recordCountText;
    if (r.stepsDone == ParametersReply::Duration)
        FUZZ_CHECK(text.size() != 7 || !allDigits(text));
    if (r.stepsDone == ParametersReply::Complete) {
        FUZZ_CHECK(text.size() == 7 && allDigits(text));
        FUZZ_CHECK(std::to_string(r.recordCount) ==
            text.substr(std::min(text.find_first_not_of('0'), text.size() - 1)));

        // The configuration frame carries the same fields at the same positions: its first 21
        // characters read back as the settings they were made from.
        kyrane::SequenceSettings settings;
        settings.year = r.year;
        settings.month = r.month;
        settings.day = r.day;
        settings.startSecondsOfDay = r.startSecondsOfDay;
        settings.durationSeconds = r.durationSeconds;
        const std::string written = kyrane::configurationFrame(settings);
        if (written.size() != 24 || written.substr(21) != "%\r\n") {
            fuzz::dump("configuration frame", written);
            std::abort();
        }
        const ParametersReply back =
            kyrane::parseParametersReply(written.substr(0, 21) + ";" + r.recordCountText);
        FUZZ_CHECK(back.ok());
        FUZZ_CHECK(back.year == r.year && back.month == r.month && back.day == r.day);
        FUZZ_CHECK(back.startSecondsOfDay == r.startSecondsOfDay);
        FUZZ_CHECK(back.durationSeconds == r.durationSeconds);
        FUZZ_CHECK(back.recordCount == r.recordCount);
    }
    return 0;
}
