#include "exportformat.h"

#include "timemodel.h"

#include <cmath>
#include <cstdio>

namespace kyrane {

namespace {

std::string fixed(double v, int decimals)
{
    char text[48];
    // -0.00 reads as 0.00.
    const double scale = std::pow(10.0, decimals);
    if (std::round(v * scale) == 0)
        v = 0;
    std::snprintf(text, sizeof text, "%.*f", decimals, v);
    return text;
}

std::string optionalFixed(const std::optional<double>& v, int decimals)
{
    return v ? fixed(*v, decimals) : std::string();
}

// ASCII only, no ";" or line ends: the text formats cannot carry anything else.
std::string plainText(const std::string& text)
{
    std::string out;
    for (const char c : text) {
        const auto u = static_cast<unsigned char>(c);
        out += u >= 32 && u < 127 && c != ';' ? c : '_';
    }
    return out;
}

// "YYYY-MM-DDTHH:MM:SS.ss" with a third decimal, for the millisecond field.
std::string milliseconds(std::int64_t hundredths)
{
    return isoUtc(hundredths) + "0";
}

} // namespace

std::string plainHeader()
{
    return "utc;local;timestamp;value;msas;sun_altitude;moon_altitude;moon_illumination\n";
}

std::string plainRow(const ExportRow& row)
{
    // Without a date the instant counts from day 0: 1970-01-01 would be a date made up.
    std::string line = row.dated ? isoUtc(row.instant) : std::string();
    line += ';';
    line += row.dated ? isoUtc(row.instant + std::int64_t(row.offset) * 100) : std::string();
    line += ';' + std::to_string(row.timeStamp) + ';' + std::to_string(row.value) + ';';
    line += optionalFixed(row.msas, 2);
    if (row.hasSky) {
        line += ';' + fixed(row.sunAltitude, 2) + ';' + fixed(row.moonAltitude, 2) + ';' +
            fixed(row.moonIllumination, 3);
    } else {
        line += ";;;";
    }
    line += '\n';
    return line;
}

std::string idaHeader(const IdaHeader& h)
{
    std::string position = "unknown";
    if (h.hasPosition)
        position =
            fixed(h.latitude, 5) + ", " + fixed(h.longitude, 5) + ", " + fixed(h.elevation, 0);
    const int fields = h.zeroPoint ? 4 : 3;
    std::string lines[IdaHeaderLines];
    int n = 0;
    lines[n++] = "Definition of the community standard for skyglow observations 1.0";
    lines[n++] = "URL: http://www.darksky.org/NSBM/sdf1.0.pdf";
    lines[n++] = "Number of header lines: " + std::to_string(IdaHeaderLines);
    lines[n++] = "This data is released under the following license: ODbL 1.0 "
                 "http://opendatacommons.org/licenses/odbl/summary/";
    lines[n++] = "Device type: Kyrane photometer";
    lines[n++] = "Instrument ID: " + plainText(h.identity);
    lines[n++] = "Data supplier: ";
    lines[n++] = "Location name: " + plainText(h.site);
    lines[n++] = "Position: " + position;
    lines[n++] = "Local timezone: " + plainText(h.timeZone);
    lines[n++] = "Time Synchronization: photometer clock (UTC)";
    lines[n++] = "Moving / Stationary position: STATIONARY";
    lines[n++] = "Moving / Fixed look direction: FIXED";
    lines[n++] = "Number of channels: 1";
    lines[n++] = "Filters per channel: none";
    lines[n++] = "Measurement direction per channel: 0., 0.";
    lines[n++] = "Field of view: ";
    lines[n++] = "Number of fields per line: " + std::to_string(fields);
    lines[n++] = "Photometer identity: " + plainText(h.identity);
    lines[n++] = "Zero point: " + (h.zeroPoint ? fixed(*h.zeroPoint, 2) : std::string("none"));
    lines[n++] = "Comment: " + plainText(h.comment);
    while (n < IdaHeaderLines - 3)
        lines[n++] = "Comment: ";
    lines[n++] = h.zeroPoint ? "UTC Date & Time, Local Date & Time, Counts, MSAS"
                             : "UTC Date & Time, Local Date & Time, Counts";
    lines[n++] = h.zeroPoint ? "YYYY-MM-DDTHH:mm:ss.fff;YYYY-MM-DDTHH:mm:ss.fff;number;mag/arcsec^2"
                             : "YYYY-MM-DDTHH:mm:ss.fff;YYYY-MM-DDTHH:mm:ss.fff;number";
    lines[n++] = "END OF HEADER";
    std::string text;
    for (const std::string& line : lines)
        text += "# " + line + "\r\n";
    return text;
}

std::string idaRow(const ExportRow& row, bool withMsas)
{
    std::string line = milliseconds(row.instant) + ';' +
        milliseconds(row.instant + std::int64_t(row.offset) * 100) + ';' +
        std::to_string(row.value);
    if (withMsas)
        line += ';' + optionalFixed(row.msas, 2);
    line += "\r\n";
    return line;
}

std::string idaFileName(std::int64_t startInstant, const std::string& identity)
{
    const std::string iso = isoUtc(startInstant); // YYYY-MM-DDTHH:MM:SS.ss
    const std::string stamp = iso.substr(0, 4) + iso.substr(5, 2) + iso.substr(8, 2) + "_" +
        iso.substr(11, 2) + iso.substr(14, 2) + iso.substr(17, 2);
    std::string id;
    for (const char c : identity) {
        const bool safe =
            (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '-';
        id += safe ? c : '_';
    }
    return stamp + "_" + (id.empty() ? std::string("unknown") : id) + ".dat";
}

std::string statsHeader()
{
    return "sequence;identity;start_utc;end_utc;measures;min;median;max;start_local;end_local;"
           "duration_s;dark_measures;dark_min;dark_median;dark_max;zero_point;msas_min;"
           "msas_median;msas_max;dark_msas_min;dark_msas_median;dark_msas_max\n";
}

std::string statsRow(int sequence, const SequenceStats& s)
{
    const bool any = s.measures > 0;
    const bool instants = any && s.dated; // a date-time to write, not one on 1970-01-01
    const auto figure = [&](double v, int decimals) {
        return any ? fixed(v, decimals) : std::string();
    };
    const auto dark = [&](double v, int decimals) {
        return s.hasSky && s.dark.count > 0 ? fixed(v, decimals) : std::string();
    };
    std::string line = std::to_string(sequence) + ';' + plainText(s.identity) + ';';
    line += (instants ? isoUtc(s.start) : std::string()) + ';' +
        (instants ? isoUtc(s.end) : std::string()) + ';';
    line += std::to_string(s.measures) + ';' + figure(s.all.min, 0) + ';' +
        figure(s.all.median, 1) + ';' + figure(s.all.max, 0) + ';';
    line += (instants ? isoUtc(s.start + std::int64_t(s.startOffset) * 100) : std::string()) + ';';
    line += (instants ? isoUtc(s.end + std::int64_t(s.endOffset) * 100) : std::string()) + ';';
    line += figure(double(s.end - s.start) / 100.0, 2) + ';';
    line += (s.hasSky ? std::to_string(s.dark.count) : std::string()) + ';' + dark(s.dark.min, 0) +
        ';' + dark(s.dark.median, 1) + ';' + dark(s.dark.max, 0) + ';';
    line += optionalFixed(s.zeroPoint, 2) + ';' + optionalFixed(s.msasMin, 2) + ';' +
        optionalFixed(s.msasMedian, 2) + ';' + optionalFixed(s.msasMax, 2) + ';' +
        optionalFixed(s.darkMsasMin, 2) + ';' + optionalFixed(s.darkMsasMedian, 2) + ';' +
        optionalFixed(s.darkMsasMax, 2) + '\n';
    return line;
}

} // namespace kyrane
