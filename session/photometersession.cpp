#include "photometersession.h"

#include "filewriter.h"
#include "text.h"

#include <QDir>
#include <QFile>
#include <QLocale>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <utility>

namespace kyrane {

namespace {

QByteArray bytes(std::string_view text)
{
    return QByteArray(text.data(), static_cast<qsizetype>(text.size()));
}

std::string_view view(const QByteArray& frame)
{
    return { frame.constData(), static_cast<std::size_t>(frame.size()) };
}

const std::string NoEnd; // raw: every piece received is a frame

struct StateRow {
    const char* name;
    const std::string* end;
};

// The one table from state to name and end string, built from the enum: a state added without
// its row does not compile.
#pragma GCC diagnostic push
#pragma GCC diagnostic error "-Wswitch"
constexpr StateRow rowOf(SessionState state)
{
    switch (state) {
    case SessionState::Disconnected:
        return { "Disconnected", &EndReply };
    case SessionState::Opening:
        return { "Opening", &EndReply };
    case SessionState::AwaitingConnection:
        return { "AwaitingConnection", &EndReply };
    case SessionState::AwaitingIdentity:
        return { "AwaitingIdentity", &EndReply };
    case SessionState::AwaitingParameters:
        return { "AwaitingParameters", &EndReply };
    case SessionState::Ready:
        return { "Ready", &EndReply };
    case SessionState::Monitoring:
        return { "Monitoring", &EndMonitoring };
    case SessionState::Draining:
        return { "Draining", &NoEnd };
    case SessionState::DownloadCount:
        return { "DownloadCount", &EndReply };
    case SessionState::Downloading:
        return { "Downloading", &EndDownload };
    case SessionState::Erasing:
        return { "Erasing", &EndReply };
    }
    return { "?", &NoEnd }; // not a state: a value cast from outside the enum
}
#pragma GCC diagnostic pop

QString bytesText(qint64 n)
{
    return QLocale(QLocale::English).toString(n);
}

} // namespace

const std::string& endStringOf(SessionState state)
{
    return *rowOf(state).end;
}

const char* stateName(SessionState state)
{
    return rowOf(state).name;
}

QString describe(SessionError error)
{
    switch (error) {
    case SessionError::None:
        return {};
    case SessionError::NotConnected:
        return QStringLiteral("The photometer is not connected.");
    case SessionError::Connecting:
        return QStringLiteral("A connection attempt is under way.");
    case SessionError::AlreadyConnected:
        return QStringLiteral("The photometer is already connected.");
    case SessionError::MonitoringRunning:
        return QStringLiteral("Monitoring is running: stop it first.");
    case SessionError::StoppingMonitoring:
        return QStringLiteral("Monitoring is being stopped.");
    case SessionError::DownloadRunning:
        return QStringLiteral("A download is running.");
    case SessionError::EraseRunning:
        return QStringLiteral("The memory is being erased.");
    case SessionError::ReadingParameters:
        return QStringLiteral("The photometer's parameters are being read.");
    case SessionError::NoFileName:
        return QStringLiteral("No file name chosen.");
    case SessionError::BadIdentity:
        return QStringLiteral("An identity is 1 to 4 digits.");
    case SessionError::NoPortFound:
        return QStringLiteral("Device not found.");
    case SessionError::OpenFailed:
        return QStringLiteral("Connection error.");
    case SessionError::NoAnswer:
        return QStringLiteral("No answer from the photometer.");
    case SessionError::PortLost:
        return QStringLiteral("Connection lost.");
    case SessionError::BadIdentityReply:
        return QStringLiteral("Unreadable identity reply.");
    case SessionError::BadParameters:
        return QStringLiteral("Unreadable parameters reply.");
    case SessionError::EraseRefused:
        return QStringLiteral("The photometer refused the erase.");
    case SessionError::EraseIncomplete:
        return QStringLiteral("The memory was not emptied.");
    case SessionError::StreamDidNotStop:
        return QStringLiteral("The photometer did not stop its stream.");
    case SessionError::DownloadIncomplete:
        return QStringLiteral("Download incomplete.");
    case SessionError::DownloadStalled:
        return QStringLiteral("Download stalled.");
    case SessionError::EmptyMemory:
        return QStringLiteral("The photometer's memory is empty.");
    case SessionError::FileWrite:
        return QStringLiteral("Download failed: the file could not be written.");
    }
    return {};
}

QString describe(SessionError error, const QString& detail)
{
    QString sentence = describe(error);
    if (detail.isEmpty())
        return sentence;
    if (sentence.endsWith(QLatin1Char('.')))
        sentence.chop(1);
    // A codec's message already opens with the sentence ("Unreadable parameters reply: ...").
    if (detail.startsWith(sentence))
        return detail;
    return sentence + QStringLiteral(": ") + detail;
}

PhotometerSession::PhotometerSession(QObject* parent)
    : QObject(parent)
    , m_port(new TSerialPort(this))
{
    qRegisterMetaType<kyrane::SessionState>();
    qRegisterMetaType<kyrane::SessionError>();
    qRegisterMetaType<kyrane::DownloadResult>();
    m_port->SetBaudRate(br230400);
    m_port->SetDataBits(db8bits);
    m_port->SetParity(pNone);
    m_port->SetStopBits(sbOne);
    m_port->SetFlowControl(fcNone);
    m_port->SetEndString(bytes(EndReply));
    connect(m_port, &TSerialPort::OnRxData, this, [this](QObject*) { onFrame(); });
    connect(m_port, &TSerialPort::portLost, this, &PhotometerSession::onPortLost);

    m_stepTimer.setSingleShot(true);
    connect(&m_stepTimer, &QTimer::timeout, this, [this] {
        auto step = std::move(m_step);
        m_step = nullptr;
        if (step)
            step();
    });
    m_answerTimer.setSingleShot(true);
    connect(&m_answerTimer, &QTimer::timeout, this, &PhotometerSession::onAnswerTimeout);
    m_quietTimer.setSingleShot(true);
    m_quietTimer.setInterval(QuietMs);
    connect(&m_quietTimer, &QTimer::timeout, this, &PhotometerSession::onQuiet);
    m_drainLimit.setSingleShot(true);
    m_drainLimit.setInterval(DrainLimitMs);
    connect(&m_drainLimit, &QTimer::timeout, this, [this] {
        if (m_state != SessionState::Draining)
            return;
        m_quietTimer.stop();
        const bool forDownload = m_downloadAfterDrain;
        m_downloadAfterDrain = false;
        enter(SessionState::Ready);
        if (forDownload)
            finishDownload(
                SessionError::StreamDidNotStop, describe(SessionError::StreamDidNotStop));
        else
            emit failed(SessionError::StreamDidNotStop, QString());
    });
    m_quitTimer.setSingleShot(true);
    connect(&m_quitTimer, &QTimer::timeout, this, [this] { m_port->Close(); });
    m_settleTimer.setSingleShot(true);
    m_settleTimer.setInterval(DownloadSettleMs);
    connect(&m_settleTimer, &QTimer::timeout, this, &PhotometerSession::onSettled);
    m_stallTimer.setSingleShot(true);
    m_stallTimer.setInterval(DownloadStallMs);
    connect(&m_stallTimer, &QTimer::timeout, this, [this] {
        if (m_state != SessionState::Downloading)
            return;
        finishDownload(SessionError::DownloadStalled,
            QStringLiteral("Download stalled: %1 of %2 bytes")
                .arg(bytesText(qint64(m_image.receivedBytes())),
                    bytesText(qint64(m_image.expectedBytes()))));
    });
}

PhotometerSession::~PhotometerSession() = default;

void PhotometerSession::setTimeLimits(int answerMs, int stallMs)
{
    m_answerMs = answerMs;
    m_eraseMs = answerMs;
    m_stallTimer.setInterval(stallMs);
}

bool PhotometerSession::isIdentified() const
{
    switch (m_state) {
    case SessionState::Disconnected:
    case SessionState::Opening:
    case SessionState::AwaitingConnection:
    case SessionState::AwaitingIdentity:
        return false;
    default:
        return true;
    }
}

SessionError PhotometerSession::refusal(SessionOperation operation) const
{
    const SessionState s = m_state;
    if (operation == SessionOperation::Connect) {
        if (s == SessionState::Disconnected)
            return SessionError::None;
        return isIdentified() ? SessionError::AlreadyConnected : SessionError::Connecting;
    }
    switch (s) {
    case SessionState::Disconnected:
        return SessionError::NotConnected;
    case SessionState::Opening:
    case SessionState::AwaitingConnection:
    case SessionState::AwaitingIdentity:
        return SessionError::Connecting;
    case SessionState::AwaitingParameters:
        return SessionError::ReadingParameters;
    case SessionState::DownloadCount:
    case SessionState::Downloading:
        return SessionError::DownloadRunning;
    case SessionState::Erasing:
        return SessionError::EraseRunning;
    case SessionState::Draining:
        if (m_downloadAfterDrain)
            return SessionError::DownloadRunning;
        // A download may follow a stop at once: it starts when the line is quiet.
        return operation == SessionOperation::Download ? SessionError::None
                                                       : SessionError::StoppingMonitoring;
    case SessionState::Monitoring:
        switch (operation) {
        case SessionOperation::StopMonitoring:
        case SessionOperation::Download: // stops the stream first
        case SessionOperation::WriteIdentity:
        case SessionOperation::WriteSequence:
            return SessionError::None;
        default:
            return SessionError::MonitoringRunning;
        }
    case SessionState::Ready:
        return operation == SessionOperation::StopMonitoring ? SessionError::NotConnected
                                                             : SessionError::None;
    }
    return SessionError::NotConnected;
}

void PhotometerSession::enter(SessionState state)
{
    const std::string& end = endStringOf(state);
    if (m_port->EndString().toStdString() != end)
        m_port->SetEndString(QByteArray::fromStdString(end));
    if (state == m_state)
        return;
    m_state = state;
    emit stateChanged(state);
}

void PhotometerSession::send(std::string_view frame)
{
    // A write that fails is not the operator's to handle: the awaited answer's time limit is.
    try {
        m_port->WriteData(bytes(frame));
    } catch (const std::exception& e) {
        std::fprintf(stderr, "kyrane: write dropped: %s\n", e.what());
    }
}

void PhotometerSession::request(std::string_view frame)
{
    // The photometer speaks only when asked: bytes still waiting belong to no exchange (noise,
    // the tail of a garbled reply) and would spoil the answer to this one.
    m_port->DiscardInput();
    send(frame);
}

void PhotometerSession::after(int ms, std::function<void()> step)
{
    m_step = std::move(step);
    m_stepTimer.start(ms);
}

void PhotometerSession::closePort(int pauseMs)
{
    m_stepTimer.stop();
    m_step = nullptr;
    m_answerTimer.stop();
    m_quietTimer.stop();
    m_drainLimit.stop();
    m_stallTimer.stop();
    m_settleTimer.stop();
    m_downloadAfterDrain = false;
    m_afterErase = false;
    if (pauseMs > 0 && m_port->Active()) {
        m_quitTimer.start(pauseMs);
    } else {
        m_quitTimer.stop();
        m_port->Close();
    }
    enter(SessionState::Disconnected);
}

SessionError PhotometerSession::connectTo(const QString& device)
{
    if (const SessionError why = refusal(SessionOperation::Connect); why != SessionError::None)
        return why;
    if (m_quitTimer.isActive()) {
        // Still in the pause after a quit request: that port is done with.
        m_quitTimer.stop();
        m_port->Close();
    }
    m_port->SetEndString(bytes(EndReply));
    m_port->SetDevice(device);
    try {
        m_port->Open();
    } catch (const std::exception& e) {
        const QString reason = m_port->lastErrorText();
        emit failed(
            SessionError::OpenFailed, reason.isEmpty() ? QString::fromUtf8(e.what()) : reason);
        return SessionError::OpenFailed;
    }
    m_identity.clear();
    m_parameters = ParametersReply {};
    m_downloaded = false;
    enter(SessionState::Opening);
    // The adapter needs a moment after opening.
    after(ConnectPauseMs, [this] {
        enter(SessionState::AwaitingConnection);
        m_answerTimer.start(m_answerMs);
        request(CmdConnect);
    });
    return SessionError::None;
}

void PhotometerSession::quit()
{
    if (settling())
        onSettled(); // every announced byte is in: written before the line goes
    if (m_state == SessionState::Downloading || m_state == SessionState::DownloadCount)
        m_image.clear(); // abandoned: nothing is written
    if (m_port->Active()) {
        send(CmdQuit);
        // The photometer gets its pause after the quit command before the line goes.
        closePort(QuitPauseMs);
        return;
    }
    closePort();
}

SessionError PhotometerSession::writeIdentity(const QString& typed)
{
    if (const SessionError why = refusal(SessionOperation::WriteIdentity);
        why != SessionError::None)
        return why;
    const std::string frame = identityWriteFrame(typed.toStdString());
    if (frame.empty())
        return SessionError::BadIdentity;
    send(frame);
    m_identity = QString::fromStdString(frame.substr(7, 4)); // "$I1704-" + 4 digits + "%"
    return SessionError::None;
}

SessionError PhotometerSession::writeSequence(const SequenceSettings& settings)
{
    if (const SessionError why = refusal(SessionOperation::WriteSequence);
        why != SessionError::None)
        return why;
    send(configurationFrame(settings));
    return SessionError::None;
}

SessionError PhotometerSession::startMonitoring()
{
    if (const SessionError why = refusal(SessionOperation::StartMonitoring);
        why != SessionError::None)
        return why;
    m_joiner.clear();
    // Switched before the command, so the first frame is already cut at FC FD.
    enter(SessionState::Monitoring);
    request(CmdStartMonitoring);
    return SessionError::None;
}

SessionError PhotometerSession::stopMonitoring()
{
    if (const SessionError why = refusal(SessionOperation::StopMonitoring);
        why != SessionError::None)
        return why;
    send(CmdStopMonitoring);
    // Frames already on their way are discarded until the line is quiet: none may be taken
    // for a reply or a download packet.
    m_downloadAfterDrain = false;
    enter(SessionState::Draining);
    m_quietTimer.start();
    m_drainLimit.start();
    return SessionError::None;
}

SessionError PhotometerSession::download(const QString& fileName)
{
    return downloadTo(QFile::encodeName(fileName).toStdString());
}

SessionError PhotometerSession::downloadTo(const std::string& localPath)
{
    if (const SessionError why = refusal(SessionOperation::Download); why != SessionError::None)
        return why;
    if (localPath.empty())
        return SessionError::NoFileName;
    m_downloadPath = localPath;
    m_downloadFile = QFile::decodeName(localPath.c_str());
    if (m_state == SessionState::Draining) {
        m_downloadAfterDrain = true;
        emit stateChanged(m_state); // what is refused has changed
        return SessionError::None;
    }
    if (m_state == SessionState::Monitoring) {
        stopMonitoring();
        m_downloadAfterDrain = true;
        emit stateChanged(m_state); // what is refused has changed
        return SessionError::None;
    }
    beginDownloadCount();
    return SessionError::None;
}

SessionError PhotometerSession::readParameters()
{
    if (const SessionError why = refusal(SessionOperation::ReadParameters);
        why != SessionError::None)
        return why;
    askParameters(SessionState::AwaitingParameters);
    return SessionError::None;
}

SessionError PhotometerSession::erase()
{
    if (const SessionError why = refusal(SessionOperation::Erase); why != SessionError::None)
        return why;
    enter(SessionState::Erasing);
    m_answerTimer.start(m_eraseMs);
    request(CmdErase);
    return SessionError::None;
}

void PhotometerSession::askParameters(SessionState state)
{
    enter(state);
    m_answerTimer.start(m_answerMs);
    request(CmdParametersQuery);
}

void PhotometerSession::beginDownloadCount()
{
    // The record count may have grown since the connection: read it afresh.
    askParameters(SessionState::DownloadCount);
}

void PhotometerSession::beginDownload()
{
    m_image.start(m_parameters.recordCount);
    emit downloadStarted(qint64(m_image.expectedBytes()));
    if (m_image.expectedBytes() == 0) {
        // An empty memory sends no packet at all. An empty image never replaces a file: a
        // count misread as 0 or an erase in between would cost a night already saved.
        std::error_code ignored;
        if (std::filesystem::exists(m_downloadPath, ignored)) {
            finishDownload(SessionError::EmptyMemory,
                QStringLiteral("The photometer's memory is empty: %1 was left as it was")
                    .arg(QDir::toNativeSeparators(m_downloadFile)));
            return;
        }
        finishDownload(SessionError::None, QString());
        return;
    }
    // Switched before the command goes out, so the first packet is already cut at 9A 9B 9C.
    enter(SessionState::Downloading);
    m_stallTimer.start();
    request(CmdDownload);
}

void PhotometerSession::onFrame()
{
    // No error may leave this handler: it runs from the event loop.
    try {
        const QByteArray frame = m_port->ReadData();
        handleFrame(frame);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "kyrane: received frame: %s\n", e.what());
    }
}

