#include "skyshading.h"

#include <QFontMetrics>
#include <algorithm>
#include <qcustomplot.h>

namespace kyrane {

namespace {
const QString SkyLayer = QStringLiteral("sky");
constexpr double MoonBand = 0.025; // height of the moon's band, share of the chart's height
const QColor MoonColour(240, 200, 60);
} // namespace

SkyShading::SkyShading(QCustomPlot* plot)
    : m_plot(plot)
{
    // Below the grid and the points.
    if (!m_plot->layer(SkyLayer))
        m_plot->addLayer(SkyLayer, m_plot->layer(QStringLiteral("grid")), QCustomPlot::limBelow);
    // The legend in a row of its own above the chart, one line of entries side by side.
    // Only the shades and the moon are named there, not the chart's lines.
    QCPLegend* legend = m_plot->legend;
    m_plot->setAutoAddPlottableToLegend(false);
    legend->clearItems();
    auto* row = new QCPLayoutGrid;
    m_plot->plotLayout()->insertRow(0);
    m_plot->plotLayout()->addElement(0, 0, row);
    m_plot->plotLayout()->setRowStretchFactor(0, 0.001);
    // The entries side by side from the left, the rest of the row empty.
    row->addElement(0, 0, legend);
    row->addElement(0, 1, new QCPLayoutElement(m_plot));
    row->setColumnStretchFactor(0, 0.001);
    legend->setFillOrder(QCPLegend::foColumnsFirst);
    legend->setBorderPen(Qt::NoPen);
    legend->setBrush(Qt::NoBrush);
    legend->setFont(QFont(QStringLiteral("Arial"), 8));
    legend->setIconSize(14, 9);
    legend->setMargins(QMargins(4, 2, 4, 0));
    legend->setRowSpacing(0);
    legend->setColumnSpacing(10);
    legend->setSelectableParts(QCPLegend::spNone);
    // Always one line high, empty or not: the chart below keeps its place whether a sky is
    // shown, so a layout made before the sky is known (kyrane-plot's) still holds.
    legend->setMinimumSize(0, QFontMetrics(legend->font()).height() + 4);
    legend->setVisible(true);
    const std::pair<SkyPhase, QString> phases[] = {
        { SkyPhase::Civil, QObject::tr("Civil twilight") },
        { SkyPhase::Nautical, QObject::tr("Nautical") },
        { SkyPhase::Astronomical, QObject::tr("Astronomical") },
        { SkyPhase::Night, QObject::tr("Night") },
    };
    for (const auto& [phase, name] : phases)
        m_keys.append(key(colourOf(phase), name));
    m_keys.append(key(MoonColour, QObject::tr("Moon up")));
}

SkyShading::~SkyShading() = default;

QCPBars* SkyShading::key(const QColor& colour, const QString& name)
{
    // A plottable with no data draws nothing; it only gives the legend its coloured square.
    auto* bars = new QCPBars(m_plot->xAxis, m_plot->yAxis);
    bars->setBrush(colour);
    bars->setPen(QPen(QColor(160, 160, 160)));
    bars->setName(name);
    bars->setSelectable(QCP::stNone);
    bars->removeFromLegend();
    return bars;
}

QCPLegend* SkyShading::legend() const
{
    return m_plot->legend;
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
    bool present[4] = {};
    for (const PhaseSpan& p : phases) {
        if (p.phase == SkyPhase::Day)
            continue;
        m_phases.append(band(p.span.start, p.span.end, 0, 1, colourOf(p.phase)));
        present[int(p.phase) - int(SkyPhase::Civil)] = true;
    }
    for (const TimeSpan& m : moonUp)
        m_moon.append(band(m.start, m.end, 0, MoonBand, MoonColour));
    // The legend names what is shown, lighter shades first, the moon last.
    for (int i = 0; i < 4; ++i) {
        if (present[i])
            m_keys[i]->addToLegend();
    }
    if (!moonUp.empty()) {
        m_keys[4]->setName(QObject::tr("Moon up, %1 % lit").arg(qRound(illumination * 100)));
        m_keys[4]->addToLegend();
    }
}

void SkyShading::clear()
{
    for (QCPItemRect* r : std::as_const(m_phases))
        m_plot->removeItem(r);
    for (QCPItemRect* r : std::as_const(m_moon))
        m_plot->removeItem(r);
    for (QCPBars* k : std::as_const(m_keys))
        k->removeFromLegend();
    m_phases.clear();
    m_moon.clear();
}

} // namespace kyrane
