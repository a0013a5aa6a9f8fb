/*
 * Turns a text of bracketed sections into a StationBook and back, and reads, edits and saves that
 * text on disk. Reading goes from readStationsFile(), which checks and loads the bytes, to
 * parseStations(), which builds a whole book or reports the first bad line. Saving goes through
 * formatStations() and one whole-file write. editStationsFile() joins the two, and writes only
 * after a successful read. Sections are matched by comparing PhotometerIdentity values rather than
 * raw strings, in lookups and in the duplicate check alike.
 */
#include "stations.h"

#include "datafolder.h"
#include "filewriter.h"
#include "timemodel.h"

#include <QFile>
#include <QFileInfo>
#include <QTimeZone>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kyrane {

namespace {

// The result is a view into the caller's text, so it must not outlive it. A carriage return is
// dropped at the end only, which is what lets files with CRLF line ends parse.
std::string_view trimmed(std::string_view v)
{
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t'))
        v.remove_prefix(1);
    while (!v.empty() && (v.back() == ' ' || v.back() == '\t' || v.back() == '\r'))
        v.remove_suffix(1);
    return v;
}

// The whole text must be one finite number: "20.85" passes, while "20.85x", an empty text, "inf"
// and "nan" do not. `value` may already be overwritten when this returns false, so callers must
// not use it then.
bool parseNumber(std::string_view text, double& value)
{
    const char* end = text.data() + text.size();
    const auto [ptr, ec] = std::from_chars(text.data(), end, value);
    return !text.empty() && ec == std::errc() && ptr == end && std::isfinite(value);
}

// "2017-05-01" as days since 1970-01-01.
std::string numberText(double value)
{
    char text[32];
    // Six significant digits are kept: 1234.5678 is written as 1234.57.
    std::snprintf(text, sizeof text, "%.6g", value);
    return text;
}

} // namespace

std::string zeroPointText(const ZeroPoint& zeroPoint)
{
    return isoDay(zeroPoint.from) + " " + numberText(zeroPoint.value);
}

// Header angles carry no sign, so the station's hemisphere flags supply it: 33.5 degrees with
// `south` set becomes -33.5. Upper bounds are therefore enough as a range check. `out` is left
// untouched on failure.
bool Station::siteFrom(
    std::string_view latitudeLine, std::string_view longitudeLine, Site& out) const
{
    double lat = 0, lon = 0;
    if (!parseHeaderAngle(latitudeLine, lat) || !parseHeaderAngle(longitudeLine, lon) || lat > 90 ||
        lon > 180)
        return false;
    out.latitude = south ? -lat : lat;
    out.longitude = west ? -lon : lon;
    out.altitude = altitude;
    return true;
}

// Cuts at the first colon only, so later colons stay in the identity; a line without one is taken
// whole.
std::string identityOf(std::string_view idLine)
{
    const std::size_t colon = idLine.find(':');
    return std::string(
        trimmed(colon == std::string_view::npos ? idLine : idLine.substr(colon + 1)));
}

// The pointer refers to an element of `stations` and may dangle once put() appends another; null
// means no match.
const Station* StationBook::find(std::string_view identity) const
{
    for (const Station& s : stations) {
        if (PhotometerIdentity(s.identity) == PhotometerIdentity(identity))
            return &s;
    }
    return nullptr;
}

// Returns a copy, and a new station is not added to the book: changes count only once put() is
// called.
Station StationBook::stationFor(std::string_view identity) const
{
    if (const Station* s = find(identity))
        return *s;
    Station fresh;
    fresh.identity = std::string(identity);
    return fresh;
}

// A match is replaced as a whole, zero points included, and keeps its place in the order;
// otherwise the station goes last.
void StationBook::put(const Station& station)
{
    for (Station& s : stations) {
        if (PhotometerIdentity(s.identity) == PhotometerIdentity(station.identity)) {
            s = station;
            return;
        }
    }
    stations.push_back(station);
}

