/*
 * Holds the rendezvous state in memory: announced devices, sessions, relay lanes, UDP endpoints
 * and the counters that limit them per address. connect() creates a pending session, respond()
 * settles it, and lanes and UDP registrations are admitted once it is accepted. Nothing is sent
 * from here: the methods return replies, lane numbers or datagrams for the caller to act on. Time
 * comes in as `now`, and expire() has to be called regularly, since sessions and idle rate buckets
 * are removed there. The methods share their maps without locking, so calls must not overlap. What
 * the caller was admitted for it must also release.
 */
#include "rendezvous_registry.h"

#include <algorithm>
#include <stdexcept>

#include <openssl/crypto.h>
#include <openssl/rand.h>

namespace ostrel::server {

// Sizes of the random values, in bytes: 128 bits name a session, 256 bits are credentials.
constexpr size_t kSessionIdBytes = 16;
constexpr size_t kSecretBytes = 32;

// Writes two digits per byte, so 16 bytes give 32 characters and 32 bytes give 64. A failing
// generator throws instead of returning a predictable value.
std::string randomHex(size_t bytes) {
    std::vector<unsigned char> raw(bytes);
    if (RAND_bytes(raw.data(), static_cast<int>(raw.size())) != 1)
        throw std::runtime_error("random generator failed");
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string text;
    text.reserve(bytes * 2);
    for (unsigned char b : raw) {
        // High half first: the byte 0x3a becomes "3a".
        text.push_back(kDigits[b >> 4]);
        text.push_back(kDigits[b & 15]);
    }
    // A plain memset before the vector is freed could be optimised away; this call is not.
    OPENSSL_cleanse(raw.data(), raw.size());
    return text;
}

// CRYPTO_memcmp takes the same time wherever the first difference is. The size test also keeps it
// from reading past the shorter text.
bool constantTimeEquals(std::string_view a, std::string_view b) {
    // The lengths of secrets and tokens are fixed and public; only the bytes must not leak.
    return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string addressText(const asio::ip::address& address) {
    if (address.is_v6() && address.to_v6().is_v4_mapped())
        return asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6()).to_string();
    return address.to_string();
}

// Unwraps a mapped address so that the same IPv4 client compares equal whether it was seen through
// an IPv4 or an IPv6 socket.
asio::ip::address plainAddress(const asio::ip::address& address) {
    if (address.is_v6() && address.to_v6().is_v4_mapped())
        return asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
    return address;
}

asio::ip::address networkOf(const asio::ip::address& address) {
    const auto plain = plainAddress(address);
    if (plain.is_v4())
        return asio::ip::address_v4(plain.to_v4().to_uint() & 0xffffff00u);
    auto bytes = plain.to_v6().to_bytes();
    std::fill(bytes.begin() + 8, bytes.end(), 0);
    return asio::ip::address_v6(bytes);
}

// Negative tokens mark a bucket not used yet, which starts full. With 2 per second and a capacity
// of 10, ten calls at once succeed, the eleventh fails, and half a second later one more succeeds.
bool RateBucket::take(double perSecond, double capacity, TimePoint now) {
    if (tokens < 0) {
        tokens = capacity;
    } else {
        const double elapsed = std::chrono::duration<double>(now - refilledAt).count();
        // A `now` earlier than the last refill adds nothing instead of taking tokens away.
        tokens = std::min(capacity, tokens + std::max(0.0, elapsed) * perSecond);
    }
    // Moved on even when the call is refused. The fraction gained so far is kept in `tokens`, so
    // frequent refused calls do not delay the refill.
    refilledAt = now;
    if (tokens < 1)
        return false;
    tokens -= 1;
    return true;
}

// A full bucket behaves just like a new one, which is why expire() can drop it without forgetting
// any use.
bool RateBucket::full(double perSecond, double capacity, TimePoint now) const {
    return tokens < 0 || tokens + std::chrono::duration<double>(now - refilledAt).count() * perSecond >= capacity;
}

std::string RendezvousRegistry::sessionRef(std::string_view sessionId) {
    // Enough to follow one session through the log without writing its whole name.
    return std::string(sessionId.substr(0, 8));
}

RendezvousRegistry::RendezvousRegistry(ServerLimits limits) : _limits(limits) {}

// Entries that reach zero are erased, so the map does not grow with addresses that have gone. An
// unknown address is ignored.
void RendezvousRegistry::_decrement(std::unordered_map<Address, size_t>& counts, const Address& address) {
    const auto it = counts.find(address);
    if (it == counts.end())
        return;
    if (--it->second == 0)
        counts.erase(it);
}

// Both limits are checked before either count is raised, so a refusal counts nothing. After true,
// the caller owes one releaseConnection() with the same address.
bool RendezvousRegistry::admitConnection(const Address& address) {
    const Address network = networkOf(address);
    const auto inNetwork = _connectionsByNetwork.find(network);
    if (inNetwork != _connectionsByNetwork.end() && inNetwork->second >= _limits.maxConnectionsPerNetwork)
        return false;
    size_t& count = _connections[address];
    if (count >= _limits.maxConnectionsPerAddress)
        return false;
    ++count;
    ++_connectionsByNetwork[network];
    return true;
}

void RendezvousRegistry::releaseConnection(const Address& address) {
    // Without this test, releasing an address that holds no connection would still lower the count
    // its whole network shares.
    if (!_connections.contains(address))
        return;
    _decrement(_connections, address);
    _decrement(_connectionsByNetwork, networkOf(address));
}

// This count is separate from the one in admitConnection(). Each true must be matched by one
// releasePresence().
bool RendezvousRegistry::admitPresence(const Address& address) {
    size_t& count = _presenceConnections[address];
    if (count >= _limits.maxPresencePerAddress)
        return false;
    ++count;
    return true;
}

void RendezvousRegistry::releasePresence(const Address& address) { _decrement(_presenceConnections, address); }

RendezvousRegistry::PresenceOutcome RendezvousRegistry::registerPresence(const std::string& deviceId, uint64_t owner,
                                                                         const Address& from, TimePoint now) {
    PresenceOutcome outcome;
    auto [it, inserted] = _presence.try_emplace(deviceId);
    Presence& presence = it->second;
    if (!inserted) {
        // While the holder of an ID has been heard within the live window, another address cannot
        // take it over. The same address can at once, as when a host reconnects, and after the
        // window anyone can.
        if (presence.address != from && now - presence.heardAt < _limits.presenceLiveWindow)
            return outcome;
        // 0 means that nobody was displaced, so owner numbers must not be 0.
        outcome.displaced = presence.owner == owner ? 0 : presence.owner;
    }
    outcome.result = outcome.displaced != 0 ? PresenceOutcome::Result::replaced : PresenceOutcome::Result::registered;
    // The announcement rate belongs to the ID, not to the connection: re-registering does not
    // refill it.
    presence.owner = owner;
    presence.address = from;
    presence.heardAt = now;
    return outcome;
}

void RendezvousRegistry::presenceHeard(const std::string& deviceId, uint64_t owner, TimePoint now) {
    const auto it = _presence.find(deviceId);
    // A displaced connection may still be talking; its messages must not refresh the record of the
    // owner that replaced it.
    if (it != _presence.end() && it->second.owner == owner)
        it->second.heardAt = now;
}

void RendezvousRegistry::unregisterPresence(const std::string& deviceId, uint64_t owner) {
    const auto it = _presence.find(deviceId);
    // The owner test matters when a replaced connection closes late: without it, that would take
    // the new owner's record away.
    if (it != _presence.end() && it->second.owner == owner)
        _presence.erase(it);
}

// The bucket is charged before the ID is looked at, so known and unknown IDs cost the same. An ID
// counts as online as long as its record exists, however long ago it was heard.
std::string RendezvousRegistry::lookup(const std::string& deviceId, const Address& from, TimePoint now) {
    // Five seconds' worth at once: a home screen checks its whole history in one go.
    if (!_lookupRates[from].take(_limits.lookupsPerSecond, 5 * _limits.lookupsPerSecond, now))
        return "ERROR|too many requests";
    if (_presence.contains(deviceId))
        return "PEER|" + deviceId + "|online";
    return "NOT_FOUND|" + deviceId;
}

size_t RendezvousRegistry::sessionsCountedFor(const Address& address) const {
    const auto it = _sessionsByAddress.find(address);
    return it == _sessionsByAddress.end() ? 0 : it->second;
}

void RendezvousRegistry::_rememberAddress(Session& session, LaneRole role, const Address& address) {
    // Ordered from oldest to newest. UDP senders are compared with this list in their unwrapped
    // form, so addresses have to be stored that way too.
    auto& known = session.knownAddresses[static_cast<size_t>(role)];
    if (std::find(known.begin(), known.end(), address) != known.end())
        return;
    // A peer may come back from another address (a new network); the newest few count.
    constexpr size_t kKeptAddresses = 4;
    // With A, B, C and D known, a new E pushes out A. Seeing A again does not move it to the back.
    if (known.size() == kKeptAddresses)
        known.erase(known.begin());
    known.push_back(address);
}

// The flag makes this harmless to repeat: a refusal, the end of the last lane and the final
// removal may all call it for one session, yet the creator's count drops once.
void RendezvousRegistry::_releaseSessionCount(Session& session) {
    if (!session.counted)
        return;
    session.counted = false;
    _decrement(_sessionsByAddress, session.creator);
}

RendezvousRegistry::ConnectOutcome RendezvousRegistry::connect(const ConnectRequest& request, const Address& from,
                                                               TimePoint now) {
    const auto presence = _presence.find(request.targetId);
    if (presence == _presence.end()) {
        ConnectOutcome outcome;
        outcome.reply = "NOT_FOUND|" + request.targetId;
        return outcome;
    }
    // The bucket lives in the target's presence record, so all callers of one device share its
    // rate, whatever address they come from.
    auto outcome = _createSession(request, from, now, presence->second.incoming);
    // An empty session ID means the request was refused, and then there is nobody to notify.
    if (!outcome.sessionId.empty())
        outcome.presenceOwner = presence->second.owner;
    return outcome;
}

RendezvousRegistry::ConnectOutcome RendezvousRegistry::connectRemote(const ConnectRequest& request,
                                                                     const Address& from, TimePoint now) {
    // No local presence is checked, so the caller must already know that the target is reachable
    // elsewhere. The bucket is created on first use and goes away in expire() once it is full
    // again.
    return _createSession(request, from, now, _remoteIncoming[request.targetId]);
}

RendezvousRegistry::ConnectOutcome RendezvousRegistry::_createSession(const ConnectRequest& request,
                                                                      const Address& from, TimePoint now,
                                                                      RateBucket& incoming) {
    ConnectOutcome outcome;
    size_t& created = _sessionsByAddress[from];
    if (created >= _limits.maxSessionsPerAddress) {
        // The lookup above has just created this entry if the count is 0, so it is removed again;
        // a zero left behind would wrap around if it were ever decremented.
        if (created == 0)
            _sessionsByAddress.erase(from);
        outcome.reply = "ERROR|too many sessions";
        return outcome;
    }
    // Refused at once rather than left to expire: the viewer learns it now and may try again,
    // instead of waiting out the approval window for a request the host never saw.
    if (!incoming.take(_limits.incomingPerSecond, 2 * _limits.incomingPerSecond, now)) {
        if (created == 0)
            _sessionsByAddress.erase(from);
        outcome.reply = "ERROR|too many requests";
        return outcome;
    }

    Session session;
    do {
        // Drawn again on the unlikely collision, because emplace() below would silently keep the
        // existing session.
        session.id = randomHex(kSessionIdBytes);
    } while (_sessions.contains(session.id));
    session.controllerId = request.controllerId;
    session.targetId = request.targetId;
    session.secret = randomHex(kSecretBytes);
    session.creator = from;
    session.createdAt = now;
    // Known from the start, so the controller can register over UDP from this address without
    // opening a TCP lane first.
    _rememberAddress(session, LaneRole::controller, from);

    ++created;
    outcome.reply = "SESSION|" + session.id;
    // The secret goes into the host's line and not into the controller's reply. The host proves
    // itself with it in respond() and later uses it as its lane token.
    outcome.incoming = "INCOMING|" + session.id + "|" + session.controllerId + "|" + session.secret;
    outcome.sessionRef = sessionRef(session.id);
    outcome.sessionId = session.id;
    outcome.secret = session.secret;
    // Copied before the session is moved, so the key does not depend on the order in which
    // emplace() reads and moves its arguments.
    const std::string id = session.id;
    _sessions.emplace(id, std::move(session));
    return outcome;
}

// The exact opposite of the refusal test in registerPresence(), without changing anything. The two
// conditions have to be changed together.
bool RendezvousRegistry::presenceWouldBeTaken(const std::string& deviceId, const Address& from, TimePoint now) const {
    const auto it = _presence.find(deviceId);
    return it == _presence.end() || it->second.address == from || now - it->second.heardAt >= _limits.presenceLiveWindow;
}

// May run repeatedly for one session: the first call creates the record and starts its clocks,
// later ones merge newer facts into it.
void RendezvousRegistry::importSession(const SessionFacts& facts, TimePoint now) {
    auto [it, inserted] = _sessions.try_emplace(facts.id);
    Session& session = it->second;
    if (inserted) {
        session.id = facts.id;
        // The creator's count was not raised here for this session, so it must not be lowered when
        // the session ends.
        session.counted = false;
        session.createdAt = now;
        session.answeredAt = now;
        session.idleSince = now;
    }
    session.controllerId = facts.controllerId;
    session.targetId = facts.targetId;
    session.secret = facts.secret;
    // Any code other than 'a' and 'r' is taken as pending.
    const SessionState state = facts.state == 'a'   ? SessionState::accepted
                               : facts.state == 'r' ? SessionState::rejected
                                                    : SessionState::pending;
    // The clocks restart on a real change of state only; otherwise each repeated import would put
    // off the expiry.
    if (state != session.state) {
        session.state = state;
        session.answeredAt = now;
        if (session.lanes == 0)
            session.idleSince = now;
        if (state == SessionState::rejected)
            _releaseSessionCount(session);
    }
    session.relayToken = facts.relayToken;
    // Addresses are added to those already known, not put in their place, and the limit in
    // _rememberAddress() still applies.
    for (const auto& address : facts.hostAddresses)
        _rememberAddress(session, LaneRole::host, address);
    for (const auto& address : facts.controllerAddresses)
        _rememberAddress(session, LaneRole::controller, address);
}

std::vector<std::string> RendezvousRegistry::sessionsWithLanes() const {
    std::vector<std::string> ids;
    for (const auto& [id, session] : _sessions) {
        if (session.lanes > 0)
            ids.push_back(id);
    }
    return ids;
}

// Makes the same checks as the start of handleUdpRegistration() but changes nothing. A check
// altered in one place has to be altered in the other.
bool RendezvousRegistry::udpRegistrationValid(const UdpRegistration& registration, const UdpEndpoint& from) const {
    const RelayRequest& request = registration.lane;
    const auto it = _sessions.find(request.sessionId);
    if (it == _sessions.end() || !_credentialsMatch(it->second, request.role, request.deviceId, request.token))
        return false;
    const auto& known = it->second.knownAddresses[static_cast<size_t>(request.role)];
    return std::find(known.begin(), known.end(), plainAddress(from.address())) != known.end();
}

std::optional<RendezvousRegistry::UdpEndpoint> RendezvousRegistry::udpEndpoint(const std::string& sessionId,
                                                                              LaneRole role, TimePoint now) const {
    const auto it = _sessions.find(sessionId);
    if (it == _sessions.end())
        return std::nullopt;
    const UdpPeer& peer = it->second.udp[static_cast<size_t>(role)];
    if (!_fresh(peer, now))
        return std::nullopt;
    return peer.endpoint;
}

// Marks a waiting lane as paired when its partner does not come through offerLane(). The lane
// stays counted until releaseLane().
void RendezvousRegistry::claimWaitingLane(uint64_t laneId) {
    const auto it = _lanes.find(laneId);
    if (it == _lanes.end())
        return;
    Lane& lane = it->second;
    lane.paired = true;
    if (const auto session = _sessions.find(lane.sessionId); session != _sessions.end()) {
        session->second.everPaired = true;
        uint64_t& slot = session->second.waiting[static_cast<size_t>(lane.kind)][static_cast<size_t>(lane.role)];
        // The slot may already hold a newer lane, which has to stay available.
        if (slot == laneId)
            slot = 0;
    }
}

std::string RendezvousRegistry::wait(const WaitRequest& request, TimePoint now) {
    const auto it = _sessions.find(request.sessionId);
    // Only the controller that asked learns the answer; to anyone else the session does not exist.
    if (it == _sessions.end() || it->second.controllerId != request.controllerId)
        return "EXPIRED";
    const Session& session = it->second;
    switch (session.state) {
    case SessionState::pending:
        // Decided by age, so the answer is EXPIRED from the end of the window on, even if expire()
        // has not yet run.
        return now - session.createdAt >= _limits.approvalWindow ? "EXPIRED" : "WAITING";
    case SessionState::rejected:
        return "REJECTED";
    case SessionState::accepted:
        return "ACCEPTED|" + session.relayToken;
    }
    return "EXPIRED";
}

std::string RendezvousRegistry::respond(const RespondRequest& request, const Address& from, TimePoint now) {
    const auto it = _sessions.find(request.sessionId);
    // An unknown session, a wrong host and a wrong secret get the same reply, so the sender cannot
    // tell which part failed.
    if (it == _sessions.end() || it->second.targetId != request.hostId ||
        !constantTimeEquals(request.secret, it->second.secret))
        return "ERROR|invalid";
    Session& session = it->second;
    if (session.state == SessionState::pending && now - session.createdAt >= _limits.approvalWindow)
        return "ERROR|expired";
    const SessionState wanted = request.accept ? SessionState::accepted : SessionState::rejected;
    // A host that repeats its answer after losing the reply gets OK, and the relay token stays the
    // same. The opposite answer is refused.
    if (session.state != SessionState::pending)
        return session.state == wanted ? "OK" : "ERROR|already answered";
    session.state = wanted;
    session.answeredAt = now;
    // Starts the wait for a first lane; expire() measures from here while none is open.
    session.idleSince = now;
    if (request.accept) {
        session.relayToken = randomHex(kSecretBytes);
        // The host's main window answers from the machine that runs its session.
        _rememberAddress(session, LaneRole::host, from);
    } else
        _releaseSessionCount(session);  // it stays readable by WAIT, but it is over
    return "OK";
}

bool RendezvousRegistry::_credentialsMatch(const Session& session, LaneRole role, std::string_view deviceId,
                                           std::string_view token) const {
    // Tested first because the relay token does not exist until the session is accepted. The host
    // then shows the session secret and the controller the relay token, so neither credential
    // works for the other role.
    if (session.state != SessionState::accepted)
        return false;
    if (role == LaneRole::host)
        return deviceId == session.targetId && constantTimeEquals(token, session.secret);
    return deviceId == session.controllerId && constantTimeEquals(token, session.relayToken);
}

RendezvousRegistry::LaneOffer RendezvousRegistry::offerLane(const RelayRequest& request, const Address& from,
                                                            uint64_t laneId, TimePoint now) {
    LaneOffer offer;
    const auto it = _sessions.find(request.sessionId);
    if (it == _sessions.end()) {
        offer.refusal = "DENIED|unknown session";
        return offer;
    }
    Session& session = it->second;
    if (session.state != SessionState::accepted) {
        offer.refusal = "DENIED|not accepted";
        return offer;
    }
    if (!_credentialsMatch(session, request.role, request.deviceId, request.token)) {
        offer.refusal = "DENIED|invalid credentials";
        return offer;
    }
    const auto kind = static_cast<size_t>(request.kind);
    const auto role = static_cast<size_t>(request.role);
    uint64_t& mine = session.waiting[kind][role];
    // The roles are numbered 0 and 1, so 1 - role is the opposite side. A slot value of 0 means
    // that no lane waits, so lane numbers must not be 0.
    uint64_t& theirs = session.waiting[kind][1 - role];

    // A newer lane of the same slot replaces the older one (a peer that retried); the older
    // one is released before the per-address count is checked, so a retry never hits the limit.
    if (mine != 0) {
        // This can be set even if the offer is refused further down. The older lane is off the
        // books by then, so the caller has to look at it in either case.
        offer.displacedLane = mine;
        releaseLane(mine, now);
    }
    // Taken only after releaseLane(), which may erase this very entry and would leave an earlier
    // reference dangling.
    size_t& open = _lanesByAddress[from];
    if (open >= _limits.maxRelaysPerAddress) {
        if (open == 0)
            _lanesByAddress.erase(from);
        offer.refusal = "DENIED|too many relays";
        return offer;
    }
    ++open;
    ++session.lanes;
    _rememberAddress(session, request.role, from);
    Lane lane{session.id, request.kind, request.role, from, false};
    if (theirs != 0) {
        session.everPaired = true;
        offer.result = LaneOffer::Result::paired;
        offer.peerLane = theirs;
        // A waiting slot names a lane still in _lanes, because releaseLane() clears the slot
        // before erasing the lane. at() would throw if that were broken.
        _lanes.at(theirs).paired = true;
        lane.paired = true;
        theirs = 0;
    } else {
        offer.result = LaneOffer::Result::waiting;
        // Only an unpaired lane enters the slot. If it stayed there after pairing, a third lane
        // could be joined to it.
        mine = laneId;
    }
    _lanes.emplace(laneId, std::move(lane));
    return offer;
}

// An unknown number is ignored, so a lane displaced in offerLane() can be released again when its
// connection closes.
void RendezvousRegistry::releaseLane(uint64_t laneId, TimePoint now) {
    const auto it = _lanes.find(laneId);
    if (it == _lanes.end())
        return;
    const Lane& lane = it->second;
    _decrement(_lanesByAddress, lane.address);
    if (const auto session = _sessions.find(lane.sessionId); session != _sessions.end()) {
        uint64_t& slot = session->second.waiting[static_cast<size_t>(lane.kind)][static_cast<size_t>(lane.role)];
        if (slot == laneId)
            slot = 0;
        if (--session->second.lanes == 0) {
            session->second.idleSince = now;
            // The session ran and has ended: its creator may start another at once. Its record
            // stays a while for peers that reopen a lane.
            if (session->second.everPaired)
                _releaseSessionCount(session->second);
        }
    }
    // Erased last, because `lane` refers into this entry.
    _lanes.erase(it);
}

void RendezvousRegistry::_dropUdpEndpoint(const UdpEndpoint& endpoint) {
    const auto it = _udpOwners.find(endpoint);
    if (it == _udpOwners.end())
        return;
    // Uses the address stored when the endpoint was counted, so the same counter goes down that
    // went up. The session's own copy of the endpoint is left to the caller to clear.
    _decrement(_udpEndpointsByAddress, it->second.countedFor);
    _udpOwners.erase(it);
}

bool RendezvousRegistry::_fresh(const UdpPeer& peer, TimePoint now) const {
    return peer.endpoint && now - peer.heardAt <= _limits.udpPeerTimeout;
}

// A registration that fails a check gets no answer at all. One that passes binds the sender's
// endpoint to its role, then leads to CANDIDATE lines for PUNCH or, once both sides ask, to
// RELAY_READY.
void RendezvousRegistry::handleUdpRegistration(const UdpRegistration& registration, const UdpEndpoint& from,
                                               TimePoint now, std::vector<Datagram>& out) {
    const RelayRequest& request = registration.lane;
    const auto it = _sessions.find(request.sessionId);
    if (it == _sessions.end() || !_credentialsMatch(it->second, request.role, request.deviceId, request.token))
        return;
    Session& session = it->second;
    const auto role = static_cast<size_t>(request.role);
    UdpPeer& peer = session.udp[role];
    UdpPeer& other = session.udp[1 - role];
    const auto& known = session.knownAddresses[role];
    // The sender's IP address must already be known for this role, from TCP or an import. The port
    // is not compared, since a NAT may pick any.
    if (std::find(known.begin(), known.end(), plainAddress(from.address())) == known.end())
        return;

    // Also true while the peer has no endpoint yet. A repeat from the same endpoint skips this
    // block and merely refreshes the time.
    if (peer.endpoint != from) {
        // A peer behind a NAT may show up from a new port; the newest registration counts.
        const auto owner = _udpOwners.find(from);
        if (owner != _udpOwners.end()) {
            // The endpoint moves to this session: the old session forgets it.
            if (const auto previous = _sessions.find(owner->second.sessionId); previous != _sessions.end())
                previous->second.udp[static_cast<size_t>(owner->second.role)].endpoint.reset();
            _dropUdpEndpoint(from);
        }
        // The peer's previous endpoint is replaced, so it makes room before the count is checked.
        if (peer.endpoint) {
            _dropUdpEndpoint(*peer.endpoint);
            peer.endpoint.reset();
        }
        // Charged to the session's creator, not to the sender, so both sides of a session use up
        // the same allowance.
        size_t& counted = _udpEndpointsByAddress[session.creator];
        if (counted >= _limits.maxUdpEndpointsPerAddress) {
            if (counted == 0)
                _udpEndpointsByAddress.erase(session.creator);
            return;
        }
        ++counted;
        _udpOwners[from] = UdpOwner{session.id, request.role, session.creator};
        peer.endpoint = from;
    }
    peer.heardAt = now;

    if (!registration.relay) {
        if (!_fresh(other, now))
            return;
        // Both sides hear of each other on every PUNCH, so a lost CANDIDATE is made up for by
        // the next registration round.
        const UdpEndpoint& mine = *peer.endpoint;
        const UdpEndpoint& theirs = *other.endpoint;
        out.push_back({mine, "CANDIDATE|" + session.id + "|" + addressText(theirs.address()) + "|" +
                                 std::to_string(theirs.port())});
        out.push_back({theirs, "CANDIDATE|" + session.id + "|" + addressText(mine.address()) + "|" +
                                   std::to_string(mine.port())});
        return;
    }

    // Stays set once given; a later PUNCH does not withdraw it.
    peer.wantsRelay = true;
    if (!other.wantsRelay || !_fresh(other, now))
        return;
    // Set once, at the first RELAY that finds both sides willing. With a grace of 3 s and both
    // willing at 10 s, a RELAY at 12 s gets no answer and one at 13 s does.
    if (!session.bothWantRelaySince)
        session.bothWantRelaySince = now;
    // The grace period lets probes between the peers win first where a direct path exists.
    if (now - *session.bothWantRelaySince < _limits.udpRelayGrace)
        return;
    // Repeated for each later RELAY, so a lost reply is made up for. The other side is told
    // unasked just once, below.
    out.push_back({*peer.endpoint, "RELAY_READY|" + session.id});
    if (!session.relayOffered) {
        // Both sides switch together: the other side would otherwise drop relayed media until
        // its own next registration round.
        session.relayOffered = true;
        // The bucket starts with one full second of bytes. It is set up here because mediaTarget()
        // does not use it before the relay is offered.
        session.rateTokens = static_cast<double>(_limits.udpSessionRateLimit);
        session.rateRefilledAt = now;
        out.push_back({*other.endpoint, "RELAY_READY|" + session.id});
    }
}

// Finds the receiver for a media packet by the sender's endpoint alone, which an earlier
// registration must have bound to a session. An empty result means that the packet is dropped.
std::optional<RendezvousRegistry::UdpEndpoint> RendezvousRegistry::mediaTarget(const UdpEndpoint& from, size_t bytes,
                                                                              TimePoint now) {
    const auto owner = _udpOwners.find(from);
    if (owner == _udpOwners.end())
        return std::nullopt;
    const auto it = _sessions.find(owner->second.sessionId);
    if (it == _sessions.end())
        return std::nullopt;
    Session& session = it->second;
    // Media counts as a sign of life, even if this packet is not forwarded, so a sending peer
    // stays fresh between registrations.
    session.udp[static_cast<size_t>(owner->second.role)].heardAt = now;
    const UdpPeer& other = session.udp[1 - static_cast<size_t>(owner->second.role)];
    // An endpoint that has gone quiet may no longer be the peer's (its NAT mapping can pass to
    // someone else): nothing is sent there until it speaks again.
    if (!session.relayOffered || !_fresh(other, now))
        return std::nullopt;
    // Token bucket holding at most one second's worth of bytes.
    const double rate = static_cast<double>(_limits.udpSessionRateLimit);
    const double elapsed = std::chrono::duration<double>(now - session.rateRefilledAt).count();
    // At 1,000,000 bytes per second, an empty bucket holds 10,000 bytes after 10 ms, enough for
    // eight packets of 1,200. Both directions draw on the same bucket.
    session.rateTokens = std::min(rate, session.rateTokens + elapsed * rate);
    session.rateRefilledAt = now;
    if (session.rateTokens < static_cast<double>(bytes))
        return std::nullopt;
    session.rateTokens -= static_cast<double>(bytes);
    return other.endpoint;
}

// Gives back the creator's count and the UDP endpoints first, since the maps holding them would
// otherwise keep entries for a session that is gone.
void RendezvousRegistry::_removeSession(std::unordered_map<std::string, Session>::iterator it) {
    Session& session = it->second;
    _releaseSessionCount(session);
    for (UdpPeer& peer : session.udp) {
        if (peer.endpoint)
            _dropUdpEndpoint(*peer.endpoint);
    }
    _sessions.erase(it);
}

std::vector<std::string> RendezvousRegistry::expire(TimePoint now) {
    std::erase_if(_lookupRates, [&](const auto& entry) {
        return entry.second.full(_limits.lookupsPerSecond, 5 * _limits.lookupsPerSecond, now);
    });
    std::erase_if(_remoteIncoming, [&](const auto& entry) {
        return entry.second.full(_limits.incomingPerSecond, 2 * _limits.incomingPerSecond, now);
    });
    std::vector<std::string> removed;
    for (auto it = _sessions.begin(); it != _sessions.end();) {
        const Session& session = it->second;
        bool over = false;
        switch (session.state) {
        case SessionState::pending:
            over = now - session.createdAt >= _limits.approvalWindow;
            break;
        case SessionState::rejected:
            // The refusal stays readable by WAIT for one more window.
            over = now - session.answeredAt >= _limits.approvalWindow;
            break;
        case SessionState::accepted:
            // Any open lane keeps the session. UDP traffic does not count here, so without lanes
            // the session ends once the wait is over.
            over = session.lanes == 0 && now - session.idleSince >= _limits.unpairedLaneWait;
            break;
        }
        if (over) {
            // The shortened name is returned, which suits the log but cannot be used to find the
            // session.
            removed.push_back(sessionRef(session.id));
            // Taken before the removal, which invalidates `it`; erasing from an unordered_map
            // leaves the other iterators valid.
            auto next = std::next(it);
            _removeSession(it);
            it = next;
        } else {
            ++it;
        }
    }
    return removed;
}

}  // namespace ostrel::server
