// kyrane-emulator: an emulated photometer on a pseudo-terminal, for demonstrations and tests.

#include "cli.h"
#include "conversion.h"
#include "emulator.h"
#include "filewriter.h"
#include "season.h"
#include "timemodel.h"

#include <cerrno>
#include <charconv>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>

namespace {

// The defaults and ranges quoted here are typed by hand. They repeat the initial values in
// EmulatorOptions (3 sequences, 993 measures, 50 frames per second, seed 1) and the bounds in the
// option table of main(), so a change on one side needs the same change on the other.
constexpr const char* Usage = R"(Usage: kyrane-emulator [OPTION]...
Emulates the photometer on a pseudo-terminal until interrupted (Ctrl+C or SIGTERM).
Prints "Photometer emulated on /dev/pts/N" once the terminal is ready.

  --link PATH            keep a symbolic link at PATH pointing at the terminal
                         (removed on exit)
  --identity NNNN        identity number, 1 to 4 digits (default 0042)
  --sequences N          recorded sequences in the generated memory (default 3)
  --measures N           measures per generated sequence (default 993)
  --memory FILE.dat      hold this raw memory image instead of generated sequences
  --nights N             hold a season of N nights instead (1 to 3660): dusk to dawn at
                         43 17' N 5 23' E, twilight, the moon, clouds on about one night
                         in three; refused with the number that fits when they do not
                         fit in the memory (1,677,700 records)
  --every SECONDS        one measure every SECONDS of those nights (1 to 3600, default 60)
  --last-night DATE      the evening (YYYY-MM-DD, UT) of the last night (default yesterday)
  --folder DIR           write those nights to DIR/season.csv as a download and conversion
                         would (and DIR/stations.ini with the station's zone and zero point
                         when there is none), then exit: no terminal
  --rate HZ              monitoring frames per second, 0 = as fast as read (default 50)
  --light VALUE          send this light value (0 to 16777215) in every monitoring frame
                         instead of a slow swing
  --seed N               seed of the generated memory and of the misbehaviour (default 1)
  --silent               answer nothing at all
  --garble               replace every reply with line noise of the same length
  --split                write everything in random pieces of 1 to 7 bytes
  --end-bytes-in-packets hold light values of 10,132,380 (bytes 9A 9B 9C) in memory
  --end-bytes-in-stream  send monitoring values holding the bytes FC FD
  --garble-count         send the record count with a letter O in place of a zero
  --extra-packets N      send N packets of erased memory after the memory on a download
  --refuse-erase         answer "#NO" to an erase and keep the memory
  --erase-keeps-memory   acknowledge an erase with "#OK" but keep the memory
  --pace                 send no faster than 230400 bit/s (23,040 bytes/s)
  --unplug-after N       hang up after sending N bytes
  --replug-after MS      after a hang-up, come back on a new terminal MS milliseconds later
  --help                 show this text and exit
  --version              show the version and exit
)";

constexpr kyrane::cli::Program Emulator { "kyrane-emulator", Usage,
    "Try 'kyrane-emulator --help'.\n" };

// Reads the whole of `text` as one number of type T. The type sets part of the rule: for an
// unsigned T, such as the seed, from_chars takes no minus sign, so "-1" is refused.
template <typename T> bool parseNumber(std::string_view text, T& value)
{
    // Base 10 always: a leading zero never means octal.
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // Comparing `end` with the end of the text refuses trailing characters: "12x" stops at the x
    // and fails, where 12 alone would pass. A number too large for T fails through `ec`.
    return ec == std::errc() && end == text.data() + text.size() && !text.empty();
}

std::string badValue(std::string_view text, std::string_view option)
{
    return "bad value '" + std::string(text) + "' for " + std::string(option);
}

// An option with a value that `read` accepts or refuses; an empty value is a bad one.
kyrane::cli::Option valued(std::string_view name, std::function<bool(std::string_view)> read)
{
    return { name, "a value",
        [name, read = std::move(read)](
            std::string_view text) { return read(text) ? std::string() : badValue(text, name); },
        true };
}

// A number from `least` up to `most`.
template <typename T>
kyrane::cli::Option number(std::string_view name, T& value, std::type_identity_t<T> least = 0,
    std::type_identity_t<T> most = std::numeric_limits<T>::has_infinity
        ? std::numeric_limits<T>::infinity()
        : std::numeric_limits<T>::max())
{
    // The target is captured by reference and must outlive the parsing. T is deduced from `value`
    // alone, because the bounds are wrapped in type_identity_t: --light can pass plain int bounds
    // for a 64-bit target.
    return valued(name, [&value, least, most](std::string_view text) {
        // The number is stored before its range is checked, so a refused one has already replaced
        // the default. Both comparisons are false for a NaN, which refuses "nan" for the
        // floating-point options.
        return parseNumber(text, value) && value >= least && value <= most;
    });
}

