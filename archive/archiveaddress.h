#pragma once

#include <string>
#include <string_view>

namespace kyrane {

/// The engine an archive lives in.
enum class ArchiveEngine { SQLite, PostgreSQL };

/// Where an archive lives, read from its URL: "sqlite:PATH" or
/// "postgresql://USER@HOST:PORT/DB" (HOST may be a socket folder written with %2F for "/").
struct ArchiveAddress {
    ArchiveEngine engine = ArchiveEngine::SQLite;
    std::string path; // SQLite: the database file
    std::string user; // PostgreSQL
    std::string host;
    int port = 5432;
    std::string database;
    std::string error; // why the URL was refused; empty when it was read
    bool ok() const { return error.empty(); }
};

/// Reads an archive URL; an empty one is the data folder's SQLite file. A password in the URL is
/// refused: it would show in process lists and shell histories (~/.pgpass or PGPASSWORD give it).
ArchiveAddress parseArchiveUrl(std::string_view url);
/// ~/KyraneData/archive.sqlite
std::string defaultArchivePath();
/// The address as a URL for messages (it never holds a password).
std::string archiveUrlText(const ArchiveAddress& address);

} // namespace kyrane
