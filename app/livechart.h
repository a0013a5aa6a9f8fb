#pragma once

#include "livesamples.h"
#include "timemodel.h"

#include <QDateTime>
#include <QObject>
#include <QPoint>
#include <QSharedPointer>
#include <QTimeZone>
#include <QTimer>
#include <functional>
#include <vector>

class QCustomPlot;
class QCPCurve;
class QMouseEvent;
class QWheelEvent;

namespace kyrane {

class ClockTicker;

/// The live light chart of the Acquisition tab, made for watching a whole night: one red line
/// (LineSeries_Light) of raw light values against the photometer's clock (UTC; the axis may show
/// it in the station's zone). A key is a time
/// stamp in hundredths of a second counted from the midnight of the day the first frame came,
/// plus a day for each wrap at midnight (a stamp that falls back by more than 12 h), so a night
/// across midnight goes on to the right. The samples are kept in arrival order (LiveSamples:
/// O(1) appends, older samples as min/max buckets, so memory stays flat through the night) and
/// each redraw gets a few points per pixel column of what is in view; the chart is redrawn at
/// most about 30 times a second, and only when something changed.
///
/// The operator: wheel zooms time, Ctrl+wheel zooms values, left drag pans, right drag or
/// Shift+drag zooms into a box; wheel, drag and box turn following off, a click (or double click)
/// turns it back on. Following shows the last `viewSpan` (or everything). Autoscale fits the
/// value axis to the points in view; off, the value axis keeps its range (0 to 16,777,215 at
/// first). The line breaks where monitoring stopped and started again (breakLine()).
class LiveChart : public QObject {
    Q_OBJECT
public:
    /// Sets up `plot` (not owned; it must outlive this object) with the line and its axes.
    explicit LiveChart(QCustomPlot* plot, QObject* parent = nullptr);
    ~LiveChart() override;

    /// Appends the frame's time stamp (hundredths of a second of the photometer's day) and value.
    /// O(1); a stamp more than 12 h below the previous one is on the next day, a smaller step
    /// back is drawn back, joined to the last point.
    void append(double stamp, double y);
    /// The next point is not joined to the last one (a new monitoring run, a reconnection).
    void breakLine();
    /// The key of the last point appended (hundredths since the midnight of the first day).
    double lastKey() const { return m_samples.lastKey(); }
    /// The value of the last point appended.
    double lastValue() const { return m_samples.lastValue(); }
    /// Sets the clock that tells the first frame's date (tests fix it; the system clock by
    /// default).
    void setNow(std::function<QDateTime()> now) { m_now = std::move(now); }
    /// Shows the time axis (and the readout) in `zone`, a station's time zone, named in the axis
    /// title; UTC when `zone` is not valid. The keys stay as they are.
    void setTimeZone(const QTimeZone& zone);
    /// Removes every point and redraws at once.
    void clear();
    /// Samples appended since the last clear.
    int pointCount() const { return int(m_samples.count()); }
    /// The samples (tests and benchmarks read them).
    const LiveSamples& samples() const { return m_samples; }
    /// The line drawn (LineSeries_Light): what the last redraw showed, a few points a column.
    QCPCurve* curve() const { return m_curve; }
    /// The time axis' ticker.
    ClockTicker* ticker() const { return m_ticker.data(); }

    /// True while the time axis follows the newest sample.
    bool following() const { return m_following; }
    /// Turns following on (the view jumps to the newest samples) or off (the view stays).
    void setFollowing(bool follow);
    /// True while the value axis fits the points in view.
    bool autoscale() const { return m_autoscale; }
    /// Autoscale on, or off with the full range 0 to 16,777,215.
    void setAutoscale(bool on);
    /// How much the view shows while following, in hundredths of a second; 0: everything.
    void setViewSpan(double hundredths);
    double viewSpan() const { return m_viewSpan; }
    /// "hh:mm:ss.zzz ZONE  value" of what lies nearest to pixel column `x` of the plot, in the
    /// axis' zone; empty when nothing does.
    QString readoutAt(double x) const;
    /// Redraws now if something changed since the last redraw (the timer does this on its own).
    void replotIfChanged();

signals:
    /// Emitted at each redraw that follows a change of the points (at most about 30 a second):
    /// the pace for whatever shows the newest values beside the chart.
    void redrawn();
    void followingChanged(bool following);
    void autoscaleChanged(bool on);
    /// The readout under the mouse (empty when it leaves the data).
    void readout(const QString& text);

private:
    void scheduleReplot();
    void setAutoscaleKeepingRange(bool on); // autoscale on or off, the value range kept as it is
    void refreshCurve(); // before each replot: the points and the value range of the view
    void mousePressed(QMouseEvent* event);
    void mouseMoved(QMouseEvent* event);
    void mouseReleased(QMouseEvent* event);
    void wheeled(QWheelEvent* event);

    QCustomPlot* m_plot = nullptr;
    QCPCurve* m_curve = nullptr;
    LiveSamples m_samples;
    std::vector<LivePoint> m_points; // scratch of refreshCurve
    QSharedPointer<ClockTicker> m_ticker;
    std::function<QDateTime()> m_now;
    StampClock m_clock { HeaderClock {} }; // keys of the stamps since the first sample
    double m_origin = 0; // seconds since the epoch of key 0
    QTimer m_replotTimer; // single shot, started by the first change after a redraw
    bool m_changed = false; // points added or removed since the last redraw
    bool m_following = true;
    bool m_autoscale = true;
    double m_viewSpan = 0;
    QPoint m_pressPos;
    bool m_pressed = false; // a left press that may become a click or a drag
    bool m_dragged = false;
};

} // namespace kyrane
