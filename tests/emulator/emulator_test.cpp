#include "emulator.h"
#include "test_pty.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <thread>

using kyrane::EndDownload;
using kyrane::EndMonitoring;
using kyrane::testing::PtyPort;
using namespace kyrane::emu;

namespace {

// An emulator started on a fresh pty, and the test's own end of it.
struct PhotometerOnPty {
    explicit PhotometerOnPty(EmulatorOptions options = {})
        : emulator(std::move(options))
    {
        std::string error;
        started = emulator.start(&error);
        EXPECT_TRUE(started) << error;
        port = std::make_unique<PtyPort>(emulator.devicePath());
        EXPECT_TRUE(port->isOpen()) << emulator.devicePath();
    }
    std::string ask(std::string_view command, std::size_t replyLength)
    {
        port->send(command);
        return port->readExactly(replyLength);
    }
    Emulator emulator;
    bool started = false;
    std::unique_ptr<PtyPort> port;
};

struct TempDir {
    TempDir()
    {
        char name[] = "/tmp/kyrane-emu-test.XXXXXX";
        path = ::mkdtemp(name);
    }
    ~TempDir() { std::filesystem::remove_all(path); }
    std::filesystem::path path;
};

// Polls `condition` until it holds or the deadline passes.
bool eventually(const std::function<bool()>& condition, int timeoutMs = 5000)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

std::uint32_t get24(const std::string& s, std::size_t at)
{
    return static_cast<std::uint32_t>(static_cast<unsigned char>(s[at])) << 16 |
        static_cast<std::uint32_t>(static_cast<unsigned char>(s[at + 1])) << 8 |
        static_cast<unsigned char>(s[at + 2]);
}

bool hasEndRun(std::string_view bytes)
{
    return bytes.find(EndMonitoring) != std::string_view::npos ||
        bytes.find(EndDownload) != std::string_view::npos;
}

// The download stream that "$D%" must produce: 800-byte packets, each ended by 9A 9B 9C.
std::string packetStream(const std::string& image)
{
    std::string stream;
    for (std::size_t at = 0; at < image.size(); at += 800)
        stream += image.substr(at, 800) + EndDownload;
    return stream;
}

std::vector<std::string> splitAt(std::string_view stream, std::string_view end)
{
    std::vector<std::string> pieces;
    for (std::size_t at; (at = stream.find(end)) != std::string_view::npos;) {
        pieces.emplace_back(stream.substr(0, at));
        stream.remove_prefix(at + end.size());
    }
    pieces.emplace_back(stream);
    return pieces;
}

} // namespace

TEST(EmulatorCommands, AnswersTheHandshakeByteForByteWhateverSurroundsTheCommands)
{
    PhotometerOnPty p; // 3 sequences of 993 measures + 21 header records: 3000 records
    struct Case {
        std::string sent;
        std::string reply;
    };
    const Case cases[] = {
        { "$#%", "$#%" }, { "$I?%", "$I1704-0042%" }, { "$P?%", "$P170101@100000;03600;0003000%" },
        { "\r\nnoise$#%", "$#%" }, // noise before "$" is skipped
        { "$$I?%", "$I1704-0042%" }, // a second "$" restarts the command
    };
    for (const Case& c : cases)
        EXPECT_EQ(p.ask(c.sent, c.reply.size()), c.reply) << c.sent;

    // A command that arrives one byte at a time is the same command.
    for (char c : std::string("$P?%"))
        p.port->send(std::string(1, c));
    EXPECT_EQ(p.port->readExactly(30), "$P170101@100000;03600;0003000%");

    EXPECT_EQ(p.emulator.commands(),
        (std::vector<std::string> { "$#%", "$I?%", "$P?%", "$#%", "$I?%", "$P?%" }));
}

