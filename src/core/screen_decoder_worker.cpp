#include "core/screen_decoder_worker.h"

#include "base/errors.h"
#include "core/video_decoder.h"
#include "core/worker_reply.h"

#include <array>
#include <thread>

namespace ostrel {

namespace {

using Reply = ScreenDecoderWorker::Reply;

const QString kClosedText = QStringLiteral("Screen decoder worker is closed");
const char kStartFailedText[] = "No fue posible iniciar el decodificador nativo.";

struct DecodeMessage {
    std::shared_ptr<WorkerReplySlot<Reply>> reply;
    QString operation;
    QByteArray accessUnit;
    int width = 0;
    int height = 0;
    QSize target; // "picture" only
};

// Decoder threads still running, for waitForAllWorkersToEnd; apart from the capture workers'.
LiveWorkerCount &liveWorkers()
{
    static LiveWorkerCount workers;
    return workers;
}

} // namespace

struct ScreenDecoderWorker::Shared : WorkerMailbox<DecodeMessage, Reply> {};

namespace {

// The worker's decoder state; worker thread only.
class DecoderWorkerBody {
public:
    explicit DecoderWorkerBody(std::unique_ptr<NativeDesktopCore> core) : m_core(std::move(core)) {}
    ~DecoderWorkerBody() { m_decoder.reset(); }

    Reply handle(const DecodeMessage &message)
    {
        const bool picture = message.operation == QLatin1String("picture");
        if (!picture && message.operation != QLatin1String("decode"))
            return QStringLiteral("Unknown decode operation: %1").arg(message.operation);
        try {
            if (picture)
                return decodeToPicture(message.accessUnit, message.width, message.height, message.target);
            return decode(message.accessUnit, message.width, message.height);
        } catch (const std::exception &error) {
            return QStringLiteral("Screen decode failed: %1").arg(describeException(error));
        }
    }

private:
    Reply decode(const QByteArray &accessUnit, int width, int height)
    {
        ensureDecoder(accessUnit, width, height);
        if (!m_decoder)
            return std::monostate{};
        std::optional<CapturedFrame> frame = m_decoder->decode(accessUnit);
        if (!frame)
            return std::monostate{};
        return std::move(*frame);
    }

    Reply decodeToPicture(const QByteArray &accessUnit, int width, int height, QSize target)
    {
        ensureDecoder(accessUnit, width, height);
        if (!m_decoder)
            return std::monostate{};
        target = target.expandedTo(QSize(1, 1)).boundedTo(QSize(16384, 16384));
        QImage &picture = pooledPicture(target, m_decoder->pictureFormat());
        const std::optional<QSize> decoded = m_decoder->decodeInto(accessUnit, picture);
        if (!decoded)
            return std::monostate{};
        return DecodedPicture{picture, decoded->width(), decoded->height()};
    }

    // A picture of `size` that nobody else holds: the event thread keeps the one on screen and
    // at most one more is on its way, so three cover the steady state without allocating.
    QImage &pooledPicture(QSize size, QImage::Format format)
    {
        for (QImage &candidate : m_pictures)
            if (candidate.size() == size && candidate.format() == format && candidate.isDetached())
                return candidate;
        QImage &slot = m_pictures[m_nextPicture];
        m_nextPicture = (m_nextPicture + 1) % m_pictures.size();
        slot = QImage(size, format);
        return slot;
    }

    void ensureDecoder(const QByteArray &accessUnit, int width, int height)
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
    }

    std::unique_ptr<NativeDesktopCore> m_core;
    std::unique_ptr<VideoDecoder> m_decoder;
    std::array<QImage, 3> m_pictures;
    std::size_t m_nextPicture = 0;
    int m_width = 0;
    int m_height = 0;
};

void decoderWorkerMain(std::shared_ptr<ScreenDecoderWorker::Shared> shared, ScreenDecoderWorker::CoreLoader loader,
                       std::shared_ptr<WorkerReplySlot<Reply>> started)
{
    {
        std::unique_ptr<NativeDesktopCore> core = loader ? loader() : NativeDesktopCore::tryLoad();
        if (!core) {
            deliver(started, QString::fromUtf8(kStartFailedText));
        } else {
            DecoderWorkerBody body(std::move(core));
            deliver(started, std::monostate{});
            shared->serve([&](DecodeMessage &message) {
                Reply reply = body.handle(message);
                message.accessUnit = QByteArray(); // let go before the requester sees the reply
                return reply;
            });
        }
    }
    liveWorkers().ended();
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
    WorkerPendingReply<Reply> started;
    liveWorkers().added();
    std::thread(decoderWorkerMain, shared, std::move(loader), started.slot).detach();

    const bool woken = co_await started.waiter.wait();
    std::optional<Reply> reply = started.take();
    if (!woken || !reply) {
        shared->markEnding();
        throw OstrelError(QString::fromUtf8(kStartFailedText));
    }
    if (const QString *failure = std::get_if<QString>(&*reply))
        throw OstrelError(*failure);
    co_return std::unique_ptr<ScreenDecoderWorker>(new ScreenDecoderWorker(std::move(shared)));
}

bool ScreenDecoderWorker::isClosed() const noexcept
{
    return m_shared->isClosed();
}

void ScreenDecoderWorker::close()
{
    m_shared->close();
}

QCoro::Task<ScreenDecoderWorker::Reply> ScreenDecoderWorker::request(QString operation, QByteArray accessUnit,
                                                                     int width, int height,
                                                                     std::chrono::milliseconds limit, QSize target)
{
    return Shared::request(m_shared, {nullptr, std::move(operation), std::move(accessUnit), width, height, target}, limit,
                           kClosedText, QStringLiteral("Screen decoder worker did not reply in time"));
}

QCoro::Task<std::optional<CapturedFrame>> ScreenDecoderWorker::decode(QByteArray accessUnit, int width, int height)
{
    if (isClosed())
        throw OstrelError(kClosedText);
    // The operation's name is a named local, not built in the co_await's operand: GCC 12
    // mishandles objects with destructors made inside a co_await expression.
    QString operation = QStringLiteral("decode");
    Reply reply = co_await request(std::move(operation), std::move(accessUnit), width, height);
    if (auto *frame = std::get_if<CapturedFrame>(&reply)) {
        if (frame->rgba.isEmpty())
            co_return std::nullopt;
        co_return std::move(*frame);
    }
    if (const QString *text = std::get_if<QString>(&reply))
        throw OstrelError(*text);
    co_return std::nullopt;
}

QCoro::Task<std::optional<DecodedPicture>> ScreenDecoderWorker::decodeToPicture(QByteArray accessUnit, int width,
                                                                                int height, QSize target)
{
    if (isClosed())
        throw OstrelError(kClosedText);
    QString operation = QStringLiteral("picture");
    Reply reply = co_await request(std::move(operation), std::move(accessUnit), width, height, kDecodeReplyLimit,
                                   target);
    if (auto *picture = std::get_if<DecodedPicture>(&reply))
        co_return std::move(*picture);
    if (const QString *text = std::get_if<QString>(&reply))
        throw OstrelError(*text);
    co_return std::nullopt;
}

bool ScreenDecoderWorker::waitForAllWorkersToEnd(std::chrono::milliseconds limit)
{
    return liveWorkers().waitUntilNone(limit);
}

} // namespace ostrel
