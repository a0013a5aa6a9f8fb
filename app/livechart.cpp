#include "livechart.h"

#include "monitoring.h"

#include <QMouseEvent>
#include <QWheelEvent>
#include <qcustomplot.h>

namespace kyrane {

namespace {
constexpr int ReplotIntervalMs = 33; // about 30 redraws a second at most
}

LiveChart::LiveChart(QCustomPlot* plot, QObject* parent)
    : QObject(parent)
    , m_plot(plot)
{
    m_plot->setBackground(Qt::white);
    m_plot->setNotAntialiasedElements(QCP::aeAll);
    m_graph = m_plot->addGraph();
    m_graph->setName(QStringLiteral("LineSeries_Light"));
    m_graph->setPen(QPen(Qt::red, 1));
    m_graph->setLineStyle(QCPGraph::lsLine);
    m_graph->setAntialiased(false);
    m_graph->setAdaptiveSampling(true);

    const QPen gridPen(QColor(0xC0, 0xC0, 0xC0), 0, Qt::DotLine);
    m_plot->xAxis->grid()->setPen(gridPen);
    m_plot->yAxis->grid()->setPen(gridPen);
    m_plot->yAxis->setLabel(tr("Digital value"));
    m_plot->xAxis->setLabel(tr("Time stamp (1/100 s)"));
    // Time stamps and raw counts read as whole numbers, not in powers of ten.
    m_plot->xAxis->setNumberFormat(QStringLiteral("f"));
    m_plot->xAxis->setNumberPrecision(0);
    m_plot->yAxis->setNumberFormat(QStringLiteral("f"));
    m_plot->yAxis->setNumberPrecision(0);
    m_plot->yAxis->setRange(0, MaxRawValue);
    m_plot->xAxis->setRange(0, 1);

    // The operator zooms and pans along the time axis only; the light range stays fixed.
    m_plot->setInteractions(QCP::iRangeDrag | QCP::iRangeZoom);
    m_plot->axisRect()->setRangeDrag(Qt::Horizontal);
    m_plot->axisRect()->setRangeZoom(Qt::Horizontal);
    connect(m_plot, &QCustomPlot::mouseWheel, this, [this](QWheelEvent*) { m_following = false; });
    connect(m_plot, &QCustomPlot::mousePress, this, [this](QMouseEvent* event) {
        if (event->button() == Qt::LeftButton)
            m_following = false;
    });
    connect(
        m_plot, &QCustomPlot::mouseDoubleClick, this, [this](QMouseEvent*) { setFollowing(true); });

    m_replotTimer.setSingleShot(true);
    m_replotTimer.setInterval(ReplotIntervalMs);
    connect(&m_replotTimer, &QTimer::timeout, this, &LiveChart::replotIfChanged);
}

void LiveChart::append(double x, double y)
{
    if (m_graph->data()->isEmpty()) {
        m_minX = m_maxX = x;
    } else {
        m_minX = std::min(m_minX, x);
        m_maxX = std::max(m_maxX, x);
    }
    m_graph->addData(x, y);
    scheduleReplot();
}

void LiveChart::clear()
{
    m_graph->data()->clear();
    m_minX = m_maxX = 0;
    m_changed = true;
    replotIfChanged();
}

int LiveChart::pointCount() const
{
    return m_graph->dataCount();
}

void LiveChart::setFollowing(bool follow)
{
    m_following = follow;
    if (follow) {
        m_changed = true;
        replotIfChanged();
    }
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
    if (m_following && !m_graph->data()->isEmpty()) {
        // A single point (or equal time stamps) still needs a range of some width.
        if (m_maxX > m_minX)
            m_plot->xAxis->setRange(m_minX, m_maxX);
        else
            m_plot->xAxis->setRange(m_minX - 1, m_maxX + 1);
    }
    m_plot->replot(QCustomPlot::rpQueuedReplot);
    emit redrawn();
}

} // namespace kyrane
