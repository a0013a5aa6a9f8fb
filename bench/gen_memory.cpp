// kyrane-bench-memory OUT.dat SEQUENCES BYTES [SEED]: writes a generated memory image of exactly
// BYTES bytes (a multiple of 800, one download packet) holding SEQUENCES sequences, each a header
// record and as many measures as share the image evenly (the last takes the rest).

#include "emulator.h"

#include <charconv>
#include <cstdio>
#include <string>
#include <string_view>

namespace {

constexpr long long RecordBytes = 8;
constexpr long long HeaderRecords = 7; // a 56-byte header takes the room of 7 measure records
constexpr long long PacketBytes = 800;

bool parse(std::string_view text, long long& value)
{
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, 10);
    return ec == std::errc() && end == text.data() + text.size() && value >= 0;
}

} // namespace

int main(int argc, char** argv)
{
    long long sequences = 0, bytes = 0, seed = 1;
    if ((argc != 4 && argc != 5) || !parse(argv[2], sequences) || !parse(argv[3], bytes) ||
        (argc == 5 && !parse(argv[4], seed)) || sequences < 1 || bytes % PacketBytes != 0) {
        std::fputs("usage: kyrane-bench-memory OUT.dat SEQUENCES BYTES [SEED]\n"
                   "BYTES must be a multiple of 800.\n",
            stderr);
        return 2;
    }
    const long long records = bytes / RecordBytes;
    const long long measures = records / sequences - HeaderRecords;
    if (measures < 0) {
        std::fputs("kyrane-bench-memory: too many sequences for the size\n", stderr);
        return 2;
    }
    // generateMemory pads the last sequence up to whole packets: with these counts it lands on
    // exactly `records` records.
    const std::string image = kyrane::emu::generateMemory(
        static_cast<int>(sequences), static_cast<int>(measures), static_cast<std::uint32_t>(seed));
    if (static_cast<long long>(image.size()) != bytes) {
        std::fprintf(
            stderr, "kyrane-bench-memory: generated %zu bytes, not %lld\n", image.size(), bytes);
        return 1;
    }
    std::FILE* out = std::fopen(argv[1], "wb");
    if (!out || std::fwrite(image.data(), 1, image.size(), out) != image.size() ||
        std::fclose(out) != 0) {
        std::perror(argv[1]);
        return 1;
    }
    std::printf("%s: %lld bytes, %lld sequences of %lld measures (the last %lld)\n", argv[1], bytes,
        sequences, measures, records - sequences * (measures + HeaderRecords) + measures);
    return 0;
}
