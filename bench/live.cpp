// kyrane-bench-live: drives the real main window, shown offscreen, against a photometer on a
// pseudo-terminal, and prints one line of key=value figures per run.
//
//   download MEMORY.dat [RUNS]            the emulator holds MEMORY.dat; "Download" until
//                                         "Download completed !"; the file is compared with it
//                                         (the time includes the fresh parameters read and
//                                         the file write)
//   monitor RATE SECONDS [FRAMES]         monitoring at RATE frames/s (0: as fast as the port
//                                         takes them) for SECONDS, or until FRAMES frames were
//                                         sent (SECONDS is then the time-out)
//   idle SECONDS                          CPU used while connected with half a reply buffered,
//                                         and the same window unconnected as the baseline

#include "Unit_main.h"
#include "bench_support.h"
#include "csvreader.h"
#include "emulator.h"
#include "livechart.h"
#include "liverecording.h"
#include "protocol.h"
#include "test_pty.h"
#include "unit_Visu.h"

#include <QApplication>
#include <QFile>
#include <QLabel>
#include <QPushButton>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QTimer>
#include <qcustomplot.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <memory>
#include <mutex>
#include <poll.h>
#include <stdlib.h>
#include <string>
#include <sys/eventfd.h>
#include <thread>
#include <unistd.h>

using namespace kyrane;

namespace {

double number(const char* text)
{
    double value = 0;
    const auto [end, ec] = std::from_chars(text, text + std::strlen(text), value);
    if (ec != std::errc() || *end != '\0') {
        std::fprintf(stderr, "kyrane-bench-live: not a number: %s\n", text);
        std::exit(2);
    }
    return value;
}

/// The windows of the program, with a scratch home folder and scripted dialogs.
struct Session {
    QTemporaryDir home;
    bench::ScriptedDialogs dialogs;
    std::unique_ptr<emu::Emulator> emulator;
    std::unique_ptr<TForm_Visu> visu;
    std::unique_ptr<TForm_Base> window;

    Session() { qputenv("HOME", home.path().toUtf8()); }
    ~Session()
    {
        window.reset();
        visu.reset();
        Dialogs::install(nullptr);
        if (emulator)
            emulator->stop();
    }

    /// Points the port list at `device` and creates and shows the windows.
    void createWindows(const QString& device)
    {
        qputenv("KYRANE_EXTRA_PORTS", "cp210x=" + device.toUtf8());
        Dialogs::install(&dialogs);
        visu = std::make_unique<TForm_Visu>();
        window = std::make_unique<TForm_Base>(visu.get());
        window->show();
    }

    bool startEmulator(emu::EmulatorOptions options)
    {
        options.linkPath = home.filePath("ttyPHOTOMETER").toStdString();
        emulator = std::make_unique<emu::Emulator>(options);
        std::string error;
        if (!emulator->start(&error)) {
            std::fprintf(stderr, "kyrane-bench-live: emulator: %s\n", error.c_str());
            return false;
        }
        createWindows(QString::fromStdString(emulator->devicePath()));
        return true;
    }

    /// The connection click and the handshake up to the parameters reply.
    bool connectToEmulator()
    {
        window->Image_ConnexionClick();
        // The event loop runs meanwhile: the window sends its requests from timers.
        if (!bench::waitFor(
                [&] { return window->memoryRecordCount() == emulator->recordCount(); }, 10000)) {
            std::string commands;
            for (const std::string& c : emulator->commands())
                commands += c + " ";
            std::fprintf(stderr,
                "kyrane-bench-live: the handshake did not finish (commands received: %s; "
                "records %d of %d; message \"%s\")\n",
                commands.c_str(), window->memoryRecordCount(), emulator->recordCount(),
                qUtf8Printable(child<QLabel>("Label_ConnexionMessage")->text()));
            return false;
        }
        return true;
    }

