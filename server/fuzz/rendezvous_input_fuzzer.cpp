// What a hostile client can send the rendezvous server, fed to its pure parts: the line reader,
// the request and datagram parsers and the registry's state machine. The first byte picks a mode:
//   even: a TCP byte stream, cut into reads of varying size and read line by line; each line is
//         a request applied to the registry;
//   odd:  UDP datagrams separated by line feeds, each from one of a few endpoints.
// To reach the states behind the credentials, "$S", "$K" and "$T" in the input stand for the
// session ID, the host's secret and the viewer's relay token of a session made in advance from
// the first two addresses (so that UDP from there is taken).
#include "rendezvous_line.h"
#include "rendezvous_registry.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

using namespace ostrel::server;

namespace {

void require(bool condition) {
    if (!condition)
        std::abort();
}

constexpr char kHostId[] = "222222222";
constexpr char kViewerId[] = "111111111";

struct Fixture {
    RendezvousRegistry registry{limits()};
    RendezvousRegistry::TimePoint now = RendezvousRegistry::Clock::now();
    std::string id, secret, token;

    static ServerLimits limits() {
        ServerLimits l;
        l.maxSessionsPerAddress = 4;
        l.maxRelaysPerAddress = 4;
        l.maxUdpEndpointsPerAddress = 3;
        l.approvalWindow = std::chrono::milliseconds(2000);
        l.unpairedLaneWait = std::chrono::milliseconds(1000);
        l.udpRelayGrace = std::chrono::milliseconds(100);
        l.udpPeerTimeout = std::chrono::milliseconds(500);
        l.presenceLiveWindow = std::chrono::milliseconds(300);
        l.incomingPerSecond = 3;
        l.lookupsPerSecond = 5;
        l.maxConnectionsPerAddress = 3;
        l.maxConnectionsPerNetwork = 4;
        l.maxPresencePerAddress = 2;
        return l;
    }

    Fixture() {
        registry.registerPresence(kHostId, 1, asio::ip::make_address("10.0.0.1"), now);
        const auto outcome = registry.connect({kViewerId, kHostId}, asio::ip::make_address("10.0.0.2"), now);
        const auto incoming = splitFields(outcome.incoming);
        id = std::string(incoming[1]);
        secret = std::string(incoming[3]);
        require(registry.respond({true, id, kHostId, secret}, asio::ip::make_address("10.0.0.1"), now) == "OK");
        token = std::string(splitFields(registry.wait({id, kViewerId}, now))[1]);
        require(registry.offerLane({id, LaneRole::host, kHostId, secret, LaneKind::media},
                                   asio::ip::make_address("10.0.0.1"), 1, now)
                    .result == RendezvousRegistry::LaneOffer::Result::waiting);
        require(registry.offerLane({id, LaneRole::controller, kViewerId, token, LaneKind::media},
                                   asio::ip::make_address("10.0.0.2"), 2, now)
                    .result == RendezvousRegistry::LaneOffer::Result::paired);
    }

    std::string substitute(std::string_view text) const {
        std::string out;
        for (size_t i = 0; i < text.size(); ++i) {
            if (text[i] == '$' && i + 1 < text.size()) {
                const char which = text[i + 1];
                if (which == 'S' || which == 'K' || which == 'T') {
                    out += which == 'S' ? id : which == 'K' ? secret : token;
                    ++i;
                    continue;
                }
            }
            out.push_back(text[i]);
        }
        return out;
    }

