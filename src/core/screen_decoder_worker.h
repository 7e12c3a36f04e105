#pragma once
// H.264 decoding on a thread of its own, so that the event thread never blocks in the core.

#include "core/native_desktop_core.h"

#include <QByteArray>
#include <QCoroTask>
#include <QImage>
#include <QSize>
#include <QString>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <variant>

namespace ostrel {

// A decoded picture ready to be shown: already at the size it is drawn at, and the size of the
// stream's picture it was made from.
struct DecodedPicture {
    // Format_RGB32 where the core writes that order (VideoDecoder::pictureFormat), else
    // Format_RGBX8888.
    QImage picture;
    int width = 0;
    int height = 0;
};

// The session's handle of one decoder worker. Event thread only.
//
// The worker thread owns its binding of the core and at most one decoder, made for one picture
// size from the sequence header of the first access unit of that size that carries one; a new
// size drops the old decoder. Requests are handled one at a time in arrival order, each with its
// own reply slot; access units and pictures travel by moving their buffers, without a copy.
//
// After close() waiting requests fail at once with "Screen decoder worker is closed" and the
// thread ends after the message it is handling.
class ScreenDecoderWorker {
public:
    static constexpr std::chrono::milliseconds kDecodeReplyLimit{3000};

    using CoreLoader = std::function<std::unique_ptr<NativeDesktopCore>()>;
    // None (no picture), a failure text, or a picture.
    using Reply = std::variant<std::monostate, QString, CapturedFrame, DecodedPicture>;

    // Fails with "No fue posible iniciar el decodificador nativo." when the core does not load.
    static QCoro::Task<std::unique_ptr<ScreenDecoderWorker>> start(CoreLoader loader = {});
    ~ScreenDecoderWorker();
    ScreenDecoderWorker(const ScreenDecoderWorker &) = delete;
    ScreenDecoderWorker &operator=(const ScreenDecoderWorker &) = delete;

    // The picture of one access unit of a `width` x `height` stream, or none. Fails with the
    // worker's text ("Screen decode failed: …"), TimeoutError after kDecodeReplyLimit, or
    // "Screen decoder worker is closed".
    QCoro::Task<std::optional<CapturedFrame>> decode(QByteArray accessUnit, int width, int height);
    // The same unit decoded straight into a picture of `target` size (at least 1 x 1), converted
    // and scaled in one pass on the worker. Pictures come from a small pool that the worker
    // reuses once the caller has let go of them, so steady-state presentation allocates nothing.
    // Same failures as decode.
    QCoro::Task<std::optional<DecodedPicture>> decodeToPicture(QByteArray accessUnit, int width, int height,
                                                               QSize target);
    // The raw request, for operations other than "decode" (answered "Unknown decode operation").
    QCoro::Task<Reply> request(QString operation, QByteArray accessUnit, int width, int height,
                               std::chrono::milliseconds limit = kDecodeReplyLimit, QSize target = {});

    // Ends the worker without waiting for it. Idempotent.
    void close();
    bool isClosed() const noexcept;

    // Waits until every decoder thread of the process has ended, at most `limit`.
    static bool waitForAllWorkersToEnd(std::chrono::milliseconds limit);

    struct Shared;

private:
    explicit ScreenDecoderWorker(std::shared_ptr<Shared> shared);
    std::shared_ptr<Shared> m_shared;
};

} // namespace ostrel
