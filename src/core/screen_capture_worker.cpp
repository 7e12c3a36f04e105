#include "core/screen_capture_worker.h"

#include "base/errors.h"
#include "core/native_desktop_core.h"
#include "core/video_encoder.h"
#include "core/worker_reply.h"

#include <QCoreApplication>
#include <QThread>

#include <algorithm>
#include <limits>
#include <thread>

namespace ostrel {

namespace {

using Reply = ScreenCaptureWorker::Reply;

const QString kClosedText = QStringLiteral("Screen capture worker is closed");

struct CaptureMessage {
    std::shared_ptr<WorkerReplySlot<Reply>> reply; // null: a malformed message, ignored
    QString operation;
    std::optional<std::int64_t> value;
};

// Capture worker threads still running, for waitForAllWorkersToEnd; apart from other workers'.
LiveWorkerCount &liveWorkers()
{
    static LiveWorkerCount workers;
    return workers;
}

} // namespace

struct ScreenCaptureWorker::Shared : WorkerMailbox<CaptureMessage, Reply> {};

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
            if (operation == QLatin1String("quality"))
                return quality(value);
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

    Reply quality(const std::optional<std::int64_t> &value)
    {
        const bool usable = value && *value >= 1 && *value <= ScreenCaptureWorker::kMaximumQuality;
        m_targetQuality = usable ? *value : 0;
        return m_targetQuality;
    }

    Reply capture(std::int64_t display)
    {
        if (display < 0 || display > std::numeric_limits<std::uint32_t>::max())
            throw ArgumentError(QStringLiteral("Invalid display %1").arg(display));
        if (m_core->canCaptureEncode())
            return captureInOnePass(std::uint32_t(display));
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

    // The screen goes straight into the encoder's planes. The core answers with the picture's
    // size when no suitable encoder is given, so a size or bit-rate change costs one extra call.
    Reply captureInOnePass(std::uint32_t display)
    {
        using Kind = NativeDesktopCore::CaptureEncodeResult::Kind;
        const bool usable =
            m_encoder && m_encoderBitrate == m_targetBitrate && m_encoderQuality == m_targetQuality;
        NativeDesktopCore::CaptureEncodeResult result =
            m_core->captureEncodeDisplay(usable ? m_encoder->handle() : 0, display);
        if (result.kind == Kind::sizeMismatch) {
            if (!ensureEncoder(result.width, result.height))
                return QStringLiteral("H.264 encoder unavailable");
            result = m_core->captureEncodeDisplay(m_encoder->handle(), display);
        }
        // Still another size: the display changed between the two calls; the next tick sees it.
        if (result.kind != Kind::encoded)
            return std::monostate{};
        return EncodedFrame{std::move(result.accessUnit), result.width, result.height};
    }

    // A new display size, a new display, a new bit rate or quality always means a new native
    // encoder.
    bool ensureEncoder(int width, int height)
    {
        if (m_encoder && m_encoderWidth == width && m_encoderHeight == height &&
            m_encoderBitrate == m_targetBitrate && m_encoderQuality == m_targetQuality)
            return true;
        m_encoder.reset();
        m_encoder = VideoEncoder::create(*m_core, width, height, std::uint32_t(m_targetBitrate),
                                         std::uint32_t(m_targetQuality));
        // Remembered even when the creation failed: without an encoder the next capture tries again.
        m_encoderWidth = width;
        m_encoderHeight = height;
        m_encoderBitrate = m_targetBitrate;
        m_encoderQuality = m_targetQuality;
        return m_encoder != nullptr;
    }

    std::unique_ptr<NativeDesktopCore> m_core;
    std::unique_ptr<VideoEncoder> m_encoder;
    int m_encoderWidth = 0;
    int m_encoderHeight = 0;
    std::int64_t m_targetBitrate = ScreenCaptureWorker::kDefaultBitrate;
    std::int64_t m_encoderBitrate = -1;
    std::int64_t m_targetQuality = 0; // 0: the encoder spends its bit rate
    std::int64_t m_encoderQuality = 0;
};

void captureWorkerMain(std::shared_ptr<ScreenCaptureWorker::Shared> shared,
                       ScreenCaptureWorker::CoreLoader loader, std::shared_ptr<WorkerReplySlot<Reply>> started)
{
    {
        std::unique_ptr<NativeDesktopCore> core = loader ? loader() : NativeDesktopCore::tryLoad();
        if (!core) {
            deliver(started, QString::fromUtf8("No fue posible iniciar el capturador nativo."));
        } else {
            CaptureWorkerBody body(std::move(core));
            deliver(started, std::monostate{});
            shared->serve([&](CaptureMessage &message) { return body.handle(message.operation, message.value); });
        }
    }
    liveWorkers().ended();
}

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
    WorkerPendingReply<Reply> started;
    liveWorkers().added();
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
    return m_shared->isClosed();
}

void ScreenCaptureWorker::close()
{
    m_shared->close();
}

QCoro::Task<ScreenCaptureWorker::Reply> ScreenCaptureWorker::request(QString operation,
                                                                     std::optional<std::int64_t> value,
                                                                     std::chrono::milliseconds limit)
{
    return Shared::request(m_shared, {nullptr, std::move(operation), value}, limit, kClosedText,
                           QStringLiteral("Screen capture worker did not reply in time"));
}

void ScreenCaptureWorker::postWithoutReplySlot(QString operation, std::optional<std::int64_t> value)
{
    m_shared->post({nullptr, std::move(operation), value});
}

QCoro::Task<std::optional<EncodedFrame>> ScreenCaptureWorker::captureAndEncode(int display)
{
    if (isClosed())
        throw OstrelError(kClosedText);
    // Each operation's name is a named local, not built in the co_await's operand: GCC 12
    // mishandles objects with destructors made inside a co_await expression.
    QString operation = QStringLiteral("capture");
    Reply reply = co_await request(std::move(operation), display, kCaptureReplyLimit);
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
    QString operation = QStringLiteral("keyframe");
    co_await request(std::move(operation), 0, kControlReplyLimit);
}

QCoro::Task<void> ScreenCaptureWorker::setBitrate(std::int64_t bitrate)
{
    if (isClosed())
        co_return;
    QString operation = QStringLiteral("bitrate");
    co_await request(std::move(operation), bitrate, kControlReplyLimit);
}

QCoro::Task<void> ScreenCaptureWorker::setQuality(std::int64_t quality)
{
    if (isClosed())
        co_return;
    QString operation = QStringLiteral("quality");
    co_await request(std::move(operation), quality, kControlReplyLimit);
}

bool ScreenCaptureWorker::waitForAllWorkersToEnd(std::chrono::milliseconds limit)
{
    return liveWorkers().waitUntilNone(limit);
}

} // namespace ostrel
