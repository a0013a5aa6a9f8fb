// kyrane-ctl against the emulated photometer: each command, each failure with its exit status.

#include "emulator.h"
#include "special_files.h"
#include "test_files.h"
#include "wait.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <sys/resource.h>
#include <sys/stat.h>

namespace kyrane::testing {
namespace {

class CtlTool : public ::testing::Test {
protected:
    // A monitor records to ~/KyraneData/live/: the test's folder stands for the home folder.
    void SetUp() override { qputenv("HOME", QFile::encodeName(dir.path())); }
    void start(emu::EmulatorOptions options = {})
    {
        emulator = std::make_unique<emu::Emulator>(options);
        std::string error;
        ASSERT_TRUE(emulator->start(&error)) << error;
    }
    /// Runs kyrane-ctl --port <emulator> ARGS; its exit status.
    int run(const QStringList& args, bool withPort = true)
    {
        QProcess ctl;
        QStringList all;
        if (withPort && emulator)
            all << "--port" << QString::fromStdString(emulator->devicePath());
        ctl.start(KYRANE_CTL_PROGRAM, all + args);
        EXPECT_TRUE(ctl.waitForFinished(30000)) << args.join(' ').toStdString();
        out = ctl.readAllStandardOutput();
        err = ctl.readAllStandardError();
        return ctl.exitCode();
    }
    void TearDown() override
    {
        if (emulator)
            emulator->stop();
    }
    QTemporaryDir dir;
    std::unique_ptr<emu::Emulator> emulator;
    QByteArray out, err;
};

TEST_F(CtlTool, InfoProgramDownloadEraseAgainstThePhotometer)
{
    emu::EmulatorOptions options;
    options.endBytesInPackets = true; // light values of 10,132,380 in memory
    start(options);
    ASSERT_EQ(run({ "info" }), 0) << err.toStdString();
    EXPECT_TRUE(out.contains("identity: 0042\n")) << out.toStdString();
    EXPECT_TRUE(out.contains("records: 3000\n"));
    EXPECT_TRUE(out.contains("recording_time_left: 04:39:07\n"));
    EXPECT_TRUE(out.contains("sequence_start: 10:00:00\n"));

    EXPECT_EQ(
        run({ "program", "--day", "2026-12-16", "--start", "21:30:00", "--duration", "04:00:00" }),
        0)
        << err.toStdString();
    EXPECT_TRUE(out.contains("end: 01:30:00 UT")) << out.toStdString();

    EXPECT_EQ(emulator->stored().durationSeconds, 14400);
    // Longer than the memory left: refused, nothing written.
    EXPECT_EQ(
        run({ "program", "--day", "2026-12-16", "--start", "21:30:00", "--duration", "05:00:00" }),
        1);
    EXPECT_TRUE(err.contains("out of memory")) << err.toStdString();
    EXPECT_EQ(emulator->stored().durationSeconds, 14400);

    const QString dat = dir.filePath("night.2026.dat");
    ASSERT_EQ(run({ "download", dat, "--convert" }), 0) << err.toStdString();
    QFile file(dat);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_TRUE(file.readAll() == QByteArray::fromStdString(emulator->memory()));
    EXPECT_TRUE(QFile::exists(dir.filePath("night.csv")));
    EXPECT_TRUE(err.contains("100%")) << err.toStdString(); // percent lines off a terminal

    EXPECT_EQ(run({ "erase" }), 2);
    EXPECT_EQ(emulator->recordCount(), 3000);
    ASSERT_EQ(run({ "erase", "--yes" }), 0) << err.toStdString();
    EXPECT_TRUE(out.contains("records: 0")) << out.toStdString();
    EXPECT_EQ(emulator->recordCount(), 0);
    const auto commands = emulator->commands();
    EXPECT_EQ(
        std::count(commands.begin(), commands.end(), "$Q%"), 5); // every run that connected quits
}

TEST_F(CtlTool, MonitorPrintsMeasureLinesAndStopsCleanlyOnSigterm)
{
    emu::EmulatorOptions options;
    options.monitoringRate = 200;
    start(options);
    const QString csv = dir.filePath("live.csv");
    ASSERT_EQ(run({ "monitor", "--seconds", "1", "--output", csv }), 0) << err.toStdString();
    QFile file(csv);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QList<QByteArray> lines = file.readAll().split('\n');
    EXPECT_GT(lines.size(), 50);
    EXPECT_TRUE(QRegularExpression("^\\d{7,8};\\d{8}\r$").match(QString(lines[0])).hasMatch())
        << lines[0].toStdString();
    // Nothing but the file is left in the folder: the temporary file took its name.
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden | QDir::System),
        QStringList { "live.csv" });
    // Every sample is recorded too, as the window records it: the same lines after its header.
    const QDir liveDir(dir.filePath("KyraneData/live"));
    const QStringList recorded = liveDir.entryList({ "*_0042.csv" }, QDir::Files);
    ASSERT_EQ(recorded.size(), 1) << liveDir.entryList().join(' ').toStdString();
    QFile recording(liveDir.filePath(recorded[0]));
    ASSERT_TRUE(recording.open(QIODevice::ReadOnly));
    const QList<QByteArray> recordedLines = recording.readAll().split('\n');
    ASSERT_GT(recordedLines.size(), 5);
    EXPECT_TRUE(recordedLines[0].startsWith("Id : 0000042"));
    EXPECT_EQ(recordedLines.mid(5), lines);
    // --no-record: nothing more in the folder.
    ASSERT_EQ(run({ "monitor", "--seconds", "1", "--no-record" }), 0) << err.toStdString();
    EXPECT_EQ(liveDir.entryList(QDir::Files), recorded);

