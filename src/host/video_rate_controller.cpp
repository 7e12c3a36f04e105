#include "host/video_rate_controller.h"

#include <algorithm>
#include <cmath>

namespace ostrel {

static_assert(double(VideoRateController::kMinimumBitsPerFrame) * VideoRateController::kFrameRateRaiseHeadroom *
                      VideoRateController::kFrameRates[0] <
                  double(VideoRateController::kMaximumDirectBitrate),
              "a frame rate lowered under the direct ceiling must be able to come back");

qint64 VideoRateController::relayedCeiling(quint64 relayBytesPerSecond)
{
    return qint64(double(relayBytesPerSecond) * 8.0 / (1.0 + kRepairOverhead) * 0.8);
}

VideoRateController::VideoRateController(qint64 maximumBitrate, qint64 nowMicros)
    : m_maximum(std::max(maximumBitrate, kMinimumBitrate)), m_target(std::min(kStartBitrate, m_maximum)),
      m_lastReportAt(nowMicros), m_lastSilenceCutAt(nowMicros)
{
    while (m_framesPerSecond > kFrameRates[2] && m_target / m_framesPerSecond < kMinimumBitsPerFrame)
        m_framesPerSecond /= 2;
    _updateEncoderBitrate();
}

RateDecision VideoRateController::onReport(const VideoReceptionReport &report, qint64 nowMicros)
{
    _followClockBack(nowMicros);
    m_lastReportAt = nowMicros;
    m_reportsCame = true;
    const quint64 expected = quint64(report.fragmentsReceived) + report.fragmentsLost;
    const double loss = report.fragmentLossRatio();

    bool delayGrew = false;
    bool spreadGrown = false; // in this report
    bool spreadGrew = false;  // in this report and the one before
    if (report.framesReceived > 0) {
        while (!m_delays.empty() && m_delays.front().at < nowMicros - kBaselineWindow)
            m_delays.pop_front();
        const qint64 spread = report.delaySpreadMicros();
        if (!m_delays.empty()) {
            const auto lowest = [&](auto field) {
                const auto below = [&](const DelaySample &a, const DelaySample &b) { return a.*field < b.*field; };
                return (*std::min_element(m_delays.begin(), m_delays.end(), below)).*field;
            };
            const qint64 baseline = lowest(&DelaySample::minimum);
            const qint64 above = report.delayMinMicros - baseline;
            const bool stepped = m_previousMinimum && report.delayMinMicros - *m_previousMinimum >= kDelayStep;
            delayGrew = above >= kQueueDelay || (stepped && above >= kDelayStep);
            if (above < kQueueDelay)
                m_elevatedSince.reset();
            else if (!m_elevatedSince)
                m_elevatedSince = nowMicros;
            // Cuts drain a queue of ours within a second or two; a minimum that stays up, no
            // longer rising, is a new base.
            if (m_elevatedSince && nowMicros - *m_elevatedSince >= kRebaseAfter && !stepped) {
                m_delays.clear();
                m_elevatedSince.reset();
                delayGrew = false;
            }
            spreadGrown = spread - lowest(&DelaySample::spread) >= kSpreadGrowth;
            spreadGrew = spreadGrown && m_previousSpreadGrown;
            m_previousSpreadGrown = spreadGrown;
        }
        m_delays.push_back(DelaySample{nowMicros, report.delayMinMicros, spread});
        if (m_delays.size() > kMaximumDelaySamples)
            m_delays.pop_front();
        m_previousMinimum = report.delayMinMicros;
    }

    const bool lossy = expected > 0 && loss >= kCutLoss;
    // The video that arrived: datagram bytes less the repair overhead.
    const double arrived = report.periodMicros > 0
                               ? double(report.bytesReceived) * 8.0 * 1e6 / double(report.periodMicros) /
                                     (1.0 + kRepairOverhead)
                               : 0.0;
    // The video bits of one frame of this report; 0 when none came.
    const double usedPerFrame = report.framesReceived > 0 ? arrived * double(report.periodMicros) / 1e6 /
                                                                 double(report.framesReceived)
                                                           : 0.0;
    if (lossy || delayGrew || spreadGrew) {
        m_reason = lossy ? QStringLiteral("loss") : delayGrew ? QStringLiteral("delay") : QStringLiteral("spread");
        if (m_lastCutAt && nowMicros - *m_lastCutAt < kCutSpacing)
            return RateDecision::hold;
        const double current = double(m_target);
        const double to = arrived > 0
                              ? std::clamp(arrived * kArrivedShare, current * kDeepestCut, current * kArrivedShare)
                              : current * kSilenceCut;
        _cut(qint64(to), nowMicros, usedPerFrame);
        return RateDecision::cut;
    }
    const bool settled = !m_lastCutAt || nowMicros - *m_lastCutAt >= kRaiseAfterCut;
    const bool clean = expected > 0 && loss < kRaiseLoss && settled && !spreadGrown;
    // What the encoder is set to carry now (its steps lag the target).
    const double carried = double(m_encoderBitrate) * m_framesPerSecond / kEncoderFramesPerSecond;
    const bool busy = arrived >= kBusyShare * std::min(carried, double(m_target));
    const bool raised = clean && busy;
    if (raised) {
        m_reason = QStringLiteral("clear");
        _setTarget(qint64(std::ceil(double(m_target) * kIncrease)));
    } else {
        m_reason = QStringLiteral("hold");
    }
    // A lowered frame rate comes back on a clean report, raised or not: a picture that takes far
    // less than the target (the encoder keeps a constant quality) never fills the link enough to
    // raise it, yet its frames fit at the higher rate.
    bool faster = false;
    if (const int higher = m_framesPerSecond * 2; clean && higher <= kFrameRates[0]) {
        const double budget = double(m_target) / higher;
        // A frame at twice the rate carries about half the change of one now.
        faster = budget >= kMinimumBitsPerFrame * kFrameRateRaiseHeadroom ||
                 (usedPerFrame > 0 && budget >= usedPerFrame / 2 * kFrameRateRaiseHeadroom);
        if (faster)
            m_framesPerSecond = higher;
    }
    if (raised || faster)
        _updateEncoderBitrate();
    return raised ? RateDecision::raise : RateDecision::hold;
}

void VideoRateController::setMaximumBitrate(qint64 maximumBitrate)
{
    maximumBitrate = std::max(maximumBitrate, kMinimumBitrate);
    if (maximumBitrate == m_maximum)
        return;
    m_maximum = maximumBitrate;
    if (m_target > m_maximum) {
        _setTarget(m_maximum);
        _updateEncoderBitrate();
    }
}

bool VideoRateController::onSilence(qint64 nowMicros)
{
    _followClockBack(nowMicros);
    if (!m_reportsCame || nowMicros - m_lastReportAt < kReportSilence || nowMicros - m_lastSilenceCutAt < kReportSilence)
        return false;
    m_lastSilenceCutAt = nowMicros;
    m_reason = QStringLiteral("silence");
    _cut(qint64(double(m_target) * kSilenceCut), nowMicros);
    return true;
}

void VideoRateController::_followClockBack(qint64 nowMicros)
{
    // The session clock is a wall clock. Times recorded "after" now would hold cuts and raises
    // back until the clock caught up; they count as now instead.
    if (nowMicros >= m_lastReportAt && nowMicros >= m_lastSilenceCutAt && (!m_lastCutAt || nowMicros >= *m_lastCutAt))
        return;
    m_lastReportAt = std::min(m_lastReportAt, nowMicros);
    m_lastSilenceCutAt = std::min(m_lastSilenceCutAt, nowMicros);
    if (m_lastCutAt)
        m_lastCutAt = std::min(*m_lastCutAt, nowMicros);
    m_delays.clear();
    m_elevatedSince.reset();
}

void VideoRateController::_cut(qint64 to, qint64 nowMicros, double usedPerFrame)
{
    m_lastCutAt = nowMicros;
    _setTarget(to);
    // Only where the lower target would hold the frames back: a picture whose frames take less
    // than the new budget keeps its frame rate.
    while (m_framesPerSecond > kFrameRates[2] && m_target / m_framesPerSecond < kMinimumBitsPerFrame &&
           (usedPerFrame <= 0 || double(m_target) / m_framesPerSecond < usedPerFrame))
        m_framesPerSecond /= 2;
    _updateEncoderBitrate();
}

void VideoRateController::_setTarget(qint64 target)
{
    m_target = std::clamp(target, kMinimumBitrate, m_maximum);
}

void VideoRateController::_updateEncoderBitrate()
{
    const qint64 wanted = m_target * kEncoderFramesPerSecond / m_framesPerSecond;
    const double current = double(m_encoderBitrate);
    const bool atCeiling = m_target == m_maximum || m_target == kMinimumBitrate;
    if (m_encoderBitrate == 0 || double(wanted) <= current * (1.0 - kEncoderDownStep) ||
        double(wanted) >= current * (1.0 + kEncoderUpStep) || (atCeiling && wanted != m_encoderBitrate))
        m_encoderBitrate = wanted;
}

} // namespace ostrel