TEST(EmulatorCommands, StoresConfigurationAndIdentityWritesSilently)
{
    PhotometerOnPty p;
    p.port->send("$P170512@213000;07200%\r\n");
    p.port->send("$I1704-1234%");
    // The first bytes back answer the query: the writes themselves got no answer.
    EXPECT_EQ(p.ask("$P?%", 30), "$P170512@213000;07200;0003000%");
    EXPECT_EQ(p.ask("$I?%", 12), "$I1704-1234%");

    const kyrane::SequenceSettings s = p.emulator.stored();
    EXPECT_EQ(s.year, 2017);
    EXPECT_EQ(s.month, 5);
    EXPECT_EQ(s.day, 12);
    EXPECT_EQ(s.startSecondsOfDay, 21 * 3600 + 30 * 60);
    EXPECT_EQ(s.durationSeconds, 7200);
    EXPECT_EQ(p.emulator.identity(), "1234");

    // Stored as written, even a duration no program should send: its reply is echoed as is.
    p.port->send("$P991231@235959;86400%\r\n");
    EXPECT_EQ(p.ask("$P?%", 30), "$P991231@235959;86400;0003000%");
    EXPECT_EQ(p.emulator.stored().year, 2099);
    EXPECT_EQ(p.emulator.stored().durationSeconds, 86400);

    // A malformed configuration frame changes nothing.
    p.port->send("$P9912x1@235959;00001%");
    EXPECT_EQ(p.ask("$P?%", 30), "$P991231@235959;86400;0003000%");
}

TEST(EmulatorCommands, GarbledRepliesKeepTheirLengthAndNeverPassForAConnectionReply)
{
    EmulatorOptions o;
    o.garble = true;
    PhotometerOnPty p(o);
    for (int i = 0; i < 20; ++i) {
        const std::string reply = p.ask("$#%", 3);
        ASSERT_EQ(reply.size(), 3u);
        EXPECT_NE(reply, "$#%");
        EXPECT_EQ(reply.find('#'), std::string::npos) << reply;
    }
    EXPECT_EQ(p.ask("$I?%", 12).size(), 12u); // later answers still come
}

struct DownloadCase {
    const char* name;
    int sequences;
    int measures;
    bool split;
    bool pace;
};

class EmulatorDownload : public ::testing::TestWithParam<DownloadCase> { };

TEST_P(EmulatorDownload, SendsTheMemoryInWholePacketsThatRebuildItExactly)
{
    EmulatorOptions o;
    o.sequences = GetParam().sequences;
    o.measuresPerSequence = GetParam().measures;
    o.splitRandom = GetParam().split;
    o.pace = GetParam().pace;
    PhotometerOnPty p(o);
    const auto packetCount = static_cast<std::size_t>(p.emulator.recordCount() / 100);
    ASSERT_EQ(p.emulator.memory().size(), packetCount * 800);

    p.port->send("$D%");
    const std::string stream = p.port->readExactly(packetCount * (800 + 3), 60000);
    const std::vector<std::string> packets = splitAt(stream, EndDownload);
    ASSERT_EQ(packets.size(), packetCount + 1); // nothing after the last end
    std::string image;
    for (std::size_t i = 0; i < packetCount; ++i) {
        ASSERT_EQ(packets[i].size(), 800u) << "packet " << i;
        image += packets[i];
    }
    EXPECT_TRUE(packets.back().empty());
    EXPECT_TRUE(image == p.emulator.memory());

    // Nothing follows the last packet: the next bytes answer the next query.
    EXPECT_EQ(p.ask("$I?%", 12), "$I1704-0042%");
    // Counted once write() returns, which may be just after the reader got the bytes.
    EXPECT_TRUE(eventually([&] { return p.emulator.bytesSent() == stream.size() + 12; }))
        << p.emulator.bytesSent();
}

