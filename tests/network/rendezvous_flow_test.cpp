// The product's rendezvous clients against the real server binary on a loopback port.
#include "network/host_channel.h"
#include "network/remote_broker.h"

#include "support/coro_test.h"
#include "support/server/rendezvous_server_process.h"

#include <gtest/gtest.h>

using namespace std::chrono_literals;
using namespace ostrel;
using ostrel::test::runTask;
using ostrel::test::spinUntil;

namespace {

const QString kHostId = QStringLiteral("111222333");
const QString kViewerId = QStringLiteral("444555666");

// Besides exact messages, this allows EXPECT_NE with "<no error>", which demands a failure without
// fixing its wording.
QString errorText(auto &&task) {
    try {
        runTask(std::move(task));
    } catch (const std::exception &error) {
        return describeException(error);
    }
    return QStringLiteral("<no error>");
}

// A real server, a host registered on it and a broker for both sides.
class RendezvousFlowTest : public ::testing::Test {
protected:
    // googletest builds a new fixture for each test, so each starts its own server and no
    // registration or session carries over.
    explicit RendezvousFlowTest(std::vector<std::string> serverArgs = {}) : server(std::move(serverArgs)) {}

    QString host() const { return QString::fromStdString(server.host()); }
    // The temporary broker lives to the end of the full expression, and runTask finishes inside
    // it. A task that is stored and run later needs a broker that is kept alive too, as in
    // openLanePair.
    RemoteBroker broker() const { return RemoteBroker(host(), server.port()); }

    // The callbacks write to the fixture's vectors, so channels registered here share incoming and
    // losses. The channels are locals of the test body and are destroyed before the fixture.
    void registerHost(HostChannel &channel) {
        runTask(channel.connect([this](const QString &error) { losses.push_back(error); },
                                [this](const IncomingSession &session) { incoming.push_back(session); },
                                kHostId));
    }

    // CONNECT from the viewer; returns the INCOMING the host received.
    IncomingSession requestAndReceive(HostChannel &channel) {
        // The viewer's reply and the host's announcement travel on different connections, so
        // either may come first; hence the wait below. That wait asks just for a non-empty list,
        // so call this once per test: an earlier session would satisfy it at once.
        const QString sessionId = runTask(broker().requestSession(kViewerId, kHostId));
        EXPECT_TRUE(spinUntil([&] { return !incoming.empty(); }));
        IncomingSession session = incoming.back();
        // Both sides must hold the same session id, since later calls from either side name the
        // session by it.
        EXPECT_EQ(session.sessionId, sessionId);
        EXPECT_EQ(session.controllerId, kViewerId);
        EXPECT_FALSE(session.sessionSecret.isEmpty());
        return session;
    }

    test::RendezvousServerProcess server;
    std::vector<IncomingSession> incoming;
    std::vector<QString> losses;
};

class ShortLimitsTest : public RendezvousFlowTest {
protected:
    // The limits are in seconds. Tests must beat faster than the 1.2 second presence timeout to
    // stay registered; the 200 ms they use leaves room for about six beats.
    ShortLimitsTest()
        : RendezvousFlowTest({"--approval-window", "0.5", "--presence-timeout", "1.2", "--unpaired-lane-wait", "1"}) {}
};

// Opens both lanes of one kind concurrently, as the two processes of a session do.
std::pair<std::shared_ptr<ByteChannel>, std::shared_ptr<ByteChannel>>
openLanePair(const RemoteBroker &broker, const IncomingSession &session, const QString &token, RelayLane lane) {
    std::shared_ptr<ByteChannel> hostLane, viewerLane;
    // Captures by reference are fine because runTask blocks until the coroutine ends, while the
    // closure and both lane pointers are still in scope.
    auto openBoth = [&]() -> QCoro::Task<void> {
        RemoteBroker b = broker;
        // Both requests are started before either is awaited. A lane is ready once its partner has
        // arrived, so awaiting the host's lane first would hold back the viewer's request it is
        // waiting for.
        auto hostSide = b.openRelay(kHostId, kRelayRoleHost, session.sessionSecret, session.sessionId, lane);
        auto viewerSide = b.openRelay(kViewerId, kRelayRoleController, token, session.sessionId, lane);
        hostLane = co_await std::move(hostSide);
        viewerLane = co_await std::move(viewerSide);
    };
    runTask(openBoth(), 15s);
    return {hostLane, viewerLane};
}

} // namespace

