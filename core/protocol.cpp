/*
 * Turns settings into the byte frames sent to the photometer and reads its replies back into
 * structs. The functions share no state and report bad input through their result: an `error` text
 * from the reply parsers, an empty string from identityWriteFrame. configurationFrame joins the
 * FormatFrame functions, while parseParametersReply cuts its reply at fixed positions and goes
 * through it from left to right, so the fields read before a failure stay filled in.
 */
#include "protocol.h"

#include "sequence.h"
#include "text.h"

#include <cstdio>

namespace kyrane {

namespace {
// The field at 1-based positions first..last, shorter (or empty) when the frame ends inside.
std::string_view field(std::string_view frame, std::size_t first, std::size_t last)
{
    // substr throws when its start lies past the end, hence this test. A frame of 5 characters
    // gives field(frame, 3, 8) only 3 of its 6, which callers notice by comparing the size.
    if (frame.size() < first)
        return {};
    return frame.substr(first - 1, last - first + 1);
}

std::string twoDigits(int n)
{
    char text[16];
    // Two digits are a minimum width: the field keeps its fixed size only for n from 0 to 99.
    std::snprintf(text, sizeof text, "%02d", n);
    return text;
}

// Reads a two-digit field at `offset` of a fixed-width text known to be long enough.
bool readTwo(std::string_view text, std::size_t offset, std::uint32_t max, int& value)
{
    std::uint32_t v = 0;
    if (!parseDecimal(text.substr(offset, 2), v, max))
        return false;
    value = static_cast<int>(v);
    return true;
}

std::string unreadable(std::string_view what, std::string_view text)
{
    std::string message = "Unreadable parameters reply: ";
    if (text.empty())
        return message + "the " + std::string(what) + " is missing";
    return message + "invalid " + std::string(what) + " \"" + printableText(text) + "\"";
}
} // namespace

bool isConnectionReply(std::string_view frame)
{
    return frame.size() >= 2 && frame[1] == '#';
}

IdentityReply parseIdentityReply(std::string_view frame)
{
    IdentityReply r;
    std::uint32_t number = 0;
    if (!frame.empty() && frame.size() <= 4 && parseDecimal(frame, number)) {
        // The parsed number serves only as a check; the identity is taken from the text, so "7"
        // becomes "0007".
        r.identity = ZeroPadLeft(frame, 4);
        return r;
    }
    // The length is tested first, so that frame[6] and both substr calls stay inside the frame:
    // "$I1704-0042" gives "0042".
    if (frame.size() == 11 && frame.substr(0, 2) == "$I" && frame[6] == '-' &&
        parseDecimal(frame.substr(2, 4), number) && parseDecimal(frame.substr(7, 4), number)) {
        r.identity = std::string(frame.substr(7, 4));
        return r;
    }
    r.error = "Unreadable identity reply: \"" + printableText(frame) + "\"";
    return r;
}

std::string identityWriteFrame(std::string_view typed)
{
    // The masked editor fills unused places with blanks.
    const auto isBlank = [](char c) { return c == ' ' || c == '\t'; };
    while (!typed.empty() && isBlank(typed.front()))
        typed.remove_prefix(1);
    while (!typed.empty() && isBlank(typed.back()))
        typed.remove_suffix(1);
    std::uint32_t number = 0;
    if (typed.empty() || typed.size() > 4 || !parseDecimal(typed, number))
        return {};
    return "$I1704-" + ZeroPadLeft(typed, 4) + "%";
}

std::string FormatFrameDate(int year, int month, int day)
{
    const int yy = ((year % 100) + 100) % 100; // 1999 -> 99, which a reply reads back as 2099
    return twoDigits(yy) + twoDigits(month) + twoDigits(day);
}

std::string FormatFrameTime(std::int32_t secondsOfDay)
{
    // 86400 becomes "000000" and -1 becomes "235959".
    const std::int32_t s = endTimeOfDay(secondsOfDay, 0); // wrapped into 0..86399
    return twoDigits(s / 3600) + twoDigits(s / 60 % 60) + twoDigits(s % 60);
}

std::string FormatFrameDuration(std::int32_t durationSeconds)
{
    char text[16];
    // The precision counts digits without the sign: 3600 gives "03600", but -5 gives the six
    // characters "-00005".
    std::snprintf(text, sizeof text, "%.5d", static_cast<int>(durationSeconds));
    return text;
}

std::string configurationFrame(const SequenceSettings& s)
{
    // The default settings give "$P170101@100000;03600%" and the line end.
    return "$P" + FormatFrameDate(s.year, s.month, s.day) + "@" +
        FormatFrameTime(s.startSecondsOfDay) + ";" + FormatFrameDuration(s.durationSeconds) +
        "%\r\n";
}

bool isValidDate(int year, int month, int day)
{
    // The month has to be in range before it indexes daysIn below.
    if (year < 1 || month < 1 || month > 12 || day < 1)
        return false;
    static constexpr int daysIn[] = { 31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31 };
    // 2000 is a leap year, 1900 is not.
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    const int last = (month == 2 && leap) ? 29 : daysIn[month - 1];
    return day <= last;
}

ParametersReply parseParametersReply(std::string_view frame)
{
    ParametersReply r;

    const std::string_view dayText = field(frame, 3, 8);
    int yy = 0, month = 0, day = 0;
    // The size test comes first because readTwo relies on the length, and isValidDate last because
    // it needs all three numbers. It also does the range check that the limit of 99 leaves open:
    // "170230" is refused as 30 February.
    if (dayText.size() != 6 || !readTwo(dayText, 0, 99, yy) || !readTwo(dayText, 2, 99, month) ||
        !readTwo(dayText, 4, 99, day) || !isValidDate(2000 + yy, month, day)) {
        r.error = unreadable("day", dayText);
        return r;
    }
    r.year = 2000 + yy;
    r.month = month;
    r.day = day;
    r.stepsDone = ParametersReply::Day;

    const std::string_view startText = field(frame, 10, 15);
    int hour = 0, minute = 0, second = 0;
    if (startText.size() != 6 || !readTwo(startText, 0, 23, hour) ||
        !readTwo(startText, 2, 59, minute) || !readTwo(startText, 4, 59, second)) {
        r.error = unreadable("start time", startText);
        return r;
    }
    r.startSecondsOfDay = hour * 3600 + minute * 60 + second;
    r.stepsDone = ParametersReply::Start;

    // A whole day or more has no time of day to show in the duration picker.
    const std::string_view durationText = field(frame, 17, 21);
    std::uint32_t duration = 0;
    if (durationText.size() != 5 || !parseDecimal(durationText, duration, SecondsPerDay - 1)) {
        r.error = unreadable("duration", durationText);
        return r;
    }
    r.durationSeconds = static_cast<std::int32_t>(duration);
    r.stepsDone = ParametersReply::Duration;

    // Seven digits, like the other fixed-width fields: a count that is missing, short or holds
    // anything else is not read as an empty memory, which a download would write over a file.
    const std::string_view countText = field(frame, 23, 29);
    // Stored before the check, so that the text as received is there even when the count is
    // refused.
    r.recordCountText = std::string(countText);
    std::uint32_t count = 0;
    if (countText.size() != 7 || !parseDecimal(countText, count)) {
        r.error = unreadable("record count", countText);
        return r;
    }
    // Seven digits reach 9999999 at most, so the cast cannot overflow.
    r.recordCount = static_cast<std::int32_t>(count);
    r.stepsDone = ParametersReply::Complete;
    return r;
}

} // namespace kyrane