INSTANTIATE_TEST_SUITE_P(Writes, EmulatorDownload,
    ::testing::Values(DownloadCase { "Whole", 2, 100, false, false }, // 214 records: 3 packets
        DownloadCase { "SplitInRandomPieces", 2, 100, true, false },
        DownloadCase { "PacedAtLineRate", 2, 100, false, true },
        // 2 MB: far more than the pty holds, so the emulator must wait for room, losing nothing.
        DownloadCase { "LargerThanThePtyBuffer", 1, 249993, false, false }),
    [](const auto& testInfo) { return std::string(testInfo.param.name); });

// 9A 9B 9C are real light values in the memory: the image holds them, and the packets are the
// same 800-byte packets as ever, so a reader that cuts at the end bytes sees more pieces.
TEST(EmulatorDownloadFaults, EndBytesAreDataOfTheMemoryNotAddedToIt)
{
    EmulatorOptions o;
    o.sequences = 1;
    o.measuresPerSequence = 193; // 200 records: two packets
    o.endBytesInPackets = true;
    PhotometerOnPty p(o);
    const std::string memory = p.emulator.memory();
    ASSERT_EQ(memory.size(), 1600u);
    EXPECT_EQ(get24(memory, 20 * 8 + 5), 10132380u);
    EXPECT_EQ(memory.substr(99 * 8 + 5, 3), EndDownload); // the first packet ends with them
    EXPECT_EQ(memory.substr(150 * 8 + 6, 3), EndDownload); // across two records
    EXPECT_EQ(memory.substr(199 * 8 + 5, 3), EndDownload);

    p.port->send("$D%");
    const std::string stream = p.port->readExactly(2 * (800 + 3));
    EXPECT_EQ(stream, packetStream(memory));
    EXPECT_GT(splitAt(stream, EndDownload).size(), 3u); // cut early where they are data
    EXPECT_EQ(p.ask("$I?%", 12), "$I1704-0042%");
}

TEST(EmulatorMemory, ALoadedImageIsSentAsItIsItsLastPacketShort)
{
    TempDir dir;
    const auto file = dir.path / "memory.dat";
    std::string raw;
    for (int i = 0; i < 1000; ++i) // 125 records: a packet and a quarter
        raw += static_cast<char>(i * 7 % 0x90); // no end bytes
    std::ofstream(file, std::ios::binary) << raw;

    EmulatorOptions o;
    o.memoryFile = file.string();
    PhotometerOnPty p(o);
    EXPECT_EQ(p.emulator.memory(), raw);
    EXPECT_EQ(p.emulator.recordCount(), 125);
    EXPECT_EQ(p.ask("$P?%", 30), "$P170101@100000;03600;0000125%");
    p.port->send("$D%");
    EXPECT_EQ(p.port->readExactly(1000 + 6), packetStream(raw));

    EmulatorOptions missing;
    missing.memoryFile = (dir.path / "none.dat").string();
    Emulator absent(missing);
    std::string error;
    EXPECT_FALSE(absent.start(&error));
    EXPECT_NE(error.find("none.dat"), std::string::npos) << error;
}

// FC FD inside monitoring values: the bytes on the line are still 8-byte frames each ended by
// FC FD, so a reader cutting at FC FD sees short pieces.
TEST(EmulatorMonitoringFaults, EndBytesInTheStreamAreValuesOfWholeFrames)
{
    EmulatorOptions o;
    o.monitoringRate = 0;
    o.endBytesInStream = true;
    PhotometerOnPty p(o);
    p.port->send("$A%");
    const std::string stream = p.port->readExactly(400 * 10);
    int carrying = 0;
    for (std::size_t i = 0; i < 400; ++i) {
        ASSERT_EQ(stream.substr(i * 10 + 8, 2), EndMonitoring) << "frame " << i;
        if (stream.substr(i * 10, 8).find(EndMonitoring) != std::string::npos)
            ++carrying;
    }
    EXPECT_GE(carrying, 150);
}