TEST_F(RendezvousFlowTest, ApprovedSessionPairsMediaAndControlLanesAndForwardsBothWays) {
    HostChannel presence(host(), server.port());
    registerHost(presence);
    EXPECT_TRUE(runTask(broker().isHostAvailable(kHostId)));
    // An id that nobody registered, to show that the lookup above does not succeed for just
    // anything.
    EXPECT_FALSE(runTask(broker().isHostAvailable(QStringLiteral("999888777"))));

    const IncomingSession session = requestAndReceive(presence);
    // Polled before the host answers, so the accepted result further down must come from
    // respond().
    EXPECT_EQ(runTask(broker().waitForApproval(kViewerId, session.sessionId)).approval, SessionApproval::waiting);
    runTask(broker().respond(true, kHostId, session.sessionSecret, session.sessionId));
    const auto approval = runTask(broker().waitForApproval(kViewerId, session.sessionId));
    ASSERT_EQ(approval.approval, SessionApproval::accepted);
    ASSERT_FALSE(approval.relayToken.isEmpty());

    auto [hostMedia, viewerMedia] = openLanePair(broker(), session, approval.relayToken, RelayLane::media);
    auto [hostControl, viewerControl] = openLanePair(broker(), session, approval.relayToken, RelayLane::control);
    ASSERT_TRUE(hostMedia && viewerMedia && hostControl && viewerControl);

    // Lanes of different kinds are not crossed, and bytes go both ways unchanged.
    QByteArray big(300000, '\0');
    // The values run 7, 38, 69 and so on, and repeat after 256 bytes. A block that is lost,
    // doubled or moved by any other distance therefore breaks the comparison.
    for (int i = 0; i < big.size(); ++i) big[i] = char(i * 31 + 7);
    // All four writes come before the first read, so the lanes carry data at the same time and a
    // mix-up between them would show in the texts.
    viewerMedia->add(big);
    hostControl->add("to viewer on control");
    viewerControl->add("to host on control");
    hostMedia->add("to viewer on media");
    EXPECT_EQ(runTask(hostMedia->readExactly(big.size(), QDeadlineTimer(10s))), big);
    // The count is the exact length of the text sent, here 20 characters, and 18 for the two
    // below. Change text and count together, or the read waits for bytes that do not come.
    EXPECT_EQ(runTask(viewerControl->readExactly(20, QDeadlineTimer(5s))), QByteArray("to viewer on control"));
    EXPECT_EQ(runTask(hostControl->readExactly(18, QDeadlineTimer(5s))), QByteArray("to host on control"));
    EXPECT_EQ(runTask(viewerMedia->readExactly(18, QDeadlineTimer(5s))), QByteArray("to viewer on media"));

    // Closing one side closes the other.
    hostMedia->close();
    // The exact message matters: it tells a close passed on by the server from a read that merely
    // ran into its deadline.
    EXPECT_EQ(errorText(viewerMedia->readExactly(1, QDeadlineTimer(5s))), QStringLiteral("Connection closed"));
    // The presence connection is separate from the lanes, so closing a lane is no loss for the
    // host.
    EXPECT_TRUE(losses.empty());
    presence.close();
    // Gives a late loss report time to arrive before the list is checked again.
    test::spinFor(100ms);
    EXPECT_TRUE(losses.empty()) << "close() must not report a loss";
}

TEST_F(RendezvousFlowTest, RejectionReachesTheViewerAndWrongCredentialsAreRefused) {
    HostChannel presence(host(), server.port());
    registerHost(presence);
    const IncomingSession session = requestAndReceive(presence);

    // An answer with the wrong secret, or from another device, is refused and changes nothing.
    const QString wrongSecret = errorText(broker().respond(true, kHostId, session.sessionSecret + "x", session.sessionId));
    // One added character makes the secret wrong, so a match on its beginning is not enough.
    EXPECT_NE(wrongSecret, QStringLiteral("<no error>"));
    EXPECT_NE(errorText(broker().respond(true, QStringLiteral("000111222"), session.sessionSecret, session.sessionId)),
              QStringLiteral("<no error>"));
    // Still waiting after both refused answers, which leaves the session open for the valid
    // rejection further down.
    EXPECT_EQ(runTask(broker().waitForApproval(kViewerId, session.sessionId)).approval, SessionApproval::waiting);
    // Only the requesting controller may poll.
    EXPECT_NE(runTask(broker().waitForApproval(QStringLiteral("777777777"), session.sessionId)).approval,
              SessionApproval::waiting);

    // A host lane with the wrong secret, and any lane of an unknown session, are refused.
    EXPECT_TRUE(errorText(broker().openRelay(kHostId, kRelayRoleHost, session.sessionSecret + "x", session.sessionId))
                    .startsWith(QStringLiteral("Relay rechazado: ")));
    EXPECT_TRUE(errorText(broker().openRelay(kHostId, kRelayRoleHost, session.sessionSecret, QStringLiteral("nope")))
                    .startsWith(QStringLiteral("Relay rechazado: ")));

    // The same call as the refused ones, now with the right host and secret, and it settles the
    // session.
    runTask(broker().respond(false, kHostId, session.sessionSecret, session.sessionId));
    EXPECT_EQ(runTask(broker().waitForApproval(kViewerId, session.sessionId)).approval, SessionApproval::rejected);
    // A rejected session opens no lanes, whatever token the viewer tries.
    EXPECT_TRUE(errorText(broker().openRelay(kViewerId, kRelayRoleController, QStringLiteral("guess"), session.sessionId))
                    .startsWith(QStringLiteral("Relay rechazado: ")));
    // No secret reaches the server's log.
    EXPECT_EQ(server.stderrText().find(session.sessionSecret.toStdString()), std::string::npos);
}

