#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace ostrel::server {

inline constexpr std::string_view kHelloLine = "HELLO|2";
inline constexpr std::string_view kHelloAccepted = "HELLO|2|OK";
inline constexpr std::string_view kHelloUnsupported = "HELLO|2|UNSUPPORTED";

// Assembles LF-terminated lines from received bytes in one fixed buffer of `maxLineLength`
// bytes, so a line (its line feed included) can never be longer than that. Bytes after the last
// extracted line stay buffered: on a relay lane they belong to the forwarded stream.
class LineReader {
public:
    enum class Status { line, needMore, tooLong };

    explicit LineReader(size_t maxLineLength);

    // Where the next received bytes go; empty when the buffer is full.
    std::span<char> freeSpace();
    void commit(size_t received);

    // Takes one complete line out of the buffer. A CR before the LF and other trailing
    // white space are dropped.
    Status next(std::string& line);

    std::span<const char> buffered() const { return {_buffer.get(), _size}; }
    void discardBuffered() { _size = 0; }

private:
    std::unique_ptr<char[]> _buffer;
    size_t _capacity;
    size_t _size = 0;
    size_t _scanned = 0;  // bytes already known to hold no line feed
};

// Splits at "|", keeping empty fields ("a||" gives three fields).
std::vector<std::string_view> splitFields(std::string_view line);

// IDs, session IDs and tokens: printable ASCII without spaces, so that they can be echoed into
// other lines and into the log unchanged.
bool isPlainField(std::string_view field);

enum class LaneRole { host, controller };
enum class LaneKind { media, control };

std::string_view roleName(LaneRole role);

struct LookupRequest {
    std::string deviceId;
};
struct ConnectRequest {
    std::string controllerId;
    std::string targetId;
};
struct WaitRequest {
    std::string sessionId;
    std::string controllerId;
};
struct RespondRequest {
    bool accept = false;
    std::string sessionId;
    std::string hostId;
    std::string secret;
};
// A TCP relay lane, or (without `kind`) a UDP PUNCH/RELAY registration.
struct RelayRequest {
    std::string sessionId;
    LaneRole role = LaneRole::host;
    std::string deviceId;
    std::string token;
    LaneKind kind = LaneKind::media;
};
struct PresenceRequest {
    std::string deviceId;
};
struct BadRequest {
    std::string reply;  // the error line sent back
};

using Request = std::variant<LookupRequest, ConnectRequest, WaitRequest, RespondRequest, RelayRequest,
                             PresenceRequest, BadRequest>;

// The request line that follows the hello on a TCP connection.
Request parseRequest(std::string_view line);

struct UdpRegistration {
    bool relay = false;  // RELAY asks for the server's relay; PUNCH for the peer's address
    RelayRequest lane;
};

// "PUNCH|{sessionId}|{role}|{deviceId}|{token}" or the same with "RELAY"; nullopt-like
// empty variant for anything else.
std::variant<std::monostate, UdpRegistration> parseUdpRegistration(std::string_view datagram);

}  // namespace ostrel::server
