#pragma once
// Small coroutine building blocks for the event thread.

#include <QCoroTask>
#include <QDeadlineTimer>
#include <QPointer>
#include <QTimer>

#include <chrono>
#include <coroutine>
#include <functional>
#include <map>
#include <memory>

class QProcess;

namespace ostrel {

// A wake-up signal with at most one waiting coroutine. Event thread only.
//
// `wake()` resumes the waiter synchronously, inside the caller's stack frame, so whatever the
// waiter does next (even destroying the object that called `wake`) happens before `wake`
// returns: callers must not touch their own state after waking, or must hold a strong reference
// to themselves. A `wake()` with nobody waiting is remembered once, so a wake-up that lands
// between "checked the queue" and "started waiting" is never lost.
class SingleWaiter {
public:
    SingleWaiter();
    SingleWaiter(const SingleWaiter &) = delete;
    SingleWaiter &operator=(const SingleWaiter &) = delete;
    ~SingleWaiter();

    struct Awaitable {
        SingleWaiter *waiter;
        QDeadlineTimer deadline;
        bool await_ready() noexcept;
        void await_suspend(std::coroutine_handle<> handle);
        // True when woken, false when the deadline passed first.
        bool await_resume() noexcept;
    };

    // co_await waiter.wait(deadline): true if woken, false if the deadline passed.
    Awaitable wait(QDeadlineTimer deadline = QDeadlineTimer(QDeadlineTimer::Forever)) {
        return Awaitable{this, deadline};
    }
    void wake();
    bool hasWaiter() const noexcept { return static_cast<bool>(m_handle); }

private:
    void resume(bool timedOut);

    std::coroutine_handle<> m_handle;
    bool m_pending = false;
    bool m_timedOut = false;
    QTimer m_timer;
};

// Ends at once the waits of what was started under it. An owner that goes away closes its scope,
// so the exchanges it began stop now instead of at their time limits: otherwise their coroutine
// frames outlive the owner, and at exit they outlive the process's orderly end. Event thread only;
// always held by std::shared_ptr (registrations refer to it weakly).
class CancelScope : public std::enable_shared_from_this<CancelScope> {
public:
    // Forgets its cancel action when destroyed: an exchange that ended before the scope closed
    // leaves nothing behind in it.
    class Registration {
    public:
        Registration() = default;
        Registration(Registration &&other) noexcept;
        Registration &operator=(Registration &&other) noexcept;
        Registration(const Registration &) = delete;
        Registration &operator=(const Registration &) = delete;
        ~Registration();
        void reset();

    private:
        friend class CancelScope;
        Registration(std::weak_ptr<CancelScope> scope, quint64 key) : m_scope(std::move(scope)), m_key(key) {}
        std::weak_ptr<CancelScope> m_scope;
        quint64 m_key = 0;
    };

    // `cancel` runs once, when the scope closes; at once, before this returns, if it is closed
    // already. It may resume coroutines, which may register or forget other actions meanwhile.
    [[nodiscard]] static Registration onClose(const std::shared_ptr<CancelScope> &scope, std::function<void()> cancel);
    void close();
    bool isClosed() const noexcept { return m_closed; }

private:
    void forget(quint64 key) noexcept { m_cancels.erase(key); }

    std::map<quint64, std::function<void()>> m_cancels;
    quint64 m_nextKey = 1;
    bool m_closed = false;
};

// Suspends the caller for `duration` while the event loop runs; 0 waits for the loop's next turn.
QCoro::Task<void> sleepFor(std::chrono::milliseconds duration);

// Until everything written to `process` has been handed to it: true (at once when nothing waits
// to be written). False when `limit` passes first, or the process ends, fails or is destroyed
// with bytes still waiting.
QCoro::Task<bool> waitForBytesWritten(QPointer<QProcess> process, std::chrono::milliseconds limit);

// Until `process` has finished: true (at once when it is not running). False when `limit` passes
// first or the process object is destroyed while it runs.
QCoro::Task<bool> waitForFinished(QPointer<QProcess> process, std::chrono::milliseconds limit);

} // namespace ostrel
