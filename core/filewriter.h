#pragma once
// The one way a file is written whole: a temporary file beside the target, flushed to disk and
// renamed into place, so a failure (a full disk, a stop signal, a crash) never leaves a cut file
// under the target's name nor destroys the file it would replace. Paths are the system's bytes,
// passed on as given (a name that is not UTF-8 is written as it stands).

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kyrane {

/// What a whole-file write does with a file already at its path.
enum class ExistingFile { Replace, Keep };

/// Why a path was refused as an output before anything was written.
enum class OutputRefusal {
    None,
    Exists, // a file stands there and ExistingFile::Keep was asked
    Input, // it is one of the files the program reads (same path, a link, a hard link)
    Folder,
    Device, // a character or block device (/dev/null, a disk, a terminal)
    Fifo,
    Socket,
    NoName, // the path ends with "/" or is empty
};

/// Outcome of a whole-file write.
struct WriteResult {
    std::string error; // empty on success, else "Cannot write \"PATH\": REASON"
    std::string reason; // REASON alone, for a message that names the file in its own way
    OutputRefusal refusal = OutputRefusal::None; // set when the path itself was refused
    bool ok() const { return error.empty(); }
};

/// Whether `path` may be written whole, without writing anything: refuses a folder, a device, a
/// FIFO, a socket, any of `inputs` (by path, or the same file through a symbolic or hard link)
/// and, with ExistingFile::Keep, a path where anything stands already.
WriteResult checkOutput(const std::string& path, const std::vector<std::string>& inputs = {},
    ExistingFile existing = ExistingFile::Replace);

/// A file written whole in chunks: open() checks the path (see checkOutput) and creates a
/// temporary file with a unique name in the same folder, append() adds bytes (buffered), commit()
/// flushes them to disk, renames the file into place and flushes the folder. A symbolic link to a
/// file is followed: its target is replaced and the link kept. An existing file's permissions are
/// kept. The temporary file is removed on destruction unless committed, and by
/// removeUnfinishedFiles() on a stop signal.
class WholeFileWriter {
public:
    WholeFileWriter() = default;
    ~WholeFileWriter();
    WholeFileWriter(const WholeFileWriter&) = delete;
    WholeFileWriter& operator=(const WholeFileWriter&) = delete;

    /// Checks `path` and creates its temporary file; false, with result() saying why, when it
    /// cannot. A writer opened before is discarded first.
    bool open(const std::string& path, ExistingFile existing = ExistingFile::Replace,
        const std::vector<std::string>& inputs = {});
    /// Adds `bytes` to the file; false once any write has failed (later calls do nothing).
    bool append(std::string_view bytes);
    /// Puts the whole file in place; false, with result() saying why, when it could not (the
    /// file that stood there, if any, is untouched and the temporary file gone).
    bool commit();
    /// Drops the temporary file; the target is untouched.
    void discard();

    bool isOpen() const { return m_fd >= 0; }
    /// The descriptor of the temporary file, for a writer of its own (written unbuffered, flushed
    /// by it before commit()); -1 when not open.
    int descriptor() const { return m_fd; }
    /// The path the file takes on commit (a symbolic link's target).
    const std::string& path() const { return m_path; }
    /// Bytes appended so far.
    std::uint64_t size() const { return m_size; }
    const WriteResult& result() const { return m_result; }

private:
    bool flushBuffer();
    bool fail(const std::string& what, int errorNumber);

    std::string m_path; // final path
    std::string m_temporary;
    std::string m_buffer;
    std::vector<std::string> m_inputs;
    WriteResult m_result;
    std::uint64_t m_size = 0;
    std::uint64_t m_written = 0; // bytes handed to the system
    int m_fd = -1;
    int m_slot = -1; // published for removeUnfinishedFiles()
    unsigned m_mode = 0666; // permissions of the file it replaces, or 0666 (less the umask)
    ExistingFile m_existing = ExistingFile::Replace;
};

/// `bytes` as the whole file at `path` (see WholeFileWriter).
WriteResult writeFileWhole(const std::string& path, std::string_view bytes,
    ExistingFile existing = ExistingFile::Replace, const std::vector<std::string>& inputs = {});

/// Removes the temporary files of the writes in progress. Async-signal-safe: a program calls it
/// from its SIGINT / SIGTERM handler so an interrupted write leaves nothing behind.
void removeUnfinishedFiles();

/// For a program that has no stop handler of its own: on SIGINT, SIGTERM or SIGHUP the
/// unfinished files go, then the signal takes its usual course (the exit status tells the caller
/// the program was stopped).
void removeUnfinishedFilesOnStop();

} // namespace kyrane
