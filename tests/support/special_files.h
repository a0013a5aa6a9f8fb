#pragma once

// Outputs that are no place for a file, for the tests that a program refuses them before it
// writes anything: a rename over a FIFO or a device would replace the node itself.

#include <QFile>
#include <QString>
#include <QStringList>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

namespace kyrane::testing {

/// A FIFO and a character device made at the given paths in a test's folder.
struct SpecialFiles {
    /// Makes both; the device (char 1:3, a private twin of /dev/null) needs CAP_MKNOD.
    SpecialFiles(const QString& fifoPath, const QString& devicePath)
        : fifo(fifoPath)
        , device(devicePath)
        , haveFifo(::mkfifo(QFile::encodeName(fifo).constData(), 0600) == 0)
        , haveDevice(
              ::mknod(QFile::encodeName(device).constData(), S_IFCHR | 0666, makedev(1, 3)) == 0)
    {
    }

    /// False for arguments that name the device when it could not be made: skip them.
    bool canRun(const QStringList& arguments) const
    {
        return haveDevice || !arguments.contains(device);
    }

    /// The FIFO is still a FIFO and the device still a device.
    ::testing::AssertionResult untouched() const
    {
        struct stat st { };
        if (::lstat(QFile::encodeName(fifo).constData(), &st) != 0 || !S_ISFIFO(st.st_mode))
            return ::testing::AssertionFailure() << fifo.toStdString() << " is no FIFO now";
        if (haveDevice &&
            (::lstat(QFile::encodeName(device).constData(), &st) != 0 || !S_ISCHR(st.st_mode)))
            return ::testing::AssertionFailure() << device.toStdString() << " is no device now";
        return ::testing::AssertionSuccess();
    }

    const QString fifo;
    const QString device;
    const bool haveFifo;
    const bool haveDevice;
};

} // namespace kyrane::testing
