/*
 * Packs runs of readings into compact blobs and unpacks them, and holds the helpers that merge
 * readings and cut them into blocks. Instants go in as changes of step, values as steps or as
 * offsets, whichever is shorter; both end as streams of unsigned numbers that putStream() writes
 * and getStream() reads back through a Reader. The blob carries no stream lengths: the decoder
 * derives them from the count at the front, so encoder and decoder must change together.
 * Differences are taken on unsigned 64-bit numbers, where they wrap instead of overflowing.
 */
#include "readingblocks.h"

#include <algorithm>
#include <bit>

namespace kyrane {

namespace {

constexpr unsigned char Format = 1;
constexpr unsigned char Varints = 0;
constexpr std::int64_t DayMs = 86'400'000;
// Far above BlockCap, so that blocks of a later cap still read.
constexpr std::uint64_t MaxBlockReadings = 1 << 20;

// Takes a signed number as its 64 bits and keeps those near zero small whatever their sign: 0, -1,
// 1, -2 become 0, 1, 2, 3. Without it a step of -1 would cost ten varint bytes.
std::uint64_t zigzag(std::uint64_t bits)
{
    return (bits << 1) ^ (std::int64_t(bits) < 0 ? ~std::uint64_t(0) : 0);
}

// The low bit is the sign, and ~b + 1 negates it: all ones for an odd z, 0 for an even one. So 3
// gives 1 ^ all ones, which is -2.
std::uint64_t unzigzag(std::uint64_t z)
{
    return (z >> 1) ^ (~(z & 1) + 1);
}

// Seven bits a byte, lowest first, the high bit set on each byte but the last: 300 becomes AC 02.
void putVarint(std::string& out, std::uint64_t v)
{
    while (v >= 0x80) {
        out += char((v & 0x7F) | 0x80);
        v >>= 7;
    }
    out += char(v);
}

// Must agree with putVarint(), since putStream() compares sizes before it writes. 127 has 7 bits
// and takes 13 / 7 = 1 byte, 128 has 8 and takes 2; 0 has no bits but still takes a byte.
std::size_t varintSize(std::uint64_t v)
{
    return v == 0 ? 1 : (std::size_t(std::bit_width(v)) + 6) / 7;
}

// Reads a blob front to back; every read fails once one has run past the end.
struct Reader {
    std::string_view in;
    std::size_t at = 0;
    // Never set back to true, so a caller can read several numbers and check once at the end.
    bool ok = true;

