#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>
#include <asio/steady_timer.hpp>

#include "redis_client.h"
#include "rendezvous_registry.h"
#include "server_log.h"
#include "server_metrics.h"
#include "server_options.h"

namespace ostrel::server {

// The network side of the rendezvous server: one TCP acceptor and one UDP socket on the same
// port, a coroutine per TCP connection, and two forwarding coroutines per paired relay lane.
// Everything runs on the one thread that runs the io_context, so the registry needs no lock.
// Construct, bind(), start(), then run the io_context; stop() ends the loops.
class RendezvousServer {
public:
    RendezvousServer(asio::io_context& io, ServerOptions options);
    ~RendezvousServer();

    // Binds TCP and UDP on the same port (retrying for a port the system picks when UDP's is
    // taken); throws std::system_error or std::invalid_argument when it cannot.
    void bind();
    void start();
    void stop();

    asio::ip::address address() const;
    uint16_t port() const;
    // The node-to-node listener's port (cluster mode only, after bind()).
    uint16_t clusterPort() const;

    // What a cluster node has done, for logs and a future metrics endpoint.
    struct ClusterCounters {
        uint64_t lanesJoinedOut = 0;     // lanes of ours paired with a partner on another node
        uint64_t lanesJoinedIn = 0;      // waiting lanes of ours taken by another node
        uint64_t deliveriesSent = 0;     // INCOMING and other lines handed to another node
        uint64_t deliveriesReceived = 0;
        uint64_t refusedWithoutRedis = 0;  // requests refused while Redis was unreachable
        uint64_t nodeAuthFailures = 0;   // node-to-node connections refused
        uint64_t redisReconnects = 0;
        uint64_t mediaForwarded = 0;     // UDP media datagrams sent on to another node
        uint64_t mediaReceived = 0;      // ... and received from one for a client here
    };
    ClusterCounters clusterCounters() const;

    // The gauges and counters in Prometheus' text format.
    std::string metricsText() const;

private:
    struct Connection;
    struct LaneState;
    struct RelayPair;
    struct LineResult;
    struct Pipe;

    asio::awaitable<void> _acceptLoop();
    asio::awaitable<void> _handle(std::shared_ptr<Connection> connection);
    asio::awaitable<void> _serve(std::shared_ptr<Connection> connection);
    asio::awaitable<void> _servePresence(std::shared_ptr<Connection> connection, std::string deviceId,
                                         uint64_t displaced);
    asio::awaitable<void> _serveLane(std::shared_ptr<Connection> connection, RelayRequest request);
    asio::awaitable<void> _pump(std::shared_ptr<LaneState> lane);
    // Forward one direction until the source ends; true when the destination failed instead.
    asio::awaitable<bool> _copyLoop(asio::ip::tcp::socket& from, asio::ip::tcp::socket& to);
    asio::awaitable<bool> _spliceLoop(asio::ip::tcp::socket& from, asio::ip::tcp::socket& to, Pipe& pipe);
    asio::awaitable<void> _linger(std::shared_ptr<RelayPair> pair);
    asio::awaitable<void> _drainOutbox(std::shared_ptr<Connection> connection);
    asio::awaitable<void> _udpLoop();
    asio::awaitable<void> _expiryLoop();

    asio::awaitable<LineResult> _readLine(Connection& connection, Millis timeout);
    asio::awaitable<bool> _writeLine(Connection& connection, std::string line);
    void _enqueue(const std::shared_ptr<Connection>& connection, std::string line);
    void _closePair(RelayPair& pair);

    // A log line caused by `address`, subject to the per-address throttle.
    void _log(const asio::ip::address& address, const std::string& text, LogLevel level = LogLevel::info);
    // A request or connection turned away: counted under `reason` and logged as a warning.
    void _refuse(const asio::ip::address& address, std::string_view reason, const std::string& text);
    // Connections between accept and their request line, oldest first per network.
    void _addPending(Connection& connection);
    void _endPending(Connection& connection);
    // Closes the oldest pending connection of the network that holds the most.
    void _pushOutPending();
    // Freed connection memory goes back to the system once most of a crowd has left, so that a
    // flood does not leave the process at its peak size.
    void _giveMemoryBack();

