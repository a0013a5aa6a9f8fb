#pragma once
// kyrane-ctl's commands: one row each in the table of ctl_commands.cpp, which gives the usage,
// each command's help and the unit that does its work (ctl_NAME.cpp).

#include "cli.h"

#include <memory>
#include <span>
#include <string_view>

namespace kyrane::ctl {

class Host;
class Work;

/// A command of kyrane-ctl. Adding one: its unit (a Work over the Host) and its row in the table.
struct Command {
    const char* name;
    const char* synopsis; // its arguments, in the usage
    const char* summary; // what it does, in the usage: lines apart by "\n"
    const char* help; // kyrane-ctl NAME --help
    /// The command's work on `host`.
    std::unique_ptr<Work> (*make)(Host& host);
    /// False: the work runs without a photometer (Work::runAlone), no port is looked for.
    bool photometer = true;
    /// A live stream: Ctrl+C, SIGTERM or a reader gone is its normal end, and what it publishes
    /// is safe on the disk whatever the broker does.
    bool stream = false;
};

/// The commands, in the order of the usage.
std::span<const Command> commands();
/// The command called `name`, or null.
const Command* commandNamed(std::string_view name);
/// kyrane-ctl itself, with the usage made from the table.
const cli::Program& ctlProgram();

/// info: the photometer's parameters as "key: value" lines (ctl_info.cpp).
std::unique_ptr<Work> makeInfo(Host& host);
/// program: writes the measuring sequence and reads it back (ctl_program.cpp).
std::unique_ptr<Work> makeProgram(Host& host);
/// download: the memory to a file, converted and published on request (ctl_download.cpp).
std::unique_ptr<Work> makeDownload(Host& host);
/// erase: empties the memory (ctl_erase.cpp).
std::unique_ptr<Work> makeErase(Host& host);
/// monitor: the live stream to lines, a recording and the broker (ctl_monitor.cpp).
std::unique_ptr<Work> makeMonitor(Host& host);
/// publish: files to the broker, no photometer (ctl_publish.cpp).
std::unique_ptr<Work> makePublish(Host& host);

} // namespace kyrane::ctl
