#pragma once

#include "minmaxlod.h"

#include <QPen>
#include <QVector>
#include <qcustomplot.h>

namespace kyrane {

/// A graph whose keys never decrease, drawn from a min/max table when zoomed out. QCustomPlot's
/// adaptive sampling walks every visible point at each redraw (about 40 ms for ten million);
/// this graph draws the very same line (the same points per pixel column: the first, the
/// lowest, the highest and the last) by finding each column's points with a search on the keys
/// and their min and max in the table: O(columns x log n). Points must come in through
/// setPoints() and appendPoint(), which keep the table in step; where the table does not match
/// the data (points changed through data()), a value is NaN or the axis is logarithmic, the
/// graph draws as QCustomPlot's own.
class OrderedGraph : public QCPGraph {
public:
    OrderedGraph(QCPAxis* keyAxis, QCPAxis* valueAxis);

    /// Replaces every point; the keys must never decrease.
    void setPoints(QVector<QCPGraphData>&& points);
    /// Appends a point whose key is at least the last one.
    void appendPoint(double key, double value);
    /// Removes every point.
    void clearPoints();
    /// True when the table matches the points (tests read it).
    bool tableInStep() const;

protected:
    void getOptimizedLineData(QVector<QCPGraphData>* lineData,
        const QCPGraphDataContainer::const_iterator& begin,
        const QCPGraphDataContainer::const_iterator& end) const override;
    void drawLinePlot(QCPPainter* painter, const QVector<QPointF>& lines) const override;

private:
    MinMaxLod m_lod; // the values of the points, in order
};

/// A line through points in the order they came (file or arrival order), on QCustomPlot whose
/// graphs keep their points sorted by key. Keys that grow (the usual case, and a night across
/// midnight once the time model has placed it) stay in one graph, appended in O(1), drawn from a
/// min/max table. Where a key steps back, the points after it start a new graph and a line
/// joins the two, so the drawing still follows the order of the points; past MaxGraphs such
/// runs, the rest goes into one parametric curve.
class OrderedSeries {
public:
    /// The first graph is created on `plot` with `pen`; `plot` owns every graph.
    OrderedSeries(QCustomPlot* plot, const QPen& pen);

    /// Replaces every point; `sorted` says the keys never decrease (one graph then).
    void setPoints(QVector<QCPGraphData>&& points, bool sorted);
    /// Appends one point after the others.
    void append(double key, double value);
    /// Removes every point (the first graph stays, empty).
    void clear();

    /// The first graph: every point while the keys grow.
    QCPGraph* graph() const { return m_graph; }
    /// Graphs beyond the first (tests read it).
    int extraRuns() const { return int(m_extra.size()) + (m_curve ? 1 : 0); }
    /// Points in all graphs.
    int pointCount() const;
    /// The point style of every graph.
    void setScatterStyle(const QCPScatterStyle& style);
    /// The pen of every graph and join, and of those made later.
    void setPen(const QPen& pen);
    const QPen& pen() const { return m_pen; }

    static constexpr int MaxGraphs = 50;

private:
    OrderedGraph* newGraph();
    OrderedGraph* newRun(double key, double value);

    QCustomPlot* m_plot;
    QPen m_pen;
    OrderedGraph* m_graph;
    QVector<OrderedGraph*> m_extra;
    QVector<QCPItemLine*> m_joins;
    QCPCurve* m_curve = nullptr;
    double m_curveT = 0;
    double m_lastKey = 0, m_lastValue = 0;
    bool m_empty = true;
};

} // namespace kyrane
