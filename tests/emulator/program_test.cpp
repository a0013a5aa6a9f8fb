// The kyrane-emulator program, run as a child process.

#include "test_pty.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <vector>

using kyrane::testing::PtyPort;

namespace {

// Runs the program with its stdout and stderr on two pipes and owns the process and both read
// ends. Text is gathered only while readOutput() or wait() runs, so a test must call one of them
// before it looks at stdoutText or stderrText.
struct Child {
    pid_t pid = -1;
    // Set to -1 once the pipe has ended; the loops and the destructor take a negative value as
    // closed.
    int out = -1; // its stdout
    int err = -1; // its stderr
    // Grows over successive calls and is never cleared, so a test can wait for a second line after
    // it has read the first.
    std::string stdoutText, stderrText;

    explicit Child(std::vector<std::string> args)
    {
        int outPipe[2], errPipe[2];
        // O_CLOEXEC closes the original pipe ends at exec. The copies that dup2() makes on 1 and 2
        // do not carry the flag, so the program keeps just those.
        if (::pipe2(outPipe, O_CLOEXEC) != 0 || ::pipe2(errPipe, O_CLOEXEC) != 0)
            return;
        pid = ::fork();
        if (pid == 0) {
            ::dup2(outPipe[1], 1);
            ::dup2(errPipe[1], 2);
            std::vector<char*> argv;
            static std::string program = KYRANE_EMULATOR_PROGRAM;
            argv.push_back(program.data());
            for (auto& a : args)
                argv.push_back(a.data());
            // execv() finds the end of the arguments by this null pointer.
            argv.push_back(nullptr);
            ::execv(program.c_str(), argv.data());
            ::_exit(127);
        }
        ::close(outPipe[1]);
        ::close(errPipe[1]);
        // The parent has closed its write ends above; while it held them, the pipes would never
        // report end of file, even after the program exits.
        out = outPipe[0];
        err = errPipe[0];
    }
    ~Child()
    {
        // Once wait() has reaped the process its pid may belong to another one, so it must not be
        // signalled again.
        if (pid > 0 && !exited) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
        if (out >= 0)
            ::close(out);
        if (err >= 0)
            ::close(err);
    }

    /// Reads its output until `done()` or both pipes close; false on time-out.
    bool readOutput(const std::function<bool()>& done, int timeoutMs = 10000)
    {
        const auto deadline =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        // done() is tested before polling, so text that an earlier call gathered can satisfy it at
        // once.
        while (!done() && (out >= 0 || err >= 0)) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now())
                                  .count();
            // Checked before poll(), which takes a negative time-out as waiting for ever.
            if (left <= 0)
                return false;
            // poll() skips negative descriptors and leaves their revents at 0, so a closed pipe
            // can stay in the array while the other is still read.
            pollfd fds[2] = { { out, POLLIN, 0 }, { err, POLLIN, 0 } };
            ::poll(fds, 2, static_cast<int>(left));
            drain(out, fds[0].revents, stdoutText);
            drain(err, fds[1].revents, stderrText);
        }
        // Also reached when both pipes close before done() holds, so callers still check the text
        // itself.
        return true;
    }

    /// Waits for the exit; its exit code, or -1 on time-out or death by a signal.
    int wait(int timeoutMs = 10000)
    {
        // Empties the pipes before waiting: a program blocked on a full pipe would never exit. The
        // condition never holds, so this runs until both pipes close or time runs out.
        readOutput([] { return false; }, timeoutMs);
        // A second, separate time limit: with the default, the two stages together can take about
        // 20 seconds.
        const auto deadline =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        int status = 0;
        // With WNOHANG, 0 means that the program is still running.
        while (::waitpid(pid, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > deadline)
                return -1;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        exited = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

private:
    static void drain(int& fd, short revents, std::string& text)
    {
        // A hang-up counts as readable, because bytes may remain in the pipe after the writer has
        // gone.
        if (fd < 0 || !(revents & (POLLIN | POLLHUP | POLLERR)))
            return;
        char buffer[4096];
        // One read for each wake-up, at most 4096 bytes; the loop in readOutput() comes back for
        // the rest.
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n > 0) {
            text.append(buffer, static_cast<std::size_t>(n));
        } else {
            ::close(fd);
            // fd is a reference to the member, so this ends the polling of that pipe and keeps the
            // destructor from closing it twice.
            fd = -1;
        }
    }
    bool exited = false;
};

} // namespace

