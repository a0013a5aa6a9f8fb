#pragma once
// The one way core reads a file: open, size, sequential reads, with errors as values. Paths are
// the system's bytes, passed on as given. The system's calls live in fileinput.cpp alone.

#include <cstddef>
#include <cstdint>
#include <string>

namespace kyrane {

/// Why a file could not be opened or read. `code` is the system's error number (0 for
/// NotRegular).
struct FileInputError {
    enum Kind {
        None,
        Open, // the file could not be opened
        Status, // opened, but its size and kind could not be read
        Folder, // a folder
        NotRegular, // a FIFO, a device, a socket: something that may never end
        Read, // a read failed
    };
    Kind kind = None;
    int code = 0;
    /// The system's text for `code` ("No such file or directory"), or "not a regular file".
    std::string reason() const;
    explicit operator bool() const { return kind != None; }
};

/// A regular file opened for reading. Only a regular file opens: a FIFO never blocks the
/// opening, and a folder or a device is refused (`error()` says which).
class InputFile {
public:
    InputFile() = default;
    ~InputFile();
    InputFile(InputFile&& other) noexcept;
    InputFile& operator=(InputFile&& other) noexcept;
    InputFile(const InputFile&) = delete;
    InputFile& operator=(const InputFile&) = delete;

    static InputFile open(const std::string& path);

    bool isOpen() const { return m_fd >= 0; }
    const FileInputError& error() const { return m_error; }
    /// The size when it was opened.
    std::uint64_t size() const { return m_size; }
    /// The next read starts at byte `offset`; false (error() set) when it cannot.
    bool seek(std::uint64_t offset);
    /// Tells the system the file is read from `offset` to its end, in order.
    void adviseSequential(std::uint64_t offset);
    /// Reads up to `capacity` bytes into `into`: the count read, 0 at the end of the file, or
    /// -1 on an error (error() set). An interrupted read is retried.
    std::ptrdiff_t read(char* into, std::size_t capacity);

private:
    int m_fd = -1;
    std::uint64_t m_size = 0;
    FileInputError m_error;
};

} // namespace kyrane
