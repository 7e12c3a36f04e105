/*
 * Gathers frame counts and delay extremes per route, and turns them into one report per period.
 * frameArrived() and framePresented() add to the running period; takeReport() reads it, then
 * clears it. Direct-link figures come from the link's cumulative counters, so the last reading is
 * kept and subtracted, while relay figures come from the meter's own count.
 */
#include "viewer/video_reception_meter.h"

#include <algorithm>
#include <limits>

namespace ostrel {

namespace {

quint32 clamp32(quint64 value)
{
    return quint32(std::min<quint64>(value, std::numeric_limits<quint32>::max()));
}

// Counters only grow; a reading below the last one would be another link's.
quint32 since(quint64 now, quint64 before)
{
    // A reading of 25 after 10 gives 15; one of 10 after 25 gives 10, counted from zero.
    return now >= before ? clamp32(now - before) : clamp32(now);
}

} // namespace

qint64 saturatedDifference(qint64 later, qint64 earlier) noexcept
{
    qint64 difference = 0;
    // A subtraction overflows only with operands of opposite sign, so a negative `earlier` means
    // the result was too large and a positive one too small.
    if (__builtin_sub_overflow(later, earlier, &difference))
        return earlier < 0 ? std::numeric_limits<qint64>::max() : std::numeric_limits<qint64>::min();
    return difference;
}

void VideoReceptionMeter::Route::add(qint64 delay)
{
    ++frames;
    delayMin = delayMin ? std::min(*delayMin, delay) : delay;
    delayMax = delayMax ? std::max(*delayMax, delay) : delay;
}

void VideoReceptionMeter::frameArrived(qint64 captureMicros, qint64 arrivalMicros, bool direct)
{
    (direct ? m_direct : m_relay).add(saturatedDifference(arrivalMicros, captureMicros));
}

VideoReceptionReport VideoReceptionMeter::takeReport(Clock::time_point now, const std::shared_ptr<DirectMediaLink> &link,
                                                     const DirectMediaLink::Counters &linkCounters)
{
    VideoReceptionReport report;
    const auto period = std::chrono::duration_cast<std::chrono::microseconds>(now - m_periodStart).count();
    report.periodMicros = clamp32(quint64(std::max<qint64>(period, 0)));
    report.framesPresented = clamp32(m_presented);
    const Route &route = link ? m_direct : m_relay;
    if (link) {
        // Ownership is compared instead of locking the weak pointer, so it works for an expired
        // link too. The weak reference keeps the old control block allocated, so a new link cannot
        // be mistaken for it.
        const bool sameLink = !m_lastLink.owner_before(link) && !link.owner_before(m_lastLink);
        const DirectMediaLink::Counters before = sameLink ? m_lastCounters : DirectMediaLink::Counters{};
        report.framesReceived = since(linkCounters.framesDelivered, before.framesDelivered);
        report.framesLost = since(linkCounters.framesLost, before.framesLost);
        report.fragmentsReceived = since(linkCounters.fragmentsAccepted, before.fragmentsAccepted);
        report.fragmentsLost = since(linkCounters.fragmentsLost, before.fragmentsLost);
        report.bytesReceived = since(linkCounters.bytesReceived, before.bytesReceived);
        m_lastCounters = linkCounters;
    } else {
        report.framesReceived = clamp32(route.frames);
    }
    m_lastLink = link;
    if (route.delayMin && route.delayMax) {
        report.delayMinMicros = *route.delayMin;
        report.delayMaxMicros = *route.delayMax;
    }
    m_periodStart = now;
    m_direct = Route{};
    m_relay = Route{};
    m_presented = 0;
    return report;
}

} // namespace ostrel
