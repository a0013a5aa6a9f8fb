#pragma once
// The two pictures of a sky's trend over the years: the nights' clear-dark figures with the
// fitted line and its interval, and the hourglass of the clear-dark sky.

#include "clearnights.h"
#include "trend.h"

#include <qcustomplot.h>

#include <cstdint>
#include <vector>

namespace kyrane {

/// The trend on `plot`: each night's figure (date across, mag/arcsec^2 up, darker sky higher),
/// the fitted line with the month offsets left out, and the band of the slope's 95% interval
/// around the middle of the span. Without a slope, the points alone.
void drawTrend(QCustomPlot* plot, const std::vector<TrendPoint>& points, const Trend& trend);

/// The hourglass on `plot`: the evening's date across, local time of night up (18:00 to
/// 08:00), colour = clear-dark brightness, the heat map's colours; no clear-dark sky left blank.
void drawHourglass(QCustomPlot* plot, const std::vector<HourglassNight>& nights);

} // namespace kyrane