void announce(const kyrane::emu::Emulator& emulator)
{
    std::printf("Photometer emulated on %s\n", emulator.ptyPath().c_str());
    // Output to a pipe or a file is held in a buffer, and the program then stays in its loop.
    // Without the flush, a script waiting for the terminal's name would not see it.
    std::fflush(stdout);
}

// The season of --nights written to FOLDER/season.csv, as a download and conversion would give it.
int writeSeason(const kyrane::emu::EmulatorOptions& options, const std::string& folder)
{
    // --nights refuses anything below 1, so a zero here means that the option was not given.
    if (options.nights <= 0) {
        std::fputs("kyrane-emulator: --folder needs --nights\n", stderr);
        return kyrane::cli::BadUsage;
    }
    kyrane::emu::SeasonSettings settings;
    settings.cloudyShare = kyrane::emu::SeasonCloudyShare;
    // Nothing has been written to disk yet at this point, so a season that cannot be made leaves
    // the folder as it was.
    const kyrane::emu::SeasonMemory season = kyrane::emu::seasonMemory(
        options.nights, options.lastNight, options.nightEvery, options.identity, settings);
    if (!season.ok()) {
        std::fprintf(stderr, "kyrane-emulator: %s\n", season.error.c_str());
        return kyrane::cli::BadUsage;
    }
    std::string csv;
    kyrane::convertRawToCsv(season.image, csv);
    std::error_code error;
    // This overload reports through `error` instead of throwing, and the code is not looked at
    // here. A folder that could not be made shows up as a failed write of season.csv just below.
    std::filesystem::create_directories(folder, error);
    const std::string path = folder + "/season.csv";
    const kyrane::WriteResult written =
        kyrane::writeFileWhole(path, csv, kyrane::ExistingFile::Keep);
    if (!written.ok()) {
        std::fprintf(stderr, "kyrane-emulator: %s\n", written.error.c_str());
        return 1;
    }
    const std::string stations = folder + "/stations.ini";
    // A station file that is already there stays untouched, so settings edited by hand survive
    // another run in the same folder.
    if (!std::filesystem::exists(stations, error)) {
        char profile[160];
        // The section name is the 7-character identity used in sequence headers, not the
        // 4-character option: "0042" gives [0000042]. The zero point comes from the same settings
        // object that was passed to seasonMemory().
        std::snprintf(profile, sizeof profile,
            "[%s]\ntimezone = Europe/Paris\nzeropoint = 2000-01-01 %.2f\n",
            kyrane::emu::headerIdentity(options.identity).c_str(), settings.zeroPoint);
        const kyrane::WriteResult profileWritten =
            kyrane::writeFileWhole(stations, profile, kyrane::ExistingFile::Keep);
        if (!profileWritten.ok()) {
            std::fprintf(stderr, "kyrane-emulator: %s\n", profileWritten.error.c_str());
            return 1;
        }
    }
    std::printf("wrote %zu nights to %s\n", season.nights.size(), path.c_str());
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    kyrane::emu::EmulatorOptions options;
    long long replugAfterMs = -1; // -1: stay unplugged
    // Kept apart from options.lastNight, whose 0 is a real day (1970-01-01) and could not tell a
    // missing option from a given one.
    std::optional<std::int64_t> lastNight;
    std::string folder; // --folder: the season written there, no terminal
    // The handlers below write into the locals declared above through references. `stop` holds an
    // exit code when the run ends at the command line, and is empty when it goes on.
    const auto stop = kyrane::cli::Parser(Emulator,
        {
            valued("--link",
                [&](std::string_view text) {
                    options.linkPath = text;
                    return !text.empty();
                }),
            valued("--identity",
                [&](std::string_view text) {
                    int value = 0;
                    // The length is tested first, which also keeps `4 - text.size()` from wrapping
                    // below zero. With "42", two zeros go in front and the identity becomes
                    // "0042".
                    if (text.size() > 4 || !parseNumber(text, value) || value < 0)
                        return false;
                    options.identity = std::string(4 - text.size(), '0') + std::string(text);
                    return true;
                }),
            number("--sequences", options.sequences),
            number("--measures", options.measuresPerSequence),
            { "--memory", "a value",
                [&](std::string_view text) {
                    // A folder or a device would be read as an endless or unreadable image.
                    std::error_code error;
                    options.memoryFile = text;
                    if (text.empty())
                        return badValue(text, "--memory");
                    // The error_code overload makes a missing or unreadable path count as "not a
                    // regular file" instead of throwing, so the user gets the message below.
                    if (!std::filesystem::is_regular_file(options.memoryFile, error))
                        return "--memory needs a regular file, not '" + std::string(text) + "'";
                    return std::string();
                },
                true },
            number("--nights", options.nights, 1, 3660),
            number("--every", options.nightEvery, 1.0, 3600.0),
            valued("--last-night",
                [&](std::string_view text) {
                    // The day is a count since 1970-01-01, the same unit as the default worked out
                    // from the system clock after parsing.
                    const auto day = kyrane::parseIsoDay(text);
                    if (day)
                        lastNight = *day;
                    return day.has_value();
                }),
            valued("--folder",
                [&](std::string_view text) {
                    folder = text;
                    return !text.empty();
                }),
            number("--rate", options.monitoringRate),
            number("--light", options.steadyLight, 0, 16777215),
            valued(
                "--seed", [&](std::string_view text) { return parseNumber(text, options.seed); }),
            { "--silent", {}, kyrane::cli::set(options.silent) },
            { "--garble", {}, kyrane::cli::set(options.garble) },
            { "--split", {}, kyrane::cli::set(options.splitRandom) },
            { "--end-bytes-in-packets", {}, kyrane::cli::set(options.endBytesInPackets) },
            { "--end-bytes-in-stream", {}, kyrane::cli::set(options.endBytesInStream) },
            { "--garble-count", {}, kyrane::cli::set(options.garbleRecordCount) },
            number("--extra-packets", options.extraPackets),
            { "--refuse-erase", {},
                [&](std::string_view) {
                    // Any text other than "#OK" makes Photometer::handle() keep the memory. The
                    // closing "%" is added there, so the line carries "#NO%".
                    options.eraseReply = "#NO";
                    return std::string();
                } },
            { "--erase-keeps-memory", {}, kyrane::cli::set(options.eraseKeepsMemory) },
            { "--pace", {}, kyrane::cli::set(options.pace) },
            number("--unplug-after", options.unplugAfterBytes),
            number("--replug-after", replugAfterMs),
        })
                          .operands([](std::string_view text) {
                              return "unexpected argument " + std::string(text);
                          })
                          .parse(argc, argv);
    if (stop)
        return *stop;
    // Tested after the parsing because the two options can come in either order. Both choose what
    // the memory holds.
    if (options.nights > 0 && !options.memoryFile.empty()) {
        std::fputs("kyrane-emulator: --nights and --memory cannot be used together\n", stderr);
        return kyrane::cli::BadUsage;
    }
    // The last night is yesterday's evening unless one was given.
    options.lastNight =
        lastNight.value_or(std::chrono::floor<std::chrono::days>(std::chrono::system_clock::now())
                               .time_since_epoch()
                               .count() -
            1);

    // The season is written before signals are blocked and before an Emulator exists, so Ctrl+C
    // still ends this mode in the usual way.
    if (!folder.empty())
        return writeSeason(options, folder);

    // Signals are taken synchronously below; the emulator's thread inherits the blocked mask.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    // The mask must be set before the emulator starts its thread. A thread with these signals
    // unblocked could receive one and end the process by the default action, skipping
    // emulator.stop() at the end of main().
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    kyrane::emu::Emulator emulator(options);
    std::string error;
    if (!emulator.start(&error)) {
        std::fprintf(stderr, "kyrane-emulator: %s\n", error.c_str());
        return kyrane::cli::BadUsage;
    }
    announce(emulator);

    long long unpluggedMs = 0; // how long the terminal has been gone
    constexpr long long TickMs = 100;
    for (;;) {
        // 100 ms is 100,000,000 ns, within the limit of one second that tv_nsec has. A tick of
        // 1000 ms or more would have to go partly into the seconds field.
        timespec tick { 0, TickMs * 1000000 };
        // Returns the signal number, or -1 when the tick runs out. The -1 falls through to the
        // terminal check below, so this one call serves as both the stop test and the timer.
        const int signal = sigtimedwait(&stopSignals, nullptr, &tick);
        if (signal == SIGINT || signal == SIGTERM)
            break;
        // With no --replug-after the delay stays at -1 and the loop only waits for a signal. While
        // the terminal is there the count is held at zero, so each hang-up is timed from the
        // start.
        if (emulator.plugged() || replugAfterMs < 0) {
            unpluggedMs = 0;
            continue;
        }
        unpluggedMs += TickMs;
        // Time is counted in whole ticks, so the delay is rounded up: with 250 the count goes 100,
        // 200, 300 and the terminal returns on the third tick. With 0 it returns on the first tick
        // that finds it gone.
        if (unpluggedMs >= replugAfterMs) {
            if (!emulator.replug(&error)) {
                std::fprintf(stderr, "kyrane-emulator: %s\n", error.c_str());
                return 1;
            }
            // The new terminal can have another name, so it is printed again in the same form for
            // a script to read.
            announce(emulator);
        }
    }
    // Reached only through a stop signal; a failed replug returns from inside the loop.
    emulator.stop();
    return 0;
}
