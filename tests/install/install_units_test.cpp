// The units of a station and of an archive as the README installs them (from
// /usr/share/doc/kyrane/examples, running /usr/bin's programs): every one is installed, listed
// and passes systemd's own check, and their commands, run by hand as systemd runs them, do what
// the README says against the emulated photometer, a private broker and a private archive.

#include "csvreader.h"
#include "emulator.h"
#include "private_broker.h"
#include "timemodel.h"
#include "wait.h"

#include <QDate>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <csignal>
#include <map>
#include <sys/stat.h>

using namespace kyrane;
using namespace kyrane::testing;

namespace {

const QString Source = QStringLiteral(KYRANE_SOURCE_DIR);
const QString UnitFolder = Source + QStringLiteral("/resources/systemd/");

QString readText(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
}

bool writeText(const QString& path, const QString& text, QFile::Permissions mode = {})
{
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly) || f.write(text.toUtf8()) < 0)
        return false;
    f.close();
    return mode == QFile::Permissions() || f.setPermissions(mode);
}

// The values of `key` in a unit, in order (no line of these units is continued).
QStringList values(const QString& unit, const QString& key)
{
    QStringList found;
    for (const QString& line : readText(UnitFolder + unit).split(u'\n'))
        if (line.startsWith(key + u'='))
            found << line.mid(key.size() + 1);
    return found;
}

const QStringList ExecKeys = { QStringLiteral("ExecStartPre"), QStringLiteral("ExecStart"),
    QStringLiteral("ExecStartPost"), QStringLiteral("ExecStopPost") };

TEST(InstalledUnits, AreInstalledListedAndRunTheInstalledPrograms)
{
    const QStringList units = QDir(UnitFolder).entryList(QDir::Files, QDir::Name);
    ASSERT_FALSE(units.isEmpty());
    const QString cmake = readText(Source + QStringLiteral("/CMakeLists.txt"));
    const QString readme = readText(Source + QStringLiteral("/README.md"));
    for (const QString& unit : units) {
        SCOPED_TRACE(unit.toStdString());
        EXPECT_TRUE(cmake.contains(QStringLiteral("resources/systemd/") + unit));
        EXPECT_TRUE(readme.contains(unit));
        for (const QString& key : ExecKeys) {
            for (QString command : values(unit, key)) {
                SCOPED_TRACE(command.toStdString());
                while (!command.isEmpty() && QStringLiteral("-@:+!").contains(command[0]))
                    command.remove(0, 1);
                // A program by its installed path; the project's programs from /usr/bin.
                EXPECT_TRUE(command.startsWith(u'/'));
                static const QRegularExpression bare(
                    QStringLiteral("(^|[^/])kyrane-(ctl|archive|convert|export|plot)\\b"));
                EXPECT_FALSE(bare.match(command).hasMatch());
                EXPECT_FALSE(command.contains(QStringLiteral("/usr/local")));
            }
        }
    }
    // The paths of the Debian package, not of a build installed by hand.
    EXPECT_TRUE(readme.contains(QStringLiteral("/usr/share/doc/kyrane/examples/kyrane-")));
    EXPECT_FALSE(readme.contains(QStringLiteral("cp /usr/local/share/doc/kyrane")));

    // The package's description names every program installed.
    const auto programs = QRegularExpression(
        QStringLiteral("set_target_properties\\(([^)]*) PROPERTIES INSTALL_RPATH"))
                              .match(cmake);
    const auto description =
        QRegularExpression(QStringLiteral("set\\(CPACK_PACKAGE_DESCRIPTION\\s+\"([^\"]*)\""))
            .match(cmake);
    ASSERT_TRUE(programs.hasMatch());
    ASSERT_TRUE(description.hasMatch());
    const QStringList names = programs.captured(1).split(u' ', Qt::SkipEmptyParts);
    EXPECT_GE(names.size(), 8);
    for (const QString& name : names) {
        if (name != QStringLiteral("kyrane")) {
            EXPECT_TRUE(QRegularExpression(QStringLiteral("\\b%1\\b").arg(name))
                            .match(description.captured(1))
                            .hasMatch())
                << name.toStdString();
        }
    }
}

