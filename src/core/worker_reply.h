#pragma once
// What a request/reply worker thread shares with the event thread: one-shot reply slots, the
// message queue the worker drains one message at a time, and the count of live worker threads.

#include "base/async.h"
#include "base/errors.h"

#include <QCoreApplication>
#include <QCoroTask>
#include <QDeadlineTimer>
#include <QMetaObject>
#include <QString>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

namespace ostrel {

// A one-shot reply slot shared by the requester (event thread) and the worker thread.
template <typename Reply>
struct WorkerReplySlot {
    std::mutex mutex;
    std::optional<Reply> reply; // set once by the worker, under `mutex`
    bool abandoned = false;     // the requester stopped waiting; under `mutex`
    // Event thread only: the requester waiting for this slot, or null once it stopped waiting.
    SingleWaiter *waiter = nullptr;
};

// Any thread: wakes the requester of `slot` on the event thread; a slot whose requester is gone
// is skipped. The wake-up resumes the requester synchronously, and the queued call holds its own
// reference to the slot meanwhile.
template <typename Reply>
void wakeOnEventThread(const std::shared_ptr<WorkerReplySlot<Reply>> &slot)
{
    QMetaObject::invokeMethod(
        QCoreApplication::instance(),
        [weak = std::weak_ptr<WorkerReplySlot<Reply>>(slot)] {
            if (const auto alive = weak.lock(); alive && alive->waiter)
                alive->waiter->wake();
        },
        Qt::QueuedConnection);
}

// Worker side: hands `reply` to the requester unless it has stopped waiting.
template <typename Reply>
void deliver(const std::shared_ptr<WorkerReplySlot<Reply>> &slot, std::type_identity_t<Reply> reply)
{
    {
        std::lock_guard lock(slot->mutex);
        if (slot->abandoned || slot->reply)
            return;
        slot->reply = std::move(reply);
    }
    wakeOnEventThread(slot);
}

// The requester's side of one slot; event thread only. Its destruction (completion, time-out or
// an abandoned coroutine) tells the worker and the wake-ups that nobody waits any more.
template <typename Reply>
struct WorkerPendingReply {
    std::shared_ptr<WorkerReplySlot<Reply>> slot = std::make_shared<WorkerReplySlot<Reply>>();
    SingleWaiter waiter;
    WorkerPendingReply() { slot->waiter = &waiter; }
    ~WorkerPendingReply()
    {
        slot->waiter = nullptr;
        std::lock_guard lock(slot->mutex);
        slot->abandoned = true;
    }
    WorkerPendingReply(const WorkerPendingReply &) = delete;
    WorkerPendingReply &operator=(const WorkerPendingReply &) = delete;

    std::optional<Reply> take()
    {
        std::lock_guard lock(slot->mutex);
        return std::move(slot->reply);
    }
};

// Worker threads of one kind still running, for that kind's waitForAllWorkersToEnd. Any thread.
class LiveWorkerCount {
public:
    // Before the thread starts.
    void added();
    // Last thing the thread does.
    void ended();
    // True when none is left within `limit`.
    bool waitUntilNone(std::chrono::milliseconds limit);

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    int m_count = 0;
};

// The messages from one handle to its worker thread, and the requests still waiting for a reply.
// `Message` carries `std::shared_ptr<WorkerReplySlot<Reply>> reply` (null: a malformed message,
// which the worker ignores) and whatever the worker needs.
//
// Requests are handled strictly one at a time in arrival order. Once closed, the mailbox is never
// reused: the queue is dropped, the thread ends after the message it is handling, and waiting
// requesters fail from the event loop, never inside close().
template <typename Message, typename Reply>
class WorkerMailbox {
public:
    using Slot = WorkerReplySlot<Reply>;

    // Event thread.
    bool isClosed() const noexcept { return m_closed; }

    // Event thread: queues `message` as it is; nothing when closed.
    void post(Message message)
    {
        if (m_closed)
            return;
        {
            std::lock_guard lock(m_mutex);
            m_queue.push_back(std::move(message));
        }
        m_arrived.notify_one();
    }

    // Event thread: queues `message` with a new reply slot and waits at most `limit` for the
    // reply. Fails with OstrelError(closedText) when closed before or while waiting, otherwise
    // with TimeoutError(timeoutText). Only `self` is used after the wait: the handle may be gone.
    static QCoro::Task<Reply> request(std::shared_ptr<WorkerMailbox> self, Message message,
                                      std::chrono::milliseconds limit, QString closedText,
                                      QString timeoutText)
    {
        if (self->m_closed)
            throw OstrelError(closedText);
        const QDeadlineTimer deadline(limit);
        WorkerPendingReply<Reply> pending;
        self->enqueueWaiting(pending.slot, std::move(message));

        const bool woken = co_await pending.waiter.wait(deadline);
        std::optional<Reply> reply = pending.take();
        if (reply)
            co_return std::move(*reply);
        if (self->m_closed)
            throw OstrelError(closedText);
        Q_UNUSED(woken);
        throw TimeoutError(timeoutText);
    }

    // Event thread: ends the worker without waiting for it. Idempotent.
    void close()
    {
        if (m_closed)
            return;
        m_closed = true;
        {
            std::lock_guard lock(m_mutex);
            m_ending = true;
            m_queue.clear();
        }
        m_arrived.notify_all();
        // Waiting requesters learn of the end from the event loop, never inside this call.
        for (const auto &weak : std::exchange(m_pending, {}))
            if (const auto slot = weak.lock())
                wakeOnEventThread(slot);
    }

    // Any thread: the worker stops before its next message; nobody is woken.
    void markEnding()
    {
        std::lock_guard lock(m_mutex);
        m_ending = true;
    }

    // Worker thread: handles each message with a reply slot through `handle(Message &)`, which
    // returns the Reply delivered to that slot, until the mailbox ends. Each message is dropped
    // before the next wait.
    template <typename Handle>
    void serve(Handle &&handle)
    {
        for (;;) {
            Message message;
            {
                std::unique_lock lock(m_mutex);
                m_arrived.wait(lock, [&] { return m_ending || !m_queue.empty(); });
                if (m_ending)
                    break;
                message = std::move(m_queue.front());
                m_queue.pop_front();
            }
            if (!message.reply)
                continue;
            Reply reply = handle(message);
            deliver(message.reply, std::move(reply));
        }
    }

private:
    // Event thread; kept out of the coroutine body.
    void enqueueWaiting(const std::shared_ptr<Slot> &slot, Message message)
    {
        std::erase_if(m_pending, [](const std::weak_ptr<Slot> &pending) { return pending.expired(); });
        m_pending.push_back(slot);
        message.reply = slot;
        {
            std::lock_guard lock(m_mutex);
            m_queue.push_back(std::move(message));
        }
        m_arrived.notify_one();
    }

    // Guarded by `m_mutex`, shared with the worker thread.
    std::mutex m_mutex;
    std::condition_variable m_arrived;
    std::deque<Message> m_queue;
    bool m_ending = false;

    // Event thread only.
    bool m_closed = false;
    std::vector<std::weak_ptr<Slot>> m_pending;
};

} // namespace ostrel
