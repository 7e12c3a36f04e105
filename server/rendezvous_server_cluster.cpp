// Cluster mode of the rendezvous server: several nodes behind one address share presence,
// sessions and waiting relay lanes through Redis, and hand each other the lines their clients
// must receive through one pub/sub channel per node.
//
// Keys (all expire by themselves, so a node that dies leaves nothing behind for long):
//   od:secret                      the cluster secret, when no secret file is given
//   od:node:{node}                 "{host}|{port}" of a node's node-to-node listener
//   od:p:{deviceId}                "{node}|{owner}|{address}": who holds the live registration
//   od:s:{sessionId}               hash: c t sec tok st ac ah (controller, target, secret, token,
//                                  state p/a/r, controller's and host's addresses)
//   od:l:{sessionId}:{kind}:{role} "{node}|{lane}": a relay lane waiting for its partner
//   od:u:{sessionId}:{role}        "{node}|{ip}|{port}|{wants relay 0/1}": a UDP endpoint
//   od:r:{sessionId}               when (Redis's clock, ms) both roles first asked for the UDP relay
// Channel od:n:{node}: "INCOMING|{owner}|{line}" and "DROP|{owner}" for that node.
//
// Pub/sub rather than streams: a delivery is only useful to the node that holds the client right
// now; a node that is gone has lost that client anyway, so a backlog would only hold stale lines.

#include <charconv>
#include <chrono>
#include <cstring>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <asio/co_spawn.hpp>
#include <asio/connect.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "rendezvous_server.h"
#include "rendezvous_server_internal.h"
#include "server_log.h"

namespace ostrel::server {

using asio::awaitable;
using asio::redirect_error;
using asio::use_awaitable;
using asio::ip::udp;
using namespace asio::experimental::awaitable_operators;

namespace {

// Node-to-node connections that have not authenticated yet; more are closed at once.
constexpr size_t kMaxUnauthenticatedNodes = 64;
// A JOIN line older or newer than this (by the nodes' clocks) is refused as a replay.
constexpr int64_t kJoinClockSlackMs = 60'000;
constexpr Millis kNodeConnectTimeout{5'000};
constexpr size_t kMinSecretLength = 16;

// KEYS[1] presence; ARGV: value, ttl ms, live window ms, address, node. Another node's
// registration from another address is displaced only once it has been silent for the live
// window (its age is read from the time it has left). Returns {taken 0/1, previous value}.
constexpr const char* kRegisterPresence = R"(
local cur = redis.call('GET', KEYS[1])
if cur then
  local node, owner, addr = string.match(cur, '^([^|]*)|([^|]*)|(.*)$')
  if node ~= ARGV[5] and addr ~= ARGV[4] then
    local left = redis.call('PTTL', KEYS[1])
    if tonumber(ARGV[2]) - left < tonumber(ARGV[3]) then return {0, cur} end
  end
end
redis.call('SET', KEYS[1], ARGV[1], 'PX', ARGV[2])
return {1, cur or ''})";

// KEYS[1] presence; ARGV: "{node}|{owner}|" prefix, full value, ttl ms. 1: refreshed (or put
// back after Redis lost it); 0: another registration holds the ID.
constexpr const char* kPresenceHeard = R"(
local cur = redis.call('GET', KEYS[1])
if not cur then
  redis.call('SET', KEYS[1], ARGV[2], 'PX', ARGV[3])
  return 1
end
if string.sub(cur, 1, #ARGV[1]) == ARGV[1] then
  redis.call('PEXPIRE', KEYS[1], ARGV[3])
  return 1
end
return 0)";

// Deletes KEYS[1] only while its value starts with ARGV[1].
constexpr const char* kDeleteIfOurs = R"(
local cur = redis.call('GET', KEYS[1])
if cur and string.sub(cur, 1, #ARGV[1]) == ARGV[1] then return redis.call('DEL', KEYS[1]) end
return 0)";

// KEYS[1] session hash; ARGV[1] ttl ms, then field/value pairs.
constexpr const char* kStoreSession = R"(
redis.call('HSET', KEYS[1], unpack(ARGV, 2))
redis.call('PEXPIRE', KEYS[1], ARGV[1])
return 1)";

// KEYS[1] session; ARGV: new state, token, host address, ttl ms. Returns the state found:
// 'p' when this answer was taken, '' when the session is gone.
constexpr const char* kRespond = R"(
local st = redis.call('HGET', KEYS[1], 'st')
if not st then return '' end
if st ~= 'p' then return st end
redis.call('HSET', KEYS[1], 'st', ARGV[1], 'tok', ARGV[2], 'ah', ARGV[3])
redis.call('PEXPIRE', KEYS[1], ARGV[4])
return 'p')";

// KEYS: partner's slot, own slot, session; ARGV: own value, slot ttl ms, session ttl ms.
// Takes the waiting partner (returning it) or waits in the own slot (returning nil).
constexpr const char* kOfferLane = R"(
redis.call('PEXPIRE', KEYS[3], ARGV[3])
local theirs = redis.call('GET', KEYS[1])
if theirs then
  redis.call('DEL', KEYS[1])
  return theirs
end
redis.call('SET', KEYS[2], ARGV[1], 'PX', ARGV[2])
return false)";