// Where a unit's paths lead in the test: the installed programs are the build's, the serial
// port the emulator's, the broker, the archive and the folders private ones.
struct Places {
    QString home;
    QString port;
    QString broker;
    QString archive;
    QString archiveCredentials;
    QString state;
};

// A unit's command as systemd runs it: its specifiers expanded (%h the home folder, %% a %).
QString asRun(QString command, const Places& p)
{
    while (!command.isEmpty() && QStringLiteral("-@:+!").contains(command[0]))
        command.remove(0, 1);
    command.replace(QStringLiteral("/usr/bin/kyrane-ctl"), QStringLiteral(KYRANE_CTL_PROGRAM));
    command.replace(
        QStringLiteral("/usr/bin/kyrane-archive"), QStringLiteral(KYRANE_ARCHIVE_PROGRAM));
    command.replace(QStringLiteral("/dev/ttyUSB0"), p.port);
    command.replace(QStringLiteral("mqtt://broker.example:1883"), p.broker);
    command.replace(QStringLiteral("postgresql://kyrane@db.example.org:5432/kyrane"), p.archive);
    command.replace(QStringLiteral("/etc/kyrane/archive-credentials"), p.archiveCredentials);
    command.replace(QStringLiteral("/var/lib/kyrane-archive"), p.state);
    command.replace(QStringLiteral("%h"), p.home);
    command.replace(QStringLiteral("%%"), QStringLiteral("%"));
    return command;
}

// Starts `command` with HOME at `home`, the shell only splitting its words (as systemd does, which
// starts the program itself: a signal reaches it, not a shell around it).
void start(QProcess& process, const QString& command, const QString& home)
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("HOME"), home);
    env.remove(QStringLiteral("KYRANE_MQTT_USER"));
    env.remove(QStringLiteral("KYRANE_MQTT_PASSWORD"));
    process.setProcessEnvironment(env);
    process.start(
        QStringLiteral("/bin/sh"), { QStringLiteral("-c"), QStringLiteral("exec ") + command });
}

struct Finished {
    int status = -1;
    QString out, err;
};

Finished runToEnd(const QString& command, const QString& home)
{
    QProcess process;
    start(process, command, home);
    Finished run;
    if (!process.waitForFinished(120000))
        process.kill();
    run.status = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    run.out = QString::fromUtf8(process.readAllStandardOutput());
    run.err = QString::fromUtf8(process.readAllStandardError());
    return run;
}

// Sends SIGTERM, as systemd stops a unit, and waits for the end; its exit status.
int stopAsSystemd(QProcess& process)
{
    ::kill(pid_t(process.processId()), SIGTERM);
    if (!process.waitForFinished(30000)) {
        process.kill();
        process.waitForFinished();
        return -1;
    }
    return process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
}

