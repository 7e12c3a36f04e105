#include "rendezvous_server.h"

#include <algorithm>
#include <deque>
#include <optional>
#include <stdexcept>
#include <system_error>

#include <fcntl.h>
#include <malloc.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "rendezvous_server_internal.h"
#include "server_log.h"

namespace ostrel::server {

using asio::awaitable;
using asio::redirect_error;
using asio::use_awaitable;
using asio::ip::tcp;
using asio::ip::udp;
using namespace asio::experimental::awaitable_operators;

namespace {

// After one side of a relay has ended, the other gets this long to finish before both close.
constexpr Millis kRelayLinger{10'000};
// Lines queued for a presence connection that does not read; past this it is dropped.
constexpr size_t kMaxOutbox = 256;
// Media datagrams of the direct link are at most 1,414 bytes; anything far larger is not ours.
constexpr size_t kMaxMediaDatagram = 2048;
constexpr size_t kUdpBuffer = 65536;
constexpr int kUdpSocketBuffer = 4 << 20;

RendezvousRegistry::TimePoint now() { return RendezvousRegistry::Clock::now(); }

// Descriptors the process may hold; the pending connections get a quarter of them.
size_t descriptorLimit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
        return 1 << 20;
    return static_cast<size_t>(limit.rlim_cur);
}

std::string_view kindName(LaneKind kind) { return kind == LaneKind::media ? "media" : "control"; }

// Runs `release` when it goes out of scope: also when the coroutine frame holding it is
// destroyed while suspended, as the io_context does with every pending coroutine when it is torn
// down at shutdown.
template <class Release>
struct AtScopeEnd {
    Release release;
    ~AtScopeEnd() { release(); }
};

}  // namespace

RendezvousServer::RendezvousServer(asio::io_context& io, ServerOptions options)
    : _io(io),
      _options(std::move(options)),
      _registry(_options.limits),
      _acceptor(io),
      _udp(io),
      _expiryTimer(io),
      _logThrottle(_options.limits.logLinesPerSecond, 10 * _options.limits.logLinesPerSecond),
      _clusterAcceptor(io),
      _nodeEntryTimer(io),
      _clusterUdp(io) {
    if (!_options.cluster.redisUrl.empty()) {
        const auto address = parseRedisUrl(_options.cluster.redisUrl);
        if (!address)
            throw std::invalid_argument("invalid Redis URL");
        _nodeId = randomHex(8);
        _redis = std::make_unique<RedisClient>(io, *address, "od:n:" + _nodeId);
    }
}

RendezvousServer::~RendezvousServer() = default;

void RendezvousServer::bind() {
    std::error_code ec;
    const auto address = asio::ip::make_address(_options.bindAddress, ec);
    if (ec)
        throw std::invalid_argument("invalid bind address: " + _options.bindAddress);
    // With port 0 the system picks the TCP port; UDP must get the same number, which another
    // program may hold, so pick again until both fit.
    constexpr int kAttempts = 64;
    for (int attempt = 0;; ++attempt) {
        tcp::endpoint endpoint(address, _options.port);
        _acceptor.open(endpoint.protocol());
        _acceptor.set_option(tcp::acceptor::reuse_address(true));
        _acceptor.bind(endpoint);
        _acceptor.listen(asio::socket_base::max_listen_connections);
        const uint16_t chosen = _acceptor.local_endpoint().port();
        _udp.open(udp::endpoint(address, chosen).protocol());
        _udp.bind(udp::endpoint(address, chosen), ec);
        if (!ec)
            break;
        _acceptor.close();
        _udp.close();
        if (_options.port != 0 || ec != asio::error::address_in_use || attempt + 1 == kAttempts)
            throw std::system_error(ec, "cannot bind UDP port " + std::to_string(chosen));
    }
    _udp.non_blocking(true);
    _udp.set_option(asio::socket_base::receive_buffer_size(kUdpSocketBuffer), ec);
    _udp.set_option(asio::socket_base::send_buffer_size(kUdpSocketBuffer), ec);
    if (_clustered())
        _bindCluster();
}

asio::ip::address RendezvousServer::address() const { return _acceptor.local_endpoint().address(); }
uint16_t RendezvousServer::port() const { return _acceptor.local_endpoint().port(); }

void RendezvousServer::start() {
    _pendingLimit = std::max<size_t>(1, std::min(_options.limits.maxPendingConnections, descriptorLimit() / 4));
    asio::co_spawn(_io, _acceptLoop(), asio::detached);
    asio::co_spawn(_io, _udpLoop(), asio::detached);
    asio::co_spawn(_io, _expiryLoop(), asio::detached);
    if (_clustered())
        _startCluster();
}

void RendezvousServer::stop() {
    _stopped = true;
    std::error_code ignored;
    _acceptor.close(ignored);
    _udp.close(ignored);
    _expiryTimer.cancel();
    _clusterAcceptor.close(ignored);
    _clusterUdp.close(ignored);
    _nodeEntryTimer.cancel();
    if (_redis)
        _redis->stop();
}

awaitable<void> RendezvousServer::_acceptLoop() {
    auto lastRefusalLog = now() - std::chrono::hours(1);
    size_t refusedSinceLog = 0;
    asio::steady_timer backoff(_io);
    while (!_stopped) {
        std::error_code ec;
        tcp::socket socket = co_await _acceptor.async_accept(redirect_error(use_awaitable, ec));
        if (ec) {
            if (ec == asio::error::operation_aborted || _stopped)
                co_return;
            // Typically out of descriptors: wait instead of spinning on the same error.
            logLine(LogLevel::error, "accept failed: " + ec.message());
            backoff.expires_after(Millis(100));
            co_await backoff.async_wait(redirect_error(use_awaitable, ec));
            continue;
        }
        const auto remote = socket.remote_endpoint(ec);
        if (ec)
            continue;
        const auto address = plainAddress(remote.address());
        if (!_registry.admitConnection(address)) {
            // A best-effort explanation; the socket is closed whether or not it goes out.
            socket.non_blocking(true, ec);
            static constexpr std::string_view kRefusal = "ERROR|too many connections\n";
            socket.write_some(asio::buffer(kRefusal), ec);
            socket.close(ec);
            _counters.refuse("too_many_connections");
            ++refusedSinceLog;
            // A flood must not turn into a flood of log lines: at most one a second.
            if (now() - lastRefusalLog >= std::chrono::seconds(1)) {
                logLine(LogLevel::warning, "refused " + std::to_string(refusedSinceLog) + " connection(s) from " + addressText(address) +
                        ": too many connections from this address");
                lastRefusalLog = now();
                refusedSinceLog = 0;
            }
            continue;
        }
        if (_pendingCount >= _pendingLimit)
            _pushOutPending();
        socket.set_option(tcp::no_delay(true), ec);
        auto connection = std::make_shared<Connection>(std::move(socket), address, _nextConnectionId++,
                                                       _options.limits.maxLineLength);
        _addPending(*connection);
        ++_liveConnections;
        _peakSinceTrim = std::max(_peakSinceTrim, _liveConnections);
        asio::co_spawn(_io, _handle(std::move(connection)), asio::detached);
    }
}

awaitable<RendezvousServer::LineResult> RendezvousServer::_readLine(Connection& connection, Millis timeout) {
    LineResult result;
    connection.timer.expires_after(timeout);
    for (;;) {
        switch (connection.reader.next(result.text)) {
        case LineReader::Status::line:
            result.status = LineResult::Status::line;
            co_return result;
        case LineReader::Status::tooLong:
            result.status = LineResult::Status::tooLong;
            co_return result;
        case LineReader::Status::needMore:
            break;
        }
        std::error_code readEc;
        std::error_code timerEc;
        const auto space = connection.reader.freeSpace();
        // Both operations are named before the co_await (see _writeLine).
        auto read = connection.socket.async_read_some(asio::buffer(space.data(), space.size()),
                                                      redirect_error(use_awaitable, readEc));
        auto expiry = connection.timer.async_wait(redirect_error(use_awaitable, timerEc));
        auto outcome = co_await (std::move(read) || std::move(expiry));
        if (outcome.index() == 1) {
            result.status = LineResult::Status::timeout;
            co_return result;
        }
        if (readEc) {
            result.status = LineResult::Status::closed;
            co_return result;
        }
        connection.reader.commit(std::get<0>(outcome));
    }
}

// Callers pass a named string, never one built in the co_await's operand: GCC 12 mishandles
// objects with destructors made inside a co_await expression (a closure or a conditional's result
// is destroyed twice), so no coroutine of the server builds one there.
awaitable<bool> RendezvousServer::_writeLine(Connection& connection, std::string line) {
    line.push_back('\n');
    std::error_code ec;
    co_await asio::async_write(connection.socket, asio::buffer(line), redirect_error(use_awaitable, ec));
    co_return !ec;
}

awaitable<void> RendezvousServer::_handle(std::shared_ptr<Connection> connection) {
    // Registry bookkeeping happens on the normal way out only: when the io_context is torn
    // down, suspended handlers are destroyed after the registry and must not reach it.
    try {
        co_await _serve(connection);
    } catch (const std::exception& error) {
        _log(connection->address, "connection from " + addressText(connection->address) + " failed: " + error.what(),
             LogLevel::error);
    }
    _endPending(*connection);
    if (connection->presence)
        _registry.releasePresence(connection->address);
    else
        _registry.releaseConnection(connection->address);
    --_liveConnections;
}

void RendezvousServer::_log(const asio::ip::address& address, const std::string& text, LogLevel level) {
    size_t heldBack = 0;
    if (!_logThrottle.admit(address, now(), heldBack))
        return;
    if (heldBack == 0)
        logLine(level, text);
    else
        logLine(level, text + " (" + std::to_string(heldBack) + " earlier line(s) from " + addressText(address) +
                           " held back)");
}

void RendezvousServer::_refuse(const asio::ip::address& address, std::string_view reason, const std::string& text) {
    _counters.refuse(reason);
    _log(address, text, LogLevel::warning);
}

std::string RendezvousServer::metricsText() const {
    MetricsSnapshot snapshot;
    snapshot.presenceOnline = _registry.presenceCount();
    snapshot.sessionsActive = _registry.sessionCount();
    snapshot.relayPairsActive = _activePairs;
    snapshot.counters = &_counters;
    if (_clustered()) {
        const ClusterCounters cluster = clusterCounters();
        snapshot.extraCounters = {
            {"ostreldesk_cluster_lanes_joined_out_total", "Lanes of this node paired with a partner on another node.",
             cluster.lanesJoinedOut},
            {"ostreldesk_cluster_lanes_joined_in_total", "Waiting lanes of this node taken by another node.",
             cluster.lanesJoinedIn},
            {"ostreldesk_cluster_deliveries_sent_total", "Lines handed to another node for its clients.",
             cluster.deliveriesSent},
            {"ostreldesk_cluster_deliveries_received_total", "Lines received from other nodes for clients here.",
             cluster.deliveriesReceived},
            {"ostreldesk_cluster_refused_without_redis_total", "Requests refused while Redis was unreachable.",
             cluster.refusedWithoutRedis},
            {"ostreldesk_cluster_node_auth_failures_total", "Node-to-node connections refused.",
             cluster.nodeAuthFailures},
            {"ostreldesk_cluster_redis_reconnects_total", "Connections to Redis made again after a loss.",
             cluster.redisReconnects},
            {"ostreldesk_cluster_media_forwarded_total", "UDP media datagrams sent on to another node.",
             cluster.mediaForwarded},
            {"ostreldesk_cluster_media_received_total", "UDP media datagrams received from another node.",
             cluster.mediaReceived},
        };
    }
    return renderMetrics(snapshot);
}

void RendezvousServer::_addPending(Connection& connection) {
    auto& queue = _pendingByNetwork[connection.network];
    connection.pendingEntry = queue.insert(queue.end(), &connection);
    connection.pending = true;
    ++_pendingCount;
}

void RendezvousServer::_endPending(Connection& connection) {
    if (!connection.pending)
        return;
    connection.pending = false;
    --_pendingCount;
    const auto queue = _pendingByNetwork.find(connection.network);
    queue->second.erase(connection.pendingEntry);
    if (queue->second.empty())
        _pendingByNetwork.erase(queue);
}

void RendezvousServer::_pushOutPending() {
    // The busiest network pays for the room: a flood from a few networks cannot push out a
    // client from elsewhere that is half-way through its hello.
    auto busiest = _pendingByNetwork.end();
    for (auto it = _pendingByNetwork.begin(); it != _pendingByNetwork.end(); ++it) {
        if (busiest == _pendingByNetwork.end() || it->second.size() > busiest->second.size())
            busiest = it;
    }
    if (busiest == _pendingByNetwork.end())
        return;
    Connection& victim = *busiest->second.front();
    _refuse(victim.address, "too_many_pending",
            "connection from " + addressText(victim.address) + " closed: too many connections waiting for their request");
    _endPending(victim);
    std::error_code ignored;
    victim.socket.close(ignored);
}

void RendezvousServer::_giveMemoryBack() {
    // Only after a real crowd has left, and not often: trimming walks the whole heap.
    constexpr size_t kCrowd = 256;
    constexpr auto kInterval = std::chrono::seconds(5);
    if (_peakSinceTrim < _liveConnections + kCrowd || _liveConnections > _peakSinceTrim / 2 ||
        now() - _lastTrim < kInterval)
        return;
    malloc_trim(0);
    _lastTrim = now();
    _peakSinceTrim = _liveConnections;
}

awaitable<void> RendezvousServer::_serve(std::shared_ptr<Connection> connection) {
    Connection& c = *connection;
    const std::string from = addressText(c.address);
    auto readOrExplain = [&](std::string_view what, Millis timeout) -> awaitable<std::optional<std::string>> {
        LineResult line = co_await _readLine(c, timeout);
        switch (line.status) {
        case LineResult::Status::line:
            co_return std::move(line.text);
        case LineResult::Status::timeout: {
            _refuse(c.address, "timeout",
                    "connection from " + from + " closed: no " + std::string(what) + " within the time limit");
            std::string refusal = "ERROR|timeout";
            co_await _writeLine(c, std::move(refusal));
            break;
        }
        case LineResult::Status::tooLong: {
            _refuse(c.address, "line_too_long", "connection from " + from + " closed: " + std::string(what) + " line too long");
            std::string refusal = "ERROR|line too long";
            co_await _writeLine(c, std::move(refusal));
            break;
        }
        case LineResult::Status::closed:
            break;
        }
        co_return std::nullopt;
    };

    const auto hello = co_await readOrExplain("hello", _options.limits.helloTimeout);
    if (!hello) {
        c.socket.close();
        co_return;
    }
    if (*hello != kHelloLine) {
        _refuse(c.address, "unsupported_version", "connection from " + from + " closed: unsupported protocol version");
        std::string unsupported(kHelloUnsupported);
        co_await _writeLine(c, std::move(unsupported));
        c.socket.close();
        co_return;
    }
    std::string accepted(kHelloAccepted);
    if (!co_await _writeLine(c, std::move(accepted))) {
        c.socket.close();
        co_return;
    }
    const auto line = co_await readOrExplain("request", _options.limits.readTimeout);
    if (!line) {
        c.socket.close();
        co_return;
    }
    _endPending(c);

    const Request request = parseRequest(*line);
    std::string reply;
    if (const auto* lookup = std::get_if<LookupRequest>(&request)) {
        reply = _registry.lookup(lookup->deviceId, c.address, now());
        if (reply.starts_with("ERROR"))
            _refuse(c.address, "lookup_rate", "lookup from " + from + " refused: too many lookups from this address");
        else if (_clustered() && reply.starts_with("NOT_FOUND"))
            reply = co_await _clusterLookup(lookup->deviceId, std::move(reply));
    } else if (const auto* clusterConnect = std::get_if<ConnectRequest>(&request); clusterConnect && _clustered()) {
        reply = co_await _clusterConnect(*clusterConnect, c);
    } else if (const auto* connect = std::get_if<ConnectRequest>(&request)) {
        auto outcome = _registry.connect(*connect, c.address, now());
        if (outcome.presenceOwner != 0) {
            const auto presence = _presenceConnections.find(outcome.presenceOwner);
            if (auto target = presence == _presenceConnections.end() ? nullptr : presence->second.lock())
                _enqueue(target, std::move(outcome.incoming));
            _log(c.address, "session " + outcome.sessionRef + " requested by " + connect->controllerId + " for " +
                                connect->targetId + " from " + from);
        } else if (outcome.reply == "ERROR|too many requests") {
            _refuse(c.address, "incoming_rate",
                    "session request from " + from + " for " + connect->targetId +
                        " refused: too many requests for this device");
        } else if (outcome.reply.starts_with("ERROR")) {
            _refuse(c.address, "sessions_per_address",
                    "session request from " + from + " refused: too many sessions from this address");
        }
        reply = std::move(outcome.reply);
    } else if (const auto* clusterWait = std::get_if<WaitRequest>(&request); clusterWait && _redisUp()) {
        reply = co_await _clusterWait(*clusterWait);
    } else if (const auto* clusterRespond = std::get_if<RespondRequest>(&request); clusterRespond && _redisUp()) {
        reply = co_await _clusterRespond(*clusterRespond, c);
    } else if (const auto* wait = std::get_if<WaitRequest>(&request)) {
        reply = _registry.wait(*wait, now());
    } else if (const auto* respond = std::get_if<RespondRequest>(&request)) {
        reply = _registry.respond(*respond, c.address, now());
        _log(c.address, "session " + RendezvousRegistry::sessionRef(respond->sessionId) + " " +
                            (respond->accept ? "accept" : "reject") + " from " + respond->hostId + " at " + from +
                            ": " + reply);
    } else if (const auto* relay = std::get_if<RelayRequest>(&request)) {
        co_await _serveLane(connection, *relay);
        co_return;
    } else if (const auto* presence = std::get_if<PresenceRequest>(&request)) {
        std::string clusterRefusal;
        if (_clustered() && !_registry.presenceWouldBeTaken(presence->deviceId, c.address, now())) {
            clusterRefusal = "ERROR|already registered";
        } else if (_clustered()) {
            clusterRefusal = co_await _clusterRegisterPresence(presence->deviceId, c.id, c.address);
            if (clusterRefusal == "ERROR|service unavailable")
                _refuseWithoutRedis(c.address, "presence " + presence->deviceId + " from " + from);
        }
        if (!clusterRefusal.empty()) {
            reply = clusterRefusal;
            if (reply == "ERROR|already registered")
                _refuse(c.address, "presence_live_elsewhere",
                        "presence " + presence->deviceId + " from " + from +
                            " refused: registered and alive at another address");
        } else if (!_registry.admitPresence(c.address)) {
            reply = "ERROR|too many registrations";
            _refuse(c.address, "presence_per_address",
                    "presence " + presence->deviceId + " from " + from +
                        " refused: too many registrations from this address");
            if (_clustered())
                _clusterUnregisterPresence(presence->deviceId, c.id);
        } else {
            // From here on counted as a presence connection, not against the connection limit.
            _registry.releaseConnection(c.address);
            c.presence = true;
            const auto outcome = _registry.registerPresence(presence->deviceId, c.id, c.address, now());
            if (outcome.result != RendezvousRegistry::PresenceOutcome::Result::refused) {
                co_await _servePresence(connection, presence->deviceId, outcome.displaced);
                co_return;
            }
            reply = "ERROR|already registered";
            _refuse(c.address, "presence_live_elsewhere",
                    "presence " + presence->deviceId + " from " + from +
                        " refused: registered and alive at another address");
            if (_clustered())
                _clusterUnregisterPresence(presence->deviceId, c.id);
        }
    } else {
        reply = std::get<BadRequest>(request).reply;
        _refuse(c.address, "bad_request", "connection from " + from + ": " + reply);
    }
    co_await _writeLine(c, std::move(reply));
    c.socket.close();
}

void RendezvousServer::_enqueue(const std::shared_ptr<Connection>& connection, std::string line) {
    if (connection->outbox.size() >= kMaxOutbox) {
        _log(connection->address, "presence connection from " + addressText(connection->address) + " closed: it does not read");
        std::error_code ignored;
        connection->socket.close(ignored);
        return;
    }
    line.push_back('\n');
    connection->outbox.push_back(std::move(line));
    if (!connection->writing) {
        connection->writing = true;
        asio::co_spawn(_io, _drainOutbox(connection), asio::detached);
    }
}

awaitable<void> RendezvousServer::_drainOutbox(std::shared_ptr<Connection> connection) {
    while (!connection->outbox.empty()) {
        std::error_code ec;
        co_await asio::async_write(connection->socket, asio::buffer(connection->outbox.front()),
                                   redirect_error(use_awaitable, ec));
        if (ec) {
            connection->outbox.clear();
            break;
        }
        connection->outbox.pop_front();
    }
    connection->writing = false;
}

awaitable<void> RendezvousServer::_servePresence(std::shared_ptr<Connection> connection, std::string deviceId,
                                                 uint64_t displaced) {
    Connection& c = *connection;
    const uint64_t owner = c.id;
    if (displaced != 0) {
        if (auto older = _presenceConnections[displaced].lock()) {
            older->displaced = true;
            std::error_code ignored;
            older->socket.close(ignored);
        }
        _presenceConnections.erase(displaced);
        _log(c.address, "presence " + deviceId + " replaced by a newer registration from " + addressText(c.address));
    } else {
        _log(c.address, "presence " + deviceId + " registered from " + addressText(c.address));
    }
    enableKeepAlive(c.socket, _options.limits.keepAliveIdle);
    _presenceConnections[owner] = connection;
    if (_clustered())
        _presenceIds[owner] = {deviceId, c.address};
    // Through the outbox, so that the answer goes out before any INCOMING line.
    _enqueue(connection, "OK|" + deviceId);

    for (;;) {
        LineResult line = co_await _readLine(c, _options.limits.presenceTimeout);
        if (line.status == LineResult::Status::line) {
            // HEARTBEAT, or any other line: the host is alive either way.
            _registry.presenceHeard(deviceId, owner, now());
            if (_clustered())
                _clusterPresenceHeard(deviceId, owner);
            continue;
        }
        if (line.status == LineResult::Status::timeout)
            _log(c.address, "presence " + deviceId + " dropped: no heartbeat within " +
                    std::to_string(_options.limits.presenceTimeout.count()) + " ms");
        else if (line.status == LineResult::Status::tooLong)
            _log(c.address, "presence " + deviceId + " dropped: line too long");
        else if (!c.displaced)
            _log(c.address, "presence " + deviceId + " disconnected");
        break;
    }
    _registry.unregisterPresence(deviceId, owner);
    _presenceConnections.erase(owner);
    if (_clustered()) {
        _presenceIds.erase(owner);
        if (!c.displaced)
            _clusterUnregisterPresence(deviceId, owner);
    }
    std::error_code ignored;
    c.socket.close(ignored);
}

awaitable<void> RendezvousServer::_serveLane(std::shared_ptr<Connection> connection, RelayRequest request) {
    Connection& c = *connection;
    const uint64_t laneId = c.id;
    const std::string ref = "session " + RendezvousRegistry::sessionRef(request.sessionId) + " " +
                            std::string(kindName(request.kind)) + " lane " + std::string(roleName(request.role));
    if (_clustered())
        co_await _clusterImportSession(request.sessionId);
    const auto offer = _registry.offerLane(request, c.address, laneId, now());
    if (offer.displacedLane != 0) {
        if (const auto older = _waitingLanes.find(offer.displacedLane); older != _waitingLanes.end()) {
            older->second->displaced = true;
            older->second->wake.cancel();
            _waitingLanes.erase(older);
        }
    }
    if (offer.result == RendezvousRegistry::LaneOffer::Result::refused) {
        _refuse(c.address, "lane_refused", ref + " from " + addressText(c.address) + " refused: " + offer.refusal);
        co_await _writeLine(c, offer.refusal);
        c.socket.close();
        co_return;
    }

    enableKeepAlive(c.socket, _options.limits.keepAliveIdle);
    auto lane = std::make_shared<LaneState>(connection, laneId);
    lane->ref = ref;
    lane->sessionId = request.sessionId;
    lane->kind = request.kind;
    if (offer.result == RendezvousRegistry::LaneOffer::Result::waiting) {
        _waitingLanes[laneId] = lane;
        if (_clustered()) {
            // Waits in the shared slot too, unless a partner already waits at another node.
            const auto remote = co_await _clusterOfferLane(request, laneId);
            if (remote && !lane->paired && !lane->displaced && !_stopped) {
                co_await _joinRemoteLane(lane, *remote);
                co_return;
            }
        }
        lane->wake.expires_after(_options.limits.unpairedLaneWait);
        logLine(ref + " waiting for its partner");
        for (;;) {
            std::error_code readyEc;
            std::error_code timerEc;
            if (lane->paired) {
                if (lane->readySent)
                    break;
                // Paired, but the partner is still writing READY: nothing may reach either
                // side before it, so wait for the partner's signal alone.
                co_await lane->wake.async_wait(redirect_error(use_awaitable, timerEc));
                continue;
            }
            auto readable = c.socket.async_wait(tcp::socket::wait_read, redirect_error(use_awaitable, readyEc));
            auto woken = lane->wake.async_wait(redirect_error(use_awaitable, timerEc));
            auto outcome = co_await (std::move(readable) || std::move(woken));
            if (lane->paired)
                continue;
            std::string refusal;
            if (lane->displaced) {
                refusal = "DENIED|replaced";
            } else if (outcome.index() == 1) {
                refusal = "DENIED|timeout";
            } else {
                // Readable before READY: the peer went away, or sent bytes early. Early bytes
                // are kept and forwarded after pairing, within the line buffer's room.
                std::error_code ec;
                const auto space = c.reader.freeSpace();
                const size_t n = space.empty() ? 0 : c.socket.read_some(asio::buffer(space.data(), space.size()), ec);
                if (!ec && n > 0) {
                    c.reader.commit(n);
                    continue;
                }
                if (!ec)
                    refusal = "DENIED|unexpected data";
            }
            if (!lane->displaced) {
                _waitingLanes.erase(laneId);
                _registry.releaseLane(laneId, now());
            }
            if (_clustered())
                _clusterWithdrawLane(request.sessionId, request.kind, request.role, laneId);
            logLine(ref + " ended unpaired: " + (refusal.empty() ? std::string("closed by the client") : refusal));
            if (!refusal.empty())
                co_await _writeLine(c, refusal);
            std::error_code ignored;
            c.socket.close(ignored);
            co_return;
        }
        // The partner's coroutine has written READY to both sides; forward this direction.
        co_await _pump(lane);
        co_return;
    }

    // Paired with a waiting lane.
    const auto waiting = _waitingLanes.find(offer.peerLane);
    if (waiting == _waitingLanes.end()) {
        // Cannot happen while the registry and this map agree; refuse rather than forward nowhere.
        _registry.releaseLane(laneId, now());
        std::string refusal = "DENIED|internal error";
        co_await _writeLine(c, std::move(refusal));
        c.socket.close();
        co_return;
    }
    auto peer = waiting->second;
    _waitingLanes.erase(waiting);
    if (_clustered()) {
        const LaneRole partnerRole = request.role == LaneRole::host ? LaneRole::controller : LaneRole::host;
        _clusterWithdrawLane(request.sessionId, request.kind, partnerRole, peer->id);
    }
    auto pair = std::make_shared<RelayPair>(c.socket.get_executor());
    pair->sides[0] = connection;
    pair->sides[1] = peer->connection;
    lane->pair = peer->pair = pair;
    lane->peer = peer;
    peer->peer = lane;
    lane->paired = peer->paired = true;
    ++_activePairs;
    // No deadline for the waiting side any more; this also wakes it, to wait for readySent.
    peer->wake.expires_at(asio::steady_timer::time_point::max());
    logLine(ref + " paired");

    // READY goes to this side first and to the waiting side second: the waiting side's client
    // sends only after its READY, so nothing it sends can overtake this side's READY.
    const std::string ready = "READY";
    co_await _writeLine(c, ready);
    co_await _writeLine(*peer->connection, ready);
    peer->readySent = true;
    peer->wake.cancel();
    co_await _pump(lane);
}

awaitable<bool> RendezvousServer::_copyLoop(tcp::socket& from, tcp::socket& to) {
    const auto buffer = std::make_unique_for_overwrite<char[]>(kRelayChunk);
    std::error_code ec;
    for (;;) {
        const size_t n =
            co_await from.async_read_some(asio::buffer(buffer.get(), kRelayChunk), redirect_error(use_awaitable, ec));
        if (ec)
            co_return false;
        _counters.relayBytes += n;
        co_await asio::async_write(to, asio::buffer(buffer.get(), n), redirect_error(use_awaitable, ec));
        if (ec)
            co_return true;
    }
}

awaitable<bool> RendezvousServer::_spliceLoop(tcp::socket& from, tcp::socket& to, Pipe& pipe) {
    // The bytes go socket → pipe → socket inside the kernel: no copy through user space, two
    // system calls per chunk. Both sockets must not block; readiness waits go through Asio.
    std::error_code ec;
    from.native_non_blocking(true, ec);
    to.native_non_blocking(true, ec);
    if (ec)
        co_return co_await _copyLoop(from, to);
    constexpr unsigned kFlags = SPLICE_F_MOVE | SPLICE_F_NONBLOCK;
    for (;;) {
        // The pipe is empty here, so "would block" can only mean the source has nothing yet.
        const ssize_t filled = splice(from.native_handle(), nullptr, pipe.write, nullptr, kRelayChunk, kFlags);
        if (filled == 0)
            co_return false;
        if (filled < 0) {
            if (errno == EINTR)
                continue;
            if (errno != EAGAIN)
                co_return false;
            co_await from.async_wait(tcp::socket::wait_read, redirect_error(use_awaitable, ec));
            if (ec)
                co_return false;
            continue;
        }
        _counters.relayBytes += static_cast<uint64_t>(filled);
        for (size_t left = static_cast<size_t>(filled); left > 0;) {
            const ssize_t sent = splice(pipe.read, nullptr, to.native_handle(), nullptr, left, kFlags);
            if (sent > 0) {
                left -= static_cast<size_t>(sent);
            } else if (sent < 0 && errno == EINTR) {
                continue;
            } else if (sent < 0 && errno == EAGAIN) {
                co_await to.async_wait(tcp::socket::wait_write, redirect_error(use_awaitable, ec));
                if (ec)
                    co_return true;
            } else {
                co_return true;
            }
        }
    }
}

awaitable<void> RendezvousServer::_pump(std::shared_ptr<LaneState> lane) {
    // The lanes of a pair hold each other: this pump lets go of its partner however it ends, or
    // a pump destroyed mid-relay at shutdown would leave both lane states (and their connections)
    // holding each other for ever.
    const AtScopeEnd releasePeer{[&lane] { lane->peer.reset(); }};
    // Both connections stay alive for the whole pump, whatever happens to the lane states.
    const auto self = lane->connection;
    const auto partner = lane->peer->connection;
    auto& from = self->socket;
    auto& to = partner->socket;
    auto pair = lane->pair;
    std::error_code ec;
    bool peerBroken = false;

    // Bytes that arrived together with the request line or before READY.
    const auto early = lane->connection->reader.buffered();
    if (!early.empty()) {
        _counters.relayBytes += early.size();
        co_await asio::async_write(to, asio::buffer(early.data(), early.size()), redirect_error(use_awaitable, ec));
        lane->connection->reader.discardBuffered();
        peerBroken = static_cast<bool>(ec);
    }
    if (!peerBroken && !pair->closed) {
        Pipe pipe;
        if (pipe.open())
            peerBroken = co_await _spliceLoop(from, to, pipe);
        else
            peerBroken = co_await _copyLoop(from, to);
    }
    _registry.releaseLane(lane->id, now());
    ++pair->ended;
    // Break the cycle lane ↔ peer so that both states go away with their coroutines.
    lane->peer.reset();
    if (peerBroken || pair->ended == 2) {
        _closePair(*pair);
        if (pair->ended == 2)
            logLine(lane->ref + " closed");
        co_return;
    }
    // This side finished sending: pass the end on and give the other direction a little time
    // to drain before both connections close.
    std::error_code ignored;
    to.shutdown(tcp::socket::shutdown_send, ignored);
    if (pair->ended == 1) {
        pair->linger.expires_after(kRelayLinger);
        asio::co_spawn(_io, _linger(pair), asio::detached);
    }
}

awaitable<void> RendezvousServer::_linger(std::shared_ptr<RelayPair> pair) {
    std::error_code ec;
    co_await pair->linger.async_wait(redirect_error(use_awaitable, ec));
    if (!ec)
        _closePair(*pair);
}

void RendezvousServer::_closePair(RelayPair& pair) {
    if (pair.closed)
        return;
    pair.closed = true;
    --_activePairs;
    pair.linger.cancel();
    std::error_code ignored;
    for (auto& side : pair.sides) {
        if (side) {
            side->socket.close(ignored);
            side.reset();
        }
    }
}

awaitable<void> RendezvousServer::_udpLoop() {
    const auto buffer = std::make_unique_for_overwrite<char[]>(kUdpBuffer);
    std::vector<RendezvousRegistry::Datagram> out;
    udp::endpoint from;
    while (!_stopped) {
        std::error_code ec;
        co_await _udp.async_wait(udp::socket::wait_read, redirect_error(use_awaitable, ec));
        if (ec == asio::error::operation_aborted || _stopped)
            co_return;
        const auto arrived = now();
        // Drain what is queued in one go: one wake-up per burst, not per datagram.
        for (int i = 0; i < 256; ++i) {
            const size_t n = _udp.receive_from(asio::buffer(buffer.get(), kUdpBuffer), from, 0, ec);
            if (ec == asio::error::would_block || ec == asio::error::try_again)
                break;
            if (ec)
                continue;  // an error report for an earlier send; the socket itself is fine
            ++_counters.udpDatagrams;
            // Kept as received (an IPv4-mapped sender stays mapped) so that answers can be sent
            // back on this socket; only the text of CANDIDATE lines is shown as plain IPv4.
            const udp::endpoint& sender = from;
            if (n > 0 && buffer[0] == 1) {
                if (n > kMaxMediaDatagram)
                    continue;
                if (const auto target = _registry.mediaTarget(sender, n, arrived))
                    _udp.send_to(asio::buffer(buffer.get(), n), *target, 0, ec);  // a full buffer drops it, as UDP may
                else if (_clustered())
                    _clusterForwardMedia(sender, buffer.get(), n);
                continue;
            }
            const auto parsed = parseUdpRegistration(std::string_view(buffer.get(), n));
            if (const auto* registration = std::get_if<UdpRegistration>(&parsed)) {
                out.clear();
                _registry.handleUdpRegistration(*registration, sender, arrived, out);
                for (const auto& datagram : out)
                    _udp.send_to(asio::buffer(datagram.payload), datagram.to, 0, ec);
                if (_clustered())
                    _clusterUdpRegistration(*registration, sender);
            }
        }
    }
}

awaitable<void> RendezvousServer::_expiryLoop() {
    // Often enough that short limits set by tests are kept to within a quarter of their length.
    const auto shortest = std::min(_options.limits.approvalWindow, _options.limits.unpairedLaneWait);
    const auto period = std::clamp(shortest / 4, Millis(20), Millis(1000));
    while (!_stopped) {
        std::error_code ec;
        _expiryTimer.expires_after(period);
        co_await _expiryTimer.async_wait(redirect_error(use_awaitable, ec));
        if (ec == asio::error::operation_aborted || _stopped)
            co_return;
        for (const auto& ref : _registry.expire(now()))
            logLine("session " + ref + " dropped: its time is up");
        if (_clustered())
            _refreshSharedSessions();
        for (const auto& [address, count] : _logThrottle.drain(now()))
            logLine(std::to_string(count) + " log line(s) caused by " + addressText(address) + " held back");
        _giveMemoryBack();
    }
}

}  // namespace ostrel::server
