/*
 * Talks to the rendezvous server in single text lines with fields separated by '|'. Lookups,
 * session requests, approval waits and answers each open their own connection through _request,
 * which shakes hands, sends one line, reads one reply and closes. openRelay starts the same way
 * but keeps the connection and returns it once the server says READY. Failures after connecting
 * close the channel before the exception leaves, and an unexpected reply becomes a
 * RendezvousException.
 */
#include "network/remote_broker.h"


using namespace std::chrono_literals;

namespace ostrel {

namespace {
constexpr auto kRequestTimeout = 5s;
constexpr auto kRelayConnectTimeout = 8s;
constexpr auto kMediaReadyTimeout = 30s;
constexpr auto kControlReadyTimeout = 5s;
// Reply limits as maximumLength of readLine: a line may carry one byte less.
constexpr int kHandshakeReplyLimit = 64;
constexpr int kRequestReplyLimit = 512;
constexpr int kRelayReplyLimit = 256;

// The time starts running when the timer is made, so call this right before the step it limits.
QDeadlineTimer after(std::chrono::milliseconds limit) { return QDeadlineTimer(limit); }
} // namespace

// Must be the first exchange on a new channel. Sending and reading share one deadline, so a slow
// flush leaves less time for the reply.
QCoro::Task<void> performHandshake(ByteChannel &channel) {
    channel.addLine(QStringLiteral("HELLO|%1").arg(kRendezvousProtocolVersion));
    const auto deadline = after(kRequestTimeout);
    co_await channel.flush(deadline);
    const QString reply = co_await channel.readLine(kHandshakeReplyLimit, deadline);
    if (reply != QStringLiteral("HELLO|%1|OK").arg(kRendezvousProtocolVersion)) {
        throw RendezvousException(QStringLiteral("El servidor no soporta el protocolo %1: %2")
                                      .arg(kRendezvousProtocolVersion)
                                      .arg(reply));
    }
}

QCoro::Task<QString> RemoteBroker::_request(QString line) {
    // Declared outside the try so the handlers can close it; it is still null when connecting
    // itself fails.
    std::shared_ptr<ByteChannel> channel;
    try {
        channel = co_await ByteChannel::connectTo(m_host, m_port, kRequestTimeout, m_scope);
        co_await performHandshake(*channel);
        channel->addLine(line);
        // Each step gets a fresh limit here, unlike in the handshake: connect, handshake, flush
        // and read have 5 s each, so a slow request may take about 20 s.
        co_await channel->flush(after(kRequestTimeout));
        QString reply = co_await channel->readLine(kRequestReplyLimit, after(kRequestTimeout));
        channel->close();
        co_return reply;
    } catch (const RendezvousException &) {
        // Passed on unchanged, so a handshake refusal keeps its own message instead of being
        // wrapped as a contact failure.
        if (channel) channel->close();
        throw;
    } catch (const std::exception &error) {
        if (channel) channel->close();
        throw RendezvousException(QStringLiteral("No se pudo contactar %1:%2: %3")
                                      .arg(m_host)
                                      .arg(m_port)
                                      .arg(describeException(error)));
    }
}

QCoro::Task<bool> RemoteBroker::isHostAvailable(QString deviceId) {
    // Each line is built before the co_await: GCC 12 destroys a temporary of a co_await operand
    // twice (harmless for a literal's static data today, and not to be relied on).
    QString line = QStringLiteral("LOOKUP|%1").arg(deviceId);
    const QString reply = co_await _request(std::move(line));
    const std::optional<bool> available = parseLookupReply(reply, deviceId);
    // An unreadable reply is an error, distinct from a valid "not available", which returns false.
    if (!available) throw RendezvousException(QStringLiteral("Respuesta de disponibilidad no válida: %1").arg(reply));
    co_return *available;
}

QCoro::Task<QString> RemoteBroker::requestSession(QString controllerId, QString targetId) {
    QString line = QStringLiteral("CONNECT|%1|%2").arg(controllerId, targetId);
    const QString reply = co_await _request(std::move(line));
    bool targetMissing = false;
    const std::optional<QString> sessionId = parseSessionReply(reply, targetId, targetMissing);
    // Tested before the missing id, so an absent target gets its own message rather than the
    // general one with the raw reply.
    if (targetMissing) throw RendezvousException(QStringLiteral("El equipo %1 no está disponible.").arg(targetId));
    if (!sessionId) throw RendezvousException(QStringLiteral("No se pudo crear la sesión: %1").arg(reply));
    co_return *sessionId;
}

QCoro::Task<SessionApprovalResult> RemoteBroker::waitForApproval(QString controllerId, QString sessionId) {
    // The session goes first on the wire, though it is the second parameter; both are QString, so
    // the compiler would not notice a swap.
    QString line = QStringLiteral("WAIT|%1|%2").arg(sessionId, controllerId);
    const QString reply = co_await _request(std::move(line));
    const std::optional<SessionApprovalResult> result = parseApprovalReply(reply);
    if (!result) throw RendezvousException(reply);
    co_return *result;
}

QCoro::Task<void> RemoteBroker::respond(bool accept, QString hostId, QString sessionSecret, QString sessionId) {
    const QString verb = accept ? QStringLiteral("ACCEPT") : QStringLiteral("REJECT");
    // One arg call with all four values fills the places in a single pass, so a "%1" inside a
    // value is not replaced in turn. The secret goes last here, unlike in the parameter list.
    QString line = QStringLiteral("%1|%2|%3|%4").arg(verb, sessionId, hostId, sessionSecret);
    const QString reply = co_await _request(std::move(line));
    if (reply != QLatin1String("OK")) throw RendezvousException(reply);
}

QCoro::Task<std::shared_ptr<ByteChannel>> RemoteBroker::openRelay(QString deviceId, QString role, QString token,
                                                                  QString sessionId, RelayLane lane) {
    // Outside the try because there is no channel to close until this succeeds.
    auto channel = co_await ByteChannel::connectTo(m_host, m_port, kRelayConnectTimeout, m_scope);
    try {
        co_await performHandshake(*channel);
        QString line = QStringLiteral("RELAY|%1|%2|%3|%4").arg(sessionId, role, deviceId, token);
        // The control lane adds a sixth field, as in "RELAY|s|r|d|t|CONTROL"; the other lane is
        // requested by leaving it out.
        if (lane == RelayLane::control) line += QStringLiteral("|CONTROL");
        channel->addLine(line);
        const auto limit = lane == RelayLane::control ? kControlReadyTimeout : kMediaReadyTimeout;
        // Covers both the flush and the wait for READY: 5 s in total on the control lane, 30 s
        // otherwise.
        const auto deadline = after(limit);
        co_await channel->flush(deadline);
        const QString reply = co_await channel->readLine(kRelayReplyLimit, deadline);
        if (reply != QLatin1String("READY")) {
            throw RendezvousException(QStringLiteral("Relay rechazado: %1").arg(reply));
        }
        // Returned open: from here on the caller is responsible for closing it.
        co_return channel;
    } catch (...) {
        // Closes on every kind of exception and rethrows it as it came, so callers may also see
        // types other than RendezvousException, which _request would have wrapped.
        channel->close();
        throw;
    }
}

} // namespace ostrel
