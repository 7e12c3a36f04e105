#pragma once
// What the viewer received and showed over one reporting period, turned into the reception
// report that the host's rate controller reads (network/video_reception_report.h).

#include "network/direct_media_link.h"
#include "network/video_reception_report.h"

#include <QtGlobal>

#include <chrono>
#include <memory>
#include <optional>

namespace ostrel {

// later − earlier in µs, saturated instead of overflowing: capture times come from the peer.
qint64 saturatedDifference(qint64 later, qint64 earlier) noexcept;

// Event thread only. The session feeds it arrivals and presentations as they happen and takes a
// report every period. While a direct link is active the report describes that link (its frames,
// fragments and bytes, and the delays of the frames that came through it); otherwise it
// describes the relay lane (frames and delays of relay frames; no fragments). Frames presented
// count whatever their route.
class VideoReceptionMeter {
public:
    using Clock = std::chrono::steady_clock;

    explicit VideoReceptionMeter(Clock::time_point start = Clock::now()) : m_periodStart(start) {}

    // A video frame arrived: its capture time (host clock) and the local arrival time, both in
    // µs since the Unix epoch.
    void frameArrived(qint64 captureMicros, qint64 arrivalMicros, bool direct);
    void framePresented() { ++m_presented; }

    // Closes the period that ends at `now` and starts the next. `link` is the direct link's
    // reading when one is active; a link that differs from the one of the last report (by
    // identity) is counted from zero.
    VideoReceptionReport takeReport(Clock::time_point now, const std::shared_ptr<DirectMediaLink> &link,
                                    const DirectMediaLink::Counters &linkCounters);

private:
    struct Route {
        quint64 frames = 0;
        std::optional<qint64> delayMin;
        std::optional<qint64> delayMax;
        void add(qint64 delay);
    };

    Clock::time_point m_periodStart;
    Route m_direct;
    Route m_relay;
    quint64 m_presented = 0;
    std::weak_ptr<DirectMediaLink> m_lastLink; // kept weak: compared by identity only
    DirectMediaLink::Counters m_lastCounters;
};

} // namespace ostrel