// `out` is assigned only after the last line has parsed, so a failure leaves the caller's book as
// it was.
StationsResult parseStations(std::string_view text, StationBook& out)
{
    StationBook book;
    StationsResult result;
    // Points at the latest section's station. Adding a section may move the earlier ones, but the
    // pointer is reset by that same statement.
    Station* current = nullptr;
    int number = 0;
    // A UTF-8 byte-order mark (some editors put one first) is no part of the first line.
    if (text.starts_with("\xEF\xBB\xBF"))
        text.remove_prefix(3);
    const auto fail = [&](const std::string& why) {
        result.line = number;
        result.error = "Line " + std::to_string(number) + ": " + why;
        return result;
    };
    while (!text.empty()) {
        const std::size_t nl = text.find('\n');
        const std::string_view raw = text.substr(0, nl);
        // The last line may lack a newline: the rest of the text is then consumed, which ends the
        // loop.
        text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
        // Blank lines and comments count too, so a reported number matches what an editor shows,
        // starting from 1.
        ++number;
        const std::string_view line = trimmed(raw);
        if (line.empty() || line.front() == '#' || line.front() == ';')
            continue;
        if (line.front() == '[') {
            if (line.back() != ']' || line.size() < 3)
                return fail("a section is an identity in brackets, like [0000042]");
            const std::string identity(trimmed(line.substr(1, line.size() - 2)));
            if (book.find(identity))
                return fail("identity " + identity + " has two sections");
            current = &book.stations.emplace_back();
            current->identity = identity;
            continue;
        }
        const std::size_t eq = line.find('=');
        if (eq == std::string_view::npos)
            return fail("expected key = value");
        if (!current)
            return fail("a setting before the first [identity] section");
        const std::string_view key = trimmed(line.substr(0, eq));
        const std::string_view value = trimmed(line.substr(eq + 1));
        if (key == "site") {
            current->site = std::string(value);
        } else if (key == "hemisphere") {
            // "N E", "S W", ...: latitude first, then longitude.
            std::string letters;
            for (const char c : value) {
                // Clearing bit 0x20 makes an ASCII letter upper case ('n', 0x6E, becomes 'N',
                // 0x4E), so "n e", "N,E" and "NE" all give "NE".
                if (c != ' ' && c != ',')
                    letters += static_cast<char>(c & ~0x20);
            }
            if (letters.size() != 2 || (letters[0] != 'N' && letters[0] != 'S') ||
                (letters[1] != 'E' && letters[1] != 'W'))
                return fail("hemisphere is N or S, then E or W (e.g. \"N E\")");
            current->south = letters[0] == 'S';
            current->west = letters[1] == 'W';
        } else if (key == "altitude") {
            if (!parseNumber(value, current->altitude))
                return fail("altitude is a number of metres");
        } else if (key == "timezone") {
            if (value.empty())
                return fail("timezone is an IANA name such as Europe/Paris");
            // A misspelt zone read as UTC would shift every local time of the station, silently.
            if (!QTimeZone(QByteArray(value.data(), qsizetype(value.size()))).isValid())
                return fail("Unknown time zone " + std::string(value));
            current->timeZone = std::string(value);
        } else if (key == "zeropoint") {
            const std::size_t space = value.find(' ');
            ZeroPoint z;
            const std::optional<std::int64_t> from = space == std::string_view::npos
                ? std::nullopt
                : parseIsoDay(value.substr(0, space));
            // `from` is tested first: without a space in the value it is empty, and the number is
            // never looked at. Trimming the remainder allows several spaces before the number.
            if (!from || !parseNumber(trimmed(value.substr(space + 1)), z.value))
                return fail("zeropoint is a date and a value, e.g. 2017-05-01 20.85");
            z.from = *from;
            // Zero points accumulate in file order, whereas repeating another key in a section
            // overwrites its earlier value.
            current->zeroPoints.push_back(z);
        } else {
            return fail("unknown key \"" + std::string(key) + "\"");
        }
    }
    out = std::move(book);
    return result;
}

