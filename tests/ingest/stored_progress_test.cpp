// What the service tells each station it has stored: ranges merged as batches come in any order,
// a station's oldest files forgotten past the limit, and the whole kept across a restart; the
// report read back by the station as it was written.

#include "payloads.h"
#include "storedprogress.h"

#include <QTemporaryDir>
#include <gtest/gtest.h>

namespace kyrane::testing {
namespace {

using Ranges = std::vector<std::pair<std::uint64_t, std::uint64_t>>;

Ranges rangesOf(const StoredReport& report, const std::string& file, std::uint64_t sequence)
{
    for (const StoredPosition& p : report.files)
        if (p.file == file && p.sequence == sequence)
            return p.ranges;
    return {};
}

TEST(StoredProgress, BatchesInAnyOrderMergeIntoRangesThatOutliveARestart)
{
    QTemporaryDir dir;
    const std::string path = dir.filePath("serve.spool.stored").toStdString();
    StoredProgress p;
    p.load(path);
    p.add("0042", "r.csv", 1, 100, 150);
    p.add("0042", "r.csv", 1, 0, 50);
    p.add("0042", "night.csv", 2, 0, 993);
    p.add("0043", "r.csv", 1, 0, 10);
    EXPECT_EQ(p.takeChanged(), (std::set<std::string> { "0042", "0043" }));
    EXPECT_TRUE(p.takeChanged().empty());
    EXPECT_EQ(rangesOf(p.report("0042"), "r.csv", 1), (Ranges { { 0, 50 }, { 100, 150 } }));
    p.add("0042", "r.csv", 1, 50, 100); // the hole filled, a batch twice
    p.add("0042", "r.csv", 1, 0, 50);
    EXPECT_EQ(rangesOf(p.report("0042"), "r.csv", 1), (Ranges { { 0, 150 } }));
    EXPECT_EQ(p.takeChanged(), (std::set<std::string> { "0042" }));
    std::string error;
    ASSERT_TRUE(p.save(error)) << error;

    StoredProgress again;
    again.load(path);
    EXPECT_EQ(again.report("0042").files, p.report("0042").files);
    EXPECT_EQ(rangesOf(again.report("0042"), "night.csv", 2), (Ranges { { 0, 993 } }));
    EXPECT_TRUE(again.report("0099").files.empty());

    // As /stored carries it, and as the station reads it.
    StoredReport read;
    EXPECT_FALSE(
        readStoredReport("kyrane/v1/0042/stored", storedPayload(again.report("0042")), read));
    EXPECT_EQ(read.identity, "0042");
    EXPECT_EQ(read.files, again.report("0042").files);
    EXPECT_TRUE(readStoredReport(
        "kyrane/v1/0043/stored", storedPayload(again.report("0042")), read)); // not its topic
}

TEST(StoredProgress, AStationsOldestFilesAndRangesGoPastTheLimits)
{
    StoredProgress p;
    for (std::size_t i = 0; i <= StoredProgress::MaxFiles; ++i)
        p.add("0042", "r" + std::to_string(i) + ".csv", 1, 0, 10);
    const StoredReport files = p.report("0042");
    EXPECT_EQ(files.files.size(), StoredProgress::MaxFiles);
    EXPECT_TRUE(rangesOf(files, "r0.csv", 1).empty());
    EXPECT_FALSE(rangesOf(files, "r1.csv", 1).empty());

    for (std::uint64_t i = 0; i <= StoredProgress::MaxRanges; ++i)
        p.add("0043", "holes.csv", 1, i * 10, i * 10 + 5);
    const Ranges holes = rangesOf(p.report("0043"), "holes.csv", 1);
    ASSERT_EQ(holes.size(), StoredProgress::MaxRanges);
    EXPECT_EQ(holes.front(), (std::pair<std::uint64_t, std::uint64_t> { 10, 15 }));
}

} // namespace
} // namespace kyrane::testing
