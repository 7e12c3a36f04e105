/*
 * Gives a test one bound UDP socket that sends to loopback ports and receives with a time limit.
 * The constructor binds it and learns its port, which a test can pass on as the address to reach.
 * receive takes one datagram off the socket, and receiveStartingWith repeats it under one shared
 * deadline until the text fits.
 */
#pragma once

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace ostrel::test {

// One peer's UDP socket on a loopback address (127.0.0.1 unless told), like a media link's.
class UdpPeer {
public:
    explicit UdpPeer(const char* source = "127.0.0.1") {
        _fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        // The port stays 0 here, so the kernel picks a free one at bind.
        sockaddr_in address{};
        address.sin_family = AF_INET;
        inet_pton(AF_INET, source, &address.sin_addr);
        if (_fd < 0 || bind(_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
            throw std::runtime_error(std::string("udp socket: ") + std::strerror(errno));
        socklen_t length = sizeof address;
        // Overwrites address with the bound one, the only way to learn the chosen port.
        getsockname(_fd, reinterpret_cast<sockaddr*>(&address), &length);
        _port = ntohs(address.sin_port);
    }
    ~UdpPeer() { close(_fd); }
    // A copy would close the same descriptor a second time.
    UdpPeer(const UdpPeer&) = delete;
    UdpPeer& operator=(const UdpPeer&) = delete;

    uint16_t port() const { return _port; }

    void sendTo(uint16_t port, std::string_view bytes) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        sendto(_fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&address), sizeof address);
    }

    // The next datagram and its sender's port, or nullopt after `timeout`.
    std::optional<std::pair<std::string, uint16_t>> receive(std::chrono::milliseconds timeout) {
        // A time-out of 0 only looks for a datagram already waiting.
        pollfd entry{_fd, POLLIN, 0};
        if (poll(&entry, 1, static_cast<int>(timeout.count())) <= 0)
            return std::nullopt;
        // A datagram longer than 2048 bytes is cut to that size, and the rest is lost.
        char buffer[2048];
        sockaddr_in from{};
        socklen_t length = sizeof from;
        const ssize_t n = recvfrom(_fd, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &length);
        // Only a negative count is a failure: an empty datagram is valid and gives an empty
        // string.
        if (n < 0)
            return std::nullopt;
        return std::make_pair(std::string(buffer, static_cast<size_t>(n)), ntohs(from.sin_port));
    }

    // The next datagram whose text starts with `prefix`, skipping others (registration rounds
    // may interleave).
    std::optional<std::string> receiveStartingWith(std::string_view prefix, std::chrono::milliseconds timeout) {
        // Fixed once, so a stream of other datagrams cannot prolong the wait.
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            // Also keeps a negative value from reaching poll, which would wait without limit. With
            // a time-out of 0, this returns before looking at the socket.
            if (left.count() <= 0)
                return std::nullopt;
            auto datagram = receive(left);
            if (!datagram)
                return std::nullopt;
            // A datagram that does not fit is already off the socket, so later calls will not see
            // it.
            if (datagram->first.starts_with(prefix))
                return datagram->first;
        }
    }

private:
    int _fd = -1;
    uint16_t _port = 0;
};

}  // namespace ostrel::test
