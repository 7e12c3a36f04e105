#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <asio/ip/address.hpp>
#include <asio/ip/udp.hpp>

#include "rendezvous_line.h"
#include "server_options.h"

namespace ostrel::server {

// Events per second with bursts: a token bucket. Starts full.
struct RateBucket {
    using TimePoint = std::chrono::steady_clock::time_point;
    double tokens = -1;  // negative: not used yet, full
    TimePoint refilledAt;

    // Takes one token if there is one.
    bool take(double perSecond, double capacity, TimePoint now);
    // Full again: the bucket can be forgotten without changing anything.
    bool full(double perSecond, double capacity, TimePoint now) const;
};

// The server's whole state: presence registrations, sessions, relay lanes waiting for their
// partner, UDP endpoints and the per-address counters behind the limits. It does no I/O: the
// caller passes the current time in and carries out what the results say (send a line, close a
// connection). Connections and lanes are named by non-zero numbers the caller chooses.
// Event thread only.
class RendezvousRegistry {
public:
    using Clock = std::chrono::steady_clock;
    using TimePoint = Clock::time_point;
    using Address = asio::ip::address;
    using UdpEndpoint = asio::ip::udp::endpoint;

    explicit RendezvousRegistry(ServerLimits limits);

    // TCP connections counted per address and per network; false (and nothing counted) when
    // either is at its limit.
    bool admitConnection(const Address& address);
    void releaseConnection(const Address& address);
    // Presence connections are counted apart: many hosts behind one NAT must not use up the
    // connections their viewers need. A connection moves from one count to the other.
    bool admitPresence(const Address& address);
    void releasePresence(const Address& address);

    struct PresenceOutcome {
        enum class Result { registered, replaced, refused } result = Result::refused;
        uint64_t displaced = 0;  // replaced: the owner whose connection is to be closed
    };
    // A registration from the address of the current one replaces it (the host came back); one
    // from another address only once the current one has been silent for the live window, so
    // that nobody takes over a host's announcements while the host is there.
    PresenceOutcome registerPresence(const std::string& deviceId, uint64_t owner, const Address& from, TimePoint now);
    // Any line on the presence connection of `owner`.
    void presenceHeard(const std::string& deviceId, uint64_t owner, TimePoint now);
    // Only removes the registration if `owner` still holds it.
    void unregisterPresence(const std::string& deviceId, uint64_t owner);
    // Refused ("ERROR|too many requests") past the per-address rate: answers would otherwise
    // let anyone watch every host come and go.
    std::string lookup(const std::string& deviceId, const Address& from, TimePoint now);

    struct ConnectOutcome {
        std::string reply;
        uint64_t presenceOwner = 0;  // non-zero: send `incoming` on that presence connection
        std::string incoming;
        std::string sessionRef;      // short reference for log lines
        std::string sessionId;       // set when a session was created
        std::string secret;
    };
    ConnectOutcome connect(const ConnectRequest& request, const Address& from, TimePoint now);
    // The same for a target registered on another node of a cluster: the session is created
    // here, within this node's limits, and `incoming` is for the caller to deliver there.
    ConnectOutcome connectRemote(const ConnectRequest& request, const Address& from, TimePoint now);
    // Whether a registration from `from` would be taken now (registerPresence's rule), without
    // changing anything.
    bool presenceWouldBeTaken(const std::string& deviceId, const Address& from, TimePoint now) const;
    bool hasPresence(const std::string& deviceId) const { return _presence.contains(deviceId); }

    // A session as the nodes of a cluster share it. importSession() creates or updates the local
    // record from shared facts, so lanes and UDP registrations arriving here are checked against
    // the shared answer; an imported session counts against no address of this node.
    struct SessionFacts {
        std::string id;
        std::string controllerId;
        std::string targetId;
        std::string secret;
        std::string relayToken;
        char state = 'p';  // 'p' pending, 'a' accepted, 'r' rejected
        std::vector<Address> hostAddresses;
        std::vector<Address> controllerAddresses;
    };
    void importSession(const SessionFacts& facts, TimePoint now);
    bool hasSession(const std::string& sessionId) const { return _sessions.contains(sessionId); }
    // Sessions with at least one lane on this node, whose shared record must stay alive.
    std::vector<std::string> sessionsWithLanes() const;
    // A PUNCH or RELAY registration that handleUdpRegistration() would take: a known, accepted
    // session, the right credentials, from an address its role has used over TCP.
    bool udpRegistrationValid(const UdpRegistration& registration, const UdpEndpoint& from) const;
    // The UDP endpoint a role of a session registered here, while it keeps sending.
    std::optional<UdpEndpoint> udpEndpoint(const std::string& sessionId, LaneRole role, TimePoint now) const;
    // A waiting lane was taken by a partner on another node: it leaves its slot, paired.
    void claimWaitingLane(uint64_t laneId);
    std::string wait(const WaitRequest& request, TimePoint now);
    // `from`: where the answer came from; on accept, the host's UDP endpoint may come from there.
    std::string respond(const RespondRequest& request, const Address& from, TimePoint now);

    struct LaneOffer {
        enum class Result { refused, waiting, paired } result = Result::refused;
        std::string refusal;         // the line sent back when refused
        uint64_t peerLane = 0;       // paired: the waiting lane this one joins
        uint64_t displacedLane = 0;  // an older waiting lane of the same slot, now withdrawn
    };
    LaneOffer offerLane(const RelayRequest& request, const Address& from, uint64_t laneId, TimePoint now);
    // A lane stops: it timed out or closed while waiting, or its forwarding ended. Unknown ids
    // are ignored, so each side may call this once without coordinating.
    void releaseLane(uint64_t laneId, TimePoint now);

