#pragma once

// The per-connection state of RendezvousServer, shared by its standalone and cluster parts.

#include <deque>
#include <list>
#include <memory>
#include <string>

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>

#include "rendezvous_line.h"
#include "rendezvous_registry.h"
#include "rendezvous_server.h"

namespace ostrel::server {

using asio::ip::tcp;

// Large enough that one read/write pair moves a whole burst of video; a relay with small
// buffers spends its time in system calls. Allocated once per direction of a paired lane.
inline constexpr size_t kRelayChunk = 128 * 1024;

// Probes start after `idle` of silence and go out every third of that; three unanswered ones
// end the connection, so a peer that vanished without a word is noticed after about twice
// `idle`. A relay lane or presence connection would otherwise hold its descriptors forever.
inline void enableKeepAlive(tcp::socket& socket, Millis idle) {
    const int fd = socket.native_handle();
    const int on = 1;
    const int idleSeconds = std::max<int>(1, static_cast<int>(idle.count() / 1000));
    const int interval = std::max(1, idleSeconds / 3);
    const int probes = 3;
    // Best effort: a socket that refuses keeps working without.
    setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idleSeconds, sizeof idleSeconds);
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof probes);
}


struct RendezvousServer::Connection {
    Connection(tcp::socket s, asio::ip::address a, uint64_t i, size_t maxLine)
        : socket(std::move(s)), timer(socket.get_executor()), reader(maxLine), address(a), network(networkOf(a)),
          id(i) {}

    tcp::socket socket;
    asio::steady_timer timer;
    LineReader reader;
    asio::ip::address address;
    asio::ip::address network;
    uint64_t id;
    bool pending = false;  // between accept and the request line
    std::list<Connection*>::iterator pendingEntry;
    bool presence = false;  // counted as a presence connection, not as a connection
    // Presence connections only: lines waiting to be written, in order.
    std::deque<std::string> outbox;
    bool writing = false;
    bool displaced = false;
};

struct RendezvousServer::RelayPair {
    explicit RelayPair(asio::any_io_executor executor) : linger(executor) {}
    asio::steady_timer linger;
    std::shared_ptr<Connection> sides[2];
    int ended = 0;
    bool closed = false;
};

struct RendezvousServer::LaneState {
    // Which slot the lane waits in; a partner arriving at another node names it.
    std::string sessionId;
    LaneKind kind = LaneKind::media;
    LaneState(std::shared_ptr<Connection> c, uint64_t i)
        : connection(std::move(c)), wake(connection->socket.get_executor()), id(i) {}
    std::shared_ptr<Connection> connection;
    asio::steady_timer wake;  // waiting: the partner's arrival, a newer lane or the deadline
    uint64_t id;
    std::shared_ptr<LaneState> peer;
    std::shared_ptr<RelayPair> pair;
    bool paired = false;
    bool readySent = false;  // the partner has written READY to both sides
    bool displaced = false;
    std::string ref;  // for log lines
};

// A pipe for moving relay bytes between two sockets with splice(); closed with its owner.
struct RendezvousServer::Pipe {
    int read = -1;
    int write = -1;
    bool open() {
        int ends[2];
        if (pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0)
            return false;
        read = ends[0];
        write = ends[1];
        // One chunk in flight at a time; a larger pipe lets one splice move a whole chunk.
        fcntl(write, F_SETPIPE_SZ, static_cast<int>(kRelayChunk));
        return true;
    }
    ~Pipe() {
        if (read >= 0)
            ::close(read);
        if (write >= 0)
            ::close(write);
    }
};

struct RendezvousServer::LineResult {
    enum class Status { line, timeout, tooLong, closed } status = Status::closed;
    std::string text;
};

}  // namespace ostrel::server
