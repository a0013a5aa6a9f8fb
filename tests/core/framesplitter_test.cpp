#include "framesplitter.h"
#include "protocol.h"

#include <gtest/gtest.h>

#include <deque>
#include <random>
#include <string>
#include <vector>

using kyrane::FrameSplitter;

namespace {

// Every frame the splitter hands out right now.
std::vector<std::string> drain(FrameSplitter& s)
{
    std::vector<std::string> frames;
    std::string frame;
    while (s.next(frame))
        frames.push_back(frame);
    EXPECT_TRUE(frame.empty()); // `next` empties the frame when none is left
    return frames;
}

using Frames = std::vector<std::string>;

struct ChunkCase {
    const char* name;
    std::string end;
    std::vector<std::string> chunks;
    Frames frames; // all frames after the last chunk
    std::size_t buffered; // bytes of an unfinished frame left behind
};

} // namespace

TEST(FrameSplitter, CutsChunksIntoFrames)
{
    using namespace std::string_literals;
    const std::string FC = kyrane::EndMonitoring;
    const std::string DL = kyrane::EndDownload;
    const ChunkCase cases[] = {
        { "two frames in one chunk", "%", { "$#%#OK%" }, { "$#", "#OK" }, 0 },
        { "frame split over chunks", "%", { "$I17", "04-00", "03%" }, { "$I1704-0003" }, 0 },
        { "trailing partial frame", "%", { "ab%cd" }, { "ab" }, 2 },
        { "empty frames", "%", { "%%a%%" }, { "", "", "a", "" }, 0 },
        { "two-byte end split between chunks", FC, { "\x01\x02\xFC", "\xFD\x03" }, { "\x01\x02" },
            1 },
        { "three-byte end split 1+2", DL, { "abc\x9A", "\x9B\x9C" }, { "abc" }, 0 },
        { "three-byte end split 2+1", DL, { "abc\x9A\x9B", "\x9C" }, { "abc" }, 0 },
        { "three-byte end split byte by byte", DL, { "x", "\x9A", "\x9B", "\x9C", "y" }, { "x" },
            1 },
        { "lone FC and FD are data", FC, { "\xFC\x01\xFD\xFD\xFC\xFC\xFD" },
            { "\xFC\x01\xFD\xFD\xFC" }, 0 },
        { "lone 9A and partial ends are data", DL,
            { "\x9A"
              "a\x9A\x9B"
              "b\x9B\x9C\x9A\x9A\x9B\x9C" },
            { "\x9A"
              "a\x9A\x9B"
              "b\x9B\x9C\x9A" },
            0 },
        { "partial end then a restart of it across chunks", DL, { "q\x9A\x9B", "\x9A\x9B\x9C" },
            { "q\x9A\x9B" }, 0 },
        { "zero bytes are data", FC, { "\0\0\0"s, "\0\xFC\xFD"s }, { "\0\0\0\0"s }, 0 },
        { "no end string yet", DL, { "abc", "\x9A\x9B" }, {}, 5 },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FrameSplitter s;
        s.setEndString(c.end);
        for (const auto& chunk : c.chunks)
            s.append(chunk);
        EXPECT_EQ(s.hasFrame(), !c.frames.empty());
        EXPECT_EQ(drain(s), c.frames);
        EXPECT_FALSE(s.hasFrame());
        EXPECT_EQ(s.buffered(), c.buffered);
    }
}

TEST(FrameSplitter, FramesComeOutBetweenChunksInOrder)
{
    // The serial port reads one frame after each arrival; a partial frame yields nothing yet.
    FrameSplitter s;
    s.setEndString(kyrane::EndDownload);
    std::string frame = "stale";
    s.append("pack");
    EXPECT_FALSE(s.next(frame));
    EXPECT_TRUE(frame.empty());
    s.append("et1\x9A\x9B\x9Cpacket2\x9A");
    ASSERT_TRUE(s.next(frame));
    EXPECT_EQ(frame, "packet1");
    EXPECT_FALSE(s.next(frame));
    s.append("\x9B\x9C");
    ASSERT_TRUE(s.next(frame));
    EXPECT_EQ(frame, "packet2");
    EXPECT_EQ(s.buffered(), 0u);
}

