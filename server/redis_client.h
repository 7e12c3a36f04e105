#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>

struct redisAsyncContext;

namespace ostrel::server {

// Where the cluster's Redis is: "redis://[:password@]host[:port][/db]".
struct RedisAddress {
    std::string host;
    uint16_t port = 6379;
    int database = 0;
    std::string password;  // a secret: never logged
};
std::optional<RedisAddress> parseRedisUrl(std::string_view url);

// One reply, copied out of hiredis's reply tree so it outlives the callback.
struct RedisReply {
    enum class Type { error, nil, integer, text, array, status } type = Type::error;
    std::string text;  // text, status, error ("unavailable" when the connection is down)
    long long integer = 0;
    std::vector<RedisReply> elements;

    bool ok() const { return type != Type::error; }
    bool isNil() const { return type == Type::nil; }
};

// hiredis's asynchronous client driven by an Asio io_context: its read and write interest
// become async_wait operations on the connection's descriptor, so every callback runs on the
// event thread. Two connections: one for commands, one subscribed to a single channel. A lost
// connection is retried with a growing pause (up to two seconds) until it comes back; commands
// issued meanwhile fail at once with the error text "unavailable".
class RedisClient {
public:
    using MessageHandler = std::function<void(std::string_view message)>;
    using StateHandler = std::function<void(bool up)>;

    RedisClient(asio::io_context& io, RedisAddress address, std::string channel);
    ~RedisClient();
    RedisClient(const RedisClient&) = delete;
    RedisClient& operator=(const RedisClient&) = delete;

    // Messages published on `channel`; `up` reports each change of availability (both
    // connections usable, subscription in place).
    void start(MessageHandler onMessage, StateHandler onState);
    void stop();

    bool up() const;
    void command(std::vector<std::string> args, std::function<void(RedisReply)> done);
    asio::awaitable<RedisReply> call(std::vector<std::string> args);

    uint64_t reconnects() const { return _reconnects; }

private:
    struct Link;
    void _open(bool subscriber);
    void _scheduleReopen(bool subscriber);
    void _linkUp(bool subscriber);
    void _linkDown(bool subscriber);
    void _report();

    asio::io_context& _io;
    RedisAddress _address;
    std::string _channel;
    MessageHandler _onMessage;
    StateHandler _onState;
    std::shared_ptr<Link> _links[2];  // [0] commands, [1] subscription
    asio::steady_timer _retry[2];
    std::chrono::milliseconds _backoff[2]{};
    bool _ready[2] = {false, false};
    bool _reportedUp = false;
    bool _everUp = false;
    bool _stopped = false;
    uint64_t _reconnects = 0;
};

}  // namespace ostrel::server
