// The server's UDP side: registration datagrams, candidates, the relay offer and media forwarding.

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "support/server/loopback_client.h"
#include "support/server/rendezvous_server_process.h"
#include "support/server/udp_peer.h"

namespace ostrel::test {
namespace {

constexpr char kHostId[] = "222222222";
constexpr char kViewerId[] = "111111111";

class UdpServerTest : public ::testing::Test {
protected:
    UdpServerTest() : server({"--udp-relay-grace", "0.4"}) {
        presence.emplace(requestAfterHello(server.host(), server.port(), std::string("HOST|") + kHostId + "|1"));
        EXPECT_EQ(presence->readLine(), std::string("OK|") + kHostId);
        sessionId = fields(ask(server.host(), server.port(), std::string("CONNECT|") + kViewerId + "|" + kHostId)).at(1);
        secret = fields(presence->readLine().value_or("")).at(3);
        EXPECT_EQ(ask(server.host(), server.port(), "ACCEPT|" + sessionId + "|" + kHostId + "|" + secret), "OK");
        token = fields(ask(server.host(), server.port(), "WAIT|" + sessionId + "|" + kViewerId)).at(1);
        // As the peers do, the media lanes come first: UDP is taken only from their addresses.
        hostLane.emplace(requestAfterHello(server.host(), server.port(),
                                           "RELAY|" + sessionId + "|HOST|" + kHostId + "|" + secret));
        viewerLane.emplace(requestAfterHello(server.host(), server.port(),
                                             "RELAY|" + sessionId + "|CONTROLLER|" + kViewerId + "|" + token));
        EXPECT_EQ(viewerLane->readLine(), "READY");
        EXPECT_EQ(hostLane->readLine(), "READY");
    }

    std::string hostRegistration(const char* verb) {
        return std::string(verb) + "|" + sessionId + "|HOST|" + kHostId + "|" + secret;
    }
    std::string viewerRegistration(const char* verb) {
        return std::string(verb) + "|" + sessionId + "|CONTROLLER|" + kViewerId + "|" + token;
    }

    RendezvousServerProcess server;
    std::optional<LoopbackClient> presence, hostLane, viewerLane;
    std::string sessionId, secret, token;
    UdpPeer host, viewer;
};

TEST_F(UdpServerTest, BothPeersLearnTheOtherOnEveryPunch) {
    host.sendTo(server.port(), hostRegistration("PUNCH"));
    EXPECT_FALSE(host.receive(200ms).has_value());  // alone, there is nobody to announce
    for (int round = 0; round < 2; ++round) {
        viewer.sendTo(server.port(), viewerRegistration("PUNCH"));
        const auto toViewer = viewer.receive(2s);
        const auto toHost = host.receive(2s);
        ASSERT_TRUE(toViewer && toHost);
        EXPECT_EQ(toViewer->first, "CANDIDATE|" + sessionId + "|127.0.0.1|" + std::to_string(host.port()));
        EXPECT_EQ(toHost->first, "CANDIDATE|" + sessionId + "|127.0.0.1|" + std::to_string(viewer.port()));
        EXPECT_EQ(toViewer->second, server.port());  // answers come from the TCP port's number
    }
}

TEST_F(UdpServerTest, UncheckedRegistrationsGetNoAnswer) {
    host.sendTo(server.port(), hostRegistration("PUNCH"));
    UdpPeer intruder;
    for (const std::string& forged :
         {"PUNCH|" + sessionId + "|CONTROLLER|" + kViewerId + "|" + secret,
          "PUNCH|" + sessionId + "|HOST|" + kHostId + "|" + token,
          "PUNCH|" + sessionId + "|CONTROLLER|333333333|" + token,
          "PUNCH|ffffffffffffffffffffffffffffffff|CONTROLLER|" + std::string(kViewerId) + "|" + token,
          std::string("garbage"), std::string("\x01\x02\x03", 3)})
        intruder.sendTo(server.port(), forged);
    EXPECT_FALSE(intruder.receive(300ms).has_value());
    EXPECT_FALSE(host.receive(10ms).has_value());
}

// The viewer's own credentials in datagrams from an address none of its lanes came from, as a
// forged sender address would be: that address is neither announced to the host nor sent
// candidates, relay offers or media (the server would reflect a session's video at it).
TEST_F(UdpServerTest, SpoofedRegistrationIsIgnored) {
    UdpPeer spoofed("127.0.0.77");
    host.sendTo(server.port(), hostRegistration("PUNCH"));
    host.sendTo(server.port(), hostRegistration("RELAY"));
    spoofed.sendTo(server.port(), viewerRegistration("PUNCH"));
    spoofed.sendTo(server.port(), viewerRegistration("RELAY"));
    // The real viewer: the answers to it prove that the datagrams sent before were handled.
    viewer.sendTo(server.port(), viewerRegistration("PUNCH"));
    const auto toHost = host.receiveStartingWith("CANDIDATE", 5s);
    ASSERT_TRUE(toHost.has_value());
    EXPECT_EQ(*toHost, "CANDIDATE|" + sessionId + "|127.0.0.1|" + std::to_string(viewer.port()));
    EXPECT_TRUE(viewer.receiveStartingWith("CANDIDATE", 5s).has_value());
    EXPECT_FALSE(spoofed.receive(100ms).has_value());
}

TEST_F(UdpServerTest, RelayIsOfferedAfterTheGracePeriodAndForwardsMedia) {
    const auto asked = std::chrono::steady_clock::now();
    host.sendTo(server.port(), hostRegistration("RELAY"));
    viewer.sendTo(server.port(), viewerRegistration("RELAY"));
    // Registrations repeat every 300 ms, as the media link sends them.
    std::optional<std::string> ready;
    while (!ready && std::chrono::steady_clock::now() - asked < 3s) {
        host.sendTo(server.port(), hostRegistration("RELAY"));
        viewer.sendTo(server.port(), viewerRegistration("RELAY"));
        ready = host.receiveStartingWith("RELAY_READY", 300ms);
    }
    ASSERT_TRUE(ready.has_value());
    EXPECT_GE(std::chrono::steady_clock::now() - asked, 400ms);
    EXPECT_EQ(fields(*ready).at(0), "RELAY_READY");
    EXPECT_EQ(fields(*ready).at(1), sessionId);
    EXPECT_TRUE(viewer.receiveStartingWith("RELAY_READY|" + sessionId, 1s).has_value());

    // Media datagrams (first byte 1) go to the other registered endpoint, both ways, unchanged.
    std::string fragment(1414, '\0');
    fragment[0] = 1;
    fragment[1] = 2;
    for (size_t i = 2; i < fragment.size(); ++i)
        fragment[i] = static_cast<char>(i * 7);
    host.sendTo(server.port(), fragment);
    auto forwarded = viewer.receive(2s);
    while (forwarded && !forwarded->first.starts_with('\x01'))
        forwarded = viewer.receive(2s);
    ASSERT_TRUE(forwarded.has_value());
    EXPECT_EQ(forwarded->first, fragment);
    EXPECT_EQ(forwarded->second, server.port());

    const std::string probe = std::string("\x01\x01", 2) + std::string(29, 'p');
    viewer.sendTo(server.port(), probe);
    auto back = host.receive(2s);
    while (back && !back->first.starts_with('\x01'))
        back = host.receive(2s);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->first, probe);

    // A stranger's media datagrams go nowhere.
    UdpPeer stranger;
    stranger.sendTo(server.port(), fragment);
    EXPECT_FALSE(viewer.receiveStartingWith("\x01", 300ms).has_value());
}

}  // namespace
}  // namespace ostrel::test
