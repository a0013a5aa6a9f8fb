#pragma once

// An archive for each test on either engine: a fresh SQLite file in the test's folder, or a fresh
// database of the one private PostgreSQL cluster of the test program (started on first use,
// stopped by its process id at exit). ArchiveEngineTest is the fixture of a test run on both.

#include "archivestore.h"
#include "private_postgres.h"

#include <QString>
#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <string>

namespace kyrane::testing {

/// The cluster of this test program, started on first use and stopped at exit.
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

/// A test with a folder of its own and the URL of a new archive on the engine it runs on.
class ArchiveEngineTest : public ::testing::TestWithParam<ArchiveEngine> {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        std::string error;
        url = freshArchiveUrl(GetParam(), dir, error);
        ASSERT_FALSE(url.empty()) << error;
    }

    QTemporaryDir dir;
    std::string url;
};

/// Names the cases of a test run on both engines by the engine.
inline std::string engineCaseName(const ::testing::TestParamInfo<ArchiveEngine>& info)
{
    return engineName(info.param);
}

} // namespace kyrane::testing

/// Runs every case of `fixture` (an ArchiveEngineTest) on SQLite and on PostgreSQL.
#define KYRANE_ON_BOTH_ENGINES(fixture)                                                            \
    INSTANTIATE_TEST_SUITE_P(Engines, fixture,                                                     \
        ::testing::Values(::kyrane::ArchiveEngine::SQLite, ::kyrane::ArchiveEngine::PostgreSQL),   \
        ::kyrane::testing::engineCaseName)