void PhotometerSession::handleFrame(const QByteArray& frame)
{
    switch (m_state) {
    case SessionState::AwaitingConnection:
        if (!isConnectionReply(view(frame)))
            return; // not the connection reply: its time limit runs on
        m_answerTimer.stop();
        enter(SessionState::AwaitingIdentity);
        emit connectionAccepted();
        after(RequestPauseMs, [this] {
            m_answerTimer.start(m_answerMs);
            request(CmdIdentityQuery);
        });
        return;
    case SessionState::AwaitingIdentity: {
        if (frame.isEmpty() || m_stepTimer.isActive())
            return; // the request has not gone out yet
        m_answerTimer.stop();
        const IdentityReply reply = parseIdentityReply(view(frame));
        if (!reply.ok()) {
            // Noise must not name a station; the attempt ends so that a new one starts afresh,
            // the photometer told (it did accept the connection).
            send(CmdQuit);
            closePort(QuitPauseMs);
            emit failed(SessionError::BadIdentityReply, QString::fromStdString(reply.error));
            return;
        }
        m_identity = QString::fromStdString(reply.identity);
        enter(SessionState::AwaitingParameters);
        emit identified(m_identity);
        after(RequestPauseMs, [this] { askParameters(SessionState::AwaitingParameters); });
        return;
    }
    case SessionState::AwaitingParameters:
    case SessionState::DownloadCount: {
        if (frame.isEmpty() || m_stepTimer.isActive())
            return;
        m_answerTimer.stop();
        const ParametersReply reply = parseParametersReply(view(frame));
        if (reply.ok())
            m_parameters = reply;
        const bool forDownload = m_state == SessionState::DownloadCount;
        const bool afterErase = std::exchange(m_afterErase, false);
        enter(SessionState::Ready);
        emit parametersRead(reply);
        if (!forDownload) {
            if (!reply.ok())
                emit failed(SessionError::BadParameters, QString::fromStdString(reply.error));
            else if (afterErase && reply.recordCount > 0)
                emit failed(SessionError::EraseIncomplete,
                    QStringLiteral("%1 records are left after the erase")
                        .arg(bytesText(reply.recordCount)));
            return;
        }
        if (!reply.ok()) {
            finishDownload(SessionError::BadParameters, QString::fromStdString(reply.error));
            return;
        }
        beginDownload();
        return;
    }
    case SessionState::Monitoring:
        if (const auto s = m_joiner.feed(view(frame)))
            emit sample(*s);
        return;
    case SessionState::Draining:
        m_quietTimer.start(); // the line is not quiet yet
        return;
    case SessionState::Downloading:
        receivePiece(frame);
        return;
    case SessionState::Erasing:
        m_answerTimer.stop();
        if (view(frame) != EraseAcknowledgement) {
            // "#NO", noise: the photometer answered, and not with an acknowledgement.
            enter(SessionState::Ready);
            emit failed(SessionError::EraseRefused,
                frame.isEmpty() ? QStringLiteral("an empty reply")
                                : QString::fromStdString(printableText(view(frame))));
            return;
        }
        m_downloaded = false;
        m_afterErase = true;
        enter(SessionState::AwaitingParameters);
        emit eraseAcknowledged();
        // The memory figures must show the emptied memory at once.
        after(RequestPauseMs, [this] { askParameters(SessionState::AwaitingParameters); });
        return;
    case SessionState::Disconnected:
    case SessionState::Opening:
    case SessionState::Ready:
        return; // nothing expected: the frame is dropped
    }
}

