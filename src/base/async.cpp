#include "base/async.h"

#include <QObject>
#include <QProcess>

#include <optional>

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

CancelScope::Registration::Registration(Registration &&other) noexcept
    : m_scope(std::move(other.m_scope)), m_key(std::exchange(other.m_key, 0)) {}

CancelScope::Registration &CancelScope::Registration::operator=(Registration &&other) noexcept {
    if (this != &other) {
        reset();
        m_scope = std::move(other.m_scope);
        m_key = std::exchange(other.m_key, 0);
    }
    return *this;
}

CancelScope::Registration::~Registration() { reset(); }

void CancelScope::Registration::reset() {
    if (const auto scope = m_scope.lock(); scope && m_key != 0) scope->forget(m_key);
    m_scope.reset();
    m_key = 0;
}

CancelScope::Registration CancelScope::onClose(const std::shared_ptr<CancelScope> &scope,
                                               std::function<void()> cancel) {
    if (!scope) return {};
    if (scope->m_closed) {
        cancel();
        return {};
    }
    const quint64 key = scope->m_nextKey++;
    scope->m_cancels.emplace(key, std::move(cancel));
    return Registration(scope, key);
}

void CancelScope::close() {
    const auto keep = weak_from_this().lock(); // an action may drop its owner's last reference
    m_closed = true;
    // One action at a time, taken out before it runs: what it resumes may forget or add others.
    while (!m_cancels.empty()) {
        auto node = m_cancels.extract(m_cancels.begin());
        node.mapped()();
    }
}

QCoro::Task<void> sleepFor(std::chrono::milliseconds duration) {
    SingleWaiter waiter;
    // `context` ends the pending call or timer if the sleeping coroutine is destroyed first.
    QObject context;
    if (duration <= std::chrono::milliseconds(0)) {
        // The loop's next turn: a queued call rather than a zero-interval timer, which is not one
        // turn everywhere.
        QMetaObject::invokeMethod(&context, [&waiter] { waiter.wake(); }, Qt::QueuedConnection);
    } else {
        // Precise: pacing waits of a few milliseconds must not be rounded to the coarse timer's 5 %.
        QTimer::singleShot(duration, Qt::PreciseTimer, &context, [&waiter] { waiter.wake(); });
    }
    co_await waiter.wait();
}

namespace {

// Wakes `waiter` whenever `process` may have reached what a wait below looks for. Queued, so that
// the waiting coroutine never resumes (and perhaps ends, destroying these connections) inside the
// process's own signal; `context` ends the connections with the waiting coroutine.
void wakeOnProcessChange(QProcess *process, QObject *context, SingleWaiter *waiter) {
    const auto wake = [waiter] { waiter->wake(); };
    QObject::connect(process, &QIODevice::bytesWritten, context, wake, Qt::QueuedConnection);
    QObject::connect(process, &QProcess::finished, context, wake, Qt::QueuedConnection);
    QObject::connect(process, &QProcess::errorOccurred, context, wake, Qt::QueuedConnection);
    QObject::connect(process, &QObject::destroyed, context, wake, Qt::QueuedConnection);
}

} // namespace

namespace {

// Waits until `verdict` (asked after every change of the process) gives an answer: false when
// `limit` passes first or the process object is destroyed.
QCoro::Task<bool> waitForProcess(QPointer<QProcess> process, std::chrono::milliseconds limit,
                                 std::optional<bool> (*verdict)(const QProcess &)) {
    const QDeadlineTimer deadline(limit);
    SingleWaiter waiter;
    QObject context;
    if (process) wakeOnProcessChange(process, &context, &waiter);
    for (;;) {
        if (!process) co_return false;
        if (const auto answer = verdict(*process)) co_return *answer;
        if (!co_await waiter.wait(deadline)) co_return false;
    }
}

} // namespace

QCoro::Task<bool> waitForBytesWritten(QPointer<QProcess> process, std::chrono::milliseconds limit) {
    return waitForProcess(std::move(process), limit, [](const QProcess &running) -> std::optional<bool> {
        if (running.bytesToWrite() == 0) return true;
        if (running.state() == QProcess::NotRunning) return false;
        return std::nullopt;
    });
}

QCoro::Task<bool> waitForFinished(QPointer<QProcess> process, std::chrono::milliseconds limit) {
    return waitForProcess(std::move(process), limit, [](const QProcess &running) -> std::optional<bool> {
        if (running.state() == QProcess::NotRunning) return true;
        return std::nullopt;
    });
}

} // namespace ostrel
