/*
 * Talks to a server over one blocking IPv4 socket and cuts the byte stream into lines or
 * fixed-size blocks. Received bytes go through _fill into _buffered; the readers take their part
 * from the front and leave the rest for the next read, so line and block reads can be mixed.
 * _ended records that the stream is over, which tells an end apart from a time-out. The free
 * functions build the HELLO exchange on top of this.
 */
#include "support/server/loopback_client.h"

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace ostrel::test {

LoopbackClient::LoopbackClient(const std::string& host, uint16_t port) {
    _fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (_fd < 0)
        throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    inet_pton(AF_INET, host.c_str(), &address.sin_addr);
    if (connect(_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        // ::close may overwrite errno, so the connect error is kept first.
        const int error = errno;
        ::close(_fd);
        throw std::runtime_error(std::string("connect: ") + std::strerror(error));
    }
    // With Nagle's delay off, short request lines go out at once.
    int one = 1;
    setsockopt(_fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

LoopbackClient::~LoopbackClient() { close(); }

LoopbackClient::LoopbackClient(LoopbackClient&& other) noexcept
    : _fd(other._fd), _buffered(std::move(other._buffered)), _ended(other._ended) {
    // The source must give up the descriptor, or its destructor would close the socket now owned
    // here.
    other._fd = -1;
}

void LoopbackClient::close() {
    if (_fd >= 0) {
        ::close(_fd);
        // Makes a second close, such as the destructor's, a no-op instead of closing a reused
        // descriptor number.
        _fd = -1;
    }
}

void LoopbackClient::send(std::string_view bytes) {
    while (!bytes.empty()) {
        // The kernel may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a closed
        // peer into an error instead of a SIGPIPE that would end the test process.
        const ssize_t n = ::send(_fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            throw std::runtime_error(std::string("send: ") + std::strerror(errno));
        bytes.remove_prefix(static_cast<size_t>(n));
    }
}

// Appends at most one chunk and returns true when it did. After false, _ended tells whether the
// stream is over or the wait gave nothing.
bool LoopbackClient::_fill(std::chrono::steady_clock::time_point deadline) {
    if (_ended)
        return false;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd entry{_fd, POLLIN, 0};
        // A passed deadline becomes 0, because poll takes a negative time-out as endless. Bytes
        // that already arrived are still collected.
        const int ready = poll(&entry, 1, left.count() > 0 ? static_cast<int>(left.count()) : 0);
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            return false;
        char chunk[65536];
        const ssize_t n = recv(_fd, chunk, sizeof chunk, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            _ended = true;
            return false;
        }
        _buffered.append(chunk, static_cast<size_t>(n));
        return true;
    }
}

std::optional<std::string> LoopbackClient::readLine(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // The buffer is searched before the socket, so complete lines still come out after the
        // stream ended. "A\r\nB\n" gives "A" and leaves "B\n".
        const auto feed = _buffered.find('\n');
        if (feed != std::string::npos) {
            std::string line = _buffered.substr(0, feed);
            _buffered.erase(0, feed + 1);
            if (!line.empty() && line.back() == '\r')
                line.pop_back();
            return line;
        }
        if (!_fill(deadline))
            return std::nullopt;
    }
}

std::optional<std::string> LoopbackClient::readExactly(size_t n, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // After a time-out the bytes received so far stay buffered for a later read.
    while (_buffered.size() < n) {
        if (!_fill(deadline))
            return std::nullopt;
    }
    std::string out = _buffered.substr(0, n);
    _buffered.erase(0, n);
    return out;
}

bool LoopbackClient::closedWithin(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!_ended) {
        // _fill also returns false when it has just seen the end; only a false without _ended is a
        // time-out.
        if (!_fill(deadline) && !_ended)
            return false;
        _buffered.clear();
    }
    return true;
}

LoopbackClient requestAfterHello(const std::string& host, uint16_t port, std::string_view request) {
    LoopbackClient client(host, port);
    client.sendLine("HELLO|2");
    const auto hello = client.readLine();
    // An empty optional compares unequal to the text, so a missing answer throws too.
    if (hello != "HELLO|2|OK")
        throw std::runtime_error("handshake answered \"" + hello.value_or("<nothing>") + "\"");
    client.sendLine(request);
    return client;
}

std::string ask(const std::string& host, uint16_t port, std::string_view request) {
    auto client = requestAfterHello(host, port, request);
    return client.readLine().value_or("");
}


std::vector<std::string> fields(const std::string& line) {
    std::vector<std::string> out;
    size_t start = 0;
    // Empty fields are kept: "A||" gives "A", "" and "", the last one from the push after the
    // loop.
    for (size_t bar; (bar = line.find('|', start)) != std::string::npos; start = bar + 1)
        out.push_back(line.substr(start, bar - start));
    out.push_back(line.substr(start));
    return out;
}

}  // namespace ostrel::test
