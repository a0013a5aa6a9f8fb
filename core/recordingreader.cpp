#include "recordingreader.h"

namespace kyrane {

std::string_view headerFieldValue(std::string_view line)
{
    const auto colon = line.find(':');
    if (colon == std::string_view::npos)
        return {};
    line.remove_prefix(colon + 1);
    while (!line.empty() && line.front() == ' ')
        line.remove_prefix(1);
    while (!line.empty() && line.back() == ' ')
        line.remove_suffix(1);
    return line;
}

RecordingReader::Line RecordingReader::read(std::string_view text)
{
    // Every line is told apart, cut and read by the CSV reader's own rules, so that a recording
    // sent line by line gives the samples of the same file read whole.
    if (m_firstLine && text.starts_with(CsvByteOrderMark))
        text.remove_prefix(CsvByteOrderMark.size());
    m_firstLine = false;
    if (!text.empty() && text.back() == '\r')
        text.remove_suffix(1);
    if (m_headerLine < 5) {
        // The four lines after the Id line are the header's, whatever they hold.
        RecordingHeader& h = m_headers.back();
        std::string* fields[] = { &h.date, &h.time, &h.latitude, &h.longitude };
        *fields[m_headerLine++ - 1] = std::string(headerFieldValue(csvHeaderText(text)));
        return Line::Header;
    }
    if (isCsvBlankLine(text))
        return Line::Blank;
    if (isCsvHeaderStart(text)) {
        // An Id line opens a header block of five lines: Id, Date, Time, Latitude, Longitude.
        m_headers.emplace_back();
        m_headers.back().id = std::string(headerFieldValue(csvHeaderText(text)));
        m_headerLine = 1;
        m_index = 0;
        m_times.reset();
        return Line::Header;
    }
    std::uint32_t stamp = 0, value = 0;
    if (!readCsvMeasure(text, stamp, value)) {
        m_error = "no \"timestamp;value\"";
        return Line::Error;
    }
    if (m_headers.empty()) {
        m_error = "measures before any header: no date to place them on";
        return Line::Error;
    }
    if (!m_times) {
        const RecordingHeader& h = m_headers.back();
        m_times.emplace("Date : " + h.date, "Time : " + h.time);
    }
    if (!m_times->dated()) {
        m_error = "sequence " + std::to_string(m_headers.size()) +
            " has no date: its measures cannot be placed in time";
        return Line::Error;
    }
    if (!m_times->next(stamp, value, m_sample.utcMs))
        return Line::Untimed;
    m_sample.raw = value;
    m_sample.sequence = m_headers.size();
    m_sample.index = m_index++;
    return Line::Sample;
}

} // namespace kyrane
