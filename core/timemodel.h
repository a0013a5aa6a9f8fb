#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kyrane {

/// Hundredths of a second in one day: a time stamp of this value or more is on a later day.
constexpr std::int64_t HundredthsPerDay = 8'640'000;
/// A stamp that falls back by more than this (12 h) from the previous one is a wrap at midnight.
constexpr std::int64_t WrapThreshold = HundredthsPerDay / 2;
/// The largest time stamp 24 bits hold (46.6 h); it is also what erased memory reads as, so a
/// measure with this stamp has no time.
constexpr std::uint32_t ErasedStamp = 16'777'215;

/// The date and time of a sequence header ("Date : 2017/05/23", "Time : 21:45:30").
struct HeaderClock {
    bool hasDate = false;
    std::int64_t day = 0; // days since 1970-01-01 (UTC); 0 when there is no date
    bool hasTime = false;
    std::int64_t timeOfDay = 0; // hundredths of a second since midnight UTC
};

/// Reads the header's Date and Time lines; a missing or malformed line leaves its part unset.
HeaderClock parseHeaderClock(std::string_view dateLine, std::string_view timeLine);

/// Days since 1970-01-01 of a civil date (proleptic Gregorian).
std::int64_t daysFromCivil(int year, int month, int day);
/// The civil date of a day number (days since 1970-01-01).
void civilFromDays(std::int64_t days, int& year, int& month, int& day);
/// "YYYY-MM-DD" (the --from and --to of the tools) as days since 1970-01-01; nullopt for
/// anything else, 2024-02-30 included.
std::optional<std::int64_t> parseIsoDay(std::string_view text);
/// "YYYY-MM-DD" of a day number (days since 1970-01-01): parseIsoDay() read back.
std::string isoDay(std::int64_t days);
/// The converter's header block of a sequence starting at `secondOfDay` of `day` (days since
/// 1970-01-01): "Id : ", "Date : YYYY/MM/DD", "Time : hh:mm:ss", "Latitude : ", "Longitude : ",
/// each line ended by CR LF, the identity and the angles as given.
std::string headerBlock(std::string_view identity, std::int64_t day, int secondOfDay,
    std::string_view latitude, std::string_view longitude);
/// "YYYY-MM-DDTHH:MM:SS.ss" of an instant in hundredths of a second since 1970-01-01T00:00Z.
std::string isoUtc(std::int64_t hundredths);
/// The placeholder stampClockText() gives a stamp that has no time.
constexpr const char* NoClockText = "--:--:--";
/// The photometer's clock reading of one bare stamp, "hh:mm:ss.ss" (UTC, to the hundredth): a
/// stamp past 24:00 reads as the next day's time of day; erased memory (16777215) and anything
/// beyond 24 bits reads NoClockText.
std::string stampClockText(std::uint32_t stamp);

/// Hundredths a 24-bit stamp counts before it overflows to 0 (46.6 h).
constexpr std::int64_t StampCounterSpan = std::int64_t(1) << 24;

/// Turns the time stamps of one sequence, taken in file order, into instants (hundredths of a
/// second since 1970-01-01T00:00Z, on the header's date; on day 0 when the header has no date).
/// A stamp counts hundredths from the start of the recording's day and may run past 24:00.
/// A stamp below the previous one has either
/// - overflowed the 24-bit counter: the previous stamp was within 12 h of 16777216 and going on
///   through 16777216 to the new one takes at most 12 h, so the time goes on from 16777216
///   hundredths (a midnight wrap never comes from there: a clock that wraps at midnight never
///   reaches 24:00, and 16777216 hundredths are 46.6 h); or
/// - wrapped at midnight, when it falls back by more than 12 h from the previous one (or, for
///   the first, from the header's time): the day advances;
/// otherwise the clock stepped back and the instant does too.
class StampClock {
public:
    explicit StampClock(const HeaderClock& header);

    /// The instant of the next stamp; false (the state unchanged) for an erased stamp
    /// (16777215) or one beyond 24 bits, which has no time.
    bool next(std::uint32_t stamp, std::int64_t& instant)
    {
        if (stamp >= ErasedStamp)
            return false;
        if (m_hasPreviousStamp && stamp < m_previousStamp &&
            StampCounterSpan - m_previousStamp + stamp <= WrapThreshold)
            m_base += StampCounterSpan;
        std::int64_t t = m_base + stamp;
        if (m_hasPrevious) {
            // At most two days: a stamp is never more than 46.6 h past its day's start.
            while (t < m_previous - WrapThreshold) {
                m_base += HundredthsPerDay;
                t += HundredthsPerDay;
            }
        }
        m_previous = t;
        m_hasPrevious = true;
        m_previousStamp = stamp;
        m_hasPreviousStamp = true;
        instant = t;
        return true;
    }

private:
    std::int64_t m_base = 0; // the instant stamp 0 stands for: the current day's midnight, or
                             // a multiple of 16777216 hundredths after it once the counter
                             // overflowed
    std::int64_t m_previous = 0; // instant of the previous stamp (or of the header's time)
    bool m_hasPrevious = false;
    std::int64_t m_previousStamp = 0; // the previous stamp as read
    bool m_hasPreviousStamp = false;
};

} // namespace kyrane
