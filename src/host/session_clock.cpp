/*
 * Reads the system's wall clock in microseconds through one shared, stateless object, which
 * system() creates on its first call.
 */
#include "host/session_clock.h"

#include <chrono>

namespace ostrel {

namespace {
class SystemSessionClock final : public SessionClock {
public:
    qint64 nowMicros() const override
    {
        using namespace std::chrono;
        return duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
    }
};
} // namespace

const SessionClock &SessionClock::system()
{
    static const SystemSessionClock clock;
    return clock;
}

} // namespace ostrel
