#pragma once
// Screen capture and H.264 encoding on a thread of their own, so that the event thread never
// blocks in the native core.

#include <QByteArray>
#include <QCoroTask>
#include <QString>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <variant>

namespace ostrel {

class NativeDesktopCore;

// One encoded picture: an Annex B access unit and the captured picture's size in pixels.
struct EncodedFrame {
    QByteArray accessUnit;
    int width = 0;
    int height = 0;
    friend bool operator==(const EncodedFrame &, const EncodedFrame &) = default;
};

// The session-side handle of one capture worker. Event thread only (the application's main
// thread: replies are delivered through its event loop).
//
// The worker thread owns its own binding of the core and at most one encoder; the raw picture
// never leaves it. Requests are messages handled strictly one at a time in arrival order, each
// with its own one-shot reply slot, so overlapping requests never see each other's answers.
// The access unit reaches the requester by moving its buffer, without a copy.
//
// A closed worker is never reused. Requests still waiting when it is closed fail at once with
// "Screen capture worker is closed"; the thread ends after the message it is handling, without
// anyone waiting for it.
class ScreenCaptureWorker {
public:
    static constexpr std::chrono::milliseconds kCaptureReplyLimit{3000};
    static constexpr std::chrono::milliseconds kControlReplyLimit{2000};
    // The target bit rate of a new worker, and of a bit-rate request without a usable value.
    static constexpr std::int64_t kDefaultBitrate = 24'000'000;
    // The highest (coarsest) rate factor of a constant-quality encoder.
    static constexpr std::int64_t kMaximumQuality = 51;

    // Runs on the worker thread and gives it its binding; none means the core is unavailable.
    using CoreLoader = std::function<std::unique_ptr<NativeDesktopCore>()>;

    // A worker's answer to one request: none, a number, a text (a failure, or an unknown
    // operation), or an encoded picture.
    using Reply = std::variant<std::monostate, std::int64_t, QString, EncodedFrame>;

    // Starts a worker thread, which loads the core (the library beside the executable unless
    // `loader` says otherwise), and completes once it is ready. Fails with
    // "No fue posible iniciar el capturador nativo." when the core does not load. No time limit:
    // loading the library is local work.
    static QCoro::Task<std::unique_ptr<ScreenCaptureWorker>> start(CoreLoader loader = {});

    ~ScreenCaptureWorker();
    ScreenCaptureWorker(const ScreenCaptureWorker &) = delete;
    ScreenCaptureWorker &operator=(const ScreenCaptureWorker &) = delete;

    // One encoded picture of monitor `display`; none when the core has no picture right now or
    // the encoder produced nothing. Fails with the worker's text ("H.264 encoder unavailable",
    // "Screen capture failed: …"), with TimeoutError after kCaptureReplyLimit, or with
    // "Screen capture worker is closed".
    QCoro::Task<std::optional<EncodedFrame>> captureAndEncode(int display);
    // Asks the current encoder for an IDR picture. Does nothing on a closed worker; otherwise
    // waits at most kControlReplyLimit for the worker's answer, whatever it is.
    QCoro::Task<void> requestKeyframe();
    // Sets the target bit rate (bits per second) for the next encoder; the current one is
    // replaced at the next capture. Same waiting rules as requestKeyframe.
    QCoro::Task<void> setBitrate(std::int64_t bitrate);
    // Sets the constant quality of the next encoder (x264's rate factor, 1 to kMaximumQuality;
    // 0 or any other value: none, the encoder spends its bit rate), under the bit rate as its
    // ceiling; the current encoder is replaced at the next capture. Same waiting rules.
    QCoro::Task<void> setQuality(std::int64_t quality);

    // Ends the worker without waiting for it. Idempotent.
    void close();
    bool isClosed() const noexcept;

    // The raw request: posts (operation, value) and waits at most `limit` for the reply.
    // Fails with TimeoutError, or "Screen capture worker is closed".
    QCoro::Task<Reply> request(QString operation, std::optional<std::int64_t> value,
                               std::chrono::milliseconds limit);
    // Posts a message that carries no reply slot; the worker must ignore it.
    void postWithoutReplySlot(QString operation, std::optional<std::int64_t> value);

    // Waits until every worker thread of the process has ended, at most `limit`; true when they
    // have. The process calls it before it exits, so that no worker still runs inside the core
    // while the process tears itself down.
    static bool waitForAllWorkersToEnd(std::chrono::milliseconds limit);

    struct Shared;

private:
    explicit ScreenCaptureWorker(std::shared_ptr<Shared> shared);

    std::shared_ptr<Shared> m_shared;
};

} // namespace ostrel
