#pragma once
// Encrypted, authenticated, prioritised packet transport over one relay lane.

#include "base/async.h"
#include "network/aes_gcm.h"
#include "network/byte_channel.h"
#include "network/nonce_registry.h"
#include "network/remote_packet.h"
#include "network/session_key_cache.h"
#include "network/session_packets.h"

#include <QCoroTask>
#include <QDeadlineTimer>
#include <QString>
#include <QStringList>

#include <chrono>
#include <deque>
#include <exception>
#include <memory>
#include <vector>

namespace ostrel {

// No candidate password opened the viewer's first frame. Ends the session; the message is shown
// to the user.
class RemoteAuthenticationError : public OstrelError {
public:
    using OstrelError::OstrelError;
};

// The outcome of one queued send. Copies share the same outcome. Event thread only.
class SendCompletion {
public:
    bool isFinished() const noexcept { return m_state->finished; }
    // The write's failure once finished (null on success or while pending).
    std::exception_ptr error() const noexcept { return m_state->error; }

    // Completes once the frame was written and flushed; rethrows the send's failure; throws
    // TimeoutError "Send timed out" if the deadline passes first (the packet stays queued).
    QCoro::Task<void> wait(QDeadlineTimer deadline = noDeadline()) const;

private:
    friend class SecureChannel;
    struct State {
        bool finished = false;
        std::exception_ptr error;
        std::vector<SingleWaiter *> waiters;
    };
    SendCompletion() : m_state(std::make_shared<State>()) {}
    // Resumes the waiters synchronously, inside the caller's frame.
    void finish(std::exception_ptr error) const;

    std::shared_ptr<State> m_state;
};

class SecureChannel;

struct AcceptedSecureChannel {
    std::shared_ptr<SecureChannel> channel;
    RemotePacket firstPacket;
    // The candidate that opened the frame; the host keys the direct media path with it.
    QString password;
};

// Event thread only; always held by std::shared_ptr (the send loop keeps its channel alive while
// a write runs). Owns the lane: close() closes it.
//
// Sends may come from anywhere on the event thread: each goes into the queue of its type's
// priority and a single send loop writes one frame at a time, interactive before standard before
// background, call order within a priority. A frame being written is never interrupted, so an
// input packet waits at most for one video frame or file chunk.
//
// Replays: every lane and both directions of a session share one key, so each side remembers
// the nonces it sent and accepted (NonceRegistry, one per key and side in the process, shared by
// the session's lanes) and drops a frame whose nonce it has seen: a relay cannot replay the
// viewer's input or reflect an end of session back to its sender.
//
// One reader at a time. A receive failure (bad length, failed authentication, lane ended, time
// limit) is final for the lane: the byte stream is no longer aligned on frames.
class SecureChannel : public std::enable_shared_from_this<SecureChannel> {
public:
    static constexpr std::chrono::seconds kFlushLimit{5};
    static constexpr std::chrono::milliseconds kCloseSendLimit{500};

    // Viewer side: derives the lane's key (off the event thread) and returns a channel. Sends
    // nothing.
    static QCoro::Task<std::shared_ptr<SecureChannel>> create(std::shared_ptr<ByteChannel> lane, QString password,
                                                              QString sessionId,
                                                              SessionKeyCache &keys = SessionKeyCache::shared());

    // Host side: reads the lane's first frame and tries the passwords in order (empty ones and
    // repeats skipped, each distinct one derived once). Fails with RemoteAuthenticationError
    // "La contraseña remota no coincide." when none opens it; the lane is left open for the caller
    // to close. Frame and lane failures pass through; so does TimeoutError when no whole frame
    // came before `deadline` (the host gives a silent peer 15 s).
    static QCoro::Task<AcceptedSecureChannel> acceptFirstPacket(std::shared_ptr<ByteChannel> lane,
                                                                QStringList passwords, QString sessionId,
                                                                QDeadlineTimer deadline = noDeadline(),
                                                                SessionKeyCache &keys = SessionKeyCache::shared());

    ~SecureChannel();
    SecureChannel(const SecureChannel &) = delete;
    SecureChannel &operator=(const SecureChannel &) = delete;

    // Queues the payload and returns at once. The channel keeps its own copy: a QByteArray is
    // shared until the caller changes it, and bytes that the caller owns (fromRawData) are copied
    // here, so the caller may reuse its buffer at once. The completion fails with "Remote channel
    // closed" after close(), with the write's error (or "Write timed out" after 5 s), or with an
    // ArgumentError for a payload above kMaximumPacketPayload.
    SendCompletion send(quint8 type, QByteArray payload = {});

    // The next packet of the lane. Frames that authenticate but carry a nonce this side already
    // sent or accepted are dropped and counted, and the receive goes on with the next frame.
    QCoro::Task<RemotePacket> receive(QDeadlineTimer deadline = noDeadline());

    // Authentic frames dropped as replays or reflections.
    quint64 replaysDropped() const noexcept { return m_replaysDropped; }

    // Fails every queued send with "Remote channel closed", gives a write in progress at most
    // 500 ms to finish, then closes the lane (a waiting receive fails with "Connection closed").
    // Idempotent.
    QCoro::Task<void> close();

    bool isClosed() const noexcept { return m_closed; }
    const QString &sessionId() const noexcept { return m_sessionId; }

private:
    struct PendingPacket {
        quint8 type;
        QByteArray payload;
        SendCompletion completion;
    };

    SecureChannel(std::shared_ptr<ByteChannel> lane, const AesKey &key, QString sessionId,
                  std::shared_ptr<NonceRegistry> nonces);
    std::deque<PendingPacket> &queueFor(PacketPriority priority);
    void failQueued();
    QCoro::Task<void> _drainSendQueue();
    QCoro::Task<void> _sendNow(quint8 type, const QByteArray &payload);

    std::shared_ptr<ByteChannel> m_lane;
    AesGcm m_cipher;
    QString m_sessionId;
    QByteArray m_sessionIdUtf8;
    std::shared_ptr<NonceRegistry> m_nonces;
    quint64 m_replaysDropped = 0;
    std::deque<PendingPacket> m_interactive;
    std::deque<PendingPacket> m_standard;
    std::deque<PendingPacket> m_background;
    bool m_draining = false;
    bool m_sendInFlight = false;
    bool m_closed = false;
    // Woken when the write in progress ends after close() began; close() is its only waiter.
    SingleWaiter m_sendEnded;
};

} // namespace ostrel
