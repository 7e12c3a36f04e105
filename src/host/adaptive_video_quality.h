#pragma once
// Capture pacing and the choice of video profile on the host, driven by the viewer's frame
// acknowledgements.

#include <QByteArrayView>
#include <QtGlobal>

#include <deque>
#include <optional>

namespace ostrel {

enum class VideoQualityMode { fluid, balanced, high };

// Immutable; exactly the three constants below exist, compared by address.
struct VideoStreamProfile {
    VideoQualityMode mode;
    int framesPerSecond;
    qint64 bitrate; // bits per second
    int maxFramesInFlight;

    // Microseconds between two captures; the integer division truncates (33,333 for 30 frames).
    constexpr qint64 frameInterval() const { return 1'000'000 / framesPerSecond; }
};

inline constexpr VideoStreamProfile kFluidProfile{VideoQualityMode::fluid, 15, 5'000'000, 2};
inline constexpr VideoStreamProfile kBalancedProfile{VideoQualityMode::balanced, 24, 12'000'000, 2};
inline constexpr VideoStreamProfile kHighProfile{VideoQualityMode::high, 30, 24'000'000, 3};

// Pacing state of one hosted session. Event thread only. Times are microseconds of one clock
// (the session's); only their differences matter here.
//
// Acknowledgements are matched to sent frames by order alone: each retires the oldest send
// time. Frames sent over the direct media link never enter this state.
class AdaptiveVideoQuality {
public:
    // Round trips (milliseconds) at which the profile steps down; no hysteresis.
    static constexpr double kBalancedFromRttMs = 115.0;
    static constexpr double kFluidFromRttMs = 250.0;

    // The forced profile while one is set; else by the smoothed round trip: high without one or
    // below 115 ms, balanced below 250 ms, fluid from 250 ms.
    const VideoStreamProfile &currentProfile() const;

    // True when a capture may start at `nowMicros` (and the capture time is then recorded):
    // fewer frames in flight than the profile allows, and a whole frame interval since the last
    // capture that was allowed.
    bool shouldCapture(qint64 nowMicros, int framesInFlight);

    void frameSent(qint64 sentMicros);
    // Takes back the newest send time (its frame never left); nothing when there is none.
    void frameSendFailed();
    // Retires the oldest send time and folds the round trip into the smoothed value
    // (0.7 old + 0.3 new, whole milliseconds); nothing when no send time is recorded.
    void frameAcknowledged(qint64 nowMicros);

    // Forces fluid (the direct media link's profile) and restarts the interval; a forced fluid
    // stays untouched.
    void forceProfile();
    void clearForcedProfile();
    // Forgets sends, the last capture and the round trip; the forced profile stays.
    void reset();

    std::optional<double> smoothedRttMs() const { return m_smoothedRttMs; }
    std::size_t framesAwaitingAcknowledgement() const { return m_sentTimes.size(); }
    bool isProfileForced() const { return m_forcedProfile != nullptr; }

private:
    std::deque<qint64> m_sentTimes; // oldest first
    std::optional<qint64> m_lastCaptureAt;
    std::optional<double> m_smoothedRttMs;
    const VideoStreamProfile *m_forcedProfile = nullptr;
};

// What one capture tick does, decided before any capture starts.
enum class CaptureTickDecision {
    skipBusy,     // the session is not running, or the previous step still runs
    skipInterval, // too early for the profile's frame rate
    skipInFlight, // too many relay frames await their acknowledgement
    capture,
};

// The gate at the start of every capture tick: `skipBusy` when not running or busy; otherwise
// asks `quality.shouldCapture` and, on a no, tells which limit held it back.
CaptureTickDecision decideCaptureTick(AdaptiveVideoQuality &quality, bool running, bool busy,
                                      qint64 nowMicros, int framesInFlight);

// Whether an Annex B access unit holds an IDR slice (NAL type 5) after a 3-byte start code
// (4-byte start codes are found one position later).
bool isKeyframeAccessUnit(QByteArrayView unit);

} // namespace ostrel
