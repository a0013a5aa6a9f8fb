#include "download.h"
#include "monitoring.h"

#include <gtest/gtest.h>

#include <string>

using namespace kyrane;

TEST(MonitoringFrame, DecodesBigEndianValues)
{
    const struct {
        std::string frame;
        MonitoringSample sample;
    } cases[] = {
        { std::string("\x00\x00\x8C\xA0\x00\x00\x12\x34", 8), { 36000, 4660 } },
        { std::string("\x00\xFF\xFF\xFF\x00\xFF\xFF\xFF", 8), { MaxRawValue, MaxRawValue } },
        // High bit set in every byte: no sign extension.
        { std::string("\x00\x80\x80\x80\x00\x80\x00\x01", 8), { 0x808080, 0x800001 } },
        // Bytes 0 and 4 and anything after byte 7 change nothing.
        { std::string("\xAB\x00\x8C\xA0\xCD\x00\x12\x34\xEE\xFF\x00", 11), { 36000, 4660 } },
        { std::string(8, '\0'), { 0, 0 } },
    };
    for (const auto& c : cases) {
        const auto sample = decodeMonitoringFrame(c.frame);
        ASSERT_TRUE(sample.has_value());
        EXPECT_EQ(*sample, c.sample);
    }
}

TEST(MonitoringFrame, ShortFramesAreDropped)
{
    // A frame cut early by FC FD inside its data.
    const std::string full("\x00\x00\x8C\xA0\x00\x00\x12\x34", 8);
    for (std::size_t n = 0; n < full.size(); ++n)
        EXPECT_FALSE(decodeMonitoringFrame(std::string_view(full).substr(0, n)).has_value()) << n;
}

TEST(DownloadImage, PacketTargetEndsTheDownload)
{
    DownloadImage image;
    image.start(250 / 100);
    EXPECT_EQ(image.packetTarget(), 2);
    EXPECT_FALSE(image.complete());
    EXPECT_FALSE(image.appendPacket("12345"));
    EXPECT_FALSE(image.complete());
    EXPECT_TRUE(image.appendPacket("abc"));
    EXPECT_TRUE(image.complete());
    EXPECT_EQ(image.packetCount(), 2);
    EXPECT_EQ(image.bytes(), "12345abc"); // packets back to back, nothing between them
    EXPECT_FALSE(image.overflowed());

    // Only the packet that reaches the target completes the download.
    EXPECT_FALSE(image.appendPacket("late"));

    // A target of 0 (fewer than 100 records, or no parameters reply) ends with the first.
    image.start(99 / 100);
    EXPECT_EQ(image.size(), 0u);
    EXPECT_FALSE(image.complete());
    EXPECT_TRUE(image.appendPacket(std::string("\x00\x9A", 2)));
    EXPECT_EQ(image.bytes(), std::string_view("\x00\x9A", 2));
}

TEST(DownloadImage, StopsStoringAtTheImageSize)
{
    DownloadImage image;
    image.start(10);
    const std::string big(DownloadImage::Capacity - 3, 'm');
    EXPECT_FALSE(image.appendPacket(big));
    EXPECT_FALSE(image.overflowed());
    EXPECT_FALSE(image.appendPacket("abcdefgh"));
    EXPECT_TRUE(image.overflowed());
    EXPECT_EQ(image.size(), DownloadImage::Capacity);
    EXPECT_EQ(image.bytes().substr(image.size() - 4), "mabc");
    EXPECT_FALSE(image.appendPacket("more"));
    EXPECT_EQ(image.size(), DownloadImage::Capacity);
    EXPECT_EQ(image.packetCount(), 3); // packets past the bound are still counted

    // A new download starts empty and without the overflow mark.
    image.start(1);
    EXPECT_FALSE(image.overflowed());
    EXPECT_EQ(image.size(), 0u);
    EXPECT_TRUE(image.appendPacket("x"));
    EXPECT_EQ(image.bytes(), "x");

    image.clear();
    EXPECT_EQ(image.size(), 0u);
    EXPECT_EQ(image.packetCount(), 0);
    EXPECT_FALSE(image.complete());
}
