/*
 * Turns received bytes into text lines, and lines into typed requests. The receiving side writes
 * into freeSpace(), reports the count to commit() and then calls next(), which hands out one line
 * at a time; parseRequest() splits that line at the bars and chooses the request type by its first
 * field. parseUdpRegistration() strips line ends itself and shares the lane field checks with the
 * RELAY request. The parsers check shape and character set, not whether an ID or token is right. A
 * bad request line becomes a BadRequest holding the reply, a bad datagram the empty variant.
 */
#include "rendezvous_line.h"

#include <algorithm>
#include <cstring>

namespace ostrel::server {

LineReader::LineReader(size_t maxLineLength)
    : _buffer(std::make_unique_for_overwrite<char[]>(maxLineLength)), _capacity(maxLineLength) {}

std::span<char> LineReader::freeSpace() { return {_buffer.get() + _size, _capacity - _size}; }

void LineReader::commit(size_t received) { _size = std::min(_capacity, _size + received); }

LineReader::Status LineReader::next(std::string& line) {
    const char* begin = _buffer.get();
    // The search resumes at _scanned, so a line that arrives in many small pieces is not searched
    // from its start each time.
    const char* feed = static_cast<const char*>(std::memchr(begin + _scanned, '\n', _size - _scanned));
    if (!feed) {
        _scanned = _size;
        // The line feed needs room too: with a capacity of 8, seven characters and the LF fit,
        // while eight characters without one are tooLong.
        return _size >= _capacity ? Status::tooLong : Status::needMore;
    }
    size_t length = static_cast<size_t>(feed - begin);
    // Fixed before the trimming below, so that the dropped white space and the LF leave the buffer
    // together with the text.
    const size_t consumed = length + 1;
    while (length > 0 && (begin[length - 1] == '\r' || begin[length - 1] == ' ' || begin[length - 1] == '\t'))
        --length;
    line.assign(begin, length);
    // The line must be copied out before this, because the move overwrites it. Source and target
    // may overlap, hence memmove.
    std::memmove(_buffer.get(), begin + consumed, _size - consumed);
    _size -= consumed;
    // The bytes moved to the front have not been searched and may already hold another complete
    // line.
    _scanned = 0;
    return Status::line;
}

// The result has at least one field, even for an empty line, so callers may read f[0] unchecked.
// The fields are views into `line` and must not outlive it.
std::vector<std::string_view> splitFields(std::string_view line) {
    std::vector<std::string_view> fields;
    size_t start = 0;
    for (;;) {
        const size_t bar = line.find('|', start);
        if (bar == std::string_view::npos) {
            fields.push_back(line.substr(start));
            return fields;
        }
        fields.push_back(line.substr(start, bar - start));
        start = bar + 1;
    }
}

bool isPlainField(std::string_view field) {
    // Bytes above 127 fail whether char is signed (negative, so not above ' ') or unsigned. An
    // empty field passes; plainIds() adds the check for that.
    return std::all_of(field.begin(), field.end(), [](char c) { return c > ' ' && c < 127; });
}

std::string_view roleName(LaneRole role) { return role == LaneRole::host ? "HOST" : "CONTROLLER"; }

namespace {

bool plainIds(std::initializer_list<std::string_view> fields) {
    return std::all_of(fields.begin(), fields.end(), [](std::string_view f) { return !f.empty() && isPlainField(f); });
}

BadRequest malformed() { return BadRequest{"ERROR|malformed request"}; }

// Fields 1..4 of a RELAY/PUNCH line; the token may be empty (a viewer without a token sends
// an empty one) and is then refused by the credential check, not by the parser.
bool parseLaneFields(const std::vector<std::string_view>& f, RelayRequest& lane) {
    // The size is tested first because the other tests index up to f[4]. More than five fields are
    // let through here, as RELAY may carry a sixth.
    if (f.size() < 5 || !plainIds({f[1], f[3]}) || !isPlainField(f[4]))
        return false;
    if (f[2] == "HOST")
        lane.role = LaneRole::host;
    else if (f[2] == "CONTROLLER")
        lane.role = LaneRole::controller;
    else
        return false;
    lane.sessionId = f[1];
    lane.deviceId = f[3];
    lane.token = f[4];
    return true;
}

}  // namespace

Request parseRequest(std::string_view line) {
    const auto f = splitFields(line);
    const std::string_view verb = f[0];
    if (verb == "LOOKUP") {
        if (f.size() != 2 || !plainIds({f[1]}))
            return malformed();
        return LookupRequest{std::string(f[1])};
    }
    if (verb == "CONNECT") {
        if (f.size() != 3 || !plainIds({f[1], f[2]}))
            return malformed();
        return ConnectRequest{std::string(f[1]), std::string(f[2])};
    }
    if (verb == "WAIT") {
        if (f.size() != 3 || !plainIds({f[1], f[2]}))
            return malformed();
        return WaitRequest{std::string(f[1]), std::string(f[2])};
    }
    if (verb == "ACCEPT" || verb == "REJECT") {
        if (f.size() != 4 || !plainIds({f[1], f[2]}) || !isPlainField(f[3]))
            return malformed();
        return RespondRequest{verb == "ACCEPT", std::string(f[1]), std::string(f[2]), std::string(f[3])};
    }
    if (verb == "RELAY") {
        RelayRequest lane;
        // Without a sixth field the lane keeps its default kind, media. A sixth field other than
        // CONTROL is refused.
        if (f.size() == 6 && f[5] == "CONTROL")
            lane.kind = LaneKind::control;
        else if (f.size() != 5)
            return BadRequest{"DENIED|malformed"};
        if (!parseLaneFields(f, lane))
            return BadRequest{"DENIED|malformed"};
        return lane;
    }
    if (verb == "HOST") {
        if (f.size() != 3 || !plainIds({f[1]}))
            return malformed();
        return PresenceRequest{std::string(f[1])};
    }
    return BadRequest{"ERROR|unknown request"};
}

std::variant<std::monostate, UdpRegistration> parseUdpRegistration(std::string_view datagram) {
    while (!datagram.empty() && (datagram.back() == '\n' || datagram.back() == '\r'))
        datagram.remove_suffix(1);
    const auto f = splitFields(datagram);
    // Exactly five fields: a datagram cannot name a lane kind, so `kind` keeps its default.
    if (f.size() != 5 || (f[0] != "PUNCH" && f[0] != "RELAY"))
        return std::monostate{};
    UdpRegistration registration;
    registration.relay = f[0] == "RELAY";
    if (!parseLaneFields(f, registration.lane))
        return std::monostate{};
    return registration;
}

}  // namespace ostrel::server
