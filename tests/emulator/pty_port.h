#pragma once

// The program's side of the emulated photometer in tests: the pty slave opened raw, read with
// poll() against a deadline.

#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <functional>
#include <poll.h>
#include <string>
#include <string_view>
#include <termios.h>
#include <unistd.h>

class PtyPort {
public:
    explicit PtyPort(const std::string& path)
    {
        fd_ = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        termios tio {};
        if (fd_ >= 0 && tcgetattr(fd_, &tio) == 0) {
            cfmakeraw(&tio);
            tcsetattr(fd_, TCSANOW, &tio);
        }
    }
    ~PtyPort()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    PtyPort(const PtyPort&) = delete;
    PtyPort& operator=(const PtyPort&) = delete;

    bool isOpen() const { return fd_ >= 0; }
    int fd() const { return fd_; }

    /// Writes all of `bytes` (the pty takes a few bytes at once without blocking).
    bool send(std::string_view bytes)
    {
        while (!bytes.empty()) {
            const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
            if (n < 0) {
                if (errno != EAGAIN && errno != EINTR)
                    return false;
                pollfd p { fd_, POLLOUT, 0 };
                ::poll(&p, 1, 100);
                continue;
            }
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
        return true;
    }

    /// Reads into `received` until `done()` holds or `timeoutMs` passes; false on time-out or
    /// hang-up.
    bool await(const std::function<bool()>& done, int timeoutMs = 5000)
    {
        const auto deadline =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (!done()) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now())
                                  .count();
            if (left <= 0)
                return false;
            pollfd p { fd_, POLLIN, 0 };
            if (::poll(&p, 1, static_cast<int>(left)) <= 0)
                continue;
            if (readAvailable() <= 0 && !(p.revents & POLLIN))
                return false;
        }
        return true;
    }

    /// The next `n` bytes, or what arrived before the time-out.
    std::string readExactly(std::size_t n, int timeoutMs = 5000)
    {
        await([&] { return received.size() >= n; }, timeoutMs);
        return take(n);
    }

    /// Everything up to and including `end`; empty on time-out.
    std::string readThrough(std::string_view end, int timeoutMs = 5000)
    {
        if (!await([&] { return received.find(end) != std::string::npos; }, timeoutMs))
            return {};
        return take(received.find(end) + end.size());
    }

    /// Waits for the hang-up of an unplugged adapter: read gives 0 or EIO. Data still
    /// buffered before it lands in `received`.
    bool awaitHangup(int timeoutMs = 5000)
    {
        const auto deadline =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        for (;;) {
            if (readAvailable() < 0)
                return true;
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now())
                                  .count();
            if (left <= 0)
                return false;
            pollfd p { fd_, POLLIN, 0 };
            ::poll(&p, 1, static_cast<int>(left));
        }
    }

    std::string take(std::size_t n)
    {
        std::string head = received.substr(0, n);
        received.erase(0, head.size());
        return head;
    }

    std::string received; // read and not yet taken

private:
    // Reads what is there: > 0 bytes read, 0 nothing waiting, < 0 hang-up.
    long readAvailable()
    {
        char buffer[65536];
        long total = 0;
        for (;;) {
            const ssize_t n = ::read(fd_, buffer, sizeof buffer);
            if (n > 0) {
                received.append(buffer, static_cast<std::size_t>(n));
                total += n;
                continue;
            }
            if (n < 0 && errno == EINTR)
                continue;
            if (n == 0 || errno == EIO)
                return -1;
            return total;
        }
    }

    int fd_ = -1;
};
