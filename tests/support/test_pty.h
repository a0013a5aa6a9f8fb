#pragma once

// The pty helper of the tests. TestPty: a pseudo-terminal whose device end the test plays (the
// photometer by hand), while the program opens path(). PtyPort: the program's end of a pty that
// something else plays (the emulated photometer), opened raw from its path. Both write whole and
// read with poll() against a deadline; the Qt conveniences exist where Qt is linked.

#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <functional>
#include <poll.h>
#include <pty.h>
#include <string>
#include <string_view>
#include <termios.h>
#include <unistd.h>

#ifdef QT_CORE_LIB
#include "wait.h"

#include <QByteArray>
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QString>
#endif

namespace kyrane::testing {

namespace pty {

/// Writes all of `bytes` to `fd`, waiting whenever the other end has not read enough yet;
/// false on an error.
inline bool writeAll(int fd, std::string_view bytes)
{
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n > 0) {
            bytes.remove_prefix(static_cast<std::size_t>(n));
        } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
            return false;
        } else {
            pollfd writable { fd, POLLOUT, 0 };
            ::poll(&writable, 1, 100);
        }
    }
    return true;
}

/// Appends what is waiting on `fd` to `into`: > 0 bytes read, 0 nothing waiting, < 0 the line
/// hung up (read gives 0 or EIO).
inline long readAvailable(int fd, std::string& into)
{
    char buffer[65536];
    long total = 0;
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n > 0) {
            into.append(buffer, static_cast<std::size_t>(n));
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

/// Milliseconds from now to `deadline` (0 or less once it has passed).
inline long long msUntil(std::chrono::steady_clock::time_point deadline)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now())
        .count();
}

} // namespace pty

/// A pseudo-terminal whose device end the test plays: the program opens path(), the test sends
/// the device's bytes and reads what the program sent. The line is raw from the start (no echo).
class TestPty {
public:
    TestPty()
    {
        termios raw {};
        ::cfmakeraw(&raw);
        char name[256] = {};
        if (::openpty(&m_master, &m_slave, name, &raw, nullptr) == 0) {
            m_path = name;
            ::fcntl(m_master, F_SETFL, ::fcntl(m_master, F_GETFL) | O_NONBLOCK);
        }
    }
    ~TestPty()
    {
        hangUp();
        if (m_slave >= 0)
            ::close(m_slave);
    }
    TestPty(const TestPty&) = delete;
    TestPty& operator=(const TestPty&) = delete;

    bool valid() const { return m_master >= 0; }
    /// The path the program opens.
    const std::string& devicePath() const { return m_path; }
    int master() const { return m_master; }

    /// Sends bytes as the device would.
    bool send(std::string_view bytes) const { return pty::writeAll(m_master, bytes); }
    /// Everything the program sent so far (accumulated).
    const std::string& receivedText()
    {
        if (m_master >= 0)
            pty::readAvailable(m_master, m_received);
        return m_received;
    }
    /// Closes the device end: the program sees what an unplugged adapter gives.
    void hangUp()
    {
        if (m_master >= 0)
            ::close(m_master);
        m_master = -1;
    }

#ifdef QT_CORE_LIB
    QString path() const
    {
        return QString::fromStdString(m_path);
    }
    bool send(const QByteArray& bytes) const
    {
        return send(std::string_view(bytes.constData(), static_cast<std::size_t>(bytes.size())));
    }
    bool send(const char* text) const
    {
        return send(std::string_view(text));
    }
    QByteArray received()
    {
        return QByteArray::fromStdString(receivedText());
    }
    /// Waits (events running) until the program has sent `bytes` `count` times in all.
    bool waitForReceived(const QByteArray& bytes, int count = 1)
    {
        return waitFor([&] { return received().count(bytes) >= count; });
    }
    /// The next `count` bytes the program sends, or what came before `ms` passed (events keep
    /// running meanwhile).
    QByteArray receive(qsizetype count, int ms = 5000)
    {
        QDeadlineTimer deadline(ms);
        while (qsizetype(receivedText().size()) - m_taken < count && !deadline.hasExpired()) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
            pollfd p { m_master, POLLIN, 0 };
            ::poll(&p, 1, 10);
        }
        const QByteArray got = QByteArray::fromStdString(
            m_received.substr(static_cast<std::size_t>(m_taken), static_cast<std::size_t>(count)));
        m_taken += got.size();
        return got;
    }
#endif

private:
    int m_master = -1;
    int m_slave = -1; // kept open so the line never hangs up under the program between opens
    std::string m_path;
    std::string m_received;
    long long m_taken = 0; // bytes of m_received already returned by receive()
};

/// The program's end of a pty another plays (the emulated photometer): the path opened raw,
/// read with poll() against a deadline.
class PtyPort {
public:
    explicit PtyPort(const std::string& path)
    {
        fd_ = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        termios tio {};
        if (fd_ >= 0 && ::tcgetattr(fd_, &tio) == 0) {
            ::cfmakeraw(&tio);
            ::tcsetattr(fd_, TCSANOW, &tio);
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

    /// Writes all of `bytes`.
    bool send(std::string_view bytes) { return pty::writeAll(fd_, bytes); }

    /// Reads into `received` until `done()` holds or `timeoutMs` passes; false on time-out or
    /// hang-up.
    bool await(const std::function<bool()>& done, int timeoutMs = 5000)
    {
        const auto deadline =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (!done()) {
            const long long left = pty::msUntil(deadline);
            if (left <= 0)
                return false;
            pollfd p { fd_, POLLIN, 0 };
            if (::poll(&p, 1, static_cast<int>(left)) <= 0)
                continue;
            if (pty::readAvailable(fd_, received) <= 0 && !(p.revents & POLLIN))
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
            if (pty::readAvailable(fd_, received) < 0)
                return true;
            const long long left = pty::msUntil(deadline);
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
    int fd_ = -1;
};

} // namespace kyrane::testing
