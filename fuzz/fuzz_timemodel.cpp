// The time model on any header lines and stamps: every timed stamp lands on its own time of day
// a whole number of days after the header's date, plus a whole number of 24-bit counter spans
// once the counter overflowed, never more than 12 h before the instant before it; erased and
// out-of-range stamps have no time.

#include "check.h"
#include "timemodel.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

using namespace kyrane;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::string_view input(reinterpret_cast<const char*>(data), size);
    // The date line, the time line, then the stamps as 32-bit big-endian numbers (any value).
    std::string_view lines[2];
    for (std::string_view& line : lines) {
        const std::size_t nl = input.find('\n');
        line = input.substr(0, nl);
        input.remove_prefix(nl == std::string_view::npos ? input.size() : nl + 1);
    }
    const HeaderClock header = parseHeaderClock(lines[0], lines[1]);
    if (header.hasDate) {
        int y = 0, m = 0, d = 0;
        civilFromDays(header.day, y, m, d);
        FUZZ_CHECK(daysFromCivil(y, m, d) == header.day);
        FUZZ_CHECK(y >= 0 && y <= 9999 && m >= 1 && m <= 12 && d >= 1 && d <= 31);
    }
    FUZZ_CHECK(header.timeOfDay >= 0 && header.timeOfDay < HundredthsPerDay);

    StampClock clock(header);
    bool any = header.hasTime;
    std::int64_t previous = header.day * HundredthsPerDay + header.timeOfDay;
    const std::int64_t origin = header.day * HundredthsPerDay;
    while (input.size() >= 4) {
        const auto* b = reinterpret_cast<const std::uint8_t*>(input.data());
        const std::uint32_t stamp =
            std::uint32_t(b[0]) << 24 | std::uint32_t(b[1]) << 16 | std::uint32_t(b[2]) << 8 | b[3];
        input.remove_prefix(4);
        std::int64_t instant = 0;
        const bool timed = clock.next(stamp, instant);
        FUZZ_CHECK(timed == (stamp < ErasedStamp));
        if (!timed)
            continue;
        const std::int64_t offset = instant - origin - stamp;
        FUZZ_CHECK(offset >= 0);
        bool whole = false; // days plus overflows of the counter
        for (std::int64_t spans = 0; spans * StampCounterSpan <= offset && !whole; ++spans)
            whole = (offset - spans * StampCounterSpan) % HundredthsPerDay == 0;
        FUZZ_CHECK(whole);
        if (any)
            FUZZ_CHECK(instant >= previous - WrapThreshold);
        FUZZ_CHECK(isoUtc(instant).size() >= 22);
        previous = instant;
        any = true;
    }
    return 0;
}
