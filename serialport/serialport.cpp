#include "serialport.h"

#include "error.h"

#include <QDir>
#include <QFileInfo>
#include <QMetaObject>
#include <QtGlobal>

#include <algorithm>
#include <array>
#include <grp.h>
#include <map>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kyrane {

namespace {

constexpr std::array<int, 18> BaudRates = { 110, 300, 600, 1200, 2400, 4800, 9600, 14400, 19200,
    38400, 56000, 57600, 115200, 128000, 230400, 256000, 460800, 921600 };

const char ReadClosedMessage[] = "Serial Com Port Error: Error: can not read from a closed port.";

// Built-in UART drivers of the machine itself (platform, PCI, PnP and SoC ports).
bool isNativeUartDriver(const QString& driver)
{
    static const QStringList drivers = { QStringLiteral("serial8250"), QStringLiteral("8250"),
        QStringLiteral("serial"), QStringLiteral("pnp"), QStringLiteral("port"),
        QStringLiteral("pl011"), QStringLiteral("amba-pl011"), QStringLiteral("uart-pl011"),
        QStringLiteral("dw-apb-uart"), QStringLiteral("of_serial"), QStringLiteral("exar_serial"),
        QStringLiteral("bcm2835-aux-uart"), QStringLiteral("imx-uart"), QStringLiteral("omap_uart"),
        QStringLiteral("msm_serial"), QStringLiteral("meson_uart"), QStringLiteral("tegra_uart"),
        QStringLiteral("sunxi-uart"), QStringLiteral("atmel_usart") };
    return drivers.contains(driver);
}

// Orders "ttyUSB2" before "ttyUSB10": runs of digits compare by value.
bool naturalLess(const QString& a, const QString& b)
{
    qsizetype i = 0;
    qsizetype j = 0;
    while (i < a.size() && j < b.size()) {
        if (a[i].isDigit() && b[j].isDigit()) {
            qsizetype ie = i;
            qsizetype je = j;
            while (ie < a.size() && a[ie].isDigit())
                ++ie;
            while (je < b.size() && b[je].isDigit())
                ++je;
            // Leading zeros do not change the value; compare the significant digits.
            qsizetype is = i;
            qsizetype js = j;
            while (is + 1 < ie && a[is] == u'0')
                ++is;
            while (js + 1 < je && b[js] == u'0')
                ++js;
            if (ie - is != je - js)
                return ie - is < je - js;
            const int cmp =
                QStringView(a).mid(is, ie - is).compare(QStringView(b).mid(js, je - js));
            if (cmp != 0)
                return cmp < 0;
            i = ie;
            j = je;
        } else {
            if (a[i] != b[j])
                return a[i] < b[j];
            ++i;
            ++j;
        }
    }
    if ((a.size() - i) != (b.size() - j))
        return (a.size() - i) < (b.size() - j);
    return a < b;
}

QString readLinkBaseName(const QString& link)
{
    const QByteArray path = QFile::encodeName(link);
    std::array<char, 4096> target {};
    const ssize_t n = ::readlink(path.constData(), target.data(), target.size() - 1);
    if (n <= 0)
        return {};
    const QString text = QFile::decodeName(QByteArray(target.data(), n));
    return text.section(u'/', -1, -1, QString::SectionSkipEmpty);
}

} // namespace

int baudRateValue(TBaudRate rate)
{
    const auto index = static_cast<std::size_t>(rate);
    return index < BaudRates.size() ? BaudRates[index] : 115200;
}

QSerialPort::DataBits toQSerialPort(TDataBits bits)
{
    switch (bits) {
    case db8bits:
        return QSerialPort::Data8;
    case db7bits:
        return QSerialPort::Data7;
    case db6bits:
        return QSerialPort::Data6;
    case db5bits:
        return QSerialPort::Data5;
    }
    return QSerialPort::Data8;
}

QSerialPort::Parity toQSerialPort(TParity parity)
{
    switch (parity) {
    case pNone:
        return QSerialPort::NoParity;
    case pOdd:
        return QSerialPort::OddParity;
    case pEven:
        return QSerialPort::EvenParity;
    case pMark:
        return QSerialPort::MarkParity;
    case pSpace:
        return QSerialPort::SpaceParity;
    }
    return QSerialPort::NoParity;
}

QSerialPort::StopBits toQSerialPort(TStopBits stopBits)
{
    switch (stopBits) {
    case sbOne:
        return QSerialPort::OneStop;
    case sbOneAndHalf:
        return QSerialPort::OneAndHalfStop;
    case sbTwo:
        return QSerialPort::TwoStop;
    }
    return QSerialPort::OneStop;
}

