// kyrane-bench-floor-stats FOLDER: the floor of the season statistics job. Reads every CSV file of
// the folder with the project's reader, one file per core at a time as kyrane-export --stats
// does, and takes the count, minimum, median and maximum of each sequence's values: reading,
// parsing and a median, nothing else. Anything kyrane-export spends above this goes to the
// stations, the clock, the sun and the moon, the dark hours, the figures in mag/arcsec^2 and the
// table.

#include "csvreader.h"
#include "nights.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <vector>

namespace {

class Medians : public kyrane::CsvSequenceSink {
public:
    void sequence(kyrane::CsvSequence& s, std::size_t) override
    {
        std::vector<std::uint32_t>& v = s.values;
        if (v.empty())
            return;
        const auto [lo, hi] = std::minmax_element(v.begin(), v.end());
        checksum += *lo + *hi;
        std::nth_element(v.begin(), v.begin() + std::ptrdiff_t(v.size() / 2), v.end());
        checksum += v[v.size() / 2];
        measures += v.size();
    }
    std::uint64_t checksum = 0;
    std::uint64_t measures = 0;
};

} // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: kyrane-bench-floor-stats FOLDER\n");
        return 2;
    }
    std::vector<kyrane::NightsProblem> problems;
    const std::vector<std::string> files = kyrane::csvFilesOf({ argv[1] }, problems);
    std::atomic<std::size_t> next { 0 };
    std::atomic<std::uint64_t> checksum { 0 }, measures { 0 };
    const auto work = [&] {
        Medians sink;
        for (std::size_t f = next++; f < files.size(); f = next++)
            kyrane::readCsvFileEach(files[f], sink);
        checksum += sink.checksum;
        measures += sink.measures;
    };
    kyrane::onEveryCore(files.size(), 0, work);
    std::printf("files=%zu measures=%llu checksum=%llu\n", files.size(),
        static_cast<unsigned long long>(measures.load()),
        static_cast<unsigned long long>(checksum.load()));
    return 0;
}
