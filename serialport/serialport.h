#pragma once

#include "framesplitter.h"

#include <QByteArray>
#include <QObject>
#include <QSerialPort>
#include <QString>
#include <QStringList>
#include <memory>

namespace kyrane {

// Line settings, in the ordinal order the photometer link's settings are stored in.
// The names keep their inherited spelling, underscores padding them to one width.
// clang-format off
// NOLINTBEGIN(bugprone-reserved-identifier)
enum TBaudRate {
    br___110, br___300, br___600, br__1200, br__2400, br__4800, br__9600, br_14400, br_19200,
    br_38400, br_56000, br_57600, br115200, br128000, br230400, br256000, br460800, br921600
};
// NOLINTEND(bugprone-reserved-identifier)
// clang-format on
enum TDataBits { db8bits, db7bits, db6bits, db5bits }; // ordinal 0 is 8 data bits
enum TParity { pNone, pOdd, pEven, pMark, pSpace };
enum TStopBits { sbOne, sbOneAndHalf, sbTwo };
enum TFlowControl { fcNone, fcXonXoff, fcHardware };

/// Speed in bit/s of a TBaudRate value.
int baudRateValue(TBaudRate rate);

/// The group owning a device node ("dialout"); empty when the node does not exist.
QString deviceGroup(const QString& devicePath);

/// What the operator reads when a port does not open: a port another program holds ("The port
/// is in use by another program") told apart from one the user may not open ("No permission:
/// add yourself to the dialout group ..."), else the system's reason. `accessible`: the user
/// may read and write the node.
QString openFailureText(QSerialPort::SerialPortError error, const QString& systemText,
    const QString& devicePath, bool accessible);

/// The reason given for a port lost to a hang-up (an unplugged adapter, a closed pty): the
/// port library's own text then is a stale one ("Inappropriate ioctl for device").
extern const char* const HangUpReason;

/// The port library's value of each line setting.
QSerialPort::DataBits toQSerialPort(TDataBits bits);
QSerialPort::Parity toQSerialPort(TParity parity);
QSerialPort::StopBits toQSerialPort(TStopBits stopBits);
QSerialPort::FlowControl toQSerialPort(TFlowControl flow);

/// One serial port cut into frames at `EndString`. Received bytes are kept in the component's own
/// buffer; `OnRxData` is raised on the main thread once for each complete frame buffered, and the
/// handler takes it with one `ReadData`. Errors are thrown as kyrane::Error.
class TSerialPort : public QObject {
    Q_OBJECT
public:
    explicit TSerialPort(QObject* parent = nullptr);
    ~TSerialPort() override;

    /// Opens `Device` with the current line settings; throws "Error: can not open device <name>".
    void Open();
    /// Closes the port; an unfinished frame is discarded. Does nothing on a closed port.
    void Close();
    bool Active() const;
    void SetActive(bool active);

    /// Sends `data` as it stands; returns its length. A closed port sends nothing, without error.
    int WriteData(const QByteArray& data);
    /// The next complete frame, or empty. Throws on a closed port.
    QByteArray ReadData();

    /// Discards every byte received and not yet taken (an unfinished frame included).
    void DiscardInput();

    QByteArray EndString() const;
    /// Applies from the next ReadData on, also to bytes already buffered.
    void SetEndString(const QByteArray& endString);

    QString Device() const { return m_device; }
    void SetDevice(const QString& device) { m_device = device; }

    TBaudRate BaudRate() const { return m_baudRate; }
    void SetBaudRate(TBaudRate v);
    TDataBits DataBits() const { return m_dataBits; }
    void SetDataBits(TDataBits v);
    TParity Parity() const { return m_parity; }
    void SetParity(TParity v);
    TStopBits StopBits() const { return m_stopBits; }
    void SetStopBits(TStopBits v);
    TFlowControl FlowControl() const { return m_flowControl; }
    void SetFlowControl(TFlowControl v);
    bool SoftFlow() const { return m_softFlow; }
    bool HardFlow() const { return m_hardFlow; }

    /// The system's reason for the last failed open or lost port (for the operator), else empty.
    QString lastErrorText() const { return m_lastError; }

    /// The underlying port (tests read its settings).
    const QSerialPort& port() const { return *m_port; }

signals:
    /// Raised with this port as sender for each complete frame buffered.
    void OnRxData(QObject* sender);
    /// The port closed itself after a hang-up or an input/output error (an unplugged adapter).
    void portLost(const QString& reason);

private:
    void onReadyRead();
    void onError(QSerialPort::SerialPortError error);
    /// True when the open line reports a hang-up or an error (an unplugged adapter).
    bool lineHungUp() const;
    void deliverFrames();
    void applyLineSettings();
    bool takeInput();
    void handlePortLost(quint64 openSerial, const QString& reason);
    QString systemPath() const;

    std::unique_ptr<QSerialPort> m_port;
    FrameSplitter m_splitter;
    QString m_device = QStringLiteral("COM1");
    TBaudRate m_baudRate = br115200;
    TDataBits m_dataBits = db8bits;
    TParity m_parity = pNone;
    TStopBits m_stopBits = sbOne;
    TFlowControl m_flowControl = fcNone;
    bool m_softFlow = false;
    bool m_hardFlow = false;
    bool m_delivering = false; // guards against re-entrant delivery
    bool m_deliveryQueued = false; // a queued re-examination is pending
    QString m_lastError;
    bool m_quiet = false; // errors while opening or configuring are the caller's to report
    bool m_lossQueued = false; // a hang-up is being handled; later errors of it are ignored
    quint64 m_openSerial = 0; // counts opens, so a queued hang-up never closes a later open
    quint64 m_reads = 0; // ReadData calls, to tell a handler that took no frame
};

/// One serial port as the system lists it: the driver's device object name (for example
/// "\Device\Silabser0", "\Device\VCP0", "\Device\Serial0") and the port name to open.
struct PortEntry {
    QString deviceName;
    QString portName;
};

/// Where port entries come from.
class PortSource {
public:
    virtual ~PortSource() = default;
    /// Every port, in the system's enumeration order.
    virtual QList<PortEntry> ports() const = 0;
};

/// Linux: /sys/class/tty/<name> with its driver (readlink device/driver) mapped to a device
/// name the prefix test reads, plus the ports of KYRANE_EXTRA_PORTS ("cp210x=/dev/pts/3,...").
class SysfsPortSource : public PortSource {
public:
    explicit SysfsPortSource(QString sysfsRoot = QStringLiteral("/sys/class/tty"),
        QString devRoot = QStringLiteral("/dev"));
    QList<PortEntry> ports() const override;
    /// The device name for a Linux driver name ("cp210x" -> "\Device\Silabser0").
    static QString deviceNameForDriver(const QString& driver, int index);

private:
    QString m_root;
    QString m_devRoot;
};

/// The serial ports of the selected kinds: native, then CPX, then FTDI, then Bluetooth, each in
/// enumeration order (no widgets: the station tool uses it too).
class PortList {
public:
    PortList();
    bool DetectNativePort = true;
    bool DetectFTDI = true;
    bool DetectCPX = true;
    bool DetectBluetooth = true;
    /// Replaces the source of ports (the default reads sysfs).
    void setSource(std::unique_ptr<PortSource> source);
    /// The port names of the selected kinds, read from the source now.
    QStringList find() const;
    /// Gives the source back (a list that lends its source for one search).
    std::unique_ptr<PortSource> takeSource();

private:
    std::unique_ptr<PortSource> m_source;
};

} // namespace kyrane
