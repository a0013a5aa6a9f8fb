#pragma once

// Stopping a command-line program by a signal while it writes its output: the harness of the
// tests that check a stopped program leaves no temporary file and the old output as it was.

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace kyrane::testing {

/// The names of the entries of `folder`, sorted.
inline std::vector<std::string> namesIn(const std::string& folder)
{
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

/// How a program stopped by stopWhileWriting() ended.
struct StoppedRun {
    bool started = false; // forked and waited for
    bool sawTemporary = false; // its ".tmp" file appeared before the signal
    bool signalled = false; // it ended by a signal (not by finishing first)
    int signal = 0; // the signal that ended it
};

/// Runs `arguments` (the program's path first), waits up to 20 s for a file whose name ends in
/// ".tmp" to appear in `folder`, then sends `signal` and waits for the program to end.
inline StoppedRun stopWhileWriting(
    const std::vector<std::string>& arguments, const std::string& folder, int signal)
{
    StoppedRun run;
    std::vector<char*> argv;
    for (const std::string& argument : arguments)
        argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    const pid_t child = ::fork();
    if (child < 0)
        return run;
    if (child == 0) {
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!run.sawTemporary && std::chrono::steady_clock::now() < deadline) {
        for (const std::string& name : namesIn(folder))
            run.sawTemporary = run.sawTemporary || name.ends_with(".tmp");
        if (!run.sawTemporary)
            std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    ::kill(child, signal);
    int status = 0;
    run.started = ::waitpid(child, &status, 0) == child;
    run.signalled = run.started && WIFSIGNALED(status);
    run.signal = run.signalled ? WTERMSIG(status) : 0;
    return run;
}

} // namespace kyrane::testing
