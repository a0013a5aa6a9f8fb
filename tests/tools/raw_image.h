#pragma once

// Builders of raw memory images and a temporary folder for the conversion tests.

#include "worked_example.h"

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <sys/wait.h>

namespace rawimage {

using worked::fromHex;

/// An 8-byte measure record: time stamp (hundredths of a second) and value, 24 bits each.
inline std::string measure(std::uint32_t time, std::uint32_t value)
{
    return { '\0', static_cast<char>(time >> 16), static_cast<char>(time >> 8),
        static_cast<char>(time), '\0', static_cast<char>(value >> 16),
        static_cast<char>(value >> 8), static_cast<char>(value) };
}

/// The example header with another 7-character identity.
inline std::string header(std::string_view identity)
{
    std::string record = worked::HeaderRecord;
    record.replace(9, 7, identity.substr(0, 7));
    return record;
}

/// The five CSV lines of header(identity).
inline std::string headerLines(std::string_view identity)
{
    return "Id : " + std::string(identity) + "\r\nDate : 2017/05/23\r\nTime : 21:45:30\r\n" +
        "Latitude : 43_17.12345\r\nLongitude : 005_23.54321\r\n";
}

/// A fresh folder removed with its content at the end of the test.
class TempDir {
public:
    TempDir()
    {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "kyrane-conv-XXXXXX").string();
        if (::mkdtemp(pattern.data()) != nullptr)
            m_path = pattern;
    }
    ~TempDir()
    {
        std::error_code ignored;
        std::filesystem::remove_all(m_path, ignored);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    bool valid() const { return !m_path.empty(); }
    std::string path(std::string_view name) const { return m_path + "/" + std::string(name); }
    const std::string& root() const { return m_path; }

private:
    std::string m_path;
};

inline void writeFile(const std::string& path, std::string_view bytes)
{
    std::ofstream(path, std::ios::binary)
        .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

inline std::string readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return { std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>() };
}

/// What a tool run as a process gave.
struct ProgramRun {
    int status = -1; // exit status, or -1 when the program did not exit normally
    std::string out;
    std::string err;
};

/// Runs `command` (a shell command line, its words quoted by the caller) with its standard output
/// and error captured in files of `dir`.
inline ProgramRun runProgram(const TempDir& dir, const std::string& command)
{
    const std::string line =
        command + " >'" + dir.path("stdout.txt") + "' 2>'" + dir.path("stderr.txt") + "'";
    ProgramRun run;
    const int raw = std::system(line.c_str());
    if (raw != -1 && WIFEXITED(raw))
        run.status = WEXITSTATUS(raw);
    run.out = readFile(dir.path("stdout.txt"));
    run.err = readFile(dir.path("stderr.txt"));
    return run;
}

} // namespace rawimage
