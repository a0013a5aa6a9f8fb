#include "clockaxis.h"

#include <QFontMetrics>
#include <algorithm>
#include <cmath>

namespace kyrane {

namespace {

// Steps between ticks, seconds: round figures of a clock.
constexpr double Steps[] = { 1, 2, 5, 10, 15, 30, 60, 120, 300, 600, 900, 1800, 3600, 7200, 10800,
    21600, 43200, 86400, 172800, 604800 };
constexpr int TargetTicks = 8; // about this many labels across the axis

double stepFor(double span)
{
    const double wanted = span / TargetTicks;
    for (const double s : Steps) {
        if (s >= wanted)
            return s;
    }
    return std::ceil(wanted / 604800) * 604800; // whole weeks
}

int subTicksOf(double step)
{
    if (step >= 3600 && step <= 21600)
        return int(step / 3600) - 1; // one a hour
    if (step == 900 || step == 15)
        return 2;
    if (step == 1800 || step == 30 || step == 3)
        return 5;
    return step >= 43200 ? 3 : 4;
}

} // namespace

ClockTicker::ClockTicker(const QTimeZone& zone, bool dated)
{
    setTickCount(TargetTicks);
    setZone(zone, dated);
}

void ClockTicker::setZone(const QTimeZone& zone, bool dated)
{
    m_zone = zone.isValid() ? zone : QTimeZone::utc();
    m_isUtc = m_zone.id() == "UTC" || m_zone == QTimeZone::utc();
    m_dated = dated;
}

void ClockTicker::setKeyScale(double secondsPerKey, double originSeconds)
{
    m_scale = secondsPerKey;
    m_origin = originSeconds;
}

QString ClockTicker::axisTitle() const
{
    if (m_isUtc)
        return QObject::tr("Time (UTC)");
    return QObject::tr("Local time (%1)").arg(QString::fromLatin1(m_zone.id()));
}

int ClockTicker::offsetAt(double seconds) const
{
    if (m_isUtc)
        return 0;
    return m_zone.offsetFromUtc(
        QDateTime::fromSecsSinceEpoch(static_cast<qint64>(std::floor(seconds)), Qt::UTC));
}

QString ClockTicker::labelOf(double seconds, double step, bool withDate) const
{
    const qint64 local = static_cast<qint64>(std::llround(seconds)) + offsetAt(seconds);
    const QDateTime at = QDateTime::fromSecsSinceEpoch(local, Qt::UTC);
    QString label = at.toString(step < 60 ? QStringLiteral("hh:mm:ss") : QStringLiteral("hh:mm"));
    if (withDate) {
        const qint64 day = local >= 0 ? local / 86400 : (local - 86399) / 86400;
        if (m_dated)
            label += QLatin1Char('\n') + at.toString(QStringLiteral("yyyy-MM-dd"));
        else if (day != 0)
            label += QStringLiteral("\n+%1 d").arg(day);
    }
    return label;
}

void ClockTicker::generate(const QCPRange& range, const QLocale&, QChar, int,
    QVector<double>& ticks, QVector<double>* subTicks, QVector<QString>* tickLabels)
{
    ticks.clear();
    if (subTicks)
        subTicks->clear();
    if (tickLabels)
        tickLabels->clear();
    const double lower = m_origin + range.lower * m_scale;
    const double upper = m_origin + range.upper * m_scale;
    if (!(upper > lower) || !std::isfinite(lower) || !std::isfinite(upper))
        return;
    const double step = stepFor(upper - lower);
    // Ticks at round local times: the zone's offset is taken off before rounding. One offset for
    // the whole axis keeps the ticks evenly spaced across a change of daylight saving time.
    const double offset = offsetAt((lower + upper) / 2);
    const double first = std::floor((lower + offset) / step) * step - offset;
    const int subs = subTicksOf(step);
    const auto toKey = [this](double seconds) { return (seconds - m_origin) / m_scale; };
    qint64 previousDay = 0;
    bool any = false;
    for (double t = first; t <= upper + step && ticks.size() < 1000; t += step) {
        if (subTicks) {
            for (int i = 1; i <= subs; ++i) {
                const double sub = t + step * i / (subs + 1);
                if (sub >= lower && sub <= upper)
                    subTicks->append(toKey(sub));
            }
        }
        if (t < lower || t > upper)
            continue;
        ticks.append(toKey(t));
        if (tickLabels) {
            // The date goes under the first tick and under each one where the local day
            // changes.
            const qint64 local = static_cast<qint64>(std::llround(t)) + offsetAt(t);
            const qint64 day = local >= 0 ? local / 86400 : (local - 86399) / 86400;
            tickLabels->append(labelOf(t, step, !any || day != previousDay));
            previousDay = day;
        }
        any = true;
    }
}

QSharedPointer<ClockTicker> setupClockAxis(QCPAxis* axis, const QTimeZone& zone, bool dated)
{
    auto ticker = QSharedPointer<ClockTicker>::create(zone, dated);
    axis->setTicker(ticker);
    axis->setTickLabelRotation(0);
    axis->setLabel(ticker->axisTitle());
    // QCustomPlot leaves out a tick label that would stick out of the widget. Labels are centred
    // on their ticks, so a tick at the right end of the range (midnight as the last measure)
    // needs half its widest line (a date) of room beyond the axis rect; pixels.
    if (axis->orientation() == Qt::Horizontal) {
        const QFontMetrics metrics(axis->tickLabelFont());
        const int half = std::max(metrics.horizontalAdvance(QStringLiteral("0000-00-00")),
                             metrics.horizontalAdvance(QStringLiteral("00:00:00"))) /
                2 +
            2;
        QMargins margins = axis->axisRect()->minimumMargins();
        margins.setRight(std::max(margins.right(), half));
        axis->axisRect()->setMinimumMargins(margins);
    }
    return ticker;
}

RoundTicker::RoundTicker()
{
    setTickCount(6);
}

double RoundTicker::getTickStep(const QCPRange& range)
{
    const double exact = range.size() / double(tickCount() + 1e-10);
    if (!(exact > 0) || !std::isfinite(exact))
        return 1;
    const double magnitude = std::pow(10.0, std::floor(std::log10(exact)));
    // The round mantissa nearest to the exact one on a log scale.
    double best = 1;
    for (const double m : { 1.0, 2.0, 5.0, 10.0 }) {
        if (std::abs(std::log(m * magnitude / exact)) <
            std::abs(std::log(best * magnitude / exact)))
            best = m;
    }
    return best * magnitude;
}

} // namespace kyrane
