#include "core/screen_capture_worker.h"

#include "base/async.h"
#include "base/errors.h"
#include "core/native_desktop_core.h"
#include "core/video_encoder.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QMetaObject>
#include <QThread>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <limits>
#include <mutex>
#include <thread>
#include <vector>

namespace ostrel {

// A one-shot reply slot shared by the requester (event thread) and the worker thread.
struct ScreenCaptureWorker::ReplySlot {
    std::mutex mutex;
    std::optional<Reply> reply; // set once by the worker, under `mutex`
    bool abandoned = false;     // the requester stopped waiting; under `mutex`
    // Event thread only: the requester waiting for this slot, or null once it stopped waiting.
    SingleWaiter *waiter = nullptr;
};

namespace {

using Reply = ScreenCaptureWorker::Reply;
using ReplySlot = ScreenCaptureWorker::ReplySlot;

const QString kClosedText = QStringLiteral("Screen capture worker is closed");

// Wakes the requester of `slot` on the event thread; a slot whose requester is gone is skipped.
void wakeOnEventThread(const std::shared_ptr<ReplySlot> &slot)
{
    QMetaObject::invokeMethod(
        QCoreApplication::instance(),
        [weak = std::weak_ptr<ReplySlot>(slot)] {
            if (const auto alive = weak.lock(); alive && alive->waiter)
                alive->waiter->wake();
        },
        Qt::QueuedConnection);
}

// Worker side: hands `reply` to the requester unless it has stopped waiting.
void deliver(const std::shared_ptr<ReplySlot> &slot, Reply reply)
{
    {
        std::lock_guard lock(slot->mutex);
        if (slot->abandoned || slot->reply)
            return;
        slot->reply = std::move(reply);
    }
    wakeOnEventThread(slot);
}

// Worker threads still running, for waitForAllWorkersToEnd.
struct LiveWorkers {
    std::mutex mutex;
    std::condition_variable changed;
    int count = 0;
};
LiveWorkers &liveWorkers()
{
    static LiveWorkers workers;
    return workers;
}

} // namespace

struct ScreenCaptureWorker::Shared {
    struct Message {
        std::shared_ptr<ReplySlot> reply; // null: a malformed message, ignored
        QString operation;
        std::optional<std::int64_t> value;
    };

    // Guarded by `mutex`, shared with the worker thread.
    std::mutex mutex;
    std::condition_variable arrived;
    std::deque<Message> queue;
    bool ending = false;

    // Event thread only.
    bool closed = false;
    std::vector<std::weak_ptr<ReplySlot>> pending;
};

namespace {

// The worker's state and message handling; lives on the worker thread only.
class CaptureWorkerBody {
public:
    explicit CaptureWorkerBody(std::unique_ptr<NativeDesktopCore> core) : m_core(std::move(core)) {}
    ~CaptureWorkerBody() { m_encoder.reset(); }

    Reply handle(const QString &operation, const std::optional<std::int64_t> &value)
    {
        try {
            if (operation == QLatin1String("keyframe"))
                return keyframe();
            if (operation == QLatin1String("bitrate"))
                return bitrate(value);
            if (operation == QLatin1String("capture"))
                return capture(value.value_or(0));
            return QStringLiteral("Unknown capture operation: %1").arg(operation);
        } catch (const std::exception &error) {
            return QStringLiteral("Screen capture failed: %1").arg(describeException(error));
        }
    }

private:
    Reply keyframe()
    {
        if (m_encoder)
            m_encoder->requestKeyframe();
        return std::int64_t(0);
    }

    Reply bitrate(const std::optional<std::int64_t> &value)
    {
        const std::int64_t taken =
            (!value || *value < 1) ? ScreenCaptureWorker::kDefaultBitrate
                                   : std::min<std::int64_t>(*value, std::numeric_limits<std::uint32_t>::max());
        m_targetBitrate = taken;
        return taken;
    }

