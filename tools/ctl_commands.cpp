// kyrane-ctl's command table: each command's row (its name, usage line, help and unit), and the
// usage made from the rows.

#include "ctl_commands.h"

#include <algorithm>
#include <string>

namespace kyrane::ctl {

namespace {

// The general usage, around the list of commands made from the command table.
const char* const UsageHead = R"(usage: kyrane-ctl [--port PATH] COMMAND [OPTIONS]

Talks to the photometer without a display. Without --port the port is found as the window
finds it (CP210x, then FTDI adapters, and the ports of KYRANE_EXTRA_PORTS).

commands:
)";

// Opens with a line break right after the delimiter, which puts a blank line between the last
// command and this text.
const char* const UsageTail = R"(
A broker is mqtt://HOST:PORT or mqtts://HOST:PORT (--ca FILE: its certificate authority). Its
user name and password come from --credentials FILE ("user = NAME", "password = SECRET"; the file
readable by its owner only) or from KYRANE_MQTT_USER and KYRANE_MQTT_PASSWORD, never from the
command line.

exit status: 0 done, 1 failed, 2 bad usage, 3 no photometer found or no answer.
"kyrane-ctl COMMAND --help" describes one command; "kyrane-ctl --version" the version.
)";

// The text starts on the line of the delimiter, so the help has no blank line above it. The keys
// listed here are what a script would look for, so they change together with the lines that info
// prints.
const char* const InfoHelp = R"(usage: kyrane-ctl [--port PATH] info

Prints one "key: value" line each: identity, records (in memory), recording_time_left
(HH:MM:SS), sequence_day, sequence_start (UT), sequence_duration, sequence_end (UT).
)";

// The end may fall on the next day: a start of 23:00:00 with a duration of 02:00:00 ends at
// 01:00:00.
const char* const ProgramHelp =
    R"(usage: kyrane-ctl [--port PATH] program --day YYYY-MM-DD --start HH:MM:SS --duration HH:MM:SS

Writes the measuring sequence: the day, the start time (UT) and the duration (below 24 h). The
end time is start + duration, past midnight on the next day. A sequence longer than the
recording time left is refused (exit status 1). The photometer's copy is read back and
compared.
)";

// The table's row leaves out --credentials and --ca, so the full list of options stands only here.
// A new option belongs in this text even when the short synopsis does without it.
const char* const DownloadHelp =
    R"(usage: kyrane-ctl [--port PATH] download FILE.dat [--convert [--force]] [--publish URL [--credentials FILE] [--ca FILE]]

Saves the photometer memory into FILE.dat, written only once every byte the photometer
announced has arrived (an existing file is replaced then, never before). A progress bar on a
terminal, percent lines otherwise (on stderr). --convert also writes the CSV file beside it
(the name up to its first ".", then ".csv"); a CSV file already there is kept, and the
download refused before it starts, unless --force is given (as with kyrane-convert).
--publish then sends the night (the CSV file, or FILE.dat without --convert) to the broker on
kyrane/v1/<identity>/night, and waits for the archive to store it (exit status 1 when the
archive stored nothing more for 60 s, or the broker refused the credentials or a message: what
is left goes with the next "kyrane-ctl publish").
)";

// Here and in the table --yes stands without brackets, the mark of an argument that cannot be left
// out.
const char* const EraseHelp = R"(usage: kyrane-ctl [--port PATH] erase --yes

Empties the photometer memory; --yes is required. Prints the records left (0).
)";

// The range of N is written here and again in the summary of the monitor row, so a change has to
// reach both texts.
const char* const MonitorHelp =
    R"(usage: kyrane-ctl [--port PATH] monitor [--seconds N] [--output FILE.csv] [--no-record]
                                   [--publish URL [--credentials FILE] [--ca FILE]]

Starts the live stream and prints "timestamp;value" lines (the CSV measure format: stamp in
hundredths of a second, 7 digits at least; value, 8 digits), or writes them to FILE.csv
(under a temporary name beside it, renamed at the end), flushed at least once a second, until
N seconds (1 to 2147483) have passed or Ctrl+C / SIGTERM / a closed pipe. The stream is then
stopped and the photometer told. A line that cannot be written (a full disk, a closed pipe) ends
the monitor with exit status 1, the file cut back to its last whole line.

Every sample is also recorded as the window records it, to ~/KyraneData/live/
(YYYYMMDD_HHMMSS_<identity>.csv, written twice a second); --no-record turns that off. With
--publish mqtt://HOST:PORT the recordings are sent to the broker from the disk: first what the
archive has not yet stored of the earlier recordings in that folder, in order, then this
one as it grows, in batches of readings on kyrane/v1/<identity>/reading; the station's
/register and /status (online; offline as its last will) are retained. Beside each recording,
<name>.acked keeps how much of it the archive stored (its service says so on
kyrane/v1/<identity>/stored). At the end the monitor waits up to 10 s for the last of it. A
broker that refuses the credentials is said once (and tried again); one that refuses a message
(its access list) stops the publishing, and the monitor ends with exit status 1.
)";