void PhotometerSession::receivePiece(const QByteArray& piece)
{
    m_stallTimer.start();
    m_image.appendPiece(view(piece));
    emit downloadProgress(
        qint64(m_image.receivedBytes()), qint64(m_image.expectedBytes()), m_image.packetCount());
    if (m_image.overflowed()) {
        finishDownload(SessionError::DownloadIncomplete,
            QStringLiteral("Download incomplete: more than the %1 bytes of the photometer's "
                           "memory")
                .arg(bytesText(qint64(DownloadImage::Capacity))));
        return;
    }
    if (!m_image.complete())
        return;
    // Every announced byte is in; what still comes (a count lower than the memory holds) is
    // an excess, reported once the line is quiet with every byte counted.
    m_stallTimer.stop();
    m_settleTimer.start();
}

bool PhotometerSession::settling() const
{
    return m_state == SessionState::Downloading && m_settleTimer.isActive();
}

void PhotometerSession::onSettled()
{
    m_settleTimer.stop();
    if (m_state != SessionState::Downloading || !m_image.complete())
        return;
    if (m_image.excess()) {
        finishDownload(SessionError::DownloadIncomplete,
            QStringLiteral("Download incomplete: %1 of %2 bytes (more than the photometer "
                           "announced)")
                .arg(bytesText(qint64(m_image.receivedBytes())),
                    bytesText(qint64(m_image.expectedBytes()))));
        return;
    }
    finishDownload(SessionError::None, QString());
}

