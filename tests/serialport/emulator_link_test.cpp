#include "emulator.h"
#include "serialport.h"

#include <QSignalSpy>
#include <QTest>
#include <gtest/gtest.h>

namespace kyrane {
namespace {

// The port against the emulated photometer: the connection exchange, then an unplug.
TEST(TSerialPortWithEmulator, ConnectionReplyThenUnplugClosesThePort)
{
    emu::Emulator photometer;
    std::string error;
    ASSERT_TRUE(photometer.start(&error)) << error;

    TSerialPort port;
    QList<QByteArray> frames;
    QObject::connect(&port, &TSerialPort::OnRxData, &port, [&] { frames.append(port.ReadData()); });
    QSignalSpy lost(&port, &TSerialPort::portLost);
    port.SetDevice(QString::fromStdString(photometer.devicePath()));
    port.SetBaudRate(br230400);
    port.SetEndString("%");
    port.Open();

    EXPECT_EQ(port.WriteData("$#%"), 3);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !frames.isEmpty(); }, 10000));
    EXPECT_EQ(frames, QList<QByteArray> { "$#" });

    photometer.unplug();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !port.Active(); }, 10000));
    EXPECT_EQ(lost.count(), 1);
}

} // namespace
} // namespace kyrane
