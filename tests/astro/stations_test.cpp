/*
 * Exercises the station profile text and the files that hold it, from parsing and formatting to
 * lookup, reading, writing and editing. A read fills the StationBook handed to it and returns a
 * result whose ok(), line and error are checked; an edit returns such a read result together with
 * a separate write error. Several tests start from the same two-station text, and books are
 * compared by formatting them and matching the texts. Tests that touch the disk each work in a
 * temporary folder of their own.
 */
#include "stations.h"

#include "profile_lines.h"
#include "timemodel.h"

#include <QDir>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <sys/stat.h>

using namespace kyrane;

namespace {

// The first station sets each key, with hemispheres that make both coordinates negative and two
// zero points in date order; the second sets none, so it shows the defaults. Both comment marks
// and a blank line are included because the parser has to pass over them. The identities differ in
// width, 7 digits against 4.
constexpr const char* Sample = "# two photometers\n"
                               "[0000042]\n"
                               "site = Col de la Croix\n"
                               "hemisphere = S W\n"
                               "altitude = 1250.5\n"
                               "timezone = America/Santiago\n"
                               "zeropoint = 2017-05-01 20.85\n"
                               "zeropoint = 2018-01-15 20.9\n"
                               "\n"
                               "; the second one keeps the defaults\n"
                               "[0007]\n";

} // namespace

TEST(Stations, ReadWriteReadGivesTheSameBook)
{
    StationBook book;
    ASSERT_TRUE(parseStations(Sample, book).ok());
    ASSERT_EQ(book.stations.size(), 2u);
    EXPECT_EQ(kyrane::testing::profileLines(book.stations[0]),
        "[0000042]\nsite = Col de la Croix\nhemisphere = S W\naltitude = 1250.5\n"
        "timezone = America/Santiago\nzeropoint = 2017-05-01 20.85\nzeropoint = 2018-01-15 20.9\n");
    EXPECT_EQ(kyrane::testing::profileLines(book.stations[1]),
        "[0007]\nsite = \nhemisphere = N E\naltitude = 0\ntimezone = UTC\n"); // the defaults

    StationBook again;
    ASSERT_TRUE(parseStations(formatStations(book), again).ok());
    // Equal texts stand for equal books. The check after this one reads a parsed number directly,
    // and may compare exactly because 20.9 in the text and in the code give the same double.
    EXPECT_EQ(formatStations(again), formatStations(book));
    EXPECT_EQ(again.stations[0].zeroPoints[1].value, 20.9);
}

TEST(Stations, BadLinesAreNamed)
{
    const struct {
        const char* text;
        int line;
        const char* error = nullptr; // the whole message, where it matters
    } cases[] = {
        { "site = x\n", 1 }, // before any section
        { "[1]\nhemisphere = E N\n", 2 }, { "[1]\naltitude = high\n", 2 },
        { "[1]\n\nzeropoint = 2017-02-30 20.1\n", 3 }, { "[1]\nzeropoint = 20.1\n", 2 },
        { "[1]\ncolour = red\n", 2 }, { "[1]\n[0001]\n", 2 }, // the same identity twice
        { "[1\n", 1 },
        // A misspelt zone is no UTC: every local time of the station would move.
        { "[1]\nsite = x\ntimezone = Europe/Pari\n", 3, "Line 3: Unknown time zone Europe/Pari" },
        { "[1]\ntimezone = Mars/Olympus_Mons\n", 2, "Line 2: Unknown time zone Mars/Olympus_Mons" },
        { "\xEF\xBB\xBF\xEF\xBB\xBF[1]\n", 1 }, // one mark is skipped, not two
    };
    for (const auto& c : cases) {
        StationBook book;
        const StationsResult r = parseStations(c.text, book);
        EXPECT_FALSE(r.ok()) << c.text;
        EXPECT_EQ(r.line, c.line) << c.text << r.error;
        if (c.error) {
            EXPECT_EQ(r.error, c.error);
        }
    }
}

TEST(Stations, ALeadingByteOrderMarkIsSkipped)
{
    StationBook book;
    // Sample opens with a comment line, so a mark left in place would stand before its '#' and the
    // line would no longer begin as a comment.
    const StationsResult r = parseStations(std::string("\xEF\xBB\xBF") + Sample, book);
    ASSERT_TRUE(r.ok()) << r.error;
    ASSERT_EQ(book.stations.size(), 2u);
    EXPECT_EQ(book.stations[0].identity, "0000042");
    EXPECT_EQ(book.stations[0].timeZone, "America/Santiago");
}

