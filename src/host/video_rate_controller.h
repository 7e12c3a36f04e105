#pragma once
// The bit rate and frame rate of video on the direct media path in smooth mode, driven by the
// viewer's reception reports (video_reception_report.h).

#include "network/video_reception_report.h"

#include <QString>
#include <QtGlobal>

#include <deque>
#include <optional>

namespace ostrel {

enum class RateDecision { raise, hold, cut };

// One session's controller. Event thread only; times are microseconds of the session clock.
//
// Per report: loss of kCutLoss or more, or queueing, cuts at once: to 85 % of the video that
// arrived (the datagram bytes less the repair overhead), kept between half and 85 % of the
// current target. Queueing is a minimum delay kQueueDelay above the lowest of the last
// kBaselineWindow, or kDelayStep above the previous report's; or a spread (max − min delay)
// kSpreadGrowth above the lowest recent spread in two reports running (a keyframe alone widens
// one report's spread; that only holds). Loss below kRaiseLoss without queueing raises the
// target by kIncrease, once the link carried most of the current rate (a still screen proves
// nothing about the link) and kRaiseAfterCut has passed since the last cut; anything in between
// holds. After a cut, further cuts wait kCutSpacing, so that reports about frames sent before
// the cut do not cut again. A minimum that stayed kQueueDelay up for kRebaseAfter without rising
// further becomes the new baseline (a clock stepped on either machine, a longer route). No report
// for kReportSilence (once reports came) cuts by kSilenceCut, once per kReportSilence.
//
// The frame rate steps 60 → 30 → 15 when a cut leaves fewer than kMinimumBitsPerFrame per
// frame and fewer than the report's frames took, and back up on a clean report when the target
// carries kFrameRateRaiseHeadroom times that floor at the higher rate, or that many times half of
// what a frame took; the target never goes below kMinimumBitrate nor above the maximum given.
//
// The encoder budgets each frame at its own fixed 60 frames per second, so `encoderBitrate` is
// the target scaled by 60 / frame rate. It moves in steps only (a new bit rate costs a new
// encoder and a keyframe): down when the target fell kEncoderDownStep below it, up when the
// target rose kEncoderUpStep above it, and onto the floor or the ceiling.
class VideoRateController {
public:
    // A quarter of the relay's high profile. The encoder keeps a constant quality under it, so
    // only a screen that changes a lot at once meets it (a terminal scrolling several lines a
    // frame); there a frame's size is its decode time, and at 12.5 KB a frame (60 frames per
    // second, about the plain pacing's frames) the direct path decodes as fast as the plain
    // pacing's, where 17-25 KB cost it up to half a millisecond more. What stays on the screen
    // sharpens once it stands still. The controller starts at that ceiling, cuts on loss or
    // delay and climbs back.
    static constexpr qint64 kStartBitrate = 6'000'000;
    static constexpr qint64 kMaximumDirectBitrate = 6'000'000;
    static constexpr qint64 kMinimumBitrate = 1'000'000;
    // 5 KB a frame: 60 frames per second need 2.4 Mbit/s, so that one cut from the direct
    // ceiling (at most to half) keeps them and only a link that keeps losing lowers them. Coming
    // back takes 1.5 times that (3.6 Mbit/s), which must stay below the direct ceiling, or a
    // frame rate once lowered would never return. A picture whose frames take less keeps its
    // rate lower still (see _cut).
    static constexpr qint64 kMinimumBitsPerFrame = 40'000;
    static constexpr double kFrameRateRaiseHeadroom = 1.5;
    static constexpr int kEncoderFramesPerSecond = 60;
    static constexpr int kFrameRates[] = {60, 30, 15};

    static constexpr double kRaiseLoss = 0.02;
    static constexpr double kCutLoss = 0.05;
    static constexpr double kIncrease = 1.06;
    static constexpr double kArrivedShare = 0.85;
    static constexpr double kDeepestCut = 0.5;
    static constexpr double kSilenceCut = 0.7;
    // Video share of the datagram bytes: fragment headers, parity parts and keyframe copies.
    static constexpr double kRepairOverhead = 0.25;
    static constexpr double kBusyShare = 0.6;
    static constexpr qint64 kQueueDelay = 25'000;
    static constexpr qint64 kDelayStep = 10'000;
    static constexpr qint64 kSpreadGrowth = 40'000;
    static constexpr qint64 kBaselineWindow = 10'000'000;
    // Bounds the baseline's memory whatever the report rate (4 a second fill it in 16 s).
    static constexpr std::size_t kMaximumDelaySamples = 64;
    static constexpr qint64 kRebaseAfter = 2'000'000;
    static constexpr qint64 kCutSpacing = 500'000;
    static constexpr qint64 kRaiseAfterCut = 1'000'000;
    static constexpr qint64 kReportSilence = 1'000'000;
    static constexpr double kEncoderDownStep = 0.10;
    static constexpr double kEncoderUpStep = 0.20;

    // The highest target on the server's UDP relay, whose limit `relayBytesPerSecond` counts
    // every datagram byte: less the repair overhead, and a fifth kept as margin.
    static qint64 relayedCeiling(quint64 relayBytesPerSecond = 8ull << 20);

    VideoRateController(qint64 maximumBitrate, qint64 nowMicros);

    RateDecision onReport(const VideoReceptionReport &report, qint64 nowMicros);
    // Lowers or raises the ceiling (the link moved onto or off the server's relay); the target
    // follows a lower one at once.
    void setMaximumBitrate(qint64 maximumBitrate);
    // Cuts when no report came for kReportSilence; true when it did.
    bool onSilence(qint64 nowMicros);

    // Video bits per second the link is thought to carry.
    qint64 targetBitrate() const { return m_target; }
    qint64 maximumBitrate() const { return m_maximum; }
    int framesPerSecond() const { return m_framesPerSecond; }
    qint64 frameInterval() const { return 1'000'000 / m_framesPerSecond; }
    qint64 encoderBitrate() const { return m_encoderBitrate; }
    // Why the last decision was taken, for the log ("loss", "delay", "spread", "silence", "clear").
    QString lastReason() const { return m_reason; }

private:
    void _followClockBack(qint64 nowMicros);
    // `usedPerFrame`: the video bits a frame of the last report took; 0 when unknown.
    void _cut(qint64 to, qint64 nowMicros, double usedPerFrame = 0);
    void _setTarget(qint64 target);
    void _updateEncoderBitrate();

    struct DelaySample {
        qint64 at;
        qint64 minimum;
        qint64 spread;
    };

    qint64 m_maximum;
    qint64 m_target;
    int m_framesPerSecond = 60;
    qint64 m_encoderBitrate = 0;
    // Silence counts once reports came: the viewer starts them only when its side of the path
    // is up, which may be a while after the host attached the link.
    bool m_reportsCame = false;
    qint64 m_lastReportAt;
    qint64 m_lastSilenceCutAt;
    std::optional<qint64> m_lastCutAt;
    std::optional<qint64> m_previousMinimum;
    std::optional<qint64> m_elevatedSince; // the minimum delay has been kQueueDelay up since then
    bool m_previousSpreadGrown = false;
    std::deque<DelaySample> m_delays; // reports with frames of the last kBaselineWindow
    QString m_reason;
};

} // namespace ostrel
