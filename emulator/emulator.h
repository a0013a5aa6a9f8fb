#pragma once

#include "photometer.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace kyrane::emu {

/// An emulated photometer on a pseudo-terminal: the Photometer model behind its line (the pty,
/// pacing, pieces, plug and unplug). It answers on its own thread, so it serves a program in the
/// same process as well as another process.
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

} // namespace kyrane::emu
