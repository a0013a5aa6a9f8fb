/*
 * Wires a session object to an emulator and records what the session's signals report, so that
 * tests can check whole histories afterwards. start() opens the emulator and hooks up the signals
 * but leaves the session unconnected; connect() adds the handshake, and downloadTo() relies on the
 * Ready state that it reaches. The recorded vectors grow in order of arrival, and tests wait on
 * their contents.
 */
#pragma once

// A photometer session wired to an emulated photometer over a pty, with what it reported.

#include "emulator.h"
#include "photometersession.h"
#include "test_files.h"
#include "wait.h"

#include <QFile>
#include <QLocale>
#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <memory>
#include <vector>

namespace kyrane::testing {

class SessionFixture : public ::testing::Test {
protected:
    void start(emu::EmulatorOptions options = {})
    {
        ASSERT_TRUE(dir.isValid());
        emulator = std::make_unique<emu::Emulator>(options);
        std::string error;
        ASSERT_TRUE(emulator->start(&error)) << error;
        session = std::make_unique<PhotometerSession>();
        QObject::connect(session.get(), &PhotometerSession::stateChanged, [this](SessionState s) {
            states.push_back(s);
            // Every state cuts with its own end string, from the moment it is entered.
            ends.push_back(session->port()->EndString().toStdString() == endStringOf(s));
        });
        QObject::connect(session.get(), &PhotometerSession::parametersRead,
            [this](const ParametersReply& r) { replies.push_back(r); });
        QObject::connect(session.get(), &PhotometerSession::sample,
            [this](const MonitoringSample& s) { samples.push_back(s); });
        QObject::connect(session.get(), &PhotometerSession::downloadFinished,
            [this](const DownloadResult& r) { results.push_back(r); });
        QObject::connect(session.get(), &PhotometerSession::failed,
            [this](SessionError e, const QString&) { failures.push_back(e); });
        QObject::connect(
            session.get(), &PhotometerSession::eraseAcknowledged, [this] { ++erased; });
    }

    /// Starts everything and runs the handshake to Ready.
    void connect(emu::EmulatorOptions options = {})
    {
        start(options);
        ASSERT_EQ(
            session->connectTo(QString::fromStdString(emulator->devicePath())), SessionError::None);
        ASSERT_TRUE(waitFor([&] { return session->state() == SessionState::Ready; }))
            << stateName(session->state());
    }

    /// Downloads into `name` in the scratch folder and waits for the result.
    DownloadResult downloadTo(const QString& name, int ms = 30000)
    {
        // Counted before the call, so that an earlier download's result is not taken for this one:
        // with two results held, the wait ends at three.
        const std::size_t before = results.size();
        const SessionError why = session->download(dir.filePath(name));
        // ASSERT_* needs a function that returns void, so this one uses EXPECT and hands a failure
        // back in the result.
        EXPECT_EQ(why, SessionError::None) << describe(why).toStdString();
        DownloadResult refused;
        refused.error = why;
        if (why != SessionError::None)
            return refused;
        EXPECT_TRUE(waitFor([&] { return results.size() > before; }, ms)) << "no result";
        // Returned only when the wait runs out; a result that did arrive keeps its own error.
        refused.error = SessionError::NoAnswer;
        return results.size() > before ? results.back() : refused;
    }

    QByteArray memory() const { return QByteArray::fromStdString(emulator->memory()); }

    void TearDown() override
    {
        // The session goes first: its signal handlers write to vectors declared after it, which
        // would otherwise be destroyed before it. The emulator is null when start() was not called
        // or gave up early.
        session.reset();
        if (emulator)
            emulator->stop();
    }

    QTemporaryDir dir;
    std::unique_ptr<emu::Emulator> emulator;
    std::unique_ptr<PhotometerSession> session;
    std::vector<SessionState> states;
    // Parallel to states: one entry for each state change, true when the end string matched.
    std::vector<bool> ends;
    std::vector<ParametersReply> replies;
    std::vector<MonitoringSample> samples;
    std::vector<DownloadResult> results;
    std::vector<SessionError> failures;
    int erased = 0;
};

} // namespace kyrane::testing
