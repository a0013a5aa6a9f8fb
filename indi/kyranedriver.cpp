#include "kyranedriver.h"

#include "datafolder.h"
#include "identity.h"
#include "sequence.h"
#include "serialport.h"
#include "stations.h"
#include "stats.h"
#include "text.h"

#include <QDate>
#include <QDateTime>
#include <QFile>
#include <algorithm>
#include <cmath>
#include <cstring>

namespace kyrane::indi {

namespace {

constexpr const char* PhotometerTab = "Photometer";
constexpr const char* ParametersTab = "Parameters";
constexpr const char* WeatherSqm = "WEATHER_SQM";
// The OK range of the sky brightness: brighter than its minimum (twilight, the moon, clouds lit
// by a town) is an alert.
constexpr double SqmMinOk = 18.5;
constexpr double SqmMaxOk = 28.5;
constexpr double SqmWarningPercent = 2;
constexpr double MaxZeroPoint = 50;
// The sky's steadiness: the clear-sky test's residual (mag^2) over the last window of samples.
// A cloud passing over a dark sky lifts it past the test's threshold, the OK range's top.
constexpr const char* WeatherSteadiness = "WEATHER_SKY_STEADINESS";
constexpr double SteadinessMaxOk = ClearSkySettings {}.threshold;
constexpr double SteadinessWarningPercent = 10;
// Shown while there is no residual (no zero point, or a window not yet filled): past any OK
// range, so the sky is never called steady without one.
constexpr double NoSteadiness = 99;
constexpr double DefaultWindowMinutes = ClearSkySettings {}.windowSeconds / 60;

// Days since 1970-01-01 (UTC) today: the date a zero point set now holds from.
std::int64_t today()
{
    return QDateTime::currentDateTimeUtc().date().toJulianDay() - QDate(1970, 1, 1).toJulianDay();
}

// The identity as a stations file keys it: "0042" from the photometer is "0000042" there.
std::string stationIdentity(const QString& identity)
{
    return PhotometerIdentity(identity.toStdString()).header();
}

} // namespace

void PeriodFigures::add(const MonitoringSample& s)
{
    ++count;
    sum += s.value;
    min = std::min(min, s.value);
    max = std::max(max, s.value);
    lastStamp = s.timeStamp;
}

KyraneDriver::KyraneDriver()
    : WeatherInterface(this)
{
    setVersion(1, 0);
}

KyraneDriver::~KyraneDriver()
{
    if (m_callback >= 0)
        IERmCallback(m_callback);
    m_worker.reset(); // the session's thread ends before the properties go
    free(m_systemPortsS);
}

const char* KyraneDriver::getDefaultName()
{
    return "Kyrane Photometer";
}

void KyraneDriver::fillPorts()
{
    // As the window looks for the photometer: CP210x and FTDI adapters, and the ports of
    // KYRANE_EXTRA_PORTS.
    PortList list;
    list.DetectNativePort = false;
    list.DetectBluetooth = false;
    m_systemPorts.clear();
    for (const QString& port : list.find())
        m_systemPorts.push_back(QFile::encodeName(port).toStdString());
    free(m_systemPortsS);
    m_systemPortsS = static_cast<ISwitch*>(
        calloc(std::max<std::size_t>(1, m_systemPorts.size()), sizeof(ISwitch)));
    for (std::size_t i = 0; i < m_systemPorts.size(); ++i)
        IUFillSwitch(
            &m_systemPortsS[i], m_systemPorts[i].c_str(), m_systemPorts[i].c_str(), ISS_OFF);
    IUFillSwitchVector(&m_systemPortsSP, m_systemPortsS, static_cast<int>(m_systemPorts.size()),
        getDeviceName(), "SYSTEM_PORTS", "Adapters", CONNECTION_TAB, IP_RW, ISR_ATMOST1, 60,
        IPS_IDLE);
}

void KyraneDriver::choosePortSwitch()
{
    // The adapter in use is the one switched on; none when the port is not among them.
    for (int i = 0; i < m_systemPortsSP.nsp; ++i)
        m_systemPortsS[i].s =
            strcmp(m_systemPortsS[i].name, m_portT[0].text) == 0 ? ISS_ON : ISS_OFF;
    if (m_systemPortsSP.nsp > 0 && m_worker)
        IDSetSwitch(&m_systemPortsSP, nullptr);
}

bool KyraneDriver::initProperties()
{
    DefaultDevice::initProperties();
    setDriverInterface(AUX_INTERFACE | WEATHER_INTERFACE);

    fillPorts();
    IUFillText(&m_portT[0], "PORT", "Port",
        m_systemPorts.empty() ? "/dev/ttyUSB0" : m_systemPorts.front().c_str());
    IUFillTextVector(&m_portTP, m_portT, 1, getDeviceName(), "DEVICE_PORT", "Ports", CONNECTION_TAB,
        IP_RW, 60, IPS_IDLE);

    IUFillNumber(&m_skyN[SkyBrightness], "SKY_BRIGHTNESS", "Sky brightness (mag/arcsec²)", "%6.2f",
        0, MaxZeroPoint, 0, 0);
    IUFillNumber(&m_skyN[SkyBrightnessMin], "SKY_BRIGHTNESS_MIN", "Brightest (mag/arcsec²)",
        "%6.2f", 0, MaxZeroPoint, 0, 0);
    IUFillNumber(&m_skyN[SkyBrightnessMax], "SKY_BRIGHTNESS_MAX", "Darkest (mag/arcsec²)", "%6.2f",
        0, MaxZeroPoint, 0, 0);
    IUFillNumber(&m_skyN[SensorCounts], "SENSOR_COUNTS", "Light value (mean)", "%10.1f", 0,
        MaxRawValue, 0, 0);
    IUFillNumber(&m_skyN[SensorCountsMin], "SENSOR_COUNTS_MIN", "Light value (min)", "%8.0f", 0,
        MaxRawValue, 0, 0);
    IUFillNumber(&m_skyN[SensorCountsMax], "SENSOR_COUNTS_MAX", "Light value (max)", "%8.0f", 0,
        MaxRawValue, 0, 0);
    IUFillNumber(&m_skyN[SensorTime], "SENSOR_TIME", "Photometer clock (s)", "%9.2f", 0,
        MaxRawValue / 100.0, 0, 0);
    IUFillNumber(&m_skyN[Samples], "SAMPLES", "Samples in the period", "%6.0f", 0, 1e9, 0, 0);
    IUFillNumberVector(&m_skyNP, m_skyN, SkyElements, getDeviceName(), "SKY_QUALITY", "Sky quality",
        MAIN_CONTROL_TAB, IP_RO, 60, IPS_IDLE);

    IUFillText(&m_identityT[0], "IDENTITY", "Identity", "");
    IUFillTextVector(&m_identityTP, m_identityT, 1, getDeviceName(), "PHOTOMETER_IDENTITY",
        "Photometer", PhotometerTab, IP_RO, 60, IPS_IDLE);
    IUFillNumber(
        &m_memoryN[Records], "RECORDS", "Records in memory", "%7.0f", 0, MemoryCapacity, 0, 0);
    IUFillNumber(&m_memoryN[RecordingTimeLeft], "RECORDING_TIME_LEFT", "Recording time left (s)",
        "%7.0f", 0, MemoryCapacity, 0, 0);
    IUFillNumberVector(&m_memoryNP, m_memoryN, MemoryElements, getDeviceName(), "PHOTOMETER_MEMORY",
        "Memory", PhotometerTab, IP_RO, 60, IPS_IDLE);
    IUFillText(&m_sequenceT[SequenceDay], "SEQUENCE_DAY", "Day", "");
    IUFillText(&m_sequenceT[SequenceStart], "SEQUENCE_START", "Start (UT)", "");
    IUFillText(&m_sequenceT[SequenceDuration], "SEQUENCE_DURATION", "Duration", "");
    IUFillText(&m_sequenceT[SequenceEnd], "SEQUENCE_END", "End (UT)", "");
    IUFillTextVector(&m_sequenceTP, m_sequenceT, SequenceElements, getDeviceName(),
        "PHOTOMETER_SEQUENCE", "Sequence", PhotometerTab, IP_RO, 60, IPS_IDLE);
    IUFillNumber(&m_zeroPointN[0], "ZERO_POINT", "Zero point (mag/arcsec², 0: none)", "%6.2f", 0,
        MaxZeroPoint, 0.01, 0);
    IUFillNumberVector(&m_zeroPointNP, m_zeroPointN, 1, getDeviceName(), "ZERO_POINT",
        "Calibration", PhotometerTab, IP_RW, 60, IPS_IDLE);
    IUFillNumber(&m_steadinessWindowN[0], "WINDOW", "Window (min)", "%5.1f", 0.1, 180, 1,
        DefaultWindowMinutes);
    IUFillNumberVector(&m_steadinessWindowNP, m_steadinessWindowN, 1, getDeviceName(),
        "STEADINESS_WINDOW", "Sky steadiness", ParametersTab, IP_RW, 60, IPS_IDLE);
    IUFillText(&m_linkT[RecordingFile], "RECORDING_FILE", "Live recording", "");
    IUFillText(&m_linkT[LastLoss], "LAST_LOSS", "Last loss", "");
    IUFillText(&m_linkT[LastReconnection], "LAST_RECONNECTION", "Last reconnection (UTC)", "");
    IUFillTextVector(&m_linkTP, m_linkT, LinkElements, getDeviceName(), "PHOTOMETER_LINK", "Link",
        PhotometerTab, IP_RO, 60, IPS_IDLE);

    WI::initProperties(MAIN_CONTROL_TAB, ParametersTab);
    addParameter(WeatherSqm, "Sky brightness (mag/arcsec²)", SqmMinOk, SqmMaxOk, SqmWarningPercent);
    setCriticalParameter(WeatherSqm);
    addParameter(WeatherSteadiness, "Sky steadiness (mag², window residual)", 0, SteadinessMaxOk,
        SteadinessWarningPercent);
    setCriticalParameter(WeatherSteadiness);
    // Its limits are thousandths of a mag^2: shown to the ten-thousandth.
    for (int i = 0; i < ParametersNP.nnp; ++i) {
        if (strcmp(ParametersN[i].name, WeatherSteadiness) != 0)
            continue;
        std::snprintf(ParametersN[i].format, MAXINDIFORMAT, "%%.4f");
        for (int k = 0; k < 2; ++k)
            std::snprintf(ParametersRangeNP[i].np[k].format, MAXINDIFORMAT, "%%.4f");
    }

    addDebugControl();
    addConfigurationControl();
    return true;
}

void KyraneDriver::ISGetProperties(const char* dev)
{
    DefaultDevice::ISGetProperties(dev);
    if (!m_worker) {
        // Defined once: the device keeps them and defines them again for every later client.
        defineProperty(&m_portTP);
        if (m_systemPortsSP.nsp > 0)
            defineProperty(&m_systemPortsSP);
        // Known before a connection: a client sees where the zero point goes before it connects.
        defineProperty(&m_zeroPointNP);
        loadConfig(true, "DEVICE_PORT");
        choosePortSwitch();
        m_worker = std::make_unique<SessionWorker>();
        m_callback = IEAddCallback(m_worker->readFd(), &KyraneDriver::workerReady, this);
    }
}

bool KyraneDriver::updateProperties()
{
    DefaultDevice::updateProperties();
    if (isConnected()) {
        defineProperty(&m_skyNP);
        defineProperty(&m_identityTP);
        defineProperty(&m_memoryNP);
        defineProperty(&m_sequenceTP);
        defineProperty(&m_linkTP);
        defineProperty(&m_steadinessWindowNP);
        WI::updateProperties();
        // The period, the OK ranges and the window as they were saved.
        loadConfig(true, "WEATHER_UPDATE");
        loadConfig(true, WeatherSqm);
        loadConfig(true, WeatherSteadiness);
        loadConfig(true, m_steadinessWindowNP.name);
    } else {
        deleteProperty(m_skyNP.name);
        deleteProperty(m_identityTP.name);
        deleteProperty(m_memoryNP.name);
        deleteProperty(m_sequenceTP.name);
        deleteProperty(m_linkTP.name);
        deleteProperty(m_steadinessWindowNP.name);
        WI::updateProperties();
    }
    return true;
}

bool KyraneDriver::ISNewSwitch(
    const char* dev, const char* name, ISState* states, char* names[], int n)
{
    if (dev && strcmp(dev, getDeviceName()) == 0) {
        if (strcmp(name, "CONNECTION") == 0) {
            const char* on = IUFindOnSwitchName(states, names, n);
            const bool connect = on && strcmp(on, "CONNECT") == 0;
            if (connect && !isConnected() && !m_connecting) {
                // Answered once the handshake is done (or failed): INDI's loop goes on.
                m_connecting = true;
                auto svp = getSwitch("CONNECTION");
                svp.setState(IPS_BUSY);
                svp.apply("Connecting to the photometer on %s", m_portT[0].text);
                m_worker->connectTo(QFile::decodeName(m_portT[0].text),
                    QFile::decodeName(DataFolder::ofUser().liveFolder().c_str()));
            } else if (!connect && m_connecting) {
                // Given up before the handshake ended: what it still reports is not heard.
                m_connecting = false;
                m_worker->disconnect();
                setConnected(false, IPS_IDLE, "Connection given up");
            } else if (!connect && isConnected()) {
                m_live = false;
                m_worker->disconnect();
                setConnected(false, IPS_IDLE, "Disconnected");
                updateProperties();
            } else {
                setConnected(isConnected(), getSwitch("CONNECTION").getState());
            }
            return true;
        }
        if (strcmp(name, m_systemPortsSP.name) == 0) {
            IUUpdateSwitch(&m_systemPortsSP, states, names, n);
            if (const ISwitch* chosen = IUFindOnSwitch(&m_systemPortsSP)) {
                IUSaveText(&m_portT[0], chosen->name);
                m_portTP.s = IPS_OK;
                IDSetText(&m_portTP,
                    isConnected() ? "The port applies from the next connection" : nullptr);
            }
            choosePortSwitch();
            m_systemPortsSP.s = IPS_OK;
            IDSetSwitch(&m_systemPortsSP, nullptr);
            return true;
        }
        if (WI::processSwitch(dev, name, states, names, n))
            return true;
    }
    return DefaultDevice::ISNewSwitch(dev, name, states, names, n);
}

bool KyraneDriver::ISNewNumber(
    const char* dev, const char* name, double values[], char* names[], int n)
{
    if (dev && strcmp(dev, getDeviceName()) == 0) {
        // A number that is no number (NaN, infinite) would be kept and saved as it came.
        for (int i = 0; i < n; ++i) {
            if (std::isfinite(values[i]))
                continue;
            if (INDI::PropertyNumber refused = getNumber(name); refused.isValid()) {
                refused.setState(IPS_ALERT);
                refused.apply("%s: %s is not a finite number, nothing changed", name,
                    names && names[i] ? names[i] : "a value");
            }
            return true;
        }
        if (strcmp(name, m_zeroPointNP.name) == 0) {
            if (n >= 1)
                setZeroPoint(values[0]);
            return true;
        }
        if (strcmp(name, m_steadinessWindowNP.name) == 0) {
            if (IUUpdateNumber(&m_steadinessWindowNP, values, names, n) != 0) {
                m_steadinessWindowNP.s = IPS_ALERT;
                IDSetNumber(&m_steadinessWindowNP, "The window is 0.1 to 180 minutes");
                return true;
            }
            restartSteadiness();
            m_steadinessWindowNP.s = IPS_OK;
            IDSetNumber(&m_steadinessWindowNP, nullptr);
            saveConfig(true, name);
            return true;
        }
        if (strstr(name, "WEATHER_") == name) {
            if (WI::processNumber(dev, name, values, names, n)) {
                saveConfig(true, name);
                return true;
            }
        }
    }
    return DefaultDevice::ISNewNumber(dev, name, values, names, n);
}

bool KyraneDriver::ISNewText(const char* dev, const char* name, char* texts[], char* names[], int n)
{
    if (dev && strcmp(dev, getDeviceName()) == 0 && strcmp(name, m_portTP.name) == 0) {
        IUUpdateText(&m_portTP, texts, names, n);
        m_portTP.s = IPS_OK;
        IDSetText(&m_portTP, isConnected() ? "The port applies from the next connection" : nullptr);
        choosePortSwitch();
        return true;
    }
    return DefaultDevice::ISNewText(dev, name, texts, names, n);
}

bool KyraneDriver::saveConfigItems(FILE* fp)
{
    DefaultDevice::saveConfigItems(fp);
    IUSaveConfigText(fp, &m_portTP);
    IUSaveConfigNumber(fp, &m_steadinessWindowNP);
    WI::saveConfigItems(fp);
    return true;
}

void KyraneDriver::workerReady(int, void* self)
{
    auto* driver = static_cast<KyraneDriver*>(self);
    for (const WorkerEvent& e : driver->m_worker->take())
        driver->handle(e);
}

void KyraneDriver::handle(const WorkerEvent& event)
{
    switch (event.kind) {
    case WorkerEvent::Connected:
        connected(event);
        break;
    case WorkerEvent::ConnectFailed:
        if (!m_connecting)
            break; // given up already
        m_connecting = false;
        setConnected(false, IPS_ALERT, qUtf8Printable(event.text));
        break;
    case WorkerEvent::Sample:
        if (!isConnected())
            break;
        m_period.add(event.sample);
        steadinessAdd(event.sample);
        if (m_awaitingFirstSample) {
            // The first figures go out at once, and the period counts from them.
            m_awaitingFirstSample = false;
            checkWeatherUpdate();
        }
        break;
    case WorkerEvent::Lost:
        lost(event.text);
        break;
    case WorkerEvent::Reconnected:
        m_live = true;
        m_awaitingFirstSample = true;
        m_period = {};
        restartSteadiness(); // the samples lost leave a hole the window would span
        IUSaveText(&m_linkT[LastReconnection], qUtf8Printable(event.text));
        m_linkTP.s = IPS_OK;
        IDSetText(&m_linkTP, nullptr);
        setConnected(true, IPS_OK, "The photometer is back: monitoring resumed");
        break;
    case WorkerEvent::RecordingStarted:
        IUSaveText(&m_linkT[RecordingFile], qUtf8Printable(event.text));
        m_linkTP.s = IPS_OK;
        IDSetText(&m_linkTP, "Recording every sample to %s", m_linkT[RecordingFile].text);
        break;
    case WorkerEvent::RecordingFailed:
        m_linkTP.s = IPS_ALERT;
        IDSetText(&m_linkTP, "Live recording stopped: %s", qUtf8Printable(event.text));
        break;
    case WorkerEvent::Disconnected:
        break;
    }
}

void KyraneDriver::connected(const WorkerEvent& event)
{
    if (isConnected() || !m_connecting)
        return; // a handshake given up: the worker is closing it
    m_connecting = false;
    m_identity = event.text;
    m_live = true;
    m_awaitingFirstSample = true;
    m_period = {};
    for (IText& t : m_linkT)
        IUSaveText(&t, "");
    setConnected(
        true, IPS_OK, qUtf8Printable(QStringLiteral("Photometer %1 connected").arg(m_identity)));

    // The zero point that holds today in the station profile.
    StationBook book;
    const StationsResult read = readStationsFile(DataFolder::ofUser().stationsFile(), book);
    if (!read.ok())
        LOGF_WARN("Station profiles unreadable (line %d): %s", read.line, read.error.c_str());
    const std::optional<double> zp =
        book.stationFor(stationIdentity(m_identity)).zeroPointOn(today());
    showZeroPoint(zp);

    publishParameters(event.text, event.parameters);
    updateProperties();
    if (!zp)
        LOGF_WARN("Photometer %s has no zero point: no sky brightness until ZERO_POINT is set",
            qUtf8Printable(m_identity));
}

void KyraneDriver::publishParameters(const QString& identity, const ParametersReply& p)
{
    IUSaveText(&m_identityT[0], qUtf8Printable(identity));
    m_identityTP.s = IPS_OK;
    if (p.ok()) {
        const MemoryEstimate e = estimateMemory(p.recordCountText, p.recordCount);
        m_memoryN[Records].value = p.recordCount;
        m_memoryN[RecordingTimeLeft].value = e.remainingSeconds;
        m_memoryNP.s = IPS_OK;
        const QString day = QStringLiteral("%1-%2-%3")
                                .arg(p.year, 4, 10, QLatin1Char('0'))
                                .arg(p.month, 2, 10, QLatin1Char('0'))
                                .arg(p.day, 2, 10, QLatin1Char('0'));
        IUSaveText(&m_sequenceT[SequenceDay], qUtf8Printable(day));
        IUSaveText(&m_sequenceT[SequenceStart], timeOfDayText(p.startSecondsOfDay).c_str());
        IUSaveText(&m_sequenceT[SequenceDuration], timeOfDayText(p.durationSeconds).c_str());
        IUSaveText(&m_sequenceT[SequenceEnd],
            timeOfDayText(endTimeOfDay(p.startSecondsOfDay, p.durationSeconds)).c_str());
        m_sequenceTP.s = IPS_OK;
    } else {
        m_memoryNP.s = IPS_ALERT;
        m_sequenceTP.s = IPS_ALERT;
        LOGF_WARN("Unreadable parameters reply: %s", p.error.c_str());
    }
}

std::optional<double> KyraneDriver::brightness(double counts) const
{
    double msas = 0;
    if (m_zeroPointN[0].value > 0 && skyBrightness(m_zeroPointN[0].value, counts, msas))
        return msas;
    return std::nullopt;
}

IPState KyraneDriver::updateWeather()
{
    if (!m_live)
        return IPS_ALERT; // lost: the parameters turn Alert until the photometer is back
    if (m_period.count == 0)
        return IPS_BUSY; // nothing measured yet: asked again shortly
    const double mean = m_period.mean();
    const std::optional<double> sqm = brightness(mean);
    // Without a zero point there is no sky brightness (NaN): the weather parameter stays at 0,
    // below any OK range, so the sky is never called safe without one.
    const double none = std::nan("");
    m_skyN[SkyBrightness].value = sqm.value_or(none);
    // The darkest magnitude comes from the lowest light value.
    m_skyN[SkyBrightnessMin].value = brightness(m_period.max).value_or(none);
    m_skyN[SkyBrightnessMax].value = brightness(m_period.min).value_or(none);
    m_skyN[SensorCounts].value = mean;
    m_skyN[SensorCountsMin].value = m_period.min;
    m_skyN[SensorCountsMax].value = m_period.max;
    m_skyN[SensorTime].value = m_period.lastStamp / 100.0;
    m_skyN[Samples].value = static_cast<double>(m_period.count);
    m_skyNP.s = IPS_OK;
    IDSetNumber(&m_skyNP, nullptr);
    setParameterValue(WeatherSqm, sqm.value_or(0));
    setParameterValue(
        WeatherSteadiness, std::isnan(m_lastResidual) ? NoSteadiness : m_lastResidual);
    m_period = {};
    return IPS_OK;
}

void KyraneDriver::restartSteadiness()
{
    ClearSkySettings settings;
    settings.windowSeconds = m_steadinessWindowN[0].value * 60;
    m_steadiness = std::make_unique<ClearSkyStream>(settings);
    m_lastResidual = NoResidual;
}

void KyraneDriver::steadinessAdd(const MonitoringSample& s)
{
    if (!m_steadiness)
        restartSteadiness();
    // On the photometer's clock: a clock that wraps or restarts falls back, and the windows
    // start afresh. A sample without a figure is in no fit; when it is the latest decided, the
    // sky's steadiness is unknown.
    const std::optional<double> msas = brightness(s.value);
    m_steadiness->add(double(s.timeStamp) / 100.0, msas.value_or(std::nan("")),
        [this](std::size_t, double residual) { m_lastResidual = residual; });
}

void KyraneDriver::lost(const QString& reason)
{
    m_live = false;
    m_period = {};
    const QString at = QDateTime::currentDateTimeUtc().toString(Qt::ISODate);
    IUSaveText(&m_linkT[LastLoss], qUtf8Printable(at + QStringLiteral(" ") + reason));
    m_linkTP.s = IPS_ALERT;
    IDSetText(&m_linkTP, nullptr);
    m_skyNP.s = IPS_ALERT;
    IDSetNumber(&m_skyNP, nullptr);
    // No measure, no safe sky: the weather status turns Alert until the photometer is back.
    for (int i = 0; i < critialParametersLP.nlp; ++i)
        critialParametersL[i].s = IPS_ALERT;
    critialParametersLP.s = IPS_ALERT;
    IDSetLight(&critialParametersLP, nullptr);
    setConnected(true, IPS_ALERT,
        qUtf8Printable(
            QStringLiteral("Connection lost (%1): waiting for the photometer to come back")
                .arg(reason)));
}

void KyraneDriver::showZeroPoint(const std::optional<double>& zp)
{
    if (zp != std::optional<double>(m_zeroPointN[0].value))
        restartSteadiness(); // figures of two zero points in one window would look like a cloud
    m_zeroPointN[0].value = zp.value_or(0);
    m_zeroPointNP.s = zp ? IPS_OK : IPS_IDLE;
}

void KyraneDriver::setZeroPoint(double value)
{
    if (m_identity.isEmpty()) {
        m_zeroPointNP.s = IPS_ALERT;
        IDSetNumber(&m_zeroPointNP, "Connect first: the zero point is kept per photometer");
        return;
    }
    if (!(value >= 0 && value <= MaxZeroPoint)) {
        m_zeroPointNP.s = IPS_ALERT;
        IDSetNumber(&m_zeroPointNP,
            "A zero point is above 0 and at most %.0f mag/arcsec² (0: none)", MaxZeroPoint);
        return;
    }
    if (value == m_zeroPointN[0].value) {
        IDSetNumber(&m_zeroPointNP, "Zero point %.2f already holds: nothing written", value);
        return;
    }
    // Saved in the station profile from today on; earlier nights keep their own. A zero point
    // of 0 is none: today's is taken away, and the one of an earlier date, if any, holds again.
    const DataFolder folder = DataFolder::ofUser();
    folder.make(); // when it cannot be made, writing the file says why
    const std::int64_t from = today();
    std::optional<double> holds;
    const StationEdit edit = editStationsFile(folder.stationsFile(), stationIdentity(m_identity),
        [from, value, &holds](Station& station) {
            auto& points = station.zeroPoints;
            points.erase(std::remove_if(points.begin(), points.end(),
                             [from](const ZeroPoint& z) { return z.from == from; }),
                points.end());
            if (value > 0)
                points.push_back({ from, value });
            std::sort(points.begin(), points.end(),
                [](const ZeroPoint& a, const ZeroPoint& b) { return a.from < b.from; });
            holds = station.zeroPointOn(from);
        });
    if (!edit.read.ok()) {
        m_zeroPointNP.s = IPS_ALERT;
        IDSetNumber(&m_zeroPointNP, "Station profiles unreadable (line %d): %s", edit.read.line,
            edit.read.error.c_str());
        return;
    }
    if (!edit.ok()) {
        m_zeroPointNP.s = IPS_ALERT;
        IDSetNumber(
            &m_zeroPointNP, "The zero point could not be saved: %s", edit.writeError.c_str());
        return;
    }
    showZeroPoint(holds);
    if (value > 0)
        IDSetNumber(&m_zeroPointNP, "Zero point %.2f saved for photometer %s", value,
            qUtf8Printable(m_identity));
    else if (holds)
        IDSetNumber(
            &m_zeroPointNP, "Today's zero point taken away: %.2f of an earlier date holds", *holds);
    else
        IDSetNumber(&m_zeroPointNP, "No zero point for photometer %s: no sky brightness",
            qUtf8Printable(m_identity));
}

} // namespace kyrane::indi
