// kyrane-convert: converts raw data files (photometer memory images) into CSV data files, each
// written beside its raw file under the same name up to its first ".", with ".csv".

#include "conversion.h"

#include <cstdio>
#include <cstring>
#include <string>

namespace {

void printUsage(std::FILE* to)
{
    std::fputs("Usage: kyrane-convert FILE.dat...\n"
               "Converts each raw data file into a CSV data file in the same folder: the name up\n"
               "to its first \".\", then \".csv\" (run.2.dat gives run.csv). An existing CSV file\n"
               "of that name is replaced only once the new one is complete.\n"
               "Exits with status 1 when any file could not be converted, 2 on bad usage.\n",
        to);
}

} // namespace

int main(int argc, char** argv)
{
    int first = 1;
    if (argc > 1 && std::strcmp(argv[1], "--help") == 0) {
        printUsage(stdout);
        return 0;
    }
    if (argc > 1 && std::strcmp(argv[1], "--") == 0)
        first = 2; // every argument after "--" is a file name, even one starting with "-"
    else if (argc > 1 && argv[1][0] == '-' && argv[1][1] != '\0') {
        std::fprintf(stderr, "kyrane-convert: unknown option %s\n", argv[1]);
        printUsage(stderr);
        return 2;
    }
    if (first >= argc) {
        printUsage(stderr);
        return 2;
    }

    int failures = 0;
    for (int i = first; i < argc; ++i) {
        const std::string raw = argv[i];
        const std::string csv = kyrane::csvPathFor(raw);
        const kyrane::ConversionResult result = kyrane::convertRawFile(raw, csv);
        const std::string summary = std::to_string(result.sequences) + " sequences, " +
            std::to_string(result.measures) + " measures";
        if (result.ok()) {
            std::printf("%s -> %s: %s\n", raw.c_str(), csv.c_str(), summary.c_str());
            continue;
        }
        ++failures;
        // A cut last record still leaves a CSV of every complete record: say what it holds.
        if (result.error == "Read past end of file")
            std::fprintf(stderr, "kyrane-convert: %s: %s; %s written to %s\n", raw.c_str(),
                result.error.c_str(), summary.c_str(), csv.c_str());
        else
            std::fprintf(stderr, "kyrane-convert: %s: %s\n", raw.c_str(), result.error.c_str());
    }
    std::fflush(stdout);
    return failures == 0 ? 0 : 1;
}