QSerialPort::FlowControl toQSerialPort(TFlowControl flow)
{
    switch (flow) {
    case fcNone:
        return QSerialPort::NoFlowControl;
    case fcXonXoff:
        return QSerialPort::SoftwareControl;
    case fcHardware:
        return QSerialPort::HardwareControl;
    }
    return QSerialPort::NoFlowControl;
}

const char* const HangUpReason = "the adapter was unplugged or the line hung up";

QString deviceGroup(const QString& devicePath)
{
    struct stat info { };
    if (::stat(QFile::encodeName(devicePath).constData(), &info) != 0)
        return {};
    const struct group* owner = ::getgrgid(info.st_gid);
    return owner ? QString::fromLocal8Bit(owner->gr_name) : QString::number(info.st_gid);
}

QString openFailureText(QSerialPort::SerialPortError error, const QString& systemText,
    const QString& devicePath, bool accessible)
{
    if (error != QSerialPort::PermissionError)
        return systemText;
    // The port library reports a lock held by another program (and an exclusive open) as a
    // permission error: the node's own permissions tell the two apart.
    if (accessible)
        return QStringLiteral("The port is in use by another program (%1)").arg(devicePath);
    const QString group = deviceGroup(devicePath);
    if (group.isEmpty())
        return systemText;
    return QStringLiteral("No permission: add yourself to the %1 group (sudo usermod -aG %1 "
                          "$USER, then log in again)")
        .arg(group);
}

// ---------------------------------------------------------------------------------------------
// TSerialPort

TSerialPort::TSerialPort(QObject* parent)
    : QObject(parent)
    , m_port(std::make_unique<QSerialPort>())
{
    connect(m_port.get(), &QSerialPort::readyRead, this, &TSerialPort::onReadyRead);
    connect(m_port.get(), &QSerialPort::errorOccurred, this, &TSerialPort::onError);
}

TSerialPort::~TSerialPort()
{
    Close();
    m_port->disconnect(this);
}

QString TSerialPort::systemPath() const
{
    // The same rule the port itself applies: a bare name lives in /dev.
    if (m_device.startsWith(u'/') || m_device.startsWith(QLatin1String("./")) ||
        m_device.startsWith(QLatin1String("../")))
        return m_device;
    return QStringLiteral("/dev/") + m_device;
}

void TSerialPort::Open()
{
    if (m_port->isOpen())
        return;
    m_quiet = true;
    m_port->setPortName(m_device);
    m_port->clearError();
    const bool opened = m_port->open(QIODevice::ReadWrite);
    if (!opened) {
        const bool accessible =
            ::access(QFile::encodeName(systemPath()).constData(), R_OK | W_OK) == 0;
        m_lastError =
            openFailureText(m_port->error(), m_port->errorString(), systemPath(), accessible);
        m_port->clearError();
        m_quiet = false;
        throw Error("Error: can not open device " + m_device.toStdString());
    }
    // Settings go in after the open, so one the line refuses (7 data bits on a pty) leaves the
    // port open as it is instead of failing the open.
    applyLineSettings();
    // Whatever the device sent before this open belongs to no exchange of ours.
    m_port->clear(QSerialPort::Input);
    m_port->clearError();
    m_quiet = false;
    m_splitter.clear();
    m_lastError.clear();
    m_lossQueued = false;
    ++m_openSerial;
}

void TSerialPort::Close()
{
    if (!m_port->isOpen())
        return;
    m_quiet = true;
    // Let a last command (such as the quit request) reach the device before the line drops.
    if (m_port->bytesToWrite() > 0) {
        m_port->flush();
        if (m_port->bytesToWrite() > 0)
            m_port->waitForBytesWritten(2000);
    }
    m_port->close();
    m_port->clearError();
    m_quiet = false;
    m_splitter.clear();
}

bool TSerialPort::Active() const
{
    return m_port->isOpen();
}

void TSerialPort::SetActive(bool active)
{
    if (active)
        Open();
    else
        Close();
}

int TSerialPort::WriteData(const QByteArray& data)
{
    if (m_port->isOpen() && !data.isEmpty()) {
        m_port->write(data);
        // Hand the bytes to the system now: callers often wait without running the event loop.
        m_port->flush();
    }
    return static_cast<int>(data.size());
}

QByteArray TSerialPort::ReadData()
{
    if (!m_port->isOpen())
        throw Error(ReadClosedMessage);
    ++m_reads;
    std::string frame;
    if (m_splitter.endString().empty()) {
        // Raw mode: everything received so far, in one piece.
        QByteArray all;
        std::string piece;
        while (m_splitter.buffered() > 0) {
            const std::size_t before = m_splitter.buffered();
            if (!m_splitter.next(piece))
                break;
            all.append(piece.data(), static_cast<qsizetype>(piece.size()));
            if (m_splitter.buffered() >= before)
                break;
        }
        return all;
    }
    m_splitter.next(frame);
    return QByteArray(frame.data(), static_cast<qsizetype>(frame.size()));
}

