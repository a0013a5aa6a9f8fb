/*
 * Opens a regular file and hands out its bytes through a descriptor that one InputFile owns at a
 * time. Failures are not thrown: open(), seek() and read() store their kind and errno in m_error,
 * so a caller must look there after open() before it seeks or reads.
 */
#include "fileinput.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace kyrane {

std::string FileInputError::reason() const
{
    if (kind == NotRegular)
        return "not a regular file";
    return std::strerror(code);
}

InputFile::~InputFile()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

// Leaves -1 in the source, so its destructor does not close the descriptor now held here.
InputFile::InputFile(InputFile&& other) noexcept
    : m_fd(std::exchange(other.m_fd, -1))
    , m_size(other.m_size)
    , m_error(std::move(other.m_error))
{
}

InputFile& InputFile::operator=(InputFile&& other) noexcept
{
    // Without this test a self-move would close the descriptor and then keep its number.
    if (this != &other) {
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = std::exchange(other.m_fd, -1);
        m_size = other.m_size;
        m_error = std::move(other.m_error);
    }
    return *this;
}

InputFile InputFile::open(const std::string& path)
{
    InputFile file;
    // Without O_NONBLOCK a FIFO would block in open() until some writer came along.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        file.m_error = { FileInputError::Open, errno };
        return file;
    }
    file.m_fd = fd;
    struct stat st { };
    if (::fstat(fd, &st) != 0) {
        file.m_error = { FileInputError::Status, errno };
    } else if (S_ISDIR(st.st_mode)) {
        file.m_error = { FileInputError::Folder, EISDIR };
    } else if (!S_ISREG(st.st_mode)) {
        // A FIFO never ends while its writer lives, and a device such as /dev/zero never ends.
        file.m_error = { FileInputError::NotRegular, 0 };
    }
    // The errno was copied into m_error before this close(), which could change it.
    if (file.m_error) {
        ::close(std::exchange(file.m_fd, -1));
        return file;
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    file.m_size = st.st_size > 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
    return file;
}

bool InputFile::seek(std::uint64_t offset)
{
    if (::lseek(m_fd, static_cast<off_t>(offset), SEEK_SET) >= 0)
        return true;
    m_error = { FileInputError::Read, errno };
    return false;
}

void InputFile::adviseSequential(std::uint64_t offset)
{
    ::posix_fadvise(m_fd, static_cast<off_t>(offset), 0, POSIX_FADV_SEQUENTIAL);
}

// Returns the bytes read, perhaps fewer than `capacity`, 0 at the end of the file or -1 on
// failure. A call interrupted by a signal is repeated.
std::ptrdiff_t InputFile::read(char* into, std::size_t capacity)
{
    for (;;) {
        const ssize_t n = ::read(m_fd, into, capacity);
        if (n >= 0)
            return n;
        if (errno != EINTR) {
            m_error = { FileInputError::Read, errno };
            return -1;
        }
    }
}

} // namespace kyrane