    Reply capture(std::int64_t display)
    {
        if (display < 0 || display > std::numeric_limits<std::uint32_t>::max())
            throw ArgumentError(QStringLiteral("Invalid display %1").arg(display));
        EncodedFrame encoded;
        {
            // The picture is dropped before replying, so the binding reuses its buffer next time.
            std::optional<CapturedFrame> picture = m_core->captureRgbaDisplay(std::uint32_t(display));
            if (!picture)
                return std::monostate{};
            if (!ensureEncoder(picture->width, picture->height))
                return QStringLiteral("H.264 encoder unavailable");
            encoded.accessUnit = m_encoder->encode(picture->rgba);
            encoded.width = picture->width;
            encoded.height = picture->height;
        }
        return encoded;
    }

    // A new display size, a new display or a new bit rate always means a new native encoder.
    bool ensureEncoder(int width, int height)
    {
        if (m_encoder && m_encoderWidth == width && m_encoderHeight == height &&
            m_encoderBitrate == m_targetBitrate)
            return true;
        m_encoder.reset();
        m_encoder = VideoEncoder::create(*m_core, width, height, std::uint32_t(m_targetBitrate));
        // Remembered even when the creation failed: without an encoder the next capture tries again.
        m_encoderWidth = width;
        m_encoderHeight = height;
        m_encoderBitrate = m_targetBitrate;
        return m_encoder != nullptr;
    }

