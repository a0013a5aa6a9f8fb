#include "livechart.h"

#include "clockaxis.h"
#include "liverecorder.h"
#include "monitoring.h"
#include "timemodel.h"

#include <QMouseEvent>
#include <QWheelEvent>
#include <cmath>
#include <qcustomplot.h>

namespace kyrane {

namespace {
constexpr int ReplotIntervalMs = 33; // about 30 redraws a second at most
constexpr int ClickSlopPx = 3; // a press that moves less than this is a click
} // namespace

LiveChart::LiveChart(QCustomPlot* plot, QObject* parent)
    : QObject(parent)
    , m_plot(plot)
{
    m_plot->setBackground(Qt::white);
    m_plot->setNotAntialiasedElements(QCP::aeAll);
    // Points in arrival order, whatever their keys: a curve, fed only what is in view.
    m_curve = new QCPCurve(m_plot->xAxis, m_plot->yAxis);
    m_curve->setName(QStringLiteral("LineSeries_Light"));
    m_curve->setPen(QPen(Qt::red, 1));
    m_curve->setAntialiased(false);
    m_now = [] { return QDateTime::currentDateTimeUtc(); };

    const QPen gridPen(QColor(0xC0, 0xC0, 0xC0), 0, Qt::DotLine);
    m_plot->xAxis->grid()->setPen(gridPen);
    m_plot->yAxis->grid()->setPen(gridPen);
    m_plot->yAxis->setLabel(tr("Digital value"));
    // The photometer's clock runs in UTC; keys are hundredths of a second.
    m_ticker = setupClockAxis(m_plot->xAxis, QTimeZone::utc(), true);
    m_ticker->setKeyScale(0.01, 0);
    // Raw counts read as whole numbers, not in powers of ten.
    m_plot->yAxis->setNumberFormat(QStringLiteral("f"));
    m_plot->yAxis->setNumberPrecision(0);
    m_plot->yAxis->setRange(0, MaxRawValue);
    m_plot->xAxis->setRange(0, 1);

    m_plot->setInteractions(QCP::iRangeDrag | QCP::iRangeZoom);
    m_plot->axisRect()->setRangeDrag(Qt::Horizontal);
    m_plot->axisRect()->setRangeZoom(Qt::Horizontal);
    // QCustomPlot emits these before it acts on the event, so each may set up how it acts.
    connect(m_plot, &QCustomPlot::mousePress, this, &LiveChart::mousePressed);
    connect(m_plot, &QCustomPlot::mouseMove, this, &LiveChart::mouseMoved);
    connect(m_plot, &QCustomPlot::mouseRelease, this, &LiveChart::mouseReleased);
    connect(m_plot, &QCustomPlot::mouseWheel, this, &LiveChart::wheeled);
    connect(
        m_plot, &QCustomPlot::mouseDoubleClick, this, [this](QMouseEvent*) { setFollowing(true); });
    connect(m_plot->selectionRect(), &QCPSelectionRect::accepted, this, [this] {
        // The box sets both axes: the operator's view, until a click.
        setFollowing(false);
        setAutoscaleKeepingRange(false);
    });
    connect(m_plot, &QCustomPlot::beforeReplot, this, &LiveChart::refreshCurve);

    m_replotTimer.setSingleShot(true);
    m_replotTimer.setInterval(ReplotIntervalMs);
    connect(&m_replotTimer, &QTimer::timeout, this, &LiveChart::replotIfChanged);
}

LiveChart::~LiveChart() = default;

void LiveChart::append(double stamp, double y)
{
    if (m_samples.empty()) {
        // The photometer sends no date: the day its stamps count from is the computer's, as the
        // recording takes it.
        const std::int64_t day = liveStampDay(std::uint32_t(stamp), m_now().toMSecsSinceEpoch());
        m_origin = double(day) * 86400.0;
        m_ticker->setKeyScale(0.01, m_origin);
        m_clock = StampClock(HeaderClock {});
    }
    // Stamps are placed as a file's are: a wrap at midnight advances the day, an overflow of the
    // 24-bit counter goes on from 16777216. A stamp with no time (16777215) is shown where the
    // previous sample was.
    std::int64_t instant = 0;
    const double x = m_clock.next(std::uint32_t(stamp), instant)
        ? double(instant)
        : (m_samples.empty() ? 0.0 : m_samples.lastKey());
    m_samples.append(x, y);
    scheduleReplot();
}

void LiveChart::breakLine()
{
    m_samples.breakLine();
}

void LiveChart::setTimeZone(const QTimeZone& zone)
{
    m_ticker->setZone(zone, true);
    m_plot->xAxis->setLabel(m_ticker->axisTitle());
    m_changed = true;
    replotIfChanged();
}

void LiveChart::clear()
{
    m_samples.clear();
    m_changed = true;
    replotIfChanged();
}

void LiveChart::setFollowing(bool follow)
{
    const bool changed = follow != m_following;
    m_following = follow;
    if (follow) {
        m_changed = true;
        replotIfChanged();
    }
    if (changed)
        emit followingChanged(follow);
}

void LiveChart::setAutoscale(bool on)
{
    if (!on)
        m_plot->yAxis->setRange(0, MaxRawValue); // the fixed full range
    setAutoscaleKeepingRange(on);
}

void LiveChart::setAutoscaleKeepingRange(bool on)
{
    const bool changed = on != m_autoscale;
    m_autoscale = on;
    m_changed = true;
    replotIfChanged();
    if (changed)
        emit autoscaleChanged(on);
}

void LiveChart::setViewSpan(double hundredths)
{
    m_viewSpan = std::max(0.0, hundredths);
    m_changed = true;
    replotIfChanged();
}

void LiveChart::scheduleReplot()
{
    m_changed = true;
    if (!m_replotTimer.isActive())
        m_replotTimer.start();
}

void LiveChart::replotIfChanged()
{
    if (!m_changed)
        return;
    m_changed = false;
    m_replotTimer.stop();
    if (m_following && !m_samples.empty()) {
        double lo = m_samples.minKey();
        double hi = m_samples.maxKey();
        if (m_viewSpan > 0) {
            // The newest sample at the right edge, even after a step back.
            hi = m_samples.lastKey();
            lo = hi - m_viewSpan;
        }
        // A single point (or equal time stamps) still needs a range of some width.
        if (hi > lo)
            m_plot->xAxis->setRange(lo, hi);
        else
            m_plot->xAxis->setRange(lo - 1, hi + 1);
    }
    m_plot->replot(QCustomPlot::rpQueuedReplot);
    emit redrawn();
}

void LiveChart::refreshCurve()
{
    const QCPRange x = m_plot->xAxis->range();
    const int columns = std::max(50, m_plot->axisRect()->width());
    double lo = 0, hi = 0;
    m_samples.draw(x.lower, x.upper, columns, m_points, lo, hi);
    QVector<QCPCurveData> data;
    data.reserve(qsizetype(m_points.size()));
    for (std::size_t i = 0; i < m_points.size(); ++i)
        data.append(QCPCurveData(double(i), m_points[i].key, m_points[i].value));
    m_curve->data()->set(data, true);
    if (m_autoscale && lo <= hi) {
        // A little room above and below; a flat line gets a range of some height.
        const double pad = std::max((hi - lo) * 0.05, 1.0);
        m_plot->yAxis->setRange(lo - pad, hi + pad);
    }
}

QString LiveChart::readoutAt(double pixelX) const
{
    LiveNearest n;
    if (!m_samples.nearest(m_plot->xAxis->pixelToCoord(pixelX), n))
        return {};
    const auto ms = qint64(std::llround((m_origin + n.key / 100.0) * 1000.0));
    const QTimeZone& zone = m_ticker->zone();
    const QString time =
        QDateTime::fromMSecsSinceEpoch(ms, zone).toString(QStringLiteral("HH:mm:ss.zzz")) +
        QLatin1Char(' ') + QString::fromLatin1(zone.id());
    if (n.min == n.max)
        return tr("%1   %2").arg(time).arg(qint64(n.min));
    // An older stretch kept as its extremes.
    return tr("%1   %2 to %3").arg(time).arg(qint64(n.min)).arg(qint64(n.max));
}

void LiveChart::mousePressed(QMouseEvent* event)
{
    const bool box = event->button() == Qt::RightButton ||
        (event->button() == Qt::LeftButton && (event->modifiers() & Qt::ShiftModifier));
    m_plot->setSelectionRectMode(box ? QCP::srmZoom : QCP::srmNone);
    m_pressed = event->button() == Qt::LeftButton && !box;
    m_dragged = false;
    m_pressPos = event->pos();
}

void LiveChart::mouseMoved(QMouseEvent* event)
{
    if (m_pressed && (event->buttons() & Qt::LeftButton)) {
        if (!m_dragged && (event->pos() - m_pressPos).manhattanLength() >= ClickSlopPx) {
            m_dragged = true;
            setFollowing(false); // the operator pans
        }
        return;
    }
    if (event->buttons() == Qt::NoButton)
        emit readout(readoutAt(event->pos().x()));
}

void LiveChart::mouseReleased(QMouseEvent* event)
{
    if (m_pressed && event->button() == Qt::LeftButton && !m_dragged)
        setFollowing(true); // a click
    m_pressed = false;
}

void LiveChart::wheeled(QWheelEvent* event)
{
    if (event->modifiers() & Qt::ControlModifier) {
        m_plot->axisRect()->setRangeZoom(Qt::Vertical);
        setAutoscaleKeepingRange(false); // the range the operator zooms stays
    } else {
        m_plot->axisRect()->setRangeZoom(Qt::Horizontal);
        setFollowing(false);
    }
}

} // namespace kyrane
