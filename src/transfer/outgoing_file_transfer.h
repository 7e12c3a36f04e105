#pragma once
// Sending one local file over a session's main channel: offer, wait for the receiver where the
// first offer version asks for it, stream the content in chunks, wait for the confirmation.

#include "base/async.h"
#include "base/errors.h"

#include <QByteArrayView>
#include <QCoroTask>
#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QString>
#include <QTimer>

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>

namespace ostrel {

class SecureChannel;

// A transfer ended by a cancel, local or remote; the message is the one to show.
class TransferCancelledError : public OstrelError {
public:
    using OstrelError::OstrelError;
};

// How long a sender waits for the receiver; the defaults are the product's.
struct OutgoingTransferLimits {
    std::chrono::milliseconds accept{8000};      // first-version offers only
    std::chrono::milliseconds completion{45000}; // after the last chunk
};

// Event thread only; always held by std::shared_ptr (the handlers below may end `send`, whose
// caller may drop its reference while the handler still runs). One object serves one `send`.
//
// The packet handlers call accept, complete and cancel with the payloads of types 41, 43 and 44;
// a payload for another transfer id changes nothing. The channel must outlive the transfer.
class OutgoingFileTransfer : public std::enable_shared_from_this<OutgoingFileTransfer> {
public:
    // (file name as offered, bytes sent so far, file size); called after each chunk was taken.
    using ProgressCallback = std::function<void(const QString &name, qint64 sent, qint64 size)>;

    using Limits = OutgoingTransferLimits;

    static constexpr qsizetype kChunkSize = 16384;
    // Longest run of chunks without a turn of the event loop.
    static constexpr std::chrono::milliseconds kYieldPeriod{1};

    static std::shared_ptr<OutgoingFileTransfer> create(std::shared_ptr<SecureChannel> channel,
                                                        ProgressCallback onProgress = {}, Limits limits = {});
    ~OutgoingFileTransfer();
    OutgoingFileTransfer(const OutgoingFileTransfer &) = delete;
    OutgoingFileTransfer &operator=(const OutgoingFileTransfer &) = delete;

    // Runs the whole transfer of `file`; `destination` is a folder on the receiving machine, or
    // none for the receiver's default folder (then the receiver must accept within 8 s). Completes
    // when the receiver confirmed the file; fails with a user-facing text, TransferCancelledError,
    // TimeoutError or the channel's error. On a failure of its own after the offer (read error,
    // time-out, failed send) the receiver is told with a cancel, so that it drops the partial file.
    QCoro::Task<void> send(QString file, std::optional<QString> destination);

    void accept(QByteArrayView payload);
    void complete(QByteArrayView payload);
    // Remote cancel: the reason after the id (UTF-8), or a default text.
    void cancel(QByteArrayView payload);
    // Local cancel; only the first call acts. Tells the receiver when an offer went out.
    QCoro::Task<void> cancelTransfer();

    // 0 until `send` chose it.
    quint32 transferId() const noexcept { return m_transferId; }
    bool isCancelled() const noexcept { return m_cancelled; }

private:
    // Completed or failed once; later calls are ignored.
    class Signal {
    public:
        void complete();
        void fail(std::exception_ptr error);
        // Rethrows the failure; TimeoutError when the deadline passes while still pending.
        QCoro::Task<void> wait(QDeadlineTimer deadline, QString timeoutText);

    private:
        enum class State { pending, completed, failed };
        State m_state = State::pending;
        std::exception_ptr m_error;
        SingleWaiter m_waiter;
    };

    OutgoingFileTransfer(std::shared_ptr<SecureChannel> channel, ProgressCallback onProgress, Limits limits);
    QCoro::Task<void> _stream(QString file, std::optional<QString> destination);
    QCoro::Task<void> _yieldToEventLoop();
    void _failSignals(std::exception_ptr error);

    std::shared_ptr<SecureChannel> m_channel;
    ProgressCallback m_onProgress;
    Limits m_limits;
    quint32 m_transferId = 0;
    bool m_sendStarted = false;
    bool m_offerSent = false;
    bool m_cancelled = false;
    bool m_localCancelDone = false;
    Signal m_accepted;
    Signal m_completed;
    // One zero-interval timer reused for every yield between chunks.
    QTimer m_yieldTimer;
    QElapsedTimer m_sinceYield;
    SingleWaiter m_yielded;
};

} // namespace ostrel