// The text is built from the book alone, so comments and layout of a file read earlier are not
// carried over. Keys and forms must stay in step with what parseStations() accepts.
std::string formatStations(const StationBook& book)
{
    std::string text = "# Kyrane station profiles: one [identity] section per photometer.\n"
                       "# hemisphere: N or S, then E or W; altitude in metres; timezone: IANA "
                       "name;\n"
                       "# zeropoint: the date from which it holds, then mag/arcsec^2.\n";
    for (const Station& s : book.stations) {
        text += "\n[" + s.identity + "]\n";
        text += "site = " + s.site + "\n";
        text += std::string("hemisphere = ") + (s.south ? "S" : "N") + " " + (s.west ? "W" : "E") +
            "\n";
        text += "altitude = " + numberText(s.altitude) + "\n";
        text += "timezone = " + s.timeZone + "\n";
        for (const ZeroPoint& z : s.zeroPoints)
            text += "zeropoint = " + zeroPointText(z) + "\n";
    }
    return text;
}

std::string defaultStationsPath()
{
    return DataFolder::ofUser().stationsFile();
}

StationsResult readNamedOrDefaultStations(const std::string& named, StationBook& out)
{
    if (named.empty())
        return readStationsFile(defaultStationsPath(), out);
    // readStationsFile() takes a missing file for an empty book, which suits the default path; a
    // file asked for by name has to exist, hence this check first.
    if (!QFileInfo::exists(QFile::decodeName(named.c_str())))
        return { "Cannot open " + named + ": no such file" };
    return readStationsFile(named, out);
}

StationsResult readStationsFile(const std::string& path, StationBook& out)
{
    StationsResult result;
    // Without O_NONBLOCK a FIFO would block in open() until some writer came along.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        // No file yet is a success with an empty book, so a first edit can create it. Other
        // failures leave `out` alone.
        if (errno == ENOENT) {
            out = StationBook {};
            return result;
        }
        result.error = "Cannot open \"" + path + "\": " + std::strerror(errno);
        return result;
    }
    // Closes the descriptor on every return below.
    struct FdCloser {
        int fd;
        ~FdCloser() { ::close(fd); }
    } closer { fd };
    // A folder would read as no profiles, a FIFO never ends while its writer lives and
    // /dev/zero never ends at all: only a regular file of a sane size is a stations file.
    struct stat st { };
    if (::fstat(fd, &st) != 0) {
        result.error = "Cannot read \"" + path + "\": " + std::strerror(errno);
        return result;
    }
    if (S_ISDIR(st.st_mode)) {
        result.error = "Cannot read \"" + path + "\": it is a folder";
        return result;
    }
    if (!S_ISREG(st.st_mode)) {
        result.error = "Cannot read \"" + path + "\": not a regular file";
        return result;
    }
    if (std::uint64_t(st.st_size) > MaxStationsBytes) {
        result.error = "Cannot read \"" + path + "\": larger than " +
            std::to_string(MaxStationsBytes >> 20) + " MiB, not a stations file";
        return result;
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    std::string text;
    char chunk[16384];
    for (;;) {
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        // A signal interrupted the read before any data came; it is simply tried again.
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            result.error = "Cannot read \"" + path + "\": " + std::strerror(errno);
            return result;
        }
        if (n == 0)
            break;
        text.append(chunk, std::size_t(n));
        if (text.size() > MaxStationsBytes) { // grown since fstat()
            result.error = "Cannot read \"" + path + "\": larger than " +
                std::to_string(MaxStationsBytes >> 20) + " MiB, not a stations file";
            return result;
        }
    }
    result = parseStations(text, out);
    if (!result.ok())
        result.error = path + ": " + result.error;
    return result;
}

std::string writeStationsFile(const std::string& path, const StationBook& book)
{
    return writeFileWhole(path, formatStations(book)).error;
}

StationEdit editStationsFile(const std::string& path, std::string_view identity,
    const std::function<void(Station&)>& edit, StationBook* written)
{
    StationEdit result;
    StationBook book;
    result.read = readStationsFile(path, book);
    // Stopping here keeps a file that could not be read or parsed from being replaced by a book
    // holding just this station.
    if (!result.read.ok())
        return result;
    Station station = book.stationFor(identity);
    // The callback works on a copy and should leave the identity alone: put() matches on it, so a
    // changed one could add a second station or replace another.
    edit(station);
    book.put(station);
    result.writeError = writeStationsFile(path, book);
    // `written` may be null, and receives the book only once it has been saved.
    if (result.writeError.empty() && written)
        *written = std::move(book);
    return result;
}

} // namespace kyrane