// The arguments of one Redis command. GCC 12 mishandles temporaries inside a co_await expression
// (a braced list does not compile, a conditional is destroyed twice), so coroutines build each
// command as a named local through this first.
template <class... Parts>
std::vector<std::string> command(Parts&&... parts) {
    std::vector<std::string> args;
    args.reserve(sizeof...(parts));
    (args.emplace_back(std::forward<Parts>(parts)), ...);
    return args;
}

// KEYS: own endpoint, partner's endpoint, relay start; ARGV: own value, ttl ms, wants relay,
// relay start's ttl ms. Returns {partner's value or '', ms since both asked for the relay or -1}.
constexpr const char* kUdpMeet = R"(
redis.call('SET', KEYS[1], ARGV[1], 'PX', ARGV[2])
local other = redis.call('GET', KEYS[2])
if not other then return {'', -1} end
if ARGV[3] == '1' and string.sub(other, -2) == '|1' then
  local t = redis.call('TIME')
  local nowms = tonumber(t[1]) * 1000 + math.floor(tonumber(t[2]) / 1000)
  redis.call('SET', KEYS[3], nowms, 'NX', 'PX', ARGV[4])
  redis.call('PEXPIRE', KEYS[3], ARGV[4])
  return {other, nowms - tonumber(redis.call('GET', KEYS[3]))}
end
return {other, -1})";

// Node-to-node media datagram: this byte, the 16-byte tag naming the receiving role, the
// client's datagram as it came.
constexpr unsigned char kNodeMedia = 2;
constexpr size_t kTagBytes = 16;

RendezvousRegistry::TimePoint now() { return RendezvousRegistry::Clock::now(); }

std::string millis(Millis value) { return std::to_string(value.count()); }

std::string presenceKey(const std::string& deviceId) { return "od:p:" + deviceId; }
std::string sessionKey(const std::string& sessionId) { return "od:s:" + sessionId; }
std::string laneKey(const std::string& sessionId, LaneKind kind, LaneRole role) {
    return "od:l:" + sessionId + ":" + (kind == LaneKind::media ? "m" : "c") + ":" +
           (role == LaneRole::host ? "h" : "c");
}

std::string replyText(const RedisReply& reply) {
    return reply.type == RedisReply::Type::text || reply.type == RedisReply::Type::status ? reply.text : std::string();
}

int64_t unixMillis() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

std::optional<uint64_t> parseNumber(std::string_view text) {
    uint64_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size() || text.empty())
        return std::nullopt;
    return value;
}

}  // namespace

RendezvousServer::ClusterCounters RendezvousServer::clusterCounters() const {
    ClusterCounters counters = _clusterCounters;
    if (_redis)
        counters.redisReconnects = _redis->reconnects();
    return counters;
}

uint16_t RendezvousServer::clusterPort() const {
    std::error_code ec;
    const auto endpoint = _clusterAcceptor.local_endpoint(ec);
    return ec ? 0 : endpoint.port();
}

std::string RendezvousServer::_presenceValue(uint64_t owner, const asio::ip::address& from) const {
    return _nodeId + "|" + std::to_string(owner) + "|" + addressText(from);
}

std::string RendezvousServer::_joinMac(std::string_view text) const {
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    HMAC(EVP_sha256(), _clusterSecret.data(), static_cast<int>(_clusterSecret.size()),
         reinterpret_cast<const unsigned char*>(text.data()), text.size(), mac, &length);
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string hex;
    for (unsigned int i = 0; i < length; ++i) {
        hex.push_back(kDigits[mac[i] >> 4]);
        hex.push_back(kDigits[mac[i] & 15]);
    }
    return hex;
}

void RendezvousServer::_bindCluster() {
    const ClusterOptions& cluster = _options.cluster;
    const std::string bindText = cluster.bindAddress.empty() ? _options.bindAddress : cluster.bindAddress;
    std::error_code ec;
    const auto address = asio::ip::make_address(bindText, ec);
    if (ec)
        throw std::invalid_argument("invalid cluster bind address: " + bindText);
    const tcp::endpoint endpoint(address, cluster.port);
    _clusterAcceptor.open(endpoint.protocol());
    _clusterAcceptor.set_option(tcp::acceptor::reuse_address(true));
    _clusterAcceptor.bind(endpoint);
    _clusterAcceptor.listen(asio::socket_base::max_listen_connections);
    // Media between nodes goes over UDP on the same port number.
    const asio::ip::udp::endpoint udpEndpoint(address, _clusterAcceptor.local_endpoint().port());
    _clusterUdp.open(udpEndpoint.protocol());
    _clusterUdp.bind(udpEndpoint);
    _clusterUdp.non_blocking(true);
    _clusterHost = !cluster.advertisedHost.empty() ? cluster.advertisedHost
                   : address.is_unspecified()      ? std::string("127.0.0.1")
                                                   : addressText(address);
    if (!cluster.secretFile.empty()) {
        std::ifstream file(cluster.secretFile);
        std::stringstream content;
        content << file.rdbuf();
        std::string secret = content.str();
        while (!secret.empty() && std::isspace(static_cast<unsigned char>(secret.back())))
            secret.pop_back();
        if (!file || secret.size() < kMinSecretLength)
            throw std::invalid_argument("cluster secret file " + cluster.secretFile +
                                        " is unreadable or holds fewer than 16 characters");
        _clusterSecret = std::move(secret);
    }
}

