#include "emulator.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <mutex>
#include <numbers>
#include <optional>
#include <poll.h>
#include <random>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <thread>
#include <unistd.h>

namespace kyrane::emu {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t RecordBytes = 8;
constexpr std::size_t HeaderBytes = 56;
constexpr std::size_t RecordsPerPacket = 100;
constexpr std::size_t PacketBytes = RecordsPerPacket * RecordBytes; // 800
constexpr std::uint32_t HeaderMarker = 0xBBBBBB;
constexpr std::uint32_t Max24 = 0xFFFFFF;
constexpr double LineBytesPerSecond = 23040.0; // 230400 bit/s, 10 bits a byte
constexpr std::size_t ReadChunk = 4096;
constexpr std::size_t WriteChunk = 65536;
constexpr std::size_t MaxCommandLength = 64; // longer "$..." runs are noise, not commands
constexpr std::size_t MonitoringBacklog = 1 << 20; // bytes; past it, due frames are dropped
constexpr std::size_t FreeRunLowWater = 4096; // bytes queued before more free-running frames
constexpr std::size_t DownloadLowWater = 256 * 1024; // bytes queued before more packets

std::string zeroPad(std::uint64_t value, std::size_t width)
{
    std::string text = std::to_string(value);
    if (text.size() < width)
        text.insert(0, width - text.size(), '0');
    return text;
}

// A 24-bit field whose bytes would form an end string inside the data (FC FD, 9A 9B 9C).
bool forbidden24(std::uint32_t v)
{
    const unsigned b2 = (v >> 16) & 0xFF, b1 = (v >> 8) & 0xFF, b0 = v & 0xFF;
    return (b2 == 0xFC && b1 == 0xFD) || (b1 == 0xFC && b0 == 0xFD) ||
        (b2 == 0x9A && b1 == 0x9B && b0 == 0x9C);
}

void put24(std::string& s, std::size_t at, std::uint32_t v)
{
    s[at] = static_cast<char>((v >> 16) & 0xFF);
    s[at + 1] = static_cast<char>((v >> 8) & 0xFF);
    s[at + 2] = static_cast<char>(v & 0xFF);
}

void putText(std::string& s, std::size_t at, const std::string& text)
{
    std::copy(text.begin(), text.end(), s.begin() + static_cast<std::ptrdiff_t>(at));
}

bool allDigits(std::string_view text)
{
    return std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

int number(std::string_view digits)
{
    int n = 0;
    for (char c : digits)
        n = n * 10 + (c - '0');
    return n;
}

// The 19 characters "YYMMDD@hhmmss;ddddd" shared by the configuration frame and the reply.
std::string sequenceFields(const SequenceSettings& s)
{
    const int start = std::clamp(s.startSecondsOfDay, 0, 99 * 3600 + 59 * 60 + 59);
    return zeroPad(static_cast<unsigned>(((s.year % 100) + 100) % 100), 2) +
        zeroPad(static_cast<unsigned>(std::clamp(s.month, 0, 99)), 2) +
        zeroPad(static_cast<unsigned>(std::clamp(s.day, 0, 99)), 2) + "@" +
        zeroPad(static_cast<unsigned>(start / 3600), 2) +
        zeroPad(static_cast<unsigned>(start / 60 % 60), 2) +
        zeroPad(static_cast<unsigned>(start % 60), 2) + ";" +
        zeroPad(static_cast<unsigned>(std::clamp(s.durationSeconds, 0, 99999)), 5);
}

std::string headerIdentity(const std::string& identity)
{
    std::string id = identity.size() > 7 ? identity.substr(identity.size() - 7) : identity;
    id.insert(0, 7 - id.size(), '0');
    return id;
}

} // namespace

void putEndBytesAsData(std::string& image)
{
    // Measure records only (a header record carries BB BB BB in its first field).
    const auto measure = [&image](std::size_t record) {
        const std::size_t at = record * RecordBytes;
        return at + RecordBytes <= image.size() && image.compare(at + 1, 3, "\xBB\xBB\xBB") != 0;
    };
    const auto put = [&image](std::size_t at, std::string_view bytes) {
        image.replace(at, bytes.size(), bytes);
    };
    const std::size_t records = image.size() / RecordBytes;
    // A light value of 10,132,380 (9A 9B 9C) inside the first packet.
    if (measure(20))
        put(20 * RecordBytes + 5, EndDownload);
    // A packet whose data ends with 9A 9B 9C: its end string follows at once.
    if (measure(99))
        put(99 * RecordBytes + 5, EndDownload);
    // Across two records: 9A 9B in one value, 9C in the next record's first byte.
    if (measure(150) && measure(151)) {
        put(150 * RecordBytes + 6, "\x9A\x9B");
        put(151 * RecordBytes, "\x9C");
    }
    // And in the last record of the memory.
    if (records > 0 && measure(records - 1))
        put((records - 1) * RecordBytes + 5, EndDownload);
}

std::string generateMemory(
    int sequences, int measuresPerSequence, std::uint32_t seed, const std::string& identity)
{
    sequences = std::max(0, sequences);
    measuresPerSequence = std::max(0, measuresPerSequence);
    const std::size_t headerRecords = HeaderBytes / RecordBytes;
    const std::size_t records = static_cast<std::size_t>(sequences) *
        (headerRecords + static_cast<std::size_t>(measuresPerSequence));
    const std::size_t wholePackets = (records + RecordsPerPacket - 1) / RecordsPerPacket;
    const std::size_t extra = wholePackets * RecordsPerPacket - records;

    std::mt19937 rng(seed);
    auto uniform = [&rng](
                       int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
    std::normal_distribution<double> gauss(0.0, 1.0);
    const std::string id = headerIdentity(identity);

    std::string image;
    image.reserve(wholePackets * PacketBytes);
    std::chrono::sys_days day = std::chrono::year { 2017 } / 5 / 12;
    for (int s = 0; s < sequences; ++s) {
        day += std::chrono::days { uniform(1, 3) };
        const std::chrono::year_month_day ymd { day };
        const int start = uniform(20 * 3600, 23 * 3600 - 1); // evening start, seconds of day

        std::string header(HeaderBytes, '\0');
        put24(header, 1, HeaderMarker);
        putText(header, 9, id);
        putText(header, 17, zeroPad(static_cast<unsigned>(static_cast<int>(ymd.year()) % 100), 2));
        putText(header, 19, zeroPad(static_cast<unsigned>(ymd.month()), 2));
        putText(header, 21, zeroPad(static_cast<unsigned>(ymd.day()), 2));
        putText(header, 25, zeroPad(static_cast<unsigned>(start / 3600), 2));
        putText(header, 27, zeroPad(static_cast<unsigned>(start / 60 % 60), 2));
        putText(header, 29, zeroPad(static_cast<unsigned>(start % 60), 2));
        // Latitude dd mm.ddddd, the decimals split 3 + 2 around offset 40.
        const std::string latDecimals = zeroPad(static_cast<unsigned>(uniform(0, 99999)), 5);
        putText(header, 33, zeroPad(static_cast<unsigned>(uniform(42, 48)), 2));
        putText(header, 35, zeroPad(static_cast<unsigned>(uniform(0, 59)), 2));
        putText(header, 37, latDecimals.substr(0, 3));
        putText(header, 41, latDecimals.substr(3));
        // Longitude ddd m m.ddddd, the minute digits split around offset 48.
        const std::string lonMinutes = zeroPad(static_cast<unsigned>(uniform(0, 59)), 2);
        putText(header, 44, zeroPad(static_cast<unsigned>(uniform(0, 7)), 3));
        header[47] = lonMinutes[0];
        header[49] = lonMinutes[1];
        putText(header, 50, zeroPad(static_cast<unsigned>(uniform(0, 99999)), 5));
        image += header;

        const std::size_t measures =
            static_cast<std::size_t>(measuresPerSequence) + (s == sequences - 1 ? extra : 0);
        std::uint32_t stamp = static_cast<std::uint32_t>(start) * 100; // hundredths of a second
        // Night-sky counts: a level that drifts slowly, with a little noise on each measure.
        double level = uniform(20000, 400000);
        const double mean = level;
        std::string record(RecordBytes, '\0');
        for (std::size_t m = 0; m < measures; ++m) {
            while (stamp == HeaderMarker || forbidden24(stamp))
                stamp = (stamp + 1) & Max24;
            level += 0.001 * (mean - level) + 0.002 * mean * gauss(rng);
            const double noisy = level * (1.0 + 0.01 * gauss(rng));
            auto value = static_cast<std::uint32_t>(std::clamp(noisy, 0.0, double(Max24)));
            while (forbidden24(value))
                value = value == 0 ? 1 : value - 1;
            put24(record, 1, stamp);
            put24(record, 5, value);
            image += record;
            stamp = (stamp + 1) & Max24;
        }
    }
    return image;
}

struct Emulator::Impl {
    explicit Impl(EmulatorOptions o)
        : opt(std::move(o))
        , stored(opt.stored)
        , storedFields(sequenceFields(opt.stored))
        , identity(opt.identity)
        , rng(opt.seed)
    {
        if (opt.memoryFile.empty()) {
            std::string image = generateMemory(
                opt.sequences, opt.measuresPerSequence, opt.seed, headerIdentity(opt.identity));
            if (opt.endBytesInPackets)
                putEndBytesAsData(image);
            memory = std::make_shared<const std::string>(std::move(image));
        }
        wake = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    }
    ~Impl()
    {
        if (wake >= 0)
            ::close(wake);
    }

    const EmulatorOptions opt;

    // Shared with the callers' threads, under `mutex`.
    mutable std::mutex mutex;
    mutable std::condition_variable commandArrived;
    std::shared_ptr<const std::string> memory = std::make_shared<const std::string>();
    SequenceSettings stored;
    std::string storedFields; // "YYMMDD@hhmmss;ddddd" exactly as last written
    std::string identity;
    std::vector<std::string> commands;
    std::string ptyPath;
    std::string lastReply;
    bool memoryLoaded = false;

    std::atomic<bool> garbling { opt.garble };
    std::atomic<bool> haltMonitoring { false };
    std::atomic<bool> streamQuiet { true }; // no monitoring running and no frame left to write
    std::atomic<bool> isPlugged { false };
    std::atomic<bool> stopRequested { false };
    std::atomic<std::uint64_t> framesSent { 0 };
    std::atomic<std::uint64_t> bytesSent { 0 };
    bool unplugFired = false; // unplugAfterBytes acts once per emulator

    // The pty; the serving thread alone touches these while it runs.
    int master = -1;
    int slave = -1; // kept open so the master never reads EIO while the program's port is closed
    int wake = -1;
    std::thread thread;

    // State of the serving thread.
    std::mt19937 rng;
    std::string command; // the "$..." being received; empty while waiting for a "$"
    std::string out; // bytes to write, from outPos
    std::size_t outPos = 0;
    struct Unit {
        std::uint64_t end; // stream offset just after this unit
        bool frame; // a monitoring frame (counted once fully written)
    };
    std::deque<Unit> units;
    // What waits behind a download: downloads are cut into packets only as the pty drains, so
    // a 20 MB image is never copied whole and its first bytes leave at once.
    struct Pending {
        std::shared_ptr<const std::string> image; // a download, or null for `bytes`
        std::size_t at = 0; // next image byte to packet
        std::string bytes;
        bool frame = false;
    };
    std::deque<Pending> backlog;
    std::uint64_t queued = 0; // stream offsets: bytes ever queued / written since the plug
    std::uint64_t written = 0;
    bool blocked = false; // the master refused a write; wait for POLLOUT
    Clock::time_point nextWriteAt {};
    bool paceIdle = true;
    Clock::time_point paceOrigin {};
    std::uint64_t paceBytes = 0; // bytes written since paceOrigin
    bool monitoring = false;
    Clock::time_point monitorStart {};
    std::uint64_t monitorFrames = 0; // frames produced since monitorStart
    std::uint32_t stamp = 0; // hundredths of a second, 24-bit
    std::uniform_real_distribution<double> noise { -1.0, 1.0 };

    std::size_t pending() const { return out.size() - outPos; }

    bool openPty(std::string* error);
    void closePty();
    void stopThread();
    void startThread();
    void serve();
    void readInput();
    void handle(const std::string& cmd);
    void quiesce();
    void enqueue(std::string bytes, bool frame);
    void append(std::string_view bytes, bool frame);
    void refill();
    void reply(std::string text);
    void produceMonitoring(Clock::time_point now);
    std::string nextFrame();
    void sendDownload();
    void writeSome();
    void unplugSelf();
};

bool Emulator::Impl::openPty(std::string* error)
{
    auto fail = [&](const char* what) {
        const int err = errno;
        if (error)
            *error = std::string(what) + ": " + std::strerror(err);
        closePty();
        return false;
    };
    master = posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0)
        return fail("posix_openpt");
    fcntl(master, F_SETFD, FD_CLOEXEC);
    if (grantpt(master) != 0 || unlockpt(master) != 0)
        return fail("grantpt/unlockpt");
    char name[128];
    if (ptsname_r(master, name, sizeof name) != 0)
        return fail("ptsname");
    slave = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (slave < 0)
        return fail(name);
    // Raw at once: the program opens a port that echoes and translates nothing, as a USB
    // adapter would, and its own settings land on the same terminal.
    termios tio {};
    if (tcgetattr(slave, &tio) != 0)
        return fail("tcgetattr");
    cfmakeraw(&tio);
    cfsetispeed(&tio, B230400);
    cfsetospeed(&tio, B230400);
    if (tcsetattr(slave, TCSANOW, &tio) != 0)
        return fail("tcsetattr");
    if (fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK) != 0)
        return fail("fcntl");
    if (!opt.linkPath.empty()) {
        // Replace the link in one step, so an opener never finds it missing or half made.
        const std::string temp = opt.linkPath + ".new." + std::to_string(getpid());
        ::unlink(temp.c_str());
        if (::symlink(name, temp.c_str()) != 0)
            return fail(temp.c_str());
        if (std::rename(temp.c_str(), opt.linkPath.c_str()) != 0) {
            const int err = errno;
            ::unlink(temp.c_str());
            errno = err;
            return fail(opt.linkPath.c_str());
        }
    }
    std::lock_guard lock(mutex);
    ptyPath = name;
    return true;
}

