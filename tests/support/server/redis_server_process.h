#pragma once

#include <cstdint>
#include <string>

#include <sys/types.h>

namespace ostrel::test {

// A real `redis-server` as a child process on a free loopback port, with nothing saved to disk.
// The constructor returns once it answers PING; throws std::runtime_error when it does not
// within 10 seconds.
class RedisServerProcess {
public:
    RedisServerProcess();
    ~RedisServerProcess();
    RedisServerProcess(const RedisServerProcess&) = delete;
    RedisServerProcess& operator=(const RedisServerProcess&) = delete;

    uint16_t port() const { return _port; }
    pid_t pid() const { return _pid; }
    std::string url() const { return "redis://127.0.0.1:" + std::to_string(_port) + "/0"; }

    // Ends the server (SIGKILL: nothing is kept) and waits for it.
    void kill();
    // Starts it again on the same port, empty; returns once it answers PING.
    void start();
    // One command in Redis's inline form ("GET key"); the first line of the answer.
    std::string command(const std::string& line) const;

private:
    bool _startOn(uint16_t port);

    pid_t _pid = -1;
    uint16_t _port = 0;
};

}  // namespace ostrel::test
