#pragma once

#include <QObject>
#include <QTimer>

class QCustomPlot;
class QCPGraph;

namespace kyrane {

/// The live light chart of the Acquisition tab: one red line (LineSeries_Light) of raw light
/// values (0..16777215, fixed vertical range) against the photometer's time stamp (1/100 s).
/// Points are appended as frames arrive; the chart is redrawn at most about 30 times a second,
/// and only when points were added or removed since the last redraw.
class LiveChart : public QObject {
    Q_OBJECT
public:
    /// Sets up `plot` (not owned; it must outlive this object) with the graph and its axes.
    explicit LiveChart(QCustomPlot* plot, QObject* parent = nullptr);

    /// Appends the point (x, y). O(1) while x does not go backwards; a smaller x than the last
    /// one makes the graph insert it in key order (points are then drawn sorted by x).
    void append(double x, double y);
    /// Removes every point and redraws at once.
    void clear();
    /// Points on the chart.
    int pointCount() const;
    /// The graph (LineSeries_Light).
    QCPGraph* graph() const { return m_graph; }
    /// True while the horizontal range follows the data (min..max of the time stamps).
    bool following() const { return m_following; }
    /// Turns following on (the range jumps to the data) or off (the operator's range is kept).
    void setFollowing(bool follow);
    /// Redraws now if points changed since the last redraw (the timer does this on its own).
    void replotIfChanged();

signals:
    /// Emitted at each redraw that follows a change of the points (at most about 30 a second):
    /// the pace for whatever shows the newest values beside the chart.
    void redrawn();

private:
    void scheduleReplot();

    QCustomPlot* m_plot = nullptr;
    QCPGraph* m_graph = nullptr;
    QTimer m_replotTimer; // single shot, started by the first change after a redraw
    bool m_changed = false; // points added or removed since the last redraw
    bool m_following = true;
    double m_minX = 0; // running range of the time stamps (valid when the graph is not empty)
    double m_maxX = 0;
};

} // namespace kyrane
