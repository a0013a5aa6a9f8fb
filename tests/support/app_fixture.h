#pragma once

// Drives the real main window offscreen against the emulated photometer over a pty.

#include "Unit_main.h"
#include "dialogs.h"
#include "emulator.h"
#include "fake_dialogs.h"
#include "test_files.h"
#include "unit_Visu.h"
#include "wait.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QFile>
#include <QStringList>
#include <QTemporaryDir>
#include <algorithm>
#include <gtest/gtest.h>
#include <memory>

namespace kyrane::testing {

/// True once the emulator has received `command` `count` times (the window keeps running).
inline bool waitForCommand(const emu::Emulator& emulator, const std::string& command, int count = 1)
{
    return waitFor([&] { return emulator.waitForCommand(command, 0, count); });
}

/// How many times the emulator received `command`.
inline long commandCount(const emu::Emulator& emulator, const std::string& command)
{
    const auto all = emulator.commands();
    return std::count(all.begin(), all.end(), command);
}

/// A main window (with its visualisation window) wired to an emulated photometer.
class AppFixture : public ::testing::Test {
protected:
    /// Starts the emulator with `options` and points the port list at it.
    void startEmulator(emu::EmulatorOptions options = {})
    {
        ASSERT_TRUE(home.isValid());
        if (options.linkPath.empty())
            options.linkPath = home.filePath("ttyPHOTOMETER").toStdString();
        emulator = std::make_unique<emu::Emulator>(options);
        std::string error;
        ASSERT_TRUE(emulator->start(&error)) << error;
        qputenv("KYRANE_EXTRA_PORTS", QByteArray("cp210x=") + emulator->devicePath().c_str());
    }

    /// Creates the windows (HOME is a temporary folder, so the data folder is fresh).
    void createWindow()
    {
        qputenv("HOME", home.path().toUtf8());
        visu = std::make_unique<TForm_Visu>();
        window = std::make_unique<TForm_Base>(visu.get());
    }

    /// Starts the emulator, creates the windows and runs the handshake up to the parameters reply.
    void connectPhotometer(emu::EmulatorOptions options = {})
    {
        startEmulator(options);
        createWindow();
        window->Image_ConnexionClick();
        // The window paces the handshake with timers: keep its event loop running meanwhile.
        ASSERT_TRUE(waitFor([&] { return emulator->waitForCommand("$P?%", 0); }))
            << "no parameters request";
        ASSERT_TRUE(waitFor([&] { return window->memoryRecordCount() == emulator->recordCount(); }))
            << "parameters reply not read";
    }

    void TearDown() override
    {
        window.reset();
        visu.reset();
        if (emulator)
            emulator->stop();
        qunsetenv("KYRANE_EXTRA_PORTS");
    }

    QTemporaryDir home;
    FakeDialogs dialogs;
    std::unique_ptr<emu::Emulator> emulator;
    std::unique_ptr<TForm_Visu> visu;
    std::unique_ptr<TForm_Base> window;
};

} // namespace kyrane::testing
