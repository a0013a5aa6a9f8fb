// kyrane-convert: converts raw data files (photometer memory images) into CSV data files, each
// written beside its raw file under the same name up to its first ".", with ".csv".

#include "cli.h"
#include "conversion.h"
#include "filewriter.h"
#include "text.h"

#include <cstdio>
#include <exception>
#include <string>
#include <string_view>
#include <vector>

namespace {

constexpr kyrane::cli::Program Convert { "kyrane-convert",
    "Usage: kyrane-convert [--force] FILE.dat...\n"
    "Converts each raw data file into a CSV data file in the same folder: the name up\n"
    "to its first \".\", then \".csv\" (run.2.dat gives run.csv; rawnight gives\n"
    "rawnight.csv). An existing CSV file is never replaced unless --force is given,\n"
    "and then only once the new one is complete.\n"
    "  --force   replace existing CSV files\n"
    "  --        every argument after it is a file name\n"
    "  --help    show this text\n"
    "  --version show the version\n"
    "Exits with status 1 when any file could not be converted, 2 on bad usage.\n" };

// Paths in messages: control bytes escaped, UTF-8 (or any byte from 0x80) as it stands.
std::string shown(const std::string& path)
{
    return kyrane::printableText(path, true);
}

int convertAll(const std::vector<std::string>& files, kyrane::ExistingCsv existing)
{
    int failures = 0;
    for (const std::string& raw : files) {
        const std::string csv = kyrane::csvPathFor(raw);
        const kyrane::ConversionResult result = kyrane::convertRawFile(raw, csv, existing);
        const std::string summary = kyrane::countText(result.sequences, "sequence", "sequences") +
            ", " + kyrane::countText(result.measures, "measure", "measures");
        // Written all the same: the operator decides what the file was.
        if (result.noSequenceHeader())
            std::fprintf(stderr, "kyrane-convert: %s: %s\n", shown(raw).c_str(),
                kyrane::NoSequenceHeaderWarning);
        if (result.ok()) {
            std::printf("%s -> %s: %s\n", shown(raw).c_str(), shown(csv).c_str(), summary.c_str());
            continue;
        }
        ++failures;
        // A cut last record still leaves a CSV of every complete record: say what it holds.
        if (result.cutShort)
            std::fprintf(stderr, "kyrane-convert: %s: %s; %s written to %s\n", shown(raw).c_str(),
                result.error.c_str(), summary.c_str(), shown(csv).c_str());
        else if (result.csvExists)
            std::fprintf(stderr, "kyrane-convert: %s: %s (--force replaces it)\n",
                shown(raw).c_str(), shown(result.error).c_str());
        else
            std::fprintf(stderr, "kyrane-convert: %s: %s\n", shown(raw).c_str(),
                shown(result.error).c_str());
    }
    return failures;
}

} // namespace

int main(int argc, char** argv)
{
    std::vector<std::string> files;
    bool force = false;
    const auto stop = kyrane::cli::Parser(Convert, { { "--force", {}, kyrane::cli::set(force) } })
                          .operands(kyrane::cli::every(files))
                          .parse(argc, argv);
    if (stop)
        return *stop;
    if (files.empty())
        return Convert.usageError("no raw data file given");
    const kyrane::ExistingCsv existing =
        force ? kyrane::ExistingCsv::Replace : kyrane::ExistingCsv::Keep;

    // Ctrl+C or SIGTERM in the middle of a conversion: the hidden temporary file goes.
    kyrane::removeUnfinishedFilesOnStop();
    int failures = 0;
    try {
        failures = convertAll(files, existing);
    } catch (const std::exception& e) {
        // Out of memory, most likely: said, never an abort.
        std::fprintf(stderr, "kyrane-convert: %s\n", e.what());
        return 1;
    }
    std::fflush(stdout);
    return failures == 0 ? 0 : 1;
}