void RendezvousServer::_startCluster() {
    const auto redisAddress = parseRedisUrl(_options.cluster.redisUrl);
    logLine("cluster: node " + _nodeId + " joins through Redis at " + redisAddress->host + ":" +
            std::to_string(redisAddress->port) + "; node-to-node listener on " + _clusterHost + ":" +
            std::to_string(clusterPort()));
    _redis->start([this](std::string_view message) { _onClusterMessage(message); },
                  [this](bool up) { _onRedisState(up); });
    asio::co_spawn(_io, _clusterAcceptLoop(), asio::detached);
    asio::co_spawn(_io, _nodeEntryLoop(), asio::detached);
    asio::co_spawn(_io, _clusterUdpLoop(), asio::detached);
}

void RendezvousServer::_onRedisState(bool up) {
    if (!up) {
        logLine(LogLevel::warning, "cluster: Redis unreachable; serving the clients already here, refusing new registrations, "
                "sessions and relays from other nodes until it is back");
        return;
    }
    logLine(_redis->reconnects() == 0 ? "cluster: connected to Redis" : "cluster: Redis is back");
    if (_options.cluster.secretFile.empty()) {
        // The first node to get here chooses; everyone reads the same value back. A node that
        // already knows it puts it back into a Redis that restarted empty.
        _redis->command({"SET", "od:secret", _clusterSecret.empty() ? randomHex(32) : _clusterSecret, "NX"},
                        [](RedisReply) {});
        _redis->command({"GET", "od:secret"}, [this](RedisReply reply) {
            if (reply.type == RedisReply::Type::text && reply.text.size() >= kMinSecretLength)
                _clusterSecret = reply.text;
        });
    }
    _redis->command({"SET", "od:node:" + _nodeId, _clusterHost + "|" + std::to_string(clusterPort()), "PX",
                     millis(_options.cluster.nodeTtl)},
                    [](RedisReply) {});
    // A Redis that restarted empty learns again who is registered here; an ID another node
    // registered meanwhile stays theirs (our heartbeat then finds it taken and lets go).
    for (const auto& [owner, entry] : _presenceIds) {
        _redis->command({"SET", presenceKey(entry.first), _presenceValue(owner, entry.second), "PX",
                         millis(_options.limits.presenceTimeout), "NX"},
                        [](RedisReply) {});
    }
}

void RendezvousServer::_refuseWithoutRedis(const asio::ip::address& address, std::string_view what) {
    ++_clusterCounters.refusedWithoutRedis;
    _counters.refuse("redis_unavailable");
    _log(address, std::string(what) + " refused: Redis is unreachable", LogLevel::warning);
}

awaitable<void> RendezvousServer::_nodeEntryLoop() {
    const auto period = std::max(Millis(100), _options.cluster.nodeTtl / 3);
    while (!_stopped) {
        std::error_code ec;
        _nodeEntryTimer.expires_after(period);
        co_await _nodeEntryTimer.async_wait(redirect_error(use_awaitable, ec));
        if (ec || _stopped)
            break;
        if (_redisUp()) {
            _redis->command({"SET", "od:node:" + _nodeId, _clusterHost + "|" + std::to_string(clusterPort()), "PX",
                             millis(_options.cluster.nodeTtl)},
                            [](RedisReply) {});
        }
    }
}

void RendezvousServer::_onClusterMessage(std::string_view message) {
    const auto fieldsOf = splitFields(message);
    if (fieldsOf.size() < 2)
        return;
    const auto owner = parseNumber(fieldsOf[1]);
    if (!owner)
        return;
    ++_clusterCounters.deliveriesReceived;
    const auto presence = _presenceConnections.find(*owner);
    auto target = presence == _presenceConnections.end() ? nullptr : presence->second.lock();
    if (!target)
        return;
    if (fieldsOf[0] == "INCOMING" && fieldsOf.size() >= 3) {
        // Everything after "INCOMING|{owner}|" is the line for the host, as its own node made it.
        const size_t start = fieldsOf[0].size() + fieldsOf[1].size() + 2;
        _enqueue(target, std::string(message.substr(start)));
    } else if (fieldsOf[0] == "DROP") {
        // A newer registration of the same ID at another node.
        _log(target->address, "presence connection from " + addressText(target->address) +
                                  " replaced by a newer registration at another node");
        target->displaced = true;
        std::error_code ignored;
        target->socket.close(ignored);
    }
}

awaitable<std::string> RendezvousServer::_clusterLookup(const std::string& deviceId, std::string localReply) {
    std::string reply = std::move(localReply);
    if (_redisUp()) {
        auto foundCommand = command("EXISTS", presenceKey(deviceId));
        const RedisReply found = co_await _redis->call(std::move(foundCommand));
        if (found.type == RedisReply::Type::integer && found.integer > 0)
            reply = "PEER|" + deviceId + "|online";
    }
    co_return reply;
}

