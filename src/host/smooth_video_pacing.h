#pragma once
// Capture pacing once both sides agreed on smooth video: frame deadlines at up to 60 frames per
// second, and on the relay a window of frames under way limited by time and bytes, estimated
// from the viewer's frame acknowledgements.

#include <QtGlobal>

#include <deque>
#include <optional>

namespace ostrel {

enum class SmoothPacingDecision {
    wait,    // the next frame deadline has not come yet
    holdOn,  // the relay window is full: wait for acknowledgements
    capture, // capture now (the deadline is recorded as taken)
};

// Pacing state of one hosted session in smooth mode. Event thread only; times are microseconds
// of the session clock, which is a wall clock: a jump back is absorbed, not waited out.
//
// Deadlines: each capture takes the current deadline and sets the next one a frame interval
// later. A capture less than one interval behind its deadline keeps the cadence (a timer that
// fires a little late or an encode that ran long costs no frame); one that is a whole interval
// or more behind (the screen stood still, or the window held frames back) starts a new cadence
// from now, so that no burst of catch-up frames follows.
//
// Relay window: relay frames are matched to acknowledgements by order, as in
// AdaptiveVideoQuality. A new relay frame may start while
//   - nothing is under way (one frame always goes), or
//   - the bytes under way stay below the delivery rate times (minimum round trip + time margin),
//     at least kMinimumWindowBytes, and the oldest frame under way is younger than the minimum
//     round trip plus the time margin.
// The minimum round trip, not the smoothed one, bounds the window: the round trip of a frame
// includes the queue that this window itself lets build, so a window sized by the smoothed
// round trip would grow its own limit. Before the first acknowledgement the window is
// kInitialWindowBytes and kInitialAgeLimit.
class SmoothVideoPacing {
public:
    static constexpr qint64 kFastestFrameInterval = 16'667; // 60 frames per second
    // The time margin is half the minimum round trip, at least this: room for the viewer's
    // decode and the timers' jitter, and enough that a fast link keeps a frame or two under way
    // at 60 frames per second.
    static constexpr qint64 kMinimumTimeMargin = 25'000;
    static constexpr qint64 kInitialAgeLimit = 250'000;
    static constexpr qint64 kInitialWindowBytes = 256 * 1024;
    static constexpr qint64 kMinimumWindowBytes = 64 * 1024;
    // Round-trip samples and delivery-rate samples older than these are forgotten, so that a
    // path whose delay rose or whose rate fell is followed within these times.
    static constexpr qint64 kMinimumRttWindow = 10'000'000;
    static constexpr qint64 kDeliveryRateWindow = 2'000'000;

    // Microseconds between frames; at least kFastestFrameInterval. Takes effect at the next
    // deadline.
    void setFrameInterval(qint64 micros);
    qint64 frameInterval() const { return m_frameInterval; }

    // Whether a capture may start at `now`; `overRelay` applies the relay window. On `capture`
    // the deadline is taken and the next one set.
    SmoothPacingDecision decide(qint64 now, bool overRelay);
    // Microseconds from `now` to the next deadline (0 when it has passed).
    qint64 untilDeadline(qint64 now) const;

    // A relay frame of `bytes` left at `sentMicros`.
    void frameSent(qint64 sentMicros, qint64 bytes);
    // Takes back the newest relay frame (it never left); nothing when there is none.
    void frameSendFailed();
    // Retires the oldest relay frame; nothing when none is under way.
    void frameAcknowledged(qint64 nowMicros);

    // Forgets frames under way, estimates and deadlines; the frame interval stays.
    void reset();

    bool relayWindowOpen(qint64 now) const;
    qint64 bytesInFlight() const { return m_bytesInFlight; }
    std::size_t framesInFlight() const { return m_inFlight.size(); }
    // Bytes the window allows under way right now.
    qint64 windowBytes() const;
    // Age the oldest frame under way may reach.
    qint64 ageLimit() const;
    std::optional<qint64> smoothedRtt() const { return m_smoothedRtt; }
    std::optional<qint64> minimumRtt() const;
    // Bytes per second acknowledged, the largest recent sample; none before a sample.
    std::optional<double> deliveryRate() const;

private:
    struct SentFrame {
        qint64 sentAt;
        qint64 bytes;
        qint64 deliveredBefore;   // bytes acknowledged when it left
        qint64 deliveredAtBefore; // when those were last added to, or its send time if later
    };
    struct Sample {
        qint64 at;
        double value;
    };

    qint64 m_frameInterval = kFastestFrameInterval;
    std::optional<qint64> m_deadline;
    std::deque<SentFrame> m_inFlight; // oldest first
    qint64 m_bytesInFlight = 0;
    qint64 m_delivered = 0;
    std::optional<qint64> m_deliveredAt;
    std::optional<qint64> m_smoothedRtt;
    std::deque<Sample> m_rttSamples;  // ascending minimum filter: values increase front to back
    std::deque<Sample> m_rateSamples; // descending maximum filter: values decrease front to back
};

} // namespace ostrel