TEST(EmulatorProgram, HelpListsEveryOptionAndExitsZero)
{
    Child child({ "--help" });
    EXPECT_EQ(child.wait(), 0);
    for (const char* option :
        { "--link", "--identity", "--sequences", "--measures", "--memory", "--nights", "--every",
            "--last-night", "--rate", "--seed", "--silent", "--garble", "--split",
            "--end-bytes-in-packets", "--garble-count", "--extra-packets", "--refuse-erase",
            "--erase-keeps-memory", "--pace", "--unplug-after", "--replug-after", "--help" })
        EXPECT_NE(child.stdoutText.find(option), std::string::npos) << option;
}

TEST(EmulatorProgram, RefusesBadArgumentsWithExitCodeTwo)
{
    const std::vector<std::vector<std::string>> cases = {
        { "--no-such-option" },
        { "--rate" }, // value missing
        { "--sequences", "three" },
        { "--identity", "12345" },
        { "--unplug-after", "-5" },
        { "--memory", "/nonexistent/kyrane/memory.dat" },
        { "--nights", "0" },
        { "--nights", "3661" },
        { "--every", "0" },
        { "--last-night", "2026-02-30" },
        { "--nights", "5", "--memory", KYRANE_EMULATOR_PROGRAM },
        { "--folder", "/tmp" }, // and no --nights
        // Nights that do not fit in the memory: refused before the terminal is made.
        { "--nights", "90", "--every", "1", "--last-night", "2026-03-20" },
        { "stray" },
    };
    for (const auto& args : cases) {
        Child child(args);
        EXPECT_EQ(child.wait(), 2) << args[0];
        EXPECT_FALSE(child.stderrText.empty()) << args[0];
        EXPECT_TRUE(child.stdoutText.empty()) << args[0];
    }
    // The same arguments as in the table, run again to check that the message tells how many
    // nights would fit.
    Child tooMany({ "--nights", "90", "--every", "1", "--last-night", "2026-03-20" });
    EXPECT_EQ(tooMany.wait(), 2);
    EXPECT_NE(tooMany.stderrText.find("the 39 most recent fit"), std::string::npos)
        << tooMany.stderrText;
}

