// The photometer model without its line: bytes in, commands out, answers as the line would send
// them.

#include "photometer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace kyrane;
using namespace kyrane::emu;

namespace {

// Each case gathers the commands from all its receive() calls into one list, so a command split
// over several pieces has to survive inside the model from one call to the next.
TEST(PhotometerInput, CommandsAreCutFromAnyPiecesAndNoiseIsSkipped)
{
    using Commands = std::vector<std::string>;
    const struct {
        const char* name;
        std::vector<std::string> pieces;
        Commands commands;
    } cases[] = {
        { "one piece", { "$#%$I?%" }, { "$#%", "$I?%" } },
        { "byte by byte", { "$", "P", "?", "%" }, { "$P?%" } },
        { "CR LF and noise between", { "x$A%\r\n", "zz$S%" }, { "$A%", "$S%" } },
        { "a new $ restarts", { "$I?$P?%" }, { "$P?%" } },
        { "a run too long is noise", { "$" + std::string(80, '1') + "%$Q%" }, { "$Q%" } },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh model for each case: an unfinished command left by one case could otherwise join
        // the bytes of the next.
        Photometer p(EmulatorOptions {});
        Commands got;
        for (const std::string& piece : c.pieces)
            for (std::string& command : p.receive(piece))
                got.push_back(std::move(command));
        EXPECT_EQ(got, c.commands);
    }
}

TEST(PhotometerAnswers, HandshakeWritesAndStreamAsTheLineSendsThem)
{
    EmulatorOptions o;
    o.identity = "0007";
    o.sequences = 1;
    o.measuresPerSequence = 93; // 7 header records + 93: one packet
    Photometer p(o);

    const Answer connect = p.handle("$#%");
    EXPECT_TRUE(connect.quiesce);
    EXPECT_EQ(connect.reply, "$#%");
    EXPECT_EQ(p.handle("$I?%").reply, "$I1704-0007%");
    // The count field is in records, not bytes: 7 + 93 = 100, written with seven digits.
    EXPECT_EQ(p.handle("$P?%").reply, "$P170101@100000;03600;0000100%");

    // Writes are stored without an answer and read back.
    EXPECT_TRUE(p.handle("$P180203@090507;01800%").reply.empty());
    EXPECT_TRUE(p.handle("$I1704-0123%").reply.empty());
    EXPECT_EQ(p.handle("$I?%").reply, "$I1704-0123%");
    // The write carried only date, time and duration, so the record count after them must still be
    // 0000100.
    EXPECT_EQ(p.handle("$P?%").reply, "$P180203@090507;01800;0000100%");
    EXPECT_EQ(p.stored().durationSeconds, 1800);

    // Monitoring: started once, frames of 8 bytes and FC FD, stopped by "$S%".
    EXPECT_TRUE(p.handle("$A%").startMonitoring);
    // The answer only asks for the stream; its caller starts it, as done here, before frames are
    // taken.
    p.startMonitoring(100);
    EXPECT_FALSE(p.handle("$A%").startMonitoring); // already running
    const std::string frame = p.nextFrame();
    ASSERT_EQ(frame.size(), 10u);
    EXPECT_EQ(frame.substr(8), EndMonitoring);
    EXPECT_EQ(p.framesMade(), 1u);
    EXPECT_TRUE(p.handle("$S%").quiesce);
    EXPECT_FALSE(p.monitoring());

    // The download is the memory in packets; erase empties it.
    const Answer download = p.handle("$D%");
    EXPECT_TRUE(download.download);
    // 100 records of 8 bytes make 800 bytes, exactly one packet, so packet 0 below is the whole
    // image plus its three end bytes.
    const std::string memory = *p.memory();
    ASSERT_EQ(memory.size(), PacketBytes);
    EXPECT_EQ(Photometer::packet(memory, 0), memory + EndDownload);
    EXPECT_EQ(p.handle("$E%").reply, "#OK%");
    EXPECT_TRUE(p.memory()->empty());
    EXPECT_EQ(p.handle("$P?%").reply, "$P180203@090507;01800;0000000%");
}

TEST(PhotometerAnswers, ASilentPhotometerAnswersNothingAndGarbleKeepsTheLength)
{
    EmulatorOptions silent;
    silent.silent = true;
    Photometer quiet(silent);
    EXPECT_TRUE(quiet.handle("$I?%").reply.empty());
    EXPECT_TRUE(quiet.lastReply().empty());

    // A new model with default options, garbled through the setter rather than through the
    // options.
    Photometer noisy(EmulatorOptions {});
    noisy.setGarble(true);
    const std::string reply = noisy.handle("$#%").reply;
    EXPECT_EQ(reply.size(), 3u);
    // Stricter than being different from "$#%": with no '#' left, a reader searching for that one
    // character cannot take the reply for a connection.
    EXPECT_EQ(reply.find('#'), std::string::npos);
    EXPECT_EQ(noisy.lastReply(), reply);
}

} // namespace
