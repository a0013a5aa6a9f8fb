#pragma once

// The archive tests' engines: a fresh SQLite file, or a fresh database of the one private
// PostgreSQL cluster of this test run.

#include "archivestore.h"
#include "private_postgres.h"

#include <QTemporaryDir>
#include <cstdio>
#include <string>

namespace kyrane::testing {

/// The cluster of this test run, started on first use and stopped (by its process id) at exit.
inline PrivatePostgres& sharedPostgres()
{
    static PrivatePostgres server;
    return server;
}

inline const char* engineName(ArchiveEngine engine)
{
    return engine == ArchiveEngine::SQLite ? "SQLite" : "PostgreSQL";
}

/// The URL of a new empty archive on `engine`; empty with `error` set when there is none.
inline std::string freshArchiveUrl(
    ArchiveEngine engine, const QTemporaryDir& dir, std::string& error)
{
    static int counter = 0;
    ++counter;
    if (engine == ArchiveEngine::SQLite)
        return "sqlite:" +
            dir.filePath(QStringLiteral("archive-%1.sqlite").arg(counter)).toStdString();
    PrivatePostgres& server = sharedPostgres();
    const std::string name = "archive_" + std::to_string(counter);
    if (!server.start(error) || !server.createDatabase(name, error))
        return {};
    return server.url(name);
}

/// One sequence in the converter's layout: measures every `step` hundredths from `first`, the
/// stamps going back to 0 at midnight when `wrap`, values from `value` up.
inline std::string sequenceText(const std::string& idLine, const std::string& date,
    std::uint32_t first, std::uint32_t step, int count, bool wrap, std::uint32_t value = 70000)
{
    std::string text = idLine + "\r\nDate : " + date +
        "\r\nTime : " + "20:00:00\r\nLatitude : 43_17.12345\r\nLongitude : 005_23.54321\r\n";
    char line[40];
    for (int i = 0; i < count; ++i) {
        std::uint32_t stamp = first + std::uint32_t(i) * step;
        if (wrap)
            stamp %= 8'640'000;
        std::snprintf(line, sizeof line, "%07u;%08u\r\n", stamp, value + std::uint32_t(i % 500));
        text += line;
    }
    return text;
}

} // namespace kyrane::testing
