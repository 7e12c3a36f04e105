// Several real server nodes sharing one real redis-server, driven over plain TCP sockets: what a
// client starts on one node must work when its peer talks to another.

#include <gtest/gtest.h>

#include <condition_variable>
#include <csignal>
#include <mutex>
#include <iostream>
#include <memory>
#include <random>
#include <regex>
#include <thread>

#include <sys/socket.h>

#include "support/server/loopback_client.h"
#include "support/server/redis_server_process.h"
#include "support/server/rendezvous_server_process.h"
#include "support/server/udp_peer.h"

namespace ostrel::test {
namespace {

constexpr char kHostId[] = "222222222";
constexpr char kViewerId[] = "111111111";
constexpr auto kGenerous = std::chrono::seconds(20);

std::string randomBytes(size_t n, unsigned seed) {
    std::mt19937 generator(seed);
    std::string bytes(n, '\0');
    for (auto& b : bytes)
        b = static_cast<char>(generator());
    return bytes;
}

// Polls `condition` every 50 ms until it holds or `limit` has passed.
template <class Condition>
bool eventually(Condition condition, std::chrono::milliseconds limit = kGenerous) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        if (condition())
            return true;
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

// Sends HEARTBEAT on a presence connection every 250 ms until destroyed, so that registrations
// outlive the short presence limit the nodes run with. Writes only; the test keeps reading.
class Heartbeats {
public:
    explicit Heartbeats(const LoopbackClient& presence) : _fd(presence.fd()), _thread([this] { _run(); }) {}
    ~Heartbeats() {
        {
            std::lock_guard lock(_mutex);
            _stopped = true;
        }
        _wake.notify_all();
        _thread.join();
    }

private:
    void _run() {
        std::unique_lock lock(_mutex);
        while (!_wake.wait_for(lock, std::chrono::milliseconds(250), [this] { return _stopped; }))
            ::send(_fd, "HEARTBEAT\n", 10, MSG_NOSIGNAL);
    }
    int _fd;
    std::mutex _mutex;
    std::condition_variable _wake;
    bool _stopped = false;
    std::thread _thread;
};

struct Node {
    explicit Node(std::vector<std::string> args) : process(std::move(args)) {}
    std::string ask(std::string_view line) { return test::ask(process.host(), process.port(), line); }
    LoopbackClient request(std::string_view line) { return requestAfterHello(process.host(), process.port(), line); }
    RendezvousServerProcess process;
};

class ClusterTest : public ::testing::Test {
protected:
    // Short presence limits so that expiry shows within a test; everything else as deployed.
    std::unique_ptr<Node> startNode(std::vector<std::string> extra = {}) {
        std::vector<std::string> args{"--redis", redis.url(), "--presence-timeout", "2", "--presence-live-window", "1"};
        args.insert(args.end(), extra.begin(), extra.end());
        auto node = std::make_unique<Node>(std::move(args));
        EXPECT_TRUE(node->process.waitForLog("cluster: connected to Redis", kGenerous)) << node->process.stderrText();
        return node;
    }

    void SetUp() override {
        for (int i = 0; i < 3; ++i)
            nodes.push_back(startNode());
    }

    void TearDown() override {
        if (HasFailure()) {
            for (size_t i = 0; i < nodes.size(); ++i)
                std::cerr << "node " << i << " log:\n" << nodes[i]->process.stderrText();
        }
    }

    Node& node(int i) { return *nodes.at(i); }

    LoopbackClient registerHost(Node& at, const std::string& id = kHostId) {
        auto presence = at.request("HOST|" + id + "|1700000000000000");
        EXPECT_EQ(presence.readLine(), "OK|" + id);
        return presence;
    }

    struct Session {
        std::string id, secret, token;
    };

    // CONNECT at `viewerNode`, INCOMING on `presence`, ACCEPT at `hostNode`, ACCEPTED at `viewerNode`.
    Session startSession(LoopbackClient& presence, Node& hostNode, Node& viewerNode, const std::string& hostId = kHostId) {
        Session s;
        const auto reply = fields(viewerNode.ask(std::string("CONNECT|") + kViewerId + "|" + hostId));
        EXPECT_EQ(reply.size(), 2u);
        EXPECT_EQ(reply.at(0), "SESSION");
        const auto incoming = fields(presence.readLine(kGenerous).value_or(""));
        EXPECT_EQ(incoming.size(), 4u);
        EXPECT_EQ(incoming.at(0), "INCOMING");
        EXPECT_EQ(incoming.at(1), reply.at(1));
        s.id = reply.at(1);
        s.secret = incoming.at(3);
        EXPECT_EQ(hostNode.ask("WAIT|" + s.id + "|" + kViewerId), "WAITING");
        EXPECT_EQ(hostNode.ask("ACCEPT|" + s.id + "|" + hostId + "|" + s.secret), "OK");
        const auto accepted = fields(viewerNode.ask("WAIT|" + s.id + "|" + kViewerId));
        EXPECT_EQ(accepted.size(), 2u);
        EXPECT_EQ(accepted.at(0), "ACCEPTED");
        s.token = accepted.at(1);
        return s;
    }