    QProcess ctl;
    ctl.start(KYRANE_CTL_PROGRAM,
        { "--port", QString::fromStdString(emulator->devicePath()), "monitor" });
    ASSERT_TRUE(ctl.waitForStarted());
    // Lines arrive while it runs (flushed at least once a second).
    ASSERT_TRUE(waitFor([&] { return ctl.bytesAvailable() > 100; }, 10000));
    const auto before = emulator->commands();
    const long stops = std::count(before.begin(), before.end(), "$S%");
    ::kill(static_cast<pid_t>(ctl.processId()), SIGTERM);
    ASSERT_TRUE(ctl.waitForFinished(10000));
    EXPECT_EQ(ctl.exitCode(), 0);
    const auto commands = emulator->commands();
    EXPECT_EQ(std::count(commands.begin(), commands.end(), "$S%"), stops + 1);
    EXPECT_EQ(commands.back(), "$Q%");
}

TEST_F(CtlTool, FailuresHaveTheirExitStatus)
{
    // Bad usage: 2.
    EXPECT_EQ(run({}, false), 2);
    EXPECT_EQ(run({ "dance" }, false), 2);
    EXPECT_EQ(
        run({ "program", "--day", "2026-13-01", "--start", "10:00:00", "--duration", "01:00:00" },
            false),
        2);
    // A duration of 24 h is out of range, and the message says which range.
    EXPECT_EQ(
        run({ "program", "--day", "2026-12-01", "--start", "10:00:00", "--duration", "24:00:00" },
            false),
        2);
    EXPECT_TRUE(err.contains("--duration is HH:MM:SS below 24 h, from 00:00:00 to 23:59:59"))
        << err.toStdString();
    // A day written right that does not exist is said to be so, not taken for a typo.
    EXPECT_EQ(
        run({ "program", "--day", "2026-02-30", "--start", "10:00:00", "--duration", "01:00:00" },
            false),
        2);
    EXPECT_TRUE(err.contains("--day needs a date YYYY-MM-DD: 2026-02-30 does not exist (February "
                             "2026 has 28 days)"))
        << err.toStdString();
    EXPECT_EQ(run({ "download" }, false), 2);
    // Whole seconds from 1 to what a timer holds; "inf" used to run forever, 2147484 to stop
    // at once (its milliseconds past an int).
    for (const char* seconds : { "-1", "0", "0.5", "2147484", "1e10", "inf", "nan", "", "5s" }) {
        EXPECT_EQ(run({ "monitor", "--seconds", seconds }, false), 2) << seconds;
        EXPECT_TRUE(err.contains("--seconds N, N from 1 to 2147483")) << err.toStdString();
    }
    for (const char* command : { "info", "program", "download", "erase", "monitor" }) {
        EXPECT_EQ(run({ command, "--help" }, false), 0) << command;
        EXPECT_TRUE(out.startsWith("usage: kyrane-ctl")) << command;
    }
    EXPECT_EQ(run({ "--help" }, false), 0);

    // No photometer: 3 (no port, a port that cannot be opened, no answer).
    qputenv("KYRANE_EXTRA_PORTS", "");
    EXPECT_EQ(run({ "--port", dir.filePath("ttyNONE"), "info" }, false), 3);
    // One sentence, not "Connection error.: ...".
    EXPECT_EQ(err, "kyrane-ctl: Connection error: No such file or directory\n");
}

