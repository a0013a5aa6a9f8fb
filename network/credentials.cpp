#include "credentials.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

namespace kyrane {

namespace {

std::string_view trimmed(std::string_view s)
{
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
        s.remove_suffix(1);
    return s;
}

constexpr std::size_t MaxCredentialsBytes = 64 * 1024;

} // namespace

Credentials readCredentialsFile(const std::string& path)
{
    Credentials out;
    // Opened first and checked through the descriptor: the file checked is the file read.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        out.error = "Cannot read " + path + ": " + std::strerror(errno);
        return out;
    }
    struct stat st { };
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        out.error = "Cannot read " + path + ": not a regular file";
        return out;
    }
    if ((st.st_mode & 077) != 0) {
        ::close(fd);
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", unsigned(st.st_mode & 07777));
        out.error = path + " is open to other users (mode " + mode + "): chmod 600 " + path;
        return out;
    }
    std::string text;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            out.error = "Cannot read " + path + ": " + std::strerror(errno);
            ::close(fd);
            return out;
        }
        if (n == 0)
            break;
        text.append(buffer, std::size_t(n));
        if (text.size() > MaxCredentialsBytes) {
            ::close(fd);
            out.error = "Cannot read " + path + ": larger than 64 KiB";
            return out;
        }
    }
    ::close(fd);
    std::size_t lineNumber = 0;
    std::string_view rest = text;
    while (!rest.empty()) {
        const auto end = rest.find('\n');
        const std::string_view line = trimmed(rest.substr(0, end));
        rest = end == std::string_view::npos ? std::string_view {} : rest.substr(end + 1);
        ++lineNumber;
        if (line.empty() || line.front() == '#')
            continue;
        const auto eq = line.find('=');
        const std::string_view key =
            eq == std::string_view::npos ? line : trimmed(line.substr(0, eq));
        const std::string_view value =
            eq == std::string_view::npos ? std::string_view {} : trimmed(line.substr(eq + 1));
        if (eq != std::string_view::npos && key == "user")
            out.user = std::string(value);
        else if (eq != std::string_view::npos && key == "password")
            out.password = std::string(value);
        else {
            // The line may be the password itself: it is named by its number only.
            out.error = path + ", line " + std::to_string(lineNumber) +
                ": expected \"user = NAME\" or \"password = SECRET\"";
            return out;
        }
    }
    if (out.user.empty())
        out.error = path + " gives no user";
    return out;
}

Credentials credentialsFrom(const std::string& path)
{
    if (!path.empty())
        return readCredentialsFile(path);
    Credentials out;
    if (const char* user = std::getenv(UserVariable))
        out.user = user;
    if (const char* password = std::getenv(PasswordVariable))
        out.password = password;
    if (out.user.empty() && !out.password.empty())
        out.error = std::string(PasswordVariable) + " is set without " + UserVariable;
    return out;
}

} // namespace kyrane
