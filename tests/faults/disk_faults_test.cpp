// The disk failing under the main window: the download file and the CSV file written where the
// folder has gone, where a file stands in for the folder, past the file size limit, on a full
// disk, and into a device. Each failure is reported, no older file is harmed, and the next
// download or conversion to a good place works.

#include "conversion.h"
#include "faults_support.h"

#include <QApplication>
#include <csignal>
#include <functional>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

namespace kyrane::testing {
namespace {

/// Lowers the file size limit for its lifetime; SIGXFSZ is ignored, so a write past the limit
/// fails with EFBIG instead of killing the test.
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes)
    {
        ::getrlimit(RLIMIT_FSIZE, &m_saved);
        m_handler = std::signal(SIGXFSZ, SIG_IGN);
        rlimit limited = m_saved;
        limited.rlim_cur = bytes;
        m_active = ::setrlimit(RLIMIT_FSIZE, &limited) == 0;
    }
    ~FileSizeLimit()
    {
        ::setrlimit(RLIMIT_FSIZE, &m_saved);
        std::signal(SIGXFSZ, m_handler);
    }
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;
    bool active() const { return m_active; }

private:
    rlimit m_saved {};
    void (*m_handler)(int) = SIG_DFL;
    bool m_active = false;
};

/// A 64 KiB tmpfs: a disk that fills up. Needs the right to mount (root in most containers).
class TinyDisk {
public:
    explicit TinyDisk(const QString& folder)
        : m_path(QFile::encodeName(folder).toStdString())
    {
        QDir().mkpath(folder);
        m_mounted = ::mount("tmpfs", m_path.c_str(), "tmpfs", 0, "size=64k") == 0;
    }
    ~TinyDisk()
    {
        if (m_mounted)
            ::umount2(m_path.c_str(), MNT_DETACH);
    }
    TinyDisk(const TinyDisk&) = delete;
    TinyDisk& operator=(const TinyDisk&) = delete;
    bool mounted() const { return m_mounted; }

private:
    std::string m_path;
    bool m_mounted = false;
};

class DiskFaults : public FaultFixture {
protected:
    /// The window is usable after a failure: the next download to a good path is whole.
    void expectNextDownloadWorks()
    {
        const QString good = files.filePath("good.dat");
        QFile::remove(good);
        downloadTo(good);
        EXPECT_EQ(ui().Label_Transfert->text(), "Download completed !");
        EXPECT_TRUE(readFile(good) == memoryBytes());
    }

    /// Converts `raw` through the window's group, as the operator does.
    void convert(const QString& raw)
    {
        dialogs.nextOpenName = raw;
        window->Button_FichierConversionClick();
        ASSERT_TRUE(ui().Button_Conversion->isEnabled());
        window->Button_ConversionClick();
        window->Timer_ConversionTimer(); // its first tick, without waiting the second for it
    }

    /// After any conversion, good or bad, the group is ready for another file; a good one says
    /// what it wrote.
    void expectConversionGroupIdle(
        const QString& rest = QStringLiteral("No conversion in progress"))
    {
        EXPECT_EQ(ui().Label_NomFichierConversion->text(), "No file name");
        EXPECT_EQ(ui().Label_ResteConversion->text(), rest);
        EXPECT_FALSE(ui().Button_Conversion->isEnabled());
        EXPECT_FALSE(window->converting());
        EXPECT_EQ(QApplication::overrideCursor(), nullptr);
    }
};

struct DownloadCase {
    const char* name;
    QString target; // relative to the test folder
    QByteArray before; // content of the target before the download ("" = no file)
    // Sets the fault up after the file is chosen, before the download; false to skip the case.
    std::function<bool(const QString& folder)> spoil;
    QString reason; // part of the system's message that must reach the operator
};

