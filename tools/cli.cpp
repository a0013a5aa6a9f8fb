/*
 * Reads a command line by walking argv once and handing each value or operand to a Take, a small
 * function that stores it and returns an empty string, or returns the reason it was refused. The
 * parser turns such a reason into a usage error through its Program, so storing and reporting stay
 * apart. The stock Takes write through references to the caller's variables, which must therefore
 * outlive the parser. Options are handled in order, so those before an error have already been
 * stored.
 */
#include "cli.h"

#include "kyrane_version.h"
#include "text.h"
#include "timemodel.h"

#include <cstdio>

namespace kyrane::cli {

const char* version()
{
    return KYRANE_VERSION;
}

const char* versionDate()
{
    return KYRANE_VERSION_DATE;
}

int Program::usageError(std::string_view why) const
{
    // The text is a string_view without a closing null, so its length is passed with %.*s.
    std::fprintf(
        stderr, "%s: %.*s\n%s", name, int(why.size()), why.data(), afterError ? afterError : usage);
    return BadUsage;
}

int Program::failed(std::string_view why) const
{
    std::fprintf(stderr, "%s: %.*s\n", name, int(why.size()), why.data());
    return Failed;
}

int Program::help() const
{
    std::fputs(usage, stdout);
    return Done;
}

int Program::showVersion() const
{
    std::printf("%s %s\n", name, version());
    return Done;
}

Take into(std::string& into)
{
    return [&into](std::string_view text) {
        into = text;
        return std::string();
    };
}

Take set(bool& flag)
{
    return [&flag](std::string_view) {
        flag = true;
        return std::string();
    };
}

Take every(std::vector<std::string>& into)
{
    return [&into](std::string_view text) {
        into.emplace_back(text);
        return std::string();
    };
}

Take single(std::string& into, std::string secondIsError)
{
    // A filled string is the sign that the operand was already given, so the caller must pass
    // `into` empty.
    return [&into, secondIsError = std::move(secondIsError)](std::string_view text) {
        if (!into.empty())
            return secondIsError;
        into = text;
        return std::string();
    };
}

// Call it only for text that parseIsoDay has refused: it does not test whether the day fits the
// month, and would say of a real date that it does not exist.
std::string dayError(std::string_view name, std::string_view text)
{
    std::string why = std::string(name) + " needs a date YYYY-MM-DD";
    // Written as a date, a month or a day that does not exist is named: "2026-02-30" is no typo.
    std::uint32_t year = 0, month = 0, day = 0;
    // The length is tested first, which keeps the indexing and the substr calls after it within
    // the text.
    if (text.size() != 10 || text[4] != '-' || text[7] != '-' ||
        !parseDecimal(text.substr(0, 4), year) || !parseDecimal(text.substr(5, 2), month) ||
        !parseDecimal(text.substr(8, 2), day))
        return why;
    static constexpr const char* Months[] = { "January", "February", "March", "April", "May",
        "June", "July", "August", "September", "October", "November", "December" };
    // Must come before Months is indexed with month - 1.
    if (month < 1 || month > 12)
        return why + ": " + std::string(text) + " does not exist (a month is 01 to 12)";
    const std::string first = std::string(text.substr(0, 8)) + "01";
    // The month's length is the distance between two first days: for 2026-02-30, from 2026-02-01
    // to 2026-03-01 is 28. December takes the first of January of the next year.
    const std::string next = month == 12
        ? ZeroPadLeft(std::to_string(year + 1), 4) + "-01-01"
        : std::string(text.substr(0, 5)) + ZeroPadLeft(std::to_string(month + 1), 2) + "-01";
    const auto from = parseIsoDay(first), to = parseIsoDay(next);
    if (from && to)
        why += ": " + std::string(text) + " does not exist (" + Months[month - 1] + " " +
            std::string(text.substr(0, 4)) + " has " + std::to_string(*to - *from) + " days)";
    return why;
}

Option dayOption(std::string_view name, std::int64_t& day, Take then)
{
    return { name, "a date YYYY-MM-DD",
        [name, &day, then = std::move(then)](std::string_view text) {
            // The day is written only after the text has parsed, so a refused date leaves the
            // caller's value as it was.
            const auto parsed = parseIsoDay(text);
            if (!parsed)
                return dayError(name, text);
            day = *parsed;
            return then ? then(text) : std::string();
        } };
}

Parser::Parser(const Program& program, std::vector<Option> options)
    : m_program(program)
    , m_options(std::move(options))
{
}

Parser& Parser::operands(Take take)
{
    m_operands = std::move(take);
    return *this;
}

Parser& Parser::context(std::string prefix)
{
    m_context = std::move(prefix);
    return *this;
}

int Parser::usageError(std::string_view why) const
{
    return m_program.usageError(m_context + std::string(why));
}

const Option* Parser::find(std::string_view name) const
{
    for (const Option& option : m_options)
        if (option.name == name)
            return &option;
    return nullptr;
}

std::optional<int> Parser::parse(int argc, char** argv, int first, int* stoppedAt) const
{
    bool optionsEnded = false;
    for (int i = first; i < argc; ++i) {
        const std::string_view arg = argv[i];
        // An empty argument and a lone "-" count as operands.
        const bool operand = optionsEnded || arg.size() < 2 || arg.front() != '-';
        if (!operand && arg == "--") {
            optionsEnded = true; // every argument after it is an operand, even "-x"
            continue;
        }
        if (operand) {
            // Tested before m_operands, so with stoppedAt no operand is taken here; the caller
            // goes on from that index.
            if (stoppedAt) {
                *stoppedAt = i;
                return std::nullopt;
            }
            if (!m_operands)
                return usageError("unexpected " + printableText(arg, true));
            if (const std::string why = m_operands(arg); !why.empty())
                return usageError(why);
            continue;
        }
        if (arg == "--help" || arg == "-h")
            return m_program.help();
        if (arg == "--version")
            return m_program.showVersion();
        // "--name=value" is "--name value".
        std::string_view name = arg;
        std::optional<std::string_view> value;
        const Option* option = find(arg);
        // The whole argument is looked up first and split at its first "=" only when that fails. A
        // flag written with a value, such as "--force=yes", ends up as an unknown option.
        if (const auto equals = arg.find('='); !option && equals != std::string_view::npos) {
            name = arg.substr(0, equals);
            option = find(name);
            if (option && !option->needs.empty())
                value = arg.substr(equals + 1);
            else
                option = nullptr;
        }
        if (!option)
            return usageError("unknown option " + printableText(arg, true));
        if (option->needs.empty()) {
            if (const std::string why = option->take({}); !why.empty())
                return usageError(why);
            continue;
        }
        // The next argument is taken whatever it looks like: in "--spool --ca" the value of
        // --spool is "--ca".
        if (!value && i + 1 < argc)
            value = std::string_view(argv[++i]);
        if (!value || (value->empty() && !option->emptyValue))
            return usageError(std::string(name) + " needs " + std::string(option->needs));
        if (const std::string why = option->take(*value); !why.empty())
            return usageError(why);
    }
    if (stoppedAt)
        *stoppedAt = argc;
    return std::nullopt;
}

} // namespace kyrane::cli
