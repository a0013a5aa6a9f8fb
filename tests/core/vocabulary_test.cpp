// The words every layer shares: a photometer's identity in each of its written forms, the zero
// point in force at an instant, and the data folder.

#include "datafolder.h"
#include "identity.h"
#include "timemodel.h"
#include "zeropoint.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>

using namespace kyrane;

TEST(PhotometerIdentity, EveryWrittenFormGivesTheSameCanonicalTopicAndHeaderForms)
{
    const struct {
        const char* written;
        const char* canonical;
        const char* topic;
        const char* header;
        bool number;
    } cases[] = {
        { "0000042", "42", "0042", "0000042", true }, // a header's Id line
        { "0042", "42", "0042", "0000042", true }, // the photometer's own
        { "42", "42", "0042", "0000042", true },
        { "  0042 ", "42", "0042", "0000042", true },
        { "0000000", "0", "0000", "0000000", true },
        { "0", "0", "0000", "0000000", true },
        { "1234567", "1234567", "1234567", "1234567", true },
        { "12345", "12345", "12345", "0012345", true },
        { "12345678", "12345678", "", "12345678", true }, // more than a header holds: no topic
        { "00000042", "42", "0042", "0000042", true },
        { "4a", "4a", "", "4a", false }, // not a number: kept as written
        { " Sud-1 ", "Sud-1", "", "Sud-1", false },
        { "04 2", "04 2", "", "04 2", false }, // a space inside is no number
        { "", "", "", "", false },
        { "   ", "", "", "", false },
    };
    for (const auto& c : cases) {
        const PhotometerIdentity id(c.written);
        EXPECT_EQ(id.canonical(), c.canonical) << '"' << c.written << '"';
        EXPECT_EQ(id.topic(), c.topic) << '"' << c.written << '"';
        EXPECT_EQ(id.header(), c.header) << '"' << c.written << '"';
        EXPECT_EQ(id.isNumber(), c.number) << '"' << c.written << '"';
        // Every form it gives reads back as the same identity.
        EXPECT_EQ(PhotometerIdentity(id.header()), id) << '"' << c.written << '"';
        EXPECT_EQ(PhotometerIdentity(id.canonical()), id) << '"' << c.written << '"';
    }
}

TEST(PhotometerIdentity, NumbersCompareAsNumbersAndTextAsText)
{
    EXPECT_EQ(PhotometerIdentity("0000042"), PhotometerIdentity("42"));
    EXPECT_EQ(PhotometerIdentity("0042"), PhotometerIdentity(" 000042 "));
    EXPECT_NE(PhotometerIdentity("0042"), PhotometerIdentity("0043"));
    EXPECT_NE(PhotometerIdentity("420"), PhotometerIdentity("42"));
    EXPECT_NE(PhotometerIdentity("042a"), PhotometerIdentity("42a")); // text keeps its zeros
    EXPECT_EQ(PhotometerIdentity("042a"), PhotometerIdentity(" 042a"));
}

namespace {

std::int64_t day(int y, int m, int d)
{
    return daysFromCivil(y, m, d);
}

} // namespace

TEST(ZeroPoints, TheOneInForceIsTheLatestByDateWhateverTheOrderTheyAreListedIn)
{
    const std::vector<ZeroPoint> inOrder = { { day(2017, 1, 1), 20 }, { day(2017, 5, 24), 21 },
        { day(2018, 3, 1), 20.5 } };
    const std::vector<ZeroPoint> byHand = { { day(2017, 5, 24), 21 }, { day(2018, 3, 1), 20.5 },
        { day(2017, 1, 1), 20 } };
    const struct {
        std::int64_t day;
        std::optional<double> zp;
    } cases[] = {
        { day(2016, 12, 31), std::nullopt }, // before the first
        { day(2017, 1, 1), 20 },
        { day(2017, 5, 23), 20 },
        { day(2017, 5, 24), 21 },
        { day(2018, 2, 28), 21 },
        { day(2018, 3, 1), 20.5 },
        { day(2030, 1, 1), 20.5 },
    };
    for (const auto& c : cases) {
        EXPECT_EQ(zeroPointOn(inOrder, c.day), c.zp) << c.day;
        EXPECT_EQ(zeroPointOn(byHand, c.day), c.zp) << c.day;
        ZeroPointClock clock(byHand);
        EXPECT_EQ(clock.at(c.day * HundredthsPerDay), c.zp) << c.day;
        EXPECT_EQ(clock.at((c.day + 1) * HundredthsPerDay - 1), c.zp) << c.day; // 23:59:59.99
    }
    // Two for one date: the one listed last.
    EXPECT_EQ(
        zeroPointOn({ { day(2017, 1, 1), 20 }, { day(2017, 1, 1), 20.2 } }, day(2017, 2, 1)), 20.2);
    EXPECT_FALSE(zeroPointOn({}, day(2017, 1, 1)));
}