TEST(Stations, OnlyARegularFileOfASaneSizeIsRead)
{
    QTemporaryDir dir;
    const std::string folder = dir.path().toStdString();
    const std::string fifo = dir.filePath("fifo.ini").toStdString();
    // Nothing ever opens the other end, so a plain blocking open for reading would never return
    // and the test would hang instead of failing.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string huge = dir.filePath("huge.ini").toStdString();
    {
        // Comment lines only: a valid text, but no stations file is that large.
        std::ofstream out(huge);
        const std::string comment = "# " + std::string(1000, 'x') + "\n";
        // Each pass adds 1003 bytes (2 + 1000 + 1), so the loop ends with the file between 1 and
        // 1003 bytes over the limit. The enclosing block closes the stream, which flushes it
        // before the file is read below.
        while (out.tellp() <= std::streamoff(MaxStationsBytes))
            out << comment;
    }
    const struct {
        std::string path;
        const char* why;
    } cases[] = {
        { folder, "it is a folder" }, // read as no profiles before
        { fifo, "not a regular file" }, // hung waiting for a writer before
        { "/dev/zero", "not a regular file" }, // read without end before
        { huge, "larger than 1 MiB" },
    };
    for (const auto& c : cases) {
        StationBook book;
        // One station tells an untouched book from one that was emptied before the read failed,
        // which would have size 0.
        book.stations.resize(1); // left as it was
        const StationsResult named = readNamedOrDefaultStations(c.path, book);
        EXPECT_FALSE(named.ok()) << c.path;
        EXPECT_NE(named.error.find(c.why), std::string::npos) << c.path << ": " << named.error;
        EXPECT_EQ(book.stations.size(), 1u) << c.path;
    }
}

TEST(Stations, IdentityZeroPointAndSite)
{
    StationBook book;
    ASSERT_TRUE(parseStations(Sample, book).ok());
    // The header writes 7 digits, the photometer's identity editor 4.
    EXPECT_EQ(identityOf("Id : 0000042"), "0000042");
    // Leading zeros don't count in a lookup: "42" finds the station written "0000042". An unknown
    // identity gives null from find, while stationFor still answers with a station holding the
    // defaults.
    ASSERT_NE(book.find("42"), nullptr);
    EXPECT_EQ(book.find("0000043"), nullptr);
    EXPECT_EQ(book.stationFor("0000043").timeZone, "UTC");

    const Station& s = *book.find("0000042");
    // A zero point holds from its own date until the next one begins, and the last has no end. The
    // day before the first has none; 2018-01-14 still gets 20.85 because 20.9 starts on the 15th.
    EXPECT_FALSE(s.zeroPointOn(daysFromCivil(2017, 4, 30)));
    EXPECT_EQ(s.zeroPointOn(daysFromCivil(2017, 5, 1)), 20.85);
    EXPECT_EQ(s.zeroPointOn(daysFromCivil(2018, 1, 14)), 20.85);
    EXPECT_EQ(s.zeroPointOn(daysFromCivil(2019, 1, 1)), 20.9);

    Site site;
    ASSERT_TRUE(s.siteFrom("Latitude : 43_17.12345", "Longitude : 005_23.54321", site));
    // The header line gives degrees and minutes without a sign, and the station's hemisphere
    // supplies it: 43_17.12345 is 43 + 17.12345 / 60 = 43.28539, negated for S. An empty line or
    // minutes of 60 or more, such as 77.0, make siteFrom fail.
    EXPECT_NEAR(site.latitude, -(43 + 17.12345 / 60), 1e-9);
    EXPECT_NEAR(site.longitude, -(5 + 23.54321 / 60), 1e-9);
    EXPECT_EQ(site.altitude, 1250.5);
    EXPECT_FALSE(s.siteFrom("", "Longitude : 005_23.54321", site));
    EXPECT_FALSE(s.siteFrom("Latitude : 43_77.0", "Longitude : 005_23.54321", site));
}

