/*
 * Plays the device's side of a serial protocol in memory, with no line of its own. Received bytes
 * go through receive(), which cuts them into commands; handle() changes the state and returns an
 * Answer that the caller carries out. A stream starts in two steps: handle() only asks for it,
 * then the caller passes the clock to startMonitoring() and draws frames with nextFrame(). A
 * download is cut by packet() from a shared, constant image, which is replaced and not edited, so
 * a holder of the old one is undisturbed. The generators keep end strings out of the data unless
 * an option asks for them.
 */
#include "photometer.h"

#include "monitoring.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <numbers>

namespace kyrane::emu {

namespace {

constexpr std::size_t MaxCommandLength = 64; // longer "$..." runs are noise, not commands

// Pads but does not cut: 7 at width 2 gives "07", while 123 at width 2 stays "123". Callers with
// fixed fields must limit the value first.
std::string zeroPad(std::uint64_t value, std::size_t width)
{
    std::string text = std::to_string(value);
    if (text.size() < width)
        text.insert(0, width - text.size(), '0');
    return text;
}

// Most significant byte first: 0x123456 is stored as 12 34 56. Bits above the 24th are dropped,
// and the three bytes must already exist in `s`.
void put24(std::string& s, std::size_t at, std::uint32_t v)
{
    s[at] = static_cast<char>((v >> 16) & 0xFF);
    s[at + 1] = static_cast<char>((v >> 8) & 0xFF);
    s[at + 2] = static_cast<char>(v & 0xFF);
}

// Overwrites in place and does not lengthen `s`, so the text must fit between `at` and the end.
void putText(std::string& s, std::size_t at, const std::string& text)
{
    std::copy(text.begin(), text.end(), s.begin() + static_cast<std::ptrdiff_t>(at));
}

bool allDigits(std::string_view text)
{
    return std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Checks nothing: the caller must have tested the text with allDigits(). The longest field passed
// is 5 digits, far from overflowing an int.
int number(std::string_view digits)
{
    int n = 0;
    for (char c : digits)
        n = n * 10 + (c - '0');
    return n;
}

// The 19 characters "YYMMDD@hhmmss;ddddd" shared by the configuration frame and the reply.
std::string sequenceFields(const SequenceSettings& s)
{
    // The upper limit is 99:59:59, which keeps the hours to two digits. Together with the other
    // clamps it holds the result at 19 characters: 2017-05-12 at 75,800 s for 600 s gives
    // "170512@210320;00600".
    const int start = std::clamp(s.startSecondsOfDay, 0, 99 * 3600 + 59 * 60 + 59);
    // The double remainder keeps a negative year in 0 to 99 too: -1 gives 99, 2017 gives 17.
    return zeroPad(static_cast<unsigned>(((s.year % 100) + 100) % 100), 2) +
        zeroPad(static_cast<unsigned>(std::clamp(s.month, 0, 99)), 2) +
        zeroPad(static_cast<unsigned>(std::clamp(s.day, 0, 99)), 2) + "@" +
        zeroPad(static_cast<unsigned>(start / 3600), 2) +
        zeroPad(static_cast<unsigned>(start / 60 % 60), 2) +
        zeroPad(static_cast<unsigned>(start % 60), 2) + ";" +
        zeroPad(static_cast<unsigned>(std::clamp(s.durationSeconds, 0, 99999)), 5);
}

} // namespace

bool holdsEndRun(std::uint32_t v)
{
    // Testing one field at a time is enough for generated records: the bytes at offsets 0 and 4
    // are zero, so no run can cross from one field into the next.
    const unsigned b2 = (v >> 16) & 0xFF, b1 = (v >> 8) & 0xFF, b0 = v & 0xFF;
    return (b2 == 0xFC && b1 == 0xFD) || (b1 == 0xFC && b0 == 0xFD) ||
        (b2 == 0x9A && b1 == 0x9B && b0 == 0x9C);
}

std::string headerIdentity(const std::string& identity)
{
    // Cutting to 7 characters first keeps `7 - id.size()` on the next line from wrapping.
    std::string id = identity.size() > 7 ? identity.substr(identity.size() - 7) : identity;
    id.insert(0, 7 - id.size(), '0');
    return id;
}

std::string sequenceHeader(const std::string& identity, int year, int month, int day,
    int startSecondOfDay, const std::string& latitude, const std::string& longitude)
{
    // Bytes not written below stay zero. That includes each offset divisible by 8, the first byte
    // of every 8-byte record, which is why the digits of the position are split at 40 and 48.
    // `latitude` needs 9 characters and `longitude` 10; shorter text breaks the substr and index
    // calls.
    std::string header(HeaderRecordSize, '\0');
    put24(header, 1, HeaderMarker);
    putText(header, 9, identity.substr(0, 7));
    putText(header, 17, zeroPad(static_cast<unsigned>(year % 100), 2));
    putText(header, 19, zeroPad(static_cast<unsigned>(month), 2));
    putText(header, 21, zeroPad(static_cast<unsigned>(day), 2));
    putText(header, 25, zeroPad(static_cast<unsigned>(startSecondOfDay / 3600), 2));
    putText(header, 27, zeroPad(static_cast<unsigned>(startSecondOfDay / 60 % 60), 2));
    putText(header, 29, zeroPad(static_cast<unsigned>(startSecondOfDay % 60), 2));
    // Latitude dd mm.ddddd, the decimals split 3 + 2 around offset 40.
    putText(header, 33, latitude.substr(0, 7));
    putText(header, 41, latitude.substr(7, 2));
    // Longitude ddd m m.ddddd, the minute digits split around offset 48.
    putText(header, 44, longitude.substr(0, 3));
    header[47] = longitude[3];
    header[49] = longitude[4];
    putText(header, 50, longitude.substr(5, 5));
    return header;
}

std::string measureRecord(std::uint32_t stamp, std::uint32_t value)
{
    std::string record(MeasureRecordSize, '\0');
    put24(record, 1, stamp);
    put24(record, 5, value);
    return record;
}

void putEndBytesAsData(std::string& image)
{
    // Measure records only (a header record carries BB BB BB in its first field).
    const auto measure = [&image](std::size_t record) {
        const std::size_t at = record * MeasureRecordSize;
        // The size test comes first, so an image too short for this record is skipped before
        // compare() is given a position beyond its end.
        return at + MeasureRecordSize <= image.size() &&
            image.compare(at + 1, 3, "\xBB\xBB\xBB") != 0;
    };
    const auto put = [&image](std::size_t at, std::string_view bytes) {
        // As many bytes go out as come in, so the image keeps its size and its record offsets.
        image.replace(at, bytes.size(), bytes);
    };
    // Packets hold 100 records of 8 bytes. Record 20 takes the run at bytes 165 to 167, and record
    // 99 at 797 to 799, the last three of the first packet.
    const std::size_t records = image.size() / MeasureRecordSize;
    // A light value of 10,132,380 (9A 9B 9C) inside the first packet.
    if (measure(20))
        put(20 * MeasureRecordSize + 5, EndDownload);
    // A packet whose data ends with 9A 9B 9C: its end string follows at once.
    if (measure(99))
        put(99 * MeasureRecordSize + 5, EndDownload);
    // Across two records: 9A 9B in one value, 9C in the next record's first byte.
    if (measure(150) && measure(151)) {
        // Bytes 1206 and 1207 end record 150, and byte 1208 opens record 151, so the run is joined
        // only when the records are read as one stream.
        put(150 * MeasureRecordSize + 6, "\x9A\x9B");
        put(151 * MeasureRecordSize, "\x9C");
    }
    // And in the last record of the memory.
    if (records > 0 && measure(records - 1))
        put((records - 1) * MeasureRecordSize + 5, EndDownload);
}

std::string generateMemory(
    int sequences, int measuresPerSequence, std::uint32_t seed, const std::string& identity)
{
    sequences = std::max(0, sequences);
    measuresPerSequence = std::max(0, measuresPerSequence);
    const std::size_t headerRecords = HeaderRecordSize / MeasureRecordSize;
    const std::size_t records = static_cast<std::size_t>(sequences) *
        (headerRecords + static_cast<std::size_t>(measuresPerSequence));
    // Rounded up to whole packets. The defaults give 3 x (7 + 993) = 3000 records, exactly 30
    // packets; 2 sequences of 100 measures give 214 records, so 3 packets and 86 extra measures.
    const std::size_t wholePackets = (records + RecordsPerPacket - 1) / RecordsPerPacket;
    const std::size_t extra = wholePackets * RecordsPerPacket - records;

    std::mt19937 rng(seed);
    // All draws share one generator, so adding, removing or moving one changes everything
    // generated after it.
    auto uniform = [&rng](
                       int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
    std::normal_distribution<double> gauss(0.0, 1.0);
    const std::string id = headerIdentity(identity);

    std::string image;
    image.reserve(wholePackets * PacketBytes);
    std::chrono::sys_days day = std::chrono::year { 2017 } / 5 / 12;
    for (int s = 0; s < sequences; ++s) {
        // At least one day is added each time, so the sequences have rising, distinct dates.
        day += std::chrono::days { uniform(1, 3) };
        const std::chrono::year_month_day ymd { day };
        const int start = uniform(20 * 3600, 23 * 3600 - 1); // evening start, seconds of day

        // Drawn in this order so that a seed makes the memory it always made.
        const std::string latDecimals = zeroPad(static_cast<unsigned>(uniform(0, 99999)), 5);
        // Each draw has its own statement because C++ does not fix the order in which the operands
        // of + are evaluated.
        const std::string latDegrees = zeroPad(static_cast<unsigned>(uniform(42, 48)), 2);
        const std::string latMinutes = zeroPad(static_cast<unsigned>(uniform(0, 59)), 2);
        const std::string lonMinutes = zeroPad(static_cast<unsigned>(uniform(0, 59)), 2);
        const std::string lonDegrees = zeroPad(static_cast<unsigned>(uniform(0, 7)), 3);
        const std::string lonDecimals = zeroPad(static_cast<unsigned>(uniform(0, 99999)), 5);
        const std::string header = sequenceHeader(id, static_cast<int>(ymd.year()),
            static_cast<int>(static_cast<unsigned>(ymd.month())),
            static_cast<int>(static_cast<unsigned>(ymd.day())), start,
            latDegrees + latMinutes + latDecimals, lonDegrees + lonMinutes + lonDecimals);
        image += header;

        const std::size_t measures =
            static_cast<std::size_t>(measuresPerSequence) + (s == sequences - 1 ? extra : 0);
        std::uint32_t stamp = static_cast<std::uint32_t>(start) * 100; // hundredths of a second
        // Night-sky counts: a level that drifts slowly, with a little noise on each measure.
        double level = uniform(20000, 400000);
        const double mean = level;
        std::string record(MeasureRecordSize, '\0');
        for (std::size_t m = 0; m < measures; ++m) {
            // A stamp equal to the header marker would make a measure look like a header. Stepping
            // forward keeps the stamps rising: one ending in FC FD moves on to FC FE.
            while (stamp == HeaderMarker || holdsEndRun(stamp))
                stamp = (stamp + 1) & MaxRawValue;
            // The level is pulled back by 0.1% of its distance from the mean, plus a random step
            // of 0.2% of the mean. For a mean of 100,000, a level of 110,000 is pulled by 10 and
            // the step has a deviation of 200.
            level += 0.001 * (mean - level) + 0.002 * mean * gauss(rng);
            const double noisy = level * (1.0 + 0.01 * gauss(rng));
            // Clamped before the cast, since converting a double outside the range of the integer
            // type is undefined.
            auto value = static_cast<std::uint32_t>(std::clamp(noisy, 0.0, double(MaxRawValue)));
            while (holdsEndRun(value))
                value = value == 0 ? 1 : value - 1;
            put24(record, 1, stamp);
            put24(record, 5, value);
            image += record;
            stamp = (stamp + 1) & MaxRawValue;
        }
    }
    return image;
}

Photometer::Photometer(EmulatorOptions options)
    : m_opt(std::move(options))
    , m_stored(m_opt.stored)
    , m_storedFields(sequenceFields(m_opt.stored))
    , m_identity(m_opt.identity)
    , m_garbling(m_opt.garble)
    , m_rng(m_opt.seed)
{
    std::string image;
    // With a memory file or a season the image stays empty here until loadMemory() brings one.
    if (m_opt.memoryFile.empty() && m_opt.nights <= 0) {
        image = generateMemory(
            m_opt.sequences, m_opt.measuresPerSequence, m_opt.seed, headerIdentity(m_opt.identity));
        if (m_opt.endBytesInPackets)
            putEndBytesAsData(image);
    }
    m_memory = std::make_shared<const std::string>(std::move(image));
}

void Photometer::loadMemory(std::string image)
{
    // Sent as it is: the last packet holds what is left after whole packets.
    if (m_opt.endBytesInPackets)
        putEndBytesAsData(image);
    m_memory = std::make_shared<const std::string>(std::move(image));
}

std::vector<std::string> Photometer::receive(std::string_view bytes)
{
    // The unfinished command stays in m_command between calls, so "$D" and then "%" in the next
    // read still give "$D%". In "$P$E%" the second "$" drops the first start and only "$E%" comes
    // out.
    std::vector<std::string> complete;
    for (const char c : bytes) {
        if (c == '$') {
            m_command.assign(1, c); // a new "$" restarts: whatever came before was noise
        } else if (!m_command.empty()) {
            m_command += c;
            if (c == '%') {
                complete.push_back(std::move(m_command));
                // A moved-from string has no specified content; clearing it restores "empty means
                // waiting for a $".
                m_command.clear();
            } else if (m_command.size() > MaxCommandLength) {
                m_command.clear();
            }
        }
        // Bytes outside "$...%" (the CR LF after a configuration frame, noise) are skipped.
    }
    return complete;
}

Answer Photometer::handle(const std::string& cmd)
{
    static const std::string identityWrite = "$I1704-";
    Answer answer;
    if (cmd == CmdConnect) {
        m_monitoring = false;
        answer.quiesce = true;
        answer.reply = reply(std::string(CmdConnect));
    } else if (cmd == CmdIdentityQuery) {
        answer.reply = reply(identityWrite + m_identity + "%");
    } else if (cmd.starts_with(identityWrite)) {
        // Takes off the 7-character prefix and the closing "%": "$I1704-0042%" leaves "0042". The
        // exact query is compared earlier, so it is not stored as an identity. A write gets no
        // reply.
        m_identity = cmd.substr(identityWrite.size(), cmd.size() - identityWrite.size() - 1);
    } else if (cmd == CmdParametersQuery) {
        const std::uint64_t records = m_opt.reportedRecords >= 0
            ? static_cast<std::uint64_t>(m_opt.reportedRecords)
            : m_memory->size() / MeasureRecordSize;
        std::string count = zeroPad(records, 7);
        // The count has at least 7 characters, so index 3 exists: "0003000" goes out as "000O000".
        if (m_opt.garbleRecordCount)
            count[3] = 'O';
        answer.reply = reply("$P" + m_storedFields + ";" + count + "%");
    } else if (cmd.size() == 22 && cmd.starts_with("$P") && cmd[8] == '@' && cmd[15] == ';') {
        // The length of 22 is "$P", 19 characters and "%", as in "$P170512@210320;00600%". Only
        // digits and separators are checked, so a month of 13 is accepted; a frame with other
        // characters changes nothing.
        const std::string_view f = std::string_view(cmd).substr(2, 19); // YYMMDD@hhmmss;ddddd
        if (allDigits(f.substr(0, 6)) && allDigits(f.substr(7, 6)) && allDigits(f.substr(14, 5))) {
            // The text is kept beside the numbers so that the parameters reply returns exactly
            // what was written.
            m_storedFields = std::string(f);
            m_stored.year = 2000 + number(f.substr(0, 2));
            m_stored.month = number(f.substr(2, 2));
            m_stored.day = number(f.substr(4, 2));
            m_stored.startSecondsOfDay = number(f.substr(7, 2)) * 3600 +
                number(f.substr(9, 2)) * 60 + number(f.substr(11, 2));
            m_stored.durationSeconds = number(f.substr(14, 5));
        }
    } else if (cmd == CmdStartMonitoring) {
        // A start during a running stream asks for nothing, so its stamp and frame count go on.
        // The flag itself is set later, in startMonitoring().
        answer.startMonitoring = !m_monitoring;
    } else if (cmd == CmdStopMonitoring || cmd == CmdQuit) {
        m_monitoring = false;
        answer.quiesce = true;
    } else if (cmd == CmdDownload) {
        m_monitoring = false; // a photometer sending its memory is not measuring
        answer.download = true;
    } else if (cmd == CmdErase) {
        if (m_opt.eraseReply == EraseAcknowledgement && !m_opt.eraseKeepsMemory)
            m_memory = std::make_shared<const std::string>(); // a running download keeps its copy
        answer.reply = reply(m_opt.eraseReply + "%");
    }
    // An unknown command falls through to here with an empty Answer: nothing is sent or changed.
    return answer;
}

void Photometer::startMonitoring(std::uint32_t stamp)
{
    m_monitoring = true;
    m_frames = 0;
    m_stamp = stamp & MaxRawValue;
}

std::string Photometer::nextFrame()
{
    const double rate = m_opt.monitoringRate;
    // Hundredths of a second per frame, at least 1 so that the stamp moves: 50 frames per second
    // give 2, 30 give 3, and 1000 would give 0.1 but are held at 1.
    const std::uint32_t step =
        rate > 0 ? static_cast<std::uint32_t>(std::max(1.0, std::round(100.0 / rate))) : 1;
    m_stamp = (m_stamp + step) & MaxRawValue;
    while (holdsEndRun(m_stamp))
        m_stamp = (m_stamp + 1) & MaxRawValue;
    // A light that swings slowly over a few thousand frames, with a little noise.
    const double t = static_cast<double>(m_frames);
    // Swings between about 1 and 7 million over 3000 frames, one minute at 50 per second. It
    // follows the frame number, so skipFramesTo() moves it along the curve.
    const double light =
        4.0e6 + 3.0e6 * std::sin(t * 2.0 * std::numbers::pi / 3000.0) + 5000.0 * m_noise(m_rng);
    auto value = static_cast<std::uint32_t>(std::clamp(light, 0.0, double(MaxRawValue)));
    if (m_opt.steadyLight >= 0)
        value = static_cast<std::uint32_t>(std::min<std::int64_t>(m_opt.steadyLight, MaxRawValue));
    // Applies to a steady light too: 10,132,380 goes out as 10,132,379.
    while (holdsEndRun(value))
        value = value == 0 ? 1 : value - 1;
    // Must come after the loop above, which would take these runs out again. From 0x123456, case 1
    // gives FC FD 56 and case 2 gives 12 FC FD; frames 0, 4, 8 and so on keep their value.
    if (m_opt.endBytesInStream) {
        // FC FD as data: at the start of the value, at its end (the frame's end string follows
        // at once), or 9A 9B 9C, which means nothing in this stream.
        switch (m_frames % 4) {
        case 1:
            value = 0xFCFD00 | (value & 0xFF);
            break;
        case 2:
            value = (value & 0xFF0000) | 0xFCFD;
            break;
        case 3:
            value = 0x9A9B9C;
            break;
        default:
            break;
        }
    }
    std::string frame(MeasureRecordSize, '\0');
    put24(frame, 1, m_stamp);
    put24(frame, 5, value);
    ++m_frames;
    return frame + EndMonitoring;
}

std::string Photometer::packet(const std::string& image, std::size_t offset)
{
    // substr() shortens the last piece: an image of 1000 bytes gives 800 bytes at offset 0 and 200
    // at offset 800. An offset beyond the image throws.
    std::string bytes = image.substr(offset, PacketBytes);
    bytes += EndDownload;
    return bytes;
}

std::string Photometer::erasedPacket()
{
    return std::string(PacketBytes, '\xFF') + EndDownload;
}

std::string Photometer::reply(std::string text)
{
    // The flag is read once per reply, so a change from another thread cannot leave a reply half
    // garbled.
    if (m_garbling) {
        // Line noise over the whole reply, its end included. "#" never appears, so no noise
        // passes for a connection reply.
        std::uniform_int_distribution<int> printable(0x21, 0x7D);
        for (char& c : text) {
            int v;
            do
                v = printable(m_rng);
            while (v == '#');
            c = static_cast<char>(v);
        }
    }
    // Returns before m_lastReply is set, so lastReply() does not show a reply that was not sent.
    if (m_opt.silent)
        return {}; // a silent photometer answers nothing at all
    m_lastReply = text;
    return text;
}

} // namespace kyrane::emu
