/*
 * Paces captures and picks the video profile from how quickly frames are acknowledged. frameSent
 * queues a time, frameAcknowledged turns the oldest one into a smoothed round trip, and
 * currentProfile maps that to the limits shouldCapture enforces. decideCaptureTick wraps this for
 * one tick. isKeyframeAccessUnit stands apart and keeps no state.
 */
#include "host/adaptive_video_quality.h"

namespace ostrel {

const VideoStreamProfile &AdaptiveVideoQuality::currentProfile() const
{
    if (m_forcedProfile)
        return *m_forcedProfile;
    if (!m_smoothedRttMs || *m_smoothedRttMs < kBalancedFromRttMs)
        return kHighProfile;
    if (*m_smoothedRttMs < kFluidFromRttMs)
        return kBalancedProfile;
    return kFluidProfile;
}

bool AdaptiveVideoQuality::shouldCapture(qint64 nowMicros, int framesInFlight)
{
    const VideoStreamProfile &profile = currentProfile();
    if (framesInFlight >= profile.maxFramesInFlight)
        return false;
    if (m_lastCaptureAt && nowMicros - *m_lastCaptureAt < profile.frameInterval())
        return false;
    m_lastCaptureAt = nowMicros;
    return true;
}

void AdaptiveVideoQuality::frameSent(qint64 sentMicros)
{
    m_sentTimes.push_back(sentMicros);
}

void AdaptiveVideoQuality::frameSendFailed()
{
    if (!m_sentTimes.empty())
        m_sentTimes.pop_back();
}

void AdaptiveVideoQuality::frameAcknowledged(qint64 nowMicros)
{
    if (m_sentTimes.empty())
        return;
    const qint64 sent = m_sentTimes.front();
    m_sentTimes.pop_front();
    // The inner division drops fractions: 120,999 microseconds count as 120 ms. After a smoothed
    // 100 ms that gives 0.7 * 100 + 0.3 * 120 = 106 ms, still the high profile.
    const double sampleMs = double((nowMicros - sent) / 1000);
    m_smoothedRttMs = m_smoothedRttMs ? 0.7 * *m_smoothedRttMs + 0.3 * sampleMs : sampleMs;
}

void AdaptiveVideoQuality::forceProfile()
{
    if (m_forcedProfile == &kFluidProfile)
        return;
    m_forcedProfile = &kFluidProfile;
    // Without a last capture the interval check is skipped, so the next capture waits only for the
    // in-flight limit.
    m_lastCaptureAt.reset();
}

void AdaptiveVideoQuality::clearForcedProfile()
{
    if (!m_forcedProfile)
        return;
    m_forcedProfile = nullptr;
    m_lastCaptureAt.reset();
}

void AdaptiveVideoQuality::reset()
{
    m_sentTimes.clear();
    m_lastCaptureAt.reset();
    m_smoothedRttMs.reset();
}

CaptureTickDecision decideCaptureTick(AdaptiveVideoQuality &quality, bool running, bool busy,
                                      qint64 nowMicros, int framesInFlight)
{
    if (!running || busy)
        return CaptureTickDecision::skipBusy;
    if (quality.shouldCapture(nowMicros, framesInFlight))
        return CaptureTickDecision::capture;
    // A refusal changes no state, so repeating the in-flight test finds the cause; when both
    // limits apply, skipInFlight is reported.
    return framesInFlight < quality.currentProfile().maxFramesInFlight
               ? CaptureTickDecision::skipInterval
               : CaptureTickDecision::skipInFlight;
}

bool isKeyframeAccessUnit(QByteArrayView unit)
{
    qsizetype i = 0;
    // The bound guarantees a header byte after the start code, so a unit ending in 0 0 1 is not
    // read past its end.
    while (i + 3 < unit.size()) {
        if (unit[i] == 0 && unit[i + 1] == 0 && unit[i + 2] == 1) {
            if ((quint8(unit[i + 3]) & 0x1f) == 5)
                return true;
            i += 3;
        } else {
            ++i;
        }
    }
    return false;
}

} // namespace ostrel