void TSerialPort::DiscardInput()
{
    m_splitter.clear();
    if (m_port->isOpen())
        m_port->clear(QSerialPort::Input);
}

QByteArray TSerialPort::EndString() const
{
    const std::string& end = m_splitter.endString();
    return QByteArray(end.data(), static_cast<qsizetype>(end.size()));
}

void TSerialPort::SetEndString(const QByteArray& endString)
{
    m_splitter.setEndString(endString.toStdString());
    // Bytes already buffered may now hold a frame; deliver it from the event loop, never from
    // inside the caller (usually a frame handler itself).
    if (m_deliveryQueued)
        return;
    m_deliveryQueued = true;
    QMetaObject::invokeMethod(
        this,
        [this] {
            m_deliveryQueued = false;
            deliverFrames();
        },
        Qt::QueuedConnection);
}

void TSerialPort::SetBaudRate(TBaudRate v)
{
    m_baudRate = v;
    if (m_port->isOpen())
        applyLineSettings();
}

void TSerialPort::SetDataBits(TDataBits v)
{
    m_dataBits = v;
    if (m_port->isOpen())
        applyLineSettings();
}

void TSerialPort::SetParity(TParity v)
{
    m_parity = v;
    if (m_port->isOpen())
        applyLineSettings();
}

void TSerialPort::SetStopBits(TStopBits v)
{
    m_stopBits = v;
    if (m_port->isOpen())
        applyLineSettings();
}

void TSerialPort::SetFlowControl(TFlowControl v)
{
    m_softFlow = v == fcXonXoff;
    m_hardFlow = v == fcHardware;
    m_flowControl = v;
    if (m_port->isOpen())
        applyLineSettings();
}

void TSerialPort::applyLineSettings()
{
    // A setting the line refuses (a speed a pty or adapter lacks) leaves the port open as it is.
    const bool wasQuiet = m_quiet;
    m_quiet = true;
    m_port->setBaudRate(baudRateValue(m_baudRate));
    m_port->setDataBits(toQSerialPort(m_dataBits));
    m_port->setParity(toQSerialPort(m_parity));
    m_port->setStopBits(toQSerialPort(m_stopBits));
    m_port->setFlowControl(toQSerialPort(m_flowControl));
    if (m_port->isOpen())
        m_port->clearError();
    m_quiet = wasQuiet;
}

void TSerialPort::onReadyRead()
{
    deliverFrames();
}

bool TSerialPort::takeInput()
{
    if (!m_port->isOpen() || m_port->bytesAvailable() <= 0)
        return false;
    const QByteArray data = m_port->readAll();
    m_splitter.append(std::string_view(data.constData(), static_cast<std::size_t>(data.size())));
    return !data.isEmpty();
}

void TSerialPort::deliverFrames()
{
    // A handler that runs the event loop brings us back here: keep the bytes, the loop below
    // delivers them.
    if (m_delivering) {
        takeInput();
        return;
    }
    m_delivering = true;
    takeInput();
    while (m_port->isOpen()) {
        if (!m_splitter.hasFrame()) {
            // The port does not signal again for bytes read while its own signal is running
            // (a handler that ran the event loop), so look once more before waiting.
            if (takeInput())
                continue;
            break;
        }
        const quint64 readsBefore = m_reads;
        try {
            emit OnRxData(this);
        } catch (const std::exception& e) {
            // Nothing may escape into the event loop; the frame stays for the next delivery.
            qWarning("Frame handler failed: %s", e.what());
            break;
        } catch (...) {
            qWarning("Frame handler failed");
            break;
        }
        if (m_reads == readsBefore)
            break; // nobody took the frame: asking again would never end
    }
    m_delivering = false;
}

void TSerialPort::onError(QSerialPort::SerialPortError error)
{
    if (error == QSerialPort::NoError || error == QSerialPort::TimeoutError)
        return;
    if (m_quiet || m_lossQueued || !m_port->isOpen())
        return;
    // A hang-up keeps the port open and repeats this error from every read notification;
    // close it, but not from inside the port's own notification.
    m_lossQueued = true;
    const QString reason = m_port->errorString();
    const quint64 serial = m_openSerial;
    const bool confirm = error == QSerialPort::ReadError;
    const bool resource = error == QSerialPort::ResourceError;
    QMetaObject::invokeMethod(
        this,
        [this, serial, reason, confirm, resource] {
            const bool hungUp = lineHungUp();
            if (confirm && !hungUp) {
                // A live line can report bytes and then read none; the port reports that as a
                // read error with a stale reason. The line is still there: keep it open.
                m_lossQueued = false;
                m_port->clearError();
                deliverFrames();
                return;
            }
            handlePortLost(serial, hungUp || resource ? QString::fromLatin1(HangUpReason) : reason);
        },
        Qt::QueuedConnection);
}

