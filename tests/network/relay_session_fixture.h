#pragma once
// A real rendezvous server with an approved session on it, and paired relay lanes of that
// session: what a host-session process and a session-window process hold once the rendezvous is
// over. Event thread only; reusable by any test that needs a session's lanes.

#include "network/host_channel.h"
#include "network/remote_broker.h"

#include "support/coro_test.h"
#include "support/server/rendezvous_server_process.h"

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace ostrel::test {

struct ApprovedSession {
    QString sessionId;
    QString sessionSecret; // the host's lane credential
    QString relayToken;    // the viewer's lane credential
};

struct LanePair {
    std::shared_ptr<ByteChannel> host;
    std::shared_ptr<ByteChannel> viewer;
};

class RelaySessionFixture {
public:
    inline static const QString kHostId = QStringLiteral("731904562");
    inline static const QString kViewerId = QStringLiteral("258036147");

    explicit RelaySessionFixture(std::vector<std::string> serverArgs = {})
        : server(std::move(serverArgs)), m_presence(host(), server.port()) {
        runTask(m_presence.connect([this](const QString &error) { m_losses.push_back(error); },
                                   [this](const IncomingSession &session) { m_incoming.push_back(session); },
                                   kHostId),
                std::chrono::seconds(10));
    }

    QString host() const { return QString::fromStdString(server.host()); }
    RemoteBroker broker() const { return RemoteBroker(host(), server.port()); }

    // CONNECT from the viewer, INCOMING on the host's presence, ACCEPT, then WAIT until accepted.
    ApprovedSession approveSession() {
        const std::size_t seen = m_incoming.size();
        const QString sessionId = runTask(broker().requestSession(kViewerId, kHostId));
        if (!spinUntil([&] { return m_incoming.size() > seen; }))
            throw std::runtime_error("the host was not told of the incoming session");
        const IncomingSession incoming = m_incoming.back();
        runTask(broker().respond(true, kHostId, incoming.sessionSecret, sessionId));
        const SessionApprovalResult approval = runTask(broker().waitForApproval(kViewerId, sessionId));
        if (approval.approval != SessionApproval::accepted)
            throw std::runtime_error("the session was not approved");
        return {sessionId, incoming.sessionSecret, approval.relayToken};
    }

    // Both sides' lanes of one kind, opened concurrently as the two processes do.
    LanePair openLanes(const ApprovedSession &session, RelayLane lane = RelayLane::media) {
        LanePair pair;
        auto openBoth = [&]() -> QCoro::Task<void> {
            RemoteBroker b = broker();
            auto hostSide = b.openRelay(kHostId, kRelayRoleHost, session.sessionSecret, session.sessionId, lane);
            auto viewerSide = b.openRelay(kViewerId, kRelayRoleController, session.relayToken, session.sessionId, lane);
            pair.host = co_await std::move(hostSide);
            pair.viewer = co_await std::move(viewerSide);
        };
        runTask(openBoth(), std::chrono::seconds(15));
        return pair;
    }

    // Everything the presence connection reported as lost (should stay empty).
    const std::vector<QString> &presenceLosses() const { return m_losses; }

    RendezvousServerProcess server;

private:
    HostChannel m_presence;
    std::vector<IncomingSession> m_incoming;
    std::vector<QString> m_losses;
};

} // namespace ostrel::test
