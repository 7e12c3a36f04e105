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

#include <array>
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
// Sends may come from anywhere on the event thread: each goes into the queue of its priority (the
// type's own, or one the caller chooses) and one send loop writes the queues out, interactive
// before standard before background, call order within a priority. While the lane takes bytes
// as fast as they come, a packet is sealed and handed to the kernel inside send() itself: no
// event-loop turn, no allocation (frames are sealed into one buffer that the channel reuses).
// Once the lane backs up, packets wait in the queues; the next write then gathers what is queued,
// in priority order, up to kGatherBytes into one write. A write in progress is never interrupted,
// so an input packet waits behind at most one gathered write (kGatherBytes, or one larger
// frame), never behind a queued video frame or file chunk.
//
// Replays: every lane and both directions of a session share one key, so each side numbers the
// nonces it sends (one NonceSequence per channel) and remembers, per sequence, the highest
// number it accepted (NonceRegistry, one per key and side in the process, shared by the
// session's lanes); a frame whose nonce is not new is dropped: a relay cannot replay the viewer's
// input or reflect an end of session back to its sender.
//
// One reader at a time. A receive failure (bad length, failed authentication, lane ended, time
// limit) is final for the lane: the byte stream is no longer aligned on frames.
class SecureChannel : public std::enable_shared_from_this<SecureChannel> {
public:
    static constexpr std::chrono::seconds kFlushLimit{5};
    static constexpr std::chrono::milliseconds kCloseSendLimit{500};
    // Most bytes of frames gathered into one write (a single larger frame goes alone).
    static constexpr qsizetype kGatherBytes = 256 * 1024;
    // sendBulk takes a packet at once while less than this many payload bytes wait in its queue.
    static constexpr qsizetype kBulkBacklogBytes = 256 * 1024;
    // What the lane may hold unsent in the kernel: more stays in the queues, where input and
    // control packets can still overtake it.
    static constexpr int kLaneUnsentBytes = 128 * 1024;
    // Bytes that receives may take without a turn of the event loop (while frames are buffered
    // they complete at once, and a bulk stream would otherwise keep other lanes waiting).
    static constexpr qsizetype kReceiveSliceBytes = 256 * 1024;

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

    // Queues the payload and returns without waiting. The channel keeps its own copy: a
    // QByteArray is shared until the caller changes it, and bytes that the caller owns
    // (fromRawData) are sealed or copied before this returns, so the caller may reuse its buffer
    // at once. When the lane is idle the frame is written inside this call and the completion is
    // already finished on return; its waiters may also run inside a later send(). The completion
    // fails with "Remote channel closed" after close(), with the write's error (or "Write timed
    // out" after 5 s), or with an ArgumentError for a payload above kMaximumPacketPayload.
    SendCompletion send(quint8 type, QByteArray payload = {});
    // The same at a priority the caller chooses instead of the type's own.
    SendCompletion send(quint8 type, QByteArray payload, PacketPriority priority);

    // For bulk streams, file chunks first of all: completes once the channel has taken the
    // packet, which is at once while less than kBulkBacklogBytes of payload wait in the queue of
    // the type's priority, and otherwise as soon as the queue has drained below that (the lane is
    // then busy anyway: the wait is the stream's pacing, and lets the channel gather the
    // chunks into large writes). The packet keeps its type's priority, so input and control
    // packets sent meanwhile overtake it. Returns the packet's completion, which the caller may
    // ignore: when a bulk packet's write fails, the next sendBulk call throws that error (once),
    // so a stream stops at its first failed chunk. Throws "Remote channel closed" once the
    // channel is closed (also while waiting), that earlier failure, TimeoutError "Send timed out"
    // when no room came before `deadline` (the packet is then not queued), and ArgumentError for
    // a payload above kMaximumPacketPayload. A file sender calls, for each chunk:
    //     co_await channel->sendBulk(PacketType::fileChunk, chunk, QDeadlineTimer(limit));
    // and waits for the completion of its last packet before it reports the file as sent.
    QCoro::Task<SendCompletion> sendBulk(quint8 type, QByteArray payload, QDeadlineTimer deadline = noDeadline());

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
        bool fromBulk;
        QByteArray payload;
        SendCompletion completion;
    };

    SecureChannel(std::shared_ptr<ByteChannel> lane, const AesKey &key, QString sessionId,
                  std::shared_ptr<NonceRegistry> nonces);
    std::deque<PendingPacket> &queueFor(PacketPriority priority);
    qsizetype &queuedBytesFor(PacketPriority priority);
    SendCompletion enqueue(quint8 type, QByteArray payload, PacketPriority priority, bool fromBulk);
    void failQueued();
    // The send loop: writes gathered batches while the lane takes them at once; when one has to
    // wait, _awaitBatch finishes it and runs the loop again.
    void _drainSendQueue();
    // Moves the next packets into m_batch, by priority, up to kGatherBytes.
    void takeBatch();
    // Seals m_batch into the frame buffer and hands it to the lane.
    void writeBatch();
    void finishBatch(std::exception_ptr failure);
    QCoro::Task<void> _awaitBatch();
    void wakeBulkSenders();

    std::shared_ptr<ByteChannel> m_lane;
    AesGcm m_cipher;
    QString m_sessionId;
    QByteArray m_sessionIdUtf8;
    std::shared_ptr<NonceRegistry> m_nonces;
    NonceSequence m_sequence;
    quint64 m_replaysDropped = 0;
    qsizetype m_receivedSinceYield = 0;
    std::deque<PendingPacket> m_interactive;
    std::deque<PendingPacket> m_standard;
    std::deque<PendingPacket> m_background;
    std::array<qsizetype, 3> m_queuedBytes{}; // payload bytes waiting, by priority
    std::vector<PendingPacket> m_batch;       // the packets of the write in progress
    std::unique_ptr<char[]> m_frames;         // reused buffer of the gathered frames
    qsizetype m_framesCapacity = 0;
    std::vector<SingleWaiter *> m_bulkWaiters;
    std::exception_ptr m_bulkFailure;
    bool m_draining = false;
    bool m_sendInFlight = false;
    bool m_closed = false;
    // Woken when the write in progress ends after close() began; close() is its only waiter.
    SingleWaiter m_sendEnded;
};

} // namespace ostrel
