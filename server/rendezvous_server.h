#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <unordered_map>

#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>
#include <asio/steady_timer.hpp>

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
};

}  // namespace ostrel::server