QString PhotometerSession::writeImage(const std::string& path) const
{
    // Written whole: a failed write never destroys a file there, and a device, a FIFO or a
    // folder is refused rather than replaced by a regular file.
    const WriteResult written = writeFileWhole(path, m_image.bytes());
    return QFile::decodeName(written.reason.c_str());
}

void PhotometerSession::finishDownload(SessionError error, const QString& message)
{
    m_stallTimer.stop();
    m_settleTimer.stop();
    m_answerTimer.stop();
    if (m_state == SessionState::Downloading || m_state == SessionState::DownloadCount)
        enter(SessionState::Ready);
    DownloadResult result;
    result.error = error;
    result.fileName = m_downloadFile;
    result.receivedBytes = qint64(m_image.receivedBytes());
    result.expectedBytes = qint64(m_image.expectedBytes());
    result.message = message;
    if (error == SessionError::None) {
        const QString why = writeImage(m_downloadPath);
        if (!why.isEmpty()) {
            result.error = SessionError::FileWrite;
            result.message = QStringLiteral("Download failed: %1").arg(why);
        } else {
            m_downloaded = true;
        }
    }
    m_image.clear();
    emit downloadFinished(result);
}

void PhotometerSession::onQuiet()
{
    if (m_state != SessionState::Draining)
        return;
    m_drainLimit.stop();
    if (m_downloadAfterDrain) {
        m_downloadAfterDrain = false;
        beginDownloadCount();
        return;
    }
    enter(SessionState::Ready);
}

