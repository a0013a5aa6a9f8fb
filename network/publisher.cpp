/*
 * Sends recordings and nights to an MQTT broker in batches, and moves a file's stored offset only
 * when the archive reports that it holds them. A file is opened at its offset, then pump() draws
 * batches through sendNext() in file order while the limits on messages in flight and on
 * unconfirmed work allow. A broker acknowledgement only makes room for more; an archive report,
 * taken by received(), lets confirm() advance the offset, which is written beside the file shortly
 * after. A lost connection or a long silence reopens the feed at that offset, so a batch can go
 * out more than once. A file leaves the list when it has failed, or was read whole and confirmed.
 */
#include "publisher.h"

#include "conversion.h"
#include "filewriter.h"
#include "identity.h"
#include "mqttclient.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <algorithm>
#include <charconv>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>

namespace kyrane {

namespace {

// Paths are held as bytes in the file system's encoding, which the standard streams take as they
// are; pathOf() turns them back for the signals.
std::string bytesOf(const QString& path)
{
    return QFile::encodeName(path).toStdString();
}

QString pathOf(const std::string& path)
{
    return QFile::decodeName(QByteArray::fromStdString(path));
}

// An empty string is not digits, so a name with nothing where a number belongs is refused.
bool allDigits(std::string_view s)
{
    return !s.empty() &&
        std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

} // namespace

std::string ackedPath(const std::string& file)
{
    return file + ".acked";
}

// Without an offset file this succeeds with 0 bytes: the file goes whole. When `text` is given,
// the offset and `size` count bytes of that converted text, not of the file on disk. An offset
// that cannot be used is an error and is not replaced by 0, so that nothing is silently sent
// again.
bool readAcked(const std::string& file, std::uint64_t size, const std::string* text,
    std::uint64_t& bytes, std::string& error)
{
    bytes = 0;
    const std::string path = ackedPath(file);
    std::error_code ec;
    // The error_code form does not throw. A status that cannot be had is neither not_found nor
    // regular, so it ends in the refusal below.
    const auto status = std::filesystem::status(path, ec);
    if (status.type() == std::filesystem::file_type::not_found)
        return true;
    if (status.type() != std::filesystem::file_type::regular) {
        error = path + " is not a regular file: remove it to send the file whole";
        return false;
    }
    std::ifstream in(path, std::ios::binary);
    std::string line;
    bool found = false;
    while (!found && std::getline(in, line))
        if (line.starts_with("bytes=")) {
            // The number must fill the rest of the line: "bytes=120" is accepted, "bytes=120x" is
            // passed over and the search goes on.
            const auto r = std::from_chars(line.data() + 6, line.data() + line.size(), bytes, 10);
            found = r.ec == std::errc() && r.ptr == line.data() + line.size();
        }
    if (!found) {
        error = path + " holds no offset (\"bytes=N\"): remove it to send the file whole";
        return false;
    }
    // Zero has no byte before it, and bytes - 1 would wrap around below.
    if (bytes == 0)
        return true;
    if (bytes > size) {
        error = path + ": offset " + std::to_string(bytes) + " is past the end of the file (" +
            std::to_string(size) + " bytes): remove it to send the file whole";
        return false;
    }
    // A stored offset always ends a line: anything else is another file's offset, or damage.
    char before = 0;
    // In "a\nb\n", offset 2 follows a newline and is accepted, while offset 3 follows 'b' and is
    // refused. If the byte cannot be read, `before` stays 0 and the offset is refused too.
    if (text) {
        before = (*text)[bytes - 1];
    } else {
        std::ifstream data(file, std::ios::binary);
        data.seekg(std::streamoff(bytes - 1));
        data.get(before);
    }
    if (before != '\n') {
        error = path + ": offset " + std::to_string(bytes) +
            " does not fall at the start of a line: remove it to send the file whole";
        return false;
    }
    return true;
}

// Only the shape is checked, not that the digits make a real date. The shortest name has 21
// characters: 16 up to the identity, one for it and 4 for ".csv". The identity cannot hold an
// underscore, since what follows one must be digits: "20240101_220000_0042_2.csv" passes,
// "20240101_220000_a_b.csv" does not.
bool isRecordingName(std::string_view name)
{
    // YYYYMMDD_HHMMSS_<identity>[_N].csv, as LiveRecorder names them.
    if (!name.ends_with(".csv") || name.size() < 21)
        return false;
    name.remove_suffix(4);
    if (!allDigits(name.substr(0, 8)) || name[8] != '_' || !allDigits(name.substr(9, 6)) ||
        name[15] != '_')
        return false;
    std::string_view rest = name.substr(16);
    const auto underscore = rest.find('_');
    if (underscore != std::string_view::npos) {
        if (!allDigits(rest.substr(underscore + 1)))
            return false;
        rest = rest.substr(0, underscore);
    }
    // A name such as "20240101_220000__2.csv" gets this far with an empty identity.
    return !rest.empty();
}

// Must run before the connection is opened, because MQTT hands the will to the broker in the
// connect request.
void setOfflineWill(MqttOptions& options, const std::string& identity)
{
    options.willTopic = stationTopic(identity, "status");
    // The broker sends it when the connection dies; "since" is when it was made.
    options.willPayload = statusPayload(false, QDateTime::currentMSecsSinceEpoch());
    options.willRetain = true;
}

Publisher::Publisher(MqttClient* client, QObject* parent)
    : QObject(parent)
    , m_client(client)
{
    connect(m_client, &MqttClient::connected, this, &Publisher::connected);
    connect(m_client, &MqttClient::disconnected, this, &Publisher::disconnected);
    connect(m_client, &MqttClient::published, this, &Publisher::published);
    connect(m_client, &MqttClient::publishRefused, this, &Publisher::refused);
    connect(m_client, &MqttClient::received, this, &Publisher::received);
    m_poll.setInterval(PollMs);
    connect(&m_poll, &QTimer::timeout, this, [this] {
        // Resending comes first, so that a file rewound on this tick is read again by the pump()
        // that follows.
        checkResend();
        pump();
    });
    m_poll.start();
    // Offsets are written a little after the acknowledgements that moved them, not once each:
    // a backlog is acknowledged dozens of batches a second.
    m_saveOffsets.setSingleShot(true);
    m_saveOffsets.setInterval(200);
    connect(&m_saveOffsets, &QTimer::timeout, this, &Publisher::saveOffsets);
}

Publisher::~Publisher()
{
    // Writes what the timer has not yet written; otherwise those batches would be sent again at
    // the next start.
    saveOffsets();
}

// Returns false after emitting failed(), and true for a path already listed. Paths are compared
// absolute and cleaned, so two spellings of one path give one entry.
bool Publisher::add(const QString& path, bool growing)
{
    const std::string bytes = bytesOf(QDir::cleanPath(QDir(path).absolutePath()));
    for (const auto& f : m_files)
        if (f->path == bytes) {
            // A repeated add can only switch growth on; endOfGrowth() switches it off.
            f->growing = f->growing || growing;
            return true;
        }
    auto f = std::make_unique<File>();
    f->path = bytes;
    f->name = bytesOf(QFileInfo(path).fileName());
    f->growing = growing;
    if (f->name.ends_with(".csv")) {
        f->readings = isRecordingName(f->name);
    } else {
        // A raw memory image: its CSV text, made here as the converter makes it.
        std::ifstream in(f->path, std::ios::binary);
        std::ostringstream raw;
        raw << in.rdbuf();
        if (!in) {
            emit failed(path, QStringLiteral("Cannot read %1").arg(path));
            return false;
        }
        f->converted = std::make_unique<std::string>();
        const ConversionResult c = convertRawToCsv(raw.str(), *f->converted);
        // A conversion that stops part way is still sent with the lines it made; an error is fatal
        // only when there are none.
        if (!c.ok() && c.lines == 0) {
            emit failed(path, QString::fromStdString(c.error));
            return false;
        }
    }
    // The offset of a converted image counts bytes of its CSV text, so the size must be that of
    // the text and not of the image.
    const std::uint64_t size =
        f->converted ? f->converted->size() : std::uint64_t(QFileInfo(path).size());
    std::string error;
    if (!readAcked(f->path, size, f->converted.get(), f->acked, error)) {
        emit failed(path, QString::fromStdString(error));
        return false;
    }
    if (!openFeed(*f)) {
        emit failed(path, QString::fromStdString(f->feed->error()));
        return false;
    }
    m_files.push_back(std::move(f));
    // Queued, so that nothing is sent, and no signal of pump() arrives, before add() has returned.
    QMetaObject::invokeMethod(this, &Publisher::pump, Qt::QueuedConnection);
    return true;
}

// CSV files come first in name order, then the raw images that have no CSV beside them, so that a
// night is not sent in both forms. The result counts the files add() accepted, those already
// listed included.
int Publisher::addFolder(const QString& folder, bool recordingsOnly)
{
    QDir dir(folder);
    const QStringList csv =
        dir.entryList({ QStringLiteral("*.csv") }, QDir::Files | QDir::Readable, QDir::Name);
    QStringList chosen;
    for (const QString& name : csv)
        if (!recordingsOnly || isRecordingName(bytesOf(name)))
            chosen << dir.filePath(name);
    if (!recordingsOnly)
        for (const QString& name :
            dir.entryList({ QStringLiteral("*.dat") }, QDir::Files | QDir::Readable, QDir::Name))
            if (!QFile::exists(pathOf(csvPathFor(bytesOf(dir.filePath(name))))))
                chosen << dir.filePath(name);
    int added = 0;
    for (const QString& path : chosen)
        added += add(path) ? 1 : 0;
    return added;
}

// Files added after a growing one wait for this call, since pump() does not step past a file that
// may still grow.
void Publisher::endOfGrowth(const QString& path)
{
    const std::string bytes = bytesOf(QDir::cleanPath(QDir(path).absolutePath()));
    for (const auto& f : m_files)
        if (f->path == bytes && f->growing) {
            f->growing = false;
            f->feed->setComplete();
        }
    QMetaObject::invokeMethod(this, &Publisher::pump, Qt::QueuedConnection);
}

// Starts a new feed at the acknowledged offset. It stays in place when opening fails, because
// callers take the message from its error(). A new feed knows nothing of the previous one, so a
// file that no longer grows is marked complete again.
bool Publisher::openFeed(File& f)
{
    f.feed = std::make_unique<RecordingFeed>();
    f.sentSamples = 0;
    if (!f.feed->open(f.path, f.acked, f.converted.get()))
        return false;
    if (!f.growing)
        f.feed->setComplete();
    return true;
}

void Publisher::connected()
{
    // Registrations and subscriptions are made afresh on each connection, so the set of identities
    // already done starts empty.
    m_registered.clear();
    m_control.clear();
    if (!m_statusIdentity.empty()) {
        registerIdentity(m_statusIdentity);
        const std::string topic = stationTopic(m_statusIdentity, "status");
        // Retained, so it replaces the offline status that the will may have left on the topic.
        m_control[m_client->publish(
            topic, statusPayload(true, QDateTime::currentMSecsSinceEpoch()), 1, true)] = topic;
    }
    pump();
}

void Publisher::disconnected()
{
    // What was in flight may or may not have reached the broker: everything after each file's
    // acknowledged offset goes again on the next connection.
    m_inFlight.clear();
    // By now no in-flight entry points to a file, which both rewind() and the removal in
    // retireFinished() rely on.
    m_registered.clear();
    for (auto& f : m_files)
        if (!f->failed)
            rewind(*f);
    saveOffsets();
    retireFinished();
}

// To be called before an orderly disconnect: the broker discards the will in that case, so the
// offline status has to be published. Does nothing without a connection.
void Publisher::goOffline()
{
    if (!m_statusIdentity.empty() && m_client->isConnected())
        m_client->publish(stationTopic(m_statusIdentity, "status"),
            statusPayload(false, QDateTime::currentMSecsSinceEpoch()), 1, true);
}

// Runs once per identity and connection: the insertion into the set is the test. Without a
// registration callback the payload carries defaults and the identity.
void Publisher::registerIdentity(const std::string& identity)
{
    if (!m_registered.insert(identity).second)
        return;
    // What the archive holds of this identity: retained, it comes now and after every commit.
    m_client->subscribe(stationTopic(identity, "stored"), 1);
    Registration r = m_registration ? m_registration(identity) : Registration {};
    r.identity = identity;
    // The name falls back on the site, then on the identity: with both empty, "0042" is announced
    // as "0042".
    if (r.name.empty())
        r.name = r.site.empty() ? identity : r.site;
    const std::string topic = stationTopic(identity, "register");
    m_control[m_client->publish(topic, registrationPayload(r), 1, true)] = topic;
}

void Publisher::pump()
{
    if (!m_client->isConnected() || m_stopped)
        return;
    // The limits are tested before each batch, so the sample total can pass its maximum by up to
    // one batch. The index stays put after a success, to ask the same file again, and moves on
    // only past a file that failed or was read whole, even if its batches are still unconfirmed.
    for (std::size_t i = 0; i < m_files.size() && int(m_inFlight.size()) < Window &&
         m_unconfirmed < MaxUnconfirmed && m_unconfirmedSamples < MaxUnconfirmedSamples;) {
        File& f = *m_files[i];
        if (!f.failed && sendNext(f))
            continue;
        // Files go out in order: nothing of the next one before this one was read whole.
        if (f.failed || (!f.growing && f.feed->atEnd() && f.feed->pending() == 0))
            ++i;
        else
            break;
    }
    retireFinished();
}

// Returns true when a batch was dealt with and the file may have more; false when there is nothing
// to take now, the file was dropped or the client took no message.
bool Publisher::sendNext(File& f)
{
    // Reads ahead until a full batch is pending or the feed is at its end, which for a growing
    // file only means its end so far.
    while (f.feed->pending() < MaxSamples) {
        if (!f.feed->poll()) {
            drop(f, QString::fromStdString(f.feed->error()));
            return false;
        }
        if (f.feed->atEnd())
            break;
    }
    // A night goes in whole chunks, so that its last one says so; a recording as it comes.
    const RecordingFeed::Batch b = f.feed->take(
        MaxSamples, f.readings ? MaxSpanMs : std::numeric_limits<std::int64_t>::max(), !f.readings);
    // For a night this also covers samples that do not yet make a whole chunk.
    if (b.empty())
        return false;
    const RecordingFeed::Header& h = f.feed->header(b.sequence);
    const std::string identity = PhotometerIdentity(h.id).topic();
    if (identity.empty()) {
        drop(f,
            QStringLiteral("sequence %1 has no photometer identity (\"Id : %2\")")
                .arg(b.sequence)
                .arg(QString::fromStdString(h.id)));
        return false;
    }
    registerIdentity(identity);
    f.identity = identity;
    const std::uint64_t n = b.raw.size();
    // The range is half open, as in the archive's reports: 60 samples from index 120 give [120,
    // 180). A recording is numbered 1 there, whatever the feed calls its sequence.
    const File::Sent sent { f.readings ? 1 : b.sequence, b.first, b.first + n, b.endOffset, n };
    // Queued before publishing and in reading order, since confirm() works from the front. This
    // holds for a batch the archive already has as well: it waits behind earlier ones that are not
    // confirmed.
    f.unconfirmed.push_back(sent);
    ++m_unconfirmed;
    m_unconfirmedSamples += n;
    // The patience of checkResend() is counted from the oldest unconfirmed batch, so later batches
    // do not extend it.
    if (f.unconfirmed.size() == 1)
        f.progressMs = QDateTime::currentMSecsSinceEpoch();
    if (covered(f, sent)) { // the archive has it already: nothing to send
        confirm(f);
        return true;
    }
    SampleArrays samples { b.utcMs, b.raw, msasOf(identity, b.utcMs, b.raw) };
    const QByteArray payload = f.readings
        ? readingPayload({ identity, f.name, b.first, std::move(samples) })
        : nightPayload({ identity, f.name, b.sequence, b.first, b.closesSequence, h.id, h.date,
              h.time, h.latitude, h.longitude, std::move(samples) });
    const std::string topic = stationTopic(identity, f.readings ? "reading" : "night");
    const int mid = m_client->publish(topic, payload, 1, false);
    if (mid < 0)
        return false; // the connection is going: the batch goes again from the offset
    m_inFlight.push_back({ mid, &f, topic });
    f.sentSamples += n;
    return true;
}

// Gives one entry for each sample, or an empty vector when there is no zero point to use, which
// the payload writes as null.
std::vector<std::optional<double>> Publisher::msasOf(const std::string& identity,
    const std::vector<std::int64_t>& utcMs, const std::vector<std::uint32_t>& raw)
{
    if (!m_registration)
        return {};
    const Registration r = m_registration(identity);
    if (r.zeroPoints.empty())
        return {};
    ZeroPointClock zeroPoints(r.zeroPoints);
    std::vector<std::optional<double>> out;
    out.reserve(raw.size());
    bool any = false;
    // An instant of 12345 ms becomes 1234 hundredths. One of -1 ms becomes (-1 - 9) / 10 = -1,
    // where plain division would give 0.
    for (std::size_t i = 0; i < raw.size(); ++i) {
        // Hundredths rounded down, so that an instant before 1970 stays on its own day.
        const std::int64_t instant = utcMs[i] >= 0 ? utcMs[i] / 10 : (utcMs[i] - 9) / 10;
        const std::optional<double> zp = zeroPoints.at(instant);
        // A figure of 21.23456 is rounded through 21234.56 to 21.235; a sample without a zero
        // point or a brightness gets an empty entry.
        double msas = 0;
        // The wire carries figures to 0.001.
        out.push_back(zp && skyBrightness(*zp, raw[i], msas)
                ? std::optional<double>(std::round(msas * 1000.0) / 1000.0)
                : std::nullopt);
        // It is the zero point that counts, not the figure: a batch whose samples have one but
        // give no brightness keeps its empty entries.
        any = any || zp;
    }
    if (!any)
        out.clear();
    return out;
}

// Frees a place in the window and fills it at once. The file's offset does not move here.
void Publisher::published(int mid)
{
    // Flow control only: what the broker took is not yet the archive's.
    const auto it = std::find_if(
        m_inFlight.begin(), m_inFlight.end(), [mid](const InFlight& e) { return e.mid == mid; });
    if (it == m_inFlight.end()) {
        m_control.erase(mid); // a registration or a status
        return;
    }
    m_inFlight.erase(it);
    pump();
}

// One refusal stops all sending: pump() and checkResend() return early once m_stopped is set, and
// later refusals are not reported.
void Publisher::refused(int mid, const QString& reason)
{
    const auto it = std::find_if(
        m_inFlight.begin(), m_inFlight.end(), [mid](const InFlight& e) { return e.mid == mid; });
    if (m_stopped)
        return;
    m_stopped = true;
    const auto control = m_control.find(mid);
    // The topic is looked up among the batches, then among the registrations and statuses. The
    // identity is cut from it after the 10 characters of the prefix: "kyrane/v1/0042/night" gives
    // "0042".
    const std::string topic = it != m_inFlight.end() ? it->topic
        : control != m_control.end()                 ? control->second
                                                     : std::string("a message");
    // kyrane/v1/<identity>/<leaf>
    const std::string identity = topic.starts_with("kyrane/v1/")
        ? topic.substr(10, topic.find('/', 10) - 10) // npos - 10: the rest
        : std::string("?");
    const QString message =
        QStringLiteral("the broker refused %1 (identity %2): %3; nothing more is sent")
            .arg(QString::fromStdString(topic), QString::fromStdString(identity), reason);
    // Queued: this comes from inside the library, and a slot may stop the client.
    QMetaObject::invokeMethod(
        this, [this, message] { emit stopped(message); }, Qt::QueuedConnection);
}

void Publisher::received(const QString& topic, const QByteArray& payload)
{
    StoredReport report;
    if (readStoredReport(topic.toStdString(), payload, report))
        return; // not the archive's word
    // Each report replaces the ranges of the sequences it names and leaves the others. They are
    // kept even when no listed file matches, so that sendNext() can skip what the archive already
    // holds.
    for (const StoredPosition& p : report.files)
        m_stored[{ report.identity, p.file, p.sequence }] = p.ranges;
    for (auto& f : m_files)
        if (f->identity == report.identity)
            confirm(*f);
    // Confirmed batches no longer count towards the limits, so there may be room to send.
    pump();
}

// One range must hold the whole batch, which is enough because reported ranges are merged: [120,
// 180) is covered by [0, 200), but not by [0, 150) and [160, 200) together.
bool Publisher::covered(const File& f, const File::Sent& s) const
{
    const auto it = m_stored.find({ f.identity, f.name, s.sequence });
    if (it == m_stored.end())
        return false;
    return std::any_of(it->second.begin(), it->second.end(),
        [&s](const auto& r) { return r.first <= s.first && s.end <= r.second; });
}

// Only the front of the queue can be confirmed, because the offset claims everything before it.
// With [0, 60) missing and [60, 120) stored, nothing moves until the first is stored too.
void Publisher::confirm(File& f)
{
    bool moved = false;
    while (!f.unconfirmed.empty() && covered(f, f.unconfirmed.front())) {
        // A reference into the queue: all that is needed of it must be read before pop_front().
        const File::Sent& s = f.unconfirmed.front();
        f.acked = s.endOffset;
        f.ackedSamples += s.samples;
        f.offsetDirty = true;
        moved = true;
        m_unconfirmedSamples -= s.samples;
        --m_unconfirmed;
        f.unconfirmed.pop_front();
    }
    if (!moved)
        return;
    // Any progress restarts the wait and brings it back to its basic length.
    f.progressMs = QDateTime::currentMSecsSinceEpoch();
    f.resendMs = 0;
    emit acknowledged(pathOf(f.path), f.acked);
    // A running timer is not restarted, or a steady flow of confirmations would keep postponing
    // the write.
    if (!m_saveOffsets.isActive())
        m_saveOffsets.start();
}

void Publisher::checkResend()
{
    if (!m_client->isConnected() || m_stopped)
        return;
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    for (auto& file : m_files) {
        File& f = *file;
        // While the broker still owes an acknowledgement for this file, silence from the archive
        // proves nothing; it also means that no in-flight entry outlives the rewind.
        const bool waiting = std::any_of(
            m_inFlight.begin(), m_inFlight.end(), [&f](const InFlight& e) { return e.file == &f; });
        if (f.failed || f.unconfirmed.empty() || waiting)
            continue;
        const int patience = f.resendMs > 0 ? f.resendMs : m_resendMs;
        if (now - f.progressMs < patience)
            continue;
        // The broker took it all and the archive confirms nothing: the service is away, and its
        // broker may have dropped what exceeded its queue. Again from the stored offset.
        rewind(f);
        // The wait doubles with each resend that brings no confirmation: from 1000 ms it goes to
        // 2000, then 4000, up to the cap. The cap is never below m_resendMs, so a long basic wait
        // is not shortened.
        f.resendMs = std::min(patience * 2, std::max(MaxResendMs, m_resendMs));
        f.progressMs = now;
    }
}

// The queue is emptied first because the same samples will be queued again; left in, they would
// count twice. Callers make sure that nothing of the file is in flight.
void Publisher::rewind(File& f)
{
    forget(f);
    if (!openFeed(f))
        drop(f, QString::fromStdString(f.feed->error()));
}

// Takes the file's batches out of the shared totals before clearing them, so that the totals stay
// the sums over all the queues.
void Publisher::forget(File& f)
{
    for (const File::Sent& s : f.unconfirmed)
        m_unconfirmedSamples -= s.samples;
    m_unconfirmed -= f.unconfirmed.size();
    f.unconfirmed.clear();
}

// Gives, for each file that has not failed, its confirmed offset and the number of samples queued
// beyond it.
std::vector<Publisher::Waiting> Publisher::waiting() const
{
    std::vector<Waiting> out;
    for (const auto& f : m_files) {
        if (f->failed)
            continue;
        std::uint64_t sent = 0;
        for (const File::Sent& s : f->unconfirmed)
            sent += s.samples;
        out.push_back({ pathOf(f->path), f->acked, sent });
    }
    return out;
}

// Writes only offsets that moved, as the one line readAcked() looks for. The mark is cleared
// before writing, so a failed write is reported once and tried again when the offset next moves.
void Publisher::saveOffsets()
{
    for (auto& f : m_files) {
        if (!f->offsetDirty)
            continue;
        f->offsetDirty = false;
        const WriteResult w =
            writeFileWhole(ackedPath(f->path), "bytes=" + std::to_string(f->acked) + "\n");
        if (!w.ok())
            emit failed(pathOf(f->path), QString::fromStdString(w.error));
    }
}

// Only marks the file and reports it the first time. Removal is left to retireFinished(), so the
// references held by pump() and sendNext() stay valid.
void Publisher::drop(File& f, const QString& message)
{
    if (f.failed)
        return;
    f.failed = true;
    emit failed(pathOf(f.path), message);
}

void Publisher::retireFinished()
{
    bool retired = false;
    for (auto it = m_files.begin(); it != m_files.end();) {
        File& f = **it;
        const bool allRead = f.failed || (!f.growing && f.feed->atEnd() && f.feed->pending() == 0);
        // In-flight entries hold plain pointers to files, so even a failed file stays until its
        // last one is gone. Unconfirmed batches hold back only a file that has not failed.
        const bool waiting = (!f.failed && !f.unconfirmed.empty()) ||
            std::any_of(m_inFlight.begin(), m_inFlight.end(),
                [&f](const InFlight& e) { return e.file == &f; });
        // Without a connection only failed files are removed.
        if (!allRead || waiting || (!f.failed && !m_client->isConnected())) {
            ++it;
            continue;
        }
        // The offset goes to disk before the file is reported done. If that write fails, the file
        // counts as failed and fileDone() is not emitted.
        if (f.offsetDirty) {
            f.offsetDirty = false;
            const WriteResult w =
                writeFileWhole(ackedPath(f.path), "bytes=" + std::to_string(f.acked) + "\n");
            if (!w.ok()) {
                emit failed(pathOf(f.path), QString::fromStdString(w.error));
                f.failed = true;
            }
        }
        if (!f.failed)
            emit fileDone(pathOf(f.path), f.ackedSamples);
        // A failed file may still have batches queued; left in the totals, they would take up room
        // for good.
        forget(f);
        it = m_files.erase(it);
        retired = true;
    }
    // Emitted only by the call that removes the last file, not on every tick with an empty list.
    if (retired && m_files.empty())
        emit idle();
}

} // namespace kyrane
