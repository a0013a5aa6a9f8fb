// The frame splitter fed a byte stream in random chunks, checked frame by frame against a
// deliberately simple splitter that searches its whole pending buffer every time.
//
// Input layout: 11 control bytes, then the stream.
//   [0]     end string at the start: 0 "%", 1 FC FD, 2 9A 9B 9C, 3 bytes [7..9] (1 to 3 of them,
//           so that self-overlapping ends like "aa" occur), 4 empty (raw mode); the value / 5
//           gives the length of the custom end
//   [1]     end string after the switch, chosen the same way
//   [2..3]  stream offset of the switch (big-endian, taken modulo the stream length + 1)
//   [4]     largest chunk: 1 + [4] % 64, or 1024 when [4] >= 192
//   [5]     seed of the chunk sizes and of when frames are taken
//   [6]     how many times the data is repeated (1 to 16), to reach long buffers
//   [7..9]  bytes of the custom end string
//   [10]    bit 0: clear() is called now and then; bits 1-2: how frames are taken after the
//           appends: 0 at random (none, one or all), 1 one after every second append (the
//           backlog grows, so the buffer compacts with frames still waiting), 2 all of them
//           after every 16th append only

#include "check.h"
#include "framesplitter.h"
#include "protocol.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>

namespace {

constexpr std::size_t ControlSize = 11;
constexpr std::size_t MaxStream = 16384;

// The reference: what is pending is searched from its start at every question.
class NaiveSplitter {
public:
    void setEndString(const std::string& end)
    {
        if (end == m_end)
            return;
        if (m_end.empty()) {
            // Leaving raw mode: the undelivered appends become plain buffered bytes.
            std::string joined;
            for (const auto& frame : m_raw)
                joined += frame;
            m_raw.clear();
            m_rawBytes = 0;
            m_pending = joined + m_pending.substr(m_pos);
            m_pos = 0;
        } else if (end.empty()) {
            // Entering raw mode: whatever waits is one frame.
            if (m_pos < m_pending.size()) {
                m_raw.push_back(m_pending.substr(m_pos));
                m_rawBytes += m_raw.back().size();
            }
            m_pending.clear();
            m_pos = 0;
        }
        m_end = end;
    }

    void append(std::string_view bytes)
    {
        if (m_end.empty()) {
            if (!bytes.empty()) {
                m_raw.emplace_back(bytes);
                m_rawBytes += bytes.size();
            }
        } else {
            m_pending.append(bytes);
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
            m_rawBytes -= frame.size();
            return true;
        }
        const std::size_t at = m_pending.find(m_end, m_pos);
        if (at == std::string::npos)
            return false;
        frame = m_pending.substr(m_pos, at - m_pos);
        m_pos = at + m_end.size();
        return true;
    }

    bool hasFrame() const
    {
        if (m_end.empty())
            return !m_raw.empty();
        return m_pending.find(m_end, m_pos) != std::string::npos;
    }

    std::size_t buffered() const { return m_pending.size() - m_pos + m_rawBytes; }

    void clear()
    {
        m_pending.clear();
        m_pos = 0;
        m_raw.clear();
        m_rawBytes = 0;
    }

private:
    std::string m_end;
    std::string m_pending;
    std::size_t m_pos = 0;
    std::deque<std::string> m_raw; // raw mode: the appends not yet taken
    std::size_t m_rawBytes = 0;
};

std::string endFor(std::uint8_t choice, const std::uint8_t* custom)
{
    switch (choice % 5) {
    case 0:
        return kyrane::EndReply;
    case 1:
        return kyrane::EndMonitoring;
    case 2:
        return kyrane::EndDownload;
    case 3:
        return std::string(reinterpret_cast<const char*>(custom), 1 + choice / 5 % 3);
    default:
        return {};
    }
}

struct Rng {
    std::uint32_t state;
    std::uint32_t next()
    {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        return state;
    }
};

class Checker {
public:
    void setEndString(const std::string& end)
    {
        m_real.setEndString(end);
        m_naive.setEndString(end);
        compareState();
    }

