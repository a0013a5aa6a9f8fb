/*
 * Records a live stream of stamped measures into a new CSV file. open() claims a free name built
 * from the UTC start time and the identity, append() formats samples into m_buffer, flush() hands
 * the block to the system once it is large enough, and close() flushes the rest. The header waits
 * for the first sample, because its date is worked out from that sample's stamp. A failed write
 * ends the recording: fail() closes the file and cuts it back to m_goodSize.
 */
#include "liverecorder.h"

#include "timemodel.h"

#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

namespace kyrane {

namespace {

constexpr std::int64_t MsPerDay = 86'400'000;

// Rounds down where C++ division rounds towards zero, so a time before the epoch falls in the
// right day: floorDiv(-1, MsPerDay) is -1, not 0.
std::int64_t floorDiv(std::int64_t a, std::int64_t b)
{
    return a / b - ((a % b != 0) && ((a < 0) != (b < 0)) ? 1 : 0);
}

// The width is a minimum: 42 at width 4 gives "0042", while a longer number keeps all its digits.
// Digits come out lowest first, so they are gathered and then copied backwards.
void putDigits(std::string& out, std::uint64_t n, int width)
{
    char digits[24];
    int i = 0;
    do {
        digits[i++] = char('0' + n % 10);
        n /= 10;
    } while (n != 0);
    for (int pad = i; pad < width; ++pad)
        out.push_back('0');
    while (i > 0)
        out.push_back(digits[--i]);
}

} // namespace

// Finds the day whose midnight the stamp counts from. Whole days inside the stamp are taken off
// today; times of day further apart than WrapThreshold mean midnight lies between the two clocks.
// With the stamp at 23:59:58 and the computer at 00:00:03, the result is yesterday.
std::int64_t liveStampDay(std::uint32_t stamp, std::int64_t nowUtcMs)
{
    const std::int64_t today = floorDiv(nowUtcMs, MsPerDay);
    const std::int64_t nowOfDay = (nowUtcMs - today * MsPerDay) / 10; // hundredths
    const std::int64_t wholeDays = std::int64_t(stamp) / HundredthsPerDay;
    const std::int64_t ofDay = std::int64_t(stamp) % HundredthsPerDay;
    std::int64_t day = today - wholeDays;
    if (ofDay - nowOfDay > WrapThreshold)
        --day;
    else if (nowOfDay - ofDay > WrapThreshold)
        ++day; // the photometer's clock is already past midnight, the computer's not yet

    return day;
}

std::string liveRecordingName(std::int64_t utcMs, std::string_view identity)
{
    const std::int64_t day = floorDiv(utcMs, MsPerDay);
    const std::int64_t seconds = (utcMs - day * MsPerDay) / 1000;
    int y = 0, m = 0, d = 0;
    civilFromDays(day, y, m, d);
    std::string name;
    putDigits(name, std::uint64_t(y), 4);
    putDigits(name, std::uint64_t(m), 2);
    putDigits(name, std::uint64_t(d), 2);
    name.push_back('_');
    putDigits(name, std::uint64_t(seconds / 3600), 2);
    putDigits(name, std::uint64_t(seconds / 60 % 60), 2);
    putDigits(name, std::uint64_t(seconds % 60), 2);
    name.push_back('_');
    // Only what is safe in a file name.
    for (char c : identity)
        name.push_back(std::isalnum(static_cast<unsigned char>(c)) ? c : '-');
    return name + ".csv";
}

LiveRecorder::~LiveRecorder()
{
    close();
}

bool LiveRecorder::open(
    const std::string& folder, std::string_view identity, std::int64_t startUtcMs)
{
    close();
    m_error.clear();
    m_identity = std::string(identity);
    m_startUtcMs = startUtcMs;
    m_buffer.clear();
    m_goodSize = 0;
    m_written = 0;
    m_bufferedSamples = 0;
    m_headerDone = false;

    std::error_code ec;
    const std::filesystem::path dir(folder);
    std::filesystem::create_directories(dir, ec);
    if (ec) {
        m_error = "Cannot create " + folder + ": " + ec.message();
        return false;
    }
    const std::string name = liveRecordingName(startUtcMs, identity);
    // Without ".csv", so that a taken name gets its number before the extension: "_2" on the
    // second try, up to "_999".
    const std::string stem = name.substr(0, name.size() - 4);
    for (int n = 1; n < 1000; ++n) {
        const std::string candidate =
            (dir / (n == 1 ? name : stem + "_" + std::to_string(n) + ".csv")).string();
        // "x": never take over an existing file.
        m_file = std::fopen(candidate.c_str(), "wbx");
        if (m_file) {
            m_path = candidate;
            // Unbuffered: flush() hands each block to the system at once and sees its errors.
            std::setvbuf(m_file, nullptr, _IONBF, 0);
            return true;
        }
        if (errno != EEXIST) {
            m_path = candidate;
            fail("Cannot create " + candidate, errno);
            return false;
        }
    }
    m_error = "Cannot create a recording in " + folder + ": every name is taken";
    return false;
}

void LiveRecorder::append(std::uint32_t stamp, std::uint32_t value)
{
    if (!m_file)
        return;
    if (!m_headerDone) {
        m_headerDone = true;
        const auto ofDay = int(stamp % std::uint32_t(HundredthsPerDay) / 100); // seconds
        // The identity padded to its 7 digits; the live stream carries no position.
        const std::string identity =
            std::string(m_identity.size() < 7 ? 7 - m_identity.size() : 0, '0') + m_identity;
        m_buffer += headerBlock(identity, liveStampDay(stamp, m_startUtcMs), ofDay, "", "");
    }
    // As the converter writes a measure: 7 digits (8 from 10000000), ';', 8 digits.
    putDigits(m_buffer, stamp, 7);
    m_buffer.push_back(';');
    putDigits(m_buffer, value, 8);
    m_buffer += "\r\n";
    ++m_bufferedSamples;
    if (m_buffer.size() >= FlushBytes)
        flush();
}

// Also true when no file is open, so after a failed write later calls succeed without doing
// anything; m_error keeps the reason until the next open().
bool LiveRecorder::flush()
{
    if (!m_file || m_buffer.empty())
        return true;
    // A short fwrite() need not set errno; the zero makes fail() say "write failed" instead of
    // naming a stale error.
    errno = 0;
    const std::size_t done = std::fwrite(m_buffer.data(), 1, m_buffer.size(), m_file);
    if (done != m_buffer.size()) {
        const int why = errno;
        fail("Cannot write " + m_path, why);
        return false;
    }
    m_goodSize += done;
    m_written += m_bufferedSamples;
    m_bufferedSamples = 0;
    m_buffer.clear();
    return true;
}

bool LiveRecorder::close()
{
    if (!m_file)
        return true;
    const bool ok = flush();
    // A failed flush() has already closed the file through fail(), and closing it twice would be
    // undefined.
    if (m_file) {
        std::fclose(m_file);
        m_file = nullptr;
    }
    return ok;
}

// m_goodSize is the end of the last block written completely, so the cut drops the whole failed
// block, including lines of it that did reach the file.
void LiveRecorder::fail(const std::string& what, int errorNumber)
{
    m_error = what + ": " + (errorNumber != 0 ? std::strerror(errorNumber) : "write failed");
    m_buffer.clear();
    m_bufferedSamples = 0;
    if (m_file) {
        std::fclose(m_file);
        m_file = nullptr;
        // A part of a line would read as a wrong measure: cut back to the last whole line.
        std::error_code ec;
        if (std::filesystem::is_regular_file(m_path, ec))
            std::filesystem::resize_file(m_path, m_goodSize, ec);
    }
}

} // namespace kyrane
