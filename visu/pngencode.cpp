#include "pngencode.h"

#include <QImage>
#include <array>
#include <cstdint>
#include <cstring>
#include <new>
#include <vector>
#include <zlib.h>

namespace kyrane {

namespace {

// Compressed bytes gathered before they go out as one IDAT chunk.
constexpr std::size_t ChunkBytes = 64 * 1024;

void appendBigEndian(QByteArray& out, std::uint32_t v)
{
    const char bytes[4] = { char(v >> 24), char(v >> 16), char(v >> 8), char(v) };
    out.append(bytes, 4);
}

// A chunk: its length, its type, its data and the CRC of type and data.
void appendChunk(
    QByteArray& out, const char (&type)[5], const unsigned char* data, std::size_t size)
{
    appendBigEndian(out, static_cast<std::uint32_t>(size));
    out.append(type, 4);
    out.append(reinterpret_cast<const char*>(data), qsizetype(size));
    uLong crc = crc32(0, reinterpret_cast<const Bytef*>(type), 4);
    if (size > 0) // crc32() of no buffer gives its starting value, not `crc`
        crc = crc32(crc, data, static_cast<uInt>(size));
    appendBigEndian(out, static_cast<std::uint32_t>(crc));
}

void putBigEndian(unsigned char* p, std::uint32_t v)
{
    p[0] = static_cast<unsigned char>(v >> 24);
    p[1] = static_cast<unsigned char>(v >> 16);
    p[2] = static_cast<unsigned char>(v >> 8);
    p[3] = static_cast<unsigned char>(v);
}

class Deflater {
public:
    Deflater()
    {
        // Level 1: a chart's rows, filtered against the row above, are mostly zeros, which the
        // fastest level packs nearly as tight as the default level at a third of the time.
        if (deflateInit2(&m_stream, 1, Z_DEFLATED, 15, 8, Z_DEFAULT_STRATEGY) != Z_OK)
            throw std::bad_alloc();
    }
    ~Deflater() { deflateEnd(&m_stream); }
    Deflater(const Deflater&) = delete;
    Deflater& operator=(const Deflater&) = delete;

    // Compresses `size` bytes, each full block of output written to `out` as an IDAT chunk;
    // `last` ends the stream and writes what is left.
    void add(QByteArray& out, const unsigned char* data, std::size_t size, bool last)
    {
        m_stream.next_in = const_cast<Bytef*>(data);
        m_stream.avail_in = static_cast<uInt>(size);
        for (;;) {
            m_stream.next_out = m_block.data() + m_used;
            m_stream.avail_out = static_cast<uInt>(m_block.size() - m_used);
            const int status = deflate(&m_stream, last ? Z_FINISH : Z_NO_FLUSH);
            if (status == Z_STREAM_ERROR)
                throw std::bad_alloc(); // only a broken state gives this; nothing sensible to write
            m_used = m_block.size() - m_stream.avail_out;
            if (m_used == m_block.size() || (last && status == Z_STREAM_END && m_used > 0)) {
                appendChunk(out, "IDAT", m_block.data(), m_used);
                m_used = 0;
            }
            if (last ? status == Z_STREAM_END : m_stream.avail_in == 0 && m_used < m_block.size())
                return;
        }
    }

private:
    z_stream m_stream {};
    std::array<unsigned char, ChunkBytes> m_block {};
    std::size_t m_used = 0;
};

} // namespace

QByteArray encodePng(const QImage& source)
{
    if (source.isNull())
        return {};
    const bool alpha = source.hasAlphaChannel();
    // Shallow when the image has the format already, as a chart rendered by Qt has.
    const QImage image =
        source.convertToFormat(alpha ? QImage::Format_ARGB32 : QImage::Format_RGB32);
    const auto width = static_cast<std::uint32_t>(image.width());
    const auto height = static_cast<std::uint32_t>(image.height());
    const std::size_t channels = alpha ? 4 : 3;
    const std::size_t rowBytes = width * channels;

    QByteArray out;
    out.reserve(64 * 1024);
    out.append("\x89PNG\r\n\x1a\n", 8);
    unsigned char header[13];
    putBigEndian(header, width);
    putBigEndian(header + 4, height);
    header[8] = 8; // bits per channel
    header[9] = alpha ? 6 : 2; // colour type: RGBA or RGB
    header[10] = 0; // deflate
    header[11] = 0; // the adaptive filters
    header[12] = 0; // not interlaced
    appendChunk(out, "IHDR", header, sizeof header);
    if (image.dotsPerMeterX() > 0 && image.dotsPerMeterY() > 0) {
        unsigned char physical[9];
        putBigEndian(physical, static_cast<std::uint32_t>(image.dotsPerMeterX()));
        putBigEndian(physical + 4, static_cast<std::uint32_t>(image.dotsPerMeterY()));
        physical[8] = 1; // per metre
        appendChunk(out, "pHYs", physical, sizeof physical);
    }

    // Every row goes out with filter 2 ("up"): each byte less the one above it (zero above the
    // first row). Flat areas and vertical bands become runs of zeros.
    std::vector<unsigned char> above(rowBytes, 0);
    std::vector<unsigned char> row(rowBytes);
    std::vector<unsigned char> filtered(rowBytes + 1);
    filtered[0] = 2;
    Deflater deflater;
    for (std::uint32_t y = 0; y < height; ++y) {
        const auto* pixels = reinterpret_cast<const QRgb*>(image.constScanLine(int(y)));
        unsigned char* p = row.data();
        if (alpha) {
            for (std::uint32_t x = 0; x < width; ++x, p += 4) {
                const QRgb c = pixels[x];
                p[0] = static_cast<unsigned char>(qRed(c));
                p[1] = static_cast<unsigned char>(qGreen(c));
                p[2] = static_cast<unsigned char>(qBlue(c));
                p[3] = static_cast<unsigned char>(qAlpha(c));
            }
        } else {
            for (std::uint32_t x = 0; x < width; ++x, p += 3) {
                const QRgb c = pixels[x];
                p[0] = static_cast<unsigned char>(qRed(c));
                p[1] = static_cast<unsigned char>(qGreen(c));
                p[2] = static_cast<unsigned char>(qBlue(c));
            }
        }
        for (std::size_t i = 0; i < rowBytes; ++i)
            filtered[i + 1] = static_cast<unsigned char>(row[i] - above[i]);
        row.swap(above);
        deflater.add(out, filtered.data(), filtered.size(), y + 1 == height);
    }
    appendChunk(out, "IEND", nullptr, 0);
    return out;
}

} // namespace kyrane
