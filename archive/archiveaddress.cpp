#include "archiveaddress.h"
#include "datafolder.h"

#include <QDir>
#include <QFile>
#include <charconv>

namespace kyrane {

namespace {

int hexDigit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// "%2Ftmp%2Fpg" gives "/tmp/pg"; false on a "%" not followed by two hex digits.
bool percentDecode(std::string_view text, std::string& out)
{
    out.clear();
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out += text[i];
            continue;
        }
        if (i + 2 >= text.size() || hexDigit(text[i + 1]) < 0 || hexDigit(text[i + 2]) < 0)
            return false;
        out += char(hexDigit(text[i + 1]) * 16 + hexDigit(text[i + 2]));
        i += 2;
    }
    return true;
}

} // namespace

std::string defaultArchivePath()
{
    return DataFolder::ofUser().archiveFile();
}

ArchiveAddress parseArchiveUrl(std::string_view url)
{
    ArchiveAddress a;
    if (url.empty()) {
        a.path = defaultArchivePath();
        return a;
    }
    if (url.starts_with("sqlite:")) {
        std::string_view path = url.substr(7);
        if (path.starts_with("//"))
            path.remove_prefix(2); // sqlite:///abs/path
        if (path.empty())
            a.error = "The archive URL sqlite: needs a file name (sqlite:PATH)";
        a.path = path;
        return a;
    }
    std::string_view rest;
    for (const std::string_view scheme : { "postgresql://", "postgres://" })
        if (url.starts_with(scheme))
            rest = url.substr(scheme.size());
    if (rest.empty() && !url.starts_with("postgres")) {
        a.error = "Unknown archive URL \"" + std::string(url) +
            "\": sqlite:PATH or postgresql://USER@HOST:PORT/DB";
        return a;
    }
    a.engine = ArchiveEngine::PostgreSQL;
    const auto slash = rest.find('/');
    std::string_view authority = rest.substr(0, slash);
    const std::string_view database =
        slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    const auto at = authority.rfind('@');
    if (at != std::string_view::npos) {
        const std::string_view user = authority.substr(0, at);
        // The URL itself is not repeated: it holds the password.
        if (user.find(':') != std::string_view::npos) {
            a.error = "A password in the archive URL is refused: put it in ~/.pgpass or "
                      "PGPASSWORD";
            return a;
        }
        percentDecode(user, a.user);
        authority.remove_prefix(at + 1);
    }
    const auto colon = authority.rfind(':');
    if (colon != std::string_view::npos) {
        const std::string_view port = authority.substr(colon + 1);
        int value = 0;
        const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
        if (ec != std::errc() || end != port.data() + port.size() || value < 1 || value > 65535) {
            a.error = "Bad port \"" + std::string(port) + "\" in the archive URL";
            return a;
        }
        a.port = value;
        authority = authority.substr(0, colon);
    }
    if (!percentDecode(authority, a.host) || !percentDecode(database, a.database)) {
        a.error = "Bad %-escape in the archive URL";
        return a;
    }
    if (a.database.empty())
        a.error = "The archive URL names no database: postgresql://USER@HOST:PORT/DB";
    return a;
}

std::string archiveUrlText(const ArchiveAddress& a)
{
    if (a.engine == ArchiveEngine::SQLite)
        return "sqlite:" + a.path;
    return "postgresql://" + (a.user.empty() ? std::string() : a.user + "@") + a.host + ":" +
        std::to_string(a.port) + "/" + a.database;
}

} // namespace kyrane