TEST_F(DiskFaults, DownloadFileThatCannotBeWrittenIsReportedAndHarmsNothing)
{
    emu::EmulatorOptions options;
    options.sequences = 10; // about 80 KB, more than the tiny disk holds
    connectPhotometer(options);
    ASSERT_GT(emulator->memory().size(), 64u * 1024);

    std::unique_ptr<FileSizeLimit> limit;
    std::unique_ptr<TinyDisk> disk;
    const DownloadCase cases[] = {
        { "folder removed between choice and write", "gone/memory.dat", "",
            [](const QString& folder) { return QDir(folder + "/gone").removeRecursively(); },
            "No such file or directory" },
        { "folder is a regular file", "plain.txt/memory.dat", "",
            [](const QString& folder) { return writeFile(folder + "/plain.txt", "a file"); },
            "Not a directory" },
        { "file size limit", "limited.dat", "the previous download",
            [&](const QString&) {
                limit = std::make_unique<FileSizeLimit>(1000);
                return limit->active();
            },
            "File too large" },
        { "full disk", "tiny/memory.dat", "the previous download",
            [](const QString&) { return true; }, "No space left on device" },
        { "device node, refused rather than replaced", "full", "",
            [](const QString& folder) {
                // A private twin of /dev/full (char 1:7).
                return ::mknod(QFile::encodeName(folder + "/full").constData(), S_IFCHR | 0666,
                           makedev(1, 7)) == 0;
            },
            "it is a device, not a file" },
    };
    for (const DownloadCase& c : cases) {
        SCOPED_TRACE(c.name);
        const QString folder = files.filePath(QString::fromLatin1(c.name).replace(' ', '_'));
        ASSERT_TRUE(QDir().mkpath(folder + "/gone"));
        if (c.target.startsWith("tiny/")) {
            disk = std::make_unique<TinyDisk>(folder + "/tiny");
            if (!disk->mounted()) {
                std::printf("[ SKIPPED  ] %s: mounting a tmpfs is not permitted here\n", c.name);
                continue;
            }
        }
        const QString target = folder + "/" + c.target;
        if (!c.before.isEmpty()) {
            ASSERT_TRUE(writeFile(target, c.before));
        }
        const QStringList entriesBefore = entriesOf(QFileInfo(target).path());

        chooseDownloadFile(target);
        if (!c.spoil(folder)) {
            limit.reset();
            std::printf("[ SKIPPED  ] %s: the fault cannot be set up here\n", c.name);
            continue;
        }
        const auto errorsBefore = dialogs.errors.size();
        // The file is written as soon as the last packet is in.
        window->Button_TransfertMemoireClick();
        ASSERT_TRUE(waitFor([&] {
            return window->session()->state() == SessionState::Ready &&
                ui().Label_Transfert->text() != "Downloading...";
        }));
        limit.reset();

        EXPECT_TRUE(ui().Label_Transfert->text().startsWith("Download failed: "))
            << ui().Label_Transfert->text().toStdString();
        EXPECT_TRUE(ui().Label_Transfert->text().contains(c.reason))
            << ui().Label_Transfert->text().toStdString();
        ASSERT_EQ(dialogs.errors.size(), errorsBefore + 1);
        EXPECT_TRUE(dialogs.errors.last().contains(target)) << dialogs.errors.last().toStdString();
        if (!c.before.isEmpty()) {
            EXPECT_EQ(readFile(target), c.before);
            // No temporary file is left beside it.
            EXPECT_EQ(entriesOf(QFileInfo(target).path()), entriesBefore);
        }
        if (c.target == "full") {
            struct stat st { };
            ASSERT_EQ(::stat(QFile::encodeName(target).constData(), &st), 0);
            EXPECT_TRUE(S_ISCHR(st.st_mode)) << "the device was replaced by a file";
        }
        // The next tick does not cover the failure with a success.
        window->Timer_FinTransfertTimer();
        EXPECT_TRUE(ui().Label_Transfert->text().startsWith("Download failed: "));
        disk.reset();
    }
    expectNextDownloadWorks();
}

TEST_F(DiskFaults, CsvThatCannotBeWrittenIsReportedAndTheOldOneKept)
{
    createWindow();
    // About 30 KB of raw data: some 67 KB of CSV, more than the tiny disk has left.
    const QByteArray raw = QByteArray::fromStdString(emu::generateMemory(1, 3700, 7));
    const QByteArray oldCsv = "an older conversion\r\n";

    std::unique_ptr<FileSizeLimit> limit;
    struct Case {
        const char* name;
        std::function<bool(const QString& folder)> spoil; // after the choice, before the tick
        QString reason;
    };
    const Case cases[] = {
        { "folder removed between choice and conversion",
            [](const QString& folder) { return QDir(folder).removeRecursively(); },
            "No such file or directory" },
        { "file size limit",
            [&](const QString&) {
                limit = std::make_unique<FileSizeLimit>(10000);
                return limit->active();
            },
            "File too large" },
        { "full disk", [](const QString&) { return true; }, "No space left on device" },
        { "folder in place of the CSV",
            [](const QString& folder) {
                return QFile::remove(folder + "/run.csv") && QDir().mkdir(folder + "/run.csv");
            },
            "it is a folder" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QString folder = files.filePath(QString::fromLatin1(c.name).replace(' ', '_'));
        ASSERT_TRUE(QDir().mkpath(folder));
        std::unique_ptr<TinyDisk> disk;
        if (QString::fromLatin1(c.name) == "full disk") {
            disk = std::make_unique<TinyDisk>(folder);
            if (!disk->mounted()) {
                std::printf("[ SKIPPED  ] %s: mounting a tmpfs is not permitted here\n", c.name);
                continue;
            }
        }
        const QString rawPath = folder + "/run.dat";
        ASSERT_TRUE(writeFile(rawPath, raw));
        ASSERT_TRUE(writeFile(folder + "/run.csv", oldCsv));
        const QStringList entriesBefore = entriesOf(folder);

        dialogs.nextOpenName = rawPath;
        window->Button_FichierConversionClick();
        ASSERT_TRUE(ui().Button_Conversion->isEnabled());
        ASSERT_TRUE(c.spoil(folder));
        const auto errorsBefore = dialogs.errors.size();
        window->Button_ConversionClick();
        window->Timer_ConversionTimer();
        limit.reset();

        ASSERT_EQ(dialogs.errors.size(), errorsBefore + 1);
        EXPECT_TRUE(dialogs.errors.last().contains(c.reason))
            << dialogs.errors.last().toStdString();
        EXPECT_FALSE(ui().Button_Visualiser->isEnabled());
        expectConversionGroupIdle();
        if (QFileInfo::exists(folder)) {
            EXPECT_EQ(entriesOf(folder), entriesBefore);
            if (QFileInfo(folder + "/run.csv").isFile()) {
                EXPECT_EQ(readFile(folder + "/run.csv"), oldCsv);
            }
        }
    }

    // A conversion to a good place works afterwards, and the curve can be shown.
    const QString good = files.filePath("good");
    ASSERT_TRUE(QDir().mkpath(good));
    ASSERT_TRUE(writeFile(good + "/run.dat", raw));
    const auto errorsBefore = dialogs.errors.size();
    convert(good + "/run.dat");
    EXPECT_EQ(dialogs.errors.size(), errorsBefore);
    expectConversionGroupIdle("1 sequence written to run.csv");
    EXPECT_TRUE(ui().Button_Visualiser->isEnabled());
    std::string csv;
    convertRawToCsv(raw.toStdString(), csv);
    EXPECT_TRUE(readFile(good + "/run.csv") == QByteArray::fromStdString(csv));
}

} // namespace
} // namespace kyrane::testing
