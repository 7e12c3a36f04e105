#pragma once
// The one-shot requests of the rendezvous line protocol and the relay lanes.

#include "network/byte_channel.h"
#include "network/rendezvous_client.h"
#include "network/rendezvous_replies.h"

#include <QCoroTask>
#include <QString>

#include <memory>

namespace ostrel {

// `media` carries video, clipboard, files and the start-up packets; `control` carries input and
// session control so that it never queues behind video.
enum class RelayLane { media, control };

inline const QString kRelayRoleHost = QStringLiteral("HOST");
inline const QString kRelayRoleController = QStringLiteral("CONTROLLER");

// Version of the rendezvous line protocol spoken in the handshake.
inline constexpr int kRendezvousProtocolVersion = 2;

// Sends "HELLO|2" and requires "HELLO|2|OK" within 5 s (at most 63 characters); anything else is
// a RendezvousException naming the version and the reply. Shared with the presence channel.
QCoro::Task<void> performHandshake(ByteChannel &channel);

// Stateless: every request opens a connection of its own. Event thread only.
class RemoteBroker {
public:
    // Closing `scope` ends every exchange this broker and its copies have under way, and any
    // they start later fails at once.
    RemoteBroker(QString host, quint16 port, std::shared_ptr<CancelScope> scope = {})
        : m_host(std::move(host)), m_port(port), m_scope(std::move(scope)) {}
    explicit RemoteBroker(const RendezvousClient &client, std::shared_ptr<CancelScope> scope = {})
        : RemoteBroker(client.host(), client.port(), std::move(scope)) {}

    const QString &host() const noexcept { return m_host; }
    quint16 port() const noexcept { return m_port; }

    QCoro::Task<bool> isHostAvailable(QString deviceId);
    // The session ID the server assigned.
    QCoro::Task<QString> requestSession(QString controllerId, QString targetId);
    QCoro::Task<SessionApprovalResult> waitForApproval(QString controllerId, QString sessionId);
    QCoro::Task<void> respond(bool accept, QString hostId, QString sessionSecret, QString sessionId);

    // Opens a relay lane; on "READY" the caller owns the returned channel, which from then on
    // carries only the session's encrypted frames. Connection and time-out failures pass through
    // unwrapped; any other answer is "Relay rechazado: {reply}".
    QCoro::Task<std::shared_ptr<ByteChannel>> openRelay(QString deviceId, QString role, QString token,
                                                        QString sessionId,
                                                        RelayLane lane = RelayLane::media);

private:
    QCoro::Task<QString> _request(QString line);

    QString m_host;
    quint16 m_port;
    std::shared_ptr<CancelScope> m_scope;
};

} // namespace ostrel