void PhotometerSession::onAnswerTimeout()
{
    switch (m_state) {
    case SessionState::AwaitingConnection:
    case SessionState::AwaitingIdentity:
    case SessionState::AwaitingParameters:
        if (isIdentified()) {
            // After an erase the photometer is known; only the fresh figures are missing.
            m_afterErase = false;
            enter(SessionState::Ready);
            emit failed(SessionError::NoAnswer, QStringLiteral("No parameters reply"));
            return;
        }
        // The attempt ends with the port closed, so that a new one starts afresh.
        closePort();
        emit failed(SessionError::NoAnswer, QString());
        return;
    case SessionState::DownloadCount:
        finishDownload(SessionError::NoAnswer, describe(SessionError::NoAnswer));
        return;
    case SessionState::Erasing:
        enter(SessionState::Ready);
        emit failed(SessionError::NoAnswer, QStringLiteral("No acknowledgement of the erase"));
        return;
    default:
        return;
    }
}

void PhotometerSession::onPortLost(const QString& reason)
{
    if (settling()) {
        // Every announced byte had arrived: the download is whole, only the check for more
        // was cut short.
        onSettled();
    }
    const bool downloading = m_state == SessionState::Downloading ||
        m_state == SessionState::DownloadCount ||
        (m_state == SessionState::Draining && m_downloadAfterDrain);
    closePort();
    if (downloading) {
        // The packets received so far are not the whole memory: nothing is written.
        finishDownload(
            SessionError::PortLost, QStringLiteral("Download interrupted: connection lost"));
    }
    emit lost(reason);
}

} // namespace kyrane
