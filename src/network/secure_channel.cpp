#include "network/secure_channel.h"

#include "network/channel_labels.h"
#include "network/secure_frame.h"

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
    const QByteArray header = co_await lane.readExactly(kFrameHeaderSize, deadline);
    const quint32 length = frameBodyLength(header);
    QByteArray body = co_await lane.readExactly(length, deadline);
    co_return body;
}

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
      m_sessionIdUtf8(m_sessionId.toUtf8()), m_nonces(std::move(nonces)) {}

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
        if (!nonces->admit(QByteArrayView(body).first(kGcmNonceSize)))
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

SendCompletion SecureChannel::send(quint8 type, QByteArray payload) {
    SendCompletion completion;
    if (m_closed) {
        completion.finish(channelClosedError());
        return completion;
    }
    // Without a private block the bytes belong to the caller (raw data) and could change under us.
    if (!payload.data_ptr().d_ptr()) payload.detach();
    queueFor(packetPriority(type)).push_back(PendingPacket{type, std::move(payload), completion});
    if (!m_draining) {
        // Detached: the loop keeps this channel alive while it runs and catches its own failures.
        auto loop = _drainSendQueue();
    }
    return completion;
}

void SecureChannel::failQueued() {
    for (auto *queue : {&m_interactive, &m_standard, &m_background}) {
        // Taken out first: a completion's waiter runs synchronously and may queue again.
        std::deque<PendingPacket> failed = std::exchange(*queue, {});
        for (PendingPacket &packet : failed) packet.completion.finish(channelClosedError());
    }
}

QCoro::Task<void> SecureChannel::_drainSendQueue() {
    const auto self = shared_from_this();
    m_draining = true;
    while (!m_closed) {
        std::deque<PendingPacket> *queue = !m_interactive.empty() ? &m_interactive
                                           : !m_standard.empty()  ? &m_standard
                                           : !m_background.empty() ? &m_background
                                                                   : nullptr;
        if (!queue) break;
        PendingPacket packet = std::move(queue->front());
        queue->pop_front();

        // This loop runs detached, so nothing may escape it: every failure belongs to its packet.
        std::exception_ptr failure;
        m_sendInFlight = true;
        try {
            co_await _sendNow(packet.type, packet.payload);
        } catch (const std::exception &) {
            failure = std::current_exception();
        }
        m_sendInFlight = false;
        packet.completion.finish(failure);
        if (m_closed) m_sendEnded.wake();
    }
    m_draining = false;
}

QCoro::Task<void> SecureChannel::_sendNow(quint8 type, const QByteArray &payload) {
    const SealedFrame frame = sealFrame(m_cipher, m_sessionIdUtf8, type, payload);
    // Remembered before it leaves: if it ever comes back, it was reflected.
    m_nonces->remember(QByteArrayView(frame.body).first(kGcmNonceSize));
    m_lane->add(frame.header);
    m_lane->add(frame.body);
    co_await m_lane->flush(QDeadlineTimer(kFlushLimit));
}

QCoro::Task<RemotePacket> SecureChannel::receive(QDeadlineTimer deadline) {
    const auto self = shared_from_this();
    std::optional<RemotePacket> packet;
    while (!packet) {
        QByteArray body = co_await readFrameBody(*m_lane, deadline);
        std::array<char, kGcmNonceSize> nonce; // kept apart: opening consumes the body
        std::memcpy(nonce.data(), body.constData(), nonce.size());
        packet = openFrameBody(m_cipher, m_sessionIdUtf8, std::move(body));
        if (!packet) throw SecureFrameError(QStringLiteral("Encrypted packet failed authentication"));
        if (!m_nonces->admit(QByteArrayView(nonce.data(), qsizetype(nonce.size())))) {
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