TEST(EmulatorMemory, EraseAcknowledgesAndLeavesNothingToDownload)
{
    PhotometerOnPty p;
    EXPECT_EQ(p.ask("$E%", 4), "#OK%");
    EXPECT_EQ(p.emulator.recordCount(), 0);
    EXPECT_EQ(p.ask("$P?%", 30), "$P170101@100000;03600;0000000%");
    // An empty memory sends no packet: the answer to the next query comes first.
    p.port->send("$D%");
    EXPECT_EQ(p.ask("$I?%", 12), "$I1704-0042%");
}

// The switches that make the replies lie: a count with a letter in it, a packet after the
// memory, an erase refused, an erase acknowledged that keeps the memory.
TEST(EmulatorReplyFaults, EachSwitchChangesOnlyItsReply)
{
    {
        EmulatorOptions o;
        o.garbleRecordCount = true;
        PhotometerOnPty p(o);
        EXPECT_EQ(p.ask("$P?%", 30), "$P170101@100000;03600;000O000%");
    }
    {
        EmulatorOptions o;
        o.extraPackets = 1;
        PhotometerOnPty p(o);
        const std::string memory = p.emulator.memory();
        EXPECT_EQ(p.ask("$P?%", 30), "$P170101@100000;03600;0003000%");
        EXPECT_EQ(p.ask("$D%", memory.size() / 8 * 803 / 100 + 803),
            packetStream(memory) + std::string(800, '\xFF') + EndDownload);
    }
    for (const bool keeps : { false, true }) {
        EmulatorOptions o;
        o.eraseReply = keeps ? "#OK" : "#NO";
        o.eraseKeepsMemory = keeps;
        PhotometerOnPty p(o);
        EXPECT_EQ(p.ask("$E%", 4), keeps ? "#OK%" : "#NO%");
        EXPECT_EQ(p.emulator.recordCount(), 3000);
        EXPECT_EQ(p.ask("$P?%", 30), "$P170101@100000;03600;0003000%");
    }
}

struct GenerateCase {
    int sequences;
    int measures;
    std::uint32_t seed;
};

class GeneratedMemory : public ::testing::TestWithParam<GenerateCase> { };

// Walks the image the way the converter reads it and checks every generated field.
TEST_P(GeneratedMemory, HoldsWholePacketsOfReadableSequencesWithoutEndRuns)
{
    const auto [sequences, measures, seed] = GetParam();
    const std::string image = generateMemory(sequences, measures, seed, "0000042");
    ASSERT_EQ(image.size() % 800, 0u);
    EXPECT_FALSE(hasEndRun(image));
    EXPECT_EQ(image, generateMemory(sequences, measures, seed, "0000042")); // reproducible

    std::vector<std::size_t> measuresIn; // per sequence
    std::uint32_t previous = 0;
    for (std::size_t at = 0; at < image.size();) {
        ASSERT_GE(image.size() - at, 8u);
        if (get24(image, at + 1) == 0xBBBBBB) {
            ASSERT_LE(at + 56, image.size());
            const std::string h = image.substr(at, 56);
            EXPECT_EQ(h.substr(9, 7), "0000042");
            const std::string digits = h.substr(17, 6) + h.substr(25, 6) + h.substr(33, 7) +
                h.substr(41, 2) + h.substr(44, 4) + h[49] + h.substr(50, 5);
            EXPECT_EQ(digits.find_first_not_of("0123456789"), std::string::npos) << digits;
            const int month = std::stoi(h.substr(19, 2)), day = std::stoi(h.substr(21, 2));
            EXPECT_TRUE(month >= 1 && month <= 12 && day >= 1 && day <= 31) << h.substr(17, 6);
            const int hours = std::stoi(h.substr(25, 2)), minutes = std::stoi(h.substr(27, 2)),
                      seconds = std::stoi(h.substr(29, 2));
            ASSERT_TRUE(hours < 24 && minutes < 60 && seconds < 60);
            // The first stamp is the start time; one before it lets the check below run.
            previous =
                static_cast<std::uint32_t>((hours * 3600 + minutes * 60 + seconds) * 100) - 1;
            measuresIn.push_back(0);
            at += 56;
            continue;
        }
        ASSERT_FALSE(measuresIn.empty()) << "measure before any header at " << at;
        const std::uint32_t stamp = get24(image, at + 1);
        // One hundredth apart, except over a stamp whose bytes would form an end string.
        for (std::uint32_t skipped = previous + 1; skipped < stamp; ++skipped) {
            const std::string bytes = image.substr(at, 1) + char(skipped >> 16) +
                char(skipped >> 8 & 0xFF) + char(skipped & 0xFF);
            ASSERT_TRUE(hasEndRun(bytes) || skipped == 0xBBBBBB)
                << "stamp " << skipped << " missing at " << at;
        }
        ASSERT_GT(stamp, previous);
        previous = stamp;
        ++measuresIn.back();
        at += 8;
    }
    ASSERT_EQ(measuresIn.size(), static_cast<std::size_t>(sequences));
    const std::size_t records = image.size() / 8;
    const auto n = static_cast<std::size_t>(sequences), m = static_cast<std::size_t>(measures);
    for (std::size_t s = 0; s + 1 < measuresIn.size(); ++s)
        EXPECT_EQ(measuresIn[s], m);
    if (n > 0) { // the last sequence takes the measures that fill the last packet
        EXPECT_EQ(measuresIn.back(), records - n * 7 - (n - 1) * m);
    }
    EXPECT_LT(records - n * (7 + m), 100u);
}

