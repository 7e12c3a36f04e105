/*
 * Drives a RendezvousRegistry directly, without sockets or sleeping: where time matters it is
 * passed in, as an offset from a fixed t0. The usual path is that a host registers its presence, a
 * viewer's connect creates a session and yields an announcement for the host, the host answers
 * with the secret from it, and the viewer's wait then returns a token. With secret and token the
 * two sides offer lanes, which pair up, or register UDP endpoints. Connection and lane numbers are
 * chosen by the tests, and a session's record stays until expire() removes it.
 */
#include "rendezvous_registry.h"

#include <gtest/gtest.h>

namespace ostrel::server {
namespace {

using Clock = RendezvousRegistry::Clock;
using Result = RendezvousRegistry::LaneOffer::Result;
using std::chrono::milliseconds;

const auto kHostAddress = asio::ip::make_address("10.0.0.1");
const auto kViewerAddress = asio::ip::make_address("10.0.0.2");
constexpr char kHostId[] = "222222222";
constexpr char kViewerId[] = "111111111";

// Copies the fields, because splitFields returns views into the line and callers pass temporaries:
// the string returned by wait() is gone before the fields taken from it are read.
std::vector<std::string> fields(const std::string& line) {
    std::vector<std::string> out;
    for (auto f : splitFields(line))
        out.emplace_back(f);
    return out;
}

class RegistryTest : public ::testing::Test {
protected:
    // Small values put each edge within a few calls or milliseconds. The function is static and
    // returns a fresh copy, so a test can change a few limits and build its own registry from
    // them.
    static ServerLimits limits() {
        ServerLimits l;
        l.approvalWindow = milliseconds(1000);
        l.unpairedLaneWait = milliseconds(500);
        l.udpRelayGrace = milliseconds(200);
        l.maxSessionsPerAddress = 2;
        l.maxRelaysPerAddress = 3;
        l.maxUdpEndpointsPerAddress = 2;
        l.udpSessionRateLimit = 10'000;
        l.udpPeerTimeout = milliseconds(1000);
        l.presenceLiveWindow = milliseconds(1000);
        l.incomingPerSecond = 100;  // out of the way of tests about other things
        return l;
    }

    // The id is known to both sides, the secret belongs to the host and the token to the viewer.
    // The token stays empty while the session is not accepted.
    struct Session {
        std::string id, secret, token;
    };

    // A host registered, a session requested, and (optionally) accepted.
    Session request(bool accept = true) {
        // Registering connection 7 again from the same address is accepted, so a test may call
        // request() more than once. Each call does use up one of the two sessions that
        // kViewerAddress may hold.
        registry.registerPresence(kHostId, 7, kHostAddress, t0);
        auto outcome = registry.connect({kViewerId, kHostId}, kViewerAddress, t0);
        const auto incoming = fields(outcome.incoming);
        EXPECT_EQ(incoming.size(), 4u);
        // The announcement reads INCOMING, session id, controller id, secret. EXPECT_EQ above only
        // records a mismatch; at() throws on a short line, which ends the test before it goes on
        // with a broken session.
        Session s{incoming.at(1), incoming.at(3), ""};
        if (accept) {
            EXPECT_EQ(registry.respond({true, s.id, kHostId, s.secret}, kHostAddress, t0), "OK");
            // The token exists only after the answer, so wait() must follow respond(); its reply
            // is then ACCEPTED|token.
            s.token = fields(registry.wait({s.id, kViewerId}, t0)).at(1);
        }
        return s;
    }

    // The host proves itself with the secret from the announcement, the viewer with the token from
    // wait(). Swapping the two is refused, as LanesNeedTheRightCredentials shows.
    RelayRequest hostLane(const Session& s, LaneKind kind = LaneKind::media) {
        return {s.id, LaneRole::host, kHostId, s.secret, kind};
    }
    RelayRequest viewerLane(const Session& s, LaneKind kind = LaneKind::media) {
        return {s.id, LaneRole::controller, kViewerId, s.token, kind};
    }

