#pragma once
// The command lines of every program, read one way: options with or without a value, operands,
// "--" before file names that start with "-", and the same answers to --help, --version, an
// unknown option or a missing value ("NAME: WHY" and the usage on standard error, status 2).

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kyrane::cli {

/// Exit statuses that every program shares.
constexpr int Done = 0;
constexpr int Failed = 1;
constexpr int BadUsage = 2;

/// The version of every program, written once in the build.
const char* version();
/// The day that version was released, YYYY-MM-DD.
const char* versionDate();

/// A program's name and usage text, and the messages that read alike in every program.
struct Program {
    const char* name; // "kyrane-export"
    const char* usage; // ends with a newline
    /// What follows "NAME: WHY" on a usage error instead of the usage, when set ("Try 'NAME
    /// --help'.\n" for a usage too long to repeat).
    const char* afterError = nullptr;
    /// "NAME: WHY" and the usage (or `afterError`) on standard error; BadUsage.
    int usageError(std::string_view why) const;
    /// "NAME: WHY" on standard error; Failed.
    int failed(std::string_view why) const;
    /// The usage on standard output; Done.
    int help() const;
    /// "NAME VERSION" on standard output; Done.
    int showVersion() const;
};

/// What an option or an operand makes of its text: empty when taken, else the usage error.
using Take = std::function<std::string(std::string_view text)>;

/// One option: a flag (`needs` empty), or an option with a value ("--stations FILE", also
/// written "--stations=FILE").
struct Option {
    std::string_view name; // "--stations"
    /// What the value is, for "--stations needs a file name"; empty for a flag.
    std::string_view needs;
    /// Given the value (empty for a flag).
    Take take;
    /// An empty value goes to `take` instead of being a missing one.
    bool emptyValue = false;
};

/// Takes a value as it is into `into`.
Take into(std::string& into);
/// Sets `flag`.
Take set(bool& flag);
/// Every operand, appended to `into` in order.
Take every(std::vector<std::string>& into);
/// The one operand of a program that takes one: into `into`; a second is `secondIsError`.
Take single(std::string& into, std::string secondIsError);
/// Why `text` is no date YYYY-MM-DD for option `name`: "--from needs a date YYYY-MM-DD", and
/// for a date that does not exist, "...: 2026-02-30 does not exist (February 2026 has 28 days)".
std::string dayError(std::string_view name, std::string_view text);
/// "--from DATE" and the like: `day` (days since 1970-01-01) from YYYY-MM-DD, then `then` with
/// the text when it is given.
Option dayOption(std::string_view name, std::int64_t& day, Take then = {});

/// Reads a command line against a table of options.
class Parser {
public:
    Parser(const Program& program, std::vector<Option> options);
    /// The operands (and every argument after "--"); without it an operand is a usage error.
    Parser& operands(Take take);
    /// Put before every usage error ("download: ").
    Parser& context(std::string prefix);
    /// Reads argv[first] to argv[argc - 1] in order; --help and --version are answered where
    /// they stand. The exit status to end with (help, version, bad usage), or nothing to go on.
    /// With `stoppedAt`, stops at the first operand and sets it to its index (argc: none).
    std::optional<int> parse(int argc, char** argv, int first = 1, int* stoppedAt = nullptr) const;
    /// The usage error of this parser's program, with its context.
    int usageError(std::string_view why) const;

private:
    const Option* find(std::string_view name) const;

    const Program& m_program;
    std::vector<Option> m_options;
    Take m_operands;
    std::string m_context;
};

} // namespace kyrane::cli
