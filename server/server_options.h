#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace ostrel::server {

using Millis = std::chrono::milliseconds;

// Bounds that keep one hostile or broken client from exhausting the server. Every value can be
// set from the command line so that tests can use short limits.
struct ServerLimits {
    size_t maxLineLength = 512;  // bytes of one request line, line feed included
    Millis helloTimeout{5'000};  // for the hello line; the client itself gives up after 5 s
    Millis readTimeout{10'000};  // for the request line after the hello
    size_t maxConnectionsPerAddress = 128;  // presence connections not included
    size_t maxConnectionsPerNetwork = 512;  // the same, per IPv4 /24 or IPv6 /64
    // Connections that have not sent their request yet, over all addresses; further ones push
    // out the oldest of the network holding the most, so that a flood cannot fill the descriptor
    // table. Also kept to a quarter of the descriptor limit, leaving the rest to presence and lanes.
    size_t maxPendingConnections = 1024;
    size_t maxPresencePerAddress = 512;  // presence connections, capped apart from the others
    size_t maxSessionsPerAddress = 32;   // live sessions created by one address
    size_t maxRelaysPerAddress = 64;     // relay lanes (waiting or forwarding) of one address
    Millis approvalWindow{60'000};       // CONNECT → ACCEPT/REJECT; also how long an answer stays readable
    Millis unpairedLaneWait{60'000};     // a lane waiting for its partner; an accepted session without lanes
    Millis presenceTimeout{75'000};      // silence after which a presence registration is dropped
    // A registration heard from within this time is live: one from another address does not
    // displace it. Hosts send a heartbeat every 25 s.
    Millis presenceLiveWindow{35'000};
    double incomingPerSecond = 5;        // INCOMING lines sent to one host; bursts of twice that
    double lookupsPerSecond = 20;        // LOOKUPs answered for one address; bursts of five times that
    Millis keepAliveIdle{45'000};        // presence and lanes: TCP keep-alive after this much silence
    Millis udpRelayGrace{1'000};         // both peers asked for the UDP relay → RELAY_READY
    size_t maxUdpEndpointsPerAddress = 64;  // counted against the address that created the session
    // Media is relayed to an endpoint only while it keeps registering (the clients do every 300 ms).
    Millis udpPeerTimeout{5'000};
    // Bytes per second relayed over UDP for one session: the encoder's 24 Mbit/s, its parity and
    // repeated key frames fit with room to spare.
    uint64_t udpSessionRateLimit = 8ull << 20;
    double logLinesPerSecond = 2;  // log lines caused by one address; bursts of ten times that

    bool operator==(const ServerLimits&) const = default;
};

// Running as one node of a cluster that shares its state through Redis. Empty `redisUrl`: a
// standalone server, and nothing below is used.
struct ClusterOptions {
    std::string redisUrl;        // "redis://host:port/db"
    std::string bindAddress;     // node-to-node listener; empty: the server's bind address
    uint16_t port = 0;           // node-to-node listener; 0 picks a free port
    std::string advertisedHost;  // how other nodes reach this one; empty: the bind address, or
                                 // 127.0.0.1 when that is a wildcard
    std::string secretFile;      // the cluster secret's file; empty: the secret kept in Redis
    Millis nodeTtl{15'000};      // a node's entry (its node-to-node address) lives this long unrefreshed

    bool operator==(const ClusterOptions&) const = default;
};

struct ServerOptions {
    std::string bindAddress = "0.0.0.0";
    uint16_t port = 21116;
    ServerLimits limits;
    ClusterOptions cluster;
    // Prometheus text exposition on GET /metrics, plain HTTP; off unless an address is given.
    bool metricsEnabled = false;
    std::string metricsAddress;
    uint16_t metricsPort = 0;  // 0 picks a free port
    // Log lines go here instead of standard error; SIGHUP reopens it (for log rotation).
    std::string logFile;
    std::string configPath;    // the file the settings were read from, if any
    bool checkConfig = false;  // validate the settings and exit

    bool operator==(const ServerOptions&) const = default;
};

struct ShowUsage {};
struct ShowVersion {};
struct OptionError {
    std::string message;
};

// Reads the command line (without the program name). Options take their value either as the
// next argument or after "=". With --config PATH the file's settings apply first and the command
// line's override them. A configuration error names the file and line; several errors are
// reported together, one per line.
std::variant<ServerOptions, ShowUsage, ShowVersion, OptionError> parseServerOptions(
    const std::vector<std::string>& args);

// The settings of a configuration file: one "name = value" per line, names as the long options
// without "--" (for example "port = 21116"), blank lines and lines starting with "#" or ";"
// ignored, a value optionally in double quotes. Applied on top of `options`; errors are
// "FILE:LINE: message" lines.
std::vector<std::string> applyConfigText(std::string_view text, std::string_view fileName, ServerOptions& options);

std::string versionText();

std::string usageText();

}  // namespace ostrel::server
