#pragma once
// The topics and JSON payloads a station publishes. Every payload carries "rev", the version of
// its layout: a subscriber refuses a revision it does not know. Times are milliseconds since
// 1970-01-01T00:00Z (UTC).

#include "stats.h"
#include "zeropoint.h"

#include <QByteArray>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kyrane {

/// The layout revision of every payload below.
inline constexpr int PayloadRevision = 1;

/// "kyrane/v1/<identity>/<leaf>", leaf one of register, status, reading, night (the station's)
/// or stored (the archive's service's).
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

/// A night's figures as `kyrane-export --stats` gives them, to 0.001 mag/arcsec^2; the last chunk
/// of a sequence may carry them. Counts are of measures; none of a figure is null on the wire.
struct NightFigures {
    std::uint64_t measures = 0; // with a time
    std::optional<double> msasMin, msasMedian, msasMax; // over every measure with a figure
    std::optional<std::uint64_t> darkMeasures; // sun below -18, moon down; none without a sky
    std::optional<double> darkMsasMedian;
    // The clear figures, where a zero point and the sky are known: the measures of the
    // astronomical night and the clear ones among them (the clear fraction is their ratio), the
    // clear-dark measures, their median and mode, and the darkest clear measure of the night.
    struct Clear {
        std::uint64_t nightMeasures = 0;
        std::uint64_t nightClear = 0;
        std::uint64_t clearDark = 0;
        std::optional<double> clearDarkMedian, clearDarkMode, clearDarkest;
        bool operator==(const Clear&) const = default;
    };
    std::optional<Clear> clear;
    bool operator==(const NightFigures&) const = default;
};

/// The figures of a sequence as a night payload carries them (rounded to 0.001).
NightFigures nightFiguresOf(const SequenceStats& stats);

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
    // The whole sequence's figures, on its last chunk only (optional: a reader that does not
    // know them ignores them, one that does computes them from the chunks when they are absent).
    std::optional<NightFigures> figures = std::nullopt;
};
/// {"rev", "identity", "file", "sequence", "first", "last", "header": {...}, "utc", "raw", "msas"}
/// and, when the chunk has them, "figures": {...} after the header.
QByteArray nightPayload(const NightChunk& chunk);

/// What the archive holds of one sequence of a file a station sent: ranges [from, to) of the
/// sequence's measures, merged, in order. A live recording is one sequence, numbered 1.
struct StoredPosition {
    std::string file; // the recording's or the night file's name, as the station sent it
    std::uint64_t sequence = 1;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges;
    bool operator==(const StoredPosition&) const = default;
};
/// What the archive's service says it has stored of a station on /stored (retained, written
/// after each commit): the station's durable offsets follow it, not the broker's acknowledgement.
struct StoredReport {
    std::string identity; // as in the topic
    std::vector<StoredPosition> files;
};
/// {"rev", "identity", "files": [{"file", "sequence", "ranges": [[from, to]...]}...]}.
QByteArray storedPayload(const StoredReport& report);
/// Reads a /stored payload received on `topic`; nullopt with `out` filled, else why not.
std::optional<std::string> readStoredReport(
    std::string_view topic, const QByteArray& payload, StoredReport& out);

// The subscriber's side: what a message of a station says, read and checked.

/// The largest payload a subscriber reads, in bytes.
inline constexpr qsizetype MaxPayloadBytes = 1 << 20;

/// Why a received message is refused.
enum class PayloadRefusal { TooLarge, Malformed, Version, Identity, Range, Topic };
inline constexpr std::size_t PayloadRefusalCount = 6;

/// A refusal as the archive's counts name it: "too large", "malformed", "unknown version",
/// "identity", "out of range", "unknown topic".
const char* refusalName(PayloadRefusal reason);

/// A message that cannot be read, and why.
struct PayloadError {
    PayloadRefusal reason = PayloadRefusal::Malformed;
    std::string detail; // what is wrong, for the log ("raw[3] out of range")
};

/// /status as read.
struct StationStatus {
    bool online = false;
    std::int64_t sinceUtcMs = 0;
};

/// A message of a station as read: the leaf of its topic and what its payload holds.
struct StationMessage {
    enum class Kind { Register, Status, Reading, Night };
    Kind kind = Kind::Status;
    std::string identity; // the topic's, in its topic form ("0042")
    Registration registration; // Register
    StationStatus status; // Status
    ReadingBatch reading; // Reading
    NightChunk night; // Night
};

/// Reads a message received on `topic`: nullopt with `out` filled when it is one a station
/// sends (a station's topic, revision 1, its own identity, every value in range), otherwise why
/// it is refused.
std::optional<PayloadError> readStationMessage(
    std::string_view topic, const QByteArray& payload, StationMessage& out);

} // namespace kyrane
