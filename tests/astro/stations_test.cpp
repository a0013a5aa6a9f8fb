#include "stations.h"
#include "timemodel.h"

#include <QDir>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <fstream>

using namespace kyrane;

namespace {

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
    const Station& s = book.stations[0];
    EXPECT_EQ(s.site, "Col de la Croix");
    EXPECT_TRUE(s.south);
    EXPECT_TRUE(s.west);
    EXPECT_EQ(s.altitude, 1250.5);
    EXPECT_EQ(s.timeZone, "America/Santiago");
    ASSERT_EQ(s.zeroPoints.size(), 2u);
    const Station& d = book.stations[1];
    EXPECT_FALSE(d.south);
    EXPECT_FALSE(d.west);
    EXPECT_EQ(d.timeZone, "UTC");

    StationBook again;
    ASSERT_TRUE(parseStations(formatStations(book), again).ok());
    EXPECT_EQ(formatStations(again), formatStations(book));
    EXPECT_EQ(again.stations[0].zeroPoints[1].value, 20.9);
}

TEST(Stations, BadLinesAreNamed)
{
    const struct {
        const char* text;
        int line;
    } cases[] = {
        { "site = x\n", 1 }, // before any section
        { "[1]\nhemisphere = E N\n", 2 },
        { "[1]\naltitude = high\n", 2 },
        { "[1]\n\nzeropoint = 2017-02-30 20.1\n", 3 },
        { "[1]\nzeropoint = 20.1\n", 2 },
        { "[1]\ncolour = red\n", 2 },
        { "[1]\n[0001]\n", 2 }, // the same identity twice
        { "[1\n", 1 },
    };
    for (const auto& c : cases) {
        StationBook book;
        const StationsResult r = parseStations(c.text, book);
        EXPECT_FALSE(r.ok()) << c.text;
        EXPECT_EQ(r.line, c.line) << c.text << r.error;
    }
}

TEST(Stations, IdentityZeroPointAndSite)
{
    StationBook book;
    ASSERT_TRUE(parseStations(Sample, book).ok());
    // The header writes 7 digits, the photometer's identity editor 4.
    EXPECT_EQ(identityOf("Id : 0000042"), "0000042");
    ASSERT_NE(book.find("42"), nullptr);
    EXPECT_EQ(book.find("0000043"), nullptr);
    EXPECT_EQ(book.stationFor("0000043").timeZone, "UTC");

    const Station& s = *book.find("0000042");
    EXPECT_FALSE(s.zeroPointOn(daysFromCivil(2017, 4, 30)));
    EXPECT_EQ(s.zeroPointOn(daysFromCivil(2017, 5, 1)), 20.85);
    EXPECT_EQ(s.zeroPointOn(daysFromCivil(2018, 1, 14)), 20.85);
    EXPECT_EQ(s.zeroPointOn(daysFromCivil(2019, 1, 1)), 20.9);

    Site site;
    ASSERT_TRUE(s.siteFrom("Latitude : 43_17.12345", "Longitude : 005_23.54321", site));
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
    ASSERT_TRUE(readStationsFile(path, book).ok());
    EXPECT_TRUE(book.stations.empty());

    Station s;
    s.identity = "0000042";
    s.site = "Roof";
    book.put(s);
    s.site = "Garden";
    book.put(s); // replaces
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

TEST(Stations, AToolsNamedFileMustExistItsDefaultMayBeMissing)
{
    QTemporaryDir dir;
    const QByteArray home = qgetenv("HOME");
    qputenv("HOME", dir.path().toLocal8Bit()); // no ~/KyraneData/stations.ini there
    StationBook book;
    EXPECT_TRUE(readNamedOrDefaultStations("", book).ok());
    EXPECT_EQ(defaultStationsPath(), dir.filePath("KyraneData/stations.ini").toStdString());

    const std::string missing = dir.filePath("typo.ini").toStdString();
    const StationsResult r = readNamedOrDefaultStations(missing, book);
    EXPECT_EQ(r.error, "Cannot open " + missing + ": no such file");

    const std::string named = dir.filePath("stations.ini").toStdString();
    std::ofstream(named) << Sample;
    ASSERT_TRUE(readNamedOrDefaultStations(named, book).ok());
    EXPECT_EQ(book.stations.size(), 2u);
    qputenv("HOME", home);
}
