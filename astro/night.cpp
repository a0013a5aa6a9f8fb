#include "night.h"

#include <QByteArray>
#include <QDateTime>

#include <algorithm>
#include <cmath>
#include <iterator>
#include <limits>

namespace kyrane {

ZoneOffsets::ZoneOffsets(const QTimeZone& zone)
    : m_zone(zone)
{
}

int ZoneOffsets::offsetAt(double time)
{
    if (time >= m_from && time < m_until)
        return m_offset;
    const auto at = QDateTime::fromSecsSinceEpoch(static_cast<qint64>(std::floor(time)), Qt::UTC);
    m_offset = m_zone.offsetFromUtc(at);
    // The offset holds from the previous transition to the next; a zone without transitions
    // holds it for ever.
    const QTimeZone::OffsetData previous = m_zone.previousTransition(at.addSecs(1));
    const QTimeZone::OffsetData next = m_zone.nextTransition(at);
    m_from = previous.atUtc.isValid() ? double(previous.atUtc.toSecsSinceEpoch()) : -1e300;
    if (next.atUtc.isValid()) {
        m_until = double(next.atUtc.toSecsSinceEpoch());
    } else if (m_zone.hasTransitions()) {
        // Past the last transition its file lists (2037 for most zones) QTimeZone names no next
        // one, though the zone's rule still changes the offset twice a year: asked again at the
        // next quarter hour, where every such change falls.
        m_until = (std::floor(time / 900.0) + 1) * 900.0;
    } else {
        m_until = 1e300; // a fixed offset
    }
    if (!(time >= m_from && time < m_until)) {
        m_from = m_until = time; // the transitions disagree with the offset: ask every time
        m_fromInstant = 1;
        m_untilInstant = 0;
        return m_offset;
    }
    const auto instant = [](double seconds) {
        constexpr double Limit = 9e16; // seconds past which hundredths leave 64 bits
        if (seconds <= -Limit)
            return std::numeric_limits<std::int64_t>::min();
        if (seconds >= Limit)
            return std::numeric_limits<std::int64_t>::max();
        return static_cast<std::int64_t>(seconds) * 100;
    };
    m_fromInstant = instant(m_from);
    m_untilInstant = instant(m_until);
    return m_offset;
}

QTimeZone stationZone(const Station& station)
{
    const QTimeZone zone(QByteArray::fromStdString(station.timeZone));
    return zone.isValid() ? zone : QTimeZone::utc();
}

std::vector<TimeSpan> NightView::darkSpans() const
{
    std::vector<TimeSpan> dark;
    if (!sky)
        return dark;
    const double from = double(earliest) / 100.0;
    const double to = double(latest) / 100.0;
    if (to == from) {
        // A single instant has no span to scan: it is dark or not.
        if (phaseOf(sky->sunAltitude(from)) == SkyPhase::Night && !sky->moonUp(from))
            dark.push_back({ from, to });
        return dark;
    }
    const std::vector<TimeSpan> moon = sky->moonUpSpans(from, to);
    for (const PhaseSpan& p : sky->phases(from, to)) {
        if (p.phase != SkyPhase::Night)
            continue;
        // The night span without the moon's spans.
        double start = p.span.start;
        for (const TimeSpan& m : moon) {
            if (m.end <= start || m.start >= p.span.end)
                continue;
            if (m.start > start)
                dark.push_back({ start, m.start });
            start = std::max(start, m.end);
        }
        if (start < p.span.end)
            dark.push_back({ start, p.span.end });
    }
    return dark;
}

NightView nightViewOf(const CsvSequence& sequence, const StationBook& book, NightViewCache* cache)
{
    NightView view;
    // The profile may name the photometer with fewer zeros: exports keep the header's identity.
    const std::string identity = identityOf(sequence.idLine);
    view.station = book.stationFor(identity);
    view.station.identity = identity;
    if (!cache) {
        view.zone = stationZone(view.station);
    } else {
        if (!cache->hasZone || cache->zoneName != view.station.timeZone) {
            cache->zoneName = view.station.timeZone;
            cache->zone = stationZone(view.station);
            cache->hasZone = true;
        }
        view.zone = cache->zone;
    }
    view.clock = parseHeaderClock(sequence.dateLine, sequence.timeLine);
    view.hasSite = view.station.siteFrom(sequence.latitudeLine, sequence.longitudeLine, view.site);

    const std::size_t count = std::min(sequence.timeStamps.size(), sequence.values.size());
    StampClock clock(view.clock);
    ZeroPointClock zeroPoints(view.station);
    // Kept in locals along the loop: the compiler cannot tell the view's fields from the
    // instants it writes, and would store them at every measure. The instants are written once,
    // a measure at a time: filling them first would write each twice.
    std::vector<std::int64_t> instants;
    instants.reserve(count);
    const std::uint32_t* const stamps = sequence.timeStamps.data();
    const std::uint32_t* const values = sequence.values.data();
    bool wantsZeroPoint = view.clock.hasDate;
    std::size_t timed = 0, beyond = 0;
    std::int64_t first = 0, last = 0, earliest = 0, latest = 0;
    for (std::size_t i = 0; i < count; ++i) {
        // The photometer counts both on 24 bits: anything more is not its own, and is counted.
        if (stamps[i] > ErasedStamp || values[i] > ErasedStamp) {
            ++beyond;
            instants.push_back(NoInstant);
            continue;
        }
        std::int64_t t = 0;
        if (!clock.next(stamps[i], t)) {
            instants.push_back(NoInstant);
            continue;
        }
        if (wantsZeroPoint) {
            view.zeroPoint = zeroPoints.at(t);
            wantsZeroPoint = !view.zeroPoint;
        }
        instants.push_back(t);
        if (timed == 0)
            first = earliest = latest = t;
        last = t;
        earliest = std::min(earliest, t);
        latest = std::max(latest, t);
        ++timed;
    }
    view.instants = std::move(instants);
    view.timed = timed;
    view.beyond24Bits = beyond;
    view.first = first;
    view.last = last;
    view.earliest = earliest;
    view.latest = latest;
    // Sun and moon need a real date: a header without one has no sky.
    if (view.hasSite && view.timed > 0 && view.clock.hasDate &&
        double(view.latest - view.earliest) / 100.0 <= MaxSkySpan)
        view.sky = std::make_unique<SkyTrack>(view.site, double(view.earliest) / 100.0,
            double(view.latest) / 100.0, cache ? &cache->season.hourly() : nullptr);
    return view;
}

namespace {

// The figures in mag/arcsec^2 of the measures that have one: the brightest sky (the largest
// value) is the smallest figure.
void setMsas(std::vector<double> msas, std::optional<double>& min, std::optional<double>& median,
    std::optional<double>& max)
{
    if (msas.empty())
        return;
    const ValueStats s = valueStats(std::move(msas));
    min = s.min;
    median = s.median;
    max = s.max;
}

// The same from the order of the raw values under one zero point, with a logarithm for three of
// them rather than for every measure: the figure falls as the value grows, so the k-th smallest
// figure is that of the k-th largest value, and the result is the same to the bit.
void setMsasOfRaw(const RawOrder& raw, double zp, std::optional<double>& min,
    std::optional<double>& median, std::optional<double>& max)
{
    if (raw.count == 0)
        return;
    const auto msas = [zp](std::uint32_t v) {
        double m = 0;
        skyBrightness(zp, v, m);
        return m;
    };
    min = msas(raw.max);
    max = msas(raw.min);
    median = raw.count % 2 == 1 ? msas(raw.upperMiddle)
                                : (msas(raw.upperMiddle) + msas(raw.lowerMiddle)) / 2;
}

// True for a value that has a figure in mag/arcsec^2 (as skyBrightness() says, without its
// logarithm): neither 0 nor erased memory.
bool hasMsas(std::uint32_t value)
{
    return value > 0 && value < ErasedStamp;
}

// A dark span as the instants it holds, hundredths since the epoch: those whose seconds
// (t / 100.0, as compared before) lie within [start, end].
struct DarkInstants {
    std::int64_t first = 0;
    std::int64_t last = -1;
};

DarkInstants darkInstants(const TimeSpan& span)
{
    const auto seconds = [](std::int64_t t) { return double(t) / 100.0; };
    DarkInstants d;
    d.first = std::int64_t(std::ceil(span.start * 100));
    while (seconds(d.first - 1) >= span.start)
        --d.first;
    while (seconds(d.first) < span.start)
        ++d.first;
    d.last = std::int64_t(std::floor(span.end * 100));
    while (seconds(d.last + 1) <= span.end)
        ++d.last;
    while (seconds(d.last) > span.end)
        --d.last;
    return d;
}

bool isDark(const std::vector<DarkInstants>& dark, std::int64_t t)
{
    return std::any_of(dark.begin(), dark.end(),
        [t](const DarkInstants& d) { return t >= d.first && t <= d.last; });
}

// The measures of a sequence with a zero point that holds over all of them (or none at all):
// the raw values, those of the dark hours, and how many have no figure in mag/arcsec^2.
void oneZeroPointStats(const CsvSequence& sequence, const NightView& view,
    const std::vector<DarkInstants>& dark, SequenceStats& s)
{
    // The values themselves when every one has a time, else a copy of those that have one.
    const bool allTimed =
        view.timed == view.instants.size() && sequence.values.size() == view.instants.size();
    std::vector<std::uint32_t> copied;
    if (!allTimed)
        copied.reserve(view.timed);
    std::vector<std::uint32_t> darkValues;
    std::size_t leftOut = 0, darkLeftOut = 0;
    for (std::size_t i = 0; i < view.instants.size(); ++i) {
        const std::int64_t t = view.instants[i];
        if (t == NoInstant)
            continue;
        const std::uint32_t value = sequence.values[i];
        if (!allTimed)
            copied.push_back(value);
        const bool inDark = isDark(dark, t);
        if (inDark)
            darkValues.push_back(value);
        const bool without = !hasMsas(value);
        leftOut += without;
        darkLeftOut += without && inDark;
    }
    const std::vector<std::uint32_t>& values = allTimed ? sequence.values : copied;
    const RawOrder all = rawOrder(values);
    const RawOrder darkOrder = rawOrder(darkValues);
    s.all = all.stats();
    s.dark = darkOrder.stats();
    if (!view.zeroPoint)
        return;
    s.msasLeftOut = leftOut;
    s.darkMsasLeftOut = darkLeftOut;
    const double zp = *view.zeroPoint;
    if (leftOut == 0) {
        // Every value has a figure: theirs are those of the raw values.
        setMsasOfRaw(all, zp, s.msasMin, s.msasMedian, s.msasMax);
        setMsasOfRaw(darkOrder, zp, s.darkMsasMin, s.darkMsasMedian, s.darkMsasMax);
        return;
    }
    // 0 or 16777215 among them: the figures are over the others.
    const auto withMsas = [](const std::vector<std::uint32_t>& from) {
        std::vector<std::uint32_t> out;
        out.reserve(from.size());
        std::copy_if(from.begin(), from.end(), std::back_inserter(out), hasMsas);
        return out;
    };
    setMsasOfRaw(rawOrder(withMsas(values)), zp, s.msasMin, s.msasMedian, s.msasMax);
    setMsasOfRaw(
        rawOrder(withMsas(darkValues)), zp, s.darkMsasMin, s.darkMsasMedian, s.darkMsasMax);
}

// The same when the zero point changes along the sequence: each measure's figure with its own.
void severalZeroPointsStats(const CsvSequence& sequence, const NightView& view,
    const std::vector<DarkInstants>& dark, SequenceStats& s)
{
    std::vector<std::uint32_t> all;
    std::vector<std::uint32_t> darkValues;
    std::vector<double> msas;
    std::vector<double> darkMsas;
    all.reserve(view.timed);
    msas.reserve(view.timed);
    ZeroPointClock zeroPoints(view.station);
    for (std::size_t i = 0; i < view.instants.size(); ++i) {
        const std::int64_t t = view.instants[i];
        if (t == NoInstant)
            continue;
        const std::uint32_t value = sequence.values[i];
        all.push_back(value);
        const bool inDark = isDark(dark, t);
        if (inDark)
            darkValues.push_back(value);
        // The zero point of the measure's own time; 0 and 16777215 have no figure.
        const std::optional<double> zp = zeroPoints.at(t);
        double m = 0;
        if (zp && skyBrightness(*zp, value, m)) {
            msas.push_back(m);
            if (inDark)
                darkMsas.push_back(m);
        } else {
            ++s.msasLeftOut;
            s.darkMsasLeftOut += inDark;
        }
    }
    s.all = rawOrder(all).stats();
    s.dark = rawOrder(darkValues).stats();
    setMsas(std::move(msas), s.msasMin, s.msasMedian, s.msasMax);
    setMsas(std::move(darkMsas), s.darkMsasMin, s.darkMsasMedian, s.darkMsasMax);
}

std::vector<DarkInstants> instantsOf(const std::vector<TimeSpan>& spans)
{
    std::vector<DarkInstants> out;
    out.reserve(spans.size());
    for (const TimeSpan& span : spans)
        out.push_back(darkInstants(span));
    return out;
}

// Walks the spans of the sun, the moon and the Milky Way as measures come in time order: each
// lookup compares with the current segment's bounds, and a measure out of order searches.
class SpanFlags {
public:
    // Segments where the flags change, from the spans (hundredths) of each kind.
    void add(const std::vector<DarkInstants>& spans, std::uint8_t flag)
    {
        for (const DarkInstants& d : spans)
            m_marks.push_back({ d.first, d.last + 1, flag });
    }
    void build(std::uint8_t outside)
    {
        std::vector<std::int64_t> cuts;
        for (const Mark& m : m_marks) {
            cuts.push_back(m.from);
            cuts.push_back(m.until);
        }
        std::sort(cuts.begin(), cuts.end());
        cuts.erase(std::unique(cuts.begin(), cuts.end()), cuts.end());
        m_starts = { std::numeric_limits<std::int64_t>::min() };
        m_flags = { outside };
        for (const std::int64_t c : cuts) {
            std::uint8_t f = outside;
            for (const Mark& m : m_marks)
                if (c >= m.from && c < m.until)
                    f ^= m.flag;
            m_starts.push_back(c);
            m_flags.push_back(f);
        }
    }
    std::uint8_t at(std::int64_t t)
    {
        if (t < m_starts[m_at] || (m_at + 1 < m_starts.size() && t >= m_starts[m_at + 1]))
            m_at = std::size_t(
                       std::upper_bound(m_starts.begin(), m_starts.end(), t) - m_starts.begin()) -
                1;
        return m_flags[m_at];
    }

private:
    struct Mark {
        std::int64_t from, until;
        std::uint8_t flag;
    };
    std::vector<Mark> m_marks;
    std::vector<std::int64_t> m_starts;
    std::vector<std::uint8_t> m_flags;
    std::size_t m_at = 0;
};

} // namespace

void addClearStats(
    const CsvSequence& sequence, const NightView& view, const SkyConditions& sky, SequenceStats& s)
{
    // The figures of the measures picked by their fast figures (in the same order as the exact
    // ones) are the exact ones.
    std::vector<std::size_t> clearDark;
    std::vector<double> clearDarkMsas;
    clearDark.reserve(sky.flags.size());
    clearDarkMsas.reserve(sky.flags.size());
    std::size_t darkest = 0;
    bool anyClear = false;
    for (std::size_t i = 0; i < sky.flags.size(); ++i) {
        const std::uint8_t f = sky.flags[i];
        if (!(f & SkyConditions::Night))
            continue;
        ++s.nightMeasures;
        if (!(f & SkyConditions::Clear))
            continue;
        ++s.nightClear;
        if (!anyClear || sky.msas[i] > sky.msas[darkest])
            darkest = i;
        anyClear = true;
        if (sky.clearDark(i)) {
            clearDark.push_back(i);
            clearDarkMsas.push_back(sky.msas[i]);
        }
    }
    s.hasClear = true;
    s.clearDark = clearDark.size();
    s.clearDarkMode = histogramMode(clearDarkMsas);
    ZeroPointClock zeroPoints(view.station);
    const auto exact = [&](std::size_t i) {
        double m = 0;
        const std::optional<double> zp = zeroPoints.at(view.instants[i]);
        return zp && skyBrightness(*zp, sequence.values[i], m) ? m : sky.msas[i];
    };
    if (anyClear)
        s.clearDarkest = exact(darkest);
    if (clearDark.empty())
        return;
    const auto byFigure = [&](std::size_t a, std::size_t b) { return sky.msas[a] < sky.msas[b]; };
    const std::size_t mid = clearDark.size() / 2;
    const auto upper = clearDark.begin() + std::ptrdiff_t(mid);
    std::nth_element(clearDark.begin(), upper, clearDark.end(), byFigure);
    const double upperFigure = exact(*upper);
    if (clearDark.size() % 2 == 1) {
        s.clearDarkMedian = upperFigure;
    } else {
        const std::size_t lower = *std::max_element(clearDark.begin(), upper, byFigure);
        s.clearDarkMedian = (exact(lower) + upperFigure) / 2;
    }
}

SkyConditions skyConditionsOf(const CsvSequence& sequence, const NightView& view,
    const ClearDarkSettings& settings, bool nightOnly)
{
    SkyConditions c;
    const std::size_t n = view.instants.size();
    c.msas.assign(n, std::numeric_limits<double>::quiet_NaN());
    c.residual.assign(n, NoResidual);
    c.flags.assign(n, 0);
    if (view.timed == 0)
        return c;
    // Within half a window of the night: the measures whose fits the night's flags need.
    constexpr std::uint8_t Reach = 16;
    SpanFlags spans;
    if (view.sky) {
        // The spans over the sequence, then a comparison of instants a measure.
        const double from = double(view.earliest) / 100.0;
        const double to = double(view.latest) / 100.0;
        const SkyTrack& sky = *view.sky;
        const auto single = [&](const std::vector<TimeSpan>& found, bool above) {
            // A single instant has no span to scan: one span of it, or none.
            return to > from
                ? found
                : (above ? std::vector<TimeSpan> { { from, to } } : std::vector<TimeSpan> {});
        };
        const std::vector<TimeSpan> sunUp = single(sky.sunSpansAbove(from, to, settings.sunBelow),
            sky.sunAltitude(from) > settings.sunBelow);
        spans.add(instantsOf(sunUp), SkyConditions::Night);
        spans.add(instantsOf(single(sky.moonSpansAbove(from, to, settings.moonBelow),
                      sky.moonAltitude(from) > settings.moonBelow)),
            SkyConditions::MoonDown);
        spans.add(instantsOf(single(sky.milkyWaySpans(from, to, settings.milkyWayLatitude),
                      std::abs(sky.zenithGalacticLatitude(from)) < settings.milkyWayLatitude)),
            SkyConditions::MilkyWay);
        // The nights between the sun's spans, widened by half a window and joined where they
        // meet.
        const double half = settings.clearSky.windowSeconds / 2;
        std::vector<TimeSpan> reach;
        double start = from;
        const auto night = [&](double a, double b) {
            if (!(b > a) && !(to == from && a == b))
                return;
            if (!reach.empty() && a - half <= reach.back().end)
                reach.back().end = b + half;
            else
                reach.push_back({ a - half, b + half });
        };
        for (const TimeSpan& up : sunUp) {
            night(start, up.start);
            start = std::max(start, up.end);
        }
        night(start, to);
        spans.add(instantsOf(reach), Reach);
        // Outside every span: the sun and the moon down, no Milky Way.
        spans.build(SkyConditions::Night | SkyConditions::MoonDown);
        for (std::size_t i = 0; i < n; ++i)
            if (view.instants[i] != NoInstant)
                c.flags[i] = spans.at(view.instants[i]);
    }
    if (view.zeroPoint) {
        ZeroPointClock zeroPoints(view.station);
        // One zero point over the sequence (the rule): looked up once, not at every measure.
        std::optional<double> only;
        const bool single = oneZeroPointOver(
            view.station.zeroPoints, dayOfInstant(view.earliest), dayOfInstant(view.latest));
        if (single)
            only = zeroPoints.at(view.earliest);
        const bool thinned = nightOnly && view.sky;
        const std::uint32_t* const values = sequence.values.data();
        // The figure of every measure in the fits; those of the other measures stay NaN, which
        // keeps them out of every fit.
        const auto inFits = [&](std::size_t i) {
            return view.instants[i] != NoInstant && (!thinned || (c.flags[i] & Reach));
        };
        const auto wanted = [&](std::size_t i) {
            return std::uint8_t(!thinned || (c.flags[i] & SkyConditions::Night));
        };
        std::vector<double> seconds;
        std::vector<std::uint8_t> asked;
        const auto figure = [&](std::size_t i) {
            const std::optional<double> zp = single ? only : zeroPoints.at(view.instants[i]);
            const std::uint32_t v = values[i];
            // 0 and erased memory have no figure, as skyBrightness() says.
            if (zp && v > 0 && v < ErasedStamp)
                c.msas[i] = *zp + fastMagnitude(v);
        };
        if (view.timed == n) {
            // Every measure has a time: the fits run over the sequence's own arrays, from the
            // first measure in them to the last.
            std::size_t first = 0;
            std::size_t last = n;
            if (thinned) {
                while (first < n && !(c.flags[first] & Reach))
                    ++first;
                while (last > first && !(c.flags[last - 1] & Reach))
                    --last;
            }
            seconds.resize(last - first);
            asked.resize(last - first);
            const std::int64_t* const instants = view.instants.data();
            const std::uint8_t* const flags = c.flags.data();
            double* const msas = c.msas.data();
            if (single && only) {
                // The common case in one plain loop: one zero point, every measure timed.
                const double zp = *only;
                for (std::size_t i = first; i < last; ++i) {
                    const std::uint32_t v = values[i];
                    const bool fitted = !thinned || (flags[i] & Reach);
                    if (fitted && v > 0 && v < ErasedStamp)
                        msas[i] = zp + fastMagnitude(v);
                    seconds[i - first] = double(instants[i]) / 100.0;
                    asked[i - first] = !thinned || (flags[i] & SkyConditions::Night);
                }
            } else {
                for (std::size_t i = first; i < last; ++i) {
                    if (inFits(i))
                        figure(i);
                    seconds[i - first] = double(instants[i]) / 100.0;
                    asked[i - first] = wanted(i);
                }
            }
            windowResiduals(seconds.data(), msas + first, asked.data(), last - first,
                c.residual.data() + first, settings.clearSky);
        } else {
            // The measures with a time side by side, and where they are in the sequence.
            std::vector<double> figures;
            std::vector<std::size_t> index;
            for (std::size_t i = 0; i < n; ++i) {
                if (!inFits(i))
                    continue;
                figure(i);
                seconds.push_back(double(view.instants[i]) / 100.0);
                figures.push_back(c.msas[i]);
                asked.push_back(wanted(i));
                index.push_back(i);
            }
            std::vector<double> residuals(seconds.size());
            windowResiduals(seconds.data(), figures.data(), asked.data(), seconds.size(),
                residuals.data(), settings.clearSky);
            for (std::size_t k = 0; k < index.size(); ++k)
                c.residual[index[k]] = residuals[k];
        }
    }
    for (std::size_t i = 0; i < n; ++i) {
        c.flags[i] &= std::uint8_t(~Reach);
        if (isClear(c.residual[i], settings.clearSky))
            c.flags[i] |= SkyConditions::Clear;
    }
    return c;
}

SequenceStats sequenceStats(const CsvSequence& sequence, const NightView& view,
    const ClearDarkSettings& settings, SkyConditions* conditions)
{
    SequenceStats s;
    s.identity = view.station.identity;
    s.dated = view.clock.hasDate;
    s.measures = view.timed;
    s.zeroPoint = view.zeroPoint;
    s.beyond24Bits = view.beyond24Bits;
    s.hasSky = view.sky != nullptr;
    if (view.timed == 0)
        return s;
    // The span the measures cover: a clock stepped back (by less than the 12 h of a midnight
    // wrap) leaves its last measure before its first, and a duration is never negative.
    s.start = view.earliest;
    s.end = view.latest;
    ZoneOffsets offsets(view.zone);
    s.startOffset = offsets.offsetAt(double(s.start) / 100.0);
    s.endOffset = offsets.offsetAt(double(s.end) / 100.0);

    std::vector<DarkInstants> dark;
    for (const TimeSpan& span : view.darkSpans())
        dark.push_back(darkInstants(span));
    if (!view.zeroPoint ||
        oneZeroPointOver(
            view.station.zeroPoints, dayOfInstant(view.earliest), dayOfInstant(view.latest)))
        oneZeroPointStats(sequence, view, dark, s);
    else
        severalZeroPointsStats(sequence, view, dark, s);
    if (settings.clearFigures && view.zeroPoint && view.sky) {
        SkyConditions made = skyConditionsOf(sequence, view, settings, true);
        addClearStats(sequence, view, made, s);
        if (conditions)
            *conditions = std::move(made);
    }
    return s;
}

std::string isoLocal(std::int64_t hundredths, int offsetSeconds)
{
    return isoUtc(hundredths + std::int64_t(offsetSeconds) * 100);
}

} // namespace kyrane
