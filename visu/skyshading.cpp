#include "skyshading.h"

#include <QFontMetrics>
#include <algorithm>
#include <qcustomplot.h>

namespace kyrane {

namespace {
const QString SkyLayer = QStringLiteral("sky");
constexpr double MoonBand = 0.025; // height of the moon's band, share of the chart's height
} // namespace

SkyShading::SkyShading(QCustomPlot* plot)
    : m_plot(plot)
{
    // Below the grid and the points.
    if (!m_plot->layer(SkyLayer))
        m_plot->addLayer(SkyLayer, m_plot->layer(QStringLiteral("grid")), QCustomPlot::limBelow);
    // After the layout the axis rect has its size for this redraw: where a label fits is known.
    m_layoutHook =
        QObject::connect(m_plot, &QCustomPlot::afterLayout, m_plot, [this] { placeLabels(); });
}

SkyShading::~SkyShading()
{
    QObject::disconnect(m_layoutHook);
}

QColor SkyShading::colourOf(SkyPhase phase)
{
    switch (phase) {
    case SkyPhase::Day:
        return Qt::transparent;
    case SkyPhase::Civil:
        return QColor(238, 238, 244);
    case SkyPhase::Nautical:
        return QColor(220, 220, 232);
    case SkyPhase::Astronomical:
        return QColor(200, 200, 218);
    case SkyPhase::Night:
        return QColor(180, 180, 204);
    }
    return Qt::transparent;
}

QCPItemRect* SkyShading::band(
    double start, double end, double top, double bottom, const QColor& colour)
{
    auto* rect = new QCPItemRect(m_plot);
    rect->setLayer(SkyLayer);
    rect->setClipToAxisRect(true);
    rect->setSelectable(false);
    rect->setPen(Qt::NoPen);
    rect->setBrush(colour);
    // Across the plotted times, over a share of the chart's height whatever the value range.
    for (QCPItemPosition* p : { rect->topLeft, rect->bottomRight }) {
        p->setTypeX(QCPItemPosition::ptPlotCoords);
        p->setTypeY(QCPItemPosition::ptAxisRectRatio);
    }
    rect->topLeft->setCoords(start, top);
    rect->bottomRight->setCoords(end, bottom);
    return rect;
}

void SkyShading::show(
    const std::vector<PhaseSpan>& phases, const std::vector<TimeSpan>& moonUp, double illumination)
{
    clear();
    for (const PhaseSpan& p : phases) {
        if (p.phase != SkyPhase::Day)
            m_phases.append(band(p.span.start, p.span.end, 0, 1, colourOf(p.phase)));
    }
    for (const TimeSpan& m : moonUp) {
        m_moon.append(band(m.start, m.end, 0, MoonBand, QColor(240, 200, 60)));
        auto* label = new QCPItemText(m_plot);
        label->setLayer(SkyLayer);
        label->setClipToAxisRect(true);
        label->setSelectable(false);
        label->position->setTypeX(QCPItemPosition::ptPlotCoords);
        label->position->setTypeY(QCPItemPosition::ptAxisRectRatio);
        label->position->setCoords(m.start, MoonBand);
        label->setPositionAlignment(Qt::AlignLeft | Qt::AlignTop);
        label->setPadding(QMargins(3, 1, 3, 1));
        label->setColor(QColor(120, 90, 0));
        label->setText(QObject::tr("Moon up, %1 % lit").arg(qRound(illumination * 100)));
        m_labels.append(label);
        m_moonSpans.push_back(m);
    }
    placeLabels();
}

void SkyShading::placeLabels()
{
    const QCPRange range = m_plot->xAxis->range();
    const QRect rect = m_plot->axisRect()->rect();
    for (int i = 0; i < m_labels.size(); ++i) {
        QCPItemText* label = m_labels[i];
        const TimeSpan& span = m_moonSpans[std::size_t(i)];
        const double start = std::max(span.start, range.lower);
        const double end = std::min(span.end, range.upper);
        label->setVisible(end > start);
        if (!(end > start))
            continue;
        // At the start of the band's visible part; where the text has no room to its right (the
        // moon rising near the end of the view), it ends with the band instead.
        const int width = QFontMetrics(label->font()).horizontalAdvance(label->text()) +
            label->padding().left() + label->padding().right();
        const bool fits = m_plot->xAxis->coordToPixel(start) + width <= rect.right();
        label->position->setCoords(fits ? start : end, MoonBand);
        label->setPositionAlignment((fits ? Qt::AlignLeft : Qt::AlignRight) | Qt::AlignTop);
    }
}

void SkyShading::clear()
{
    for (QCPItemRect* r : std::as_const(m_phases))
        m_plot->removeItem(r);
    for (QCPItemRect* r : std::as_const(m_moon))
        m_plot->removeItem(r);
    for (QCPItemText* t : std::as_const(m_labels))
        m_plot->removeItem(t);
    m_phases.clear();
    m_moon.clear();
    m_labels.clear();
    m_moonSpans.clear();
}

} // namespace kyrane
