#include "filewriter.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kyrane {

namespace {

// Appends are gathered into blocks of this size before they go to the system: a row at a time
// would cost a system call each.
constexpr std::size_t BufferSize = std::size_t { 256 } << 10;

// The longest file name most file systems take; the temporary name adds about 20 bytes to the
// target's, so a long target name is cut in its temporary name.
constexpr std::size_t NameMax = 255;
constexpr std::size_t TemporaryNameMax = NameMax - 32;

// The temporary files being written, for removeUnfinishedFiles() in a signal handler: fixed
// buffers, each published by its state once the path is complete (0 free, 1 being filled,
// 2 published).
struct UnfinishedSlot {
    std::atomic<int> state { 0 };
    char path[4096];
};
static_assert(std::atomic<int>::is_always_lock_free, "used from a signal handler");
UnfinishedSlot unfinished[16];

int publish(const std::string& path)
{
    if (path.size() >= sizeof unfinished[0].path)
        return -1;
    for (int i = 0; i < int(std::size(unfinished)); ++i) {
        int expected = 0;
        if (unfinished[i].state.compare_exchange_strong(expected, 1)) {
            std::memcpy(unfinished[i].path, path.c_str(), path.size() + 1);
            unfinished[i].state.store(2);
            return i;
        }
    }
    return -1; // more writes at once than slots: those are removed by their destructors only
}

void unpublish(int& slot)
{
    if (slot >= 0)
        unfinished[slot].state.store(0);
    slot = -1;
}

bool writeAll(int fd, const char* data, std::size_t size, int& error)
{
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            error = errno;
            return false;
        }
        if (n == 0) {
            error = ENOSPC;
            return false;
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// Starts writing a block just written out to the disk without waiting for it, so that the fsync()
// before the rename finds little left to do instead of the whole file. Linux only; elsewhere the
// fsync() does it all.
void startWriteBack(int fd, std::uint64_t offset, std::size_t size)
{
#ifdef SYNC_FILE_RANGE_WRITE
    ::sync_file_range(
        fd, static_cast<off_t>(offset), static_cast<off_t>(size), SYNC_FILE_RANGE_WRITE);
#else
    (void)fd;
    (void)offset;
    (void)size;
#endif
}

std::string folderOf(const std::string& path)
{
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

WriteResult refused(const std::string& path, OutputRefusal why, std::string reason)
{
    WriteResult result;
    result.refusal = why;
    result.error = why == OutputRefusal::Exists
        ? "\"" + path + "\" exists already and was not replaced"
        : "Cannot write \"" + path + "\": " + reason;
    result.reason = std::move(reason);
    return result;
}

// Puts the finished temporary file at `path`. Keeping an existing file needs an atomic "rename
// unless the target exists" (a file may appear there meanwhile): Linux has it; elsewhere, or on a
// file system without it, a hard link fails with EEXIST just the same and the temporary name is
// removed after it. Returns 0 or the system error.
int placeFile(const std::string& temporary, const std::string& path, ExistingFile existing)
{
    if (existing == ExistingFile::Replace)
        return ::rename(temporary.c_str(), path.c_str()) == 0 ? 0 : errno;
#ifdef RENAME_NOREPLACE
    if (::renameat2(AT_FDCWD, temporary.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) == 0)
        return 0;
    if (errno != EINVAL && errno != ENOSYS)
        return errno;
#endif
    if (::link(temporary.c_str(), path.c_str()) != 0)
        return errno;
    ::unlink(temporary.c_str());
    return 0;
}

// The rename itself is on disk only once the folder is: without this a crash soon after could
// bring back the old file, or no file at all. Some file systems cannot sync a folder (EINVAL);
// the file is in place by then, so nothing more is to be done about it.
void syncFolder(const std::string& path)
{
    const std::string folder = folderOf(path);
    const int fd =
        ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return;
    ::fsync(fd);
    ::close(fd);
}

} // namespace

WriteResult checkOutput(
    const std::string& path, const std::vector<std::string>& inputs, ExistingFile existing)
{
    if (path.empty() || path.back() == '/')
        return refused(path, OutputRefusal::NoName, "it names no file");
    // Through a link: what would be lost is what it points at.
    struct stat target { };
    const bool exists = ::stat(path.c_str(), &target) == 0;
    if (exists) {
        // A rename over any of these would replace the node itself with a regular file (as root,
        // a system device), and a folder cannot take a file's place.
        if (S_ISDIR(target.st_mode))
            return refused(path, OutputRefusal::Folder, "it is a folder");
        if (S_ISCHR(target.st_mode) || S_ISBLK(target.st_mode))
            return refused(path, OutputRefusal::Device, "it is a device, not a file");
        if (S_ISFIFO(target.st_mode))
            return refused(path, OutputRefusal::Fifo, "it is a FIFO (named pipe), not a file");
        if (S_ISSOCK(target.st_mode))
            return refused(path, OutputRefusal::Socket, "it is a socket, not a file");
    }
    for (const std::string& input : inputs) {
        struct stat read { };
        if (input == path ||
            (exists && ::stat(input.c_str(), &read) == 0 && read.st_dev == target.st_dev &&
                read.st_ino == target.st_ino))
            return refused(path, OutputRefusal::Input, "it is the input file \"" + input + "\"");
    }
    struct stat entry { };
    if (existing == ExistingFile::Keep && ::lstat(path.c_str(), &entry) == 0)
        return refused(path, OutputRefusal::Exists, "it exists already and was not replaced");
    return {};
}

WholeFileWriter::~WholeFileWriter()
{
    discard();
}

bool WholeFileWriter::open(
    const std::string& path, ExistingFile existing, const std::vector<std::string>& inputs)
{
    discard();
    m_result = checkOutput(path, inputs, existing);
    m_path = path;
    m_inputs = inputs;
    m_existing = existing;
    m_buffer.clear();
    m_size = 0;
    m_written = 0;
    m_mode = 0666;
    if (!m_result.ok())
        return false;

    struct stat st { };
    if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode) && ::stat(path.c_str(), &st) == 0) {
        // A link to a file: the file is replaced, the link stays (a link left dangling is
        // replaced by the file).
        if (char* real = ::realpath(path.c_str(), nullptr)) {
            m_path = real;
            std::free(real);
        }
    }
    const bool replacing = ::stat(m_path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
    if (replacing)
        m_mode = st.st_mode & 07777;

    static std::atomic<unsigned> counter { 0 };
    const std::string folder = folderOf(m_path);
    const std::string name = m_path.substr(folder.size()).substr(0, TemporaryNameMax);
    int error = EEXIST;
    for (int attempt = 0; attempt < 100 && error == EEXIST; ++attempt) {
        std::string candidate = folder + "." + name + "." + std::to_string(::getpid()) + "-" +
            std::to_string(counter.fetch_add(1)) + ".tmp";
        // A stop signal between the file's creation and its publication would leave it behind:
        // the stop signals wait until both are done.
        sigset_t stops, before;
        ::sigemptyset(&stops);
        for (const int signal : { SIGINT, SIGTERM, SIGHUP, SIGPIPE })
            ::sigaddset(&stops, signal);
        ::pthread_sigmask(SIG_BLOCK, &stops, &before);
        // Mode 0666: a new file gets the user's umask like any other.
        const int fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        error = fd >= 0 ? 0 : errno;
        if (fd >= 0) {
            m_fd = fd;
            m_temporary = std::move(candidate);
            m_slot = publish(m_temporary);
        }
        ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
    }
    if (m_fd < 0)
        return fail("Cannot write", error);
    // The replaced file's permissions (a private file stays private).
    if (replacing)
        ::fchmod(m_fd, static_cast<mode_t>(m_mode));
    return true;
}

bool WholeFileWriter::append(std::string_view bytes)
{
    if (m_fd < 0)
        return false;
    m_size += bytes.size();
    if (bytes.size() < BufferSize / 2) {
        if (m_buffer.size() + bytes.size() > BufferSize && !flushBuffer())
            return false;
        if (m_buffer.capacity() < BufferSize)
            m_buffer.reserve(BufferSize);
        m_buffer.append(bytes);
        return true;
    }
    // A large block (the converter's) goes as it is, without a copy.
    if (!flushBuffer())
        return false;
    int error = 0;
    if (!writeAll(m_fd, bytes.data(), bytes.size(), error))
        return fail("Cannot write", error);
    startWriteBack(m_fd, m_written, bytes.size());
    m_written += bytes.size();
    return true;
}

bool WholeFileWriter::flushBuffer()
{
    if (m_buffer.empty())
        return true;
    int error = 0;
    if (!writeAll(m_fd, m_buffer.data(), m_buffer.size(), error))
        return fail("Cannot write", error);
    startWriteBack(m_fd, m_written, m_buffer.size());
    m_written += m_buffer.size();
    m_buffer.clear();
    return true;
}

bool WholeFileWriter::commit()
{
    if (m_fd < 0) {
        if (m_result.ok())
            return fail("Cannot write", EBADF); // never opened, or committed already
        return false;
    }
    if (!flushBuffer())
        return false;
    // On disk before it takes the name, so a crash never leaves an empty or partial file under
    // that name; close() may report a delayed write error (a network file system).
    if (::fsync(m_fd) != 0)
        return fail("Cannot write", errno);
    const int fd = m_fd;
    m_fd = -1;
    if (::close(fd) != 0)
        return fail("Cannot write", errno);
    // Whatever appeared at the path since open() (a FIFO, a folder) is refused all the same.
    if (WriteResult again = checkOutput(m_path, m_inputs, m_existing); !again.ok()) {
        discard();
        m_result = std::move(again);
        return false;
    }
    if (const int error = placeFile(m_temporary, m_path, m_existing); error != 0) {
        if (error == EEXIST && m_existing == ExistingFile::Keep) {
            discard();
            m_result =
                refused(m_path, OutputRefusal::Exists, "it exists already and was not replaced");
            return false;
        }
        return fail("Cannot replace", error);
    }
    // Unpublished only once it is gone: a stop signal in between then removes a name that no
    // longer exists instead of leaving the file behind.
    m_temporary.clear();
    unpublish(m_slot);
    syncFolder(m_path);
    return true;
}

void WholeFileWriter::discard()
{
    if (m_fd >= 0)
        ::close(m_fd);
    m_fd = -1;
    if (!m_temporary.empty())
        ::unlink(m_temporary.c_str());
    m_temporary.clear();
    unpublish(m_slot);
    m_buffer.clear();
    m_buffer.shrink_to_fit();
}

bool WholeFileWriter::fail(const std::string& what, int errorNumber)
{
    discard();
    m_result = {};
    m_result.reason = std::strerror(errorNumber);
    m_result.error = what + " \"" + m_path + "\": " + m_result.reason;
    return false;
}

WriteResult writeFileWhole(const std::string& path, std::string_view bytes, ExistingFile existing,
    const std::vector<std::string>& inputs)
{
    WholeFileWriter writer;
    if (writer.open(path, existing, inputs) && writer.append(bytes))
        writer.commit();
    return writer.result();
}

void removeUnfinishedFiles()
{
    for (UnfinishedSlot& slot : unfinished)
        if (slot.state.load() == 2)
            ::unlink(slot.path);
}

extern "C" void removeUnfinishedFilesAndStop(int signal)
{
    removeUnfinishedFiles();
    std::signal(signal, SIG_DFL);
    std::raise(signal);
}

void removeUnfinishedFilesOnStop()
{
    for (const int signal : { SIGINT, SIGTERM, SIGHUP })
        std::signal(signal, removeUnfinishedFilesAndStop);
}

} // namespace kyrane