TEST(InstalledUnits, PassSystemdsOwnCheck)
{
    const QString analyze = QStandardPaths::findExecutable(QStringLiteral("systemd-analyze"));
    if (analyze.isEmpty())
        GTEST_SKIP() << "systemd-analyze is not installed (apt-get install systemd)";
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    // The programs /usr/bin holds once the package is installed are the build's here.
    for (const QString& unit : QDir(UnitFolder).entryList(QDir::Files)) {
        QString text = readText(UnitFolder + unit);
        text.replace(QStringLiteral("/usr/bin/kyrane-ctl"), QStringLiteral(KYRANE_CTL_PROGRAM));
        text.replace(
            QStringLiteral("/usr/bin/kyrane-archive"), QStringLiteral(KYRANE_ARCHIVE_PROGRAM));
        ASSERT_TRUE(writeText(dir.filePath(unit), text));
    }
    // A user manager's check needs a runtime folder, which a container or CI may not have.
    const QString runtime = dir.filePath(QStringLiteral("runtime"));
    ASSERT_TRUE(QDir().mkpath(runtime));
    QFile::setPermissions(runtime, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    const struct {
        QStringList units;
        bool user;
    } checks[] = {
        { { QStringLiteral("kyrane-download.service"), QStringLiteral("kyrane-download.timer"),
              QStringLiteral("kyrane-station.service") },
            true },
        { { QStringLiteral("kyrane-archive.service") }, false },
    };
    for (const auto& check : checks) {
        QStringList arguments = { QStringLiteral("verify"), QStringLiteral("--man=no") };
        if (check.user)
            arguments << QStringLiteral("--user");
        for (const QString& unit : check.units)
            arguments << dir.filePath(unit);
        QProcess verify;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime);
        verify.setProcessEnvironment(env);
        verify.setWorkingDirectory(dir.path());
        verify.start(analyze, arguments);
        ASSERT_TRUE(verify.waitForFinished(60000));
        const QString said = QString::fromUtf8(verify.readAllStandardError()) +
            QString::fromUtf8(verify.readAllStandardOutput());
        EXPECT_EQ(verify.exitCode(), 0) << arguments.join(u' ').toStdString() << "\n"
                                        << said.toStdString();
        for (const QString& unit : check.units)
            EXPECT_FALSE(said.contains(unit)) << said.toStdString();
    }
}

class StationByTheReadme : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        p.home = dir.filePath(QStringLiteral("home"));
        p.port = dir.filePath(QStringLiteral("ttyUSB0"));
        p.state = dir.filePath(QStringLiteral("state"));
        p.archive = QStringLiteral("sqlite:") + dir.filePath(QStringLiteral("archive.sqlite"));
        p.archiveCredentials = dir.filePath(QStringLiteral("archive-credentials"));
        ASSERT_TRUE(QDir().mkpath(p.home + QStringLiteral("/.config/kyrane")));
        ASSERT_TRUE(QDir().mkpath(p.state));
        const auto secret = QFile::ReadOwner | QFile::WriteOwner;
        ASSERT_TRUE(writeText(p.home + QStringLiteral("/.config/kyrane/mqtt-credentials"),
            QStringLiteral("user = 0042\npassword = station-secret\n"), secret));
        ASSERT_TRUE(writeText(p.archiveCredentials,
            QStringLiteral("user = archive\npassword = archive-secret\n"), secret));
        ASSERT_TRUE(broker.start()) << broker.log().toStdString();
        p.broker = broker.url();

        // A season in the photometer's memory, as a new station's first morning finds it.
        emu::EmulatorOptions options;
        options.nights = Nights;
        options.lastNight = daysFromCivil(2026, 3, 20);
        options.linkPath = p.port.toStdString();
        emulator = std::make_unique<emu::Emulator>(options);
        std::string error;
        ASSERT_TRUE(emulator->start(&error)) << error;
    }

    static constexpr int Nights = 30;
    QTemporaryDir dir;
    Places p;
    PrivateBroker broker { dir.filePath(QStringLiteral("broker")) };
    std::unique_ptr<emu::Emulator> emulator;
};

