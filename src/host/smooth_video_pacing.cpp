/*
 * Decides when the next frame may be captured and, over the relay, whether the frames under way
 * leave room for another. decide() checks the deadline before the window and takes the deadline
 * only when it answers capture, so a held frame stays due. frameSent() and frameAcknowledged()
 * work one queue from opposite ends; acknowledgements yield the samples from which ageLimit() and
 * windowBytes() size the window.
 */
#include "host/smooth_video_pacing.h"

#include <algorithm>

namespace ostrel {

void SmoothVideoPacing::setFrameInterval(qint64 micros)
{
    m_frameInterval = std::max(micros, kFastestFrameInterval);
}

SmoothPacingDecision SmoothVideoPacing::decide(qint64 now, bool overRelay)
{
    // A deadline more than an interval ahead can only come from the clock going back.
    if (m_deadline && *m_deadline - now > m_frameInterval)
        m_deadline = now;
    if (m_deadline && now < *m_deadline)
        return SmoothPacingDecision::wait;
    if (overRelay && !relayWindowOpen(now))
        return SmoothPacingDecision::holdOn;
    const qint64 taken = m_deadline.value_or(now);
    // With an interval of 16667 and a deadline of 100000, a capture at 105000 sets 116667, while
    // one at 120000 sets 136667.
    m_deadline = now - taken >= m_frameInterval ? now + m_frameInterval : taken + m_frameInterval;
    return SmoothPacingDecision::capture;
}

qint64 SmoothVideoPacing::untilDeadline(qint64 now) const
{
    if (!m_deadline)
        return 0;
    // The upper bound keeps a clock that went back from causing a long wait.
    return std::clamp<qint64>(*m_deadline - now, 0, m_frameInterval);
}

void SmoothVideoPacing::frameSent(qint64 sentMicros, qint64 bytes)
{
    // After an idle spell the rate is measured from this send, not from the last acknowledgement;
    // within a flight, from its last acknowledgement or, before one, from the flight's start.
    const qint64 deliveredAt = m_inFlight.empty()
                                   ? sentMicros
                                   : std::max(m_deliveredAt.value_or(m_inFlight.front().deliveredAtBefore),
                                              m_inFlight.front().deliveredAtBefore);
    m_inFlight.push_back(SentFrame{sentMicros, bytes, m_delivered, deliveredAt});
    m_bytesInFlight += bytes;
}

// Must run before another frame is recorded, or the wrong entry is taken off.
void SmoothVideoPacing::frameSendFailed()
{
    if (m_inFlight.empty())
        return;
    m_bytesInFlight -= m_inFlight.back().bytes;
    m_inFlight.pop_back();
}

void SmoothVideoPacing::frameAcknowledged(qint64 nowMicros)
{
    if (m_inFlight.empty())
        return;
    // Retiring comes before the early return below, so a clock step costs samples but leaves no
    // acknowledged frame filling the window.
    const SentFrame frame = m_inFlight.front();
    m_inFlight.pop_front();
    m_bytesInFlight -= frame.bytes;
    m_delivered += frame.bytes;
    m_deliveredAt = nowMicros;

    // The session clock went back: samples taken "later" than now would never expire.
    if (!m_rttSamples.empty() && m_rttSamples.back().at > nowMicros)
        m_rttSamples.clear();
    if (!m_rateSamples.empty() && m_rateSamples.back().at > nowMicros)
        m_rateSamples.clear();
    if (nowMicros < frame.sentAt || nowMicros < frame.deliveredAtBefore)
        return; // no sample across a clock step
    const qint64 rtt = nowMicros - frame.sentAt;
    // A new sample weighs one eighth: 80000 followed by 120000 gives 85000.
    m_smoothedRtt = m_smoothedRtt ? (7 * *m_smoothedRtt + rtt) / 8 : rtt;
    // An older sample that is no smaller can't become the minimum again, since it also expires
    // first.
    while (!m_rttSamples.empty() && m_rttSamples.back().value >= double(rtt))
        m_rttSamples.pop_back();
    m_rttSamples.push_back(Sample{nowMicros, double(rtt)});
    // Needs no empty check: the sample just added is never too old and ends the loop.
    while (m_rttSamples.front().at < nowMicros - kMinimumRttWindow)
        m_rttSamples.pop_front();

    const qint64 interval = nowMicros - frame.deliveredAtBefore;
    if (interval > 0) {
        // Counts all bytes acknowledged since this frame left, its own included: 30000 bytes in
        // 20000 microseconds make 1500000 per second.
        const double rate = double(m_delivered - frame.deliveredBefore) * 1e6 / double(interval);
        while (!m_rateSamples.empty() && m_rateSamples.back().value <= rate)
            m_rateSamples.pop_back();
        m_rateSamples.push_back(Sample{nowMicros, rate});
    }
    while (!m_rateSamples.empty() && m_rateSamples.front().at < nowMicros - kDeliveryRateWindow)
        m_rateSamples.pop_front();
}

void SmoothVideoPacing::reset()
{
    m_deadline.reset();
    m_inFlight.clear();
    m_bytesInFlight = 0;
    m_delivered = 0;
    m_deliveredAt.reset();
    m_smoothedRtt.reset();
    m_rttSamples.clear();
    m_rateSamples.clear();
}

std::optional<qint64> SmoothVideoPacing::minimumRtt() const
{
    if (m_rttSamples.empty())
        return std::nullopt;
    return qint64(m_rttSamples.front().value);
}

std::optional<double> SmoothVideoPacing::deliveryRate() const
{
    if (m_rateSamples.empty())
        return std::nullopt;
    return m_rateSamples.front().value;
}

qint64 SmoothVideoPacing::ageLimit() const
{
    const std::optional<qint64> rtt = minimumRtt();
    if (!rtt)
        return kInitialAgeLimit;
    return *rtt + std::max(kMinimumTimeMargin, *rtt / 2);
}

qint64 SmoothVideoPacing::windowBytes() const
{
    const std::optional<double> rate = deliveryRate();
    if (!rate || !minimumRtt())
        return kInitialWindowBytes;
    // A minimum round trip of 40000 gives an age limit of 65000; at 2000000 bytes per second the
    // window is 130000 bytes.
    return std::max(kMinimumWindowBytes, qint64(*rate * double(ageLimit()) / 1e6));
}

bool SmoothVideoPacing::relayWindowOpen(qint64 now) const
{
    if (m_inFlight.empty())
        return true;
    // The next frame's size is not considered, so one frame may carry the total past the window.
    return m_bytesInFlight < windowBytes() && now - m_inFlight.front().sentAt < ageLimit();
}

} // namespace ostrel
