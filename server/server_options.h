#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

namespace ostrel::server {

using Millis = std::chrono::milliseconds;

// Bounds that keep one hostile or broken client from exhausting the server. Every value can be
// set from the command line so that tests can use short limits.
struct ServerLimits {
    size_t maxLineLength = 512;  // bytes of one request line, line feed included
    Millis readTimeout{10'000};  // for the hello and for the request line
    size_t maxConnectionsPerAddress = 128;
    size_t maxSessionsPerAddress = 32;   // live sessions created by one address
    size_t maxRelaysPerAddress = 64;     // relay lanes (waiting or forwarding) of one address
    Millis approvalWindow{60'000};       // CONNECT → ACCEPT/REJECT; also how long an answer stays readable
    Millis unpairedLaneWait{60'000};     // a lane waiting for its partner; an accepted session without lanes
    Millis presenceTimeout{75'000};      // silence after which a presence registration is dropped
    Millis udpRelayGrace{1'000};         // both peers asked for the UDP relay → RELAY_READY
    size_t maxUdpEndpointsPerAddress = 64;
    uint64_t udpSessionRateLimit = 64ull << 20;  // bytes per second forwarded for one session
};

struct ServerOptions {
    std::string bindAddress = "0.0.0.0";
    uint16_t port = 21116;
    ServerLimits limits;
};

struct ShowUsage {};
struct OptionError {
    std::string message;
};

// Reads the command line (without the program name). Options take their value either as the
// next argument or after "=".
std::variant<ServerOptions, ShowUsage, OptionError> parseServerOptions(const std::vector<std::string>& args);

std::string usageText();

}  // namespace ostrel::server