INSTANTIATE_TEST_SUITE_P(Sizes, GeneratedMemory,
    ::testing::Values(GenerateCase { 0, 100, 1 }, GenerateCase { 1, 0, 1 },
        GenerateCase { 3, 993, 7 }, // exactly 3000 records: no padding measures
        GenerateCase { 4, 60000, 3 })); // long enough to cross stamps ending in FC FD

struct MonitoringCase {
    const char* name;
    double rate; // frames per second; 0 runs free
};

class EmulatorMonitoring : public ::testing::TestWithParam<MonitoringCase> { };

TEST_P(EmulatorMonitoring, StreamsWholeFramesWithRisingStampsUntilStopped)
{
    EmulatorOptions o;
    o.monitoringRate = GetParam().rate;
    PhotometerOnPty p(o);
    p.port->send("$A%");
    std::vector<std::string> frames;
    while (frames.size() < 60) {
        const std::string frame = p.port->readThrough(EndMonitoring);
        ASSERT_FALSE(frame.empty()) << "after " << frames.size() << " frames";
        frames.push_back(frame);
    }
    std::uint32_t previous = get24(frames[0], 1);
    for (std::size_t i = 0; i < frames.size(); ++i) {
        ASSERT_EQ(frames[i].size(), 10u) << "frame " << i; // 8 bytes, nothing cut early
        if (i > 0) {
            const std::uint32_t stamp = get24(frames[i], 1);
            EXPECT_GT(stamp, previous) << "frame " << i;
            previous = stamp;
        }
    }

    p.port->send("$S%");
    p.port->send("$I?%");
    const std::string tail = p.port->readThrough("$I1704-0042%");
    ASSERT_FALSE(tail.empty());
    // What was still on its way is whole frames, and perhaps one cut by the flush at stop.
    const auto before = splitAt(tail.substr(0, tail.size() - 12), EndMonitoring);
    for (std::size_t i = 0; i + 1 < before.size(); ++i)
        EXPECT_EQ(before[i].size(), 8u);
    EXPECT_LE(before.back().size(), 9u);
    // Stopped: the next answer follows the previous one with nothing in between.
    EXPECT_EQ(p.ask("$I?%", 12), "$I1704-0042%");
    EXPECT_GE(p.emulator.monitoringFramesSent(), frames.size() + before.size() - 1);
}