TEST(Stations, FileWrittenInPlaceAndMissingFileIsEmpty)
{
    QTemporaryDir dir;
    const std::string path = dir.filePath("stations.ini").toStdString();
    StationBook book;
    // A missing file counts as a successful read of no stations.
    ASSERT_TRUE(readStationsFile(path, book).ok());
    EXPECT_TRUE(book.stations.empty());

    Station s;
    s.identity = "0000042";
    s.site = "Roof";
    book.put(s);
    s.site = "Garden";
    book.put(s); // replaces
    // The writer returns its error as text, so an empty string means success.
    ASSERT_EQ(writeStationsFile(path, book), "");
    StationBook back;
    ASSERT_TRUE(readStationsFile(path, back).ok());
    ASSERT_EQ(back.stations.size(), 1u);
    EXPECT_EQ(back.stations[0].site, "Garden");
    // Written whole: no temporary file is left beside it.
    EXPECT_EQ(
        QDir(dir.path()).entryList(QDir::Files | QDir::Hidden), QStringList { "stations.ini" });

    // A broken file names itself and its line.
    std::ofstream(path) << "[1]\nnonsense\n";
    const StationsResult r = readStationsFile(path, back);
    EXPECT_FALSE(r.ok());
    EXPECT_NE(r.error.find(path + ": Line 2"), std::string::npos) << r.error;
}

TEST(Stations, AnEditReadsTheFileAgainAndNeverReplacesOneItCannotRead)
{
    QTemporaryDir dir;
    const std::string path = dir.filePath("stations.ini").toStdString();
    // Only the site changes, so the identity, the zero points and the other station must come
    // through an edit as the file had them.
    const auto renamed = [](Station& s) { s.site = "Roof"; };
    // A missing file gets the one profile.
    StationBook written;
    ASSERT_TRUE(editStationsFile(path, "0000042", renamed, &written).ok());
    ASSERT_EQ(written.stations.size(), 1u);
    EXPECT_EQ(written.stations[0].identity, "0000042");

    // The file as it is now, edited elsewhere: the profile edited is the file's, found under
    // another written form of its identity, and the others stay as they are.
    std::ofstream(path) << Sample;
    // The match ignores leading zeros, so the existing profile is changed and keeps its written
    // identity; a plain text match would have added a third station.
    ASSERT_TRUE(editStationsFile(path, "42", renamed).ok());
    StationBook back;
    ASSERT_TRUE(readStationsFile(path, back).ok());
    StationBook sample;
    ASSERT_TRUE(parseStations(Sample, sample).ok());
    sample.stations[0].site = "Roof";
    EXPECT_EQ(formatStations(back), formatStations(sample));

    // A file that cannot be read is left as it is, and says why.
    std::ofstream(path) << "[1]\nnonsense\n";
    const StationEdit bad = editStationsFile(path, "0000042", renamed);
    EXPECT_FALSE(bad.ok());
    // The failure comes from the read half of the edit, and the raw bytes are compared next
    // because a rewrite from a partly read book would lose what the user had typed.
    EXPECT_EQ(bad.read.line, 2);
    std::ifstream in(path);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "[1]\nnonsense\n");

    // One that cannot be written says so.
    const StationEdit unwritable =
        editStationsFile(dir.filePath("none/stations.ini").toStdString(), "42", renamed);
    // The folder "none" doesn't exist, so the file counts as missing and the read succeeds with no
    // stations; only the write fails.
    EXPECT_TRUE(unwritable.read.ok());
    EXPECT_FALSE(unwritable.writeError.empty());
}

TEST(Stations, AToolsNamedFileMustExistItsDefaultMayBeMissing)
{
    QTemporaryDir dir;
    const QByteArray home = qgetenv("HOME");
    // The default path is worked out from HOME, so pointing it at the empty folder keeps the
    // user's own stations file out of the test. An empty path argument selects that default.
    qputenv("HOME", dir.path().toLocal8Bit()); // no ~/KyraneData/stations.ini there
    StationBook book;
    EXPECT_TRUE(readNamedOrDefaultStations("", book).ok());
    EXPECT_EQ(defaultStationsPath(), dir.filePath("KyraneData/stations.ini").toStdString());

    const std::string missing = dir.filePath("typo.ini").toStdString();
    const StationsResult r = readNamedOrDefaultStations(missing, book);
    // Unlike readStationsFile, a path given by name must exist, so a typing error is reported
    // instead of passing for an empty book.
    EXPECT_EQ(r.error, "Cannot open " + missing + ": no such file");

    const std::string named = dir.filePath("stations.ini").toStdString();
    std::ofstream(named) << Sample;
    ASSERT_TRUE(readNamedOrDefaultStations(named, book).ok());
    EXPECT_EQ(book.stations.size(), 2u);
    qputenv("HOME", home);
}