struct FaultCase {
    const char* name;
    std::function<void(emu::EmulatorOptions&)> fault; // the emulator's misbehaviour
    QStringList args; // "DAT" stands for a night.dat that holds an older night (and its CSV)
    int status;
    const char* error; // on stderr
    bool erases = false; // the memory is emptied
};

class CtlFaults : public CtlTool, public ::testing::WithParamInterface<FaultCase> { };

// Each misbehaviour of the photometer ends the command with its status and its reason, prints
// no figures it did not read, runs no phase after the failed one (no conversion, no file), and
// still tells the photometer it is done.
TEST_P(CtlFaults, AFaultyPhotometerFailsTheCommandAndHarmsNothing)
{
    const FaultCase& c = GetParam();
    emu::EmulatorOptions options;
    c.fault(options);
    start(options);
    const QString dat = dir.filePath("night.dat");
    const QString csv = dir.filePath("night.csv");
    ASSERT_TRUE(writeFile(dat, "older night"));
    ASSERT_TRUE(writeFile(csv, "older csv"));
    QStringList args = c.args;
    args.replaceInStrings(QStringLiteral("DAT"), dat);
    const std::int32_t records = emulator->recordCount();

    QElapsedTimer clock;
    clock.start();
    EXPECT_EQ(run(args), c.status) << err.toStdString();
    EXPECT_TRUE(out.isEmpty()) << out.toStdString();
    EXPECT_TRUE(err.contains(c.error)) << err.toStdString();
    EXPECT_EQ(readFile(dat), "older night");
    EXPECT_EQ(readFile(csv), "older csv");
    EXPECT_EQ(emulator->recordCount(), c.erases ? 0 : records);
    if (c.status == 1) {
        EXPECT_EQ(emulator->commands().back(), "$Q%");
    }
    // Said at once, not after a time limit (an erase's is 10 s, a download's stall too).
    if (!QByteArray(c.error).startsWith("Download stalled") && c.status != 3) {
        EXPECT_LT(clock.elapsed(), 5000) << c.name;
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, CtlFaults,
    ::testing::Values(
        FaultCase { "InfoOfAGarbledCount",
            [](emu::EmulatorOptions& o) { o.garbleRecordCount = true; }, { "info" }, 1,
            "kyrane-ctl: Unreadable parameters reply: invalid record count \"000O000\"\n" },
        FaultCase { "InfoOfASilentPhotometer", [](emu::EmulatorOptions& o) { o.silent = true; },
            { "info" }, 3, "No answer" },
        FaultCase { "InfoOfAnIdentityThatIsNotOne",
            [](emu::EmulatorOptions& o) { o.identity = "0x42"; }, { "info" }, 1,
            "kyrane-ctl: Unreadable identity reply: \"$I1704-0x42\"\n" },
        FaultCase { "DownloadOfAGarbledCount",
            [](emu::EmulatorOptions& o) { o.garbleRecordCount = true; },
            { "download", "DAT", "--convert", "--force" }, 1,
            "Unreadable parameters reply: invalid record count \"000O000\"" },
        FaultCase { "DownloadOfAnEmptyMemory", [](emu::EmulatorOptions& o) { o.sequences = 0; },
            { "download", "DAT", "--convert", "--force" }, 1,
            "The photometer's memory is empty: " },
        FaultCase { "DownloadWithAPacketAfterTheCount",
            [](emu::EmulatorOptions& o) { o.extraPackets = 1; },
            { "download", "DAT", "--convert", "--force" }, 1,
            "Download incomplete: 24,800 of 24,000 bytes" },
        FaultCase { "DownloadOfACountLowerThanTheMemory",
            [](emu::EmulatorOptions& o) { o.reportedRecords = 2900; },
            { "download", "DAT", "--convert", "--force" }, 1,
            "Download incomplete: 24,000 of 23,200 bytes" },
        FaultCase { "DownloadOfACountHigherThanTheMemory",
            [](emu::EmulatorOptions& o) { o.reportedRecords = 3100; },
            { "download", "DAT", "--convert", "--force" }, 1,
            "Download stalled: 24,000 of 24,800 bytes" },
        FaultCase { "EraseRefused", [](emu::EmulatorOptions& o) { o.eraseReply = "#NO"; },
            { "erase", "--yes" }, 1, "kyrane-ctl: The photometer refused the erase: #NO\n" },
        FaultCase { "EraseThatLeavesRecords",
            [](emu::EmulatorOptions& o) { o.eraseKeepsMemory = true; }, { "erase", "--yes" }, 1,
            "kyrane-ctl: The memory was not emptied: 3,000 records are left after the erase\n" }),
    [](const auto& testInfo) { return std::string(testInfo.param.name); });

// A monitor whose output fails stops the stream, quits the photometer and exits 1; a file is
// cut back to its last whole line (it used to end inside one, "3600454;00", and exit 0).
TEST_F(CtlTool, MonitorOutputThatCannotBeWrittenStopsItCleanly)
{
    emu::EmulatorOptions options;
    options.monitoringRate = 400;
    start(options);
    const QString port = QString::fromStdString(emulator->devicePath());
    const QRegularExpression line("^\\d{7,8};\\d{8}\r$");

    // A file that may grow to 1,000 bytes only: a write past it fails as on a full disk.
    const QString csv = dir.filePath("live.csv");
    QProcess limited;
    limited.setChildProcessModifier([] {
        ::signal(SIGXFSZ, SIG_IGN);
        const rlimit limit { 1000, 1000 };
        ::setrlimit(RLIMIT_FSIZE, &limit);
    });
    limited.start(KYRANE_CTL_PROGRAM, { "--port", port, "monitor", "--output", csv });
    ASSERT_TRUE(limited.waitForFinished(20000));
    EXPECT_EQ(limited.exitCode(), 1);
    EXPECT_TRUE(limited.readAllStandardError().contains("kyrane-ctl: cannot write to " +
        QDir::toNativeSeparators(csv).toUtf8() + ": File too large"));
    const QByteArray written = readFile(csv);
    ASSERT_FALSE(written.isEmpty());
    EXPECT_LE(written.size(), 1000);
    EXPECT_TRUE(written.endsWith("\r\n"));
    for (const QByteArray& l : written.chopped(1).split('\n'))
        EXPECT_TRUE(line.match(QString::fromLatin1(l)).hasMatch()) << l.toStdString();
    auto commands = emulator->commands();
    ASSERT_GE(commands.size(), 2u);
    EXPECT_EQ(commands[commands.size() - 2], "$S%");
    EXPECT_EQ(commands.back(), "$Q%");

    // Standard output on a full device.
    QProcess full;
    full.setStandardOutputFile("/dev/full");
    full.start(KYRANE_CTL_PROGRAM, { "--port", port, "monitor" });
    ASSERT_TRUE(full.waitForFinished(20000));
    EXPECT_EQ(full.exitCode(), 1);
    EXPECT_TRUE(full.readAllStandardError().contains(
        "kyrane-ctl: cannot write to standard output: No space left on device"));
    commands = emulator->commands();
    EXPECT_EQ(commands[commands.size() - 2], "$S%");
    EXPECT_EQ(commands.back(), "$Q%");
}

// The README's own example: a reader that goes away (head) used to kill the tool by SIGPIPE
// with the stream still running; it stops it and quits the photometer like Ctrl+C.
TEST_F(CtlTool, MonitorIntoAPipeThatClosesStopsTheStreamAndQuits)
{
    emu::EmulatorOptions options;
    options.monitoringRate = 400;
    start(options);
    QProcess shell;
    shell.start("bash",
        { "-c", "\"$0\" --port \"$1\" monitor | head -2; echo \"status ${PIPESTATUS[0]}\" >&2",
            KYRANE_CTL_PROGRAM, QString::fromStdString(emulator->devicePath()) });
    ASSERT_TRUE(shell.waitForFinished(20000));
    const QList<QByteArray> lines = shell.readAllStandardOutput().split('\n');
    EXPECT_EQ(lines.size(), 3); // two lines and nothing after the last end of line
    const QByteArray errors = shell.readAllStandardError();
    EXPECT_TRUE(errors.contains("cannot write to standard output: Broken pipe"))
        << errors.toStdString();
    EXPECT_TRUE(errors.contains("status 1\n")) << errors.toStdString();
    const auto commands = emulator->commands();
    ASSERT_GE(commands.size(), 2u);
    EXPECT_EQ(commands[commands.size() - 2], "$S%");
    EXPECT_EQ(commands.back(), "$Q%");
}

// A rename over a FIFO or a device would replace the node itself with a regular file (as root, a
// system device); a folder cannot take a file's place; a CSV named as its image would replace the
// image. Refused before the photometer is asked anything.
TEST_F(CtlTool, OutputsThatAreNoPlaceForAFileAreRefusedBeforeAnyCommand)
{
    start();
    const SpecialFiles nodes(dir.filePath("fifo.csv"), dir.filePath("null"));
    ASSERT_TRUE(nodes.haveFifo);
    const QString& fifo = nodes.fifo;
    const QString& device = nodes.device;
    ASSERT_TRUE(QDir(dir.path()).mkdir("folder"));
    const QString folder = dir.filePath("folder");
    const struct {
        QStringList args;
        const char* reason;
    } cases[] = {
        { { "monitor", "--seconds", "1", "--output", fifo }, "it is a FIFO (named pipe)" },
        { { "monitor", "--seconds", "1", "--output", device }, "it is a device" },
        { { "monitor", "--seconds", "1", "--output", folder }, "it is a folder" },
        { { "download", fifo }, "it is a FIFO (named pipe)" },
        { { "download", device }, "it is a device" },
        { { "download", folder }, "it is a folder" },
        { { "download", dir.filePath("x.csv"), "--convert" }, "it is the input file" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.join(' ').toStdString());
        if (!nodes.canRun(c.args))
            continue;
        EXPECT_EQ(run(c.args), 1);
        EXPECT_TRUE(err.contains(c.reason)) << err.toStdString();
    }
    EXPECT_TRUE(emulator->commands().empty());
    EXPECT_TRUE(nodes.untouched());
    EXPECT_TRUE(QFileInfo(folder).isDir());
    EXPECT_FALSE(QFile::exists(dir.filePath("x.csv")));
}

// download --convert keeps a CSV file already there, as kyrane-convert does, and says so before
// the photometer is asked anything; --force replaces it.
TEST_F(CtlTool, ACsvAlreadyThereIsKeptUnlessForced)
{
    start();
    const QString dat = dir.filePath("night.dat");
    const QString csv = dir.filePath("night.csv");
    ASSERT_TRUE(writeFile(csv, "an older night\n"));
    EXPECT_EQ(run({ "download", dat, "--convert" }), 1);
    EXPECT_TRUE(err.contains("exists already and was not replaced (--force replaces it)"))
        << err.toStdString();
    EXPECT_TRUE(emulator->commands().empty());
    EXPECT_FALSE(QFile::exists(dat));
    EXPECT_TRUE(readFile(csv) == "an older night\n");
    EXPECT_EQ(run({ "download", dat, "--force" }), 2);
    EXPECT_TRUE(err.contains("--force goes with --convert")) << err.toStdString();

    ASSERT_EQ(run({ "download", dat, "--convert", "--force" }), 0) << err.toStdString();
    EXPECT_TRUE(readFile(csv).startsWith("Id : ")) << readFile(csv).left(40).toStdString();
}

// A file name that is not UTF-8 (Latin-1 here) is the name written, byte for byte: no QString
// can hold it, so it must never pass through one.
TEST_F(CtlTool, FileNamesAreWrittenAsGiven)
{
    start();
    const std::string folder = QFile::encodeName(dir.path()).toStdString();
    const std::string image = folder + "/nuit\xe9.dat";
    const std::string csv = folder + "/nuit\xe9.csv";
    const std::string live = folder + "/direct\xe9.csv";
    const std::string ctl =
        std::string("'") + KYRANE_CTL_PROGRAM + "' --port '" + emulator->devicePath() + "' ";
    const auto exists = [](const std::string& path) {
        struct stat st { };
        return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0;
    };
    EXPECT_EQ(std::system((ctl + "download '" + image + "' --convert 2>/dev/null >&2").c_str()), 0);
    EXPECT_TRUE(exists(image));
    EXPECT_TRUE(exists(csv));
    EXPECT_EQ(
        std::system((ctl + "monitor --seconds 1 --output '" + live + "' 2>/dev/null").c_str()), 0);
    EXPECT_TRUE(exists(live));
    // QTemporaryDir cannot remove names it cannot decode.
    for (const std::string& path : { image, csv, live })
        ::unlink(path.c_str());
}

} // namespace
} // namespace kyrane::testing
