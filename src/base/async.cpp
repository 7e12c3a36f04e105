#include "base/async.h"

#include <QObject>

namespace ostrel {

SingleWaiter::SingleWaiter() {
    m_timer.setSingleShot(true);
    m_timer.setTimerType(Qt::PreciseTimer);
    QObject::connect(&m_timer, &QTimer::timeout, [this] { resume(true); });
}

SingleWaiter::~SingleWaiter() {
    // A coroutine still suspended here belongs to an owner that is being torn down; its frame is
    // destroyed with its Task, so it must not be resumed now.
    m_handle = {};
}

bool SingleWaiter::Awaitable::await_ready() noexcept {
    if (waiter->m_pending) {
        waiter->m_pending = false;
        waiter->m_timedOut = false;
        return true;
    }
    if (!deadline.isForever() && deadline.hasExpired()) {
        waiter->m_timedOut = true;
        return true;
    }
    return false;
}

void SingleWaiter::Awaitable::await_suspend(std::coroutine_handle<> handle) {
    waiter->m_handle = handle;
    waiter->m_timedOut = false;
    if (!deadline.isForever()) {
        const auto left = deadline.remainingTime();
        waiter->m_timer.start(static_cast<int>(std::max<qint64>(0, left)));
    }
}

bool SingleWaiter::Awaitable::await_resume() noexcept { return !waiter->m_timedOut; }

void SingleWaiter::wake() {
    if (!m_handle) {
        m_pending = true;
        return;
    }
    resume(false);
}

void SingleWaiter::resume(bool timedOut) {
    if (!m_handle) return;
    m_timer.stop();
    m_timedOut = timedOut;
    m_pending = false;
    auto handle = std::exchange(m_handle, {});
    handle.resume();
}

} // namespace ostrel
