#pragma once

// Inside archive/ only: the readings of a station kept as blocks, one row a block. A block holds
// up to BlockCap readings of one kind within one UTC day, by instant, no instant twice; its row
// says its first and last instant, count and extreme values, so that a reader picks blocks by
// time without opening them. The blob, little-endian bit order:
//
//   byte    format (1)
//   varint  count n
//   varint  zigzag of the first instant (ms)
//   times:  varint of the first step (when n > 1), then a stream of the n - 2 changes of step
//   values: byte 0, varint zigzag of the first value, then a stream of the n - 1 steps;
//           or byte 1, varint zigzag of the smallest, then a stream of the n offsets from it
//   stream: byte 0 then varints, or byte 1 + w then the numbers packed in w bits each
//
// Each stream takes whichever form is smaller for its numbers: a regular series packs its
// changes of step in 0 bits; values packed in the bits their spread needs. The arithmetic wraps
// on 64 bits, so every instant and value comes back bit for bit.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kyrane {

/// What a block's values are: raw counts, or mag/arcsec² in thousandths as written.
enum class BlockKind : int { Raw = 1, MilliMsas = 2 };

/// Readings of a block at most: a live append rewrites at most this many.
constexpr std::size_t BlockCap = 1024;

/// One reading as a block keeps it.
struct KeptReading {
    std::int64_t utc = 0; // ms since the epoch
    std::int64_t value = 0; // a raw count, or thousandths of mag/arcsec²
    BlockKind kind = BlockKind::Raw;
    bool operator==(const KeptReading&) const = default;
};

/// The blob of `readings` (one kind, by instant, at least one).
std::string encodeBlock(std::span<const KeptReading> readings);
/// Appends the readings of a blob of encodeBlock() with kind `kind`; false when it is not one
/// (and `out` is then as it was).
bool decodeBlock(std::string_view blob, BlockKind kind, std::vector<KeptReading>& out);

/// Merges `incoming` (by instant, no instant twice) into `kept` (by instant): those of an
/// instant already kept are dropped. The number that went in.
std::size_t mergeReadings(std::vector<KeptReading>& kept, std::span<const KeptReading> incoming);

/// Cuts `readings` (by instant) into blocks: a new block at a new UTC day, a change of kind, or
/// after `cap` readings.
std::vector<std::span<const KeptReading>> cutBlocks(
    std::span<const KeptReading> readings, std::size_t cap = BlockCap);

/// The thousandths of mag/arcsec² a file wrote as `text` ("19.83" is 19830, "-0.5" is -500);
/// nullopt when it is not a number of up to 3 decimals in range (kept exactly or not at all).
std::optional<std::int32_t> milliMsasOfText(std::string_view text);

/// The UTC day of an instant (ms), days since 1970-01-01, also before it.
std::int64_t utcDay(std::int64_t utc);

} // namespace kyrane
