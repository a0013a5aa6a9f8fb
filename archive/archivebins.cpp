/*
 * Packs a night's bins and its hourglass floats into byte strings and unpacks them, one 32-bit
 * word at a time. The two helpers advance the caller's cursor as they go, so a writer and its
 * reader must visit the fields in the same order.
 */
#include "archivebins.h"

#include <bit>
#include <cstdint>

namespace kyrane {

namespace {

constexpr std::size_t BinBytes = 16;

void putLittleEndian(char*& p, std::uint32_t value)
{
    for (int i = 0; i < 4; ++i)
        *p++ = char((value >> (8 * i)) & 0xFF);
}

std::uint32_t getLittleEndian(const char*& p)
{
    std::uint32_t value = 0;
    // Without the cast through unsigned char, a byte such as 0x80 could sign-extend to 0xFFFFFF80
    // and set the higher bits too.
    for (int i = 0; i < 4; ++i)
        value |= std::uint32_t(static_cast<unsigned char>(*p++)) << (8 * i);
    return value;
}

} // namespace

QByteArray nightBinsBlob(int firstBin, const std::vector<NightBin>& bins)
{
    // The size must match what the loop writes, as the bytes start uninitialized: two bins take 4
    // + 2 * 16 = 36.
    QByteArray blob(qsizetype(4 + bins.size() * BinBytes), Qt::Uninitialized);
    char* p = blob.data();
    putLittleEndian(p, std::uint32_t(firstBin));
    for (const NightBin& b : bins) {
        putLittleEndian(p, b.count);
        putLittleEndian(p, std::bit_cast<std::uint32_t>(b.min));
        putLittleEndian(p, std::bit_cast<std::uint32_t>(b.max));
        putLittleEndian(p, std::bit_cast<std::uint32_t>(b.mean));
    }
    return blob;
}

bool nightBinsOfBlob(const QByteArray& blob, int& firstBin, std::vector<NightBin>& bins)
{
    const auto size = std::size_t(blob.size());
    // The length test comes first because the unsigned subtraction would wrap below 4. Four bytes
    // alone give no bins, 36 give two, and 30 leave a remainder of 10 and are refused.
    if (size < 4 || (size - 4) % BinBytes != 0)
        return false;
    const char* p = blob.constData();
    firstBin = int(getLittleEndian(p));
    bins.resize((size - 4) / BinBytes);
    for (NightBin& b : bins) {
        b.count = getLittleEndian(p);
        b.min = std::bit_cast<float>(getLittleEndian(p));
        b.max = std::bit_cast<float>(getLittleEndian(p));
        b.mean = std::bit_cast<float>(getLittleEndian(p));
    }
    return true;
}

QByteArray hourglassBlob(const std::vector<float>& hourglass)
{
    QByteArray blob(qsizetype(hourglass.size() * 4), Qt::Uninitialized);
    char* p = blob.data();
    for (const float f : hourglass)
        putLittleEndian(p, std::bit_cast<std::uint32_t>(f));
    return blob;
}

bool hourglassOfBlob(const QByteArray& blob, std::vector<float>& hourglass)
{
    const auto size = std::size_t(blob.size());
    if (size % 4 != 0)
        return false;
    const char* p = blob.constData();
    hourglass.resize(size / 4);
    for (float& f : hourglass)
        f = std::bit_cast<float>(getLittleEndian(p));
    return true;
}

} // namespace kyrane