TEST_F(RendezvousFlowTest, ControllerLaneNeedsTheRelayToken) {
    HostChannel presence(host(), server.port());
    registerHost(presence);
    const IncomingSession session = requestAndReceive(presence);
    runTask(broker().respond(true, kHostId, session.sessionSecret, session.sessionId));
    const auto approval = runTask(broker().waitForApproval(kViewerId, session.sessionId));
    ASSERT_EQ(approval.approval, SessionApproval::accepted);
    // The session is accepted and the session id is right, so the token is the one thing that can
    // cause the refusal.
    EXPECT_TRUE(errorText(broker().openRelay(kViewerId, kRelayRoleController, approval.relayToken + "x",
                                             session.sessionId, RelayLane::control))
                    .startsWith(QStringLiteral("Relay rechazado: ")));
    // The secret is not a controller token either.
    EXPECT_TRUE(errorText(broker().openRelay(kViewerId, kRelayRoleController, session.sessionSecret,
                                             session.sessionId, RelayLane::control))
                    .startsWith(QStringLiteral("Relay rechazado: ")));
    EXPECT_EQ(server.stderrText().find(approval.relayToken.toStdString()), std::string::npos);
}

TEST_F(RendezvousFlowTest, UnregisteredTargetAndOverLongRequests) {
    // This test registers no host, so any target is unknown, including kHostId in the lookup at
    // the end.
    EXPECT_EQ(errorText(broker().requestSession(kViewerId, QStringLiteral("123123123"))),
              QStringLiteral("El equipo 123123123 no está disponible."));
    // A request line over the server's limit gets no session; the client reports a failure.
    const QString huge(2000, QLatin1Char('9'));
    // Just the failure is checked, not its wording.
    EXPECT_NE(errorText(broker().requestSession(kViewerId, huge)), QStringLiteral("<no error>"));
    // The server keeps serving.
    EXPECT_FALSE(runTask(broker().isHostAvailable(kHostId)));
}

TEST_F(ShortLimitsTest, UnansweredSessionExpires) {
    HostChannel presence(host(), server.port());
    // Set before registering, so the host stays present while the session runs out. The approval
    // window is 0.5 seconds, well inside the 5 seconds allowed below.
    presence.setHeartbeatInterval(200ms);
    registerHost(presence);
    const IncomingSession session = requestAndReceive(presence);
    // Each check is a complete poll as the viewer would make it. It reads waiting until the window
    // has passed, then expired.
    EXPECT_TRUE(spinUntil([&] {
        return runTask(broker().waitForApproval(kViewerId, session.sessionId)).approval == SessionApproval::expired;
    }, 5s));
    // Too late to accept.
    EXPECT_NE(errorText(broker().respond(true, kHostId, session.sessionSecret, session.sessionId)),
              QStringLiteral("<no error>"));
}

TEST_F(ShortLimitsTest, HeartbeatsKeepARegistrationAliveAndSilenceDropsIt) {
    HostChannel kept(host(), server.port());
    kept.setHeartbeatInterval(200ms);
    registerHost(kept);
    // Outlasts two timeouts of 1.2 seconds, so the registration cannot have survived on its first
    // message alone.
    test::spinFor(2500ms); // twice the presence timeout
    EXPECT_TRUE(runTask(broker().isHostAvailable(kHostId)));
    EXPECT_TRUE(losses.empty());

    // Changed on a channel that is already connected. The next beat is now far beyond the 5 second
    // wait, so the server's timeout of 1.2 seconds runs out first.
    kept.setHeartbeatInterval(60s); // silence from now on
    EXPECT_TRUE(spinUntil([&] { return !losses.empty(); }, 5s)) << "the dropped registration is a loss";
    EXPECT_EQ(losses.size(), 1u);
    // The loss is seen first, so this lookup cannot run ahead of the server dropping the host.
    EXPECT_FALSE(runTask(broker().isHostAvailable(kHostId)));
}

TEST_F(RendezvousFlowTest, ANewerRegistrationReplacesTheOlderOne) {
    HostChannel first(host(), server.port());
    registerHost(first);
    std::vector<IncomingSession> secondIncoming;
    HostChannel second(host(), server.port());
    // The second channel has its own callbacks instead of registerHost(), so that losses and
    // incoming speak for the first channel alone.
    runTask(second.connect([](const QString &) {},
                           [&](const IncomingSession &session) { secondIncoming.push_back(session); }, kHostId));
    EXPECT_TRUE(spinUntil([&] { return losses.size() == 1; })) << "the replaced registration is told once";
    // Sent after the first channel has learned of its replacement, so the request meets the newer
    // registration.
    runTask(broker().requestSession(kViewerId, kHostId));
    EXPECT_TRUE(spinUntil([&] { return secondIncoming.size() == 1; }));
    // Checked after the second channel got its announcement, which shows that the session was not
    // announced to the older one as well.
    EXPECT_TRUE(incoming.empty());
}