TEST(ZeroPoints, TheClockFollowsMeasuresAcrossMidnightAndBackward)
{
    const std::vector<ZeroPoint> points = { { day(2017, 5, 24), 21 }, { day(2017, 1, 1), 20 } };
    ZeroPointClock clock(points);
    const std::int64_t midnight = day(2017, 5, 24) * HundredthsPerDay;
    EXPECT_EQ(clock.at(midnight - 1), 20);
    EXPECT_EQ(clock.at(midnight), 21);
    EXPECT_EQ(clock.at(midnight - 100), 20); // a clock set back: the day's answer is not kept
    EXPECT_FALSE(ZeroPointClock().at(midnight));
}

TEST(ZeroPoints, TheDayOfAnInstantIsItsUtcDateBeforeTheEpochToo)
{
    EXPECT_EQ(dayOfInstant(0), 0);
    EXPECT_EQ(dayOfInstant(HundredthsPerDay - 1), 0);
    EXPECT_EQ(dayOfInstant(HundredthsPerDay), 1);
    EXPECT_EQ(dayOfInstant(-1), -1);
    EXPECT_EQ(dayOfInstant(-HundredthsPerDay), -1);
    EXPECT_EQ(dayOfInstant(-HundredthsPerDay - 1), -2);
}

TEST(ZeroPoints, OneHoldsOverDaysUnlessAnotherStartsAfterTheFirstAndByTheLast)
{
    const std::vector<ZeroPoint> points = { { day(2017, 5, 24), 21 }, { day(2017, 1, 1), 20 } };
    EXPECT_TRUE(oneZeroPointOver(points, day(2017, 5, 22), day(2017, 5, 23)));
    EXPECT_FALSE(oneZeroPointOver(points, day(2017, 5, 23), day(2017, 5, 24)));
    EXPECT_TRUE(oneZeroPointOver(points, day(2017, 5, 24), day(2017, 5, 25))); // from its first day
}

TEST(SkyBrightness, IsTheZeroPointLessTwoAndAHalfLogarithmsOfTheValue)
{
    double m = 0;
    ASSERT_TRUE(skyBrightness(20.85, 75'000, m));
    EXPECT_DOUBLE_EQ(m, 20.85 - 2.5 * std::log10(75'000.0));
    ASSERT_TRUE(skyBrightness(31, 10'000, m));
    EXPECT_DOUBLE_EQ(m, 21);
    ASSERT_TRUE(skyBrightness(20, 16'777'214, m)); // the brightest value the photometer gives
    m = -1;
    EXPECT_FALSE(skyBrightness(20, 0, m)); // no light: no figure
    EXPECT_FALSE(skyBrightness(20, 16'777'215, m)); // saturated or erased
    EXPECT_FALSE(skyBrightness(20, std::nan(""), m));
    EXPECT_EQ(m, -1); // left as it was
}

TEST(DataFolder, EverythingLivesUnderKyraneDataInTheHomeFolder)
{
    const DataFolder d("/home/ann");
    EXPECT_EQ(d.path(), "/home/ann/KyraneData");
    EXPECT_EQ(d.stationsFile(), "/home/ann/KyraneData/stations.ini");
    EXPECT_EQ(d.liveFolder(), "/home/ann/KyraneData/live");
    EXPECT_EQ(d.archiveFile(), "/home/ann/KyraneData/archive.sqlite");
    EXPECT_EQ(d.serveSpool(), "/home/ann/KyraneData/archive-serve.spool");
    EXPECT_EQ(DataFolder("/home/ann//").path(), "/home/ann/KyraneData");
    EXPECT_EQ(DataFolder("/").path(), "/KyraneData");
}

TEST(DataFolder, TheUsersComesFromHome)
{
    const std::string saved = std::getenv("HOME") ? std::getenv("HOME") : "";
    ::setenv("HOME", "/srv/station/", 1);
    EXPECT_EQ(DataFolder::ofUser().path(), "/srv/station/KyraneData");
    ::setenv("HOME", "", 1);
    EXPECT_EQ(DataFolder::ofUser().path(), "/KyraneData");
    ::setenv("HOME", saved.c_str(), 1);
}

TEST(DataFolder, IsMadeOneLevelDeepOrSaysWhyNot)
{
    const std::filesystem::path base = std::filesystem::temp_directory_path() /
        ("kyrane_datafolder_" + std::to_string(::getpid()));
    std::filesystem::remove_all(base);
    std::filesystem::create_directory(base);
    const DataFolder d(base.string());
    EXPECT_EQ(d.make(), "");
    EXPECT_TRUE(std::filesystem::is_directory(d.path()));
    EXPECT_EQ(d.make(), ""); // already there
    // A home folder that is missing is not made.
    EXPECT_NE(DataFolder((base / "gone").string()).make(), "");
    EXPECT_FALSE(std::filesystem::exists(base / "gone"));
    // A file in its place.
    std::ofstream(base / "file").put('x');
    const DataFolder blocked((base / "file").string());
    EXPECT_NE(blocked.make(), "");
    std::filesystem::remove_all(base);
}
