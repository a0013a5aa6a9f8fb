// The programs' command lines: help and version answered without a display, option values named
// by their option, files that are not regular refused.

#include "kyrane_version.h"
#include "raw_image.h"

#include <algorithm>
#include <cstring>
#include <gtest/gtest.h>
#include <string_view>
#include <sys/wait.h>
#include <vector>

using namespace rawimage;

namespace {

struct Case {
    const char* name;
    std::string command; // run by the shell, with DISPLAY and the Qt platform unset
    int status;
    const char* output; // expected on stdout or stderr
};

} // namespace

TEST(ProgramOptions, AnswersAndMessages)
{
    TempDir dir;
    ASSERT_TRUE(dir.valid());
    const std::string kyrane = std::string("'") + KYRANE_PATH + "'";
    const std::string emulator = std::string("'") + KYRANE_EMULATOR_PATH + "'";
    const Case cases[] = {
        { "kyrane --help", kyrane + " --help", 0, "Usage: kyrane" },
        { "emulator: a negative rate is named by its option", emulator + " --rate -5", 2,
            "bad value '-5' for --rate" },
        { "emulator: --rate=-5", emulator + " --rate=-5", 2, "bad value '-5' for --rate" },
        { "emulator: a folder as memory image", emulator + " --memory '" + dir.root() + "'", 2,
            "--memory needs a regular file" },
        { "emulator: a usage error points at --help", emulator + " --rate", 2,
            "kyrane-emulator: --rate needs a value\nTry 'kyrane-emulator --help'.\n" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string out = dir.path("out.txt");
        const std::string command =
            "env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM timeout 20 " + c.command + " >'" +
            out + "' 2>&1";
        const int status = std::system(command.c_str());
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), c.status);
        EXPECT_NE(readFile(out).find(c.output), std::string::npos) << readFile(out);
    }
}

namespace {

struct Program {
    const char* name;
    std::string path;
};

std::vector<Program> everyProgram()
{
    return { { "kyrane", KYRANE_PATH }, { "kyrane-convert", KYRANE_CONVERT_PATH },
        { "kyrane-ctl", KYRANE_CTL_PATH }, { "kyrane-export", KYRANE_EXPORT_PATH },
        { "kyrane-plot", KYRANE_PLOT_PATH }, { "kyrane-archive", KYRANE_ARCHIVE_PATH },
        { "kyrane-emulator", KYRANE_EMULATOR_PATH } };
}

// Without a display: the window must answer, or refuse, before it needs one.
ProgramRun runWithoutDisplay(const TempDir& dir, const Program& program, const std::string& args)
{
    return runProgram(dir,
        "env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM timeout 20 '" + program.path + "' " +
            args);
}

bool startsWithUsage(const std::string& text, const std::string& name)
{
    // kyrane-ctl's usage is written "usage:", the others' "Usage:".
    const std::string line = "sage: " + name + " ";
    return text.size() > line.size() && (text[0] == 'U' || text[0] == 'u') &&
        text.compare(1, line.size(), line) == 0;
}

} // namespace

TEST(ProgramOptions, EveryProgramAnswersVersionHelpAndAnUnknownOptionAlike)
{
    TempDir dir;
    ASSERT_TRUE(dir.valid());
    for (const Program& p : everyProgram()) {
        SCOPED_TRACE(p.name);
        const ProgramRun version = runWithoutDisplay(dir, p, "--version");
        EXPECT_EQ(version.status, 0);
        // The one version, from the build.
        EXPECT_EQ(version.out, std::string(p.name) + " " + KYRANE_VERSION + "\n");
        EXPECT_EQ(version.err, "");

        const ProgramRun help = runWithoutDisplay(dir, p, "--help");
        EXPECT_EQ(help.status, 0);
        EXPECT_TRUE(startsWithUsage(help.out, p.name)) << help.out;
        EXPECT_NE(help.out.find("--version"), std::string::npos) << help.out;
        EXPECT_EQ(help.err, "");

        // Status 2, the option named, and nothing started (the window would need a display).
        const ProgramRun unknown = runWithoutDisplay(dir, p, "--no-such-option");
        EXPECT_EQ(unknown.status, 2);
        EXPECT_EQ(unknown.out, "");
        const std::string said = std::string(p.name) + ": unknown option --no-such-option\n";
        EXPECT_EQ(unknown.err.substr(0, said.size()), said);
        if (std::string(p.name) != "kyrane-emulator") { // it points at --help instead
            EXPECT_EQ(unknown.err.substr(std::min(said.size(), unknown.err.size())), help.out);
        }
    }
}

TEST(ProgramOptions, ValuesAreReadAlikeEverywhere)
{
    TempDir dir;
    ASSERT_TRUE(dir.valid());
    const auto program = [](const char* name) {
        for (const Program& p : everyProgram())
            if (p.name == std::string_view(name))
                return p;
        return Program {};
    };
    const struct {
        const char* program;
        std::string args;
        int status;
        const char* says; // the first line on standard error
    } cases[] = {
        // A missing or empty value is named by its option.
        { "kyrane-export", "x.csv --stations", 2, "kyrane-export: --stations needs a file name" },
        { "kyrane-plot", "x.csv --png o.png --stations ''", 2,
            "kyrane-plot: --stations needs a file name" },
        { "kyrane-archive", "import x.csv --stations=", 2,
            "kyrane-archive: --stations needs a file name" },
        { "kyrane-ctl", "--port", 2, "kyrane-ctl: --port needs a path" },
        { "kyrane-ctl", "monitor --output", 2, "kyrane-ctl: monitor: --output needs a file name" },
        { "kyrane-export", "--stats a.csv b.csv --output", 2,
            "kyrane-export: --output needs a path" },
        { "kyrane-emulator", "--link=", 2, "kyrane-emulator: bad value '' for --link" },
        { "kyrane-emulator", "--light 16777216", 2,
            "kyrane-emulator: bad value '16777216' for --light" },
        { "kyrane-emulator", "--identity 12345", 2,
            "kyrane-emulator: bad value '12345' for --identity" },
        { "kyrane-emulator", "--seed 1 stray", 2, "kyrane-emulator: unexpected argument stray" },
        // Over several files, what names one file's sequences or layout is refused.
        { "kyrane-export", "--stats a.csv b.csv --format ida", 2,
            "kyrane-export: --format applies to one file only" },
        // --name=value is --name value.
        { "kyrane-archive", "gaps --station=42 --min=0", 2,
            "kyrane-archive: --min needs a number of seconds from 1" },
        { "kyrane-export", "--stats --archive=sqlite:x --from=2024-02-30", 2,
            "kyrane-export: --from needs a date YYYY-MM-DD" },
        // A flag takes no value, and after "--" an option's name is a file's.
        { "kyrane-convert", "--force=yes", 2, "kyrane-convert: unknown option --force=yes" },
        { "kyrane-convert", "-- --force", 1, "kyrane-convert: --force: " },
        // The window passes Qt's own options on, and still answers first.
        { "kyrane", "-platform offscreen -style=Fusion --version", 0, "" },
        { "kyrane", "-platform", 2, "kyrane: -platform needs a value" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.program) + " " + c.args);
        const ProgramRun run = runWithoutDisplay(dir, program(c.program), c.args);
        EXPECT_EQ(run.status, c.status);
        EXPECT_EQ(run.err.substr(0, run.err.find('\n')).substr(0, std::strlen(c.says)), c.says)
            << run.err;
    }
}
