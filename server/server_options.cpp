#include "server_options.h"

#include "redis_client.h"

#include <charconv>
#include <cmath>
#include <functional>
#include <optional>
#include <string_view>

namespace ostrel::server {
namespace {

std::optional<uint64_t> parseCount(std::string_view text, uint64_t min, uint64_t max) {
    uint64_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size() || value < min || value > max)
        return std::nullopt;
    return value;
}

// Durations are given in seconds, with an optional fraction ("0.25") so tests can use short limits.
// A positive decimal number without sign or exponent, at most `max`.
std::optional<double> parsePositive(std::string_view text, double max) {
    if (text.empty() || text.find_first_not_of("0123456789.") != std::string_view::npos)
        return std::nullopt;
    double value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size() || !std::isfinite(value) || value <= 0 || value > max)
        return std::nullopt;
    return value;
}

std::optional<Millis> parseSeconds(std::string_view text) {
    const auto seconds = parsePositive(text, 86'400);
    if (!seconds)
        return std::nullopt;
    const auto millis = static_cast<int64_t>(std::llround(*seconds * 1000));
    return Millis(millis < 1 ? 1 : millis);
}

}  // namespace

std::string usageText() {
    return R"(Usage: ostreldesk-rendezvous [OPTIONS]

Rendezvous and relay server of OstrelDesk. Serves TCP and UDP on the same port.

Options (a value follows as the next argument or after "="):
  --bind ADDRESS                      address to listen on (default 0.0.0.0)
  --port PORT                         TCP and UDP port (default 21116); 0 picks a free port
  --max-line-length BYTES             longest request line, line feed included (default 512)
  --hello-timeout SECONDS             time allowed for the hello line (default 5)
  --read-timeout SECONDS              time allowed for the request line after the hello (default 10)
  --max-connections-per-address N     concurrent TCP connections from one address, presence
                                      connections not included (default 128)
  --max-connections-per-network N     the same for one IPv4 /24 or IPv6 /64 network (default 512)
  --max-pending-connections N         connections that have not sent their request yet, over all
                                      addresses; the oldest of the busiest network makes room for
                                      a newer one (default 1024, at most a quarter of the
                                      descriptor limit)
  --max-presence-per-address N        presence connections from one address (default 512)
  --max-sessions-per-address N        live sessions created from one address (default 32)
  --max-relays-per-address N          relay lanes open from one address (default 64)
  --approval-window SECONDS           time for the host to accept or reject a session (default 60)
  --unpaired-lane-wait SECONDS        time a relay lane waits for its partner, and an accepted
                                      session for its first lane (default 60)
  --presence-timeout SECONDS          silence after which a host registration is dropped (default 75)
  --presence-live-window SECONDS      a registration heard from within this time is not displaced
                                      by one from another address (default 35)
  --incoming-per-second N             session requests announced to one host per second, in bursts
                                      of up to twice that; further ones are refused (default 5)
  --lookups-per-second N              LOOKUPs answered for one address per second, in bursts of
                                      up to five times that; further ones are refused (default 20)
  --keepalive-idle SECONDS            TCP keep-alive probes on presence connections and relay lanes
                                      after this much silence; a peer that does not answer is
                                      dropped after about twice this (default 45)
  --udp-relay-grace SECONDS           delay before the UDP relay is offered, so that a direct
                                      path can win (default 1)
  --max-udp-endpoints-per-address N   UDP endpoints registered from one address (default 64)
  --udp-peer-timeout SECONDS          media is relayed to a UDP endpoint only while it has sent
                                      something within this time (default 5)
  --udp-session-rate BYTES            media bytes per second relayed over UDP for one session
                                      (default 8388608)
  --log-lines-per-second N            log lines caused by one address per second, in bursts of up
                                      to ten times that; the rest are counted (default 2)

Cluster (several nodes behind one address, sharing their state through Redis):
  --redis URL                         join the cluster whose state is kept by this Redis server,
                                      for example redis://127.0.0.1:6379/0 (a password goes as
                                      redis://:PASSWORD@HOST:PORT); without it the server runs alone
  --cluster-bind ADDRESS              address of the node-to-node listener (default: --bind)
  --cluster-port PORT                 port of the node-to-node listener, TCP and UDP (default 0:
                                      a free port)
  --cluster-address HOST              address other nodes use to reach this one (default: the
                                      node-to-node bind address, 127.0.0.1 for a wildcard one)
  --cluster-secret-file PATH          file holding the secret that authenticates nodes to each
                                      other; without it the first node stores a random one in Redis
  --node-ttl SECONDS                  how long a node's entry outlives its last refresh (default 15)
  --help                              show this text

Once listening, one line "ostreldesk-rendezvous listening on ADDRESS:PORT" is printed on
standard output; log lines go to standard error. SIGINT or SIGTERM stops the server.
)";
}

