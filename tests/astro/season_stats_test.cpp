// The statistics of a generated year of nights, row for row against the table kept beside this
// test (written by the hourly-node sky the statistics used before the season sky replaced it):
// two stations, a night each evening, a measure every 1.8 s, so a dark boundary that moved by a
// second would change a count.

#include "exportformat.h"
#include "night.h"
#include "timemodel.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

using namespace kyrane;

namespace {

constexpr int Nights = 365;
constexpr int Measures = 20'000;

const char* const Stations = "[0000042]\ntimezone = Europe/Paris\nzeropoint = 2000-01-01 28.90\n"
                             "[0000043]\nhemisphere = S E\ntimezone = Australia/Sydney\n"
                             "zeropoint = 2000-01-01 20.50\nzeropoint = 2025-12-01 20.60\n";

// Night `n` from 2025-06-01: even nights at 43 N 5 E (Europe/Paris), odd ones at 33.9 S 151.2 E
// (Australia/Sydney), each from 18:00 UTC (or 08:00 UTC) for ten hours; the values follow a slow
// wave with noise, and now and then a 0 or a saturated 16777215.
CsvSequence night(int n, std::uint64_t& random)
{
    const bool south = n % 2 == 1;
    const std::int64_t day = daysFromCivil(2025, 6, 1) + n;
    int y = 0, m = 0, d = 0;
    civilFromDays(day, y, m, d);
    CsvSequence s;
    s.idLine = south ? "Id : 0000043" : "Id : 0000042";
    char line[64];
    std::snprintf(line, sizeof line, "Date : %04d/%02d/%02d", y, m, d);
    s.dateLine = line;
    const int startHour = south ? 8 : 18;
    std::snprintf(line, sizeof line, "Time : %02d:00:00", startHour);
    s.timeLine = line;
    s.latitudeLine = south ? "Latitude : 33_52.20000" : "Latitude : 43_17.12345";
    s.longitudeLine = south ? "Longitude : 151_12.60000" : "Longitude : 005_23.54321";
    s.timeStamps.reserve(Measures);
    s.values.reserve(Measures);
    for (int i = 0; i < Measures; ++i) {
        const std::int64_t hundredths = std::int64_t(startHour) * 360'000 + std::int64_t(i) * 180;
        random = random * 6364136223846793005ULL + 1442695040888963407ULL;
        const auto noise = std::uint32_t(random >> 54); // 0..1023
        std::uint32_t value = 900 + std::uint32_t(400 * (1 + std::sin(i * 3e-4 + n))) + noise;
        if (noise == 7)
            value = 0;
        else if (noise == 11)
            value = 16777215;
        s.timeStamps.push_back(std::uint32_t(hundredths % 8'640'000)); // wraps at midnight
        s.values.push_back(value);
    }
    return s;
}

std::string seasonTable()
{
    StationBook book;
    if (!parseStations(Stations, book).ok())
        return {};
    std::string table = statsHeader();
    std::uint64_t random = 0x2545F4914F6CDD1DULL;
    NightViewCache cache;
    for (int n = 0; n < Nights; ++n) {
        const CsvSequence s = night(n, random);
        table += statsRow(n + 1, sequenceStats(s, nightViewOf(s, book, &cache)));
    }
    return table;
}

std::vector<std::string> linesOf(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

} // namespace

TEST(SeasonStats, AGeneratedYearGivesTheKeptTableToTheLastDigit)
{
    const std::string table = seasonTable();
    ASSERT_FALSE(table.empty());
    if (const char* out = std::getenv("KYRANE_WRITE_SEASON_TABLE")) {
        std::ofstream(out, std::ios::binary) << table;
        GTEST_SKIP() << "table written to " << out;
    }
    std::ifstream in(SEASON_TABLE, std::ios::binary);
    ASSERT_TRUE(in) << SEASON_TABLE;
    std::ostringstream kept;
    kept << in.rdbuf();
    const std::vector<std::string> want = linesOf(kept.str());
    const std::vector<std::string> got = linesOf(table);
    ASSERT_EQ(got.size(), want.size());
    ASSERT_EQ(want.size(), std::size_t(Nights) + 1);
    int dark = 0;
    for (std::size_t i = 0; i < want.size(); ++i) {
        EXPECT_EQ(got[i], want[i]) << "row " << i;
        // Field 12, dark_measures: rows whose dark hours hold measures.
        std::istringstream fields(want[i]);
        std::string field;
        for (int f = 0; f < 12; ++f)
            std::getline(fields, field, ';');
        dark += i > 0 && std::atoi(field.c_str()) > 0;
    }
    EXPECT_GT(dark, Nights / 2); // the table does check the dark hours
}
