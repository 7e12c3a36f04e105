#include "server_metrics.h"

#include <chrono>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

namespace ostrel::server {
namespace {

using asio::awaitable;
using asio::redirect_error;
using asio::use_awaitable;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

constexpr size_t kMaxOpen = 8;
constexpr size_t kMaxRequest = 4096;
constexpr auto kRequestTime = std::chrono::seconds(5);

void family(std::string& out, std::string_view name, std::string_view type, std::string_view help) {
    out.append("# HELP ").append(name).append(" ").append(help).append("\n");
    out.append("# TYPE ").append(name).append(" ").append(type).append("\n");
}

void sample(std::string& out, std::string_view name, uint64_t value) {
    out.append(name).append(" ").append(std::to_string(value)).append("\n");
}

// Label values are the server's own words, but escape them as the format asks all the same.
std::string labelValue(std::string_view text) {
    std::string escaped;
    for (const char c : text) {
        if (c == '\\' || c == '"')
            escaped.push_back('\\');
        if (c == '\n') {
            escaped.append("\\n");
            continue;
        }
        escaped.push_back(c);
    }
    return escaped;
}

std::string response(std::string_view status, std::string_view contentType, std::string_view body) {
    std::string text = "HTTP/1.1 ";
    text.append(status).append("\r\nContent-Type: ").append(contentType);
    text.append("\r\nContent-Length: ").append(std::to_string(body.size()));
    text.append("\r\nConnection: close\r\n\r\n").append(body);
    return text;
}

}  // namespace

ServerCounters::ServerCounters() {
    for (const char* reason : {"too_many_connections", "too_many_pending", "timeout", "line_too_long",
                               "unsupported_version", "bad_request", "lookup_rate", "incoming_rate",
                               "sessions_per_address", "presence_per_address", "presence_live_elsewhere",
                               "lane_refused", "redis_unavailable"})
        refusals.emplace(reason, 0);
}

void ServerCounters::refuse(std::string_view reason) {
    const auto it = refusals.find(reason);
    if (it != refusals.end())
        ++it->second;
    else
        refusals.emplace(std::string(reason), 1);
}

std::string renderMetrics(const MetricsSnapshot& snapshot) {
    std::string out;
    family(out, "ostreldesk_presence_online", "gauge", "Devices registered and reachable on this server.");
    sample(out, "ostreldesk_presence_online", snapshot.presenceOnline);
    family(out, "ostreldesk_sessions_active", "gauge", "Session requests pending, accepted or awaiting their lanes.");
    sample(out, "ostreldesk_sessions_active", snapshot.sessionsActive);
    family(out, "ostreldesk_relay_pairs_active", "gauge", "Paired relay lanes forwarding now.");
    sample(out, "ostreldesk_relay_pairs_active", snapshot.relayPairsActive);
    const ServerCounters empty;
    const ServerCounters& counters = snapshot.counters ? *snapshot.counters : empty;
    family(out, "ostreldesk_relay_bytes_total", "counter", "Bytes forwarded between paired relay lanes.");
    sample(out, "ostreldesk_relay_bytes_total", counters.relayBytes);
    family(out, "ostreldesk_refusals_total", "counter", "Connections and requests turned away, by reason.");
    for (const auto& [reason, count] : counters.refusals) {
        out.append("ostreldesk_refusals_total{reason=\"").append(labelValue(reason)).append("\"} ");
        out.append(std::to_string(count)).append("\n");
    }
    family(out, "ostreldesk_udp_datagrams_total", "counter", "Datagrams received on the UDP port.");
    sample(out, "ostreldesk_udp_datagrams_total", counters.udpDatagrams);
    for (const auto& extra : snapshot.extraCounters) {
        family(out, extra.name, "counter", extra.help);
        sample(out, extra.name, extra.value);
    }
    return out;
}

MetricsEndpoint::MetricsEndpoint(asio::io_context& io, Render render)
    : _io(io), _render(std::move(render)), _acceptor(io) {}

void MetricsEndpoint::listen(const std::string& address, uint16_t port) {
    const tcp::endpoint endpoint(asio::ip::make_address(address), port);
    _acceptor.open(endpoint.protocol());
    _acceptor.set_option(tcp::acceptor::reuse_address(true));
    _acceptor.bind(endpoint);
    _acceptor.listen(16);
}

void MetricsEndpoint::start() { asio::co_spawn(_io, _acceptLoop(), asio::detached); }

void MetricsEndpoint::stop() {
    _stopped = true;
    std::error_code ignored;
    _acceptor.close(ignored);
}

awaitable<void> MetricsEndpoint::_acceptLoop() {
    asio::steady_timer backoff(_io);
    while (!_stopped) {
        std::error_code ec;
        tcp::socket socket = co_await _acceptor.async_accept(redirect_error(use_awaitable, ec));
        if (ec) {
            if (ec == asio::error::operation_aborted || _stopped)
                co_return;
            backoff.expires_after(std::chrono::milliseconds(100));
            co_await backoff.async_wait(redirect_error(use_awaitable, ec));
            continue;
        }
        if (_open >= kMaxOpen) {
            socket.close(ec);
            continue;
        }
        asio::co_spawn(_io, _serve(std::move(socket)), asio::detached);
    }
}

awaitable<void> MetricsEndpoint::_serve(tcp::socket socket) {
    ++_open;
    std::string request;
    char chunk[1024];
    asio::steady_timer deadline(_io);
    deadline.expires_after(kRequestTime);
    bool complete = false;
    while (!complete && request.size() < kMaxRequest) {
        std::error_code readEc;
        std::error_code timerEc;
        // Named before the co_await: GCC 12 mishandles objects with destructors made in its operand.
        auto read = socket.async_read_some(asio::buffer(chunk), redirect_error(use_awaitable, readEc));
        auto expiry = deadline.async_wait(redirect_error(use_awaitable, timerEc));
        auto outcome = co_await (std::move(read) || std::move(expiry));
        if (outcome.index() == 1 || readEc)
            break;
        request.append(chunk, std::get<0>(outcome));
        complete = request.find("\r\n\r\n") != std::string::npos || request.find("\n\n") != std::string::npos;
    }
    if (complete) {
        const std::string_view line = std::string_view(request).substr(0, request.find_first_of("\r\n"));
        std::string reply;
        const bool isGet = line.starts_with("GET ");
        const std::string_view target = isGet ? line.substr(4, line.find(' ', 4) - 4) : std::string_view();
        if (!isGet)
            reply = response("405 Method Not Allowed", "text/plain; charset=utf-8", "only GET\n");
        else if (target == "/metrics" || target.starts_with("/metrics?"))
            reply = response("200 OK", "text/plain; version=0.0.4; charset=utf-8", _render());
        else
            reply = response("404 Not Found", "text/plain; charset=utf-8", "see /metrics\n");
        std::error_code ec;
        co_await asio::async_write(socket, asio::buffer(reply), redirect_error(use_awaitable, ec));
    }
    std::error_code ignored;
    socket.shutdown(tcp::socket::shutdown_both, ignored);
    socket.close(ignored);
    --_open;
}

}  // namespace ostrel::server