void Emulator::Impl::closePty()
{
    if (master >= 0)
        ::close(master);
    if (slave >= 0)
        ::close(slave);
    master = slave = -1;
    isPlugged = false;
    std::lock_guard lock(mutex);
    ptyPath.clear();
}

void Emulator::Impl::stopThread()
{
    if (!thread.joinable())
        return;
    stopRequested = true;
    const std::uint64_t one = 1;
    [[maybe_unused]] ssize_t w = ::write(wake, &one, sizeof one);
    thread.join();
    stopRequested = false;
}

void Emulator::Impl::startThread()
{
    command.clear();
    out.clear();
    outPos = 0;
    units.clear();
    backlog.clear();
    queued = written = 0;
    blocked = false;
    paceIdle = true;
    monitoring = false;
    isPlugged = true;
    thread = std::thread([this] { serve(); });
}

void Emulator::Impl::serve()
{
    while (!stopRequested) {
        produceMonitoring(Clock::now());
        writeSome();
        streamQuiet = !monitoring && !haltMonitoring &&
            std::none_of(units.begin(), units.end(), [](const auto& u) { return u.frame; });
        if (master < 0)
            return; // unplugged itself after unplugAfterBytes

        std::optional<Clock::time_point> deadline;
        const auto now = Clock::now();
        if (pending() > 0 && !blocked)
            deadline = std::max(nextWriteAt, now);
        // Free running with the queue drained and the pty still taking bytes: go round again
        // at once for more frames. A full pty sets `blocked`, and the wait is then for POLLOUT.
        if (monitoring && opt.monitoringRate <= 0 && pending() == 0 && !blocked && !opt.silent)
            deadline = now;
        if (monitoring && opt.monitoringRate > 0) {
            const auto due = monitorStart +
                std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(
                    static_cast<double>(monitorFrames) / opt.monitoringRate));
            deadline = deadline ? std::min(*deadline, due) : due;
        }
        timespec wait {};
        if (deadline) {
            const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                std::max(*deadline - now, Clock::duration::zero()))
                                .count();
            wait.tv_sec = static_cast<time_t>(ns / 1000000000);
            wait.tv_nsec = static_cast<long>(ns % 1000000000);
        }
        pollfd fds[2] = { { master, static_cast<short>(POLLIN | (blocked ? POLLOUT : 0)), 0 },
            { wake, POLLIN, 0 } };
        const int ready = ppoll(fds, 2, deadline ? &wait : nullptr, nullptr);
        if (ready < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        if (fds[1].revents & POLLIN) {
            std::uint64_t count;
            [[maybe_unused]] ssize_t r = ::read(wake, &count, sizeof count);
        }
        if (fds[0].revents & POLLOUT)
            blocked = false;
        if (fds[0].revents & POLLIN)
            readInput();
        else if (fds[0].revents & (POLLHUP | POLLERR | POLLNVAL))
            return; // cannot happen while our slave stays open; never spin on it
    }
}