// The usage line has no [--port PATH], in keeping with the row below that marks publish as needing
// no photometer.
const char* const PublishHelp =
    R"(usage: kyrane-ctl publish --broker URL [--credentials FILE] [--ca FILE] [--wait SECONDS]
                          FILE|FOLDER...

Sends files to an MQTT broker (MQTT 5, QoS 1), from where the archive's service last said it
had stored them (<file>.acked beside each; the service says so on kyrane/v1/<identity>/stored,
the broker's acknowledgement is not enough): live recordings (YYYYMMDD_HHMMSS_<identity>.csv)
as readings on kyrane/v1/<identity>/reading, other CSV files and raw images (.dat) as nights on
kyrane/v1/<identity>/night. A folder gives its CSV files, and its raw images without a CSV
beside them, in name order. Prints "published: N samples of FILE" once the archive stored the
whole file. Waits up to SECONDS (default 60) for the archive to store more; then says how much of
each file is waiting and ends with exit status 1 (it goes again next time). Exit status 1 also
when a file or its .acked cannot be read, or the broker refuses the credentials ("not
authorised: check the user name and password") or a message (naming its topic and identity);
2 on bad usage.
)";

} // namespace

// The table is a local static, built on the first call and kept until the program ends. The span
// and the pointers that commandNamed takes from it therefore stay valid for any caller.
std::span<const Command> commands()
{
    // Rows are filled by position, and fields left out keep the defaults of Command: photometer
    // true, stream false. The monitor row spells out photometer only because stream comes after
    // it. The order of the rows is the order in the usage.
    static const Command all[] = {
        { "info", "", "identity, records, recording time left, sequence", InfoHelp, makeInfo },
        { "program", "--day YYYY-MM-DD --start HH:MM:SS --duration HH:MM:SS",
            "write the measuring sequence (UT)", ProgramHelp, makeProgram },
        { "download", "FILE.dat [--convert [--force]] [--publish URL]",
            "save the memory; FILE.csv beside it with --convert;\n"
            "send the night to an MQTT broker with --publish",
            DownloadHelp, makeDownload },
        { "erase", "--yes", "empty the photometer memory", EraseHelp, makeErase },
        { "monitor", "[--seconds N] [--output FILE.csv] [--no-record] [--publish URL]",
            "print or write live \"timestamp;value\" lines\n"
            "(N from 1 to 2147483), recorded to\n"
            "~/KyraneData/live/ and sent from there with --publish",
            MonitorHelp, makeMonitor, /* photometer */ true, /* stream */ true },
        { "publish", "--broker URL FILE|FOLDER...",
            "send recordings, CSV files and raw images to a broker\n(no photometer needed)",
            PublishHelp, makePublish, /* photometer */ false },
    };
    // The span takes its length from the array, so a new row needs no count to be changed.
    return all;
}

// Compares whole names with case, so "mon" or "Monitor" finds nothing and gives null, which the
// caller has to test for.
const Command* commandNamed(std::string_view name)
{
    for (const Command& c : commands())
        if (name == c.name)
            return &c;
    return nullptr;
}

namespace {

/// The usage, with the commands of the table.
std::string usageText()
{
    // A command and its arguments may fill 40 characters beside a summary, which leaves two spaces
    // before this column. The publish row has 37 and shares its line; the program row has 63 and
    // stands alone, with its summary below.
    constexpr std::size_t Column = 42; // where the summaries start
    std::string text = UsageHead;
    for (const Command& c : commands()) {
        std::string line = std::string("  ") + c.name;
        if (*c.synopsis)
            line += std::string(" ") + c.synopsis;
        std::string_view summary = c.summary;
        // Each turn lays out one line of the summary. After the first turn the line is at least
        // Column long, so the next one always moves it into the text and starts afresh under the
        // same column.
        while (!summary.empty()) {
            // The last piece has no line break after it; find then gives npos, and min brings that
            // down to the length of what is left.
            const std::size_t end = std::min(summary.find('\n'), summary.size());
            if (line.size() + 2 > Column) {
                text += line + "\n";
                line.clear();
            }
            // Only ever lengthens the line, as one over 40 characters was cleared just above. On a
            // cleared line the padding is the whole indent.
            line.resize(Column, ' ');
            line += summary.substr(0, end);
            // Skips the piece and its line break. Without the min, the last piece would remove one
            // character more than there is, which string_view does not allow.
            summary.remove_prefix(std::min(end + 1, summary.size()));
        }
        // The loop leaves its last line unwritten, so it is added here; a row with an empty
        // summary would get its line this way too.
        text += line + "\n";
    }
    return text + UsageTail;
}

} // namespace

const cli::Program& ctlProgram()
{
    // Declared before the Program and static like it, because the Program keeps only the pointer
    // from c_str(). A temporary string would leave that pointer dangling, and so would changing
    // this one later.
    static const std::string usage = usageText();
    // With afterError left null, a usage error of kyrane-ctl prints this whole usage after its
    // reason.
    static const cli::Program program { "kyrane-ctl", usage.c_str() };
    return program;
}

} // namespace kyrane::ctl
