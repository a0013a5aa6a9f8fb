#include "nightsequence.h"

#include "nights.h"
#include "stations.h"
#include "timemodel.h"

#include <optional>

namespace kyrane {

CsvSequence sequenceOf(const NightRecord& night, const std::vector<Reading>& readings)
{
    CsvSequence s;
    s.idLine = night.idLine;
    s.dateLine = night.dateLine;
    s.timeLine = night.timeLine;
    s.latitudeLine = night.latitudeLine;
    s.longitudeLine = night.longitudeLine;
    const HeaderClock clock = parseHeaderClock(night.dateLine, night.timeLine);
    const std::int64_t dayStart = clock.day * HundredthsPerDay;
    s.timeStamps.reserve(readings.size());
    s.values.reserve(readings.size());
    for (const Reading& r : readings) {
        std::int64_t stamp = r.utc / 10 - dayStart;
        if (night.stampsWrap)
            stamp %= HundredthsPerDay;
        s.timeStamps.push_back(std::uint32_t(stamp));
        s.values.push_back(r.raw);
    }
    return s;
}

void addBinsOfReadings(
    NightRecord& night, const std::vector<Reading>& readings, const std::string& zone)
{
    Station station;
    station.identity = identityOf(night.idLine);
    station.timeZone = zone;
    StationBook book;
    book.put(station);
    NightsOptions options;
    options.sky = false;
    options.binSeconds = ArchivedBinSeconds;
    const std::optional<Night> made = nightOf(sequenceOf(night, readings), book, options);
    night.hasBins = true;
    night.binsZone = zone;
    night.firstBin = made ? made->firstBin : 0;
    night.bins = made ? made->bins : std::vector<NightBin> {};
}

} // namespace kyrane