void Emulator::Impl::readInput()
{
    char buffer[ReadChunk];
    for (;;) {
        const ssize_t n = ::read(master, buffer, sizeof buffer);
        if (n <= 0) {
            if (n < 0 && errno == EINTR)
                continue;
            return;
        }
        for (ssize_t i = 0; i < n; ++i) {
            const char c = buffer[i];
            if (c == '$') {
                command.assign(1, c); // a new "$" restarts: whatever came before was noise
            } else if (!command.empty()) {
                command += c;
                if (c == '%') {
                    const std::string complete = std::move(command);
                    command.clear();
                    handle(complete);
                } else if (command.size() > MaxCommandLength) {
                    command.clear();
                }
            }
            // Bytes outside "$...%" (the CR LF after a configuration frame, noise) are skipped.
        }
    }
}

void Emulator::Impl::handle(const std::string& cmd)
{
    static const std::string identityWrite = "$I1704-";
    if (cmd == CmdConnect) {
        quiesce();
        reply(std::string(CmdConnect));
    } else if (cmd == CmdIdentityQuery) {
        std::string id;
        {
            std::lock_guard lock(mutex);
            id = identity;
        }
        reply(identityWrite + id + "%");
    } else if (cmd.starts_with(identityWrite)) {
        std::lock_guard lock(mutex);
        identity = cmd.substr(identityWrite.size(), cmd.size() - identityWrite.size() - 1);
    } else if (cmd == CmdParametersQuery) {
        std::string text;
        {
            std::lock_guard lock(mutex);
            const std::uint64_t records = opt.reportedRecords >= 0
                ? static_cast<std::uint64_t>(opt.reportedRecords)
                : memory->size() / RecordBytes;
            std::string count = zeroPad(records, 7);
            if (opt.garbleRecordCount)
                count[3] = 'O';
            text = "$P" + storedFields + ";" + count + "%";
        }
        reply(std::move(text));
    } else if (cmd.size() == 22 && cmd.starts_with("$P") && cmd[8] == '@' && cmd[15] == ';') {
        const std::string_view f = std::string_view(cmd).substr(2, 19); // YYMMDD@hhmmss;ddddd
        if (allDigits(f.substr(0, 6)) && allDigits(f.substr(7, 6)) && allDigits(f.substr(14, 5))) {
            std::lock_guard lock(mutex);
            storedFields = std::string(f);
            stored.year = 2000 + number(f.substr(0, 2));
            stored.month = number(f.substr(2, 2));
            stored.day = number(f.substr(4, 2));
            stored.startSecondsOfDay = number(f.substr(7, 2)) * 3600 + number(f.substr(9, 2)) * 60 +
                number(f.substr(11, 2));
            stored.durationSeconds = number(f.substr(14, 5));
        }
    } else if (cmd == CmdStartMonitoring) {
        if (!monitoring) {
            monitoring = true;
            monitorStart = Clock::now();
            monitorFrames = 0;
            // The photometer's clock: hundredths of a second since midnight UT.
            const auto sinceEpoch = std::chrono::system_clock::now().time_since_epoch();
            stamp = static_cast<std::uint32_t>(
                std::chrono::duration_cast<std::chrono::milliseconds>(sinceEpoch).count() / 10 %
                8640000);
        }
    } else if (cmd == CmdStopMonitoring || cmd == CmdQuit) {
        quiesce();
    } else if (cmd == CmdDownload) {
        monitoring = false; // a photometer sending its memory is not measuring
        sendDownload();
    } else if (cmd == CmdErase) {
        if (opt.eraseReply == EraseAcknowledgement && !opt.eraseKeepsMemory) {
            std::lock_guard lock(mutex);
            memory = std::make_shared<const std::string>(); // a running download keeps its copy
        }
        reply(opt.eraseReply + "%");
    }
    {
        std::lock_guard lock(mutex);
        commands.push_back(cmd);
    }
    commandArrived.notify_all();
}

