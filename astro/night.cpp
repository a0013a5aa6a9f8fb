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

// The same from the raw values of one zero point, with a logarithm for three of them rather than
// for every measure: the figure falls as the value grows, so the k-th smallest figure is that of
// the k-th largest value, and the result is the same to the bit.
void setMsasOfRaw(std::vector<std::uint32_t> raw, double zp, std::optional<double>& min,
    std::optional<double>& median, std::optional<double>& max)
{
    if (raw.empty())
        return;
    const auto msas = [zp](std::uint32_t v) {
        double m = 0;
        skyBrightness(zp, v, m);
        return m;
    };
    const auto [lo, hi] = std::minmax_element(raw.begin(), raw.end());
    min = msas(*hi);
    max = msas(*lo);
    const std::size_t n = raw.size();
    const std::size_t mid = n / 2;
    // The mid-th smallest figure is the value of rank n - 1 - mid, its lower neighbour (an even
    // count) the value of rank n - mid.
    const std::size_t upperRank = n - 1 - mid;
    std::nth_element(raw.begin(), raw.begin() + std::ptrdiff_t(upperRank), raw.end());
    const double upper = msas(raw[upperRank]);
    if (n % 2 == 1) {
        median = upper;
    } else {
        const double lower =
            msas(*std::min_element(raw.begin() + std::ptrdiff_t(upperRank) + 1, raw.end()));
        median = (lower + upper) / 2;
    }
}

// True for a value that has a figure in mag/arcsec^2 (as skyBrightness() says, without its
// logarithm): neither 0 nor erased memory.
bool hasMsas(std::uint32_t value)
{
    return value > 0 && value < ErasedStamp;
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
    std::vector<std::uint32_t> msasRaw; // values with a figure, while one zero point holds
    std::vector<std::uint32_t> darkMsasRaw;
    std::vector<bool> isDark(view.instants.size(), false);
    all.reserve(view.timed);
    if (view.zeroPoint)
        msasRaw.reserve(view.timed);
    const std::vector<TimeSpan> spans = view.darkSpans();
    ZeroPointClock zeroPoints(view.station);
    std::optional<double> oneZeroPoint; // the zero point of every figure so far
    bool several = false; // the sequence crosses a change of zero point
    for (std::size_t i = 0; i < view.instants.size(); ++i) {
        const std::int64_t t = view.instants[i];
        if (t == NoInstant)
            continue;
        const std::uint32_t value = sequence.values[i];
        all.push_back(value);
        const double seconds = double(t) / 100.0;
        bool inDark = false;
        for (const TimeSpan& d : spans) {
            if (seconds >= d.start && seconds <= d.end) {
                inDark = true;
                break;
            }
        }
        isDark[i] = inDark;
        if (inDark)
            dark.push_back(value);
        if (!view.zeroPoint)
            continue;
        // The zero point of the measure's own time; 0 and 16777215 have no figure.
        const std::optional<double> zp = zeroPoints.at(t);
        if (zp && hasMsas(value)) {
            if (!oneZeroPoint)
                oneZeroPoint = zp;
            several = several || *zp != *oneZeroPoint;
            if (several)
                continue;
            msasRaw.push_back(value);
            if (inDark)
                darkMsasRaw.push_back(value);
        } else {
            ++s.msasLeftOut;
            s.darkMsasLeftOut += inDark;
        }
    }
    s.all = valueStats(std::move(all));
    s.dark = valueStats(std::move(dark));
    if (!several) {
        if (oneZeroPoint) {
            setMsasOfRaw(std::move(msasRaw), *oneZeroPoint, s.msasMin, s.msasMedian, s.msasMax);
            setMsasOfRaw(std::move(darkMsasRaw), *oneZeroPoint, s.darkMsasMin, s.darkMsasMedian,
                s.darkMsasMax);
        }
        return s;
    }
    // Several zero points: each measure's figure with its own.
    std::vector<double> msas;
    std::vector<double> darkMsas;
    ZeroPointClock again(view.station);
    for (std::size_t i = 0; i < view.instants.size(); ++i) {
        const std::int64_t t = view.instants[i];
        if (t == NoInstant)
            continue;
        const std::optional<double> zp = again.at(t);
        double m = 0;
        if (zp && skyBrightness(*zp, sequence.values[i], m)) {
            msas.push_back(m);
            if (isDark[i])
                darkMsas.push_back(m);
        }
    }
    setMsas(std::move(msas), s.msasMin, s.msasMedian, s.msasMax);
    setMsas(std::move(darkMsas), s.darkMsasMin, s.darkMsasMedian, s.darkMsasMax);
    return s;
}

std::string isoLocal(std::int64_t hundredths, int offsetSeconds)
{
    return isoUtc(hundredths + std::int64_t(offsetSeconds) * 100);
}

} // namespace kyrane