TEST_F(StationByTheReadme, TheMorningStopsTheMonitorThenDownloadsConvertsAndProgramsTheNight)
{
    const QStringList station =
        values(QStringLiteral("kyrane-station.service"), QStringLiteral("ExecStart"));
    ASSERT_EQ(station.size(), 1);
    QProcess monitor;
    start(monitor, asRun(station[0], p), p.home);
    ASSERT_TRUE(emulator->waitForCommand("$A%", 10000))
        << monitor.readAllStandardError().toStdString();
    ASSERT_TRUE(waitFor([&] { return emulator->monitoringFramesSent() > 50; }));

    // The morning's unit conflicts with the station's: systemd stops the monitor first.
    const QString morning = QStringLiteral("kyrane-download.service");
    EXPECT_TRUE(values(morning, QStringLiteral("Conflicts"))
                    .join(u' ')
                    .contains(QStringLiteral("kyrane-station.service")));
    EXPECT_TRUE(values(morning, QStringLiteral("After"))
                    .join(u' ')
                    .contains(QStringLiteral("kyrane-station.service")));
    EXPECT_EQ(stopAsSystemd(monitor), 0) << monitor.readAllStandardError().toStdString();
    EXPECT_FALSE(QDir(p.home + QStringLiteral("/KyraneData/live")).isEmpty());

    for (const QString& key : { QStringLiteral("ExecStartPre"), QStringLiteral("ExecStart") }) {
        for (const QString& command : values(morning, key)) {
            const Finished run = runToEnd(asRun(command, p), p.home);
            ASSERT_EQ(run.status, 0) << command.toStdString() << "\n"
                                     << run.out.toStdString() << run.err.toStdString();
        }
    }
    // The night's files, named by the local date, and the whole season in the CSV.
    const QDir data(p.home + QStringLiteral("/KyraneData"));
    const QString day = QDate::currentDate().toString(Qt::ISODate);
    EXPECT_TRUE(data.exists(QStringLiteral("night-%1.dat").arg(day)));
    CsvData csv;
    ASSERT_TRUE(
        readCsvFile(data.filePath(QStringLiteral("night-%1.csv").arg(day)).toStdString(), csv)
            .ok());
    EXPECT_EQ(csv.sequences.size(), std::size_t(Nights));
    // Tonight's sequence: today in UT, from 21:00:00 for 4 hours.
    const QDate utc = QDateTime::currentDateTimeUtc().date();
    const SequenceSettings stored = emulator->stored();
    EXPECT_EQ(stored.year, utc.year());
    EXPECT_EQ(stored.month, utc.month());
    EXPECT_EQ(stored.day, utc.day());
    EXPECT_EQ(stored.startSecondsOfDay, 21 * 3600);
    EXPECT_EQ(stored.durationSeconds, 4 * 3600);
    // Erasing is a person's decision: no unit erases.
    for (const std::string& command : emulator->commands())
        EXPECT_NE(command, "$E%");
}

TEST_F(StationByTheReadme, TheArchiveServiceStoresWhatTheStationPublishesAndStopsCleanly)
{
    const QStringList archive =
        values(QStringLiteral("kyrane-archive.service"), QStringLiteral("ExecStart"));
    ASSERT_EQ(archive.size(), 1);
    QProcess serve;
    start(serve, asRun(archive[0], p), p.home);
    QString said;
    ASSERT_TRUE(waitFor(
        [&] {
            said += QString::fromUtf8(serve.readAllStandardError());
            return said.contains(QStringLiteral("connected to"));
        },
        20000))
        << said.toStdString();

    QProcess monitor;
    start(monitor,
        asRun(values(QStringLiteral("kyrane-station.service"), QStringLiteral("ExecStart"))[0], p),
        p.home);
    ASSERT_TRUE(waitFor([&] { return emulator->monitoringFramesSent() > 200; }, 20000));
    EXPECT_EQ(stopAsSystemd(monitor), 0) << monitor.readAllStandardError().toStdString();
    runFor(2000); // the last batch reaches the archive within a second

    EXPECT_EQ(stopAsSystemd(serve), 0) << serve.readAllStandardError().toStdString();
    const QString summary = QString::fromUtf8(serve.readAllStandardOutput());
    const auto added = QRegularExpression(QStringLiteral("added: (\\d+)")).match(summary);
    ASSERT_TRUE(added.hasMatch()) << summary.toStdString();
    EXPECT_GT(added.captured(1).toLongLong(), 0) << summary.toStdString();
}

} // namespace