// The end of a stream or a new session: what was not sent yet is never sent, and what the
// program has not read yet is discarded, as closing a real port would do.
void Emulator::Impl::quiesce()
{
    monitoring = false;
    out.clear();
    outPos = 0;
    units.clear();
    backlog.clear();
    queued = written;
    if (slave >= 0)
        tcflush(slave, TCIFLUSH);
}

void Emulator::Impl::enqueue(std::string bytes, bool frame)
{
    if (opt.silent || bytes.empty())
        return;
    if (!backlog.empty())
        backlog.push_back({ nullptr, 0, std::move(bytes), frame });
    else
        append(bytes, frame);
}

void Emulator::Impl::append(std::string_view bytes, bool frame)
{
    if (outPos > WriteChunk && outPos * 2 > out.size()) {
        out.erase(0, outPos);
        outPos = 0;
    }
    queued += bytes.size();
    out += bytes;
    units.push_back({ queued, frame });
}

void Emulator::Impl::refill()
{
    std::string packet;
    while (!backlog.empty() && pending() < DownloadLowWater) {
        Pending& next = backlog.front();
        if (!next.image) {
            append(next.bytes, next.frame);
            backlog.pop_front();
            continue;
        }
        packet.assign(*next.image, next.at, PacketBytes);
        packet += EndDownload;
        append(packet, false);
        next.at += PacketBytes;
        if (next.at >= next.image->size())
            backlog.pop_front();
    }
}

