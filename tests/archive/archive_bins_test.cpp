// A night row's bins as bytes: the layout other programs read (little-endian, 16 bytes a bin),
// floats back bit for bit, and blobs that are not bins refused.

#include "archivebins.h"

#include <QByteArray>
#include <bit>
#include <cstdint>
#include <gtest/gtest.h>
#include <limits>
#include <vector>

using namespace kyrane;

namespace {

NightBin bin(std::uint32_t count, float min, float max, float mean)
{
    NightBin b;
    b.count = count;
    b.min = min;
    b.max = max;
    b.mean = mean;
    return b;
}

TEST(ArchiveBins, BlobsHaveTheirLayoutAndGiveBackTheSameBits)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float infinity = std::numeric_limits<float>::infinity();
    struct Case {
        const char* name;
        int firstBin;
        std::vector<NightBin> bins;
        const char* hex; // the whole blob
    };
    const Case cases[] = {
        { "no bin", 0, {}, "00000000" },
        { "a first bin before noon", -3, {}, "fdffffff" },
        { "one bin", 258, { bin(7, 1.0f, -2.5f, 0.1f) },
            "02010000" // first bin 0x102
            "07000000" // count
            "0000803f" // 1.0f
            "000020c0" // -2.5f
            "cdcccc3d" }, // 0.1f
        { "two bins, the second empty", 1439,
            { bin(0xFFFFFFFF, 0, 0, 0), bin(0, nan, infinity, -0.0f) },
            "9f050000"
            "ffffffff00000000000000000000000000000000"
            "0000c07f0000807f00000080" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QByteArray blob = nightBinsBlob(c.firstBin, c.bins);
        EXPECT_EQ(blob.toHex().toStdString(), c.hex);
        int firstBin = 12345;
        std::vector<NightBin> back { bin(1, 1, 1, 1), bin(2, 2, 2, 2), bin(3, 3, 3, 3) };
        ASSERT_TRUE(nightBinsOfBlob(blob, firstBin, back));
        EXPECT_EQ(firstBin, c.firstBin);
        ASSERT_EQ(back.size(), c.bins.size());
        for (std::size_t i = 0; i < back.size(); ++i) {
            EXPECT_EQ(back[i].count, c.bins[i].count) << i;
            for (const auto field : { &NightBin::min, &NightBin::max, &NightBin::mean })
                EXPECT_EQ(std::bit_cast<std::uint32_t>(back[i].*field),
                    std::bit_cast<std::uint32_t>(c.bins[i].*field))
                    << i;
        }
    }
}

TEST(ArchiveBins, BlobsThatAreNotWholeBinsAreRefused)
{
    for (const qsizetype size : { 0, 3, 4 + 15, 4 + 17, 4 + 16 + 1 }) {
        int firstBin = 0;
        std::vector<NightBin> bins;
        EXPECT_FALSE(nightBinsOfBlob(QByteArray(size, '\x01'), firstBin, bins)) << size;
    }
}

} // namespace
