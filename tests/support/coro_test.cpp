/*
 * Waits by running a nested event loop that a single-shot timer quits.
 */
#include "support/coro_test.h"

namespace ostrel::test {

void spinFor(std::chrono::milliseconds duration) {
    QEventLoop loop;
    QTimer::singleShot(duration, &loop, &QEventLoop::quit);
    loop.exec();
}

} // namespace ostrel::test
