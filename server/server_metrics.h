#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

namespace ostrel::server {

// What the server counts as it runs, for the metrics endpoint. Event thread only.
struct ServerCounters {
    ServerCounters();  // every known reason starts at zero, so that its series exists from the start
    uint64_t relayBytes = 0;    // bytes forwarded between paired TCP relay lanes, both directions
    uint64_t udpDatagrams = 0;  // datagrams received on the UDP port, whatever became of them
    // Requests and connections turned away, by reason (a short snake_case word).
    std::map<std::string, uint64_t, std::less<>> refusals;

    void refuse(std::string_view reason);
};

struct MetricsSnapshot {
    size_t presenceOnline = 0;
    size_t sessionsActive = 0;
    size_t relayPairsActive = 0;
    const ServerCounters* counters = nullptr;
    // Further counters, for example those of cluster mode: name (without labels), help, value.
    struct Counter {
        std::string name;
        std::string help;
        uint64_t value = 0;
    };
    std::vector<Counter> extraCounters;
};

// The snapshot in Prometheus' text exposition format (version 0.0.4).
std::string renderMetrics(const MetricsSnapshot& snapshot);

// Plain HTTP on its own port: GET /metrics answers the text of `render`, anything else 404 or
// 405. One request per connection. Meant for a scraper on a trusted network, yet bounded all the
// same: a few connections at a time, a small request, a few seconds to send it.
class MetricsEndpoint {
public:
    using Render = std::function<std::string()>;

    MetricsEndpoint(asio::io_context& io, Render render);
    // Throws std::system_error when it cannot listen.
    void listen(const std::string& address, uint16_t port);
    void start();
    void stop();
    asio::ip::tcp::endpoint localEndpoint() const { return _acceptor.local_endpoint(); }

private:
    asio::awaitable<void> _acceptLoop();
    asio::awaitable<void> _serve(asio::ip::tcp::socket socket);

    asio::io_context& _io;
    Render _render;
    asio::ip::tcp::acceptor _acceptor;
    size_t _open = 0;
    bool _stopped = false;
};

}  // namespace ostrel::server
