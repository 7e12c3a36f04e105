#include "server_options.h"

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
std::optional<Millis> parseSeconds(std::string_view text) {
    if (text.empty() || text.find_first_not_of("0123456789.") != std::string_view::npos)
        return std::nullopt;
    double seconds = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), seconds);
    if (ec != std::errc() || end != text.data() + text.size() || !std::isfinite(seconds) ||
        seconds <= 0 || seconds > 86'400)
        return std::nullopt;
    const auto millis = static_cast<int64_t>(std::llround(seconds * 1000));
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
  --read-timeout SECONDS              time allowed for the hello and for the request line (default 10)
  --max-connections-per-address N     concurrent TCP connections from one address (default 128)
  --max-sessions-per-address N        live sessions created from one address (default 32)
  --max-relays-per-address N          relay lanes open from one address (default 64)
  --approval-window SECONDS           time for the host to accept or reject a session (default 60)
  --unpaired-lane-wait SECONDS        time a relay lane waits for its partner, and an accepted
                                      session for its first lane (default 60)
  --presence-timeout SECONDS          silence after which a host registration is dropped (default 75)
  --udp-relay-grace SECONDS           delay before the UDP relay is offered, so that a direct
                                      path can win (default 1)
  --max-udp-endpoints-per-address N   UDP endpoints registered from one address (default 64)
  --udp-session-rate BYTES            media bytes per second relayed over UDP for one session
                                      (default 67108864)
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
        {"--read-timeout", seconds(limits.readTimeout)},
        {"--max-connections-per-address", count(limits.maxConnectionsPerAddress, 1, 1'000'000)},
        {"--max-sessions-per-address", count(limits.maxSessionsPerAddress, 1, 1'000'000)},
        {"--max-relays-per-address", count(limits.maxRelaysPerAddress, 1, 1'000'000)},
        {"--approval-window", seconds(limits.approvalWindow)},
        {"--unpaired-lane-wait", seconds(limits.unpairedLaneWait)},
        {"--presence-timeout", seconds(limits.presenceTimeout)},
        {"--udp-relay-grace", seconds(limits.udpRelayGrace)},
        {"--max-udp-endpoints-per-address", count(limits.maxUdpEndpointsPerAddress, 1, 1'000'000)},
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