bool TSerialPort::lineHungUp() const
{
    if (!m_port->isOpen())
        return false;
    pollfd pfd {};
    pfd.fd = static_cast<int>(m_port->handle());
    pfd.events = POLLIN;
    if (::poll(&pfd, 1, 0) < 0)
        return true;
    return (pfd.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0;
}

void TSerialPort::handlePortLost(quint64 openSerial, const QString& reason)
{
    if (openSerial != m_openSerial || !m_port->isOpen())
        return;
    m_quiet = true;
    m_port->close();
    m_port->clearError();
    m_quiet = false;
    m_splitter.clear();
    m_lastError = reason;
    emit portLost(reason);
}

// ---------------------------------------------------------------------------------------------
// Port discovery

SysfsPortSource::SysfsPortSource(QString sysfsRoot, QString devRoot)
    : m_root(std::move(sysfsRoot))
    , m_devRoot(std::move(devRoot))
{
}

QString SysfsPortSource::deviceNameForDriver(const QString& driver, int index)
{
    QString stem;
    if (isNativeUartDriver(driver))
        stem = QStringLiteral("Serial");
    else if (driver == QLatin1String("cp210x"))
        stem = QStringLiteral("Silabser");
    else if (driver == QLatin1String("ftdi_sio"))
        stem = QStringLiteral("VCP");
    else if (driver == QLatin1String("rfcomm"))
        stem = QStringLiteral("BthModem");
    else
        stem = QStringLiteral("Unknown"); // matches no prefix
    return QStringLiteral("\\Device\\") + stem + QString::number(index);
}

QList<PortEntry> SysfsPortSource::ports() const
{
    struct Found {
        QString name;
        QString driver;
    };
    std::vector<Found> found;
    const QDir root(m_root);
    const QStringList names =
        root.entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot | QDir::Hidden);
    for (const QString& name : names) {
        // Virtual terminals and ptys have no device behind them, hence no driver link.
        const QString driver =
            readLinkBaseName(root.filePath(name + QStringLiteral("/device/driver")));
        if (!driver.isEmpty())
            found.push_back({ name, driver });
    }
    std::sort(found.begin(), found.end(),
        [](const Found& a, const Found& b) { return naturalLess(a.name, b.name); });

    QList<PortEntry> result;
    std::map<QString, int> perDriver; // each driver numbers its own ports from 0
    for (const Found& f : found) {
        const int index = perDriver[f.driver]++;
        result.append({ deviceNameForDriver(f.driver, index), m_devRoot + u'/' + f.name });
    }

    // DRIVER=PATH pairs, read at each call so a test or the demo can point at a pty.
    const QString extra = qEnvironmentVariable("KYRANE_EXTRA_PORTS");
    for (const QString& item : extra.split(u',', Qt::SkipEmptyParts)) {
        const qsizetype eq = item.indexOf(u'=');
        if (eq <= 0)
            continue;
        const QString driver = item.left(eq).trimmed();
        const QString path = item.mid(eq + 1).trimmed();
        if (driver.isEmpty() || path.isEmpty())
            continue;
        const int index = perDriver[driver]++;
        result.append({ deviceNameForDriver(driver, index), path });
    }
    return result;
}

PortList::PortList()
    : m_source(std::make_unique<SysfsPortSource>())
{
}

void PortList::setSource(std::unique_ptr<PortSource> source)
{
    m_source = std::move(source);
}

std::unique_ptr<PortSource> PortList::takeSource()
{
    return std::move(m_source);
}

QStringList PortList::find() const
{
    const QList<PortEntry> entries = m_source ? m_source->ports() : QList<PortEntry> {};
    struct Pass {
        bool enabled;
        QStringList prefixes;
    };
    const std::array<Pass, 4> passes = { {
        { DetectNativePort, { QStringLiteral("Ser"), QStringLiteral("Stn") } },
        { DetectCPX, { QStringLiteral("Sil") } },
        { DetectFTDI, { QStringLiteral("VCP") } },
        { DetectBluetooth, { QStringLiteral("Bth") } },
    } };
    QStringList found;
    for (const Pass& pass : passes) {
        if (!pass.enabled)
            continue;
        for (const PortEntry& entry : entries) {
            // Characters 9 to 11 (from 1): the driver's name after "\Device\".
            const QString kind = entry.deviceName.mid(8, 3);
            if (pass.prefixes.contains(kind, Qt::CaseSensitive))
                found << entry.portName.section(QChar(0), 0, 0);
        }
    }
    return found;
}

} // namespace kyrane
