#include "emulator.h"

#include "season.h"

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

constexpr double LineBytesPerSecond = 23040.0; // 230400 bit/s, 10 bits a byte
constexpr std::size_t ReadChunk = 4096;
constexpr std::size_t WriteChunk = 65536;
constexpr std::size_t MonitoringBacklog = 1 << 20; // bytes; past it, due frames are dropped
constexpr std::size_t FreeRunLowWater = 4096; // bytes queued before more free-running frames
constexpr std::size_t DownloadLowWater = 256 * 1024; // bytes queued before more packets

} // namespace

struct Emulator::Impl {
    explicit Impl(EmulatorOptions o)
        : opt(std::move(o))
        , photometer(opt)
        , rng(opt.seed)
    {
        wake = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    }
    ~Impl()
    {
        if (wake >= 0)
            ::close(wake);
    }

    const EmulatorOptions opt;

    // Shared with the callers' threads, under `mutex`: the photometer is changed by the
    // serving thread only, and read by the callers.
    mutable std::mutex mutex;
    mutable std::condition_variable commandArrived;
    Photometer photometer;
    std::vector<std::string> commands;
    std::string ptyPath;
    bool memoryLoaded = false;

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
    std::mt19937 rng; // sizes of and gaps between the pieces (splitRandom)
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
    Clock::time_point monitorStart {};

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
    void produceMonitoring(Clock::time_point now);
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
    photometer.clearInput();
    out.clear();
    outPos = 0;
    units.clear();
    backlog.clear();
    queued = written = 0;
    blocked = false;
    paceIdle = true;
    photometer.stopMonitoring();
    isPlugged = true;
    thread = std::thread([this] { serve(); });
}

void Emulator::Impl::serve()
{
    while (!stopRequested) {
        produceMonitoring(Clock::now());
        writeSome();
        const bool monitoring = photometer.monitoring();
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
                    static_cast<double>(photometer.framesMade()) / opt.monitoringRate));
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
        for (const std::string& cmd : photometer.receive({ buffer, static_cast<std::size_t>(n) }))
            handle(cmd);
    }
}

void Emulator::Impl::handle(const std::string& cmd)
{
    Answer answer;
    {
        std::lock_guard lock(mutex);
        answer = photometer.handle(cmd);
    }
    if (answer.quiesce)
        quiesce();
    enqueue(std::move(answer.reply), false);
    if (answer.startMonitoring) {
        monitorStart = Clock::now();
        // The photometer's clock: hundredths of a second since midnight UT.
        const auto sinceEpoch = std::chrono::system_clock::now().time_since_epoch();
        photometer.startMonitoring(static_cast<std::uint32_t>(
            std::chrono::duration_cast<std::chrono::milliseconds>(sinceEpoch).count() / 10 %
            8640000));
    }
    if (answer.download)
        sendDownload();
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
    photometer.stopMonitoring();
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
    while (!backlog.empty() && pending() < DownloadLowWater) {
        Pending& next = backlog.front();
        if (!next.image) {
            append(next.bytes, next.frame);
            backlog.pop_front();
            continue;
        }
        append(Photometer::packet(*next.image, next.at), false);
        next.at += PacketBytes;
        if (next.at >= next.image->size())
            backlog.pop_front();
    }
}

void Emulator::Impl::produceMonitoring(Clock::time_point now)
{
    if (haltMonitoring.exchange(false))
        photometer.stopMonitoring(); // what is queued still goes out
    if (!photometer.monitoring() || opt.silent)
        return;
    if (!backlog.empty()) {
        photometer.skipFramesTo(
            static_cast<std::uint64_t>(std::chrono::duration<double>(now - monitorStart).count() *
                opt.monitoringRate)); // busy sending memory: these frames are lost
        return;
    }
    if (opt.monitoringRate <= 0) {
        // Free running: keep the queue topped up; the pty's back-pressure sets the pace.
        while (pending() < FreeRunLowWater)
            enqueue(photometer.nextFrame(), true);
        return;
    }
    const double elapsed = std::chrono::duration<double>(now - monitorStart).count();
    const auto due = static_cast<std::uint64_t>(elapsed * opt.monitoringRate) + 1;
    while (photometer.framesMade() < due) {
        if (pending() > MonitoringBacklog) {
            photometer.skipFramesTo(due); // nobody reads: the frames of this moment are lost
            break;
        }
        enqueue(photometer.nextFrame(), true);
    }
}

void Emulator::Impl::sendDownload()
{
    if (opt.silent)
        return;
    std::shared_ptr<const std::string> image;
    {
        std::lock_guard lock(mutex);
        image = photometer.memory();
    }
    if (!image->empty()) // an empty memory sends no packet at all
        backlog.push_back({ std::move(image), 0, {}, false });
    for (int i = 0; i < opt.extraPackets; ++i)
        backlog.push_back({ nullptr, 0, Photometer::erasedPacket(), false });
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
    photometer.stopMonitoring();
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
        std::lock_guard lock(d->mutex);
        d->photometer.loadMemory(std::move(image));
        d->memoryLoaded = true;
    } else if (d->opt.nights > 0 && !d->memoryLoaded) {
        SeasonSettings settings;
        settings.cloudyShare = SeasonCloudyShare;
        SeasonMemory season = seasonMemory(
            d->opt.nights, d->opt.lastNight, d->opt.nightEvery, d->opt.identity, settings);
        if (!season.ok()) {
            if (error)
                *error = season.error;
            return false;
        }
        std::lock_guard lock(d->mutex);
        d->photometer.loadMemory(std::move(season.image));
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
    return *d->photometer.memory();
}

std::int32_t Emulator::recordCount() const
{
    std::lock_guard lock(d->mutex);
    return static_cast<std::int32_t>(d->photometer.memory()->size() / MeasureRecordSize);
}

SequenceSettings Emulator::stored() const
{
    std::lock_guard lock(d->mutex);
    return d->photometer.stored();
}

std::string Emulator::identity() const
{
    std::lock_guard lock(d->mutex);
    return d->photometer.identity();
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
    d->photometer.setGarble(on);
}

std::string Emulator::lastReply() const
{
    std::lock_guard lock(d->mutex);
    return d->photometer.lastReply();
}

} // namespace kyrane::emu