    RendezvousRegistry registry{limits()};
    // Read once per test, so results depend on the offsets added to it and not on how fast the
    // test runs.
    const Clock::time_point t0 = Clock::now();
};

using PresenceResult = RendezvousRegistry::PresenceOutcome::Result;

TEST_F(RegistryTest, NewerPresenceFromTheSameAddressReplacesOlder) {
    EXPECT_EQ(registry.lookup(kHostId, kViewerAddress, t0), std::string("NOT_FOUND|") + kHostId);
    EXPECT_EQ(registry.registerPresence(kHostId, 1, kHostAddress, t0).result, PresenceResult::registered);
    EXPECT_EQ(registry.lookup(kHostId, kViewerAddress, t0), std::string("PEER|") + kHostId + "|online");
    const auto replaced = registry.registerPresence(kHostId, 2, kHostAddress, t0);
    EXPECT_EQ(replaced.result, PresenceResult::replaced);
    // The outcome names the connection that lost its place, here number 1.
    EXPECT_EQ(replaced.displaced, 1u);
    // The displaced connection ending later must not remove its successor.
    registry.unregisterPresence(kHostId, 1);
    EXPECT_EQ(registry.lookup(kHostId, kViewerAddress, t0), std::string("PEER|") + kHostId + "|online");
    registry.unregisterPresence(kHostId, 2);
    EXPECT_EQ(registry.lookup(kHostId, kViewerAddress, t0), std::string("NOT_FOUND|") + kHostId);
}

TEST_F(RegistryTest, LivePresenceIsNotTakenOverFromAnotherAddress) {
    const auto intruder = asio::ip::make_address("10.0.0.66");
    ASSERT_EQ(registry.registerPresence(kHostId, 1, kHostAddress, t0).result, PresenceResult::registered);
    // The live window is 1000 ms, and only 900 have passed since the registration.
    EXPECT_EQ(registry.registerPresence(kHostId, 2, intruder, t0 + milliseconds(900)).result, PresenceResult::refused);
    // Heartbeats keep it live past the window counted from the registration.
    registry.presenceHeard(kHostId, 1, t0 + milliseconds(900));
    // The heartbeat came at 900, so 900 ms of silence have passed. Counted from the registration
    // it would be 1800, and the newcomer would be let in.
    EXPECT_EQ(registry.registerPresence(kHostId, 2, intruder, t0 + milliseconds(1800)).result, PresenceResult::refused);
    // The refused attempts left connection 1 as the owner.
    EXPECT_EQ(registry.connect({kViewerId, kHostId}, kViewerAddress, t0).presenceOwner, 1u);
    // Silent for the whole window: the host may have moved to another network.
    const auto moved = registry.registerPresence(kHostId, 3, intruder, t0 + milliseconds(1900));
    // From 900 to 1900 is exactly the window of 1000 ms, and at that edge the old presence already
    // gives way.
    EXPECT_EQ(moved.result, PresenceResult::replaced);
    EXPECT_EQ(moved.displaced, 1u);
}

TEST_F(RegistryTest, LookupsAndAnnouncementsAreRateLimited) {
    ServerLimits l = limits();
    l.lookupsPerSecond = 10;
    l.incomingPerSecond = 2;
    // Raised so that the session limit does not answer first: the fifth connect below is the third
    // from kViewerAddress, one more than the usual two.
    l.maxSessionsPerAddress = 100;
    RendezvousRegistry r(l);
    // Lookups: bursts of five seconds' worth per address, then one per tenth of a second.
    int answered = 0;
    // Each reply other than the refusal adds 1, and NOT_FOUND counts as an answer. Ten a second
    // times five seconds gives 50 of the 80 tries.
    for (int i = 0; i < 80; ++i)
        answered += r.lookup(kHostId, kViewerAddress, t0) != "ERROR|too many requests";
    EXPECT_EQ(answered, 50);
    EXPECT_EQ(r.lookup(kHostId, kHostAddress, t0), std::string("NOT_FOUND|") + kHostId);
    // At ten a second, 50 ms earn half a lookup and 100 ms a whole one. The refused try must not
    // use up the half already earned, or the next one would fail too.
    EXPECT_EQ(r.lookup(kHostId, kViewerAddress, t0 + milliseconds(50)), "ERROR|too many requests");
    EXPECT_EQ(r.lookup(kHostId, kViewerAddress, t0 + milliseconds(100)), std::string("NOT_FOUND|") + kHostId);

    // Announcements: bursts of two seconds' worth per host, whoever asks; the excess is refused
    // without a session.
    r.registerPresence(kHostId, 7, kHostAddress, t0);
    const auto other = asio::ip::make_address("10.0.0.3");
    // Two a second times two seconds allows four announcements. They alternate between two
    // addresses, yet use up one allowance, because it belongs to the host being called.
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(r.connect({kViewerId, kHostId}, i % 2 ? kViewerAddress : other, t0).presenceOwner, 7u);
    const auto refused = r.connect({kViewerId, kHostId}, kViewerAddress, t0);
    EXPECT_EQ(refused.reply, "ERROR|too many requests");
    EXPECT_EQ(refused.presenceOwner, 0u);
    // The refused fifth connect left no record, and two of the four sessions came from
    // kViewerAddress, those with i = 1 and 3.
    EXPECT_EQ(r.sessionCount(), 4u);
    EXPECT_EQ(r.sessionsCountedFor(kViewerAddress), 2u);
    // Half a second at two a second earns exactly one more announcement.
    EXPECT_EQ(r.connect({kViewerId, kHostId}, kViewerAddress, t0 + milliseconds(500)).presenceOwner, 7u);
}

TEST_F(RegistryTest, PresenceConnectionsAreCountedApart) {
    ServerLimits l = limits();
    // Set below the number of presences admitted next: if both kinds shared one counter,
    // admitConnection would fail after them.
    l.maxConnectionsPerAddress = 1;
    l.maxPresencePerAddress = 2;
    RendezvousRegistry r(l);
    EXPECT_TRUE(r.admitPresence(kHostAddress));
    EXPECT_TRUE(r.admitPresence(kHostAddress));
    EXPECT_FALSE(r.admitPresence(kHostAddress));
    EXPECT_TRUE(r.admitConnection(kHostAddress));
    r.releasePresence(kHostAddress);
    EXPECT_TRUE(r.admitPresence(kHostAddress));
}

TEST_F(RegistryTest, ConnectAnnouncesUnguessableSessionToTheHost) {
    EXPECT_EQ(registry.connect({kViewerId, kHostId}, kViewerAddress, t0).reply, std::string("NOT_FOUND|") + kHostId);
    registry.registerPresence(kHostId, 7, kHostAddress, t0);
    const auto a = registry.connect({kViewerId, kHostId}, kViewerAddress, t0);
    const auto b = registry.connect({kViewerId, kHostId}, kHostAddress, t0);
    // The owner is the number under which the host registered, so it tells which connection the
    // announcement is meant for.
    EXPECT_EQ(a.presenceOwner, 7u);
    const auto reply = fields(a.reply);
    const auto incoming = fields(a.incoming);
    ASSERT_EQ(reply.size(), 2u);
    ASSERT_EQ(incoming.size(), 4u);
    EXPECT_EQ(reply[0], "SESSION");
    EXPECT_EQ(incoming[0], "INCOMING");
    EXPECT_EQ(incoming[1], reply[1]);
    EXPECT_EQ(incoming[2], kViewerId);
    EXPECT_GE(reply[1].size(), 32u);
    EXPECT_GE(incoming[3].size(), 64u);
    // A reply is just SESSION and the id, so comparing whole replies compares ids. The
    // announcements would differ by the id alone, so for them only the part from the last '|', the
    // secret, is compared.
    EXPECT_NE(a.reply, b.reply);
    EXPECT_NE(a.incoming.substr(a.incoming.rfind('|')), b.incoming.substr(b.incoming.rfind('|')));
    EXPECT_EQ(a.reply.find(incoming[3]), std::string::npos);  // the secret goes to the host only
}

TEST_F(RegistryTest, ApprovalIsCheckedAndVisibleToTheRequesterOnly) {
    const Session s = request(false);
    EXPECT_EQ(registry.wait({s.id, kViewerId}, t0), "WAITING");
    // A stranger asking about a real session and the viewer asking about an unknown one get the
    // same answer, so the reply does not reveal whether a session exists.
    EXPECT_EQ(registry.wait({s.id, "333333333"}, t0), "EXPIRED");
    EXPECT_EQ(registry.wait({"unknown", kViewerId}, t0), "EXPIRED");

    std::string wrongSecret = s.secret;
    // Changes the last character whatever it was and keeps the length, so a comparison that stops
    // before the end would accept it. The shortened secret further down covers a wrong length.
    wrongSecret.back() = wrongSecret.back() == '0' ? '1' : '0';
    EXPECT_EQ(registry.respond({true, s.id, kHostId, wrongSecret}, kHostAddress, t0), "ERROR|invalid");
    EXPECT_EQ(registry.respond({true, s.id, kHostId, s.secret.substr(1)}, kHostAddress, t0), "ERROR|invalid");
    EXPECT_EQ(registry.respond({true, s.id, kViewerId, s.secret}, kHostAddress, t0), "ERROR|invalid");
    EXPECT_EQ(registry.respond({true, "unknown", kHostId, s.secret}, kHostAddress, t0), "ERROR|invalid");
    // None of the four refused answers changed the state of the session.
    EXPECT_EQ(registry.wait({s.id, kViewerId}, t0), "WAITING");

    EXPECT_EQ(registry.respond({true, s.id, kHostId, s.secret}, kHostAddress, t0), "OK");
    EXPECT_EQ(registry.respond({true, s.id, kHostId, s.secret}, kHostAddress, t0), "OK");  // a repeated answer is harmless
    // The first valid answer is final: repeating it is accepted, but turning it around is not.
    EXPECT_EQ(registry.respond({false, s.id, kHostId, s.secret}, kHostAddress, t0), "ERROR|already answered");
    const auto accepted = fields(registry.wait({s.id, kViewerId}, t0));
    ASSERT_EQ(accepted.size(), 2u);
    EXPECT_EQ(accepted[0], "ACCEPTED");
    EXPECT_GE(accepted[1].size(), 64u);
    // Host and viewer hold different credentials, so neither can take the other's part with its
    // own.
    EXPECT_NE(accepted[1], s.secret);
}

TEST_F(RegistryTest, SessionsExpire) {
    const Session pending = request(false);
    const Session rejected = request(false);
    EXPECT_EQ(registry.respond({false, rejected.id, kHostId, rejected.secret}, kHostAddress, t0 + milliseconds(500)), "OK");
    EXPECT_EQ(registry.wait({rejected.id, kViewerId}, t0 + milliseconds(600)), "REJECTED");

    // Past the approval window an unanswered session reads as expired even before the sweep,
    // and can no longer be accepted.
    EXPECT_EQ(registry.wait({pending.id, kViewerId}, t0 + milliseconds(1000)), "EXPIRED");
    EXPECT_EQ(registry.respond({true, pending.id, kHostId, pending.secret}, kHostAddress, t0 + milliseconds(1000)), "ERROR|expired");
    // expire() returns one entry per session removed. Only the unanswered one is due here; the
    // rejected one was answered at 500 and stays, so that a viewer still polling can read
    // REJECTED.
    EXPECT_EQ(registry.expire(t0 + milliseconds(1000)).size(), 1u);
    EXPECT_EQ(registry.wait({rejected.id, kViewerId}, t0 + milliseconds(1400)), "REJECTED");
    // 1500 is 1000 ms after the rejection. Once the record is gone the id is unknown, which wait()
    // reports as EXPIRED.
    EXPECT_EQ(registry.expire(t0 + milliseconds(1500)).size(), 1u);
    EXPECT_EQ(registry.wait({rejected.id, kViewerId}, t0 + milliseconds(1500)), "EXPIRED");
    EXPECT_EQ(registry.sessionCount(), 0u);
}

TEST_F(RegistryTest, AcceptedSessionLivesWhileItHasLanes) {
    const Session s = request();
    ASSERT_EQ(registry.offerLane(hostLane(s), kHostAddress, 1, t0).result, Result::waiting);
    // The wait of 500 ms for sessions without lanes is long over, but a lane still waiting for its
    // partner holds the session.
    EXPECT_TRUE(registry.expire(t0 + milliseconds(5000)).empty());
    ASSERT_EQ(registry.offerLane(viewerLane(s), kViewerAddress, 2, t0).result, Result::paired);
    registry.releaseLane(1, t0 + milliseconds(6000));
    // Lane 1 was released at 6000, but lane 2 remains and is enough to keep the session.
    EXPECT_TRUE(registry.expire(t0 + milliseconds(7000)).empty());
    registry.releaseLane(2, t0 + milliseconds(7000));
    // The release of the last lane at 7000 starts the 500 ms, so 7400 is too early and 7500 is
    // due.
    EXPECT_TRUE(registry.expire(t0 + milliseconds(7400)).empty());
    EXPECT_EQ(registry.expire(t0 + milliseconds(7500)).size(), 1u);
    // The credentials were right, but they went with the record. Passing the earlier t0 does not
    // bring the session back.
    EXPECT_EQ(registry.offerLane(hostLane(s), kHostAddress, 3, t0).refusal, "DENIED|unknown session");
}

TEST_F(RegistryTest, AcceptedSessionWithoutLanesExpires) {
    const Session s = request();
    EXPECT_TRUE(registry.expire(t0 + milliseconds(400)).empty());
    // Accepted at t0 and never used, the session goes after the 500 ms lane wait, not after the
    // 1000 ms approval window.
    EXPECT_EQ(registry.expire(t0 + milliseconds(500)).size(), 1u);
}

TEST_F(RegistryTest, LanesNeedTheRightCredentials) {
    const Session pending = request(false);
    // The secret is right here; what is missing is the host's answer, and the refusal says so
    // instead of blaming the credentials.
    EXPECT_EQ(registry.offerLane(hostLane(pending), kHostAddress, 1, t0).refusal, "DENIED|not accepted");
    const Session s = request();
    RelayRequest badSecret = hostLane(s);
    // Each of these two is a real credential of this very session, only of the other role.
    badSecret.token = s.token;
    RelayRequest badToken = viewerLane(s);
    badToken.token = s.secret;
    RelayRequest emptyToken = viewerLane(s);
    emptyToken.token.clear();
    RelayRequest wrongHost = hostLane(s);
    wrongHost.deviceId = kViewerId;
    RelayRequest wrongViewer = viewerLane(s);
    wrongViewer.deviceId = kHostId;
    RelayRequest unknown = hostLane(s);
    unknown.sessionId = "0123456789abcdef0123456789abcdef";
    for (const auto& lane : {badSecret, badToken, emptyToken, wrongHost, wrongViewer}) {
        const auto offer = registry.offerLane(lane, kHostAddress, 9, t0);
        EXPECT_EQ(offer.result, Result::refused);
        EXPECT_EQ(offer.refusal, "DENIED|invalid credentials");
    }
    EXPECT_EQ(registry.offerLane(unknown, kHostAddress, 9, t0).refusal, "DENIED|unknown session");
}

TEST_F(RegistryTest, LanesPairByKindAndNewerLaneReplacesWaitingOne) {
    const Session s = request();
    EXPECT_EQ(registry.offerLane(hostLane(s), kHostAddress, 1, t0).result, Result::waiting);
    // A media lane of the host is already waiting, but a control lane does not join it: lanes pair
    // only with the other role's lane of the same kind.
    EXPECT_EQ(registry.offerLane(viewerLane(s, LaneKind::control), kViewerAddress, 2, t0).result, Result::waiting);
    const auto retry = registry.offerLane(hostLane(s), kHostAddress, 3, t0);
    EXPECT_EQ(retry.result, Result::waiting);
    // Lane 3 takes the place of lane 1, and the viewer's media lane then pairs with 3, not with
    // the lane that was pushed out.
    EXPECT_EQ(retry.displacedLane, 1u);
    const auto media = registry.offerLane(viewerLane(s), kViewerAddress, 4, t0);
    EXPECT_EQ(media.result, Result::paired);
    EXPECT_EQ(media.peerLane, 3u);
    const auto control = registry.offerLane(hostLane(s, LaneKind::control), kHostAddress, 5, t0);
    EXPECT_EQ(control.result, Result::paired);
    // Lane 2 kept its place while the media lanes were replaced and paired, because the two kinds
    // wait separately.
    EXPECT_EQ(control.peerLane, 2u);
    // Both slots are free again: a third lane waits instead of joining a running pair.
    EXPECT_EQ(registry.offerLane(hostLane(s), kHostAddress, 6, t0).result, Result::waiting);
}

TEST_F(RegistryTest, PerAddressLimits) {
    registry.registerPresence(kHostId, 7, kHostAddress, t0);
    EXPECT_EQ(registry.connect({kViewerId, kHostId}, kViewerAddress, t0).reply.substr(0, 8), "SESSION|");
    EXPECT_EQ(registry.connect({kViewerId, kHostId}, kViewerAddress, t0).reply.substr(0, 8), "SESSION|");
    EXPECT_EQ(registry.connect({kViewerId, kHostId}, kViewerAddress, t0).reply, "ERROR|too many sessions");
    // Another address has its own allowance; expiry gives the allowance back.
    EXPECT_EQ(registry.connect({kViewerId, kHostId}, kHostAddress, t0).reply.substr(0, 8), "SESSION|");
    registry.expire(t0 + milliseconds(1000));
    // The sweep at 1000 removed the unanswered sessions. This new one and the one request() makes
    // next use up both places of kViewerAddress again.
    EXPECT_EQ(registry.connect({kViewerId, kHostId}, kViewerAddress, t0).reply.substr(0, 8), "SESSION|");

    const Session a = request();
    EXPECT_EQ(registry.offerLane(hostLane(a), kHostAddress, 1, t0).result, Result::waiting);
    EXPECT_EQ(registry.offerLane(hostLane(a, LaneKind::control), kHostAddress, 2, t0).result, Result::waiting);
    // Replacing a waiting lane does not count twice.
    EXPECT_EQ(registry.offerLane(hostLane(a), kHostAddress, 3, t0).result, Result::waiting);
    const asio::ip::address third = asio::ip::make_address("10.0.0.3");
    EXPECT_EQ(registry.offerLane(viewerLane(a), third, 4, t0).result, Result::paired);
    EXPECT_EQ(registry.offerLane(viewerLane(a), third, 5, t0).result, Result::waiting);
    EXPECT_EQ(registry.offerLane(viewerLane(a, LaneKind::control), third, 6, t0).result, Result::paired);
    // Lanes 4, 5 and 6 hold the three places of this address; paired lanes count as well as
    // waiting ones. Releasing lane 4 makes room for lane 7.
    EXPECT_EQ(registry.offerLane(viewerLane(a, LaneKind::control), third, 7, t0).refusal, "DENIED|too many relays");
    registry.releaseLane(4, t0);
    EXPECT_EQ(registry.offerLane(viewerLane(a, LaneKind::control), third, 7, t0).result, Result::waiting);

    EXPECT_TRUE(registry.admitConnection(kViewerAddress));
    registry.releaseConnection(kViewerAddress);
}

TEST_F(RegistryTest, SessionStopsCountingAgainstItsCreatorWhenItEnds) {
    const Session rejected = request(false);
    const Session ran = request();
    // The two sessions above fill the creator's allowance, so each drop in the count below can be
    // put down to one of them ending.
    EXPECT_EQ(registry.connect({kViewerId, kHostId}, kViewerAddress, t0).reply, "ERROR|too many sessions");
    EXPECT_EQ(registry.respond({false, rejected.id, kHostId, rejected.secret}, kHostAddress, t0), "OK");
    EXPECT_EQ(registry.sessionsCountedFor(kViewerAddress), 1u);
    // Lanes opened and paired, then closed: the session is over although its record stays.
    ASSERT_EQ(registry.offerLane(hostLane(ran), kHostAddress, 1, t0).result, Result::waiting);
    ASSERT_EQ(registry.offerLane(viewerLane(ran), kViewerAddress, 2, t0).result, Result::paired);
    registry.releaseLane(1, t0);
    // One lane of the pair is still open, so the session still counts; only the second release
    // ends it.
    EXPECT_EQ(registry.sessionsCountedFor(kViewerAddress), 1u);
    registry.releaseLane(2, t0);
    EXPECT_EQ(registry.sessionsCountedFor(kViewerAddress), 0u);
    // Records and allowance are separate: both sessions can still be found, yet neither uses a
    // place any more.
    EXPECT_EQ(registry.sessionCount(), 2u);
    EXPECT_EQ(registry.connect({kViewerId, kHostId}, kViewerAddress, t0).reply.substr(0, 8), "SESSION|");
    // Removing the records later does not count them off a second time.
    registry.expire(t0 + milliseconds(2000));
    // By 2000 the three records are due, but only the session created last was still counted, so
    // the count goes from 1 to 0. Taking the earlier two off again would drive it below zero.
    EXPECT_EQ(registry.sessionsCountedFor(kViewerAddress), 0u);
}

TEST_F(RegistryTest, ConnectionLimitPerAddressAndPerNetwork) {
    ServerLimits l = limits();
    l.maxConnectionsPerAddress = 2;
    l.maxConnectionsPerNetwork = 3;
    RendezvousRegistry r(l);
    EXPECT_TRUE(r.admitConnection(kViewerAddress));
    EXPECT_TRUE(r.admitConnection(kViewerAddress));
    // A refused connection must not be counted. Otherwise the network would already stand at its
    // limit of 3 and the next admission, from kHostAddress, would fail.
    EXPECT_FALSE(r.admitConnection(kViewerAddress));
    EXPECT_TRUE(r.admitConnection(kHostAddress));
    // 10.0.0.0/24 is full; 10.0.1.0/24 is another network.
    EXPECT_FALSE(r.admitConnection(asio::ip::make_address("10.0.0.200")));
    EXPECT_TRUE(r.admitConnection(asio::ip::make_address("10.0.1.1")));
    r.releaseConnection(kViewerAddress);
    // The release lowered the network's count along with the address's, from 3 to 2, so a new
    // address of that network fits.
    EXPECT_TRUE(r.admitConnection(asio::ip::make_address("10.0.0.200")));
    // IPv6 is counted per /64; an IPv4-mapped address as the IPv4 one.
    EXPECT_EQ(networkOf(asio::ip::make_address("2001:db8:1:2:3:4:5:6")), asio::ip::make_address("2001:db8:1:2::"));
    // The upper 64 bits of a mapped address are zero. Cut to a /64 as it stands, it would put the
    // whole of IPv4 into one network.
    EXPECT_EQ(networkOf(asio::ip::make_address("::ffff:10.0.0.7")), asio::ip::make_address("10.0.0.0"));
    // Releasing an address that holds nothing changes nothing.
    r.releaseConnection(asio::ip::make_address("10.9.9.9"));
    EXPECT_FALSE(r.admitConnection(asio::ip::make_address("10.0.0.201")));
}

class UdpRegistryTest : public RegistryTest {
protected:
    using Datagrams = std::vector<RendezvousRegistry::Datagram>;
    // The addresses equal kHostAddress and kViewerAddress, because a UDP registration is accepted
    // only from an address its role used over TCP.
    const asio::ip::udp::endpoint hostUdp{asio::ip::make_address("10.0.0.1"), 4000};
    const asio::ip::udp::endpoint viewerUdp{asio::ip::make_address("10.0.0.2"), 5000};

