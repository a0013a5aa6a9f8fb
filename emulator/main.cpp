// kyrane-emulator: an emulated photometer on a pseudo-terminal, for demonstrations and tests.

#include "cli.h"
#include "emulator.h"

#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <getopt.h>
#include <string>
#include <string_view>
#include <system_error>

namespace {

constexpr int ExitUsage = 2;

const char* const Usage = R"(Usage: kyrane-emulator [OPTION]...
Emulates the photometer on a pseudo-terminal until interrupted (Ctrl+C or SIGTERM).
Prints "Photometer emulated on /dev/pts/N" once the terminal is ready.

  --link PATH            keep a symbolic link at PATH pointing at the terminal
                         (removed on exit)
  --identity NNNN        identity number, 1 to 4 digits (default 0042)
  --sequences N          recorded sequences in the generated memory (default 3)
  --measures N           measures per generated sequence (default 993)
  --memory FILE.dat      hold this raw memory image instead of generated sequences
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

template <typename T> bool parseNumber(std::string_view text, T& value)
{
    // Base 10 always: a leading zero never means octal.
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    return ec == std::errc() && end == text.data() + text.size() && !text.empty();
}

int usageError(const std::string& message)
{
    std::fprintf(stderr, "kyrane-emulator: %s\nTry 'kyrane-emulator --help'.\n", message.c_str());
    return ExitUsage;
}

void announce(const kyrane::emu::Emulator& emulator)
{
    std::printf("Photometer emulated on %s\n", emulator.ptyPath().c_str());
    std::fflush(stdout);
}

} // namespace