std::variant<ServerOptions, ShowUsage, OptionError> parseServerOptions(const std::vector<std::string>& args) {
    ServerOptions options;
    ServerLimits& limits = options.limits;

    using Setter = std::function<bool(std::string_view)>;
    auto count = [](size_t& target, uint64_t min, uint64_t max) -> Setter {
        return [&target, min, max](std::string_view text) {
            const auto value = parseCount(text, min, max);
            if (value)
                target = static_cast<size_t>(*value);
            return value.has_value();
        };
    };
    auto rate = [](double& target) -> Setter {
        return [&target](std::string_view text) {
            const auto value = parsePositive(text, 1'000'000);
            if (value)
                target = *value;
            return value.has_value();
        };
    };
    auto seconds = [](Millis& target) -> Setter {
        return [&target](std::string_view text) {
            const auto value = parseSeconds(text);
            if (value)
                target = *value;
            return value.has_value();
        };
    };
    const std::pair<std::string_view, Setter> table[] = {
        {"--bind",
         [&](std::string_view text) {
             options.bindAddress = std::string(text);
             return !text.empty();
         }},
        {"--port",
         [&](std::string_view text) {
             const auto value = parseCount(text, 0, 65535);
             if (value)
                 options.port = static_cast<uint16_t>(*value);
             return value.has_value();
         }},
        {"--max-line-length", count(limits.maxLineLength, 16, 65536)},
        {"--hello-timeout", seconds(limits.helloTimeout)},
        {"--read-timeout", seconds(limits.readTimeout)},
        {"--max-connections-per-address", count(limits.maxConnectionsPerAddress, 1, 1'000'000)},
        {"--max-connections-per-network", count(limits.maxConnectionsPerNetwork, 1, 1'000'000)},
        {"--max-pending-connections", count(limits.maxPendingConnections, 1, 1'000'000)},
        {"--max-presence-per-address", count(limits.maxPresencePerAddress, 1, 1'000'000)},
        {"--max-sessions-per-address", count(limits.maxSessionsPerAddress, 1, 1'000'000)},
        {"--max-relays-per-address", count(limits.maxRelaysPerAddress, 1, 1'000'000)},
        {"--approval-window", seconds(limits.approvalWindow)},
        {"--unpaired-lane-wait", seconds(limits.unpairedLaneWait)},
        {"--presence-timeout", seconds(limits.presenceTimeout)},
        {"--presence-live-window", seconds(limits.presenceLiveWindow)},
        {"--incoming-per-second", rate(limits.incomingPerSecond)},
        {"--lookups-per-second", rate(limits.lookupsPerSecond)},
        {"--keepalive-idle", seconds(limits.keepAliveIdle)},
        {"--udp-peer-timeout", seconds(limits.udpPeerTimeout)},
        {"--log-lines-per-second", rate(limits.logLinesPerSecond)},
        {"--udp-relay-grace", seconds(limits.udpRelayGrace)},
        {"--max-udp-endpoints-per-address", count(limits.maxUdpEndpointsPerAddress, 1, 1'000'000)},
        {"--redis",
         [&](std::string_view text) {
             options.cluster.redisUrl = std::string(text);
             return parseRedisUrl(text).has_value();
         }},
        {"--cluster-bind",
         [&](std::string_view text) {
             options.cluster.bindAddress = std::string(text);
             return !text.empty();
         }},
        {"--cluster-port",
         [&](std::string_view text) {
             const auto value = parseCount(text, 0, 65535);
             if (value)
                 options.cluster.port = static_cast<uint16_t>(*value);
             return value.has_value();
         }},
        {"--cluster-address",
         [&](std::string_view text) {
             options.cluster.advertisedHost = std::string(text);
             return !text.empty() && text.find_first_of("| \t") == std::string_view::npos;
         }},
        {"--cluster-secret-file",
         [&](std::string_view text) {
             options.cluster.secretFile = std::string(text);
             return !text.empty();
         }},
        {"--node-ttl", seconds(options.cluster.nodeTtl)},
        {"--udp-session-rate",
         [&](std::string_view text) {
             const auto value = parseCount(text, 1024, uint64_t(1) << 40);
             if (value)
                 limits.udpSessionRateLimit = *value;
             return value.has_value();
         }},
    };

    for (size_t i = 0; i < args.size(); ++i) {
        std::string_view arg = args[i];
        if (arg == "--help" || arg == "-h")
            return ShowUsage{};
        std::string_view name = arg;
        std::optional<std::string_view> value;
        if (const auto equals = arg.find('='); arg.starts_with("--") && equals != std::string_view::npos) {
            name = arg.substr(0, equals);
            value = arg.substr(equals + 1);
        }
        const Setter* setter = nullptr;
        for (const auto& [optionName, optionSetter] : table) {
            if (optionName == name)
                setter = &optionSetter;
        }
        if (!setter)
            return OptionError{"unknown option: " + std::string(name)};
        if (!value) {
            if (i + 1 >= args.size())
                return OptionError{"option " + std::string(name) + " needs a value"};
            value = args[++i];
        }
        if (!(*setter)(*value))
            return OptionError{"invalid value for " + std::string(name) + ": " + std::string(*value)};
    }
    return options;
}

}  // namespace ostrel::server
