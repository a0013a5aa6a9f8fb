// The nights in progress on a SQLite archive: a downloaded sequence becomes a night once every
// chunk up to its last has come, in any order and across a restart, never while one is missing;
// one whose header names another photometer is dropped with a line saying why; one left
// unfinished for a week is forgotten, saying so; a chunk of a stored one sent again starts nothing.

#include "archivestore.h"
#include "nightsinprogress.h"
#include "payloads.h"

#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <limits>

namespace kyrane::testing {
namespace {

constexpr std::int64_t Start = 1'797'370'200'000; // 2026-12-15 21:30:00 UTC

class Nights : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(store.open("sqlite:" + dir.filePath("archive.sqlite").toStdString()).ok());
        StationRecord station;
        station.identity = "42";
        station.name = "0042";
        ASSERT_TRUE(store.putStation(station).ok());
    }
    /// Measures `first` to `first + 2` of sequence 1 of night.csv, a second apart.
    static NightChunk chunk(std::uint64_t first, bool last, const char* id = "0000042")
    {
        NightChunk c;
        c.identity = "0042";
        c.file = "night.csv";
        c.sequence = 1;
        c.first = first;
        c.last = last;
        c.id = id;
        c.date = "2026/12/15";
        c.time = "21:30:00";
        for (std::uint64_t i = first; i < first + 3; ++i) {
            c.samples.utcMs.push_back(Start + std::int64_t(i) * 1000);
            c.samples.raw.push_back(70'000 + std::uint32_t(i));
        }
        return c;
    }
    /// A chunk arrives: its readings in the archive, its place in `nights`.
    void arrive(NightsInProgress& nights, const NightChunk& c, std::int64_t nowMs = Start)
    {
        std::vector<Reading> readings;
        for (std::size_t i = 0; i < c.samples.utcMs.size(); ++i)
            readings.push_back({ c.samples.utcMs[i], c.samples.raw[i] });
        WriteCount count;
        ASSERT_TRUE(store.addReadings({ { "42", ReadingSource::Night, readings } }, count).ok());
        nights.add("42", c, nowMs);
    }
    /// Stores what is complete; the nights the archive holds then.
    std::vector<NightRecord> storeComplete(NightsInProgress& nights)
    {
        std::string error;
        EXPECT_TRUE(nights.storeComplete(store, log, stored, error)) << error;
        EXPECT_TRUE(nights.save(error)) << error;
        std::vector<NightRecord> out;
        EXPECT_TRUE(store.nights("42", 0, std::numeric_limits<std::int64_t>::max(), out).ok());
        return out;
    }
    std::string path() const { return dir.filePath("serve.spool.nights").toStdString(); }

    QTemporaryDir dir;
    ArchiveStore store;
    std::vector<std::string> said;
    std::function<void(const std::string&)> log = [this](const std::string& line) {
        said.push_back(line);
    };
    std::uint64_t stored = 0;
};

TEST_F(Nights, ASequenceBecomesANightOnceEveryChunkUpToItsLastHasComeInAnyOrder)
{
    NightsInProgress nights;
    nights.load(path());
    arrive(nights, chunk(6, true));
    arrive(nights, chunk(0, false));
    arrive(nights, chunk(0, false)); // sent twice
    EXPECT_TRUE(storeComplete(nights).empty()) << "measures 3 to 5 are missing";

    NightsInProgress restarted; // what came before the restart is read back from its file
    restarted.load(path());
    arrive(restarted, chunk(3, false));
    const std::vector<NightRecord> kept = storeComplete(restarted);
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(stored, 1u);
    EXPECT_EQ(kept[0].measures, 9u);
    EXPECT_EQ(kept[0].start, Start);
    EXPECT_EQ(kept[0].end, Start + 8000);
    EXPECT_EQ(kept[0].source, ReadingSource::Night);
    EXPECT_EQ(kept[0].idLine, "Id : 0000042");
    EXPECT_TRUE(said.empty()) << said.front();

    // Stored, it is forgotten: nothing is under way after another restart.
    NightsInProgress after;
    after.load(path());
    EXPECT_EQ(storeComplete(after).size(), 1u);
    EXPECT_EQ(stored, 1u);
}

TEST_F(Nights, ASequenceWhoseHeaderNamesAnotherPhotometerIsDroppedSayingWhy)
{
    NightsInProgress nights;
    nights.load(path());
    arrive(nights, chunk(0, true, "0000043"));
    EXPECT_TRUE(storeComplete(nights).empty());
    ASSERT_EQ(said.size(), 1u);
    EXPECT_EQ(
        said[0], "night of 42, sequence 1 of night.csv not kept: its header names photometer 43");
    said.clear();
    EXPECT_TRUE(storeComplete(nights).empty());
    EXPECT_TRUE(said.empty()) << "said twice: " << said.front();
}

TEST_F(Nights, AnUnfinishedSequenceExpiresAndAStoredOnesReplayedChunkStartsNothing)
{
    NightsInProgress nights;
    nights.load(path());
    arrive(nights, chunk(0, true)); // sequence 1: complete
    NightChunk unfinished = chunk(0, false);
    unfinished.sequence = 2;
    arrive(nights, unfinished);
    ASSERT_EQ(storeComplete(nights).size(), 1u);

    // The station was not told: it sends the stored sequence's last chunk again, after a
    // restart of the service.
    NightsInProgress restarted;
    restarted.load(path());
    NightChunk replay = chunk(0, true);
    EXPECT_FALSE(restarted.add("42", replay, Start + 1000));
    restarted.expire(Start + NightsInProgress::MaxIdleMs - 1, log);
    EXPECT_TRUE(said.empty()) << said.front();
    restarted.expire(Start + NightsInProgress::MaxIdleMs, log);
    ASSERT_EQ(said.size(), 1u);
    EXPECT_EQ(said[0],
        "night of 42, sequence 2 of night.csv not kept: no chunk for 7 days, 3 measures of an "
        "unknown number came (its readings are kept)");
    std::string error;
    ASSERT_TRUE(restarted.save(error)) << error;
    NightsInProgress after; // nothing under way, and the stored one still known
    after.load(path());
    after.expire(Start + 2 * NightsInProgress::MaxIdleMs, log);
    EXPECT_EQ(said.size(), 1u);
    EXPECT_FALSE(after.add("42", replay, Start));
    NightChunk nextDay = replay; // a file of the same name, downloaded the next morning
    nextDay.date = "2026/12/16";
    EXPECT_TRUE(after.add("42", nextDay, Start));
}

} // namespace
} // namespace kyrane::testing
