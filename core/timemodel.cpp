/*
 * Converts between calendar dates, clock readings and counts of days or hundredths of a second
 * since 1970-01-01, and reads and writes their text forms. The date arithmetic sits in
 * daysFromCivil() and its inverse civilFromDays(), which the other functions call.
 * parseHeaderClock() fills a HeaderClock, from which the StampClock constructor sets the starting
 * state that next() then advances with each stamp, so stamps must be given in file order.
 */
#include "timemodel.h"

#include <charconv>
#include <cstdio>

namespace kyrane {

namespace {

// Digits at `text[pos..pos+n)`, base 10; false when any is not a digit or the text is too short.
bool digitsAt(std::string_view text, std::size_t pos, std::size_t n, int& value)
{
    if (pos + n > text.size())
        return false;
    value = 0;
    for (std::size_t i = pos; i < pos + n; ++i) {
        // As unsigned, a character below '0' becomes a huge number, so one comparison refuses both
        // sides of the digit range.
        const unsigned d = static_cast<unsigned>(text[i] - '0');
        if (d > 9)
            return false;
        value = value * 10 + static_cast<int>(d);
    }
    return true;
}

// The text after "Label :" (blanks around it skipped), or empty when there is no ":".
std::string_view fieldOf(std::string_view line)
{
    // Only the first colon separates the label, so "Time : 21:45:30" keeps the colons of its
    // value.
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos)
        return {};
    std::string_view v = line.substr(colon + 1);
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t'))
        v.remove_prefix(1);
    while (!v.empty() && (v.back() == ' ' || v.back() == '\t' || v.back() == '\r'))
        v.remove_suffix(1);
    return v;
}

bool isLeap(int y)
{
    return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

int daysInMonth(int y, int m)
{
    static constexpr int days[] = { 31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31 };
    // `m` must be 1 to 12, as it indexes the table; parseHeaderClock() tests the month before it
    // calls this.
    return m == 2 && isLeap(y) ? 29 : days[m - 1];
}

} // namespace

std::int64_t daysFromCivil(int year, int month, int day)
{
    // Days from civil, counting years from March so that the leap day ends the year.
    const std::int64_t y = year - (month <= 2 ? 1 : 0);
    // Division truncates towards zero, so negative years are shifted by 399 to round down: year -1
    // falls in era -1, and `yoe` stays within 0 to 399.
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const std::int64_t yoe = y - era * 400;
    // March counts as month 0, and (153 * month + 2) / 5 is the number of days before a month:
    // April, month 1, gives 155 / 5 = 31.
    const std::int64_t doy = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
    const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // An era of 400 years has 146097 days, and 719468 moves day 0 from 0000-03-01 to 1970-01-01.
    // For that date, 4 * 146097 + 135080 - 719468 = 0.
    return era * 146097 + doe - 719468;
}

void civilFromDays(std::int64_t days, int& year, int& month, int& day)
{
    days += 719468;
    const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
    const std::int64_t doe = days - era * 146097;
    // The corrections take out leap days, so that the last day of a cycle does not spill into the
    // next year: day 146096 gives 145999 / 365 = 399, not 400.
    const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    // Months from March again: 10 and 11 are January and February, which belong to the next
    // calendar year, hence the 1 added to `year`.
    const std::int64_t mp = (5 * doy + 2) / 153;
    day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    year = static_cast<int>(yoe + era * 400 + (month <= 2 ? 1 : 0));
}

std::string isoUtc(std::int64_t hundredths)
{
    std::int64_t days = hundredths / HundredthsPerDay;
    std::int64_t rest = hundredths % HundredthsPerDay;
    // Before 1970 the remainder is negative, so a day is borrowed: -1 becomes day -1 with 8639999
    // left, 23:59:59.99 on 1969-12-31.
    if (rest < 0) {
        rest += HundredthsPerDay;
        --days;
    }
    int y = 0, mo = 0, d = 0;
    civilFromDays(days, y, mo, d);
    const auto h = static_cast<int>(rest / 360000);
    const auto mi = static_cast<int>(rest / 6000 % 60);
    const auto s = static_cast<int>(rest / 100 % 60);
    const auto cs = static_cast<int>(rest % 100);
    char text[40];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%02d", y, mo, d, h, mi, s, cs);
    return text;
}

std::string stampClockText(std::uint32_t stamp)
{
    if (stamp >= ErasedStamp)
        return NoClockText;
    // The time of day only: the date is not the stamp's to tell.
    const std::string iso = isoUtc(std::int64_t(stamp) % HundredthsPerDay);
    // Stamp 9000000 leaves 360000 after the modulo and reads "01:00:00.00".
    return iso.substr(iso.find('T') + 1);
}

HeaderClock parseHeaderClock(std::string_view dateLine, std::string_view timeLine)
{
    HeaderClock clock;
    // "2017/05/23": the converter writes "20" before the photometer's two-digit year.
    const std::string_view date = fieldOf(dateLine);
    int y = 0, mo = 0, d = 0;
    // The order of the tests matters: the length comes before the indexing, and the month's range
    // before daysInMonth(). A bad date does not stop the time from being read.
    if (date.size() == 10 && date[4] == '/' && date[7] == '/' && digitsAt(date, 0, 4, y) &&
        digitsAt(date, 5, 2, mo) && digitsAt(date, 8, 2, d) && mo >= 1 && mo <= 12 && d >= 1 &&
        d <= daysInMonth(y, mo)) {
        clock.hasDate = true;
        clock.day = daysFromCivil(y, mo, d);
    }
    // "21:45:30"
    const std::string_view time = fieldOf(timeLine);
    int h = 0, mi = 0, s = 0;
    if (time.size() == 8 && time[2] == ':' && time[5] == ':' && digitsAt(time, 0, 2, h) &&
        digitsAt(time, 3, 2, mi) && digitsAt(time, 6, 2, s) && h < 24 && mi < 60 && s < 60) {
        clock.hasTime = true;
        // 21:45:30 is 78330 seconds, stored as 7833000.
        clock.timeOfDay = (h * 3600 + mi * 60 + s) * 100;
    }
    return clock;
}

StampClock::StampClock(const HeaderClock& header)
    : m_base(header.day * HundredthsPerDay)
{
    // The header's time is when the recording began: a first stamp far below it is already on
    // the next day.
    if (header.hasTime) {
        // With a header time of 23:59:50 (8639000) and a first stamp of 500, next() finds a fall
        // of over 12 h and adds a day. No previous stamp is recorded here, so the overflow test
        // waits for the second stamp.
        m_previous = m_base + header.timeOfDay;
        m_hasPrevious = true;
    }
}

std::optional<std::int64_t> parseIsoDay(std::string_view text)
{
    int year = 0, month = 0, day = 0;
    const auto number = [&](std::size_t at, std::size_t length, int& value) {
        const char* begin = text.data() + at;
        const auto [end, ec] = std::from_chars(begin, begin + length, value);
        // from_chars() also succeeds when it stops early at a non-digit, so the end has to be
        // compared as well.
        return ec == std::errc() && end == begin + length;
    };
    if (text.size() != 10 || text[4] != '-' || text[7] != '-' || !number(0, 4, year) ||
        !number(5, 2, month) || !number(8, 2, day) || month < 1 || month > 12 || day < 1)
        return std::nullopt;
    const std::int64_t days = daysFromCivil(year, month, day);
    int y = 0, m = 0, d = 0;
    // A day past the month's end comes back as a smaller day of a later month: 2024-02-30 returns
    // as March 1, and 1 is not 30.
    civilFromDays(days, y, m, d);
    if (d != day) // 2024-02-30
        return std::nullopt;
    return days;
}

std::string headerBlock(std::string_view identity, std::int64_t day, int secondOfDay,
    std::string_view latitude, std::string_view longitude)
{
    int y = 0, m = 0, d = 0;
    civilFromDays(day, y, m, d);
    char clock[64];
    // The leading line end closes the "Id : " line. `secondOfDay` should be 0 to 86399: the hour
    // is not reduced, and parseHeaderClock() refuses "24:00:00".
    std::snprintf(clock, sizeof clock, "\r\nDate : %04d/%02d/%02d\r\nTime : %02d:%02d:%02d\r\n", y,
        m, d, secondOfDay / 3600, secondOfDay / 60 % 60, secondOfDay % 60);
    std::string block = "Id : ";
    block += identity;
    block += clock;
    block += "Latitude : ";
    block += latitude;
    block += "\r\nLongitude : ";
    block += longitude;
    block += "\r\n";
    return block;
}

std::string isoDay(std::int64_t days)
{
    int y = 0, m = 0, d = 0;
    civilFromDays(days, y, m, d);
    char text[16];
    // Years 0 to 9999 give the ten characters parseIsoDay() requires; a longer year would not read
    // back.
    std::snprintf(text, sizeof text, "%04d-%02d-%02d", y, m, d);
    return text;
}

} // namespace kyrane