TEST(FrameSplitter, NewEndStringAppliesToBufferedBytes)
{
    FrameSplitter s;
    s.setEndString("%");
    // Monitoring bytes arrive before the switch; they were already searched for "%".
    s.append(std::string("\x00\x00\x8C\xA0\x00\x00\x12\x34\xFC\xFD"
                         "ab",
        12));
    EXPECT_FALSE(s.hasFrame());
    s.setEndString(kyrane::EndMonitoring);
    EXPECT_EQ(s.endString(), kyrane::EndMonitoring);
    EXPECT_EQ(drain(s), Frames { std::string("\x00\x00\x8C\xA0\x00\x00\x12\x34", 8) });
    EXPECT_EQ(s.buffered(), 2u);

    // Back to "%": the kept "ab" is the start of the next reply, and a FC FD now is data.
    s.setEndString("%");
    s.append("c\xFC\xFD%");
    EXPECT_EQ(drain(s), Frames { "abc\xFC\xFD" });

    // A switch while a complete frame of the old end string is waiting re-cuts it.
    s.append("x%y\x9A\x9B\x9Cz");
    ASSERT_TRUE(s.hasFrame());
    s.setEndString(kyrane::EndDownload);
    EXPECT_EQ(drain(s), Frames { "x%y" });
    EXPECT_EQ(s.buffered(), 1u);
}

TEST(FrameSplitter, ClearDiscardsUnfinishedFrame)
{
    FrameSplitter s;
    s.setEndString(kyrane::EndDownload);
    s.append("half a packet\x9A\x9B");
    s.clear();
    EXPECT_EQ(s.buffered(), 0u);
    EXPECT_EQ(s.endString(), kyrane::EndDownload);
    // The dropped 9A 9B must not combine with a following 9C.
    s.append("\x9C"
             "next\x9A\x9B\x9C");
    EXPECT_EQ(drain(s),
        Frames { "\x9C"
                 "next" });
}

TEST(FrameSplitter, EmptyEndStringMakesEachAppendAFrame)
{
    FrameSplitter s;
    s.setEndString("%");
    s.append("left");
    s.setEndString("");
    s.append("one");
    s.append("");
    s.append("two");
    EXPECT_EQ(drain(s), (Frames { "left", "one", "two" }));
    s.append("a%b");
    s.setEndString("%");
    EXPECT_EQ(drain(s), Frames { "a" });
    EXPECT_EQ(s.buffered(), 1u);
}

namespace {

// The framing rule written the obvious way: search the whole buffer from its start every time.
class NaiveSplitter {
public:
    void setEndString(const std::string& end)
    {
        if (end.empty() && !m_end.empty() && !m_buf.empty()) {
            m_raw.push_back(m_buf);
            m_buf.clear();
        }
        if (!end.empty() && m_end.empty()) {
            for (const auto& r : m_raw)
                m_buf += r;
            m_raw.clear();
        }
        m_end = end;
    }
    void append(const std::string& bytes)
    {
        if (m_end.empty()) {
            if (!bytes.empty())
                m_raw.push_back(bytes);
        } else {
            m_buf += bytes;
        }
    }
    bool next(std::string& frame)
    {
        frame.clear();
        if (m_end.empty()) {
            if (m_raw.empty())
                return false;
            frame = m_raw.front();
            m_raw.pop_front();
            return true;
        }
        const auto pos = m_buf.find(m_end);
        if (pos == std::string::npos)
            return false;
        frame = m_buf.substr(0, pos);
        m_buf.erase(0, pos + m_end.size());
        return true;
    }
    void clear()
    {
        m_buf.clear();
        m_raw.clear();
    }

private:
    std::string m_end;
    std::string m_buf;
    std::deque<std::string> m_raw;
};

} // namespace