    template <typename T> T* child(const char* name) const
    {
        T* found = window->findChild<T*>(QString::fromLatin1(name));
        if (!found) {
            std::fprintf(stderr, "kyrane-bench-live: no control %s\n", name);
            std::exit(1);
        }
        return found;
    }

    /// Brings the tab holding `widget` to the front.
    void showTabOf(QWidget* widget) const
    {
        auto* tabs = child<QTabWidget>("PageControl_Parametres");
        for (int i = 0; i < tabs->count(); ++i)
            if (tabs->widget(i)->isAncestorOf(widget))
                tabs->setCurrentIndex(i);
    }
};

// ------------------------------------------------------------------------ download

int download(const QString& memoryFile, int runs)
{
    for (int run = 0; run < runs; ++run) {
        Session s;
        emu::EmulatorOptions options;
        options.memoryFile = memoryFile.toStdString();
        if (!s.startEmulator(options) || !s.connectToEmulator())
            return 1;
        s.showTabOf(s.child<QPushButton>("Button_TransfertMemoire"));
        const QString target = s.home.filePath("download.dat");
        s.dialogs.nextSaveName = target;
        s.child<QPushButton>("Button_FichierTransfertMemoire")->click();

        // The session writes the file as soon as the last packet is in, then reports.
        QElapsedTimer clock;
        qint64 lastPacketNs = -1;
        qint64 received = 0;
        QObject::connect(s.window->session(), &PhotometerSession::downloadFinished, s.window.get(),
            [&](const DownloadResult& result) {
                lastPacketNs = clock.nsecsElapsed();
                received = result.receivedBytes;
            });
        clock.start();
        s.child<QPushButton>("Button_TransfertMemoire")->click();
        if (!bench::waitFor([&] { return lastPacketNs >= 0; }, 600000)) {
            std::fprintf(stderr, "kyrane-bench-live: the download did not finish (%zu bytes in)\n",
                s.window->session()->downloadImage().receivedBytes());
            return 1;
        }
        auto* label = s.child<QLabel>("Label_Transfert");
        const bool completed = bench::waitFor(
            [&] { return label->text() == QLatin1String("Download completed !"); }, 10000);
        QFile file(target);
        QByteArray written;
        if (file.open(QIODevice::ReadOnly))
            written = file.readAll();
        const std::string memory = s.emulator->memory();
        const bool identical = written.size() == qsizetype(memory.size()) &&
            std::memcmp(written.constData(), memory.data(), memory.size()) == 0;
        std::printf(
            "download run=%d bytes=%zu received=%zu seconds=%.4f completed=%d identical=%d\n",
            run + 1, memory.size(), static_cast<std::size_t>(received), double(lastPacketNs) / 1e9,
            completed ? 1 : 0, identical ? 1 : 0);
        std::fflush(stdout);
    }
    return 0;
}

// ------------------------------------------------------------------------ monitoring

int monitor(double rate, double seconds, double frames)
{
    Session s;
    emu::EmulatorOptions options;
    options.monitoringRate = rate;
    if (!s.startEmulator(options) || !s.connectToEmulator())
        return 1;
    LiveChart* chart = s.window->liveChart();
    auto* startStop = s.child<QPushButton>("Button_StartStop");
    s.showTabOf(startStop);
    bench::runFor(300);

    // The heartbeat: a timer that should tick every 10 ms; how late each tick comes is the
    // latency of any event the operator would cause (a click, a key).
    constexpr qint64 BeatNs = 10'000'000;
    std::vector<double> lateMs;
    QElapsedTimer beatClock;
    qint64 lastBeat = 0;
    bool beating = false;
    QTimer heartbeat;
    heartbeat.setTimerType(Qt::PreciseTimer);
    heartbeat.setInterval(int(BeatNs / 1'000'000));
    QObject::connect(&heartbeat, &QTimer::timeout, [&] {
        const qint64 now = beatClock.nsecsElapsed();
        if (beating)
            lateMs.push_back(double(std::max<qint64>(0, now - lastBeat - BeatNs)) / 1e6);
        lastBeat = now;
        beating = true;
    });

    const double cpuStart = bench::processCpuSeconds();
    const double windowCpuStart = bench::threadCpuSeconds(); // the window's thread alone
    QElapsedTimer clock;
    clock.start();
    beatClock.start();
    heartbeat.start();
    startStop->click(); // START
    bool reached = true;
    if (frames <= 0)
        bench::runFor(int(seconds * 1000));
    else
        reached =
            bench::waitFor([&] { return double(s.emulator->monitoringFramesSent()) >= frames; },
                int(seconds * 1000));
    const double streamSeconds = double(clock.nsecsElapsed()) / 1e9;

    // STOP drops whatever is still on its way (by design), so the count is taken before it:
    // every frame the photometer had sent by now must reach the chart while the stream goes on.
    const std::uint64_t sent = s.emulator->monitoringFramesSent();
    const bool caughtUp = bench::waitFor(
        [&] {
            return std::uint64_t(chart->pointCount()) >= sent ||
                !s.window->session()->isIdentified();
        },
        120000);
    const double allSeconds = double(clock.nsecsElapsed()) / 1e9;
    heartbeat.stop();
    const double cpu = bench::processCpuSeconds() - cpuStart;
    const double windowCpu = bench::threadCpuSeconds() - windowCpuStart;
    const bool stillConnected =
        s.window->session()->isIdentified() && s.window->session()->port()->Active();
    startStop->click(); // STOP
    bench::runFor(100);

    // The frames recorded must be the stream itself, in order, none missing: time stamps grow
    // by one a frame, by two or three where the photometer skips a stamp that would hold its
    // end bytes. (The chart keeps older samples as min/max buckets; the recording has all.)
    const int plotted = chart->pointCount();
    int gaps = 0;
    CsvData recorded;
    readCsvFile(QFile::encodeName(s.window->recording()->filePath()).toStdString(), recorded);
    for (const CsvSequence& seq : recorded.sequences) {
        for (std::size_t i = 1; i < seq.timeStamps.size(); ++i) {
            const double step = double(seq.timeStamps[i]) - double(seq.timeStamps[i - 1]);
            if (step < 1 || step > 3) {
                if (++gaps <= 5)
                    std::fprintf(stderr, "monitor: stamp %u follows %u\n", seq.timeStamps[i],
                        seq.timeStamps[i - 1]);
            }
        }
    }
    std::printf("monitor rate=%g stream_seconds=%.3f all_seconds=%.3f sent=%llu plotted=%d "
                "gaps=%d caught_up=%d connected=%d reached=%d fps=%.1f ticks=%zu p50_ms=%.3f "
                "p99_ms=%.3f max_ms=%.3f cpu_seconds=%.3f window_cpu_seconds=%.3f\n",
        rate, streamSeconds, allSeconds, static_cast<unsigned long long>(sent), plotted, gaps,
        caughtUp ? 1 : 0, stillConnected ? 1 : 0, reached ? 1 : 0, double(sent) / allSeconds,
        lateMs.size(), bench::quantile(lateMs, 0.5), bench::quantile(lateMs, 0.99),
        bench::quantile(lateMs, 1.0), cpu, windowCpu);
    std::fflush(stdout);
    return 0;
}

// ------------------------------------------------------------------------ idle

/// A photometer played by hand on a pty: answers the handshake, then stays silent, so the test
/// can leave half a reply in the port's buffer (the emulator only ever sends whole frames).
class HandPhotometer {
public:
    HandPhotometer()
    {
        if (!m_pty.valid())
            throw std::runtime_error("no pseudo-terminal");
        m_wake = ::eventfd(0, EFD_CLOEXEC);
        m_thread = std::thread([this] { serve(); });
    }
    ~HandPhotometer()
    {
        const std::uint64_t one = 1;
        [[maybe_unused]] ssize_t w = ::write(m_wake, &one, sizeof one);
        m_thread.join();
        ::close(m_wake);
    }
    QString slavePath() const { return m_pty.path(); }
    void send(const std::string& bytes)
    {
        std::lock_guard lock(m_writeMutex);
        m_pty.send(std::string_view(bytes));
    }
    int commands() const { return m_commands; }

private:
    void serve()
    {
        std::string command;
        for (;;) {
            pollfd fds[2] = { { m_pty.master(), POLLIN, 0 }, { m_wake, POLLIN, 0 } };
            if (::poll(fds, 2, -1) < 0) {
                if (errno == EINTR)
                    continue;
                return;
            }
            if (fds[1].revents & POLLIN)
                return;
            if (!(fds[0].revents & POLLIN))
                continue;
            char buffer[256];
            const ssize_t n = ::read(m_pty.master(), buffer, sizeof buffer);
            for (ssize_t i = 0; i < n; ++i) {
                if (buffer[i] == '$')
                    command = "$";
                else if (!command.empty())
                    command += buffer[i];
                if (command.size() > 1 && command.back() == '%') {
                    ++m_commands;
                    if (command == CmdConnect)
                        send(std::string(CmdConnect));
                    else if (command == CmdIdentityQuery)
                        send("$I1704-0042%");
                    else if (command == CmdParametersQuery)
                        send("$P170101@100000;03600;0000993%");
                    command.clear();
                }
            }
        }
    }

