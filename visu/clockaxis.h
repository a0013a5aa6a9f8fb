#pragma once

#include <QTimeZone>
#include <qcustomplot.h>

namespace kyrane {

/// Ticks and labels of a time axis whose keys are seconds since 1970-01-01T00:00Z, read as clock
/// time in a zone: "hh:mm" (or "hh:mm:ss" when ticks are less than a minute apart) at round
/// local times, and the date under the first tick and under each tick where the day changes.
class ClockTicker : public QCPAxisTicker {
public:
    /// `dated` false: the keys count from day 0 of an unknown date, so a day change reads "+1 d".
    explicit ClockTicker(const QTimeZone& zone = QTimeZone::utc(), bool dated = true);

    void setZone(const QTimeZone& zone, bool dated);
    /// Keys are `secondsPerKey` seconds each, counted from `originSeconds` (seconds since the
    /// epoch); 1 and 0 by default. The live chart counts hundredths from a midnight.
    void setKeyScale(double secondsPerKey, double originSeconds);
    const QTimeZone& zone() const { return m_zone; }
    /// The axis title for this zone: "Time (UTC)" or "Local time (Europe/Paris)".
    QString axisTitle() const;

    void generate(const QCPRange& range, const QLocale& locale, QChar formatChar, int precision,
        QVector<double>& ticks, QVector<double>* subTicks, QVector<QString>* tickLabels) override;

private:
    int offsetAt(double seconds) const;
    QString labelOf(double seconds, double step, bool withDate) const;

    QTimeZone m_zone;
    bool m_dated = true;
    bool m_isUtc = true;
    double m_scale = 1; // seconds per key
    double m_origin = 0; // seconds since the epoch of key 0
};

/// Ticks of a value axis on round steps only: 1, 2 or 5 times a power of ten (7.20, 7.25, 7.30),
/// never QCustomPlot's 2.5 (7.225 shown as "7.23").
class RoundTicker : public QCPAxisTicker {
public:
    RoundTicker();

protected:
    double getTickStep(const QCPRange& range) override;
};

/// Sets `axis` up as a clock-time axis in `zone` (ticker, title, horizontal labels).
QSharedPointer<ClockTicker> setupClockAxis(QCPAxis* axis, const QTimeZone& zone, bool dated);

} // namespace kyrane