awaitable<std::string> RendezvousServer::_clusterConnect(const ConnectRequest& request, Connection& c) {
    const std::string from = addressText(c.address);
    RendezvousRegistry::ConnectOutcome outcome;
    std::string node;
    uint64_t owner = 0;
    bool available = _redisUp();
    if (available && _registry.hasPresence(request.targetId)) {
        outcome = _registry.connect(request, c.address, now());
        node = _nodeId;
        owner = outcome.presenceOwner;
    } else if (available) {
        auto foundCommand = command("GET", presenceKey(request.targetId));
        const RedisReply found = co_await _redis->call(std::move(foundCommand));
        const auto parts = splitFields(found.text);
        if (!found.ok()) {
            available = false;
        } else if (found.type == RedisReply::Type::text && parts.size() == 3 && parseNumber(parts[1])) {
            node = std::string(parts[0]);
            owner = *parseNumber(parts[1]);
            outcome = node == _nodeId ? _registry.connect(request, c.address, now())
                                      : _registry.connectRemote(request, c.address, now());
            if (node == _nodeId)
                owner = outcome.presenceOwner;
        } else {
            outcome.reply = "NOT_FOUND|" + request.targetId;
        }
    }
    if (!outcome.sessionId.empty()) {
        // Stored before anyone hears of the session: the host's answer and the viewer's polls
        // may reach any node.
        auto storedCommand = command("EVAL", kStoreSession, "1", sessionKey(outcome.sessionId),
                                                         millis(_options.limits.approvalWindow), "c",
                                                         request.controllerId, "t", request.targetId, "sec",
                                                         outcome.secret, "st", "p", "ac", from);
        const RedisReply stored = co_await _redis->call(std::move(storedCommand));
        if (!stored.ok())
            available = false;
    }
    if (!available) {
        _refuseWithoutRedis(c.address, "session request from " + from);
        outcome.reply = "ERROR|service unavailable";
    } else if (!outcome.sessionId.empty()) {
        if (node == _nodeId) {
            const auto presence = _presenceConnections.find(owner);
            if (auto target = presence == _presenceConnections.end() ? nullptr : presence->second.lock())
                _enqueue(target, std::move(outcome.incoming));
        } else {
            ++_clusterCounters.deliveriesSent;
            _redis->command({"PUBLISH", "od:n:" + node, "INCOMING|" + std::to_string(owner) + "|" + outcome.incoming},
                            [](RedisReply) {});
        }
        _log(c.address, "session " + outcome.sessionRef + " requested by " + request.controllerId + " for " +
                            request.targetId + " from " + from + (node == _nodeId ? "" : " (host at node " + node + ")"));
    } else if (outcome.reply == "ERROR|too many requests") {
        _log(c.address, "session request from " + from + " for " + request.targetId +
                            " refused: too many requests for this device");
    } else if (outcome.reply.starts_with("ERROR")) {
        _log(c.address, "session request from " + from + " refused: too many sessions from this address");
    }
    co_return outcome.reply;
}

awaitable<std::string> RendezvousServer::_clusterWait(const WaitRequest& request) {
    std::string reply = "EXPIRED";
    auto foundCommand = command("HMGET", sessionKey(request.sessionId), "c", "st", "tok");
    const RedisReply found = co_await _redis->call(std::move(foundCommand));
    if (!found.ok() || found.elements.size() != 3) {
        reply = _registry.wait(request, now());
    } else if (found.elements[0].type == RedisReply::Type::text && found.elements[0].text == request.controllerId) {
        // Only the controller that asked learns the answer; to anyone else the session does not exist.
        const std::string& state = found.elements[1].text;
        if (state == "p")
            reply = "WAITING";
        else if (state == "r")
            reply = "REJECTED";
        else if (state == "a")
            reply = "ACCEPTED|" + found.elements[2].text;
    }
    co_return reply;
}

awaitable<std::string> RendezvousServer::_clusterRespond(const RespondRequest& request, Connection& c) {
    std::string reply = "ERROR|invalid";
    const std::string key = sessionKey(request.sessionId);
    auto foundCommand = command("HMGET", key, "t", "sec");
    const RedisReply found = co_await _redis->call(std::move(foundCommand));
    const bool valid = found.ok() && found.elements.size() == 2 &&
                       found.elements[0].type == RedisReply::Type::text &&
                       found.elements[0].text == request.hostId &&
                       constantTimeEquals(request.secret, found.elements[1].text);
    if (!found.ok()) {
        reply = _registry.respond(request, c.address, now());
    } else if (valid) {
        const std::string wanted = request.accept ? "a" : "r";
        const Millis ttl = request.accept ? _options.limits.unpairedLaneWait : _options.limits.approvalWindow;
        auto answeredCommand = command("EVAL", kRespond, "1", key, wanted, request.accept ? randomHex(32) : std::string(), addressText(c.address),
             millis(ttl));
        const RedisReply answered = co_await _redis->call(std::move(answeredCommand));
        const std::string previous = replyText(answered);
        if (!answered.ok())
            reply = "ERROR|service unavailable";
        else if (previous == "p" || previous == wanted)
            reply = "OK";
        else if (previous.empty())
            reply = "ERROR|expired";
        else
            reply = "ERROR|already answered";
        // A copy made here (the session was created here, or a lane came) follows the answer.
        if (reply == "OK" && _registry.hasSession(request.sessionId))
            co_await _clusterImportSession(request.sessionId);
    }
    _log(c.address, "session " + RendezvousRegistry::sessionRef(request.sessionId) + " " +
                        (request.accept ? "accept" : "reject") + " from " + request.hostId + " at " +
                        addressText(c.address) + ": " + reply);
    co_return reply;
}