int main(int argc, char** argv)
{
    enum Option {
        Link = 256,
        Identity,
        Sequences,
        Measures,
        Memory,
        Rate,
        Light,
        Seed,
        Silent,
        Garble,
        Split,
        EndBytes,
        EndBytesStream,
        GarbleCount,
        ExtraPackets,
        RefuseErase,
        EraseKeepsMemory,
        Pace,
        UnplugAfter,
        ReplugAfter,
        Help,
        Version
    };
    static const option longOptions[] = {
        { "link", required_argument, nullptr, Link },
        { "identity", required_argument, nullptr, Identity },
        { "sequences", required_argument, nullptr, Sequences },
        { "measures", required_argument, nullptr, Measures },
        { "memory", required_argument, nullptr, Memory },
        { "rate", required_argument, nullptr, Rate },
        { "light", required_argument, nullptr, Light },
        { "seed", required_argument, nullptr, Seed },
        { "silent", no_argument, nullptr, Silent },
        { "garble", no_argument, nullptr, Garble },
        { "split", no_argument, nullptr, Split },
        { "end-bytes-in-packets", no_argument, nullptr, EndBytes },
        { "end-bytes-in-stream", no_argument, nullptr, EndBytesStream },
        { "garble-count", no_argument, nullptr, GarbleCount },
        { "extra-packets", required_argument, nullptr, ExtraPackets },
        { "refuse-erase", no_argument, nullptr, RefuseErase },
        { "erase-keeps-memory", no_argument, nullptr, EraseKeepsMemory },
        { "pace", no_argument, nullptr, Pace },
        { "unplug-after", required_argument, nullptr, UnplugAfter },
        { "replug-after", required_argument, nullptr, ReplugAfter },
        { "help", no_argument, nullptr, Help },
        { "version", no_argument, nullptr, Version },
        { nullptr, 0, nullptr, 0 },
    };

    kyrane::emu::EmulatorOptions options;
    long long replugAfterMs = -1; // -1: stay unplugged
    opterr = 0; // our own messages
    for (;;) {
        int index = -1;
        const int c = getopt_long(argc, argv, ":", longOptions, &index);
        if (c == -1)
            break;
        const std::string_view arg = optarg ? optarg : "";
        // The option's own name: argv[optind - 1] is its value when given apart ("--rate -5").
        const std::string name = index >= 0 ? std::string("--") + longOptions[index].name
            : optind > 0 && optind <= argc  ? argv[optind - 1]
                                            : "";
        bool ok = true;
        switch (c) {
        case Link:
            options.linkPath = arg;
            ok = !arg.empty();
            break;
        case Identity: {
            int value = 0;
            ok = arg.size() >= 1 && arg.size() <= 4 && parseNumber(arg, value) && value >= 0;
            if (ok)
                options.identity = std::string(4 - arg.size(), '0') + std::string(arg);
            break;
        }
        case Sequences:
            ok = parseNumber(arg, options.sequences) && options.sequences >= 0;
            break;
        case Measures:
            ok = parseNumber(arg, options.measuresPerSequence) && options.measuresPerSequence >= 0;
            break;
        case Memory: {
            // A folder or a device would be read as an endless or unreadable image.
            std::error_code error;
            options.memoryFile = arg;
            ok = !arg.empty() && std::filesystem::is_regular_file(options.memoryFile, error);
            if (!ok && !arg.empty())
                return usageError("--memory needs a regular file, not '" + std::string(arg) + "'");
            break;
        }
        case Rate:
            ok = parseNumber(arg, options.monitoringRate) && options.monitoringRate >= 0;
            break;
        case Light:
            ok = parseNumber(arg, options.steadyLight) && options.steadyLight >= 0 &&
                options.steadyLight <= 16777215;
            break;
        case Seed:
            ok = parseNumber(arg, options.seed);
            break;
        case Silent:
            options.silent = true;
            break;
        case Garble:
            options.garble = true;
            break;
        case Split:
            options.splitRandom = true;
            break;
        case EndBytes:
            options.endBytesInPackets = true;
            break;
        case EndBytesStream:
            options.endBytesInStream = true;
            break;
        case GarbleCount:
            options.garbleRecordCount = true;
            break;
        case ExtraPackets:
            ok = parseNumber(arg, options.extraPackets) && options.extraPackets >= 0;
            break;
        case RefuseErase:
            options.eraseReply = "#NO";
            break;
        case EraseKeepsMemory:
            options.eraseKeepsMemory = true;
            break;
        case Pace:
            options.pace = true;
            break;
        case UnplugAfter:
            ok = parseNumber(arg, options.unplugAfterBytes) && options.unplugAfterBytes >= 0;
            break;
        case ReplugAfter:
            ok = parseNumber(arg, replugAfterMs) && replugAfterMs >= 0;
            break;
        case Help:
            std::fputs(Usage, stdout);
            return 0;
        case Version:
            std::printf("kyrane-emulator %s\n", kyrane::cli::version());
            return 0;
        case ':':
            return usageError("option " + name + " needs a value");
        default:
            return usageError("unknown option " + name);
        }
        if (!ok)
            return usageError("bad value '" + std::string(arg) + "' for " + name);
    }
    if (optind < argc)
        return usageError(std::string("unexpected argument ") + argv[optind]);

    // Signals are taken synchronously below; the emulator's thread inherits the blocked mask.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    kyrane::emu::Emulator emulator(options);
    std::string error;
    if (!emulator.start(&error)) {
        std::fprintf(stderr, "kyrane-emulator: %s\n", error.c_str());
        return ExitUsage;
    }
    announce(emulator);

    long long unpluggedMs = 0; // how long the terminal has been gone
    constexpr long long TickMs = 100;
    for (;;) {
        timespec tick { 0, TickMs * 1000000 };
        const int signal = sigtimedwait(&stopSignals, nullptr, &tick);
        if (signal == SIGINT || signal == SIGTERM)
            break;
        if (emulator.plugged() || replugAfterMs < 0) {
            unpluggedMs = 0;
            continue;
        }
        unpluggedMs += TickMs;
        if (unpluggedMs >= replugAfterMs) {
            if (!emulator.replug(&error)) {
                std::fprintf(stderr, "kyrane-emulator: %s\n", error.c_str());
                return 1;
            }
            announce(emulator);
        }
    }
    emulator.stop();
    return 0;
}