void Emulator::Impl::reply(std::string text)
{
    if (garbling) {
        // Line noise over the whole reply, its end included. "#" never appears, so no noise
        // passes for a connection reply.
        std::uniform_int_distribution<int> printable(0x21, 0x7D);
        for (char& c : text) {
            int v;
            do
                v = printable(rng);
            while (v == '#');
            c = static_cast<char>(v);
        }
    }
    if (!opt.silent) {
        std::lock_guard lock(mutex);
        lastReply = text;
    }
    enqueue(std::move(text), false);
}

std::string Emulator::Impl::nextFrame()
{
    const double rate = opt.monitoringRate;
    const std::uint32_t step =
        rate > 0 ? static_cast<std::uint32_t>(std::max(1.0, std::round(100.0 / rate))) : 1;
    stamp = (stamp + step) & Max24;
    while (forbidden24(stamp))
        stamp = (stamp + 1) & Max24;
    // A light that swings slowly over a few thousand frames, with a little noise.
    const double t = static_cast<double>(monitorFrames);
    const double light =
        4.0e6 + 3.0e6 * std::sin(t * 2.0 * std::numbers::pi / 3000.0) + 5000.0 * noise(rng);
    auto value = static_cast<std::uint32_t>(std::clamp(light, 0.0, double(Max24)));
    if (opt.steadyLight >= 0)
        value = static_cast<std::uint32_t>(std::min<std::int64_t>(opt.steadyLight, Max24));
    while (forbidden24(value))
        value = value == 0 ? 1 : value - 1;
    if (opt.endBytesInStream) {
        // FC FD as data: at the start of the value, at its end (the frame's end string follows
        // at once), or 9A 9B 9C, which means nothing in this stream.
        switch (monitorFrames % 4) {
        case 1:
            value = 0xFCFD00 | (value & 0xFF);
            break;
        case 2:
            value = (value & 0xFF0000) | 0xFCFD;
            break;
        case 3:
            value = 0x9A9B9C;
            break;
        default:
            break;
        }
    }
    std::string frame(RecordBytes, '\0');
    put24(frame, 1, stamp);
    put24(frame, 5, value);
    ++monitorFrames;
    return frame + EndMonitoring;
}