INSTANTIATE_TEST_SUITE_P(Rates, EmulatorMonitoring,
    ::testing::Values(MonitoringCase { "FreeRunning", 0 }, MonitoringCase { "At500Hz", 500 }),
    [](const auto& testInfo) { return std::string(testInfo.param.name); });

// Free running is not a burst: frames keep coming for as long as the reader takes them, far
// past what one top-up of the emulator's queue holds.
TEST(EmulatorFreeRunning, KeepsStreamingWholeFramesAsLongAsTheReaderTakesThem)
{
    EmulatorOptions o;
    o.monitoringRate = 0;
    PhotometerOnPty p(o);
    p.port->send("$A%");
    constexpr std::size_t Frames = 50000; // a hundred times the first top-up
    const std::string stream = p.port->readExactly(Frames * 10);
    ASSERT_EQ(stream.size(), Frames * 10)
        << "the stream stopped after " << stream.size() / 10 << " frames";
    std::uint32_t previous = get24(stream, 1);
    for (std::size_t i = 0; i < Frames; ++i) {
        ASSERT_EQ(stream.substr(i * 10 + 8, 2), EndMonitoring) << "frame " << i;
        if (i > 0) {
            const std::uint32_t stamp = get24(stream, i * 10 + 1);
            ASSERT_GT(stamp, previous) << "frame " << i;
            previous = stamp;
        }
    }
}

TEST(EmulatorPlug, UnplugHangsUpAndReplugServesANewPtyThroughTheLink)
{
    TempDir dir;
    EmulatorOptions o;
    o.linkPath = (dir.path / "ttyPHOTOMETER").string();
    PhotometerOnPty p(o);
    EXPECT_EQ(p.emulator.devicePath(), o.linkPath);
    EXPECT_EQ(std::filesystem::read_symlink(o.linkPath), p.emulator.ptyPath());
    EXPECT_EQ(p.ask("$#%", 3), "$#%");

    p.emulator.unplug();
    EXPECT_TRUE(p.port->awaitHangup());
    EXPECT_FALSE(p.emulator.plugged());

    std::string error;
    ASSERT_TRUE(p.emulator.replug(&error)) << error;
    EXPECT_TRUE(p.emulator.plugged());
    EXPECT_EQ(std::filesystem::read_symlink(o.linkPath), p.emulator.ptyPath());
    PtyPort again(o.linkPath);
    ASSERT_TRUE(again.isOpen());
    again.send("$#%");
    EXPECT_EQ(again.readExactly(3), "$#%");

    p.emulator.stop();
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(o.linkPath)));
}

TEST(EmulatorPlug, ThePortStaysUsableWhenTheProgramClosesAndReopensIt)
{
    PhotometerOnPty p;
    EXPECT_EQ(p.ask("$#%", 3), "$#%");
    p.port.reset(); // the program closes its port after "$S%" and opens it again
    p.port = std::make_unique<PtyPort>(p.emulator.devicePath());
    EXPECT_EQ(p.ask("$I?%", 12), "$I1704-0042%");
}

TEST(EmulatorPlug, UnplugAfterBytesCutsADownloadThereThenReplugsWhole)
{
    EmulatorOptions o;
    o.sequences = 1;
    o.measuresPerSequence = 193;
    o.unplugAfterBytes = 1000;
    PhotometerOnPty p(o);

    p.port->send("$D%");
    EXPECT_TRUE(p.port->awaitHangup());
    EXPECT_EQ(p.port->received, packetStream(p.emulator.memory()).substr(0, 1000));
    EXPECT_EQ(p.emulator.bytesSent(), 1000u);
    // The emulator finds itself unplugged without being asked.
    EXPECT_TRUE(eventually([&] { return !p.emulator.plugged(); }));

    ASSERT_TRUE(p.emulator.replug());
    PtyPort again(p.emulator.devicePath());
    again.send("$D%");
    EXPECT_EQ(again.readExactly(2 * 803), packetStream(p.emulator.memory())); // once only
}
