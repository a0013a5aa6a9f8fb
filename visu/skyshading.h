#pragma once

#include "sky.h"

#include <QColor>
#include <QObject>
#include <QVector>
#include <vector>

class QCustomPlot;
class QCPBars;
class QCPItemRect;
class QCPLegend;

namespace kyrane {

/// Twilight and night as shaded bands behind a time chart (keys in seconds since the epoch),
/// darker as the sun goes down, and a band along the top while the moon is up. A handful of
/// rectangles per night: nothing that grows with the number of points. A legend row above the
/// chart names the shades shown and the moon's band with its illuminated fraction, so nothing is
/// written over the curve.
class SkyShading {
public:
    explicit SkyShading(QCustomPlot* plot);
    ~SkyShading();
    SkyShading(const SkyShading&) = delete;
    SkyShading& operator=(const SkyShading&) = delete;

    /// Shows `phases` and `moonUp`, replacing what was shown; `illumination` (0..1) labels the
    /// moon's band.
    void show(const std::vector<PhaseSpan>& phases, const std::vector<TimeSpan>& moonUp,
        double illumination);
    /// Removes every band.
    void clear();
    /// Bands shown (tests read it).
    int phaseBands() const { return int(m_phases.size()); }
    int moonBands() const { return int(m_moon.size()); }

    /// The fill of a phase; Day has none.
    static QColor colourOf(SkyPhase phase);
    /// The legend above the chart (tests read its items and place).
    QCPLegend* legend() const;

private:
    QCPItemRect* band(double start, double end, double top, double bottom, const QColor& colour);
    /// A legend entry: an empty plottable of `colour` named `name`, not in the legend yet.
    QCPBars* key(const QColor& colour, const QString& name);

    QCustomPlot* m_plot;
    QVector<QCPItemRect*> m_phases;
    QVector<QCPItemRect*> m_moon;
    QVector<QCPBars*> m_keys; // Civil, Nautical, Astronomical, Night, then the moon
};

} // namespace kyrane
