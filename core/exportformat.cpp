/*
 * Turns measures and sequence statistics into lines of text for four outputs: a plain table, a
 * table with the sky, the skyglow community's format and a statistics table. The functions keep no
 * state between calls, so the caller writes the header first and then the rows. Column order
 * stands in two places, the header text and the row function beside it, and both must change
 * together. A missing figure leaves its field empty but keeps the separator, so later columns stay
 * in place.
 */
#include "exportformat.h"

#include "text.h"
#include "timemodel.h"

#include <cmath>
#include <cstdio>
#include <vector>

namespace kyrane {

namespace {

std::string fixed(double v, int decimals)
{
    char text[48];
    // -0.00 reads as 0.00.
    const double scale = std::pow(10.0, decimals);
    // With 2 decimals, -0.004 scales to -0.4 and rounds to zero, so it is written 0.00; -0.006
    // rounds to -1 and is written -0.01.
    if (std::round(v * scale) == 0)
        v = 0;
    std::snprintf(text, sizeof text, "%.*f", decimals, v);
    return text;
}

std::string optionalFixed(const std::optional<double>& v, int decimals)
{
    return v ? fixed(*v, decimals) : std::string();
}

// ASCII only, no ";" or line ends: the text formats cannot carry anything else. Accented
// letters keep their base letter, so a site stays readable.
std::string plainText(const std::string& text)
{
    std::string out;
    for (const char c : asciiText(text)) {
        const auto u = static_cast<unsigned char>(c);
        // 32 to 126 is printable ASCII. A tab, a line end or a ";" becomes "_", so a name cannot
        // open a new field or line.
        out += u >= 32 && u < 127 && c != ';' ? c : '_';
    }
    return out;
}

// The longest header line of the skyglow format, "# " included.
constexpr std::size_t IdaLineLength = 150;

// "YYYY-MM-DDTHH:MM:SS.ss" with a third decimal, for the millisecond field.
std::string milliseconds(std::int64_t hundredths)
{
    // The stamp stops at hundredths, so the added digit is exact: 12.34 seconds become 12.340.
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
    // The offset is in seconds and the instant in hundredths: one hour, 3600, adds 360,000.
    // Shifting the instant lets isoUtc() print local time.
    line += row.dated ? isoUtc(row.instant + std::int64_t(row.offset) * 100) : std::string();
    line += ';' + std::to_string(row.timeStamp) + ';' + std::to_string(row.value) + ';';
    line += optionalFixed(row.msas, 2);
    if (row.hasSky) {
        line += ';' + fixed(row.sunAltitude, 2) + ';' + fixed(row.moonAltitude, 2) + ';' +
            fixed(row.moonIllumination, 3);
    } else {
        // One ";" ahead of each of the three empty sky fields, so the row still has 8 fields.
        line += ";;;";
    }
    line += '\n';
    return line;
}

std::string skyHeader()
{
    return "utc;msas;sun_altitude;moon_altitude;zenith_galactic_latitude;window_residual;clear;"
           "local;value;milky_way;clear_dark;file;sequence\n";
}

std::string skyRow(const SkyRow& row)
{
    const auto mark = [](bool on) { return on ? std::string("1") : std::string("0"); };
    std::string line = row.dated ? isoUtc(row.instant) : std::string();
    line += ';' + optionalFixed(row.msas, 2) + ';';
    if (row.hasSky)
        line += fixed(row.sunAltitude, 2) + ';' + fixed(row.moonAltitude, 2) + ';' +
            fixed(row.galacticLatitude, 2) + ';';
    else
        line += ";;;";
    // Without an msas figure the mark is empty, since a 0 would say that the sky was judged not
    // clear.
    line += optionalFixed(row.residual, 6) + ';' + (row.msas ? mark(row.clear) : std::string());
    line +=
        ';' + (row.dated ? isoUtc(row.instant + std::int64_t(row.offset) * 100) : std::string());
    line += ';' + std::to_string(row.value) + ';';
    line += row.hasSky ? mark(row.milkyWay) : std::string();
    line += ';' + (row.hasSky && row.msas ? mark(row.clearDark) : std::string());
    // The file name goes in as it stands, so the caller must have replaced any ";" in it.
    line += ';' + row.file + ';' + std::to_string(row.sequence) + '\n';
    return line;
}

// The line count comes out fixed because of how the array is filled: 21 set lines, 8 comment lines
// (22 to 29), 3 placeholders and 3 closing lines make 35. A further set line would take its place
// from the comment lines.
std::string idaHeader(const IdaHeader& h)
{
    std::string position = "unknown";
    if (h.hasPosition)
        position =
            fixed(h.latitude, 5) + ", " + fixed(h.longitude, 5) + ", " + fixed(h.elevation, 0);
    // UTC time, local time and counts, plus MSAS with a zero point. This must agree with the
    // column lines near the end and with the `withMsas` given to idaRow().
    const int fields = h.zeroPoint ? 4 : 3;
    std::string lines[IdaHeaderLines];
    int n = 0;
    lines[n++] = "Definition of the community standard for skyglow observations 1.0";
    lines[n++] = "URL: http://www.darksky.org/NSBM/sdf1.0.pdf";
    lines[n++] = "Number of header lines: " + std::to_string(IdaHeaderLines);
    lines[n++] = "This data is released under the following license: ODbL 1.0 "
                 "http://opendatacommons.org/licenses/odbl/summary/";
    lines[n++] = "Device type: Kyrane photometer";
    // 148 characters are left because "# " is put before each line at the end. The label takes 15,
    // so 133 characters of the identity fit and the rest is cut.
    lines[n++] = ("Instrument ID: " + plainText(h.identity)).substr(0, IdaLineLength - 2);
    lines[n++] = "Data supplier: ";
    // What does not fit in its line (a long site name, a long comment) goes on in comment lines.
    const std::size_t room = IdaLineLength - 2;
    std::vector<std::string> more;
    // Returns the first 148 characters and queues the rest in `more`, each piece led by
    // `continued`. With "Comment: " (9 characters) a line of 300 gives 148 here, then pieces of
    // 139 and 13. `continued` must be shorter than `room`, or the loop would not advance.
    const auto fitted = [&](const std::string& line, const std::string& continued) {
        if (line.size() <= room)
            return line;
        for (std::size_t at = room; at < line.size(); at += room - continued.size())
            more.push_back(continued + line.substr(at, room - continued.size()));
        return line.substr(0, room);
    };
    lines[n++] = fitted("Location name: " + plainText(h.site), "Comment: location name: ");
    lines[n++] = "Position: " + position;
    lines[n++] = ("Local timezone: " + plainText(h.timeZone)).substr(0, IdaLineLength - 2);
    lines[n++] = "Time Synchronization: photometer clock (UTC)";
    lines[n++] = "Moving / Stationary position: STATIONARY";
    lines[n++] = "Moving / Fixed look direction: FIXED";
    lines[n++] = "Number of channels: 1";
    lines[n++] = "Filters per channel: none";
    lines[n++] = "Measurement direction per channel: 0., 0.";
    lines[n++] = "Field of view: ";
    lines[n++] = "Number of fields per line: " + std::to_string(fields);
    lines[n++] = ("Photometer identity: " + plainText(h.identity)).substr(0, IdaLineLength - 2);
    lines[n++] = "Zero point: " + (h.zeroPoint ? fixed(*h.zeroPoint, 2) : std::string("none"));
    // The site's remainder was queued before the comment's, so it takes the 8 free comment lines
    // first; pieces beyond those lines are dropped.
    lines[n++] = fitted("Comment: " + plainText(h.comment), "Comment: ");
    // Lines 30 to 32 are placeholders the format's template names; the comments end before.
    for (std::size_t i = 0; i < more.size() && n < IdaHeaderLines - 6; ++i)
        lines[n++] = more[i];
    while (n < IdaHeaderLines - 6)
        lines[n++] = "Comment: ";
    while (n < IdaHeaderLines - 3) {
        lines[n] = "blank line " + std::to_string(n + 1);
        ++n;
    }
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
    // In a calibrated file, a measure without a figure still gets its separator, so the row keeps
    // the 4 fields the header announces.
    if (withMsas)
        line += ';' + optionalFixed(row.msas, 2);
    line += "\r\n";
    return line;
}

std::string idaFileName(std::int64_t startInstant, const std::string& identity)
{
    const std::string iso = isoUtc(startInstant); // YYYY-MM-DDTHH:MM:SS.ss
    // Cuts the parts out by position: 2024-05-06T07:08:09.10 gives 20240506_070809, without the
    // hundredths.
    const std::string stamp = iso.substr(0, 4) + iso.substr(5, 2) + iso.substr(8, 2) + "_" +
        iso.substr(11, 2) + iso.substr(14, 2) + iso.substr(17, 2);
    std::string id;
    for (const char c : identity) {
        // Bytes outside this set become "_", so a "/" cannot turn the name into a path. A letter
        // of two UTF-8 bytes gives two "_".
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
           "msas_median;msas_max;dark_msas_min;dark_msas_median;dark_msas_max;msas_left_out;"
           "dark_msas_left_out;beyond_24_bits;night_measures;clear_fraction;clear_dark_measures;"
           "clear_dark_msas_median;clear_dark_msas_mode;clear_msas_darkest\n";
}

std::string statsRow(int sequence, const SequenceStats& s)
{
    const bool any = s.measures > 0;
    const bool instants = any && s.dated; // a date-time to write, not one on 1970-01-01
    const auto figure = [&](double v, int decimals) {
        return any ? fixed(v, decimals) : std::string();
    };
    // Dark figures need a sky and at least one dark measure; with none, the count field reads 0
    // and these stay empty.
    const auto dark = [&](double v, int decimals) {
        return s.hasSky && s.dark.count > 0 ? fixed(v, decimals) : std::string();
    };
    std::string line = std::to_string(sequence) + ';' + plainText(s.identity) + ';';
    line += (instants ? isoUtc(s.start) : std::string()) + ';' +
        (instants ? isoUtc(s.end) : std::string()) + ';';
    line += std::to_string(s.measures) + ';' + figure(s.all.min, 0) + ';' +
        figure(s.all.median, 1) + ';' + figure(s.all.max, 0) + ';';
    // Start and end have their own offsets, so across a clock change the two local times can
    // differ by more or less than duration_s.
    line += (instants ? isoUtc(s.start + std::int64_t(s.startOffset) * 100) : std::string()) + ';';
    line += (instants ? isoUtc(s.end + std::int64_t(s.endOffset) * 100) : std::string()) + ';';
    // A difference of instants needs no date: 12,345 hundredths give 123.45 even when both count
    // from day 0.
    line += figure(double(s.end - s.start) / 100.0, 2) + ';';
    // No measure at all is no dark measure, sky or not.
    line += (s.hasSky || !any ? std::to_string(s.dark.count) : std::string()) + ';' +
        dark(s.dark.min, 0) + ';' + dark(s.dark.median, 1) + ';' + dark(s.dark.max, 0) + ';';
    line += optionalFixed(s.zeroPoint, 2) + ';' + optionalFixed(s.msasMin, 2) + ';' +
        optionalFixed(s.msasMedian, 2) + ';' + optionalFixed(s.msasMax, 2) + ';' +
        optionalFixed(s.darkMsasMin, 2) + ';' + optionalFixed(s.darkMsasMedian, 2) + ';' +
        optionalFixed(s.darkMsasMax, 2) + ';';
    // Without a zero point the field is empty, not a count; the dark count also needs a sky.
    const auto leftOut = [&](std::size_t n) {
        return s.zeroPoint ? std::to_string(n) : std::string();
    };
    line += leftOut(s.msasLeftOut) + ';' + (s.hasSky ? leftOut(s.darkMsasLeftOut) : std::string()) +
        ';' + std::to_string(s.beyond24Bits) + ';';
    // The clear figures need a zero point and the sky; a night without a measure in the
    // astronomical night has no clear fraction.
    if (s.hasClear) {
        // 30 clear measures out of 40 give 0.750; the test for zero also keeps the division from 0
        // by 0.
        line += std::to_string(s.nightMeasures) + ';' +
            (s.nightMeasures > 0 ? fixed(double(s.nightClear) / double(s.nightMeasures), 3)
                                 : std::string()) +
            ';' + std::to_string(s.clearDark) + ';' + optionalFixed(s.clearDarkMedian, 2) + ';' +
            optionalFixed(s.clearDarkMode, 2) + ';' + optionalFixed(s.clearDarkest, 2) + '\n';
    } else {
        // Five separators leave the six clear fields empty, as many fields as the branch above
        // writes.
        line += ";;;;;\n";
    }
    return line;
}

} // namespace kyrane