void Emulator::Impl::produceMonitoring(Clock::time_point now)
{
    if (haltMonitoring.exchange(false))
        monitoring = false; // what is queued still goes out
    if (!monitoring || opt.silent)
        return;
    if (!backlog.empty()) {
        monitorFrames =
            static_cast<std::uint64_t>(std::chrono::duration<double>(now - monitorStart).count() *
                opt.monitoringRate); // busy sending memory: these frames are lost
        return;
    }
    if (opt.monitoringRate <= 0) {
        // Free running: keep the queue topped up; the pty's back-pressure sets the pace.
        while (pending() < FreeRunLowWater)
            enqueue(nextFrame(), true);
        return;
    }
    const double elapsed = std::chrono::duration<double>(now - monitorStart).count();
    const auto due = static_cast<std::uint64_t>(elapsed * opt.monitoringRate) + 1;
    while (monitorFrames < due) {
        if (pending() > MonitoringBacklog) {
            monitorFrames = due; // nobody reads: the frames of this moment are lost
            break;
        }
        enqueue(nextFrame(), true);
    }
}

void Emulator::Impl::sendDownload()
{
    if (opt.silent)
        return;
    std::shared_ptr<const std::string> image;
    {
        std::lock_guard lock(mutex);
        image = memory;
    }
    if (!image->empty()) // an empty memory sends no packet at all
        backlog.push_back({ std::move(image), 0, {}, false });
    for (int i = 0; i < opt.extraPackets; ++i)
        backlog.push_back({ nullptr, 0, std::string(PacketBytes, '\xFF') + EndDownload, false });
}