    LoopbackClient hostLane(Node& at, const Session& s, const std::string& hostId = kHostId, bool control = false) {
        return at.request("RELAY|" + s.id + "|HOST|" + hostId + "|" + s.secret + (control ? "|CONTROL" : ""));
    }
    LoopbackClient viewerLane(Node& at, const Session& s, bool control = false) {
        return at.request("RELAY|" + s.id + "|CONTROLLER|" + kViewerId + "|" + s.token + (control ? "|CONTROL" : ""));
    }

    // Both lanes READY, then a large block each way arrives whole and in order.
    static void expectRelayBothWays(LoopbackClient& a, LoopbackClient& b, unsigned seed) {
        const std::string there = randomBytes(1 << 20, seed);
        const std::string back = randomBytes(64 << 10, seed + 1);
        std::thread writer([&] {
            try {
                a.send(there);
            } catch (const std::exception& error) {
                ADD_FAILURE() << error.what();
            }
        });
        b.send(back);
        // Compared as booleans: a mismatch of a megabyte is not worth printing.
        EXPECT_TRUE(b.readExactly(there.size(), kGenerous) == there);
        writer.join();
        EXPECT_TRUE(a.readExactly(back.size(), kGenerous) == back);
    }

    RedisServerProcess redis;
    std::vector<std::unique_ptr<Node>> nodes;
};

TEST_F(ClusterTest, SessionStartedOnOneNodeIsAnsweredAndRelayedThroughAnother) {
    auto presence = registerHost(node(0));
    Heartbeats alive(presence);
    EXPECT_EQ(node(1).ask(std::string("LOOKUP|") + kHostId), std::string("PEER|") + kHostId + "|online");
    EXPECT_EQ(node(1).ask("LOOKUP|333333333"), "NOT_FOUND|333333333");

    const Session s = startSession(presence, node(0), node(1));
    // A wrong secret is refused wherever the answer arrives.
    EXPECT_EQ(node(2).ask("ACCEPT|" + s.id + "|" + kHostId + "|" + std::string(64, '0')), "ERROR|invalid");
    EXPECT_EQ(node(2).ask("WAIT|" + s.id + "|999999999"), "EXPIRED");

    // Media lanes on different nodes, in both orders of arrival; control lanes on one node.
    auto host = hostLane(node(0), s);
    auto viewer = viewerLane(node(1), s);
    EXPECT_EQ(viewer.readLine(kGenerous), "READY");
    EXPECT_EQ(host.readLine(kGenerous), "READY");
    expectRelayBothWays(host, viewer, 1);

    auto viewerControl = viewerLane(node(2), s, true);
    auto hostControl = hostLane(node(2), s, kHostId, true);
    EXPECT_EQ(hostControl.readLine(kGenerous), "READY");
    EXPECT_EQ(viewerControl.readLine(kGenerous), "READY");
    expectRelayBothWays(viewerControl, hostControl, 3);

    // One side closing ends the other across the nodes too.
    viewer.close();
    EXPECT_TRUE(host.closedWithin(kGenerous));

    // A lane with a wrong token is refused before it can wait anywhere.
    auto forged = node(2).request("RELAY|" + s.id + "|CONTROLLER|" + kViewerId + "|" + std::string(64, 'f'));
    EXPECT_EQ(forged.readLine(kGenerous), "DENIED|invalid credentials");
}

TEST_F(ClusterTest, RejectionAndPresenceReplacementReachTheOtherNodes) {
    auto first = registerHost(node(0));
    auto firstAlive = std::make_unique<Heartbeats>(first);
    const auto reply = fields(node(1).ask(std::string("CONNECT|") + kViewerId + "|" + kHostId));
    ASSERT_EQ(reply.at(0), "SESSION");
    const auto incoming = fields(first.readLine(kGenerous).value_or(""));
    ASSERT_EQ(incoming.size(), 4u);
    EXPECT_EQ(node(2).ask("REJECT|" + reply.at(1) + "|" + kHostId + "|" + incoming.at(3)), "OK");
    EXPECT_EQ(node(0).ask("ACCEPT|" + reply.at(1) + "|" + kHostId + "|" + incoming.at(3)), "ERROR|already answered");
    EXPECT_EQ(node(1).ask("WAIT|" + reply.at(1) + "|" + kViewerId), "REJECTED");

    // The host comes back through another node: the older registration is closed and requests
    // go to the newer one, whichever node they arrive at.
    auto second = registerHost(node(1));
    auto secondAlive = std::make_unique<Heartbeats>(second);
    EXPECT_TRUE(first.closedWithin(kGenerous));
    firstAlive.reset();
    const auto again = fields(node(0).ask(std::string("CONNECT|") + kViewerId + "|" + kHostId));
    ASSERT_EQ(again.at(0), "SESSION");
    EXPECT_EQ(fields(second.readLine(kGenerous).value_or("")).at(1), again.at(1));

    // A registration that stops sending heartbeats is gone from every node.
    secondAlive.reset();
    EXPECT_TRUE(eventually([&] { return node(2).ask(std::string("LOOKUP|") + kHostId) == std::string("NOT_FOUND|") + kHostId; }));
    EXPECT_EQ(node(0).ask(std::string("CONNECT|") + kViewerId + "|" + kHostId), std::string("NOT_FOUND|") + kHostId);
}

TEST_F(ClusterTest, UdpPeersAtDifferentNodesGetCandidatesAndTheRelay) {
    auto presence = registerHost(node(0));
    Heartbeats alive(presence);
    const Session s = startSession(presence, node(0), node(1));
    // The lanes come first, as with the peers: UDP is taken only from addresses they used.
    auto host = hostLane(node(0), s);
    auto viewer = viewerLane(node(1), s);
    ASSERT_EQ(viewer.readLine(kGenerous), "READY");
    ASSERT_EQ(host.readLine(kGenerous), "READY");

    UdpPeer hostUdp, viewerUdp;
    const uint16_t hostNodePort = node(0).process.port();
    const uint16_t viewerNodePort = node(1).process.port();
    const std::string hostAuth = s.id + "|HOST|" + kHostId + "|" + s.secret;
    const std::string viewerAuth = s.id + "|CONTROLLER|" + kViewerId + "|" + s.token;
    // Registration rounds as a media link sends them, until each peer hears what it waits for.
    auto exchangeUntil = [&](const std::string& verb, const std::string& prefix) {
        std::optional<std::string> hostHeard, viewerHeard;
        EXPECT_TRUE(eventually([&] {
            hostUdp.sendTo(hostNodePort, verb + "|" + hostAuth);
            viewerUdp.sendTo(viewerNodePort, verb + "|" + viewerAuth);
            if (!hostHeard)
                hostHeard = hostUdp.receiveStartingWith(prefix, std::chrono::milliseconds(200));
            if (!viewerHeard)
                viewerHeard = viewerUdp.receiveStartingWith(prefix, std::chrono::milliseconds(200));
            return hostHeard && viewerHeard;
        }));
        return std::make_pair(hostHeard.value_or(""), viewerHeard.value_or(""));
    };

    const auto [hostCandidate, viewerCandidate] = exchangeUntil("PUNCH", "CANDIDATE|");
    EXPECT_EQ(hostCandidate, "CANDIDATE|" + s.id + "|127.0.0.1|" + std::to_string(viewerUdp.port()));
    EXPECT_EQ(viewerCandidate, "CANDIDATE|" + s.id + "|127.0.0.1|" + std::to_string(hostUdp.port()));

    const auto [hostReady, viewerReady] = exchangeUntil("RELAY", "RELAY_READY|");
    EXPECT_EQ(hostReady, "RELAY_READY|" + s.id);
    EXPECT_EQ(viewerReady, "RELAY_READY|" + s.id);

    // Media (first byte 1) crosses the nodes both ways, unchanged.
    const std::string fromHost = std::string(1, '\x01') + randomBytes(1400, 21);
    const std::string fromViewer = std::string(1, '\x01') + randomBytes(31, 22);
    auto relayed = [&](UdpPeer& sender, uint16_t senderNode, UdpPeer& receiver, const std::string& media) {
        return eventually([&] {
            sender.sendTo(senderNode, media);
            for (;;) {
                const auto datagram = receiver.receive(std::chrono::milliseconds(200));
                if (!datagram)
                    return false;
                if (datagram->first == media)
                    return true;
            }
        });
    };
    EXPECT_TRUE(relayed(hostUdp, hostNodePort, viewerUdp, fromHost));
    EXPECT_TRUE(relayed(viewerUdp, viewerNodePort, hostUdp, fromViewer));
    // Someone without the session's credentials gets nothing relayed.
    UdpPeer stranger;
    const std::string forged = std::string(1, '\x01') + "not from the session";
    stranger.sendTo(hostNodePort, forged);
    EXPECT_FALSE(viewerUdp.receiveStartingWith(forged, std::chrono::milliseconds(500)).has_value());
}

TEST_F(ClusterTest, KilledNodeLosesItsPresencesWhileOtherSessionsGoOn) {
    // Kept alive to the end: only the node's death can make it go.
    auto doomed = registerHost(node(0), "444444444");
    Heartbeats doomedAlive(doomed);
    auto presence = registerHost(node(1));
    Heartbeats alive(presence);
    const Session s = startSession(presence, node(1), node(2));
    auto host = hostLane(node(1), s);
    auto viewer = viewerLane(node(2), s);
    ASSERT_EQ(viewer.readLine(kGenerous), "READY");
    ASSERT_EQ(host.readLine(kGenerous), "READY");
    EXPECT_EQ(node(2).ask("LOOKUP|444444444"), "PEER|444444444|online");

    ::kill(node(0).process.pid(), SIGKILL);
    // Gone within one presence expiry (2 s here), however the nodes' clocks run.
    EXPECT_TRUE(eventually([&] { return node(2).ask("LOOKUP|444444444") == "NOT_FOUND|444444444"; }));
    expectRelayBothWays(host, viewer, 5);
    EXPECT_EQ(node(2).ask(std::string("LOOKUP|") + kHostId), std::string("PEER|") + kHostId + "|online");
}

TEST_F(ClusterTest, NodesOutliveARedisRestart) {
    auto presence = registerHost(node(0));
    Heartbeats alive(presence);
    const Session s = startSession(presence, node(0), node(1));
    auto host = hostLane(node(0), s);
    auto viewer = viewerLane(node(1), s);
    ASSERT_EQ(viewer.readLine(kGenerous), "READY");
    ASSERT_EQ(host.readLine(kGenerous), "READY");

    redis.kill();
    ASSERT_TRUE(node(1).process.waitForLog("cluster: Redis unreachable", kGenerous));
    // New work is refused with a clear answer; the relay already paired goes on.
    EXPECT_EQ(node(1).ask(std::string("CONNECT|") + kViewerId + "|" + kHostId), "ERROR|service unavailable");
    EXPECT_EQ(node(2).ask("HOST|555555555|1700000000000000"), "ERROR|service unavailable");
    expectRelayBothWays(host, viewer, 7);

    redis.start();
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(node(i).process.waitForLog("cluster: Redis is back", kGenerous)) << node(i).process.stderrText();
    // The restarted Redis is empty: node 1 tells it again who is registered there.
    EXPECT_TRUE(eventually([&] {
        return node(2).ask(std::string("LOOKUP|") + kHostId) == std::string("PEER|") + kHostId + "|online";
    }));
    const Session next = startSession(presence, node(0), node(2));
    auto host2 = hostLane(node(0), next);
    auto viewer2 = viewerLane(node(2), next);
    EXPECT_EQ(viewer2.readLine(kGenerous), "READY");
    EXPECT_EQ(host2.readLine(kGenerous), "READY");
    expectRelayBothWays(host2, viewer2, 9);
    expectRelayBothWays(host, viewer, 11);
}

TEST_F(ClusterTest, ARedisThatStopsAnsweringGetsRequestsRefusedInsteadOfHeld) {
    auto presence = registerHost(node(0));
    Heartbeats alive(presence);
    const std::string request = std::string("CONNECT|") + kViewerId + "|" + kHostId;
    ::kill(redis.pid(), SIGSTOP);
    // The connection stays open but nothing answers: the node gives up before the client does.
    auto client = node(1).request(request);
    EXPECT_EQ(client.readLine(kGenerous), "ERROR|service unavailable");
    ::kill(redis.pid(), SIGCONT);
    EXPECT_TRUE(eventually([&] { return fields(node(1).ask(request)).at(0) == "SESSION"; }));
}

TEST_F(ClusterTest, NodeToNodeListenerRefusesUnauthenticatedJoins) {
    // The listener's port is in the start-up line.
    const std::regex portLine("node-to-node listener on 127\\.0\\.0\\.1:([0-9]+)");
    std::smatch match;
    const std::string log = node(0).process.stderrText();
    ASSERT_TRUE(std::regex_search(log, match, portLine)) << log;
    const auto port = static_cast<uint16_t>(std::stoi(match[1]));

    LoopbackClient forged("127.0.0.1", port);
    forged.sendLine("JOIN|0123456789abcdef|1|" + std::string(32, 'a') + "|m|0|" + std::string(32, 'b') + "|" +
                    std::string(64, 'c'));
    EXPECT_EQ(forged.readLine(kGenerous), "DENIED|not authenticated");
    EXPECT_TRUE(forged.closedWithin(kGenerous));
    LoopbackClient silent("127.0.0.1", port);
    EXPECT_TRUE(silent.closedWithin(kGenerous));  // the hello limit applies here too
}

}  // namespace
}  // namespace ostrel::test