    // The lanes whose addresses the UDP endpoints must come from.
    void openLanes(const Session& s, uint64_t firstLane) {
        // The host takes firstLane and the viewer the number after it, so a second session needs a
        // start at least two higher. A failed ASSERT here leaves this helper, not the calling
        // test.
        ASSERT_EQ(registry.offerLane(hostLane(s), kHostAddress, firstLane, t0).result, Result::waiting);
        ASSERT_EQ(registry.offerLane(viewerLane(s), kViewerAddress, firstLane + 1, t0).result, Result::paired);
    }

    // Returns the datagrams the registry wants sent. An empty result can mean a refused
    // registration or one that still waits for its peer, so tests tell them apart by what follows.
    Datagrams send(bool relay, LaneRole role, const Session& s, const asio::ip::udp::endpoint& from,
                   Clock::time_point at) {
        UdpRegistration registration{relay, role == LaneRole::host ? hostLane(s) : viewerLane(s)};
        Datagrams out;
        registry.handleUdpRegistration(registration, from, at, out);
        return out;
    }
};

TEST_F(UdpRegistryTest, CandidatesOnceBothPunchedAndOnEveryPunchAfter) {
    const Session s = request();
    openLanes(s, 1);
    // The viewer's endpoint is not known yet, so there is nothing to tell the host.
    EXPECT_TRUE(send(false, LaneRole::host, s, hostUdp, t0).empty());
    // Each further punch repeats the candidates to both sides, which makes up for a lost datagram.
    for (int round = 0; round < 2; ++round) {
        const Datagrams out = send(false, LaneRole::controller, s, viewerUdp, t0);
        ASSERT_EQ(out.size(), 2u);
        EXPECT_EQ(out[0].to, viewerUdp);
        EXPECT_EQ(out[0].payload, "CANDIDATE|" + s.id + "|10.0.0.1|4000");
        EXPECT_EQ(out[1].to, hostUdp);
        EXPECT_EQ(out[1].payload, "CANDIDATE|" + s.id + "|10.0.0.2|5000");
    }
    // A host that moved (NAT rebinding) is announced at its new endpoint.
    const asio::ip::udp::endpoint moved{asio::ip::make_address("10.0.0.1"), 4001};
    const Datagrams out = send(false, LaneRole::host, s, moved, t0);
    ASSERT_EQ(out.size(), 2u);
    // The second datagram goes to the other peer, here the viewer, which learns the host's new
    // port 4001 in place of 4000.
    EXPECT_EQ(out[1].payload, "CANDIDATE|" + s.id + "|10.0.0.1|4001");
}

TEST_F(UdpRegistryTest, BeforeAnyLaneTheConnectAndAcceptAddressesCount) {
    const Session s = request();
    // No lane is open, so the roles are tied to the addresses that connect() and respond() came
    // from. The viewer's address does not serve for the host role.
    EXPECT_TRUE(send(false, LaneRole::host, s, {kViewerAddress, 4000}, t0).empty());
    send(false, LaneRole::host, s, hostUdp, t0);
    EXPECT_EQ(send(false, LaneRole::controller, s, viewerUdp, t0).size(), 2u);
}

TEST_F(UdpRegistryTest, EndpointMustComeFromAnAddressItsRoleUsedOverTcp) {
    const Session s = request();
    openLanes(s, 1);
    const asio::ip::address laneOnly = asio::ip::make_address("10.0.0.8");
    // The host's control lane comes from a different address than its media lane. That address
    // counts for the host as well, so the punch sent from it next is accepted.
    ASSERT_EQ(registry.offerLane(hostLane(s, LaneKind::control), laneOnly, 3, t0).result, Result::waiting);
    send(false, LaneRole::host, s, {laneOnly, 4000}, t0);
    // Right credentials, but a sender address no controller lane came from (a forged source),
    // or the host's lane address for the controller role.
    const asio::ip::udp::endpoint forged{asio::ip::make_address("10.0.0.9"), 5000};
    EXPECT_TRUE(send(false, LaneRole::controller, s, forged, t0).empty());
    EXPECT_TRUE(send(true, LaneRole::controller, s, {kHostAddress, 5000}, t0).empty());
    // The refused endpoint was not recorded either, so it has no one to send media to.
    EXPECT_FALSE(registry.mediaTarget(forged, 10, t0).has_value());
    // Two datagrams also show that the host's punch from the control lane's address was kept,
    // since candidates need both endpoints.
    EXPECT_EQ(send(false, LaneRole::controller, s, {kViewerAddress, 5002}, t0).size(), 2u);
    // An IPv4-mapped sender is the IPv4 address it stands for.
    const asio::ip::udp::endpoint mapped{asio::ip::make_address("::ffff:10.0.0.2"), 5001};
    EXPECT_EQ(send(false, LaneRole::controller, s, mapped, t0).size(), 2u);
}

TEST_F(UdpRegistryTest, UncheckedRegistrationsChangeNothing) {
    const Session s = request();
    openLanes(s, 1);
    // With the host in place, a valid viewer punch would bring candidates at once, so the empty
    // result below means a refusal and not a wait for the peer.
    send(false, LaneRole::host, s, hostUdp, t0);
    Session forged = s;
    forged.token = s.secret;  // the host's secret is not the viewer's token
    EXPECT_TRUE(send(false, LaneRole::controller, forged, viewerUdp, t0).empty());
    EXPECT_FALSE(registry.mediaTarget(viewerUdp, 10, t0).has_value());
    const Session pending = request(false);
    // The secret is right, but the session was not accepted, so it cannot be relayed.
    EXPECT_TRUE(send(true, LaneRole::host, pending, hostUdp, t0).empty());
}

TEST_F(UdpRegistryTest, RelayReadyAfterGraceThenMediaForwardedWithinRate) {
    const Session s = request();
    openLanes(s, 1);
    EXPECT_TRUE(send(true, LaneRole::host, s, hostUdp, t0).empty());
    EXPECT_TRUE(send(true, LaneRole::controller, s, viewerUdp, t0 + milliseconds(50)).empty());
    // Both endpoints are registered, but media does not pass before the relay has been offered.
    EXPECT_FALSE(registry.mediaTarget(hostUdp, 100, t0 + milliseconds(60)).has_value());
    // The grace of 200 ms runs from the later of the two registrations: 50 + 200 = 250, so 249 is
    // one too early.
    EXPECT_TRUE(send(true, LaneRole::host, s, hostUdp, t0 + milliseconds(249)).empty());
    // The first offer goes to both peers at once; later rounds answer each asker.
    const Datagrams ready = send(true, LaneRole::host, s, hostUdp, t0 + milliseconds(250));
    ASSERT_EQ(ready.size(), 2u);
    EXPECT_EQ(ready[0].to, hostUdp);
    EXPECT_EQ(ready[0].payload, "RELAY_READY|" + s.id);
    EXPECT_EQ(ready[1].to, viewerUdp);
    EXPECT_EQ(ready[1].payload, "RELAY_READY|" + s.id);
    const Datagrams again = send(true, LaneRole::controller, s, viewerUdp, t0 + milliseconds(550));
    ASSERT_EQ(again.size(), 1u);
    EXPECT_EQ(again[0].to, viewerUdp);

    const auto later = t0 + milliseconds(300);
    // The sender's endpoint alone selects the target, the other end of its session, in both
    // directions.
    EXPECT_EQ(registry.mediaTarget(hostUdp, 1414, later), viewerUdp);
    EXPECT_EQ(registry.mediaTarget(viewerUdp, 31, later), hostUdp);
    const asio::ip::udp::endpoint stranger{asio::ip::make_address("10.0.0.7"), 4000};
    EXPECT_FALSE(registry.mediaTarget(stranger, 31, later).has_value());
    // 10,000 bytes a second: the bucket runs dry within one instant, refills with time.
    int forwarded = 0;
    // The instant stays fixed, so nothing is refilled and the loop ends when the allowance is
    // spent.
    while (registry.mediaTarget(hostUdp, 1000, later))
        ++forwarded;
    // One second's allowance is ten datagrams of 1000 bytes, the upper bound. The 1414 and 31
    // bytes above were forwarded at the same instant and leave room for fewer.
    EXPECT_GE(forwarded, 7);
    EXPECT_LE(forwarded, 10);
    // 200 ms earn 2000 bytes, enough for one more datagram of 1000.
    EXPECT_TRUE(registry.mediaTarget(hostUdp, 1000, later + milliseconds(200)).has_value());
}

TEST_F(UdpRegistryTest, MediaGoesOnlyToAnEndpointThatKeepsSpeaking) {
    const Session s = request();
    openLanes(s, 1);
    send(true, LaneRole::host, s, hostUdp, t0);
    send(true, LaneRole::controller, s, viewerUdp, t0);
    ASSERT_EQ(send(true, LaneRole::host, s, hostUdp, t0 + milliseconds(200)).size(), 2u);
    // The viewer last spoke at t0, and exactly 1000 ms of silence still pass. The presence window
    // is stricter: there the edge already counts as silent.
    EXPECT_EQ(registry.mediaTarget(hostUdp, 100, t0 + milliseconds(1000)), viewerUdp);
    // The viewer has said nothing for more than the peer time-out (1 s).
    EXPECT_FALSE(registry.mediaTarget(hostUdp, 100, t0 + milliseconds(1001)).has_value());
    // Media it sends counts as speaking, as its registrations do.
    EXPECT_EQ(registry.mediaTarget(viewerUdp, 100, t0 + milliseconds(1100)), hostUdp);
    // The viewer's own media at 1100 renewed its time, so it has been silent for only 100 ms.
    EXPECT_EQ(registry.mediaTarget(hostUdp, 100, t0 + milliseconds(1200)), viewerUdp);
}

TEST_F(UdpRegistryTest, EndpointsCountAgainstTheSessionsCreatorAndAreFreedWithIt) {
    // All sessions here are created from kViewerAddress, which may hold two endpoints.
    const Session a = request();
    const Session b = request();
    // The lanes take the numbers 1 and 2 for session a and 3 and 4 for b.
    openLanes(a, 1);
    openLanes(b, 3);
    send(false, LaneRole::host, a, {kHostAddress, 1}, t0);
    send(false, LaneRole::controller, a, {kViewerAddress, 2}, t0);
    // A third endpoint is not registered, so no candidates for it.
    send(false, LaneRole::host, b, {kHostAddress, 3}, t0);
    // Both places went to session a, the host's endpoint included: what counts is who created the
    // session, not where the endpoint lies.
    EXPECT_TRUE(send(false, LaneRole::controller, b, {kViewerAddress, 4}, t0).empty());
    // Once session a is gone its endpoints no longer count.
    registry.releaseLane(1, t0);
    registry.releaseLane(2, t0);
    // The lanes of a closed at t0, so its 500 ms are over, while the open lanes of b keep that
    // session.
    registry.expire(t0 + milliseconds(600));
    // The host has to register again, because its earlier attempt was refused and left nothing
    // behind.
    send(false, LaneRole::host, b, {kHostAddress, 3}, t0 + milliseconds(600));
    EXPECT_EQ(send(false, LaneRole::controller, b, {kViewerAddress, 4}, t0 + milliseconds(600)).size(), 2u);
}

}  // namespace
}  // namespace ostrel::server
