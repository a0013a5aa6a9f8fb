#include "archiveaddress.h"
#include "datafolder.h"

#include <QDir>
#include <QFile>
#include <cctype>
#include <charconv>

namespace kyrane {

namespace {

constexpr const char* PasswordRefused =
    "A password in the archive URL is refused (a command line shows in process lists and shell "
    "histories): put it in the password file, ~/.pgpass or the file PGPASSFILE names "
    "(HOST:PORT:DB:USER:PASSWORD, mode 0600)";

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
        // Only the scheme is repeated: the rest may hold a password.
        const auto colon = url.find(':');
        a.error = "Unknown archive URL" +
            (colon == std::string_view::npos
                    ? std::string()
                    : " scheme \"" + std::string(url.substr(0, colon)) + "\"") +
            ": sqlite:PATH or postgresql://USER@HOST:PORT/DB";
        return a;
    }
    a.engine = ArchiveEngine::PostgreSQL;
    // A password anywhere (USER:PASSWORD@, ?password=) is refused, and nothing of the URL is
    // repeated. A ":" before the last "@" is taken for one even where a "/" or a "?" (which a
    // password may hold) comes before that "@".
    const auto lastAt = rest.rfind('@');
    const auto query = rest.find('?');
    bool password = lastAt != std::string_view::npos &&
        rest.substr(0, lastAt).find(':') != std::string_view::npos;
    for (std::string_view params = query == std::string_view::npos ? std::string_view()
                                                                   : rest.substr(query + 1);
         !params.empty() && !password;) {
        const auto amp = params.find('&');
        const std::string_view param = params.substr(0, amp);
        params = amp == std::string_view::npos ? std::string_view() : params.substr(amp + 1);
        std::string key;
        percentDecode(param.substr(0, param.find('=')), key);
        for (char& c : key)
            c = char(std::tolower(static_cast<unsigned char>(c)));
        password = key == "password";
    }
    if (password) {
        a.error = PasswordRefused;
        return a;
    }
    if (query != std::string_view::npos) {
        a.error = "The archive URL takes no parameters (after \"?\"): "
                  "postgresql://USER@HOST:PORT/DB";
        return a;
    }
    const auto slash = rest.find('/');
    std::string_view authority = rest.substr(0, slash);
    const std::string_view database =
        slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    const auto at = authority.rfind('@');
    if (at != std::string_view::npos) {
        percentDecode(authority.substr(0, at), a.user);
        authority.remove_prefix(at + 1);
    }
    const auto colon = authority.rfind(':');
    if (colon != std::string_view::npos) {
        const std::string_view port = authority.substr(colon + 1);
        int value = 0;
        const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
        if (ec != std::errc() || end != port.data() + port.size() || value < 1 || value > 65535) {
            a.error = "Bad port in the archive URL: a number from 1 to 65535";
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
