#pragma once

#include "protocol.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace kyrane::emu {

/// How the emulated photometer behaves.
struct EmulatorOptions {
    std::string identity = "0042"; // 4 characters, sent at positions 8..11 of "$I1704-nnnn"
    SequenceSettings stored; // the sequence the photometer holds ("$P?%" gives it back)
    int sequences = 3; // generated sequences in memory (when memoryFile is empty)
    int measuresPerSequence = 993; // measures per generated sequence
    std::string memoryFile; // a raw .dat to hold instead of generated sequences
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

/// An emulated photometer on a pseudo-terminal. It answers on its own thread, so it serves a
/// program in the same process as well as another process.
class Emulator {
public:
    explicit Emulator(EmulatorOptions options = {});
    ~Emulator();
    Emulator(const Emulator&) = delete;
    Emulator& operator=(const Emulator&) = delete;

    /// Creates the pty and starts answering; false with `error` set when it cannot.
    bool start(std::string* error = nullptr);
    /// Stops answering and closes the pty.
    void stop();

    /// The path to open: the link when one was asked for, else the pty slave.
    std::string devicePath() const;
    /// Closes the pty as an unplugged adapter would: the program's port sees a hang-up.
    void unplug();
    /// A new pty after an unplug; the link, if any, points at it.
    bool replug(std::string* error = nullptr);

    /// The memory image that "$D%" sends (a multiple of 100 records of 8 bytes).
    std::string memory() const;
    /// Records reported in the parameters reply (memory bytes / 8).
    std::int32_t recordCount() const;
    SequenceSettings stored() const;
    std::string identity() const;
    /// Every complete command received, in order ("$#%", "$P170512@213000;07200%", ...).
    std::vector<std::string> commands() const;
    /// Waits until `count` commands equal to `command` were received; false on time-out.
    bool waitForCommand(const std::string& command, int timeoutMs, int count = 1) const;
    std::uint64_t monitoringFramesSent() const;
    std::uint64_t bytesSent() const;
    /// The pty slave itself (/dev/pts/N), whatever the link; empty while unplugged.
    std::string ptyPath() const;
    /// False between an unplug (asked for, or after unplugAfterBytes) and the next replug.
    bool plugged() const;
    /// Ends the monitoring stream from the photometer's side, flushing nothing: every frame
    /// counted by monitoringFramesSent() reaches the program.
    void stopMonitoring();
    /// True once no monitoring runs and every frame counted as sent has been written.
    bool monitoringQuiet() const;
    /// Garbles the replies from now on (or stops); the `garble` option sets it at start.
    void setGarble(bool on);
    /// The last reply queued, exactly as it goes out (garbled or not); empty before any.
    std::string lastReply() const;

private:
    struct Impl;
    std::unique_ptr<Impl> d;
};

/// A memory image of `sequences` generated sequences (header + measures) filling whole packets of
/// 100 records (the last sequence takes the few extra measures). Never holds FC FD or 9A 9B 9C in
/// a row. A loaded .dat is sent as it is (its last packet may be short).
/// Writes 9A 9B 9C into measure records of `image` as light values (see endBytesInPackets).
void putEndBytesAsData(std::string& image);

std::string generateMemory(int sequences, int measuresPerSequence, std::uint32_t seed,
    const std::string& identity = "0000042");

} // namespace kyrane::emu
