// The one whole-file writer: what it refuses as an output, what a failure leaves (the old file,
// no temporary file), and a file written in chunks.

#include "filewriter.h"

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <sstream>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace kyrane {
namespace {

namespace fs = std::filesystem;

std::string readAll(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

void writeAll(const std::string& path, const std::string& bytes)
{
    std::ofstream(path, std::ios::binary) << bytes;
}

class FileWriter : public ::testing::Test {
protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/kyrane-writer-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir = pattern;
    }
    void TearDown() override
    {
        ::chmod(dir.c_str(), 0700);
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
    std::string path(const std::string& name) const { return dir + "/" + name; }
    // The names in the folder, sorted: a temporary file left behind shows here.
    std::vector<std::string> names() const
    {
        std::vector<std::string> all;
        for (const auto& entry : fs::directory_iterator(dir))
            all.push_back(entry.path().filename().string());
        std::sort(all.begin(), all.end());
        return all;
    }
    std::string dir;
};

// The file-size limit stands in for a full disk: with SIGXFSZ ignored, a write past it fails with
// EFBIG as a write to a full disk fails with ENOSPC (and it holds for root, unlike permissions).
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes)
    {
        ::getrlimit(RLIMIT_FSIZE, &m_saved);
        m_handler = std::signal(SIGXFSZ, SIG_IGN);
        rlimit tight = m_saved;
        tight.rlim_cur = bytes;
        ::setrlimit(RLIMIT_FSIZE, &tight);
    }
    ~FileSizeLimit()
    {
        ::setrlimit(RLIMIT_FSIZE, &m_saved);
        std::signal(SIGXFSZ, m_handler);
    }

private:
    rlimit m_saved {};
    void (*m_handler)(int) = nullptr;
};

TEST_F(FileWriter, RefusesAnOutputThatIsNoPlaceForAFileAndTouchesNothing)
{
    writeAll(path("data.csv"), "the night");
    ASSERT_EQ(::mkdir(path("folder").c_str(), 0755), 0);
    ASSERT_EQ(::mkfifo(path("fifo").c_str(), 0600), 0);
    ASSERT_EQ(::symlink(path("data.csv").c_str(), path("symlink").c_str()), 0);
    ASSERT_EQ(::link(path("data.csv").c_str(), path("hardlink").c_str()), 0);
    // A private twin of /dev/null (char 1:3); as root, the bug replaced the system's own node.
    const bool device = ::mknod(path("null").c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0;
    const std::vector<std::string> before = names();

    const std::vector<std::string> inputs { path("data.csv") };
    struct Case {
        const char* what;
        std::string output;
        ExistingFile existing;
        OutputRefusal refusal;
        std::string reason;
    } cases[] = {
        { "folder", path("folder"), ExistingFile::Replace, OutputRefusal::Folder,
            "it is a folder" },
        { "FIFO", path("fifo"), ExistingFile::Replace, OutputRefusal::Fifo,
            "it is a FIFO (named pipe), not a file" },
        { "device", path("null"), ExistingFile::Replace, OutputRefusal::Device,
            "it is a device, not a file" },
        { "the input by its path", path("data.csv"), ExistingFile::Replace, OutputRefusal::Input,
            "it is the input file \"" + path("data.csv") + "\"" },
        { "the input through a symbolic link", path("symlink"), ExistingFile::Replace,
            OutputRefusal::Input, "it is the input file \"" + path("data.csv") + "\"" },
        { "the input through a hard link", path("hardlink"), ExistingFile::Replace,
            OutputRefusal::Input, "it is the input file \"" + path("data.csv") + "\"" },
        { "a file kept", path("data.csv"), ExistingFile::Keep, OutputRefusal::Input,
            "it is the input file \"" + path("data.csv") + "\"" },
        { "a folder's name", dir + "/", ExistingFile::Replace, OutputRefusal::NoName,
            "it names no file" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.refusal == OutputRefusal::Device && !device) {
            std::printf("[ SKIPPED  ] %s: no device node can be made here\n", c.what);
            continue;
        }
        EXPECT_EQ(checkOutput(c.output, inputs, c.existing).refusal, c.refusal);
        const WriteResult result = writeFileWhole(c.output, "an image", c.existing, inputs);
        EXPECT_FALSE(result.ok());
        EXPECT_EQ(result.refusal, c.refusal);
        EXPECT_EQ(result.reason, c.reason);
        EXPECT_EQ(result.error, "Cannot write \"" + c.output + "\": " + c.reason);
    }
    // Kept, not replaced, when the caller says so (no input involved).
    const WriteResult kept = writeFileWhole(path("hardlink"), "x", ExistingFile::Keep);
    EXPECT_EQ(kept.refusal, OutputRefusal::Exists);
    EXPECT_EQ(kept.error, "\"" + path("hardlink") + "\" exists already and was not replaced");

    // Every node is what it was, and nothing was added beside them.
    EXPECT_EQ(names(), before);
    EXPECT_EQ(readAll(path("data.csv")), "the night");
    struct stat st { };
    ASSERT_EQ(::lstat(path("fifo").c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    ASSERT_EQ(::lstat(path("symlink").c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    if (device) {
        ASSERT_EQ(::lstat(path("null").c_str(), &st), 0);
        EXPECT_TRUE(S_ISCHR(st.st_mode));
    }
}

TEST_F(FileWriter, ReplacesAFileWholeKeepingItsPermissionsAndTheLinksToIt)
{
    writeAll(path("stations.ini"), "old profiles");
    ASSERT_EQ(::chmod(path("stations.ini").c_str(), 0600), 0);
    ASSERT_TRUE(writeFileWhole(path("stations.ini"), "new profiles").ok());
    EXPECT_EQ(readAll(path("stations.ini")), "new profiles");
    struct stat st { };
    ASSERT_EQ(::stat(path("stations.ini").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);

    // Through a symbolic link, the file it points at is replaced and the link stays.
    ASSERT_EQ(::symlink("stations.ini", path("link.ini").c_str()), 0);
    ASSERT_TRUE(writeFileWhole(path("link.ini"), "through the link").ok());
    EXPECT_EQ(readAll(path("stations.ini")), "through the link");
    ASSERT_EQ(::lstat(path("link.ini").c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));

    // A name that is not UTF-8 is written as given, byte for byte.
    const std::string latin1 = path("nuit-\xe9t\xe9.csv");
    ASSERT_TRUE(writeFileWhole(latin1, "bytes").ok());
    EXPECT_EQ(readAll(latin1), "bytes");
    EXPECT_EQ(
        names(), (std::vector<std::string> { "link.ini", "nuit-\xe9t\xe9.csv", "stations.ini" }));
}

TEST_F(FileWriter, AFailedWriteLeavesTheOldFileAndNoTemporaryFile)
{
    writeAll(path("night.csv"), "the previous export");
    const struct {
        const char* what;
        std::string output;
        std::function<WriteResult()> write;
        std::string error;
    } cases[] = {
        { "a full disk, written at once", path("night.csv"),
            [&] {
                const FileSizeLimit limit(1000);
                return writeFileWhole(path("night.csv"), std::string(5000, 'x'));
            },
            "Cannot write \"" + path("night.csv") + "\": File too large" },
        { "a full disk, written in chunks", path("night.csv"),
            [&] {
                WholeFileWriter writer;
                EXPECT_TRUE(writer.open(path("night.csv")));
                const FileSizeLimit limit(300'000);
                for (int i = 0; i < 2000 && writer.append(std::string(1000, 'y')); ++i) { }
                writer.commit();
                return writer.result();
            },
            "Cannot write \"" + path("night.csv") + "\": File too large" },
        { "a folder that is not there", path("gone/night.csv"),
            [&] { return writeFileWhole(path("gone/night.csv"), "x"); },
            "Cannot write \"" + path("gone/night.csv") + "\": No such file or directory" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const WriteResult result = c.write();
        EXPECT_EQ(result.error, c.error);
        EXPECT_EQ(result.refusal, OutputRefusal::None);
        EXPECT_EQ(readAll(path("night.csv")), "the previous export");
        EXPECT_EQ(names(), std::vector<std::string> { "night.csv" });
    }
}

TEST_F(FileWriter, ChunksTakeTheNameOnlyOnCommit)
{
    writeAll(path("export.csv"), "old");
    std::string expected;
    {
        WholeFileWriter writer;
        ASSERT_TRUE(writer.open(path("export.csv")));
        // Small rows, then a block larger than the writer's buffer, then rows again.
        for (int i = 0; i < 20000; ++i) {
            const std::string row = std::to_string(i) + ";row\r\n";
            ASSERT_TRUE(writer.append(row));
            expected += row;
        }
        const std::string block(1 << 20, 'b');
        ASSERT_TRUE(writer.append(block));
        expected += block;
        ASSERT_TRUE(writer.append("end\r\n"));
        expected += "end\r\n";
        EXPECT_EQ(writer.size(), expected.size());
        // Until the commit, the old file stands and the new one is hidden beside it.
        EXPECT_EQ(readAll(path("export.csv")), "old");
        EXPECT_EQ(names().size(), 2u);
        ASSERT_TRUE(writer.commit()) << writer.result().error;
    }
    EXPECT_EQ(readAll(path("export.csv")), expected);
    EXPECT_EQ(names(), std::vector<std::string> { "export.csv" });

    // Not committed: dropped at the end of its life, or by a stop signal's handler.
    {
        WholeFileWriter abandoned;
        ASSERT_TRUE(abandoned.open(path("export.csv")));
        abandoned.append("never");
    }
    EXPECT_EQ(names(), std::vector<std::string> { "export.csv" });
    WholeFileWriter interrupted;
    ASSERT_TRUE(interrupted.open(path("other.csv")));
    EXPECT_EQ(names().size(), 2u);
    removeUnfinishedFiles();
    EXPECT_EQ(names(), std::vector<std::string> { "export.csv" });
    EXPECT_FALSE(interrupted.commit());
    EXPECT_EQ(readAll(path("export.csv")), expected);
}

TEST_F(FileWriter, KeepRefusesAFileThatAppearedMeanwhile)
{
    WholeFileWriter writer;
    ASSERT_TRUE(writer.open(path("run.csv"), ExistingFile::Keep));
    ASSERT_TRUE(writer.append("converted"));
    writeAll(path("run.csv"), "written by someone else meanwhile");
    EXPECT_FALSE(writer.commit());
    EXPECT_EQ(writer.result().refusal, OutputRefusal::Exists);
    EXPECT_EQ(readAll(path("run.csv")), "written by someone else meanwhile");
    EXPECT_EQ(names(), std::vector<std::string> { "run.csv" });

    // A FIFO made meanwhile in place of a file is refused as well, not replaced.
    WholeFileWriter late;
    ASSERT_TRUE(late.open(path("late.csv")));
    ASSERT_EQ(::mkfifo(path("late.csv").c_str(), 0600), 0);
    EXPECT_FALSE(late.commit());
    EXPECT_EQ(late.result().refusal, OutputRefusal::Fifo);
    struct stat st { };
    ASSERT_EQ(::lstat(path("late.csv").c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    EXPECT_EQ(names(), (std::vector<std::string> { "late.csv", "run.csv" }));
}

} // namespace
} // namespace kyrane
