#pragma once

#include "sky.h"

#include <QColor>
#include <QObject>
#include <QVector>
#include <vector>

class QCustomPlot;
class QCPItemRect;
class QCPItemText;

namespace kyrane {

/// Twilight and night as shaded bands behind a time chart (keys in seconds since the epoch),
/// darker as the sun goes down, and a band along the top while the moon is up. A handful of
/// rectangles per night: nothing that grows with the number of points.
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

private:
    QCPItemRect* band(double start, double end, double top, double bottom, const QColor& colour);
    /// Keeps each moon label inside the chart, at its band's visible part (after each layout).
    void placeLabels();

    QCustomPlot* m_plot;
    QVector<QCPItemRect*> m_phases;
    QVector<QCPItemRect*> m_moon;
    QVector<QCPItemText*> m_labels; // one per moon band
    std::vector<TimeSpan> m_moonSpans; // the band of each label
    QMetaObject::Connection m_layoutHook;
};

} // namespace kyrane
