#include "error.h"
#include "serialport.h"
#include "test_pty.h"

#include <QSignalSpy>
#include <QTest>
#include <gtest/gtest.h>

#include <termios.h>
#include <vector>

namespace kyrane {
namespace {

using testing::TestPty;

std::string errorOf(const std::function<void()>& f)
{
    try {
        f();
    } catch (const Error& e) {
        return e.what();
    }
    return "(no error)";
}

// A port opened on a pty, with a handler that takes one frame per event.
class PortOnPty : public ::testing::Test {
protected:
    void SetUp() override
    {
        port.SetDevice(pty.path());
        QObject::connect(&port, &TSerialPort::OnRxData, &port, [this](QObject* sender) {
            EXPECT_EQ(sender, &port);
            ++events;
            if (readInHandler)
                frames.push_back(port.ReadData());
        });
        QObject::connect(&port.port(), &QSerialPort::readyRead, &port, [this] { ++readyReads; });
    }

    /// Sends one burst and returns once the port was told of it.
    void sendBurst(const QByteArray& bytes)
    {
        const int before = readyReads;
        pty.send(bytes);
        ASSERT_TRUE(QTest::qWaitFor([&] { return readyReads > before; }, 5000));
    }

    bool waitFrames(std::size_t n)
    {
        return QTest::qWaitFor([&] { return frames.size() >= n; }, 5000);
    }