awaitable<std::string> RendezvousServer::_clusterRegisterPresence(const std::string& deviceId, uint64_t owner,
                                                                  const asio::ip::address& from) {
    std::string refusal = "ERROR|service unavailable";
    if (_redisUp()) {
        auto takenCommand = command("EVAL", kRegisterPresence, "1", presenceKey(deviceId), _presenceValue(owner, from),
             millis(_options.limits.presenceTimeout), millis(_options.limits.presenceLiveWindow), addressText(from),
             _nodeId);
        const RedisReply taken = co_await _redis->call(std::move(takenCommand));
        if (taken.type == RedisReply::Type::array && taken.elements.size() == 2) {
            if (taken.elements[0].integer == 0) {
                refusal = "ERROR|already registered";
            } else {
                refusal.clear();
                const auto previous = splitFields(taken.elements[1].text);
                if (previous.size() == 3 && previous[0] != _nodeId) {
                    ++_clusterCounters.deliveriesSent;
                    _redis->command({"PUBLISH", "od:n:" + std::string(previous[0]), "DROP|" + std::string(previous[1])},
                                    [](RedisReply) {});
                }
            }
        }
    }
    co_return refusal;
}

void RendezvousServer::_clusterPresenceHeard(const std::string& deviceId, uint64_t owner) {
    const auto entry = _presenceIds.find(owner);
    if (entry == _presenceIds.end() || !_redisUp())
        return;
    const std::string prefix = _nodeId + "|" + std::to_string(owner) + "|";
    _redis->command({"EVAL", kPresenceHeard, "1", presenceKey(deviceId), prefix, _presenceValue(owner, entry->second.second),
                     millis(_options.limits.presenceTimeout)},
                    [this, owner](RedisReply reply) {
                        if (reply.type != RedisReply::Type::integer || reply.integer != 0)
                            return;
                        // Registered again elsewhere while Redis could not tell us: the newer one wins.
                        const auto presence = _presenceConnections.find(owner);
                        if (auto target = presence == _presenceConnections.end() ? nullptr : presence->second.lock()) {
                            target->displaced = true;
                            std::error_code ignored;
                            target->socket.close(ignored);
                        }
                    });
}

void RendezvousServer::_clusterUnregisterPresence(const std::string& deviceId, uint64_t owner) {
    if (!_redisUp())
        return;
    _redis->command({"EVAL", kDeleteIfOurs, "1", presenceKey(deviceId), _nodeId + "|" + std::to_string(owner) + "|"},
                    [](RedisReply) {});
}

awaitable<void> RendezvousServer::_clusterImportSession(const std::string& sessionId) {
    if (_redisUp()) {
        auto foundCommand = command("HMGET", sessionKey(sessionId), "c", "t", "sec", "tok", "st", "ac", "ah");
        const RedisReply found = co_await _redis->call(std::move(foundCommand));
        if (found.type == RedisReply::Type::array && found.elements.size() == 7 &&
            found.elements[0].type == RedisReply::Type::text) {
            RendezvousRegistry::SessionFacts facts;
            facts.id = sessionId;
            facts.controllerId = found.elements[0].text;
            facts.targetId = found.elements[1].text;
            facts.secret = found.elements[2].text;
            facts.relayToken = found.elements[3].text;
            facts.state = found.elements[4].text.empty() ? 'p' : found.elements[4].text[0];
            std::error_code ec;
            if (const auto address = asio::ip::make_address(found.elements[5].text, ec); !ec)
                facts.controllerAddresses.push_back(address);
            if (const auto address = asio::ip::make_address(found.elements[6].text, ec); !ec)
                facts.hostAddresses.push_back(address);
            if (!facts.secret.empty())
                _registry.importSession(facts, now());
        }
    }
}

awaitable<std::optional<RendezvousServer::RemoteLane>> RendezvousServer::_clusterOfferLane(const RelayRequest& request,
                                                                                            uint64_t laneId) {
    std::optional<RemoteLane> remote;
    if (_redisUp()) {
        const LaneRole partnerRole = request.role == LaneRole::host ? LaneRole::controller : LaneRole::host;
        auto takenCommand = command("EVAL", kOfferLane, "3", laneKey(request.sessionId, request.kind, partnerRole),
             laneKey(request.sessionId, request.kind, request.role), sessionKey(request.sessionId),
             _nodeId + "|" + std::to_string(laneId), millis(_options.limits.unpairedLaneWait),
             millis(2 * _options.limits.unpairedLaneWait));
        const RedisReply taken = co_await _redis->call(std::move(takenCommand));
        const std::string takenText = replyText(taken);
        const auto parts = splitFields(takenText);
        // A partner of this node would have been paired by the registry already.
        if (parts.size() == 2 && parts[0] != _nodeId && parseNumber(parts[1]))
            remote = RemoteLane{std::string(parts[0]), *parseNumber(parts[1])};
    }
    co_return remote;
}

void RendezvousServer::_clusterWithdrawLane(const std::string& sessionId, LaneKind kind, LaneRole role,
                                            uint64_t laneId) {
    if (!_redisUp())
        return;
    _redis->command({"EVAL", kDeleteIfOurs, "1", laneKey(sessionId, kind, role),
                     _nodeId + "|" + std::to_string(laneId)},
                    [](RedisReply) {});
}