    // Its own device end stays open, so the line never reads EIO while the port is closed.
    kyrane::testing::TestPty m_pty;
    int m_wake = -1;
    std::thread m_thread;
    std::mutex m_writeMutex;
    std::atomic<int> m_commands { 0 };
};

int idle(double seconds)
{
    Session s;
    HandPhotometer photometer;
    s.createWindows(photometer.slavePath());
    bench::runFor(1000);

    // Baseline: the same window, shown and unconnected.
    double cpu0 = bench::processCpuSeconds();
    bench::runFor(int(seconds * 1000));
    const double baseline = bench::processCpuSeconds() - cpu0;

    s.window->Image_ConnexionClick();
    if (!bench::waitFor([&] { return s.window->memoryRecordCount() == 993; }, 10000)) {
        std::fprintf(stderr, "kyrane-bench-live: the handshake did not finish\n");
        return 1;
    }
    int frames = 0;
    QObject::connect(
        s.window->session()->port(), &TSerialPort::OnRxData, s.window.get(), [&] { ++frames; });
    photometer.send("$I17"); // half a reply: no end string
    bench::runFor(1000); // the status text settles; the bytes are in the port's buffer

    cpu0 = bench::processCpuSeconds();
    bench::runFor(int(seconds * 1000));
    const double connected = bench::processCpuSeconds() - cpu0;
    std::printf("idle seconds=%.1f connected_cpu_seconds=%.4f baseline_cpu_seconds=%.4f "
                "connected_percent=%.3f baseline_percent=%.3f open=%d frames_delivered=%d\n",
        seconds, connected, baseline, 100.0 * connected / seconds, 100.0 * baseline / seconds,
        s.window->session()->port()->Active() ? 1 : 0, frames);
    std::fflush(stdout);
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    const QStringList args = QCoreApplication::arguments().mid(1);
    const QString mode = args.value(0);
    if (mode == "download" && (args.size() == 2 || args.size() == 3))
        return download(args[1], args.size() == 3 ? int(number(argv[3])) : 1);
    if (mode == "monitor" && (args.size() == 3 || args.size() == 4))
        return monitor(number(argv[2]), number(argv[3]), args.size() == 4 ? number(argv[4]) : 0);
    if (mode == "idle" && args.size() == 2)
        return idle(number(argv[2]));
    std::fputs("usage: kyrane-bench-live download MEMORY.dat [RUNS]\n"
               "       kyrane-bench-live monitor RATE SECONDS [FRAMES]\n"
               "       kyrane-bench-live idle SECONDS\n",
        stderr);
    return 2;
}
