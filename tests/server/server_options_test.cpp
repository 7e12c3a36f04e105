#include "server_options.h"

#include "redis_client.h"

#include <gtest/gtest.h>

#include <set>
#include <sstream>

#include <unistd.h>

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

// Every option that takes a value, each with a value other than its default.
const std::vector<std::pair<std::string, std::string>> kEveryOption = {
    {"bind", "127.0.0.1"},
    {"port", "0"},
    {"max-line-length", "64"},
    {"hello-timeout", "0.5"},
    {"read-timeout", "0.25"},
    {"max-connections-per-address", "3"},
    {"max-connections-per-network", "7"},
    {"max-pending-connections", "8"},
    {"max-presence-per-address", "9"},
    {"max-sessions-per-address", "4"},
    {"max-relays-per-address", "5"},
    {"approval-window", "1.5"},
    {"unpaired-lane-wait", "2"},
    {"presence-timeout", "0.3"},
    {"presence-live-window", "0.4"},
    {"incoming-per-second", "2.5"},
    {"lookups-per-second", "3"},
    {"keepalive-idle", "2"},
    {"udp-relay-grace", "0.1"},
    {"max-udp-endpoints-per-address", "6"},
    {"udp-peer-timeout", "0.6"},
    {"udp-session-rate", "4096"},
    {"log-lines-per-second", "0.5"},
    {"metrics", "[::1]:9100"},
    {"log-file", "/var/log/ostreldesk/rendezvous.log"},
    {"redis", "redis://10.0.0.5:6380/2"},
    {"cluster-bind", "10.0.0.9"},
    {"cluster-port", "21200"},
    {"cluster-address", "node9.example"},
    {"cluster-secret-file", "/etc/ostreldesk/cluster.secret"},
    {"node-ttl", "4"},
};

TEST(ServerOptionsTest, EveryOptionCanBeSetInTheConfigurationFileAsOnTheCommandLine) {
    // The table above covers every option the usage text offers.
    std::set<std::string> documented;
    std::istringstream usage(usageText());
    for (std::string line; std::getline(usage, line);) {
        if (line.starts_with("  --")) {
            const std::string name = line.substr(4, line.find(' ', 4) - 4);
            if (name != "help" && name != "version" && name != "config" && name != "check-config")
                documented.insert(name);
        }
    }
    std::set<std::string> covered;
    for (const auto& [name, value] : kEveryOption)
        covered.insert(name);
    EXPECT_EQ(documented, covered);

    std::vector<std::string> args;
    std::string config = "# every setting\n\n";
    for (const auto& [name, value] : kEveryOption) {
        // Each one on its own changes something, so that a setting read into nothing shows.
        EXPECT_NE(parsed({"--" + name + "=" + value}), ServerOptions{}) << name;
        args.push_back("--" + name);
        args.push_back(value);
        config += "  " + name + " = " + value + "  \n";
    }
    ServerOptions fromFile;
    EXPECT_TRUE(applyConfigText(config, "rendezvous.conf", fromFile).empty());
    EXPECT_EQ(fromFile, parsed(args));
    EXPECT_TRUE(fromFile.metricsEnabled);
    EXPECT_EQ(fromFile.metricsAddress, "::1");
    EXPECT_EQ(fromFile.metricsPort, 9100);
}

TEST(ServerOptionsTest, ConfigurationErrorsNameTheFileAndLine) {
    const std::string text =
        "# comment\n"
        "; another\n"
        "port = \"4000\"\n"
        "frobnicate = 1\n"
        "max-line-length = 8\n"
        "just words\n"
        "--port = 1\n"
        "\n"
        "metrics = 127.0.0.1\n"
        "bind = example.org\n"
        "help = 1\n";
    ServerOptions options;
    const auto errors = applyConfigText(text, "r.conf", options);
    const std::vector<std::string> expected = {
        "r.conf:4: unknown setting: frobnicate",
        "r.conf:5: invalid value for max-line-length: 8",
        "r.conf:6: expected \"name = value\"",
        "r.conf:7: unknown setting: --port",
        "r.conf:9: invalid value for metrics: 127.0.0.1",
        "r.conf:10: invalid value for bind: example.org",
        "r.conf:11: unknown setting: help",
    };
    EXPECT_EQ(errors, expected);
    EXPECT_EQ(options.port, 4000);  // the good lines still apply
}

TEST(ServerOptionsTest, TheCommandLineWinsOverTheConfigurationFile) {
    char path[] = "/tmp/od-rendezvous-conf-XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    const std::string text = "port = 4000\nbind = 127.0.0.2\nmax-line-length = 100\n";
    ASSERT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    close(fd);

    // Wherever --config stands on the command line, the command line's values win.
    for (const auto& args : std::vector<std::vector<std::string>>{
             {"--port", "0", "--config", path}, {std::string("--config=") + path, "--port=0"}}) {
        const ServerOptions options = parsed(args);
        EXPECT_EQ(options.port, 0);
        EXPECT_EQ(options.bindAddress, "127.0.0.2");
        EXPECT_EQ(options.limits.maxLineLength, 100u);
        EXPECT_EQ(options.configPath, path);
    }
    EXPECT_TRUE(parsed({"--config", path, "--check-config"}).checkConfig);
    unlink(path);

    const auto missing = parseServerOptions({"--config", path});
    ASSERT_TRUE(std::holds_alternative<OptionError>(missing));
    EXPECT_NE(std::get<OptionError>(missing).message.find(path), std::string::npos);
    EXPECT_TRUE(std::holds_alternative<ShowVersion>(parseServerOptions({"--version"})));
    EXPECT_NE(versionText().find("ostreldesk-rendezvous "), std::string::npos);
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