    TestPty pty;
    TSerialPort port;
    std::vector<QByteArray> frames;
    int events = 0;
    int readyReads = 0;
    bool readInHandler = true;
};

struct FramingCase {
    const char* name;
    QByteArray end;
    std::vector<QByteArray> bursts;
    std::vector<QByteArray> frames;
};

class Framing : public PortOnPty, public ::testing::WithParamInterface<FramingCase> { };

TEST_P(Framing, OneEventAndOneFramePerTerminator)
{
    const FramingCase& c = GetParam();
    port.SetEndString(c.end);
    port.Open();
    for (std::size_t i = 0; i < c.bursts.size(); ++i) {
        sendBurst(c.bursts[i]);
        if (i + 1 < c.bursts.size()) { // every frame of these cases ends in the last burst
            EXPECT_TRUE(frames.empty()) << "burst " << i;
        }
    }
    ASSERT_TRUE(waitFrames(c.frames.size()));
    EXPECT_EQ(frames, c.frames);
    EXPECT_EQ(events, static_cast<int>(c.frames.size()));
}

INSTANTIATE_TEST_SUITE_P(Frames, Framing,
    ::testing::Values(FramingCase { "TwoInOneBurst", "%", { "A%B%" }, { "A", "B" } },
        FramingCase { "SplitOverTwoBursts", "%", { "$I17", "04-0042%" }, { "$I1704-0042" } },
        FramingCase { "EmptyFrames", "%", { "%%x%" }, { "", "", "x" } },
        FramingCase { "MonitoringEndWithLoneFC", QByteArray("\xFC\xFD"),
            { QByteArray("\x01\xFC\x02\x00\xFC\xFD", 6) }, { QByteArray("\x01\xFC\x02\x00", 4) } },
        FramingCase { "MonitoringEndSplitAcrossBursts", QByteArray("\xFC\xFD"),
            { QByteArray("ab\xFC"),
                QByteArray("\xFD"
                           "cd\xFC\xFD") },
            { "ab", "cd" } },
        FramingCase { "DownloadEndWithPartialEndsInside", QByteArray("\x9A\x9B\x9C"),
            { QByteArray("\x9A\x41\x9A\x9B\x42\x9A\x9B\x9C"
                         "C\x9A\x9B\x9C") },
            { QByteArray("\x9A\x41\x9A\x9B\x42"), "C" } },
        FramingCase { "RawModeWithoutEndString", QByteArray(), { "abc%" }, { "abc%" } }),
    [](const ::testing::TestParamInfo<FramingCase>& param) { return param.param.name; });

TEST_F(PortOnPty, NewEndStringCompletesBufferedBytesWithoutNewInput)
{
    port.SetEndString("%");
    port.Open();
    pty.send("A%xy\xFC\xFD"
             "z");
    ASSERT_TRUE(waitFrames(1));
    EXPECT_EQ(frames[0], "A");

    port.SetEndString("\xFC\xFD");
    EXPECT_EQ(frames.size(), 1u) << "delivered from inside the setter";
    ASSERT_TRUE(waitFrames(2));
    EXPECT_EQ(frames[1], "xy");

    // The byte after the old end string starts the next frame.
    sendBurst("\xFC\xFD");
    ASSERT_TRUE(waitFrames(3));
    EXPECT_EQ(frames[2], "z");
}

TEST_F(PortOnPty, CloseDiscardsUnfinishedFrameAndOpenStartsEmpty)
{
    port.SetEndString("%");
    port.Open();
    sendBurst("unfinished");
    port.Close();
    EXPECT_FALSE(port.Active());
    port.Close(); // closing twice is harmless
    port.Open();
    sendBurst("new%");
    ASSERT_TRUE(waitFrames(1));
    EXPECT_EQ(frames, std::vector<QByteArray> { "new" });
}

TEST_F(PortOnPty, FailedOpenThrowsAndLaterOpenWorks)
{
    port.SetDevice("/nonexistent/ttyKyrane0");
    EXPECT_EQ(errorOf([&] { port.Open(); }), "Error: can not open device /nonexistent/ttyKyrane0");
    EXPECT_FALSE(port.Active());
    EXPECT_FALSE(port.lastErrorText().isEmpty());

    port.SetDevice(pty.path());
    port.Open();
    EXPECT_TRUE(port.Active());
    EXPECT_TRUE(port.lastErrorText().isEmpty());
    port.Open(); // opening an open port does nothing
    EXPECT_TRUE(port.Active());
}

TEST_F(PortOnPty, WriteSendsBytesAsTheyStand)
{
    EXPECT_EQ(port.WriteData("$#%"), 3); // closed: nothing sent, no error
    port.Open();
    EXPECT_EQ(port.WriteData("$#%"), 3);
    EXPECT_EQ(port.WriteData(QByteArray("\x00\xFC", 2)), 2);
    EXPECT_EQ(pty.receive(5), QByteArray("$#%\x00\xFC", 5));
}

TEST_F(PortOnPty, ReadOnClosedPortThrows)
{
    const std::string expected = "Serial Com Port Error: Error: can not read from a closed port.";
    EXPECT_EQ(errorOf([&] { port.ReadData(); }), expected);
    port.Open();
    EXPECT_EQ(port.ReadData(), QByteArray());
    port.Close();
    EXPECT_EQ(errorOf([&] { port.ReadData(); }), expected);
}

speed_t lineSpeed(int fd)
{
    termios t {};
    tcgetattr(fd, &t);
    return cfgetospeed(&t);
}

TEST_F(PortOnPty, BaudRateAppliesAtOnceWhenOpenAndAtOpenWhenClosed)
{
    port.SetBaudRate(br__9600);
    EXPECT_EQ(port.BaudRate(), br__9600);
    port.Open();
    EXPECT_EQ(port.port().baudRate(), 9600);
    EXPECT_EQ(lineSpeed(pty.master()), static_cast<speed_t>(B9600));

    port.SetBaudRate(br230400);
    EXPECT_EQ(port.port().baudRate(), 230400);
    EXPECT_EQ(lineSpeed(pty.master()), static_cast<speed_t>(B230400));
    EXPECT_TRUE(port.Active());
}

TEST(TSerialPort, DefaultsOfANewPort)
{
    TSerialPort fresh;
    EXPECT_EQ(fresh.Device(), "COM1");
    EXPECT_EQ(fresh.BaudRate(), br115200);
    EXPECT_EQ(fresh.DataBits(), db8bits);
    EXPECT_EQ(fresh.Parity(), pNone);
    EXPECT_EQ(fresh.StopBits(), sbOne);
    EXPECT_EQ(fresh.FlowControl(), fcNone);
    EXPECT_FALSE(fresh.SoftFlow() || fresh.HardFlow());
    EXPECT_TRUE(fresh.EndString().isEmpty());
    EXPECT_FALSE(fresh.Active());
}

// A pty carries 8 data bits without parity only (the kernel forces them), so these three map
// without a line; speed and flow control are checked on the open pty below.
TEST(TSerialPort, LineSettingsMapToThePortLibrary)
{
    const std::pair<TDataBits, QSerialPort::DataBits> dataBits[] = {
        { db8bits, QSerialPort::Data8 }, { db7bits, QSerialPort::Data7 },
        { db6bits, QSerialPort::Data6 }, { db5bits, QSerialPort::Data5 }
    };
    for (auto [ours, qt] : dataBits)
        EXPECT_EQ(toQSerialPort(ours), qt) << "ordinal " << ours;
    const std::pair<TParity, QSerialPort::Parity> parities[] = { { pNone, QSerialPort::NoParity },
        { pOdd, QSerialPort::OddParity }, { pEven, QSerialPort::EvenParity },
        { pMark, QSerialPort::MarkParity }, { pSpace, QSerialPort::SpaceParity } };
    for (auto [ours, qt] : parities)
        EXPECT_EQ(toQSerialPort(ours), qt) << "ordinal " << ours;
    const std::pair<TStopBits, QSerialPort::StopBits> stopBits[] = { { sbOne,
                                                                         QSerialPort::OneStop },
        { sbOneAndHalf, QSerialPort::OneAndHalfStop }, { sbTwo, QSerialPort::TwoStop } };
    for (auto [ours, qt] : stopBits)
        EXPECT_EQ(toQSerialPort(ours), qt) << "ordinal " << ours;
}

TEST_F(PortOnPty, EverySpeedAndFlowControlReachTheOpenPort)
{
    port.Open();
    const int speeds[] = { 110, 300, 600, 1200, 2400, 4800, 9600, 14400, 19200, 38400, 56000, 57600,
        115200, 128000, 230400, 256000, 460800, 921600 };
    for (int i = 0; i <= br921600; ++i) {
        const auto rate = static_cast<TBaudRate>(i);
        EXPECT_EQ(baudRateValue(rate), speeds[i]);
        port.SetBaudRate(rate);
        EXPECT_EQ(port.port().baudRate(), speeds[i]) << "ordinal " << i;
    }
    struct Flow {
        TFlowControl ours;
        bool soft, hard;
        QSerialPort::FlowControl qt;
    };
    const Flow flows[] = { { fcXonXoff, true, false, QSerialPort::SoftwareControl },
        { fcHardware, false, true, QSerialPort::HardwareControl },
        { fcNone, false, false, QSerialPort::NoFlowControl } };
    for (const Flow& f : flows) {
        port.SetFlowControl(f.ours);
        EXPECT_EQ(port.SoftFlow(), f.soft);
        EXPECT_EQ(port.HardFlow(), f.hard);
        EXPECT_EQ(port.port().flowControl(), f.qt) << "ordinal " << f.ours;
    }
    // A setting the line refuses leaves the port open and working.
    port.SetDataBits(db7bits);
    port.SetEndString("%");
    EXPECT_TRUE(port.Active());
    sendBurst("ok%");
    ASSERT_TRUE(waitFrames(1));
    EXPECT_EQ(frames[0], "ok");
}

TEST_F(PortOnPty, SettingsRefusedByTheLineDoNotFailTheOpen)
{
    port.SetDataBits(db7bits);
    port.SetParity(pEven);
    port.Open();
    EXPECT_TRUE(port.Active());
    EXPECT_EQ(port.WriteData("$#%"), 3);
    EXPECT_EQ(pty.receive(3), "$#%");
}

TEST_F(PortOnPty, HandlerRunningTheEventLoopIsNotReentered)
{
    readInHandler = false;
    int depth = 0;
    int deepest = 0;
    QObject::connect(&port, &TSerialPort::OnRxData, &port, [&] {
        ++depth;
        deepest = std::max(deepest, depth);
        frames.push_back(port.ReadData());
        if (frames.size() == 1) {
            pty.send("C%"); // arrives while this handler runs the event loop
            // The port reads it but does not signal again while its first signal runs.
            EXPECT_TRUE(QTest::qWaitFor([&] { return port.port().bytesAvailable() > 0; }, 5000));
        }
        --depth;
    });
    port.SetEndString("%");
    port.Open();
    pty.send("A%B%");
    ASSERT_TRUE(waitFrames(3));
    EXPECT_EQ(frames, (std::vector<QByteArray> { "A", "B", "C" }));
    EXPECT_EQ(deepest, 1);
}

TEST_F(PortOnPty, HandlerThatTakesNoFrameStopsTheDelivery)
{
    readInHandler = false;
    port.SetEndString("%");
    port.Open();
    sendBurst("A%B%");
    EXPECT_EQ(events, 1); // one event, not an endless series
    // The frames stay buffered, in order, for the next delivery.
    readInHandler = true;
    sendBurst("C%");
    ASSERT_TRUE(waitFrames(3));
    EXPECT_EQ(frames, (std::vector<QByteArray> { "A", "B", "C" }));
}

TEST_F(PortOnPty, HangUpClosesThePortAndReportsOnce)
{
    QSignalSpy lost(&port, &TSerialPort::portLost);
    int errors = 0;
    QObject::connect(&port.port(), &QSerialPort::errorOccurred, &port,
        [&](QSerialPort::SerialPortError e) { errors += e != QSerialPort::NoError; });
    port.SetEndString("%");
    port.Open();
    sendBurst("unfinished");
    pty.hangUp();

    ASSERT_TRUE(QTest::qWaitFor([&] { return !port.Active(); }, 5000));
    EXPECT_EQ(lost.count(), 1);
    // Said for what it is, not the port library's stale "Inappropriate ioctl for device".
    EXPECT_EQ(port.lastErrorText(), QString::fromLatin1(HangUpReason));
    EXPECT_EQ(lost.at(0).at(0).toString(), port.lastErrorText());

    // Once closed the port is quiet: a spinning notifier would keep reporting errors.
    const int errorsAtClose = errors;
    for (int i = 0; i < 200; ++i)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
    EXPECT_EQ(errors, errorsAtClose);
    EXPECT_EQ(lost.count(), 1);
    EXPECT_THROW(port.ReadData(), Error);
}

TEST_F(PortOnPty, ReadErrorOnALiveLineKeepsThePortOpen)
{
    // A live pty can report bytes and then read none, which the port reports as a read error.
    QSignalSpy lost(&port, &TSerialPort::portLost);
    port.SetEndString("%");
    port.Open();
    sendBurst("A%");
    ASSERT_TRUE(waitFrames(1));
    emit const_cast<QSerialPort&>(port.port()).errorOccurred(QSerialPort::ReadError);
    for (int i = 0; i < 20; ++i)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
    EXPECT_TRUE(port.Active());
    EXPECT_EQ(lost.count(), 0);
    sendBurst("B%");
    ASSERT_TRUE(waitFrames(2));
    EXPECT_EQ(frames, (std::vector<QByteArray> { "A", "B" }));
}

// A port held by another program and one the user may not open both come back from the port
// library as a permission error; the operator is told which it is.
TEST(OpenFailure, BusyPortIsToldApartFromAMissingPermission)
{
    const QString denied = QStringLiteral("Permission error while locking the device");
    const struct {
        QSerialPort::SerialPortError error;
        QString path;
        bool accessible;
        QString text;
    } cases[] = {
        { QSerialPort::PermissionError, "/dev/null", true,
            "The port is in use by another program (/dev/null)" },
        { QSerialPort::PermissionError, "/dev/null", false,
            "No permission: add yourself to the root group (sudo usermod -aG root $USER, then "
            "log in again)" },
        { QSerialPort::PermissionError, "/nonexistent/tty", false, denied },
        { QSerialPort::DeviceNotFoundError, "/nonexistent/tty", false, denied },
        { QSerialPort::OpenError, "/dev/null", true, denied },
    };
    for (const auto& c : cases)
        EXPECT_EQ(openFailureText(c.error, denied, c.path, c.accessible), c.text)
            << c.path.toStdString() << ' ' << c.error;
}

TEST_F(PortOnPty, APortAlreadyOpenElsewhereIsReportedAsInUse)
{
    port.Open();
    TSerialPort second;
    second.SetDevice(pty.path());
    EXPECT_THROW(second.Open(), Error);
    EXPECT_EQ(second.lastErrorText(),
        QStringLiteral("The port is in use by another program (%1)").arg(pty.path()));
    EXPECT_TRUE(port.Active());
}

} // namespace
} // namespace kyrane