TEST(EmulatorProgram, WritesASeasonToAFolderAndNeverOverAnEarlierOne)
{
    const std::filesystem::path folder =
        std::filesystem::temp_directory_path() / ("kyrane-season-" + std::to_string(::getpid()));
    // Clears what an earlier process with the same pid may have left, since an existing season.csv
    // makes the program fail.
    std::filesystem::remove_all(folder);
    const std::vector<std::string> args = { "--nights", "12", "--last-night", "2026-03-20",
        "--folder", folder.string() };
    Child child(args);
    ASSERT_EQ(child.wait(), 0) << child.stderrText;
    const auto read = [](const std::filesystem::path& path) {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    const std::string csv = read(folder / "season.csv");
    // Counts nights by their header, identity line followed by date line.
    std::size_t nights = 0;
    for (std::size_t at = csv.find("Id : 0000042\r\nDate : 2026/"); at != std::string::npos;
         at = csv.find("Id : 0000042\r\nDate : 2026/", at + 1))
        ++nights;
    EXPECT_EQ(nights, 12u);
    EXPECT_NE(read(folder / "stations.ini").find("[0000042]\ntimezone = "), std::string::npos);

    Child again(args);
    EXPECT_EQ(again.wait(), 1);
    EXPECT_NE(again.stderrText.find("season.csv"), std::string::npos) << again.stderrText;
    // Compared with the bytes read before the second run, so even a partial overwrite would show.
    EXPECT_EQ(read(folder / "season.csv"), csv);
    std::filesystem::remove_all(folder);
}

TEST(EmulatorProgram, ServesOnItsLinkUntilTerminatedThenRemovesIt)
{
    // mkdtemp() writes the final name over the X's, so this must be a writable array.
    char name[] = "/tmp/kyrane-emu-program.XXXXXX";
    const std::filesystem::path dir = ::mkdtemp(name);
    const std::string link = (dir / "ttyPHOTOMETER").string();
    Child child({ "--link", link, "--identity", "7", "--sequences", "1", "--measures", "93" });
    // Waits for the newline, since one read may bring only part of the line.
    ASSERT_TRUE(child.readOutput([&] { return child.stdoutText.find('\n') != std::string::npos; }));
    const std::string prefix = "Photometer emulated on ";
    ASSERT_EQ(child.stdoutText.rfind(prefix, 0), 0u) << child.stdoutText;
    const std::string pty =
        child.stdoutText.substr(prefix.size(), child.stdoutText.find('\n') - prefix.size());
    EXPECT_EQ(std::filesystem::read_symlink(link).string(), pty);

    PtyPort port(link);
    ASSERT_TRUE(port.isOpen());
    port.send("$I?%");
    // The identity given as "7" comes back padded to four digits.
    EXPECT_EQ(port.readExactly(12), "$I1704-0007%");
    port.send("$P?%");
    // Skips the 21 characters of "$P170101@100000;03600" and leaves the count: 7 header records +
    // 93 measures = 100.
    EXPECT_EQ(port.readExactly(30).substr(21), ";0000100%");

    ::kill(child.pid, SIGTERM);
    EXPECT_EQ(child.wait(), 0) << child.stderrText;
    // symlink_status() looks at the link itself; following it would also report nothing for a link
    // left dangling.
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(link)));
    std::filesystem::remove_all(dir);
}

TEST(EmulatorProgram, ComesBackOnANewPtyAfterAnUnplug)
{
    char name[] = "/tmp/kyrane-emu-program.XXXXXX";
    const std::filesystem::path dir = ::mkdtemp(name);
    const std::string link = (dir / "ttyPHOTOMETER").string();
    // The limit of 3 bytes is exactly the length of the "$#%" reply, so the first answer arrives
    // whole and the hang-up follows it.
    Child child({ "--link", link, "--unplug-after", "3", "--replug-after", "50" });
    auto lines = [&] { return std::count(child.stdoutText.begin(), child.stdoutText.end(), '\n'); };
    ASSERT_TRUE(child.readOutput([&] { return lines() >= 1; })) << child.stderrText;

    PtyPort first(link);
    first.send("$#%");
    EXPECT_EQ(first.readExactly(3), "$#%");
    EXPECT_TRUE(first.awaitHangup());

    // It announces the new pty and points its link there; the unplug happens once only.
    ASSERT_TRUE(child.readOutput([&] { return lines() >= 2; })) << child.stdoutText;
    // Everything after the first line, so the comparison also fails if more than one new line was
    // printed.
    const std::string second = child.stdoutText.substr(child.stdoutText.find('\n') + 1);
    EXPECT_EQ(
        "Photometer emulated on " + std::filesystem::read_symlink(link).string() + "\n", second);
    PtyPort again(link);
    again.send("$I?%");
    // These 12 bytes exceed the limit of 3, so a limit still in force would cut the reply.
    EXPECT_EQ(again.readExactly(12), "$I1704-0042%");

    ::kill(child.pid, SIGTERM);
    EXPECT_EQ(child.wait(), 0) << child.stderrText;
    std::filesystem::remove_all(dir);
}