    // A reply never hands out the host's secret (only the presence connection carries it),
    // unless the request itself held it and the reply echoes a field, and is always one line.
    void checkReply(const std::string& reply, const std::string& request) const {
        require(reply.find(secret) == std::string::npos || request.find(secret) != std::string::npos);
        require(!reply.empty() && reply.find('\n') == std::string::npos);
    }
};

void applyRequest(Fixture& f, const std::string& line, uint64_t laneId, const asio::ip::address& from) {
    const Request request = parseRequest(line);
    if (const auto* lookup = std::get_if<LookupRequest>(&request)) {
        f.checkReply(f.registry.lookup(lookup->deviceId, from, f.now), line);
    } else if (const auto* connect = std::get_if<ConnectRequest>(&request)) {
        const auto outcome = f.registry.connect(*connect, from, f.now);
        f.checkReply(outcome.reply, line);
        require(outcome.incoming.find('\n') == std::string::npos);
    } else if (const auto* wait = std::get_if<WaitRequest>(&request)) {
        f.checkReply(f.registry.wait(*wait, f.now), line);
    } else if (const auto* respond = std::get_if<RespondRequest>(&request)) {
        const std::string reply = f.registry.respond(*respond, from, f.now);
        require(reply == "OK" || reply == "ERROR|invalid" || reply == "ERROR|expired" ||
                reply == "ERROR|already answered");
    } else if (const auto* relay = std::get_if<RelayRequest>(&request)) {
        const auto offer = f.registry.offerLane(*relay, from, laneId, f.now);
        if (offer.result == RendezvousRegistry::LaneOffer::Result::refused)
            f.checkReply(offer.refusal, line);
        // Some lanes end at once, others stay until the input ends.
        if (laneId % 3 == 0)
            f.registry.releaseLane(laneId, f.now);
    } else if (const auto* presence = std::get_if<PresenceRequest>(&request)) {
        // As the server does: the connection moves from one count to the other.
        if (f.registry.admitConnection(from)) {
            if (f.registry.admitPresence(from)) {
                f.registry.releaseConnection(from);
                const auto outcome = f.registry.registerPresence(presence->deviceId, laneId, from, f.now);
                require(outcome.displaced != laneId);
                f.registry.presenceHeard(presence->deviceId, laneId, f.now);
                if (laneId % 2 == 0)
                    f.registry.unregisterPresence(presence->deviceId, laneId);
                if (laneId % 4 == 0)
                    f.registry.releasePresence(from);
            } else {
                f.registry.releaseConnection(from);
            }
        }
    } else {
        f.checkReply(std::get<BadRequest>(request).reply, line);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2)
        return 0;
    Fixture f;
    const std::string input = f.substitute(std::string_view(reinterpret_cast<const char*>(data + 1), size - 1));
    const asio::ip::address addresses[] = {asio::ip::make_address("10.0.0.1"), asio::ip::make_address("10.0.0.2"),
                                           asio::ip::make_address("::ffff:10.0.0.3")};

    if (data[0] % 2 == 0) {
        LineReader reader(16 + data[0]);
        std::string line;
        uint64_t laneId = 100;
        for (size_t offset = 0; offset < input.size();) {
            // Read sizes come from the input itself, so every cut is reachable.
            const size_t want = 1 + static_cast<uint8_t>(input[offset]) % 64;
            auto space = reader.freeSpace();
            const size_t n = std::min({want, space.size(), input.size() - offset});
            std::copy_n(input.data() + offset, n, space.data());
            reader.commit(n);
            offset += n;
            for (;;) {
                const auto status = reader.next(line);
                if (status == LineReader::Status::needMore)
                    break;
                if (status == LineReader::Status::tooLong)
                    return 0;  // the server closes the connection here
                require(line.size() < 16u + data[0]);
                ++laneId;
                f.now += std::chrono::milliseconds(line.empty() ? 0 : static_cast<uint8_t>(line[0]));
                applyRequest(f, line, laneId, addresses[laneId % 3]);
                f.registry.expire(f.now);
            }
        }
        return 0;
    }

    std::vector<RendezvousRegistry::Datagram> out;
    size_t start = 0;
    for (unsigned round = 0; start <= input.size(); ++round) {
        const size_t end = std::min(input.find('\n', start), input.size());
        const std::string_view datagram(input.data() + start, end - start);
        start = end + 1;
        const asio::ip::udp::endpoint from(addresses[round % 3], static_cast<uint16_t>(4000 + round % 5));
        f.now += std::chrono::milliseconds(40);
        if (!datagram.empty() && datagram[0] == 1) {
            if (const auto target = f.registry.mediaTarget(from, datagram.size(), f.now))
                require(*target != from);
            continue;
        }
        const auto parsed = parseUdpRegistration(datagram);
        if (const auto* registration = std::get_if<UdpRegistration>(&parsed)) {
            out.clear();
            f.registry.handleUdpRegistration(*registration, from, f.now, out);
            for (const auto& answer : out)
                require(answer.payload.find(f.secret) == std::string::npos &&
                        answer.payload.find(f.token) == std::string::npos);
        }
        if (round % 7 == 6)
            f.registry.expire(f.now);
    }
    return 0;
}