void Emulator::Impl::writeSome()
{
    for (;;) {
        refill();
        if (pending() == 0 || blocked || master < 0)
            break;
        const auto now = Clock::now();
        if (now < nextWriteAt)
            return;
        std::size_t n = std::min(pending(), WriteChunk);
        if (opt.splitRandom)
            n = std::min<std::size_t>(n, std::uniform_int_distribution<std::size_t>(1, 7)(rng));
        if (opt.pace) {
            if (paceIdle) {
                paceOrigin = now;
                paceBytes = 0;
                paceIdle = false;
            }
            const double elapsed = std::chrono::duration<double>(now - paceOrigin).count();
            const double allowed = elapsed * LineBytesPerSecond - static_cast<double>(paceBytes);
            const std::size_t worth = std::min<std::size_t>(n, 32); // fewer, larger writes
            if (allowed < static_cast<double>(worth)) {
                nextWriteAt = paceOrigin +
                    std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(
                        static_cast<double>(paceBytes + worth) / LineBytesPerSecond));
                return;
            }
            n = std::min(n, static_cast<std::size_t>(allowed));
        }
        if (opt.unplugAfterBytes >= 0 && !unplugFired) {
            const auto limit = static_cast<std::uint64_t>(opt.unplugAfterBytes);
            if (bytesSent >= limit) {
                unplugSelf();
                return;
            }
            n = static_cast<std::size_t>(std::min<std::uint64_t>(n, limit - bytesSent));
        }
        const ssize_t w = ::write(master, out.data() + outPos, n);
        if (w < 0) {
            if (errno == EINTR)
                continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                blocked = true;
                return;
            }
            quiesce(); // a master that fails otherwise takes nothing more
            return;
        }
        const auto count = static_cast<std::size_t>(w);
        outPos += count;
        written += count;
        bytesSent += count;
        paceBytes += count;
        while (!units.empty() && units.front().end <= written) {
            if (units.front().frame)
                ++framesSent;
            units.pop_front();
        }
        if (opt.unplugAfterBytes >= 0 && !unplugFired &&
            bytesSent >= static_cast<std::uint64_t>(opt.unplugAfterBytes)) {
            unplugSelf();
            return;
        }
        if (opt.splitRandom)
            nextWriteAt = Clock::now() +
                std::chrono::microseconds(
                    std::uniform_int_distribution<int>(20, 300)(rng)); // a gap between pieces
    }
    if (pending() == 0) {
        paceIdle = true;
        out.clear();
        outPos = 0;
    }
}

void Emulator::Impl::unplugSelf()
{
    unplugFired = true;
    // Let the program read what was sent before the hang-up (a hang-up discards unread input),
    // so the cut falls exactly after unplugAfterBytes bytes. A program that reads nothing is
    // not waited for past a second.
    const auto giveUp = Clock::now() + std::chrono::seconds(1);
    for (int emptyLooks = 0; emptyLooks < 3 && !stopRequested && Clock::now() < giveUp;) {
        int unread = 0;
        if (::ioctl(slave, TIOCINQ, &unread) != 0)
            break;
        emptyLooks = unread == 0 ? emptyLooks + 1 : 0;
        ::poll(nullptr, 0, 2); // ms between looks
    }
    monitoring = false;
    out.clear();
    outPos = 0;
    units.clear();
    backlog.clear();
    // Closes master and slave from this thread; the public calls join it before touching them.
    closePty();
}

