#pragma once
// The topics and JSON payloads a station publishes. Every payload carries "rev", the version of
// its layout: a subscriber refuses a revision it does not know. Times are milliseconds since
// 1970-01-01T00:00Z (UTC).

#include "zeropoint.h"

#include <QByteArray>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kyrane {

/// The layout revision of every payload below.
inline constexpr int PayloadRevision = 1;

/// PhotometerIdentity(identity).topic(): "0042" of "0000042" and of "42"; empty when it is not a
/// number of at most 7 digits.
std::string topicIdentity(std::string_view identity);

/// "kyrane/v1/<identity>/<leaf>", leaf one of register, status, reading, night.
std::string stationTopic(std::string_view identity, std::string_view leaf);

/// What the station says of itself on /register (retained).
struct Registration {
    std::string identity;
    std::string name; // the station's name (the site, or the identity when it has none)
    std::string site;
    std::optional<double> latitude; // degrees, north positive
    std::optional<double> longitude; // degrees, east positive
    double altitude = 0; // metres
    std::string zone = "UTC"; // IANA time zone
    std::vector<ZeroPoint> zeroPoints; // as the stations file lists them
    std::string software; // "kyrane-ctl 3.0.0"
};
QByteArray registrationPayload(const Registration& r);

/// /status (retained; its offline form is the last will): {"rev", "online", "since"}.
QByteArray statusPayload(bool online, std::int64_t sinceUtcMs);

/// The samples of a batch of readings or of a chunk of a night, one entry each in every array.
struct SampleArrays {
    std::vector<std::int64_t> utcMs;
    std::vector<std::uint32_t> raw;
    // mag/arcsec^2 to 0.001 (none for 0 and 16777215); empty when no zero point holds: null
    std::vector<std::optional<double>> msas;
};

/// One batch of live samples on /reading.
struct ReadingBatch {
    std::string identity; // as in the topic
    std::string recording; // the recording's file name
    std::uint64_t seq = 0; // index of the first sample in its recording (from 0)
    SampleArrays samples;
};
/// {"rev", "identity", "recording", "seq", "utc": [...], "raw": [...], "msas": [...] or null}.
QByteArray readingPayload(const ReadingBatch& batch);

/// One chunk of a recorded sequence (a downloaded night) on /night.
struct NightChunk {
    std::string identity; // as in the topic
    std::string file; // the file it comes from (name only)
    std::uint64_t sequence = 1; // its number in the file, from 1
    std::uint64_t first = 0; // index of the chunk's first measure in the sequence
    bool last = false; // the sequence's last chunk
    // The header's fields as it writes them: Id, Date, Time, Latitude, Longitude.
    std::string id, date, time, latitude, longitude;
    SampleArrays samples;
};
/// {"rev", "identity", "file", "sequence", "first", "last", "header": {...}, "utc", "raw", "msas"}.
QByteArray nightPayload(const NightChunk& chunk);

} // namespace kyrane
