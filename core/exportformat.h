#pragma once

#include "stats.h"

#include <cstdint>
#include <optional>
#include <string>

namespace kyrane {

/// One measure as exported: its instant, the local offset, the raw fields and the sky.
struct ExportRow {
    bool dated = true; // false: the header has no date, `instant` counts from day 0
    std::int64_t instant = 0; // hundredths of a second since 1970-01-01T00:00Z
    int offset = 0; // seconds from UTC to local time
    std::uint32_t timeStamp = 0; // as in the CSV file
    std::uint32_t value = 0;
    std::optional<double> msas; // mag/arcsec^2 where calibrated
    bool hasSky = false; // the three figures below exist
    double sunAltitude = 0; // degrees
    double moonAltitude = 0;
    double moonIllumination = 0; // 0..1
};

/// The header row of the plain export (LF ended).
std::string plainHeader();
/// "utc;local;timestamp;value;msas;sun_altitude;moon_altitude;moon_illumination" values: times
/// as YYYY-MM-DDTHH:MM:SS.ss, altitudes to 0.01 degree, empty fields where there is no figure
/// (both times of a measure without a date).
std::string plainRow(const ExportRow& row);

/// One measure with the sky it was taken under (kyrane-export --sky).
struct SkyRow {
    bool dated = true; // false: no date in the header, no date-times written
    std::int64_t instant = 0; // hundredths of a second since 1970-01-01T00:00Z
    int offset = 0; // seconds from UTC to local time
    std::uint32_t value = 0;
    std::optional<double> msas; // mag/arcsec^2 where calibrated
    bool hasSky = false; // the altitudes, the galactic latitude and the marks exist
    double sunAltitude = 0; // degrees
    double moonAltitude = 0;
    double galacticLatitude = 0; // of the zenith, degrees
    std::optional<double> residual; // the clear-sky test's, mag^2
    bool clear = false; // written only with an msas figure
    bool milkyWay = false; // the Milky Way overhead
    bool clearDark = false;
    std::string file; // the file's name, ";" replaced
    int sequence = 0;
};

/// The header row of the sky export (LF ended).
std::string skyHeader();
/// "utc;msas;sun_altitude;moon_altitude;zenith_galactic_latitude;window_residual;clear;local;
/// value;milky_way;clear_dark;file;sequence" values: altitudes and latitude to 0.01 degree, the
/// residual to 1e-6 mag^2, 1 or 0 for the marks; empty where there is no figure.
std::string skyRow(const SkyRow& row);

/// What the header of the skyglow community's text format says about a sequence.
struct IdaHeader {
    std::string identity;
    std::string site; // location name; may be empty
    bool hasPosition = false;
    double latitude = 0; // degrees, north positive
    double longitude = 0; // degrees, east positive
    double elevation = 0; // metres
    std::string timeZone; // IANA name
    std::optional<double> zeroPoint; // adds the MSAS column
    std::string comment; // one line, e.g. the source file and sequence
};

/// Lines in the header: fixed by the format's writers.
constexpr int IdaHeaderLines = 35;
/// The 35 header lines ("# " each, CR LF ended, ASCII only) up to "# END OF HEADER".
std::string idaHeader(const IdaHeader& header);
/// A data line: UTC and local date-time to the millisecond, the count, and the MSAS figure
/// when calibrated (`withMsas`); CR LF ended.
std::string idaRow(const ExportRow& row, bool withMsas);
/// "YYYYMMDD_HHMMSS_<identity>.dat" from the UTC start of a sequence.
std::string idaFileName(std::int64_t startInstant, const std::string& identity);

/// The header row of the statistics (LF ended).
std::string statsHeader();
/// One sequence's statistics row, fields as named by statsHeader(); the four date-times are
/// empty for a sequence without a date (its duration is still known from the stamps). The
/// mag/arcsec^2 figures are over the measures that have one, and `msas_left_out` says how many
/// had none (0, 16777215, or no zero point at their time); `beyond_24_bits` counts the lines
/// left out for a stamp or value over 16777215. The clear figures (see SequenceStats) are empty
/// without a zero point or a sky.
std::string statsRow(int sequence, const SequenceStats& stats);

} // namespace kyrane