Emulator::Emulator(EmulatorOptions options)
    : d(std::make_unique<Impl>(std::move(options)))
{
}

Emulator::~Emulator()
{
    stop();
}

bool Emulator::start(std::string* error)
{
    if (d->thread.joinable() || d->isPlugged)
        return true;
    if (d->wake < 0) {
        if (error)
            *error = std::string("eventfd: ") + std::strerror(errno);
        return false;
    }
    if (!d->opt.memoryFile.empty() && !d->memoryLoaded) {
        std::ifstream in(d->opt.memoryFile, std::ios::binary);
        if (!in.is_open()) {
            if (error)
                *error = "Cannot open " + d->opt.memoryFile + ": " + std::strerror(errno);
            return false;
        }
        std::string image((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (in.bad()) {
            if (error)
                *error = "Cannot read " + d->opt.memoryFile;
            return false;
        }
        // Sent as it is: the last packet holds what is left after whole packets.
        if (d->opt.endBytesInPackets)
            putEndBytesAsData(image);
        std::lock_guard lock(d->mutex);
        d->memory = std::make_shared<const std::string>(std::move(image));
        d->memoryLoaded = true;
    }
    if (!d->openPty(error))
        return false;
    d->startThread();
    return true;
}

void Emulator::stop()
{
    d->stopThread();
    d->closePty();
    if (!d->opt.linkPath.empty()) {
        struct stat st { };
        if (::lstat(d->opt.linkPath.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
            ::unlink(d->opt.linkPath.c_str());
    }
}

std::string Emulator::devicePath() const
{
    if (!d->opt.linkPath.empty())
        return d->opt.linkPath;
    return ptyPath();
}

void Emulator::unplug()
{
    d->stopThread();
    d->closePty();
}

bool Emulator::replug(std::string* error)
{
    d->stopThread();
    d->closePty();
    if (!d->openPty(error))
        return false;
    d->startThread();
    return true;
}

std::string Emulator::memory() const
{
    std::lock_guard lock(d->mutex);
    return *d->memory;
}

std::int32_t Emulator::recordCount() const
{
    std::lock_guard lock(d->mutex);
    return static_cast<std::int32_t>(d->memory->size() / RecordBytes);
}

SequenceSettings Emulator::stored() const
{
    std::lock_guard lock(d->mutex);
    return d->stored;
}

std::string Emulator::identity() const
{
    std::lock_guard lock(d->mutex);
    return d->identity;
}

std::vector<std::string> Emulator::commands() const
{
    std::lock_guard lock(d->mutex);
    return d->commands;
}

bool Emulator::waitForCommand(const std::string& command, int timeoutMs, int count) const
{
    std::unique_lock lock(d->mutex);
    return d->commandArrived.wait_for(lock, std::chrono::milliseconds(timeoutMs),
        [&] { return std::count(d->commands.begin(), d->commands.end(), command) >= count; });
}

std::uint64_t Emulator::monitoringFramesSent() const
{
    return d->framesSent;
}

std::uint64_t Emulator::bytesSent() const
{
    return d->bytesSent;
}

std::string Emulator::ptyPath() const
{
    std::lock_guard lock(d->mutex);
    return d->ptyPath;
}

bool Emulator::plugged() const
{
    return d->isPlugged;
}

bool Emulator::monitoringQuiet() const
{
    return d->streamQuiet;
}

void Emulator::stopMonitoring()
{
    d->streamQuiet = false;
    d->haltMonitoring = true;
    const std::uint64_t one = 1;
    [[maybe_unused]] ssize_t w = ::write(d->wake, &one, sizeof one);
}

void Emulator::setGarble(bool on)
{
    d->garbling = on;
}

std::string Emulator::lastReply() const
{
    std::lock_guard lock(d->mutex);
    return d->lastReply;
}

} // namespace kyrane::emu