    std::unique_ptr<NativeDesktopCore> m_core;
    std::unique_ptr<VideoEncoder> m_encoder;
    int m_encoderWidth = 0;
    int m_encoderHeight = 0;
    std::int64_t m_targetBitrate = ScreenCaptureWorker::kDefaultBitrate;
    std::int64_t m_encoderBitrate = -1;
};

void captureWorkerMain(std::shared_ptr<ScreenCaptureWorker::Shared> shared,
                       ScreenCaptureWorker::CoreLoader loader, std::shared_ptr<ReplySlot> started)
{
    {
        std::unique_ptr<NativeDesktopCore> core = loader ? loader() : NativeDesktopCore::tryLoad();
        if (!core) {
            deliver(started, QString::fromUtf8("No fue posible iniciar el capturador nativo."));
        } else {
            CaptureWorkerBody body(std::move(core));
            deliver(started, std::monostate{});
            for (;;) {
                ScreenCaptureWorker::Shared::Message message;
                {
                    std::unique_lock lock(shared->mutex);
                    shared->arrived.wait(lock, [&] { return shared->ending || !shared->queue.empty(); });
                    if (shared->ending)
                        break;
                    message = std::move(shared->queue.front());
                    shared->queue.pop_front();
                }
                if (!message.reply)
                    continue;
                deliver(message.reply, body.handle(message.operation, message.value));
            }
        }
    }
    LiveWorkers &live = liveWorkers();
    std::lock_guard lock(live.mutex);
    --live.count;
    live.changed.notify_all();
}

// The requester's side of one slot; its destruction (completion, time-out or an abandoned
// coroutine) tells the worker and the wake-ups that nobody waits any more.
struct PendingReply {
    std::shared_ptr<ReplySlot> slot = std::make_shared<ReplySlot>();
    SingleWaiter waiter;
    PendingReply() { slot->waiter = &waiter; }
    ~PendingReply()
    {
        slot->waiter = nullptr;
        std::lock_guard lock(slot->mutex);
        slot->abandoned = true;
    }
    std::optional<Reply> take()
    {
        std::lock_guard lock(slot->mutex);
        return std::move(slot->reply);
    }
};

} // namespace

ScreenCaptureWorker::ScreenCaptureWorker(std::shared_ptr<Shared> shared) : m_shared(std::move(shared)) {}

ScreenCaptureWorker::~ScreenCaptureWorker()
{
    close();
}

QCoro::Task<std::unique_ptr<ScreenCaptureWorker>> ScreenCaptureWorker::start(CoreLoader loader)
{
    Q_ASSERT(QThread::currentThread() == QCoreApplication::instance()->thread());
    auto shared = std::make_shared<Shared>();
    PendingReply started;
    {
        LiveWorkers &live = liveWorkers();
        std::lock_guard lock(live.mutex);
        ++live.count;
    }
    std::thread(captureWorkerMain, shared, std::move(loader), started.slot).detach();

    const bool woken = co_await started.waiter.wait();
    std::optional<Reply> reply = started.take();
    if (!woken || !reply)
        throw OstrelError(QString::fromUtf8("No fue posible iniciar el capturador nativo."));
    if (const QString *failure = std::get_if<QString>(&*reply))
        throw OstrelError(*failure);
    co_return std::unique_ptr<ScreenCaptureWorker>(new ScreenCaptureWorker(std::move(shared)));
}

bool ScreenCaptureWorker::isClosed() const noexcept
{
    return m_shared->closed;
}

void ScreenCaptureWorker::close()
{
    if (m_shared->closed)
        return;
    m_shared->closed = true;
    {
        std::lock_guard lock(m_shared->mutex);
        m_shared->ending = true;
        m_shared->queue.clear();
    }
    m_shared->arrived.notify_all();
    // Waiting requesters learn of the end from the event loop, never inside this call.
    for (const auto &weak : std::exchange(m_shared->pending, {}))
        if (const auto slot = weak.lock())
            wakeOnEventThread(slot);
}

QCoro::Task<ScreenCaptureWorker::Reply> ScreenCaptureWorker::request(QString operation,
                                                                     std::optional<std::int64_t> value,
                                                                     std::chrono::milliseconds limit)
{
    // Only `shared` is used after the wait: the handle may be gone by then.
    const std::shared_ptr<Shared> shared = m_shared;
    if (shared->closed)
        throw OstrelError(kClosedText);
    const QDeadlineTimer deadline(limit);
    PendingReply pending;
    std::erase_if(shared->pending, [](const std::weak_ptr<ReplySlot> &slot) { return slot.expired(); });
    shared->pending.push_back(pending.slot);
    {
        std::lock_guard lock(shared->mutex);
        shared->queue.push_back({pending.slot, std::move(operation), value});
    }
    shared->arrived.notify_one();

    const bool woken = co_await pending.waiter.wait(deadline);
    std::optional<Reply> reply = pending.take();
    if (reply)
        co_return std::move(*reply);
    if (shared->closed)
        throw OstrelError(kClosedText);
    Q_UNUSED(woken);
    throw TimeoutError(QStringLiteral("Screen capture worker did not reply in time"));
}

void ScreenCaptureWorker::postWithoutReplySlot(QString operation, std::optional<std::int64_t> value)
{
    if (m_shared->closed)
        return;
    {
        std::lock_guard lock(m_shared->mutex);
        m_shared->queue.push_back({nullptr, std::move(operation), value});
    }
    m_shared->arrived.notify_one();
}

QCoro::Task<std::optional<EncodedFrame>> ScreenCaptureWorker::captureAndEncode(int display)
{
    if (isClosed())
        throw OstrelError(kClosedText);
    Reply reply = co_await request(QStringLiteral("capture"), display, kCaptureReplyLimit);
    if (std::holds_alternative<std::monostate>(reply))
        co_return std::nullopt;
    if (auto *frame = std::get_if<EncodedFrame>(&reply)) {
        if (frame->accessUnit.isEmpty())
            co_return std::nullopt;
        co_return std::move(*frame);
    }
    if (const QString *text = std::get_if<QString>(&reply))
        throw OstrelError(*text);
    throw OstrelError(QString::number(std::get<std::int64_t>(reply)));
}

QCoro::Task<void> ScreenCaptureWorker::requestKeyframe()
{
    if (isClosed())
        co_return;
    co_await request(QStringLiteral("keyframe"), 0, kControlReplyLimit);
}

QCoro::Task<void> ScreenCaptureWorker::setBitrate(std::int64_t bitrate)
{
    if (isClosed())
        co_return;
    co_await request(QStringLiteral("bitrate"), bitrate, kControlReplyLimit);
}

bool ScreenCaptureWorker::waitForAllWorkersToEnd(std::chrono::milliseconds limit)
{
    LiveWorkers &live = liveWorkers();
    std::unique_lock lock(live.mutex);
    return live.changed.wait_for(lock, limit, [&] { return live.count == 0; });
}

} // namespace ostrel