    void append(std::string_view bytes)
    {
        m_real.append(bytes);
        m_naive.append(bytes);
        compareState();
    }

    void clear()
    {
        m_real.clear();
        m_naive.clear();
        compareState();
    }

    // Takes up to `count` frames from both and compares them.
    void take(std::size_t count)
    {
        std::string real;
        std::string naive;
        for (std::size_t i = 0; i < count; ++i) {
            const bool gotReal = m_real.next(real);
            const bool gotNaive = m_naive.next(naive);
            if (gotReal != gotNaive || real != naive) {
                std::fprintf(stderr, "frame %zu: splitter %s, reference %s\n", m_frames,
                    gotReal ? "gave one" : "gave none", gotNaive ? "gave one" : "gave none");
                fuzz::dump("end string", m_real.endString());
                fuzz::dump("splitter frame", real);
                fuzz::dump("reference frame", naive);
                std::abort();
            }
            if (!gotReal) {
                FUZZ_CHECK(real.empty());
                break;
            }
            ++m_frames;
            compareState();
        }
    }

private:
    void compareState()
    {
        FUZZ_CHECK(m_real.hasFrame() == m_naive.hasFrame());
        FUZZ_CHECK(m_real.buffered() == m_naive.buffered());
    }

    kyrane::FrameSplitter m_real;
    NaiveSplitter m_naive;
    std::size_t m_frames = 0;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::uint8_t control[ControlSize] = {};
    for (std::size_t i = 0; i < ControlSize && i < size; ++i)
        control[i] = data[i];
    const std::string_view body = size > ControlSize
        ? std::string_view(reinterpret_cast<const char*>(data) + ControlSize, size - ControlSize)
        : std::string_view();

    std::string stream;
    const int repeat = 1 + control[6] % 16;
    for (int i = 0; i < repeat && stream.size() + body.size() <= MaxStream; ++i)
        stream.append(body);

    const std::string firstEnd = endFor(control[0], control + 7);
    const std::string secondEnd = endFor(control[1], control + 7);
    const std::size_t switchAt =
        (std::size_t { control[2] } << 8 | control[3]) % (stream.size() + 1);
    const std::size_t maxChunk = control[4] >= 192 ? 1024 : 1 + control[4] % 64;
    Rng rng { 0x9E3779B9u ^ (std::uint32_t { control[5] } * 0x01000193u) };
    if (rng.state == 0)
        rng.state = 1; // xorshift stays at zero
    const bool clears = (control[10] & 1) != 0;
    const int taking = control[10] >> 1 & 3;

    Checker checker;
    checker.setEndString(firstEnd);
    bool switched = false;
    std::size_t pos = 0;
    std::size_t appends = 0;
    while (pos < stream.size() || !switched) {
        if (!switched && pos == switchAt) {
            checker.setEndString(secondEnd);
            switched = true;
            continue;
        }
        std::size_t chunk = rng.next() % (maxChunk + 1); // empty appends included
        chunk = std::min(chunk, stream.size() - pos);
        if (!switched)
            chunk = std::min(chunk, switchAt - pos); // the switch falls between two chunks
        checker.append(std::string_view(stream).substr(pos, chunk));
        pos += chunk;

        const std::uint32_t r = rng.next();
        if (clears && r % 97 == 0)
            checker.clear();
        ++appends;
        if (taking == 1)
            checker.take(appends % 2); // slower than the appends come
        else if (taking == 2)
            checker.take(appends % 16 == 0 ? stream.size() + 1 : 0);
        else if (r % 4 == 1)
            checker.take(1);
        else if (r % 4 >= 2)
            checker.take(stream.size() + 1); // all of them
        // r % 4 == 0: frames pile up
    }
    checker.take(stream.size() + 1);
    return 0;
}
