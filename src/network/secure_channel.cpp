#include "network/secure_channel.h"

#include "base/async.h"
#include "network/channel_labels.h"
#include "network/secure_frame.h"
#include "network/session_packets.h"


#include <algorithm>
#include <array>
#include <cstring>

namespace ostrel {

namespace {

const QString kChannelClosed = QStringLiteral("Remote channel closed");

std::exception_ptr channelClosedError() {
    return std::make_exception_ptr(ConnectionError(kChannelClosed));
}

// Reads one frame's body (the length checked) without opening it.
QCoro::Task<QByteArray> readFrameBody(ByteChannel &lane, QDeadlineTimer deadline) {
    std::array<char, kFrameHeaderSize> header;
    co_await lane.readInto(header, deadline);
    const quint32 length = frameBodyLength(QByteArrayView(header.data(), kFrameHeaderSize));
    QByteArray body(qsizetype(length), Qt::Uninitialized);
    co_await lane.readInto(std::span<char>(body.data(), size_t(length)), deadline);
    co_return body;
}

// The reused frame buffer is kept up to this size (a gathered write, or a video frame of up to
// about 2 MiB); a larger frame grows it for one write only, so a rare huge keyframe does not
// pin its size.
constexpr qsizetype kKeptFrameBuffer = 2 * 1024 * 1024 + 4096;

} // namespace

// ---- SendCompletion -------------------------------------------------------------------------

QCoro::Task<void> SendCompletion::wait(QDeadlineTimer deadline) const {
    const std::shared_ptr<State> state = m_state;
    if (!state->finished) {
        SingleWaiter waiter;
        state->waiters.push_back(&waiter);
        const bool woken = co_await waiter.wait(deadline);
        std::erase(state->waiters, &waiter);
        if (!woken) throw TimeoutError(QStringLiteral("Send timed out"));
    }
    if (state->error) std::rethrow_exception(state->error);
}

void SendCompletion::finish(std::exception_ptr error) const {
    const std::shared_ptr<State> state = m_state;
    if (state->finished) return;
    state->finished = true;
    state->error = std::move(error);
    // A woken waiter runs on at once and removes itself; skip any that left meanwhile.
    const std::vector<SingleWaiter *> waiting = state->waiters;
    for (SingleWaiter *waiter : waiting) {
        if (std::find(state->waiters.begin(), state->waiters.end(), waiter) != state->waiters.end())
            waiter->wake();
    }
}

// ---- SecureChannel --------------------------------------------------------------------------

SecureChannel::SecureChannel(std::shared_ptr<ByteChannel> lane, const AesKey &key, QString sessionId,
                             std::shared_ptr<NonceRegistry> nonces)
    : m_lane(std::move(lane)), m_cipher(key), m_sessionId(std::move(sessionId)),
      m_sessionIdUtf8(m_sessionId.toUtf8()), m_nonces(std::move(nonces)), m_sequence(m_nonces->startSequence()) {
    m_lane->limitUnsentBytes(kLaneUnsentBytes);
}

SecureChannel::~SecureChannel() {
    // Reached without close() only when the send loop is idle (it holds a reference while it
    // runs); queued packets still learn that they will never go out.
    m_closed = true;
    failQueued();
    if (m_lane) m_lane->close();
}

QCoro::Task<std::shared_ptr<SecureChannel>> SecureChannel::create(std::shared_ptr<ByteChannel> lane,
                                                                  QString password, QString sessionId,
                                                                  SessionKeyCache &keys) {
    const AesKey key = co_await keys.derive(password, kChannelSaltLabel, sessionId);
    co_return std::shared_ptr<SecureChannel>(new SecureChannel(std::move(lane), key, std::move(sessionId),
                                                               NonceRegistry::forKey(key, NonceOwner::viewer)));
}

QCoro::Task<AcceptedSecureChannel> SecureChannel::acceptFirstPacket(std::shared_ptr<ByteChannel> lane,
                                                                    QStringList passwords, QString sessionId,
                                                                    QDeadlineTimer deadline,
                                                                    SessionKeyCache &keys) {
    const QByteArray body = co_await readFrameBody(*lane, deadline);
    const QByteArray sessionIdUtf8 = sessionId.toUtf8();

    QStringList candidates;
    for (const QString &password : passwords) {
        if (!password.isEmpty() && !candidates.contains(password)) candidates.append(password);
    }
    for (const QString &candidate : candidates) {
        const AesKey key = co_await keys.derive(candidate, kChannelSaltLabel, sessionId);
        AesGcm cipher(key);
        std::optional<RemotePacket> packet = openFrameBody(cipher, sessionIdUtf8, body);
        if (!packet) continue;
        // A first frame seen before is an earlier lane's hello played again: not a viewer.
        std::shared_ptr<NonceRegistry> nonces = NonceRegistry::forKey(key, NonceOwner::host);
        if (!nonces->admitFrame(QByteArrayView(body).first(kGcmNonceSize)))
            throw SecureFrameError(QStringLiteral("Replayed first frame"));
        std::shared_ptr<SecureChannel> channel(
            new SecureChannel(std::move(lane), key, std::move(sessionId), std::move(nonces)));
        co_return AcceptedSecureChannel{std::move(channel), std::move(*packet), candidate};
    }
    throw RemoteAuthenticationError(QStringLiteral("La contraseña remota no coincide."));
}

std::deque<SecureChannel::PendingPacket> &SecureChannel::queueFor(PacketPriority priority) {
    switch (priority) {
    case PacketPriority::interactive:
        return m_interactive;
    case PacketPriority::standard:
        return m_standard;
    case PacketPriority::background:
        break;
    }
    return m_background;
}

qsizetype &SecureChannel::queuedBytesFor(PacketPriority priority) { return m_queuedBytes[size_t(priority)]; }

SendCompletion SecureChannel::send(quint8 type, QByteArray payload) {
    return enqueue(type, std::move(payload), packetPriority(type), false);
}

SendCompletion SecureChannel::send(quint8 type, QByteArray payload, PacketPriority priority) {
    return enqueue(type, std::move(payload), priority, false);
}

QCoro::Task<SendCompletion> SecureChannel::sendBulk(quint8 type, QByteArray payload, QDeadlineTimer deadline) {
    const auto self = shared_from_this();
    const PacketPriority priority = packetPriority(type);
    bool woken = true;
    while (!m_closed && !m_bulkFailure && queuedBytesFor(priority) >= kBulkBacklogBytes) {
        SingleWaiter room;
        m_bulkWaiters.push_back(&room);
        woken = co_await room.wait(deadline);
        std::erase(m_bulkWaiters, &room);
        if (!woken) throw TimeoutError(QStringLiteral("Send timed out"));
    }
    if (m_closed) throw ConnectionError(kChannelClosed);
    if (m_bulkFailure) std::rethrow_exception(std::exchange(m_bulkFailure, {}));
    if (payload.size() > kMaximumPacketPayload)
        throw ArgumentError(QStringLiteral("Packet payload too large: %1 bytes").arg(payload.size()));
    co_return enqueue(type, std::move(payload), priority, true);
}

SendCompletion SecureChannel::enqueue(quint8 type, QByteArray payload, PacketPriority priority, bool fromBulk) {
    SendCompletion completion;
    if (m_closed) {
        completion.finish(channelClosedError());
        return completion;
    }
    if (payload.size() > kMaximumPacketPayload) {
        // The peer would refuse such a frame and drop the lane: refused here instead.
        completion.finish(std::make_exception_ptr(
            ArgumentError(QStringLiteral("Packet payload too large: %1 bytes").arg(payload.size()))));
        return completion;
    }
    // Without a private block the bytes belong to the caller (raw data) and could change under
    // us while queued; sealing at once below reads them before the caller gets control back.
    if (!payload.data_ptr().d_ptr() && m_draining) payload.detach();
    queuedBytesFor(priority) += payload.size();
    queueFor(priority).push_back(PendingPacket{type, fromBulk, std::move(payload), completion});
    _drainSendQueue();
    return completion;
}

void SecureChannel::failQueued() {
    for (auto *queue : {&m_interactive, &m_standard, &m_background}) {
        // Taken out first: a completion's waiter runs synchronously and may queue again.
        std::deque<PendingPacket> failed = std::exchange(*queue, {});
        for (PendingPacket &packet : failed) packet.completion.finish(channelClosedError());
    }
    m_queuedBytes = {};
    wakeBulkSenders();
}

void SecureChannel::wakeBulkSenders() {
    // A woken sender runs on at once and removes itself; skip any that left meanwhile.
    const std::vector<SingleWaiter *> waiting = m_bulkWaiters;
    for (SingleWaiter *waiter : waiting) {
        if (std::find(m_bulkWaiters.begin(), m_bulkWaiters.end(), waiter) != m_bulkWaiters.end()) waiter->wake();
    }
}

void SecureChannel::takeBatch() {
    qsizetype bytes = 0;
    for (PacketPriority priority : {PacketPriority::interactive, PacketPriority::standard, PacketPriority::background}) {
        std::deque<PendingPacket> &queue = queueFor(priority);
        while (!queue.empty()) {
            const qsizetype frame = sealedFrameSize(queue.front().payload.size());
            if (!m_batch.empty() && bytes + frame > kGatherBytes) return;
            bytes += frame;
            queuedBytesFor(priority) -= queue.front().payload.size();
            m_batch.push_back(std::move(queue.front()));
            queue.pop_front();
        }
    }
}

void SecureChannel::writeBatch() {
    qsizetype total = 0;
    for (const PendingPacket &packet : m_batch) total += sealedFrameSize(packet.payload.size());
    if (total > m_framesCapacity) {
        m_frames.reset(new char[size_t(total)]);
        m_framesCapacity = total;
    }
    char *cursor = m_frames.get();
    std::array<unsigned char, kGcmNonceSize> nonce;
    for (const PendingPacket &packet : m_batch) {
        if (!m_sequence.next(nonce)) {
            m_sequence = m_nonces->startSequence();
            m_sequence.next(nonce);
        }
        const qsizetype size = sealedFrameSize(packet.payload.size());
        sealFrameInto(m_cipher, m_sessionIdUtf8, nonce, packet.type, packet.payload,
                      std::span<char>(cursor, size_t(size)));
        cursor += size;
    }
    // The lane copies what the kernel does not take at once, so the buffer is free again here.
    m_lane->add(QByteArrayView(m_frames.get(), cursor - m_frames.get()));
    if (m_framesCapacity > kKeptFrameBuffer) {
        m_frames.reset();
        m_framesCapacity = 0;
    }
}

void SecureChannel::finishBatch(std::exception_ptr failure) {
    // Taken out first: a completion's waiter runs synchronously and may send again.
    std::vector<PendingPacket> batch = std::exchange(m_batch, {});
    for (PendingPacket &packet : batch) {
        if (failure && packet.fromBulk && !m_bulkFailure) m_bulkFailure = failure;
        packet.completion.finish(failure);
    }
    batch.clear();
    if (m_batch.empty()) m_batch = std::move(batch); // keeps the capacity for the next batch
}

void SecureChannel::_drainSendQueue() {
    if (m_draining) return;
    const auto self = shared_from_this();
    m_draining = true;
    while (!m_closed && (!m_interactive.empty() || !m_standard.empty() || !m_background.empty())) {
        takeBatch();
        std::exception_ptr failure;
        try {
            writeBatch();
        } catch (const std::exception &) {
            // Only a cipher failure gets here; it belongs to the packets of this batch.
            failure = std::current_exception();
        }
        wakeBulkSenders(); // room in the queues: they add behind this batch
        if (!failure && m_lane->hasPendingWrites()) {
            // The kernel did not take it all: the rest goes out from the event loop.
            auto waiting = _awaitBatch(); // detached; it runs the loop again when done
            return;
        }
        if (!failure && m_lane->isClosed())
            failure = std::make_exception_ptr(ConnectionError(QStringLiteral("Connection closed")));
        finishBatch(failure);
    }
    m_draining = false;
}

QCoro::Task<void> SecureChannel::_awaitBatch() {
    const auto self = shared_from_this();
    // This runs detached, so nothing may escape it: every failure belongs to the batch.
    std::exception_ptr failure;
    m_sendInFlight = true;
    try {
        co_await m_lane->flush(QDeadlineTimer(kFlushLimit));
    } catch (const std::exception &) {
        failure = std::current_exception();
    }
    m_sendInFlight = false;
    finishBatch(failure);
    if (m_closed) m_sendEnded.wake();
    m_draining = false;
    _drainSendQueue();
}

QCoro::Task<RemotePacket> SecureChannel::receive(QDeadlineTimer deadline) {
    const auto self = shared_from_this();
    std::optional<RemotePacket> packet;
    if (m_receivedSinceYield >= kReceiveSliceBytes) {
        // While frames are buffered, receives complete without a turn of the event loop; this
        // turn lets the process's other lanes and timers run between slices of a bulk stream.
        m_receivedSinceYield = 0;
        co_await sleepFor(std::chrono::milliseconds(0));
    }
    while (!packet) {
        QByteArray body = co_await readFrameBody(*m_lane, deadline);
        m_receivedSinceYield += kFrameHeaderSize + body.size();
        std::array<char, kGcmNonceSize> nonce; // kept apart: opening consumes the body
        std::memcpy(nonce.data(), body.constData(), nonce.size());
        packet = openFrameBody(m_cipher, m_sessionIdUtf8, std::move(body));
        if (!packet) throw SecureFrameError(QStringLiteral("Encrypted packet failed authentication"));
        if (!m_nonces->admitFrame(QByteArrayView(nonce.data(), qsizetype(nonce.size())))) {
            // Authentic but seen before: replayed or reflected by whoever sits on the path.
            ++m_replaysDropped;
            packet.reset();
        }
    }
    co_return std::move(*packet);
}

QCoro::Task<void> SecureChannel::close() {
    if (m_closed) co_return;
    const auto self = shared_from_this();
    m_closed = true;
    failQueued();
    if (m_sendInFlight) {
        // Its outcome does not matter any more; closing the lane below ends it if it still hangs.
        const bool ended = co_await m_sendEnded.wait(QDeadlineTimer(kCloseSendLimit));
        Q_UNUSED(ended);
    }
    m_lane->close();
}

} // namespace ostrel