TEST(FrameSplitter, MatchesNaiveSplitterOverRandomChunkings)
{
    // Streams rich in end-string bytes, fed in random chunk sizes, with end-string switches,
    // idle `hasFrame` polls and reads at random points; long enough to pass the compaction.
    const std::string ends[] = { "%", kyrane::EndMonitoring, kyrane::EndDownload, "\x9A\x9A" };
    const char alphabet[] = { '%', '\xFC', '\xFD', '\x9A', '\x9B', '\x9C', 'a', '\0' };
    std::mt19937 rng(20240611);
    for (int round = 0; round < 60; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        FrameSplitter s;
        NaiveSplitter ref;
        std::size_t outstanding = 0;
        for (int step = 0; step < 400; ++step) {
            const unsigned action = rng() % 100;
            if (action < 3) {
                const std::string& end = (rng() % 8 == 0) ? std::string() : ends[rng() % 4];
                s.setEndString(end);
                ref.setEndString(end);
            } else if (action < 4) {
                s.clear();
                ref.clear();
                outstanding = 0;
            } else if (action < 70) {
                std::string chunk(rng() % (rng() % 4 == 0 ? 900 : 7), '\0');
                for (auto& c : chunk)
                    c = alphabet[rng() % sizeof alphabet];
                s.append(chunk);
                ref.append(chunk);
                outstanding += chunk.size();
                if (rng() % 2)
                    (void)s.hasFrame(); // moves the remembered search position
            } else {
                std::string got, want;
                const bool has = s.hasFrame();
                const bool gotOne = s.next(got);
                const bool wantOne = ref.next(want);
                ASSERT_EQ(has, wantOne);
                ASSERT_EQ(gotOne, wantOne);
                ASSERT_EQ(got, want);
                if (gotOne)
                    outstanding -= got.size() + (s.endString().size());
                ASSERT_EQ(s.buffered(), outstanding);
            }
        }
        std::string got, want;
        while (ref.next(want)) {
            ASSERT_TRUE(s.next(got));
            ASSERT_EQ(got, want);
        }
        ASSERT_FALSE(s.next(got));
    }
}

TEST(FrameSplitter, SplitsAFullMemoryImageStream)
{
    // A 20,000,000-byte download: 800-byte packets (with stray 9A / 9A 9B inside) arriving in
    // 300-byte chunks, read after every chunk as the serial port does.
    constexpr std::size_t packetSize = 800;
    constexpr std::size_t packets = 25'000;
    std::string packet(packetSize, 'r');
    packet[10] = '\x9A';
    packet[400] = '\x9A';
    packet[401] = '\x9B';
    packet[packetSize - 1] = '\x9A'; // directly before the end string
    std::string stream;
    stream.reserve(packets * (packetSize + 3));
    for (std::size_t i = 0; i < packets; ++i) {
        packet[0] = static_cast<char>(i % 251);
        stream += packet;
        stream += kyrane::EndDownload;
    }
    FrameSplitter s;
    s.setEndString(kyrane::EndDownload);
    std::size_t count = 0;
    std::size_t maxBuffered = 0;
    std::string frame;
    for (std::size_t at = 0; at < stream.size(); at += 300) {
        s.append(std::string_view(stream).substr(at, 300));
        maxBuffered = std::max(maxBuffered, s.buffered());
        while (s.next(frame)) {
            packet[0] = static_cast<char>(count % 251);
            ASSERT_EQ(frame, packet) << "packet " << count;
            ++count;
        }
    }
    EXPECT_EQ(count, packets);
    EXPECT_EQ(s.buffered(), 0u);
    EXPECT_LT(maxBuffered, packetSize + 300 + 3);
}
