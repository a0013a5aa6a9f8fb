// The chart images' PNG encoder, read back by Qt's own PNG reader (libpng, which checks every
// chunk's CRC): the same pixels, alpha and resolution as the image given.

#include "pngencode.h"

#include <QImage>
#include <gtest/gtest.h>
#include <random>

namespace kyrane {
namespace {

QImage noise(int width, int height, QImage::Format format, std::uint32_t seed)
{
    QImage image(width, height, format);
    std::mt19937 rng(seed);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            image.setPixel(x, y, rng());
    return image;
}

// A chart-like picture: white, a grid, a band, a line across; compresses well.
QImage chartLike(int width, int height)
{
    QImage image(width, height, QImage::Format_RGB32);
    image.fill(Qt::white);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            if (x % 50 == 0 || y % 40 == 0)
                image.setPixel(x, y, qRgb(200, 200, 200));
            if (x > width / 3 && x < width / 2)
                image.setPixel(x, y, qRgb(20, 30, 90));
        }
    for (int x = 0; x < width; ++x)
        image.setPixel(x, (x * 7) % height, qRgb(0, 0, 255));
    return image;
}

TEST(PngEncode, ReadsBackAsTheSameImage)
{
    QImage argb(5, 4, QImage::Format_ARGB32);
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 5; ++x)
            argb.setPixel(x, y, qRgba(x * 60, y * 80, 255 - x * 50, x * 63)); // alpha 0 to 252
    QImage grey(7, 3, QImage::Format_Grayscale8);
    for (int y = 0; y < 3; ++y)
        for (int x = 0; x < 7; ++x)
            grey.setPixel(x, y, qRgb(x * 30, x * 30, x * 30));
    const struct {
        const char* name;
        QImage image;
        bool alpha;
    } cases[] = {
        { "one pixel", noise(1, 1, QImage::Format_RGB32, 1), false },
        { "one row", noise(333, 1, QImage::Format_RGB32, 2), false },
        { "one column", noise(1, 257, QImage::Format_RGB32, 3), false },
        { "a chart", chartLike(1004, 411), false },
        // Noise does not compress: several IDAT chunks of 64 KiB each.
        { "noise of several chunks", noise(300, 200, QImage::Format_RGB32, 4), false },
        { "straight alpha", argb, true },
        { "premultiplied alpha", argb.convertToFormat(QImage::Format_ARGB32_Premultiplied), true },
        { "noise with alpha", noise(129, 130, QImage::Format_ARGB32, 5), true },
        { "grey", grey, false },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QImage source = c.image;
        source.setDotsPerMeterX(3779);
        source.setDotsPerMeterY(2000);
        const QByteArray png = encodePng(source);
        ASSERT_TRUE(png.startsWith("\x89PNG\r\n\x1a\n"));
        QImage back;
        ASSERT_TRUE(back.loadFromData(png, "png"));
        EXPECT_EQ(back.size(), source.size());
        EXPECT_EQ(back.hasAlphaChannel(), c.alpha);
        EXPECT_EQ(back.dotsPerMeterX(), 3779);
        EXPECT_EQ(back.dotsPerMeterY(), 2000);
        const QImage want =
            source.convertToFormat(c.alpha ? QImage::Format_ARGB32 : QImage::Format_RGB32);
        const QImage got =
            back.convertToFormat(c.alpha ? QImage::Format_ARGB32 : QImage::Format_RGB32);
        int differing = 0;
        for (int y = 0; y < want.height(); ++y)
            for (int x = 0; x < want.width(); ++x)
                differing += got.pixel(x, y) != want.pixel(x, y);
        EXPECT_EQ(differing, 0);
    }
}

TEST(PngEncode, ChartCompressesEndsWellAndNullImageGivesNothing)
{
    // A chart of 1.2 MB of pixels, mostly flat: a few tens of kilobytes at most.
    EXPECT_LT(encodePng(chartLike(1004, 411)).size(), 60'000);
    EXPECT_TRUE(encodePng(QImage()).isEmpty());
    // The chunk without data, IEND, has its CRC right too.
    const QImage plain = chartLike(40, 30);
    const QByteArray png = encodePng(plain);
    EXPECT_TRUE(png.endsWith(QByteArray("\0\0\0\0IEND\xae\x42\x60\x82", 12)));
    QImage back;
    ASSERT_TRUE(back.loadFromData(png, "png"));
    EXPECT_EQ(back.convertToFormat(QImage::Format_RGB32), plain);
}

} // namespace
} // namespace kyrane
