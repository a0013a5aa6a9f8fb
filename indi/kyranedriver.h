#pragma once

#include "clearsky.h"
#include "sessionworker.h"

#include <libindi/defaultdevice.h>
#include <libindi/indiweatherinterface.h>

#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>

namespace kyrane::indi {

/// Samples gathered between two updates of the weather period.
struct PeriodFigures {
    std::uint64_t count = 0;
    double sum = 0;
    std::uint32_t min = std::numeric_limits<std::uint32_t>::max();
    std::uint32_t max = 0;
    std::uint32_t lastStamp = 0; // the photometer's clock, hundredths of a second

    void add(const MonitoringSample& s);
    double mean() const { return count ? sum / static_cast<double>(count) : 0; }
};

/// The photometer as an INDI device: auxiliary and weather. The session runs on a worker
/// thread (SessionWorker); its reports reach INDI's loop through a pipe registered with
/// IEAddCallback, so nothing here waits for the photometer.
class KyraneDriver : public INDI::DefaultDevice, public INDI::WeatherInterface {
public:
    KyraneDriver();
    ~KyraneDriver() override;

    const char* getDefaultName() override;
    bool initProperties() override;
    bool updateProperties() override;
    void ISGetProperties(const char* dev) override;
    bool ISNewSwitch(
        const char* dev, const char* name, ISState* states, char* names[], int n) override;
    bool ISNewNumber(
        const char* dev, const char* name, double values[], char* names[], int n) override;
    bool ISNewText(const char* dev, const char* name, char* texts[], char* names[], int n) override;

protected:
    /// Called by the weather interface every period: publishes the period's figures.
    IPState updateWeather() override;
    bool saveConfigItems(FILE* fp) override;

private:
    static void workerReady(int fd, void* self);
    void handle(const WorkerEvent& event);
    void connected(const WorkerEvent& event);
    void publishParameters(const QString& identity, const ParametersReply& p);
    void setZeroPoint(double value);
    void showZeroPoint(const std::optional<double>& zp);
    void lost(const QString& reason);
    void fillPorts();
    void choosePortSwitch();
    std::optional<double> brightness(double counts) const;
    void steadinessAdd(const MonitoringSample& s);
    void restartSteadiness();

    std::unique_ptr<SessionWorker> m_worker;
    int m_callback = -1;

    // Connection tab: the port, and the adapters found to choose it from.
    IText m_portT[1] {};
    ITextVectorProperty m_portTP {};
    ISwitch* m_systemPortsS = nullptr;
    ISwitchVectorProperty m_systemPortsSP {};
    std::vector<std::string> m_systemPorts;

    // Main control: the period's readings.
    enum SkyElement {
        SkyBrightness,
        SkyBrightnessMin,
        SkyBrightnessMax,
        SensorCounts,
        SensorCountsMin,
        SensorCountsMax,
        SensorTime,
        Samples,
        SkyElements
    };
    INumber m_skyN[SkyElements] {};
    INumberVectorProperty m_skyNP {};

    // The photometer: identity, memory and sequence; the zero point; where samples go.
    IText m_identityT[1] {};
    ITextVectorProperty m_identityTP {};
    enum MemoryElement { Records, RecordingTimeLeft, MemoryElements };
    INumber m_memoryN[MemoryElements] {};
    INumberVectorProperty m_memoryNP {};
    enum SequenceElement {
        SequenceDay,
        SequenceStart,
        SequenceDuration,
        SequenceEnd,
        SequenceElements
    };
    IText m_sequenceT[SequenceElements] {};
    ITextVectorProperty m_sequenceTP {};
    INumber m_zeroPointN[1] {};
    INumberVectorProperty m_zeroPointNP {};
    // The window of the sky's steadiness (minutes), and the test run over the samples.
    INumber m_steadinessWindowN[1] {};
    INumberVectorProperty m_steadinessWindowNP {};
    std::unique_ptr<ClearSkyStream> m_steadiness;
    double m_lastResidual = NoResidual; // of the latest sample decided
    enum LinkElement { RecordingFile, LastLoss, LastReconnection, LinkElements };
    IText m_linkT[LinkElements] {};
    ITextVectorProperty m_linkTP {};

    QString m_identity;
    PeriodFigures m_period;
    bool m_live = false; // samples are arriving (connected, not lost)
    bool m_connecting = false; // the handshake asked for is under way
    bool m_awaitingFirstSample = false; // publish at once when the first one comes
};

} // namespace kyrane::indi