void RendezvousServer::_refreshSharedSessions() {
    // Sessions stay in Redis while a lane of theirs is open anywhere; each node keeps alive
    // the ones it carries.
    const auto period = std::clamp(_options.limits.unpairedLaneWait / 4, Millis(250), Millis(15'000));
    if (!_redisUp() || now() - _lastSessionRefresh < period)
        return;
    _lastSessionRefresh = now();
    std::erase_if(_mediaTags, [&](const auto& entry) { return !_registry.hasSession(entry.second.sessionId); });
    std::erase_if(_remoteMedia, [&](const auto& entry) { return now() - entry.second.heardAt > _options.limits.udpPeerTimeout; });
    for (const auto& id : _registry.sessionsWithLanes())
        _redis->command({"PEXPIRE", sessionKey(id), millis(2 * _options.limits.unpairedLaneWait)}, [](RedisReply) {});
}

awaitable<void> RendezvousServer::_joinRemoteLane(std::shared_ptr<LaneState> lane, RemoteLane remote) {
    const auto connection = lane->connection;
    Connection& c = *connection;
    std::shared_ptr<Connection> node;
    std::string answer;
    std::error_code ec;
    std::error_code timerEc;
    tcp::resolver resolver(_io);

    // Ours alone from here: no local partner may take it while the node answers.
    _registry.claimWaitingLane(lane->id);
    _waitingLanes.erase(lane->id);
    lane->paired = true;

    auto whereCommand = command("GET", "od:node:" + remote.node);
    const RedisReply where = co_await _redis->call(std::move(whereCommand));
    const std::string whereText = replyText(where);
    const auto address = splitFields(whereText);
    if (address.size() == 2 && !_clusterSecret.empty()) {
        const std::string host(address[0]);
        const std::string port(address[1]);
        const auto results = co_await resolver.async_resolve(host, port, redirect_error(use_awaitable, ec));
        if (!ec) {
            node = std::make_shared<Connection>(tcp::socket(_io), asio::ip::address(), _nextConnectionId++,
                                                _options.limits.maxLineLength);
            node->timer.expires_after(kNodeConnectTimeout);
            auto connected = asio::async_connect(node->socket, results, redirect_error(use_awaitable, ec));
            auto expiry = node->timer.async_wait(redirect_error(use_awaitable, timerEc));
            auto outcome = co_await (std::move(connected) || std::move(expiry));
            if (outcome.index() == 1)
                ec = asio::error::timed_out;
        }
    }
    if (node && !ec) {
        std::error_code ignored;
        node->socket.set_option(tcp::no_delay(true), ignored);
        node->address = node->socket.remote_endpoint(ignored).address();
        const std::string text = "JOIN|" + _nodeId + "|" + std::to_string(remote.lane) + "|" + lane->sessionId + "|" +
                                 (lane->kind == LaneKind::media ? "m" : "c") + "|" + std::to_string(unixMillis()) +
                                 "|" + randomHex(16);
        std::string join = text + "|" + _joinMac(text);
        const bool sent = co_await _writeLine(*node, std::move(join));
        if (sent) {
            LineResult line = co_await _readLine(*node, _options.limits.helloTimeout);
            if (line.status == LineResult::Status::line)
                answer = line.text;
        }
    }

    if (answer != "JOINED" || _stopped) {
        logLine(LogLevel::warning, lane->ref + " could not join its partner at node " + remote.node +
                (answer.empty() ? std::string(": unreachable") : ": " + answer));
        _registry.releaseLane(lane->id, now());
        std::string refusal = "DENIED|partner unavailable";
        co_await _writeLine(c, std::move(refusal));
        std::error_code ignored;
        c.socket.close(ignored);
        if (node)
            node->socket.close(ignored);
    } else {
        ++_clusterCounters.lanesJoinedOut;
        enableKeepAlive(node->socket, _options.limits.keepAliveIdle);
        auto partner = std::make_shared<LaneState>(node, node->id);
        partner->ref = lane->ref + " (node " + remote.node + ")";
        auto pair = std::make_shared<RelayPair>(c.socket.get_executor());
        pair->sides[0] = connection;
        pair->sides[1] = node;
        lane->pair = partner->pair = pair;
        lane->peer = partner;
        partner->peer = lane;
        partner->paired = lane->paired = true;
        lane->readySent = partner->readySent = true;
        logLine(lane->ref + " paired with its partner at node " + remote.node);
        // The partner's node wrote READY to its client before JOINED; bytes that followed JOINED
        // are in the node connection's buffer and go out after this side's READY.
        std::string ready = "READY";
        co_await _writeLine(c, std::move(ready));
        asio::co_spawn(_io, _pump(partner), asio::detached);
        co_await _pump(lane);
    }
}

awaitable<void> RendezvousServer::_clusterAcceptLoop() {
    while (!_stopped) {
        std::error_code ec;
        tcp::socket socket = co_await _clusterAcceptor.async_accept(redirect_error(use_awaitable, ec));
        if (ec) {
            if (ec == asio::error::operation_aborted || _stopped)
                break;
            asio::steady_timer backoff(_io, Millis(100));
            co_await backoff.async_wait(redirect_error(use_awaitable, ec));
            continue;
        }
        if (_unauthenticatedNodes >= kMaxUnauthenticatedNodes) {
            socket.close(ec);
            continue;
        }
        const auto remote = socket.remote_endpoint(ec);
        if (ec)
            continue;
        socket.set_option(tcp::no_delay(true), ec);
        auto connection = std::make_shared<Connection>(std::move(socket), plainAddress(remote.address()),
                                                       _nextConnectionId++, _options.limits.maxLineLength);
        ++_unauthenticatedNodes;
        asio::co_spawn(_io, _serveNodeConnection(std::move(connection)), asio::detached);
    }
}

awaitable<void> RendezvousServer::_serveNodeConnection(std::shared_ptr<Connection> connection) {
    Connection& c = *connection;
    std::string refusal;
    std::shared_ptr<LaneState> waiting;
    LineResult line = co_await _readLine(c, _options.limits.helloTimeout);
    --_unauthenticatedNodes;
    const auto parts = splitFields(line.text);
    if (line.status != LineResult::Status::line || parts.size() != 8 || parts[0] != "JOIN") {
        refusal = "DENIED|bad request";
    } else {
        const std::string_view text(line.text.data(), line.text.size() - parts[7].size() - 1);
        const auto laneId = parseNumber(parts[2]);
        const auto sentAt = parseNumber(parts[5]);
        if (_clusterSecret.empty() || !constantTimeEquals(_joinMac(text), parts[7])) {
            refusal = "DENIED|not authenticated";
        } else if (!sentAt || std::abs(static_cast<int64_t>(*sentAt) - unixMillis()) > kJoinClockSlackMs) {
            refusal = "DENIED|stale";
        } else if (const auto found = laneId ? _waitingLanes.find(*laneId) : _waitingLanes.end();
                   found == _waitingLanes.end() || found->second->paired || found->second->displaced ||
                   found->second->sessionId != parts[3] ||
                   (found->second->kind == LaneKind::media ? "m" : "c") != parts[4]) {
            refusal = "DENIED|no such lane";
        } else {
            waiting = found->second;
        }
    }
    if (!refusal.empty()) {
        if (refusal == "DENIED|not authenticated" || refusal == "DENIED|stale") {
            ++_clusterCounters.nodeAuthFailures;
            _log(c.address, "node connection from " + addressText(c.address) + " refused: " + refusal.substr(7));
        }
        if (line.status == LineResult::Status::line)
            co_await _writeLine(c, refusal);
        std::error_code ignored;
        c.socket.close(ignored);
    } else {
        ++_clusterCounters.lanesJoinedIn;
        _registry.claimWaitingLane(waiting->id);
        _waitingLanes.erase(waiting->id);
        enableKeepAlive(c.socket, _options.limits.keepAliveIdle);
        auto partner = std::make_shared<LaneState>(connection, c.id);
        partner->ref = waiting->ref + " (node " + std::string(parts[1]) + ")";
        auto pair = std::make_shared<RelayPair>(c.socket.get_executor());
        pair->sides[0] = waiting->connection;
        pair->sides[1] = connection;
        waiting->pair = partner->pair = pair;
        waiting->peer = partner;
        partner->peer = waiting;
        waiting->paired = partner->paired = true;
        waiting->wake.expires_at(asio::steady_timer::time_point::max());
        logLine(waiting->ref + " paired with its partner at node " + std::string(parts[1]));
        // READY to our client first: the other node tells its client only after JOINED, so
        // nothing from that side can overtake it.
        std::string ready = "READY";
        std::string joined = "JOINED";
        co_await _writeLine(*waiting->connection, std::move(ready));
        co_await _writeLine(c, std::move(joined));
        waiting->readySent = partner->readySent = true;
        waiting->wake.cancel();
        co_await _pump(partner);
    }
}

std::string RendezvousServer::_mediaTag(const std::string& sessionId, LaneRole role) const {
    // Derived from the secret: only nodes can name a role, and both ends derive the same tag.
    const std::string hex = _joinMac("media|" + sessionId + "|" + std::string(roleName(role)));
    std::string tag;
    for (size_t i = 0; i + 1 < hex.size() && tag.size() < kTagBytes; i += 2)
        tag.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return tag;
}

void RendezvousServer::_clusterUdpRegistration(const UdpRegistration& registration, const udp::endpoint& from) {
    const RelayRequest& request = registration.lane;
    if (!_redisUp() || _clusterSecret.empty())
        return;
    if (!_registry.hasSession(request.sessionId)) {
        // Fetched once; the client registers again every 300 ms and is answered then.
        if (_importing.insert(request.sessionId).second) {
            asio::co_spawn(
                _io,
                [this, id = request.sessionId]() -> awaitable<void> {
                    co_await _clusterImportSession(id);
                    _importing.erase(id);
                },
                asio::detached);
        }
        return;
    }
    if (!_registry.udpRegistrationValid(registration, from))
        return;
    const LaneRole partnerRole = request.role == LaneRole::host ? LaneRole::controller : LaneRole::host;
    _mediaTags[_mediaTag(request.sessionId, request.role)] = LocalMedia{request.sessionId, request.role};
    const std::string roleKey = request.role == LaneRole::host ? "h" : "c";
    const std::string partnerKey = request.role == LaneRole::host ? "c" : "h";
    _redis->command(
        {"EVAL", kUdpMeet, "3", "od:u:" + request.sessionId + ":" + roleKey, "od:u:" + request.sessionId + ":" + partnerKey,
         "od:r:" + request.sessionId,
         _nodeId + "|" + addressText(from.address()) + "|" + std::to_string(from.port()) + "|" +
             (registration.relay ? "1" : "0"),
         millis(_options.limits.udpPeerTimeout), registration.relay ? "1" : "0",
         millis(2 * _options.limits.unpairedLaneWait)},
        [this, from, relay = registration.relay, id = request.sessionId, partnerRole](RedisReply reply) {
            if (reply.type != RedisReply::Type::array || reply.elements.size() != 2 || _stopped)
                return;
            const std::string partnerText = reply.elements[0].text;
            const auto partner = splitFields(partnerText);
            // A partner registered here is the registry's business.
            if (partner.size() != 4 || partner[0] == _nodeId)
                return;
            std::error_code ec;
            if (!relay) {
                // Tells only our own client; the partner's node does the same for its client.
                const std::string candidate =
                    "CANDIDATE|" + id + "|" + std::string(partner[1]) + "|" + std::string(partner[2]);
                _udp.send_to(asio::buffer(candidate), from, 0, ec);
                return;
            }
            const long long sinceBoth = reply.elements[1].integer;
            if (sinceBoth < 0 || sinceBoth < _options.limits.udpRelayGrace.count())
                return;
            auto [entry, created] = _remoteMedia.try_emplace(from);
            RemoteMedia& media = entry->second;
            if (created || media.sessionId != id) {
                media = RemoteMedia{};
                media.sessionId = id;
                media.rateTokens = static_cast<double>(_options.limits.udpSessionRateLimit);
                media.refilledAt = now();
            }
            media.tag = _mediaTag(id, partnerRole);
            media.node = std::string(partner[0]);
            media.heardAt = now();
            if (const auto known = _nodeEndpoints.find(media.node); known != _nodeEndpoints.end()) {
                media.nodeEndpoint = known->second;
            } else {
                _redis->command({"GET", "od:node:" + media.node}, [this, node = media.node](RedisReply found) {
                    const std::string text = replyText(found);
                    const auto parts = splitFields(text);
                    std::error_code error;
                    const auto address = parts.size() == 2 ? asio::ip::make_address(std::string(parts[0]), error)
                                                           : asio::ip::address();
                    const auto port = parts.size() == 2 ? parseNumber(parts[1]) : std::nullopt;
                    if (parts.size() == 2 && !error && port && *port > 0 && *port <= 65535)
                        _nodeEndpoints[node] = udp::endpoint(address, static_cast<uint16_t>(*port));
                });
            }
            const std::string ready = "RELAY_READY|" + id;
            _udp.send_to(asio::buffer(ready), from, 0, ec);
        });
}

void RendezvousServer::_clusterForwardMedia(const udp::endpoint& from, const char* data, size_t size) {
    const auto entry = _remoteMedia.find(from);
    if (entry == _remoteMedia.end())
        return;
    RemoteMedia& media = entry->second;
    const auto at = now();
    if (at - media.heardAt > _options.limits.udpPeerTimeout) {
        _remoteMedia.erase(entry);
        return;
    }
    if (!media.nodeEndpoint) {
        if (const auto known = _nodeEndpoints.find(media.node); known != _nodeEndpoints.end())
            media.nodeEndpoint = known->second;
        else
            return;
    }
    // The same per-session budget as a relay on one node: at most one second's worth banked.
    const double rate = static_cast<double>(_options.limits.udpSessionRateLimit);
    media.rateTokens =
        std::min(rate, media.rateTokens + std::chrono::duration<double>(at - media.refilledAt).count() * rate);
    media.refilledAt = at;
    if (media.rateTokens < static_cast<double>(size))
        return;
    media.rateTokens -= static_cast<double>(size);
    char packet[1 + kTagBytes + 2048];
    if (size > sizeof packet - 1 - kTagBytes)
        return;
    packet[0] = static_cast<char>(kNodeMedia);
    std::memcpy(packet + 1, media.tag.data(), kTagBytes);
    std::memcpy(packet + 1 + kTagBytes, data, size);
    std::error_code ec;
    _clusterUdp.send_to(asio::buffer(packet, 1 + kTagBytes + size), *media.nodeEndpoint, 0, ec);
    ++_clusterCounters.mediaForwarded;
}

awaitable<void> RendezvousServer::_clusterUdpLoop() {
    std::vector<char> buffer(65536);
    udp::endpoint from;
    while (!_stopped) {
        std::error_code ec;
        co_await _clusterUdp.async_wait(udp::socket::wait_read, redirect_error(use_awaitable, ec));
        if (ec == asio::error::operation_aborted || _stopped)
            break;
        for (int i = 0; i < 256; ++i) {
            const size_t n = _clusterUdp.receive_from(asio::buffer(buffer), from, 0, ec);
            if (ec == asio::error::would_block || ec == asio::error::try_again)
                break;
            if (ec || n <= 1 + kTagBytes || static_cast<unsigned char>(buffer[0]) != kNodeMedia)
                continue;
            const auto target = _mediaTags.find(std::string(buffer.data() + 1, kTagBytes));
            if (target == _mediaTags.end())
                continue;
            if (const auto endpoint = _registry.udpEndpoint(target->second.sessionId, target->second.role, now())) {
                _udp.send_to(asio::buffer(buffer.data() + 1 + kTagBytes, n - 1 - kTagBytes), *endpoint, 0, ec);
                ++_clusterCounters.mediaReceived;
            }
        }
    }
}

}  // namespace ostrel::server