    unsigned char byte()
    {
        if (at >= in.size()) {
            ok = false;
            return 0;
        }
        return static_cast<unsigned char>(in[at++]);
    }
    // Ten bytes at most; a tenth that announces another fails. Past the end byte() gives 0, which
    // ends the number, so the result means nothing until `ok` is checked.
    std::uint64_t varint()
    {
        std::uint64_t v = 0;
        for (int shift = 0; shift < 64 && ok; shift += 7) {
            const unsigned char b = byte();
            v |= std::uint64_t(b & 0x7F) << shift;
            if (!(b & 0x80))
                return v;
        }
        ok = false;
        return 0;
    }
};

// A stream of numbers in whichever form is smaller: varints, or packed in the bits the largest
// needs.
void putStream(std::string& out, const std::vector<std::uint64_t>& numbers)
{
    std::size_t varints = 0;
    std::uint64_t all = 0;
    for (const std::uint64_t v : numbers) {
        varints += varintSize(v);
        // The OR has the same highest bit as the largest number, which is all the width needs.
        all |= v;
    }
    const auto width = std::size_t(std::bit_width(all));
    const std::size_t packed = (numbers.size() * width + 7) / 8;
    // A tie goes to varints, and so does an empty stream. Numbers that are all 0 have width 0: a
    // thousand of them cost the form byte alone.
    if (varints <= packed) {
        out += char(Varints);
        for (const std::uint64_t v : numbers)
            putVarint(out, v);
        return;
    }
    out += char(1 + width);
    const std::size_t start = out.size();
    out.append(packed, '\0');
    std::size_t bit = 0;
    for (const std::uint64_t v : numbers)
        for (std::size_t b = 0; b < width; ++b, ++bit)
            if ((v >> b) & 1)
                out[start + bit / 8] = char(out[start + bit / 8] | (1 << (bit % 8)));
}

bool getStream(Reader& r, std::size_t count, std::vector<std::uint64_t>& numbers)
{
    numbers.resize(count);
    const unsigned char form = r.byte();
    if (form == Varints) {
        for (std::uint64_t& v : numbers)
            v = r.varint();
        return r.ok;
    }
    const std::size_t width = form - 1u;
    const std::size_t bytes = (count * width + 7) / 8;
    // Checked before the loop indexes `p` directly. The subtraction cannot wrap, as `at` never
    // passes the size.
    if (width > 64 || r.in.size() - r.at < bytes)
        return false;
    const auto* p = reinterpret_cast<const unsigned char*>(r.in.data() + r.at);
    // Shifting a 64-bit number by 64 is undefined, hence the case apart.
    const std::uint64_t mask = width == 64 ? ~std::uint64_t(0) : (std::uint64_t(1) << width) - 1;
    std::size_t bit = 0;
    for (std::uint64_t& v : numbers) {
        // The bytes the number spans (at most 9), little-endian, then its bits out of them.
        const std::size_t first = bit / 8, last = (bit + width + 7) / 8;
        std::uint64_t word = 0;
        const std::size_t shift = bit % 8;
        for (std::size_t k = first; k < last && k < first + 8; ++k)
            word |= std::uint64_t(p[k]) << (8 * (k - first));
        v = word >> shift;
        // Nine bytes are spanned only when shift + width exceeds 64, so shift is at least 1 here.
        // With width 63 the second number starts at bit 63: shift is 7, eight bytes give its low
        // 57 bits and the ninth fills in from bit 57.
        if (last - first == 9)
            v |= std::uint64_t(p[first + 8]) << (64 - shift);
        v &= mask;
        bit += width;
    }
    r.at += bytes;
    return r.ok;
}

} // namespace

// Builds the integer digit by digit, with no floating point to round it. Three decimals are always
// taken, a lacking one as 0: "19.83" runs 1, 19, 198, 1983, 19830. Six digits before the point
// give 999999999 at most, which fits the result. "5." and ".5" pass, a sign alone does not.
std::optional<std::int32_t> milliMsasOfText(std::string_view text)
{
    bool negative = false;
    if (!text.empty() && (text.front() == '-' || text.front() == '+')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    const std::size_t point = text.find('.');
    const std::string_view whole = text.substr(0, point);
    const std::string_view decimals =
        point == std::string_view::npos ? std::string_view() : text.substr(point + 1);
    // A lone point, more than three decimals or more than six digits before the point: not a
    // value kept as written.
    if ((whole.empty() && decimals.empty()) || decimals.size() > 3 || whole.size() > 6)
        return std::nullopt;
    std::int64_t value = 0;
    for (const char c : whole) {
        if (c < '0' || c > '9')
            return std::nullopt;
        value = value * 10 + (c - '0');
    }
    for (std::size_t i = 0; i < 3; ++i) {
        const char c = i < decimals.size() ? decimals[i] : '0';
        if (c < '0' || c > '9')
            return std::nullopt;
        value = value * 10 + (c - '0');
    }
    return std::int32_t(negative ? -value : value);
}

// Rounds down, where plain division rounds toward zero: -1 gives day -1, -86400001 gives day -2.
// Adding 1 before negating also keeps the smallest int64 from overflowing.
std::int64_t utcDay(std::int64_t utc)
{
    return utc >= 0 ? utc / DayMs : -((-(utc + 1)) / DayMs) - 1;
}

std::string encodeBlock(std::span<const KeptReading> readings)
{
    std::string out;
    const std::size_t n = readings.size();
    out += char(Format);
    putVarint(out, n);
    if (n == 0)
        return out;
    const auto u = [&](std::size_t i) { return std::uint64_t(readings[i].utc); };
    const auto val = [&](std::size_t i) { return std::uint64_t(readings[i].value); };
    putVarint(out, zigzag(u(0)));
    std::vector<std::uint64_t> numbers;
    if (n > 1) {
        // No zigzag, as instants ascend. Instants 0, 60000, 120000, 180001 store the step 60000,
        // then the changes 0 and 1 as 0 and 2.
        putVarint(out, u(1) - u(0));
        for (std::size_t i = 2; i < n; ++i)
            numbers.push_back(zigzag((u(i) - u(i - 1)) - (u(i - 1) - u(i - 2))));
        putStream(out, numbers);
    }
    // Values: steps suit a slowly changing sky, offsets one that jumps about within a range.
    std::string steps, offsets;
    steps += char(0);
    putVarint(steps, zigzag(val(0)));
    numbers.clear();
    for (std::size_t i = 1; i < n; ++i)
        numbers.push_back(zigzag(val(i) - val(i - 1)));
    putStream(steps, numbers);
    // Found by signed comparison, so no offset is negative and none needs zigzag: 498, 500, 499
    // give 0, 2, 1.
    const std::int64_t smallest =
        std::min_element(readings.begin(), readings.end(), [](const auto& a, const auto& b) {
            return a.value < b.value;
        })->value;
    offsets += char(1);
    putVarint(offsets, zigzag(std::uint64_t(smallest)));
    numbers.clear();
    for (std::size_t i = 0; i < n; ++i)
        numbers.push_back(val(i) - std::uint64_t(smallest));
    putStream(offsets, numbers);
    out += steps.size() <= offsets.size() ? steps : offsets;
    return out;
}

bool decodeBlock(std::string_view blob, BlockKind kind, std::vector<KeptReading>& out)
{
    Reader r { blob };
    if (r.byte() != Format)
        return false;
    const std::uint64_t n = r.varint();
    // A series packed in 0 bits takes no room, so the count is bounded by what a block holds.
    if (!r.ok || n > MaxBlockReadings)
        return false;
    // The readings go after what `out` already holds, and a failure cuts it back to here.
    const std::size_t start = out.size();
    const auto undo = [&] {
        out.resize(start);
        return false;
    };
    out.resize(start + n);
    if (n == 0)
        return true;
    std::vector<std::uint64_t> numbers;
    // A failed read need not stop the arithmetic: `ok` is checked before the readings are
    // accepted.
    std::uint64_t t = unzigzag(r.varint());
    out[start].utc = std::int64_t(t);
    if (n > 1) {
        std::uint64_t step = r.varint();
        if (!getStream(r, n - 2, numbers))
            return undo();
        t += step;
        out[start + 1].utc = std::int64_t(t);
        for (std::size_t i = 2; i < n; ++i) {
            step += unzigzag(numbers[i - 2]);
            t += step;
            out[start + i].utc = std::int64_t(t);
        }
    }
    const unsigned char transform = r.byte();
    std::uint64_t v = unzigzag(r.varint());
    if (transform == 0) {
        if (!getStream(r, n - 1, numbers))
            return undo();
        out[start].value = std::int64_t(v);
        for (std::size_t i = 1; i < n; ++i) {
            v += unzigzag(numbers[i - 1]);
            out[start + i].value = std::int64_t(v);
        }
    } else if (transform == 1) {
        if (!getStream(r, n, numbers))
            return undo();
        for (std::size_t i = 0; i < n; ++i)
            out[start + i].value = std::int64_t(v + numbers[i]);
    } else {
        return undo();
    }
    // Leftover bytes mean that the count and the streams disagree, so the whole blob is refused.
    if (!r.ok || r.at != blob.size())
        return undo();
    for (std::size_t i = start; i < out.size(); ++i)
        out[i].kind = kind;
    return true;
}

// One pass over both lists. Incoming readings are compared with kept ones only, so an instant
// twice in `incoming` would go in twice.
std::size_t mergeReadings(std::vector<KeptReading>& kept, std::span<const KeptReading> incoming)
{
    std::vector<KeptReading> merged;
    merged.reserve(kept.size() + incoming.size());
    std::size_t added = 0;
    auto k = kept.begin();
    for (const KeptReading& in : incoming) {
        while (k != kept.end() && k->utc < in.utc)
            merged.push_back(*k++);
        // `k` stays on the kept reading, which a later turn or the final insert carries over.
        if (k != kept.end() && k->utc == in.utc)
            continue;
        merged.push_back(in);
        ++added;
    }
    merged.insert(merged.end(), k, kept.end());
    kept = std::move(merged);
    return added;
}

std::vector<std::span<const KeptReading>> cutBlocks(
    std::span<const KeptReading> readings, std::size_t cap)
{
    std::vector<std::span<const KeptReading>> blocks;
    std::size_t first = 0;
    // The turn one past the end closes the last block; no readings give no blocks. 2500 readings
    // of one day and kind give 1024, 1024 and 452. The spans point into the caller's readings,
    // which must outlive them.
    for (std::size_t i = 1; i <= readings.size(); ++i)
        if (i == readings.size() || i - first == cap ||
            utcDay(readings[i].utc) != utcDay(readings[first].utc) ||
            readings[i].kind != readings[first].kind) {
            blocks.push_back(readings.subspan(first, i - first));
            first = i;
        }
    return blocks;
}

} // namespace kyrane
