#pragma once
// The emulated photometer itself, without its line: its memory, identity, stored sequence and
// monitoring stream, command by command. No I/O, no threads and no clock: the line (Emulator)
// feeds it the bytes it receives and sends what it answers.

#include "protocol.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace kyrane::emu {

/// How the emulated photometer behaves.
struct EmulatorOptions {
    std::string identity = "0042"; // 4 characters, sent at positions 8..11 of "$I1704-nnnn"
    SequenceSettings stored; // the sequence the photometer holds ("$P?%" gives it back)
    int sequences = 3; // generated sequences in memory (when memoryFile is empty)
    int measuresPerSequence = 993; // measures per generated sequence
    std::string memoryFile; // a raw .dat to hold instead of generated sequences
    // Nights of a season to hold instead of generated sequences (0: none), ending with the
    // evening of lastNight (days since 1970-01-01), one measure every nightEvery seconds.
    int nights = 0;
    std::int64_t lastNight = 0;
    double nightEvery = 60;
    double monitoringRate = 50.0; // monitoring frames per second; 0 = as fast as possible
    // A steady light value in every monitoring frame (-1: a slow swing with a little noise).
    std::int64_t steadyLight = -1;
    std::uint32_t seed = 1; // random generator seed (memory content, split sizes)
    // Misbehaviour
    bool silent = false; // answer nothing at all
    bool garble = false; // every reply replaced by bytes of the same length
    bool splitRandom = false; // every write cut into random pieces of 1..7 bytes
    // 9A 9B 9C as data in the memory (light values of 10,132,380 in the first packet, at its
    // end, across two records, in the last record): the image itself holds them.
    bool endBytesInPackets = false;
    // FC FD as data in three of every four monitoring frames' values.
    bool endBytesInStream = false;
    // Records the parameters reply announces; -1: those of the memory. Another count makes a
    // download end short (more announced) or long (fewer announced).
    std::int32_t reportedRecords = -1;
    // The record count of the parameters reply with a letter O in place of a zero ("000O000").
    bool garbleRecordCount = false;
    // Whole packets of erased memory (FF bytes) sent after the memory on "$D%", beyond the count.
    int extraPackets = 0;
    // The answer to "$E%"; any other than "#OK" ("#NO") refuses: the memory stays.
    std::string eraseReply = std::string(EraseAcknowledgement);
    bool eraseKeepsMemory = false; // acknowledge "$E%" but keep every record
    bool pace = false; // send no faster than 230400 bit/s (23,040 bytes/s)
    std::int64_t unplugAfterBytes = -1; // hang up after sending this many bytes (-1: never)
    std::string linkPath; // a symbolic link kept pointing at the current pty
};

/// What the photometer does after a command, for its line to carry out in this order.
struct Answer {
    bool quiesce = false; // what was not sent yet is dropped (a new session, a stopped stream)
    std::string reply; // bytes to send (garbled while garbling), empty for none
    bool startMonitoring = false; // the stream starts: call startMonitoring() with the clock
    bool download = false; // the memory image goes out in packets (see packet()), then
                           // extraPackets packets of erased memory
};

/// The photometer behind the emulator's line: one command in, its answer out.
class Photometer {
public:
    explicit Photometer(EmulatorOptions options);

    const EmulatorOptions& options() const { return m_opt; }

    /// Takes bytes received from the line; returns the commands ("$...%") they complete, in
    /// order. Bytes outside "$...%" (the CR LF after a configuration frame, noise) are skipped,
    /// a "$" starts a new command and a run too long for any command is dropped.
    std::vector<std::string> receive(std::string_view bytes);
    /// Forgets a command half received (a new line).
    void clearInput() { m_command.clear(); }
    /// Carries out one complete command.
    Answer handle(const std::string& command);

    /// Starts the stream at `stamp`, the photometer's clock in hundredths of a second since
    /// midnight UT.
    void startMonitoring(std::uint32_t stamp);
    void stopMonitoring() { m_monitoring = false; }
    bool monitoring() const { return m_monitoring; }
    /// The next monitoring frame: 8 bytes (stamp and light value) and FC FD.
    std::string nextFrame();
    /// Frames made since the stream started (lost ones included).
    std::uint64_t framesMade() const { return m_frames; }
    /// The frames up to `frames` are lost (nobody read them, or a download was going out).
    void skipFramesTo(std::uint64_t frames) { m_frames = frames; }

    /// Packet `offset / PacketBytes` of `image`: 800 bytes, or what is left, and 9A 9B 9C.
    static std::string packet(const std::string& image, std::size_t offset);
    /// A packet of erased memory (FF bytes) and 9A 9B 9C.
    static std::string erasedPacket();

    /// Holds `image` (a raw .dat) instead of the generated memory; it is sent as it is.
    void loadMemory(std::string image);
    std::shared_ptr<const std::string> memory() const { return m_memory; }
    SequenceSettings stored() const { return m_stored; }
    const std::string& identity() const { return m_identity; }
    /// The last reply, exactly as it goes out (garbled or not); empty before any.
    const std::string& lastReply() const { return m_lastReply; }
    /// Garbles the replies from now on (or stops); may be called from any thread.
    void setGarble(bool on) { m_garbling = on; }

private:
    std::string reply(std::string text);

    const EmulatorOptions m_opt;
    std::shared_ptr<const std::string> m_memory;
    SequenceSettings m_stored;
    std::string m_storedFields; // "YYMMDD@hhmmss;ddddd" exactly as last written
    std::string m_identity;
    std::string m_lastReply;
    std::atomic<bool> m_garbling;
    std::mt19937 m_rng;
    std::uniform_real_distribution<double> m_noise { -1.0, 1.0 };
    std::string m_command; // the "$..." being received; empty while waiting for a "$"
    bool m_monitoring = false;
    std::uint64_t m_frames = 0; // frames made since the stream started
    std::uint32_t m_stamp = 0; // hundredths of a second, 24-bit
};

/// True when a 24-bit field's bytes would hold an end string (FC FD, 9A 9B 9C) inside the data.
bool holdsEndRun(std::uint32_t value);

/// The 7-character identity of a sequence header: the last 7 characters, zero-padded in front.
std::string headerIdentity(const std::string& identity);

/// The 56-byte sequence header record as the photometer writes it: BB BB BB, the identity
/// (7 characters), the start date and time (UT) and the position without sign, `latitude` as
/// "ddmm" + 5 decimals of the minute, `longitude` as "dddmm" + 5 decimals.
std::string sequenceHeader(const std::string& identity, int year, int month, int day,
    int startSecondOfDay, const std::string& latitude, const std::string& longitude);

/// An 8-byte measure record: the stamp (hundredths of a second) and the light value, 24 bits each.
std::string measureRecord(std::uint32_t stamp, std::uint32_t value);

/// A memory image of `sequences` generated sequences (header + measures) filling whole packets of
/// 100 records (the last sequence takes the few extra measures). Never holds FC FD or 9A 9B 9C in
/// a row. A loaded .dat is sent as it is (its last packet may be short).
/// Writes 9A 9B 9C into measure records of `image` as light values (see endBytesInPackets).
void putEndBytesAsData(std::string& image);

std::string generateMemory(int sequences, int measuresPerSequence, std::uint32_t seed,
    const std::string& identity = "0000042");

} // namespace kyrane::emu
