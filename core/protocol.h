#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace kyrane {

// Command frames sent to the photometer, byte for byte.
inline constexpr std::string_view CmdConnect = "$#%";
inline constexpr std::string_view CmdIdentityQuery = "$I?%";
inline constexpr std::string_view CmdParametersQuery = "$P?%";
inline constexpr std::string_view CmdStartMonitoring = "$A%";
inline constexpr std::string_view CmdStopMonitoring = "$S%";
inline constexpr std::string_view CmdDownload = "$D%";
inline constexpr std::string_view CmdErase = "$E%";
inline constexpr std::string_view CmdQuit = "$Q%";

// End strings: replies end in "%", monitoring frames in FC FD, download packets in 9A 9B 9C.
inline const std::string EndReply = "%";
inline const std::string EndMonitoring = "\xFC\xFD";
inline const std::string EndDownload = "\x9A\x9B\x9C";

// The memory image: records of 8 bytes, a sequence header taking 56 bytes with BB BB BB in its
// first field; a download sends it in packets of 100 records, each followed by EndDownload.
inline constexpr std::size_t MeasureRecordSize = 8;
inline constexpr std::size_t HeaderRecordSize = 56;
inline constexpr std::uint32_t HeaderMarker = 12303291; // BB BB BB
inline constexpr std::size_t RecordsPerPacket = 100;
inline constexpr std::size_t PacketBytes = RecordsPerPacket * MeasureRecordSize;

/// The erase acknowledgement, compared exactly.
inline constexpr std::string_view EraseAcknowledgement = "#OK";

/// A connection reply is any frame whose second character is "#".
bool isConnectionReply(std::string_view frame);

/// What an identity reply gave: the identity, or why the reply is not one.
struct IdentityReply {
    std::string identity; // 4 digits
    std::string error; // empty when the reply reads as an identity
    bool ok() const { return error.empty(); }
};

/// Reads the identity reply (end string removed): "$I" + 4 digits + "-" + the 4-digit identity
/// at positions 8..11, as the photometer sends it, or a bare number of 1 to 4 digits
/// (zero-padded). Anything else is not an identity: noise must never name a station.
IdentityReply parseIdentityReply(std::string_view frame);

/// The identity write frame "$I1704-" + 4 digits + "%" for the number typed in the editor
/// (1 to 4 digits, blanks around it ignored, zero-padded); empty when nothing usable was typed.
std::string identityWriteFrame(std::string_view typed);

/// A calendar day and a time of day of the measuring sequence.
struct SequenceSettings {
    int year = 2017; // full year; the frame carries its last two digits
    int month = 1;
    int day = 1;
    std::int32_t startSecondsOfDay = 36000;
    std::int32_t durationSeconds = 3600; // 0..86399
};

/// The 24-byte configuration frame: "$P" YYMMDD "@" hhmmss ";" ddddd "%" CR LF.
std::string configurationFrame(const SequenceSettings& s);

std::string FormatFrameDate(int year, int month, int day); // "YYMMDD"
std::string FormatFrameTime(std::int32_t secondsOfDay); // "hhmmss"
std::string FormatFrameDuration(std::int32_t durationSeconds); // "%.5d"

/// What a parameters reply gave. Reading stops at the first field that is not a valid date,
/// time of day, duration or 7-digit record count; the fields before it stay usable.
struct ParametersReply {
    enum Step { None = 0, Day = 1, Start = 2, Duration = 3, Complete = 4 };
    int stepsDone = None; // Day: the date is valid; Start: also the start time; ...
    int year = 0, month = 0, day = 0;
    std::int32_t startSecondsOfDay = 0;
    std::int32_t durationSeconds = 0;
    std::string recordCountText; // positions 23..29 as received (fewer when short)
    std::int32_t recordCount = 0; // read only when the reply is Complete
    std::string error; // why reading stopped, empty when Complete
    bool ok() const { return stepsDone == Complete; }
};

/// Reads the parameters reply (end string removed); positions count from 1: day 3..8,
/// start 10..15, duration 17..21, records 23..29. The error reads "Unreadable parameters
/// reply: ...".
ParametersReply parseParametersReply(std::string_view frame);

/// True for a valid Gregorian date.
bool isValidDate(int year, int month, int day);

} // namespace kyrane
