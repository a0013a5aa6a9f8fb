// Readings in blocks without a database: every series back bit for bit, the blob's layout,
// damaged blobs refused, merging by instant and cutting at days, kinds and the cap.

#include "readingblocks.h"

#include <cstdint>
#include <gtest/gtest.h>
#include <limits>
#include <optional>
#include <string>
#include <vector>

using namespace kyrane;

namespace {

constexpr std::int64_t Day = 86'400'000;

std::vector<KeptReading> series(std::int64_t first, std::size_t n, std::int64_t step,
    std::int64_t value, std::int64_t drift, BlockKind kind = BlockKind::Raw)
{
    std::vector<KeptReading> out;
    for (std::size_t i = 0; i < n; ++i)
        out.push_back({ first + std::int64_t(i) * step, value + std::int64_t(i) * drift, kind });
    return out;
}

std::string hex(const std::string& bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (const char c : bytes) {
        const auto b = static_cast<unsigned char>(c);
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

TEST(ReadingBlocks, EverySeriesComesBackBitForBit)
{
    constexpr std::int64_t lowest = std::numeric_limits<std::int64_t>::min();
    constexpr std::int64_t highest = std::numeric_limits<std::int64_t>::max();
    std::vector<KeptReading> jittered;
    std::uint32_t seed = 7;
    for (std::int64_t i = 0, t = 1'718'000'000'000; i < 1000; ++i) {
        seed = seed * 1'103'515'245u + 12345u;
        t += 900 + std::int64_t(seed >> 24); // about a second, never twice the same
        jittered.push_back({ t, std::int64_t(seed >> 8) % 16'777'216, BlockKind::Raw });
    }
    struct Case {
        const char* name;
        std::vector<KeptReading> readings;
    };
    const Case cases[] = {
        { "one reading", series(1'718'000'000'123, 1, 0, 4'242'424, 0) },
        { "two readings", series(-5, 2, 7, 16'777'215, -16'777'215) },
        { "a second apart, a slow sky", series(1'718'000'000'000, 1024, 1000, 700'000, -3) },
        { "a minute apart, in mag/arcsec²",
            series(1'718'000'000'000, 500, 60'000, 21'350, 1, BlockKind::MilliMsas) },
        { "negative thousandths", series(0, 10, 1, -1'500, -250, BlockKind::MilliMsas) },
        { "jittered instants and noisy values", jittered },
        { "the ends of the ranges",
            { { lowest, 0, BlockKind::Raw }, { -1, 4'294'967'295, BlockKind::Raw },
                { 0, 1, BlockKind::Raw }, { highest, 4'294'967'294, BlockKind::Raw } } },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string blob = encodeBlock(c.readings);
        std::vector<KeptReading> back { { 1, 2, BlockKind::Raw } }; // appended after
        ASSERT_TRUE(decodeBlock(blob, c.readings.front().kind, back));
        ASSERT_EQ(back.size(), c.readings.size() + 1);
        EXPECT_EQ(std::vector(back.begin() + 1, back.end()), c.readings);
    }
}

TEST(ReadingBlocks, RegularSeriesPackInAFewBits)
{
    // format 1, 3 readings, first instant 1000 (zigzag 2000: d0 0f), first step 1000 (e8 07),
    // the change of step packed in 0 bits (01); values as steps (00) from 5 (zigzag 10: 0a),
    // the steps of +1 (zigzag 2) packed in 2 bits (03) in one byte 0b1010 (0a).
    EXPECT_EQ(hex(encodeBlock(series(1000, 3, 1000, 5, 1))), "0103d00fe80701000a030a");
    // A value that jumps about within a range: offsets (01) from the smallest, 100 (c8 01),
    // 0 3 0 3 in 2 bits each (03, 0b11001100).
    const std::vector<KeptReading> jumps { { 0, 100, BlockKind::Raw }, { 1, 103, BlockKind::Raw },
        { 2, 100, BlockKind::Raw }, { 3, 103, BlockKind::Raw } };
    EXPECT_EQ(hex(encodeBlock(jumps)), "010400010101c80103cc");
    // A full block of a second's readings of a slow sky: under a byte and a half a reading.
    EXPECT_LT(encodeBlock(series(1'718'000'000'000, 1024, 1000, 700'000, -3)).size(), 1536u);
}

TEST(ReadingBlocks, DamagedBlobsAreRefused)
{
    const std::string blob = encodeBlock(series(1'718'000'000'000, 50, 1000, 700'000, -3));
    std::vector<KeptReading> out { { 1, 2, BlockKind::Raw } };
    for (std::size_t size = 0; size < blob.size(); ++size)
        EXPECT_FALSE(decodeBlock(blob.substr(0, size), BlockKind::Raw, out)) << size;
    EXPECT_FALSE(decodeBlock(blob + '\0', BlockKind::Raw, out));
    std::string otherFormat = blob;
    otherFormat[0] = 2;
    EXPECT_FALSE(decodeBlock(otherFormat, BlockKind::Raw, out));
    EXPECT_FALSE(decodeBlock(std::string("\x01\xff\xff\xff\xff\x0f", 6), BlockKind::Raw, out));
    EXPECT_EQ(out.size(), 1u); // untouched by a refusal
}

TEST(ReadingBlocks, MergingKeepsTheReadingAlreadyThere)
{
    std::vector<KeptReading> kept { { 10, 1, BlockKind::Raw }, { 30, 3, BlockKind::Raw } };
    const std::vector<KeptReading> incoming { { 5, 50, BlockKind::MilliMsas },
        { 10, 99, BlockKind::MilliMsas }, { 20, 2, BlockKind::Raw }, { 40, 4, BlockKind::Raw } };
    EXPECT_EQ(mergeReadings(kept, incoming), 3u);
    const std::vector<KeptReading> expected { { 5, 50, BlockKind::MilliMsas },
        { 10, 1, BlockKind::Raw }, { 20, 2, BlockKind::Raw }, { 30, 3, BlockKind::Raw },
        { 40, 4, BlockKind::Raw } };
    EXPECT_EQ(kept, expected);
    EXPECT_EQ(mergeReadings(kept, incoming), 0u);
}

TEST(ReadingBlocks, BlocksAreCutAtDaysKindsAndTheCap)
{
    std::vector<KeptReading> r = series(Day - 2, 4, 1, 7, 0); // two before midnight, two after
    const std::vector<KeptReading> sky = series(Day + 2, 3, 1, 7, 0, BlockKind::MilliMsas);
    r.insert(r.end(), sky.begin(), sky.end());
    const std::vector<KeptReading> more = series(Day + 5, 5, 1, 7, 0);
    r.insert(r.end(), more.begin(), more.end());
    std::vector<std::size_t> sizes;
    for (const auto& block : cutBlocks(r, 3))
        sizes.push_back(block.size());
    EXPECT_EQ(sizes, (std::vector<std::size_t> { 2, 2, 3, 3, 2 }));
    EXPECT_TRUE(cutBlocks({}).empty());
    // Days before 1970 end at their own midnights too.
    EXPECT_EQ(utcDay(-1), -1);
    EXPECT_EQ(utcDay(-Day), -1);
    EXPECT_EQ(utcDay(-Day - 1), -2);
    EXPECT_EQ(cutBlocks(series(-2, 4, 1, 0, 0)).size(), 2u);
}

TEST(ReadingBlocks, ValuesInMagnitudesAreKeptAsWrittenOrRefused)
{
    struct Case {
        const char* text;
        std::optional<std::int32_t> milli;
    };
    const Case cases[] = {
        { "19.83", 19'830 },
        { "21", 21'000 },
        { "21.", 21'000 },
        { "0.005", 5 },
        { ".5", 500 },
        { "-0.25", -250 },
        { "+18.123", 18'123 },
        { "999999.999", 999'999'999 },
        { "19.8345", std::nullopt }, // a fourth decimal would be lost
        { "1234567", std::nullopt },
        { "", std::nullopt },
        { ".", std::nullopt },
        { "-", std::nullopt },
        { "19,83", std::nullopt },
        { "19.8e1", std::nullopt },
        { " 19.83", std::nullopt },
        { "nan", std::nullopt },
    };
    for (const Case& c : cases)
        EXPECT_EQ(milliMsasOfText(c.text), c.milli) << '"' << c.text << '"';
}

} // namespace
