#pragma once
// The time source of the host's capture pacing, replaceable so that pacing is tested without
// sleeping.

#include <QtGlobal>

namespace ostrel {

// Wall-clock microseconds since the Unix epoch: the video header's capture time is read by the
// viewer against its own clock, so the host's times must be comparable with it. Any thread.
class SessionClock {
public:
    virtual ~SessionClock() = default;
    virtual qint64 nowMicros() const = 0;

    // The system's real-time clock; lives as long as the process.
    static const SessionClock &system();
};

} // namespace ostrel
