#include "core/screen_decoder_worker.h"

#include "base/async.h"
#include "base/errors.h"
#include "core/video_decoder.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QMetaObject>
#include <QThread>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

namespace ostrel {

struct ScreenDecoderWorker::ReplySlot {
    std::mutex mutex;
    std::optional<Reply> reply; // set once by the worker, under `mutex`
    bool abandoned = false;     // the requester stopped waiting; under `mutex`
    SingleWaiter *waiter = nullptr; // event thread only
};

namespace {

using Reply = ScreenDecoderWorker::Reply;
using ReplySlot = ScreenDecoderWorker::ReplySlot;

const QString kClosedText = QStringLiteral("Screen decoder worker is closed");
const char kStartFailedText[] = "No fue posible iniciar el decodificador nativo.";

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

struct ScreenDecoderWorker::Shared {
    struct Message {
        std::shared_ptr<ReplySlot> reply;
        QString operation;
        QByteArray accessUnit;
        int width = 0;
        int height = 0;
    };

    std::mutex mutex;
    std::condition_variable arrived;
    std::deque<Message> queue;
    bool ending = false;

    // Event thread only.
    bool closed = false;
    std::vector<std::weak_ptr<ReplySlot>> pending;
};

namespace {

// The worker's decoder state; worker thread only.
class DecoderWorkerBody {
public:
    explicit DecoderWorkerBody(std::unique_ptr<NativeDesktopCore> core) : m_core(std::move(core)) {}
    ~DecoderWorkerBody() { m_decoder.reset(); }

    Reply handle(ScreenDecoderWorker::Shared::Message &message)
    {
        if (message.operation != QLatin1String("decode"))
            return QStringLiteral("Unknown decode operation: %1").arg(message.operation);
        try {
            return decode(message.accessUnit, message.width, message.height);
        } catch (const std::exception &error) {
            return QStringLiteral("Screen decode failed: %1").arg(describeException(error));
        }
    }

private:
    Reply decode(const QByteArray &accessUnit, int width, int height)
    {
        if (!m_decoder || m_width != width || m_height != height) {
            // A new size drops the old decoder at its first frame; until a unit with a sequence
            // header comes there is no decoder, and no picture.
            m_decoder.reset();
            m_width = width;
            m_height = height;
            const QByteArray header = extractSequenceHeader(accessUnit);
            if (!header.isEmpty())
                m_decoder = VideoDecoder::createWithHeader(*m_core, header, width, height);
        }
        if (!m_decoder)
            return std::monostate{};
        std::optional<CapturedFrame> frame = m_decoder->decode(accessUnit);
        if (!frame)
            return std::monostate{};
        return std::move(*frame);
    }

    std::unique_ptr<NativeDesktopCore> m_core;
    std::unique_ptr<VideoDecoder> m_decoder;
    int m_width = 0;
    int m_height = 0;
};

void decoderWorkerMain(std::shared_ptr<ScreenDecoderWorker::Shared> shared, ScreenDecoderWorker::CoreLoader loader,
                       std::shared_ptr<ReplySlot> started)
{
    {
        std::unique_ptr<NativeDesktopCore> core = loader ? loader() : NativeDesktopCore::tryLoad();
        if (!core) {
            deliver(started, QString::fromUtf8(kStartFailedText));
        } else {
            DecoderWorkerBody body(std::move(core));
            deliver(started, std::monostate{});
            for (;;) {
                ScreenDecoderWorker::Shared::Message message;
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
                Reply reply = body.handle(message);
                message.accessUnit = QByteArray(); // let go before the requester sees the reply
                deliver(message.reply, std::move(reply));
            }
        }
    }
    LiveWorkers &live = liveWorkers();
    std::lock_guard lock(live.mutex);
    --live.count;
    live.changed.notify_all();
}

} // namespace

ScreenDecoderWorker::ScreenDecoderWorker(std::shared_ptr<Shared> shared) : m_shared(std::move(shared)) {}

ScreenDecoderWorker::~ScreenDecoderWorker()
{
    close();
}

QCoro::Task<std::unique_ptr<ScreenDecoderWorker>> ScreenDecoderWorker::start(CoreLoader loader)
{
    auto shared = std::make_shared<Shared>();
    PendingReply started;
    {
        LiveWorkers &live = liveWorkers();
        std::lock_guard lock(live.mutex);
        ++live.count;
    }
    std::thread(decoderWorkerMain, shared, std::move(loader), started.slot).detach();

    const bool woken = co_await started.waiter.wait();
    std::optional<Reply> reply = started.take();
    if (!woken || !reply) {
        std::lock_guard lock(shared->mutex);
        shared->ending = true;
        throw OstrelError(QString::fromUtf8(kStartFailedText));
    }
    if (const QString *failure = std::get_if<QString>(&*reply))
        throw OstrelError(*failure);
    co_return std::unique_ptr<ScreenDecoderWorker>(new ScreenDecoderWorker(std::move(shared)));
}

bool ScreenDecoderWorker::isClosed() const noexcept
{
    return m_shared->closed;
}

void ScreenDecoderWorker::close()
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
    for (const auto &weak : std::exchange(m_shared->pending, {}))
        if (const auto slot = weak.lock())
            wakeOnEventThread(slot);
}

QCoro::Task<ScreenDecoderWorker::Reply> ScreenDecoderWorker::request(QString operation, QByteArray accessUnit,
                                                                     int width, int height,
                                                                     std::chrono::milliseconds limit)
{
    const std::shared_ptr<Shared> shared = m_shared; // the handle may be gone after the wait
    if (shared->closed)
        throw OstrelError(kClosedText);
    const QDeadlineTimer deadline(limit);
    PendingReply pending;
    std::erase_if(shared->pending, [](const std::weak_ptr<ReplySlot> &slot) { return slot.expired(); });
    shared->pending.push_back(pending.slot);
    {
        std::lock_guard lock(shared->mutex);
        shared->queue.push_back({pending.slot, std::move(operation), std::move(accessUnit), width, height});
    }
    shared->arrived.notify_one();

    co_await pending.waiter.wait(deadline);
    std::optional<Reply> reply = pending.take();
    if (reply)
        co_return std::move(*reply);
    if (shared->closed)
        throw OstrelError(kClosedText);
    throw TimeoutError(QStringLiteral("Screen decoder worker did not reply in time"));
}

QCoro::Task<std::optional<CapturedFrame>> ScreenDecoderWorker::decode(QByteArray accessUnit, int width, int height)
{
    if (isClosed())
        throw OstrelError(kClosedText);
    Reply reply = co_await request(QStringLiteral("decode"), std::move(accessUnit), width, height);
    if (auto *frame = std::get_if<CapturedFrame>(&reply)) {
        if (frame->rgba.isEmpty())
            co_return std::nullopt;
        co_return std::move(*frame);
    }
    if (const QString *text = std::get_if<QString>(&reply))
        throw OstrelError(*text);
    co_return std::nullopt;
}

bool ScreenDecoderWorker::waitForAllWorkersToEnd(std::chrono::milliseconds limit)
{
    LiveWorkers &live = liveWorkers();
    std::unique_lock lock(live.mutex);
    return live.changed.wait_for(lock, limit, [&] { return live.count == 0; });
}

} // namespace ostrel
