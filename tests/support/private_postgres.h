#pragma once

// A private PostgreSQL cluster for tests and benchmarks: initdb in a temporary folder, the server
// listening on a unix socket in that folder only, started and stopped by its process id. As root
// (the tests run as root in CI) the cluster belongs to the postgres user, as initdb requires.

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <libpq-fe.h>
#include <pwd.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace kyrane::testing {

class PrivatePostgres {
public:
    PrivatePostgres() = default;
    PrivatePostgres(const PrivatePostgres&) = delete;
    PrivatePostgres& operator=(const PrivatePostgres&) = delete;
    ~PrivatePostgres()
    {
        stop();
        if (!m_dir.empty()) {
            std::error_code ignored;
            std::filesystem::remove_all(m_dir, ignored);
        }
    }

    /// Creates the cluster (the first time) and starts the server; false with `error` set.
    bool start(std::string& error)
    {
        if (m_pid > 0)
            return true;
        if (m_dir.empty() && !create(error))
            return false;
        m_pid = spawn({ binary("postgres"), "-D", m_dir + "/data", "-k", m_dir, "-p",
                          std::to_string(Port), "-c", "listen_addresses=", "-c", "fsync=off" },
            m_dir + "/server.log");
        if (m_pid <= 0) {
            error = "cannot start postgres";
            return false;
        }
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (PQping(conninfo("postgres").c_str()) != PQPING_OK) {
            int status = 0;
            if (::waitpid(m_pid, &status, WNOHANG) == m_pid) {
                m_pid = -1;
                error = "postgres stopped at start: " + log();
                return false;
            }
            if (std::chrono::steady_clock::now() > deadline) {
                stop();
                error = "postgres did not answer within 60 s: " + log();
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return true;
    }

    /// Makes this cluster (not started yet) a streaming replica of `primary`, which runs, with
    /// pg_basebackup, and starts it: a hot standby whose readers see what the primary commits.
    bool startReplicaOf(const PrivatePostgres& primary, std::string& error)
    {
        if (!m_dir.empty() || !makeFolder(error) ||
            !runToEnd({ binary("pg_basebackup"), "-h", primary.m_dir, "-p", std::to_string(Port),
                          "-U", "postgres", "-D", m_dir + "/data", "-R", "-X", "stream", "-c",
                          "fast", "--no-sync" },
                "pg_basebackup", error))
            return false;
        return start(error);
    }

    /// Stops the server (a fast shutdown: clients are cut off) and waits for it.
    void stop()
    {
        if (m_pid <= 0)
            return;
        ::kill(m_pid, SIGINT);
        int status = 0;
        ::waitpid(m_pid, &status, 0);
        m_pid = -1;
    }

    bool running() const { return m_pid > 0; }

    /// A new empty database; false with `error` set.
    bool createDatabase(const std::string& name, std::string& error)
    {
        PGconn* conn = PQconnectdb(conninfo("postgres").c_str());
        bool done = PQstatus(conn) == CONNECTION_OK;
        if (done) {
            PGresult* r = PQexec(conn, ("CREATE DATABASE " + name).c_str());
            done = PQresultStatus(r) == PGRES_COMMAND_OK;
            PQclear(r);
        }
        if (!done)
            error = PQerrorMessage(conn);
        PQfinish(conn);
        return done;
    }

    /// The archive URL of database `name`, its socket folder %-escaped as the host.
    std::string url(const std::string& name) const
    {
        std::string host;
        for (const char c : m_dir)
            host += c == '/' ? std::string("%2F") : std::string(1, c);
        return "postgresql://postgres@" + host + ":" + std::to_string(Port) + "/" + name;
    }

    /// libpq's connection string of database `name`.
    std::string conninfo(const std::string& name) const
    {
        return "host=" + m_dir + " port=" + std::to_string(Port) + " user=postgres dbname=" + name +
            " connect_timeout=5";
    }

    const std::string& folder() const { return m_dir; }

private:
    static constexpr int Port = 5432; // names the socket file only: nothing listens on TCP

    static std::string binary(const std::string& name)
    {
        return "/usr/lib/postgresql/15/bin/" + name;
    }

    std::string log() const
    {
        std::ifstream in(m_dir + "/server.log");
        return { std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>() };
    }

    bool create(std::string& error)
    {
        if (!makeFolder(error))
            return false;
        return runToEnd({ binary("initdb"), "-D", m_dir + "/data", "-U", "postgres", "-A", "trust",
                            "-E", "UTF8", "--locale=C", "--no-sync" },
            "initdb", error);
    }

    // Runs `argv` as the cluster's owner to its end; false with its output in `error`.
    bool runToEnd(const std::vector<std::string>& argv, const std::string& what, std::string& error)
    {
        const std::string logPath = m_dir + "/" + what + ".log";
        const pid_t pid = spawn(argv, logPath);
        int status = 0;
        if (pid <= 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) ||
            WEXITSTATUS(status) != 0) {
            std::ifstream in(logPath);
            error = what + " failed: " +
                std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
            return false;
        }
        return true;
    }

    // The cluster's folder, owned by the postgres user when run as root.
    bool makeFolder(std::string& error)
    {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "kyrane-pg-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) {
            error = "cannot create a temporary folder";
            return false;
        }
        m_dir = pattern;
        if (::geteuid() == 0) {
            const passwd* user = ::getpwnam("postgres");
            if (user == nullptr) {
                error = "no postgres user to own the cluster (is postgresql-15 installed?)";
                return false;
            }
            m_uid = user->pw_uid;
            m_gid = user->pw_gid;
            if (::chown(m_dir.c_str(), m_uid, m_gid) != 0) {
                error = "cannot give the cluster folder to postgres";
                return false;
            }
        }
        return true;
    }

    // Starts `argv` as the cluster's owner, its output to `logPath`.
    pid_t spawn(const std::vector<std::string>& argv, const std::string& logPath)
    {
        const pid_t pid = ::fork();
        if (pid != 0)
            return pid;
        std::vector<char*> args;
        for (const std::string& a : argv)
            args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        if (m_uid != 0 && (::setgid(m_gid) != 0 || ::setuid(m_uid) != 0))
            ::_exit(126);
        if (std::FILE* log = std::fopen(logPath.c_str(), "a")) {
            ::dup2(::fileno(log), 1);
            ::dup2(::fileno(log), 2);
        }
        ::execv(args[0], args.data());
        ::_exit(127);
    }

    std::string m_dir;
    pid_t m_pid = -1;
    uid_t m_uid = 0;
    gid_t m_gid = 0;
};

} // namespace kyrane::testing