    struct Datagram {
        UdpEndpoint to;
        std::string payload;
    };
    // A PUNCH or RELAY datagram, taken only from an address its role has used over TCP;
    // the answers (CANDIDATE, RELAY_READY) are appended to `out`.
    void handleUdpRegistration(const UdpRegistration& registration, const UdpEndpoint& from, TimePoint now,
                               std::vector<Datagram>& out);
    // Where a media datagram from `from` goes, if anywhere: the other registered endpoint of a
    // session whose relay was offered, while that endpoint keeps sending, within the session's
    // rate limit.
    std::optional<UdpEndpoint> mediaTarget(const UdpEndpoint& from, size_t bytes, TimePoint now);

    // Drops sessions whose time is up and forgets rate state that no longer matters; returns the
    // references of the sessions removed.
    std::vector<std::string> expire(TimePoint now);

    size_t sessionCount() const { return _sessions.size(); }
    size_t presenceCount() const { return _presence.size(); }
    // Sessions that count against the address that created them.
    size_t sessionsCountedFor(const Address& address) const;

    static std::string sessionRef(std::string_view sessionId);

private:
    enum class SessionState { pending, accepted, rejected };
    struct UdpPeer {
        std::optional<UdpEndpoint> endpoint;
        TimePoint heardAt;  // the endpoint's last datagram of any kind
        bool wantsRelay = false;
    };
    struct Presence {
        uint64_t owner = 0;
        Address address;
        TimePoint heardAt;
        RateBucket incoming;
    };
    struct Session {
        std::string id;
        std::string controllerId;
        std::string targetId;
        std::string secret;
        std::string relayToken;
        Address creator;
        bool counted = true;  // still counts against the creator's session limit
        SessionState state = SessionState::pending;
        TimePoint createdAt;
        TimePoint answeredAt;
        TimePoint idleSince;  // accepted: when the last lane ended (or the answer came)
        size_t lanes = 0;
        bool everPaired = false;
        std::array<std::array<uint64_t, 2>, 2> waiting{};  // [kind][role] → lane id
        // [role] → addresses the role has spoken from over TCP: the controller's CONNECT, the
        // host's ACCEPT and either side's lanes. Its UDP endpoint must be on one of them, so a
        // datagram with a forged sender cannot point the relay or the peer at a third party.
        std::array<std::vector<Address>, 2> knownAddresses;
        std::array<UdpPeer, 2> udp;                          // [role]
        std::optional<TimePoint> bothWantRelaySince;
        bool relayOffered = false;
        double rateTokens = 0;
        TimePoint rateRefilledAt;
    };
    struct Lane {
        std::string sessionId;
        LaneKind kind;
        LaneRole role;
        Address address;
        bool paired = false;
    };
    struct UdpOwner {
        std::string sessionId;
        LaneRole role;
        Address countedFor;  // the creator of the session
    };

    ConnectOutcome _createSession(const ConnectRequest& request, const Address& from, TimePoint now,
                                  RateBucket& incoming);
    bool _credentialsMatch(const Session& session, LaneRole role, std::string_view deviceId,
                           std::string_view token) const;
    void _removeSession(std::unordered_map<std::string, Session>::iterator it);
    void _dropUdpEndpoint(const UdpEndpoint& endpoint);
    void _releaseSessionCount(Session& session);
    static void _rememberAddress(Session& session, LaneRole role, const Address& address);
    bool _fresh(const UdpPeer& peer, TimePoint now) const;

    static void _decrement(std::unordered_map<Address, size_t>& counts, const Address& address);

    ServerLimits _limits;
    std::unordered_map<Address, size_t> _connections;
    std::unordered_map<Address, size_t> _connectionsByNetwork;
    std::unordered_map<Address, size_t> _presenceConnections;
    std::unordered_map<Address, RateBucket> _lookupRates;
    std::unordered_map<std::string, Presence> _presence;  // by device ID
    // Announcement rates of targets registered on other nodes, by device ID.
    std::unordered_map<std::string, RateBucket> _remoteIncoming;
    std::unordered_map<std::string, Session> _sessions;
    std::unordered_map<Address, size_t> _sessionsByAddress;
    std::unordered_map<uint64_t, Lane> _lanes;
    std::unordered_map<Address, size_t> _lanesByAddress;
    std::unordered_map<UdpEndpoint, UdpOwner> _udpOwners;
    std::unordered_map<Address, size_t> _udpEndpointsByAddress;
};

// Hex text of `bytes` random bytes from OpenSSL's CSPRNG; throws std::runtime_error if it fails.
std::string randomHex(size_t bytes);

// Equal length and equal bytes, in time that does not depend on where they differ.
bool constantTimeEquals(std::string_view a, std::string_view b);

// "a.b.c.d" for IPv4 and IPv4-mapped IPv6 addresses, the usual text otherwise.
std::string addressText(const asio::ip::address& address);

// An IPv4-mapped IPv6 address as the IPv4 address it stands for; others unchanged.
asio::ip::address plainAddress(const asio::ip::address& address);

// The network counted for the per-network limits: the /24 of an IPv4 address, the /64 of an
// IPv6 one, as the address with the host part zeroed.
asio::ip::address networkOf(const asio::ip::address& address);

}  // namespace ostrel::server
