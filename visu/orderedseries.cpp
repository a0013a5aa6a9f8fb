#include "orderedseries.h"

#include <algorithm>
#include <limits>

namespace kyrane {

OrderedGraph::OrderedGraph(QCPAxis* keyAxis, QCPAxis* valueAxis)
    : QCPGraph(keyAxis, valueAxis)
{
}

void OrderedGraph::setPoints(QVector<QCPGraphData>&& points)
{
    m_lod.clear();
    m_lod.reserve(std::size_t(points.size()));
    for (const QCPGraphData& p : std::as_const(points))
        m_lod.append(p.value);
    mDataContainer->set(points, true);
}

void OrderedGraph::appendPoint(double key, double value)
{
    addData(key, value);
    m_lod.append(value);
}

void OrderedGraph::clearPoints()
{
    mDataContainer->clear();
    m_lod.clear();
}

bool OrderedGraph::tableInStep() const
{
    return m_lod.size() == std::size_t(mDataContainer->size());
}

void OrderedGraph::drawLinePlot(QCPPainter* painter, const QVector<QPointF>& lines) const
{
    if (painter->pen().style() == Qt::NoPen || painter->pen().color().alpha() == 0)
        return;
    applyDefaultAntialiasingHint(painter);
    // A 1-pixel pen drawn as a cosmetic one, as QCustomPlot does: the same look, far faster.
    if (!painter->modes().testFlag(QCPPainter::pmVectorized) &&
        qFuzzyCompare(painter->pen().widthF(), 1.0)) {
        QPen pen = painter->pen();
        pen.setWidth(0);
        painter->setPen(pen);
    }
    // One polyline for each run of points between gaps (a coordinate that is NaN or not finite,
    // where QCustomPlot breaks the line too). QCustomPlot draws so in an exported image; on screen,
    // with its fast-polyline hint, it draws a line a segment, which costs a call each and gives
    // a few pixels at joins otherwise: the chart on screen is now the very image saved.
    const auto gap = [](const QPointF& p) { return !qIsFinite(p.x()) || !qIsFinite(p.y()); };
    const QPointF* const end = lines.constData() + lines.size();
    for (const QPointF* run = lines.constData(); run != end;) {
        run = std::find_if_not(run, end, gap);
        const QPointF* const runEnd = std::find_if(run, end, gap);
        if (runEnd - run >= 2)
            painter->drawPolyline(run, int(runEnd - run));
        run = runEnd;
    }
}

void OrderedGraph::getOptimizedLineData(QVector<QCPGraphData>* lineData,
    const QCPGraphDataContainer::const_iterator& begin,
    const QCPGraphDataContainer::const_iterator& end) const
{
    const QCPAxis* keyAxis = mKeyAxis.data();
    if (!lineData || !keyAxis || !mValueAxis || begin == end || !mAdaptiveSampling ||
        keyAxis->scaleType() != QCPAxis::stLinear || !tableInStep() || m_lod.hasNan()) {
        QCPGraph::getOptimizedLineData(lineData, begin, end);
        return;
    }
    // Fewer than about two points a pixel: every point is drawn, as QCustomPlot draws them.
    const double pixelSpan =
        std::abs(keyAxis->coordToPixel(begin->key) - keyAxis->coordToPixel((end - 1)->key));
    const std::ptrdiff_t count = end - begin;
    if (2 * pixelSpan + 2 >= double(std::numeric_limits<int>::max()) ||
        double(count) < double(int(2 * pixelSpan + 2))) {
        QCPGraph::getOptimizedLineData(lineData, begin, end);
        return;
    }

    // The points as a plain array: begin != end, so there is one at least.
    const QCPGraphData* const first = &*mDataContainer->constBegin();
    const auto value = [first](std::size_t i) { return first[i].value; };
    const auto key = [first](std::size_t i) { return first[i].key; };
    const std::size_t stop = std::size_t(&*(end - 1) - first) + 1;
    // A pixel column starts at the pixel edge left of its first point (right of it on a
    // reversed axis) and is one pixel wide in keys.
    const int reversed = keyAxis->pixelOrientation();
    const int edgeRound = reversed == -1 ? 1 : 0;
    const auto columnStart = [&](double k) {
        return keyAxis->pixelToCoord(int(keyAxis->coordToPixel(k) + edgeRound));
    };
    double start = columnStart(begin->key);
    const double epsilon =
        std::abs(start - keyAxis->pixelToCoord(keyAxis->coordToPixel(start) + 1.0 * reversed));
    double lastEnd = start; // key of the previous column's last point
    std::size_t i = std::size_t(&*begin - first);
    std::size_t step = 1; // the previous column's count: where to look for this one's end
    for (;;) {
        // The column's points: up to the first key at or past start + epsilon, found by
        // galloping from i then a binary search in the last stride.
        const double limit = start + epsilon;
        std::size_t lo = i + 1, hi = i + 1;
        for (std::size_t s = std::max<std::size_t>(step / 2, 1); hi < stop && key(hi) < limit;
             s *= 2) {
            lo = hi + 1;
            hi = std::min(stop, hi + s);
        }
        std::size_t j = hi;
        if (lo < hi)
            j = std::size_t(std::lower_bound(first + lo, first + hi, limit,
                                [](const QCPGraphData& d, double x) { return d.key < x; }) -
                first);
        const std::size_t n = j - i;
        if (n >= 2) {
            // Several points in one column: a vertical stroke from the lowest to the highest,
            // joined to the real first and last point where the line comes from or goes on
            // further away.
            const MinMax m = m_lod.range(value, i, j);
            if (lastEnd < start - epsilon)
                lineData->append(QCPGraphData(start + epsilon * 0.2, value(i)));
            lineData->append(QCPGraphData(start + epsilon * 0.25, m.min));
            lineData->append(QCPGraphData(start + epsilon * 0.75, m.max));
            if (j < stop && key(j) > start + epsilon * 2)
                lineData->append(QCPGraphData(start + epsilon * 0.8, value(j - 1)));
        } else {
            lineData->append(QCPGraphData(key(i), value(i)));
        }
        if (j >= stop)
            break;
        lastEnd = key(j - 1);
        step = n;
        i = j;
        start = columnStart(key(i));
    }
}

OrderedSeries::OrderedSeries(QCustomPlot* plot, const QPen& pen)
    : m_plot(plot)
    , m_pen(pen)
    , m_graph(newGraph())
{
}

OrderedGraph* OrderedSeries::newGraph()
{
    // Named as QCustomPlot's addGraph() names its graphs.
    const int number = m_plot->graphCount();
    auto* g = new OrderedGraph(m_plot->xAxis, m_plot->yAxis);
    g->setName(QStringLiteral("Graph ") + QString::number(number));
    g->setPen(m_pen);
    g->setLineStyle(QCPGraph::lsLine);
    g->setAntialiased(false);
    g->setAntialiasedScatters(false);
    g->setAdaptiveSampling(true);
    return g;
}

OrderedGraph* OrderedSeries::newRun(double key, double value)
{
    // A line from the last point to this one keeps the path of the points.
    auto* join = new QCPItemLine(m_plot);
    join->setPen(m_pen);
    join->setClipToAxisRect(true);
    join->setSelectable(false);
    join->start->setCoords(m_lastKey, m_lastValue);
    join->end->setCoords(key, value);
    m_joins.append(join);

    if (m_extra.size() + 1 >= MaxGraphs) {
        if (!m_curve) {
            m_curve = new QCPCurve(m_graph->keyAxis(), m_graph->valueAxis());
            m_curve->setPen(m_pen);
            m_curve->setAntialiased(false);
            m_curve->setScatterStyle(m_graph->scatterStyle());
        }
        return nullptr;
    }
    OrderedGraph* g = newGraph();
    g->setScatterStyle(m_graph->scatterStyle());
    m_extra.append(g);
    return g;
}

void OrderedSeries::append(double key, double value)
{
    if (m_curve) {
        m_curve->addData(m_curveT++, key, value);
    } else if (m_empty || key >= m_lastKey) {
        (m_extra.isEmpty() ? m_graph : m_extra.back())->appendPoint(key, value);
    } else if (OrderedGraph* g = newRun(key, value)) {
        g->appendPoint(key, value);
    } else {
        m_curve->addData(m_curveT++, key, value);
    }
    m_lastKey = key;
    m_lastValue = value;
    m_empty = false;
}

void OrderedSeries::setPoints(QVector<QCPGraphData>&& points, bool sorted)
{
    clear();
    if (points.isEmpty())
        return;
    if (sorted) {
        // Read before the graph shares the block: a non-const access afterwards would copy it.
        m_lastKey = points.constLast().key;
        m_lastValue = points.constLast().value;
        m_graph->setPoints(std::move(points));
        m_empty = false;
        return;
    }
    // Runs of growing keys, each handed over whole.
    qsizetype begin = 0;
    const qsizetype n = points.size();
    const QCPGraphData* const p = points.constData();
    OrderedGraph* target = m_graph;
    while (begin < n) {
        qsizetype end = begin + 1;
        while (end < n && p[end].key >= p[end - 1].key)
            ++end;
        if (target) {
            target->setPoints(QVector<QCPGraphData>(p + begin, p + end));
        } else {
            for (qsizetype i = begin; i < end; ++i)
                m_curve->addData(m_curveT++, p[i].key, p[i].value);
        }
        m_lastKey = p[end - 1].key;
        m_lastValue = p[end - 1].value;
        m_empty = false;
        if (end < n) {
            target = m_curve ? nullptr : newRun(p[end].key, p[end].value);
        }
        begin = end;
    }
}

void OrderedSeries::clear()
{
    m_graph->clearPoints();
    for (OrderedGraph* g : std::as_const(m_extra))
        m_plot->removeGraph(g);
    m_extra.clear();
    for (QCPItemLine* join : std::as_const(m_joins))
        m_plot->removeItem(join);
    m_joins.clear();
    if (m_curve)
        m_plot->removePlottable(m_curve);
    m_curve = nullptr;
    m_curveT = 0;
    m_empty = true;
}

int OrderedSeries::pointCount() const
{
    int n = m_graph->dataCount();
    for (const QCPGraph* g : m_extra)
        n += g->dataCount();
    if (m_curve)
        n += m_curve->dataCount();
    return n;
}

void OrderedSeries::setPen(const QPen& pen)
{
    m_pen = pen;
    m_graph->setPen(pen);
    for (QCPGraph* g : std::as_const(m_extra))
        g->setPen(pen);
    for (QCPItemLine* join : std::as_const(m_joins))
        join->setPen(pen);
    if (m_curve)
        m_curve->setPen(pen);
}

void OrderedSeries::setScatterStyle(const QCPScatterStyle& style)
{
    m_graph->setScatterStyle(style);
    for (QCPGraph* g : std::as_const(m_extra))
        g->setScatterStyle(style);
    if (m_curve)
        m_curve->setScatterStyle(style);
}

} // namespace kyrane
