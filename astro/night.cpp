#include "night.h"

#include <QByteArray>
#include <QDateTime>

#include <algorithm>
#include <cmath>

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
    m_until = next.atUtc.isValid() ? double(next.atUtc.toSecsSinceEpoch()) : 1e300;
    if (!(time >= m_from && time < m_until)) {
        m_from = m_until = time; // the transitions disagree with the offset: ask every time
    }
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
    view.instants.resize(count, NoInstant);
    StampClock clock(view.clock);
    ZeroPointClock zeroPoints(view.station);
    for (std::size_t i = 0; i < count; ++i) {
        // The photometer counts both on 24 bits: anything more is not its own, and is counted.
        if (sequence.timeStamps[i] > ErasedStamp || sequence.values[i] > ErasedStamp) {
            ++view.beyond24Bits;
            continue;
        }
        std::int64_t t = 0;
        if (!clock.next(sequence.timeStamps[i], t))
            continue;
        if (!view.zeroPoint && view.clock.hasDate)
            view.zeroPoint = zeroPoints.at(t);
        view.instants[i] = t;
        if (view.timed == 0) {
            view.first = view.earliest = view.latest = t;
        }
        view.last = t;
        view.earliest = std::min(view.earliest, t);
        view.latest = std::max(view.latest, t);
        ++view.timed;
    }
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

} // namespace

SequenceStats sequenceStats(const CsvSequence& sequence, const NightView& view)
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

    std::vector<std::uint32_t> all;
    std::vector<std::uint32_t> dark;
    std::vector<double> msas;
    std::vector<double> darkMsas;
    all.reserve(view.timed);
    if (view.zeroPoint)
        msas.reserve(view.timed);
    const std::vector<TimeSpan> spans = view.darkSpans();
    ZeroPointClock zeroPoints(view.station);
    for (std::size_t i = 0; i < view.instants.size(); ++i) {
        const std::int64_t t = view.instants[i];
        if (t == NoInstant)
            continue;
        const std::uint32_t value = sequence.values[i];
        all.push_back(value);
        const double seconds = double(t) / 100.0;
        bool isDark = false;
        for (const TimeSpan& d : spans) {
            if (seconds >= d.start && seconds <= d.end) {
                isDark = true;
                break;
            }
        }
        if (isDark)
            dark.push_back(value);
        if (!view.zeroPoint)
            continue;
        // The zero point of the measure's own time; 0 and 16777215 have no figure.
        const std::optional<double> zp = zeroPoints.at(t);
        double m = 0;
        if (zp && skyBrightness(*zp, value, m)) {
            msas.push_back(m);
            if (isDark)
                darkMsas.push_back(m);
        } else {
            ++s.msasLeftOut;
            s.darkMsasLeftOut += isDark;
        }
    }
    s.all = valueStats(std::move(all));
    s.dark = valueStats(std::move(dark));
    setMsas(std::move(msas), s.msasMin, s.msasMedian, s.msasMax);
    setMsas(std::move(darkMsas), s.darkMsasMin, s.darkMsasMedian, s.darkMsasMax);
    return s;
}

std::string isoLocal(std::int64_t hundredths, int offsetSeconds)
{
    return isoUtc(hundredths + std::int64_t(offsetSeconds) * 100);
}

} // namespace kyrane
