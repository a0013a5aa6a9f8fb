#pragma once

// Builders of raw memory images and a temporary folder for the conversion tests.

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

namespace rawimage {

/// The CSV of the worked example: one header block and two measures.
inline const std::string ExampleCsv = "Id : 0000042\r\n"
                                      "Date : 2017/05/23\r\n"
                                      "Time : 21:45:30\r\n"
                                      "Latitude : 43_17.12345\r\n"
                                      "Longitude : 005_23.54321\r\n"
                                      "0036000;00004660\r\n"
                                      "0036001;00100000\r\n";

/// Bytes from hexadecimal text; blanks between byte pairs are ignored.
inline std::string fromHex(std::string_view hex)
{
    std::string bytes;
    int high = -1;
    for (const char c : hex) {
        if (c == ' ')
            continue;
        const int digit = c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10;
        if (high < 0) {
            high = digit;
        } else {
            bytes.push_back(static_cast<char>(high * 16 + digit));
            high = -1;
        }
    }
    return bytes;
}

/// An 8-byte measure record: time stamp (hundredths of a second) and value, 24 bits each.
inline std::string measure(std::uint32_t time, std::uint32_t value)
{
    return { '\0', static_cast<char>(time >> 16), static_cast<char>(time >> 8),
        static_cast<char>(time), '\0', static_cast<char>(value >> 16),
        static_cast<char>(value >> 8), static_cast<char>(value) };
}

/// The 56-byte header record of the photometer's documented example (identity 0000042,
/// 2017/05/23 21:45:30, latitude 43_17.12345, longitude 005_23.54321).
inline std::string exampleHeader()
{
    return fromHex(
        "00 BB BB BB 00 00 00 00 00 30 30 30 30 30 34 32 00 31 37 30 35 32 33 00 00 32 31 34 35 "
        "33 30 00 00 34 33 31 37 31 32 33 00 34 35 00 30 30 35 32 00 33 35 34 33 32 31 00");
}

/// The example header with another 7-character identity.
inline std::string header(std::string_view identity)
{
    std::string record = exampleHeader();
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

} // namespace rawimage