    // Cluster mode (rendezvous_server_cluster.cpp).
    struct RemoteLane {
        std::string node;
        uint64_t lane = 0;
    };
    bool _clustered() const { return _redis != nullptr; }
    bool _redisUp() const { return _redis && _redis->up(); }
    void _bindCluster();
    void _startCluster();
    void _onRedisState(bool up);
    void _onClusterMessage(std::string_view message);
    void _refuseWithoutRedis(const asio::ip::address& address, std::string_view what);
    asio::awaitable<void> _nodeEntryLoop();
    asio::awaitable<void> _clusterAcceptLoop();
    asio::awaitable<void> _serveNodeConnection(std::shared_ptr<Connection> connection);
    asio::awaitable<std::string> _clusterLookup(const std::string& deviceId, std::string localReply);
    asio::awaitable<std::string> _clusterConnect(const ConnectRequest& request, Connection& c);
    asio::awaitable<std::string> _clusterWait(const WaitRequest& request);
    asio::awaitable<std::string> _clusterRespond(const RespondRequest& request, Connection& c);
    // Empty: registered in Redis; otherwise the refusal line.
    asio::awaitable<std::string> _clusterRegisterPresence(const std::string& deviceId, uint64_t owner,
                                                          const asio::ip::address& from);
    void _clusterPresenceHeard(const std::string& deviceId, uint64_t owner);
    void _clusterUnregisterPresence(const std::string& deviceId, uint64_t owner);
    asio::awaitable<void> _clusterImportSession(const std::string& sessionId);
    asio::awaitable<std::optional<RemoteLane>> _clusterOfferLane(const RelayRequest& request, uint64_t laneId);
    void _clusterWithdrawLane(const std::string& sessionId, LaneKind kind, LaneRole role, uint64_t laneId);
    asio::awaitable<void> _joinRemoteLane(std::shared_ptr<LaneState> lane, RemoteLane remote);
    void _refreshSharedSessions();
    // UDP: a registration for a session whose other role may be at another node, and media
    // from an endpoint whose partner is there.
    void _clusterUdpRegistration(const UdpRegistration& registration, const asio::ip::udp::endpoint& from);
    void _clusterForwardMedia(const asio::ip::udp::endpoint& from, const char* data, size_t size);
    asio::awaitable<void> _clusterUdpLoop();
    std::string _mediaTag(const std::string& sessionId, LaneRole role) const;
    std::string _presenceValue(uint64_t owner, const asio::ip::address& from) const;
    std::string _joinMac(std::string_view text) const;

    asio::io_context& _io;
    ServerOptions _options;
    RendezvousRegistry _registry;
    asio::ip::tcp::acceptor _acceptor;
    asio::ip::udp::socket _udp;
    asio::steady_timer _expiryTimer;
    uint64_t _nextConnectionId = 1;
    bool _stopped = false;
    LogThrottle _logThrottle;
    ServerCounters _counters;
    size_t _activePairs = 0;
    size_t _pendingLimit = 0;  // set by start(): the option, within the descriptor limit
    size_t _pendingCount = 0;
    std::unordered_map<asio::ip::address, std::list<Connection*>> _pendingByNetwork;
    size_t _liveConnections = 0;
    size_t _peakSinceTrim = 0;
    std::chrono::steady_clock::time_point _lastTrim;
    std::unordered_map<uint64_t, std::weak_ptr<Connection>> _presenceConnections;  // by owner id
    std::unordered_map<uint64_t, std::shared_ptr<LaneState>> _waitingLanes;      // by lane id

    // Cluster mode only.
    std::unique_ptr<RedisClient> _redis;
    std::string _nodeId;
    std::string _clusterSecret;  // never logged
    std::string _clusterHost;    // as other nodes reach us
    asio::ip::tcp::acceptor _clusterAcceptor;
    asio::steady_timer _nodeEntryTimer;
    size_t _unauthenticatedNodes = 0;
    std::chrono::steady_clock::time_point _lastSessionRefresh;
    std::unordered_map<uint64_t, std::pair<std::string, asio::ip::address>> _presenceIds;  // owner → ID, address
    ClusterCounters _clusterCounters;
    asio::ip::udp::socket _clusterUdp;
    std::unordered_set<std::string> _importing;  // sessions being fetched for a UDP registration
    struct RemoteMedia {
        std::string sessionId;
        std::string tag;  // names the partner's role to its node
        std::string node;
        std::optional<asio::ip::udp::endpoint> nodeEndpoint;
        std::chrono::steady_clock::time_point heardAt;  // the local endpoint's last registration
        double rateTokens = 0;
        std::chrono::steady_clock::time_point refilledAt;
    };
    std::unordered_map<asio::ip::udp::endpoint, RemoteMedia> _remoteMedia;  // by local client endpoint
    struct LocalMedia {
        std::string sessionId;
        LaneRole role = LaneRole::host;
    };
    std::unordered_map<std::string, LocalMedia> _mediaTags;  // tag → a role of a session held here
    std::unordered_map<std::string, asio::ip::udp::endpoint> _nodeEndpoints;  // node → its UDP endpoint
};

}  // namespace ostrel::server
