#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ostrel::test {

using namespace std::chrono_literals;

// A blocking TCP client for driving the server in tests: whole lines and exact byte counts,
// each read bounded by a time limit so a broken server fails the test instead of hanging it.
class LoopbackClient {
public:
    LoopbackClient(const std::string& host, uint16_t port);
    ~LoopbackClient();
    LoopbackClient(LoopbackClient&& other) noexcept;
    LoopbackClient& operator=(LoopbackClient&&) = delete;

    void send(std::string_view bytes);
    void sendLine(std::string_view line) { send(std::string(line) + "\n"); }
    // One line without its line feed; nullopt when the connection ended or nothing came in time.
    std::optional<std::string> readLine(std::chrono::milliseconds timeout = 5s);
    // Exactly n bytes; nullopt on end or time-out.
    std::optional<std::string> readExactly(size_t n, std::chrono::milliseconds timeout = 5s);
    // True when the server closed the connection (end of stream or reset) within the time limit,
    // discarding anything that arrives first.
    bool closedWithin(std::chrono::milliseconds timeout);
    void close();
    int fd() const { return _fd; }

private:
    bool _fill(std::chrono::steady_clock::time_point deadline);

    int _fd = -1;
    std::string _buffered;
    bool _ended = false;
};

// "HELLO|2" answered with "HELLO|2|OK", then `request`; returns the client for reading the reply.
LoopbackClient requestAfterHello(const std::string& host, uint16_t port, std::string_view request);

// The one reply line to a one-shot request (empty when none came).
std::string ask(const std::string& host, uint16_t port, std::string_view request);

// The "|"-separated fields of a protocol line ("PEER|1|online" gives three; "" gives one).
std::vector<std::string> fields(const std::string& line);

}  // namespace ostrel::test
