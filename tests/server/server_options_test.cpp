#include "server_options.h"

#include "redis_client.h"

#include <gtest/gtest.h>

namespace ostrel::server {
namespace {

ServerOptions parsed(std::vector<std::string> args) {
    auto result = parseServerOptions(args);
    EXPECT_TRUE(std::holds_alternative<ServerOptions>(result));
    return std::holds_alternative<ServerOptions>(result) ? std::get<ServerOptions>(result) : ServerOptions{};
}

TEST(ServerOptionsTest, DefaultsMatchTheProtocolsPeriods) {
    const ServerOptions options = parsed({});
    EXPECT_EQ(options.bindAddress, "0.0.0.0");
    EXPECT_EQ(options.port, 21116);
    EXPECT_EQ(options.limits.maxLineLength, 512u);
    // Heartbeats come every 25 s: a registration survives two lost ones.
    EXPECT_GT(options.limits.presenceTimeout, Millis(50'000));
    // ... and stays live for one lost heartbeat short of that.
    EXPECT_GT(options.limits.presenceLiveWindow, Millis(25'000));
    EXPECT_LT(options.limits.presenceLiveWindow, options.limits.presenceTimeout);
    // The client gives up on the hello after 5 s.
    EXPECT_EQ(options.limits.helloTimeout, Millis(5'000));
    // Media links register every 300 ms.
    EXPECT_GE(options.limits.udpPeerTimeout, Millis(1'000));
    // Relayed video needs a few MB/s per session, not a link's worth.
    EXPECT_LE(options.limits.udpSessionRateLimit, 16u << 20);
}

TEST(ServerOptionsTest, ReadsEveryOptionInBothSpellings) {
    const ServerOptions options = parsed({"--bind", "127.0.0.1", "--port=0", "--max-line-length", "64",
                                          "--read-timeout=0.25", "--max-connections-per-address", "3",
                                          "--max-sessions-per-address=4", "--max-relays-per-address", "5",
                                          "--approval-window", "1.5", "--unpaired-lane-wait=2",
                                          "--presence-timeout", "0.3", "--udp-relay-grace", "0.1",
                                          "--max-udp-endpoints-per-address", "6", "--udp-session-rate=4096",
                                          "--hello-timeout=0.5", "--max-connections-per-network", "7",
                                          "--max-pending-connections=8", "--max-presence-per-address", "9",
                                          "--presence-live-window", "0.4", "--incoming-per-second=2.5",
                                          "--lookups-per-second", "3", "--keepalive-idle=2",
                                          "--udp-peer-timeout", "0.6", "--log-lines-per-second=0.5"});
    EXPECT_EQ(options.bindAddress, "127.0.0.1");
    EXPECT_EQ(options.port, 0);
    EXPECT_EQ(options.limits.maxLineLength, 64u);
    EXPECT_EQ(options.limits.readTimeout, Millis(250));
    EXPECT_EQ(options.limits.maxConnectionsPerAddress, 3u);
    EXPECT_EQ(options.limits.maxSessionsPerAddress, 4u);
    EXPECT_EQ(options.limits.maxRelaysPerAddress, 5u);
    EXPECT_EQ(options.limits.approvalWindow, Millis(1500));
    EXPECT_EQ(options.limits.unpairedLaneWait, Millis(2000));
    EXPECT_EQ(options.limits.presenceTimeout, Millis(300));
    EXPECT_EQ(options.limits.udpRelayGrace, Millis(100));
    EXPECT_EQ(options.limits.maxUdpEndpointsPerAddress, 6u);
    EXPECT_EQ(options.limits.udpSessionRateLimit, 4096u);
    EXPECT_EQ(options.limits.helloTimeout, Millis(500));
    EXPECT_EQ(options.limits.maxConnectionsPerNetwork, 7u);
    EXPECT_EQ(options.limits.maxPendingConnections, 8u);
    EXPECT_EQ(options.limits.maxPresencePerAddress, 9u);
    EXPECT_EQ(options.limits.presenceLiveWindow, Millis(400));
    EXPECT_DOUBLE_EQ(options.limits.incomingPerSecond, 2.5);
    EXPECT_DOUBLE_EQ(options.limits.lookupsPerSecond, 3);
    EXPECT_EQ(options.limits.keepAliveIdle, Millis(2000));
    EXPECT_EQ(options.limits.udpPeerTimeout, Millis(600));
    EXPECT_DOUBLE_EQ(options.limits.logLinesPerSecond, 0.5);
}

TEST(ServerOptionsTest, RefusesBadInput) {
    const std::vector<std::vector<std::string>> cases = {
        {"--port", "65536"}, {"--port", "-1"},       {"--port", "12x"},         {"--port"},
        {"--read-timeout", "0"}, {"--read-timeout", "soon"}, {"--approval-window=-3"}, {"--max-line-length", "8"},
        {"--max-relays-per-address", "0"}, {"--frobnicate"}, {"port", "1"},      {"--bind="},
        {"--incoming-per-second", "0"}, {"--lookups-per-second", "1e3"}, {"--log-lines-per-second=-1"},
        {"--max-pending-connections", "0"}, {"--redis", "127.0.0.1:6379"}, {"--redis", "redis://"},
        {"--redis", "redis://host:0"}, {"--redis", "redis://host:6379/x"}, {"--cluster-port", "70000"},
        {"--cluster-address", "a|b"}, {"--node-ttl", "0"},
    };
    for (const auto& args : cases) {
        auto result = parseServerOptions(args);
        ASSERT_TRUE(std::holds_alternative<OptionError>(result)) << args[0];
        EXPECT_FALSE(std::get<OptionError>(result).message.empty());
    }
    EXPECT_TRUE(std::holds_alternative<ShowUsage>(parseServerOptions({"--port", "1", "--help"})));
    EXPECT_NE(usageText().find("--unpaired-lane-wait"), std::string::npos);
}

TEST(ServerOptionsTest, ClusterOptionsAndRedisAddresses) {
    EXPECT_TRUE(parsed({}).cluster.redisUrl.empty());  // standalone unless asked
    const ServerOptions options =
        parsed({"--redis", "redis://10.0.0.5:6380/2", "--cluster-bind=10.0.0.9", "--cluster-port", "21200",
                "--cluster-address", "node9.example", "--cluster-secret-file=/etc/secret", "--node-ttl", "4"});
    EXPECT_EQ(options.cluster.redisUrl, "redis://10.0.0.5:6380/2");
    EXPECT_EQ(options.cluster.bindAddress, "10.0.0.9");
    EXPECT_EQ(options.cluster.port, 21200);
    EXPECT_EQ(options.cluster.advertisedHost, "node9.example");
    EXPECT_EQ(options.cluster.secretFile, "/etc/secret");
    EXPECT_EQ(options.cluster.nodeTtl, Millis(4000));

    struct Case {
        std::string url;
        std::string host;
        uint16_t port;
        int database;
        std::string password;
    };
    for (const Case& c : std::vector<Case>{{"redis://127.0.0.1", "127.0.0.1", 6379, 0, ""},
                                           {"redis://cache:7000/3", "cache", 7000, 3, ""},
                                           {"redis://:s3cret@cache:7000", "cache", 7000, 0, "s3cret"},
                                           {"redis://user:p@ss@cache/1", "cache", 6379, 1, "p@ss"},
                                           {"redis://[::1]:6390/0", "::1", 6390, 0, ""}}) {
        const auto address = parseRedisUrl(c.url);
        ASSERT_TRUE(address.has_value()) << c.url;
        EXPECT_EQ(address->host, c.host) << c.url;
        EXPECT_EQ(address->port, c.port) << c.url;
        EXPECT_EQ(address->database, c.database) << c.url;
        EXPECT_EQ(address->password, c.password) << c.url;
    }
}

}  // namespace
}  // namespace ostrel::server
