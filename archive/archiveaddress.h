#pragma once

#include <string>
#include <string_view>

namespace kyrane {

/// The engine an archive lives in.
enum class ArchiveEngine { SQLite, PostgreSQL };

/// What a program does with an archive it opens: write it (a SQLite one is created when missing,
/// the schema brought up to date), or only read it (a SQLite file is opened read-only and must
/// exist; its schema is brought up to date only where it can be written). A PostgreSQL archive
/// is opened alike for both: the server's rights decide.
enum class ArchiveAccess { ReadWrite, ReadOnly };

/// Where an archive lives, read from its URL: "sqlite:PATH" or
/// "postgresql://USER@HOST:PORT/DB" (HOST may be a socket folder written with %2F for "/").
struct ArchiveAddress {
    ArchiveEngine engine = ArchiveEngine::SQLite;
    std::string path; // SQLite: the database file
    bool readOnly = false; // SQLite: opened read-only, nothing created or migrated
    std::string user; // PostgreSQL
    std::string host;
    int port = 5432;
    std::string database;
    std::string error; // why the URL was refused; empty when it was read
    bool ok() const { return error.empty(); }
};

/// Reads an archive URL; an empty one is the data folder's SQLite file. A password anywhere in
/// the URL is refused, its text never repeated in the message: it would show in process lists and
/// shell histories (the password file, ~/.pgpass or PGPASSFILE, gives it).
ArchiveAddress parseArchiveUrl(std::string_view url);
/// ~/KyraneData/archive.sqlite
std::string defaultArchivePath();
/// The address as a URL for messages (it never holds a password).
std::string archiveUrlText(const ArchiveAddress& address);

} // namespace kyrane
