/*
 * Keeps two connections to one Redis server on an Asio loop, one for commands and one for a
 * channel subscription, and opens each again after it fails. The arrays hold the command link at
 * index 0 and the subscriber at index 1. hiredis states its read and write interest through the
 * hooks of Link, whose Asio waits call back into hiredis. The first answer on a link makes it
 * ready, and the client counts as up only while both are. Nothing is locked, so calls and the
 * loop's handlers must share one thread.
 */
#include "redis_client.h"

#include <charconv>

#include <hiredis/async.h>
#include <hiredis/hiredis.h>

#include <asio/post.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/use_awaitable.hpp>

#include "server_log.h"

namespace ostrel::server {

std::optional<RedisAddress> parseRedisUrl(std::string_view url) {
    constexpr std::string_view kScheme = "redis://";
    if (!url.starts_with(kScheme))
        return std::nullopt;
    url.remove_prefix(kScheme.size());
    RedisAddress address;
    if (const auto at = url.rfind('@'); at != std::string_view::npos) {
        std::string_view credentials = url.substr(0, at);
        // "user:password" or ":password"; this Redis client speaks the one-password AUTH only.
        if (const auto colon = credentials.find(':'); colon != std::string_view::npos)
            credentials = credentials.substr(colon + 1);
        address.password = std::string(credentials);
        url.remove_prefix(at + 1);
    }
    std::string_view hostPort = url;
    if (const auto slash = url.find('/'); slash != std::string_view::npos) {
        hostPort = url.substr(0, slash);
        const std::string_view db = url.substr(slash + 1);
        if (!db.empty()) {
            const auto [end, ec] = std::from_chars(db.data(), db.data() + db.size(), address.database);
            // from_chars stops at the first character that is not a digit, so the end check is
            // what refuses "3x".
            if (ec != std::errc() || end != db.data() + db.size() || address.database < 0 || address.database > 1000)
                return std::nullopt;
        }
    }
    std::string_view host = hostPort;
    std::string_view port;
    // Brackets keep the colons of an IPv6 address apart from the one before the port: "[::1]:6380"
    // gives host "::1" and port "6380".
    if (hostPort.starts_with('[')) {
        const auto close = hostPort.find(']');
        if (close == std::string_view::npos)
            return std::nullopt;
        host = hostPort.substr(1, close - 1);
        if (close + 1 < hostPort.size()) {
            if (hostPort[close + 1] != ':')
                return std::nullopt;
            port = hostPort.substr(close + 2);
        }
    } else if (const auto colon = hostPort.rfind(':'); colon != std::string_view::npos) {
        host = hostPort.substr(0, colon);
        port = hostPort.substr(colon + 1);
        if (port.empty())
            return std::nullopt;
    }
    if (!port.empty()) {
        unsigned value = 0;
        const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
        // The range is checked on the wider type, because 65536 would become 0 in the cast to
        // uint16_t.
        if (ec != std::errc() || end != port.data() + port.size() || value == 0 || value > 65535)
            return std::nullopt;
        address.port = static_cast<uint16_t>(value);
    }
    if (host.empty())
        return std::nullopt;
    address.host = std::string(host);
    return address;
}

namespace {

// Makes a deep copy, nested arrays included, because hiredis frees its reply once the callback
// returns. A null reply, which hiredis passes when the connection goes away before an answer,
// becomes "unavailable". Strings are copied by length, so zero bytes in a value survive.
RedisReply copyReply(const redisReply* reply) {
    RedisReply out;
    if (!reply) {
        out.text = "unavailable";
        return out;
    }
    switch (reply->type) {
    case REDIS_REPLY_STRING:
        out.type = RedisReply::Type::text;
        out.text.assign(reply->str, reply->len);
        break;
    case REDIS_REPLY_STATUS:
        out.type = RedisReply::Type::status;
        out.text.assign(reply->str, reply->len);
        break;
    case REDIS_REPLY_ERROR:
        out.type = RedisReply::Type::error;
        out.text.assign(reply->str, reply->len);
        break;
    case REDIS_REPLY_INTEGER:
        out.type = RedisReply::Type::integer;
        out.integer = reply->integer;
        break;
    case REDIS_REPLY_NIL:
        out.type = RedisReply::Type::nil;
        break;
    case REDIS_REPLY_ARRAY:
        out.type = RedisReply::Type::array;
        for (size_t i = 0; i < reply->elements; ++i)
            out.elements.push_back(copyReply(reply->element[i]));
        break;
    default:
        out.text = "unexpected reply";
        break;
    }
    return out;
}

// The wait doubles from the first value up to the second: 100, 200, 400, 800, 1600, then 2000 ms
// from there on.
constexpr std::chrono::milliseconds kFirstRetry{100};
constexpr std::chrono::milliseconds kLongestRetry{2'000};
// Clients wait 5 s for an answer; a request must be refused before that.
constexpr std::chrono::milliseconds kCommandTimeout{3'000};

}  // namespace

// One hiredis connection and the Asio waits that stand for its read and write interest.
// hiredis owns the descriptor; the stream_descriptor only waits on it and is released, never
// closed, when hiredis cleans up.
struct RedisClient::Link : std::enable_shared_from_this<RedisClient::Link> {
    Link(RedisClient& c, bool s) : client(&c), subscriber(s), fd(c._io) {}
    RedisClient* client;  // null once the client has let go of this link
    bool subscriber;
    redisAsyncContext* context = nullptr;
    asio::posix::stream_descriptor fd;
    // The want flags hold what hiredis asks for, the armed flags whether an Asio wait is
    // outstanding. Keeping them apart allows at most one wait per direction however often hiredis
    // repeats its request, and lets it withdraw interest without cancelling the wait.
    bool wantRead = false;
    bool wantWrite = false;
    bool readArmed = false;
    bool writeArmed = false;
    bool up = false;

    void armRead() {
        if (readArmed || !context || !wantRead)
            return;
        readArmed = true;
        // The wait owns a reference to the Link, since hiredis holds only raw pointers to it. By
        // the time it fires the context may be gone or the interest withdrawn, so both are checked
        // again.
        fd.async_wait(asio::posix::stream_descriptor::wait_read, [self = shared_from_this()](std::error_code ec) {
            self->readArmed = false;
            if (ec || !self->context || !self->wantRead)
                return;
            redisAsyncHandleRead(self->context);
            // The call above may have freed the context; cleanup() has then cleared the pointer
            // and this does nothing.
            self->armRead();
        });
    }
    // Works like armRead(). An idle socket is nearly always writable, so the loop must end when
    // hiredis calls delWrite() after emptying its output buffer, or it would spin.
    void armWrite() {
        if (writeArmed || !context || !wantWrite)
            return;
        writeArmed = true;
        fd.async_wait(asio::posix::stream_descriptor::wait_write, [self = shared_from_this()](std::error_code ec) {
            self->writeArmed = false;
            if (ec || !self->context || !self->wantWrite)
                return;
            redisAsyncHandleWrite(self->context);
            self->armWrite();
        });
    }

    static Link* of(void* privdata) { return static_cast<Link*>(privdata); }
    static void addRead(void* p) { of(p)->wantRead = true, of(p)->armRead(); }
    static void delRead(void* p) { of(p)->wantRead = false; }
    static void addWrite(void* p) { of(p)->wantWrite = true, of(p)->armWrite(); }
    static void delWrite(void* p) { of(p)->wantWrite = false; }
    // hiredis calls this while tearing down the context, then closes the descriptor itself.
    // Without release() the stream_descriptor would close the same number later, when it may
    // already belong to another connection. The null context turns waits that still complete into
    // no-ops.
    static void cleanup(void* p) {
        Link* link = of(p);
        link->wantRead = link->wantWrite = false;
        std::error_code ignored;
        link->fd.cancel(ignored);
        if (link->fd.is_open())
            link->fd.release();
        link->context = nullptr;
    }
};

RedisClient::RedisClient(asio::io_context& io, RedisAddress address, std::string channel)
    : _io(io), _address(std::move(address)), _channel(std::move(channel)), _retry{asio::steady_timer(io), asio::steady_timer(io)} {}

RedisClient::~RedisClient() { stop(); }

void RedisClient::start(MessageHandler onMessage, StateHandler onState) {
    _onMessage = std::move(onMessage);
    _onState = std::move(onState);
    _open(false);
    _open(true);
}

// Final: _stopped is not cleared here, and _open() and _scheduleReopen() return at once when it is
// set.
void RedisClient::stop() {
    if (_stopped)
        return;
    _stopped = true;
    for (int i = 0; i < 2; ++i) {
        _retry[i].cancel();
        // The local copy keeps the Link alive through redisAsyncFree(), which still calls
        // cleanup() on it. The client pointer is cleared first so that the disconnect callback
        // does not schedule a new connection. Commands still waiting get a null reply and so
        // finish as "unavailable".
        if (auto link = _links[i]) {
            link->client = nullptr;
            if (link->context)
                redisAsyncFree(link->context);
            _links[i].reset();
        }
    }
}

bool RedisClient::up() const { return _ready[0] && _ready[1]; }

void RedisClient::_open(bool subscriber) {
    if (_stopped)
        return;
    const int index = subscriber ? 1 : 0;
    auto link = std::make_shared<Link>(*this, subscriber);
    redisAsyncContext* context = redisAsyncConnect(_address.host.c_str(), _address.port);
    if (!context || context->err) {
        // hiredis reports an immediate failure in a context that the caller must still free. No
        // callbacks are set yet, so the retry has to be scheduled here.
        if (context)
            redisAsyncFree(context);
        _scheduleReopen(subscriber);
        return;
    }
    _links[index] = link;
    // The order matters: redisAsyncSetConnectCallback() below asks for write interest at once, and
    // armWrite() then needs the context, the assigned descriptor and the hooks in place.
    link->context = context;
    context->data = link.get();
    link->fd.assign(context->c.fd);
    context->ev.data = link.get();
    context->ev.addRead = &Link::addRead;
    context->ev.delRead = &Link::delRead;
    context->ev.addWrite = &Link::addWrite;
    context->ev.delWrite = &Link::delWrite;
    context->ev.cleanup = &Link::cleanup;
    redisAsyncSetConnectCallback(context, [](const redisAsyncContext* c, int status) {
        Link* link = Link::of(c->data);
        if (status != REDIS_OK) {
            // hiredis frees the context after this; no disconnect callback follows.
            if (link->client)
                link->client->_linkDown(link->subscriber);
        }
    });
    redisAsyncSetDisconnectCallback(context, [](const redisAsyncContext* c, int) {
        Link* link = Link::of(c->data);
        if (link->client)
            link->client->_linkDown(link->subscriber);
    });
    // Commands queue up behind the connect; the first answer tells whether the server is usable.
    if (!_address.password.empty())
        redisAsyncCommand(context, nullptr, nullptr, "AUTH %b", _address.password.data(), _address.password.size());
    // The subscriber needs no SELECT, because Redis channels are not tied to a database.
    if (_address.database != 0 && !subscriber)
        redisAsyncCommand(context, nullptr, nullptr, "SELECT %d", _address.database);
    if (subscriber) {
        redisAsyncCommand(
            context,
            [](redisAsyncContext* c, void* r, void*) {
                Link* link = Link::of(c->data);
                const auto* reply = static_cast<redisReply*>(r);
                // hiredis calls this for each push on the channel: first "subscribe", channel and
                // count, then "message", channel and payload for every publication. A null reply
                // means that the connection is closing.
                if (!link->client || !reply || reply->type != REDIS_REPLY_ARRAY || reply->elements < 3)
                    return;
                const std::string_view kind(reply->element[0]->str ? reply->element[0]->str : "",
                                            reply->element[0]->len);
                if (kind == "subscribe") {
                    link->client->_linkUp(true);
                } else if (kind == "message" && reply->element[2]->type == REDIS_REPLY_STRING) {
                    // The view points into the hiredis reply and is valid only during this call; a
                    // handler that keeps the payload must copy it.
                    if (link->client->_onMessage)
                        link->client->_onMessage(std::string_view(reply->element[2]->str, reply->element[2]->len));
                }
            },
            nullptr, "SUBSCRIBE %b", _channel.data(), _channel.size());
    } else {
        redisAsyncCommand(
            context,
            [](redisAsyncContext* c, void* r, void*) {
                Link* link = Link::of(c->data);
                const auto* reply = static_cast<redisReply*>(r);
                if (!link->client || !reply)
                    return;
                // PING is answered after AUTH and SELECT, whose own replies nobody reads. If the
                // server still demands a password, PING returns an error, the link does not become
                // ready and command() goes on answering "unavailable".
                if (reply->type == REDIS_REPLY_STATUS)
                    link->client->_linkUp(false);
                else
                    logLine(LogLevel::error, "cluster: Redis refused the connection: " + std::string(reply->str ? reply->str : ""));
            },
            nullptr, "PING");
    }
}

void RedisClient::_linkUp(bool subscriber) {
    const int index = subscriber ? 1 : 0;
    _ready[index] = true;
    // Reset on the first answer rather than on connect, so a server that accepts connections and
    // drops them unanswered still meets growing waits.
    _backoff[index] = std::chrono::milliseconds(0);
    _report();
}

void RedisClient::_linkDown(bool subscriber) {
    const int index = subscriber ? 1 : 0;
    _ready[index] = false;
    if (auto link = _links[index]) {
        // Later callbacks on the old link find no client, so they cannot report the same failure
        // twice or disturb its successor.
        link->client = nullptr;
        // Freed by hiredis right after this callback; the Link itself lives on in pending waits
        // and goes away with them.
        _links[index].reset();
    }
    _report();
    _scheduleReopen(subscriber);
}

void RedisClient::_scheduleReopen(bool subscriber) {
    if (_stopped)
        return;
    const int index = subscriber ? 1 : 0;
    auto& backoff = _backoff[index];
    // Zero means that the link has been ready since the last failure, or has not failed yet.
    backoff = backoff.count() == 0 ? kFirstRetry : std::min(kLongestRetry, backoff * 2);
    _retry[index].expires_after(backoff);
    _retry[index].async_wait([this, subscriber](std::error_code ec) {
        if (!ec)
            _open(subscriber);
    });
}

// Turns the changes of two links into one state. When Redis restarts, the first link lost reports
// down and the second loss is silent; up is reported only once both have answered again, and that
// adds one to _reconnects.
void RedisClient::_report() {
    const bool nowUp = up();
    if (nowUp == _reportedUp)
        return;
    _reportedUp = nowUp;
    if (nowUp) {
        if (_everUp)
            ++_reconnects;
        _everUp = true;
    }
    if (_onState)
        _onState(nowUp);
}

// Refuses at once instead of queueing when the command link is not ready. The refusal is posted,
// so done does not run before command() returns. On the normal path done runs inside a hiredis
// callback, which is why call() posts once more.
void RedisClient::command(std::vector<std::string> args, std::function<void(RedisReply)> done) {
    auto link = _links[0];
    if (!_ready[0] || !link || !link->context) {
        asio::post(_io, [done = std::move(done)] {
            RedisReply unavailable;
            unavailable.text = "unavailable";
            done(std::move(unavailable));
        });
        return;
    }
    // These point into args, which is enough because hiredis formats the whole command into its
    // own buffer before it returns.
    std::vector<const char*> argv;
    std::vector<size_t> lengths;
    for (const auto& arg : args) {
        argv.push_back(arg.data());
        lengths.push_back(arg.size());
    }
    // hiredis carries only a plain pointer, so the function goes on the heap. The reply callback
    // takes it back and frees it, with a null reply too if the connection ends first.
    auto* callback = new std::function<void(RedisReply)>(std::move(done));
    const int status = redisAsyncCommandArgv(
        link->context,
        [](redisAsyncContext*, void* r, void* privdata) {
            std::unique_ptr<std::function<void(RedisReply)>> callback(
                static_cast<std::function<void(RedisReply)>*>(privdata));
            (*callback)(copyReply(static_cast<redisReply*>(r)));
        },
        callback, static_cast<int>(argv.size()), argv.data(), lengths.data());
    if (status != REDIS_OK) {
        // hiredis did not accept the command and will not call back, so ownership returns here.
        std::unique_ptr<std::function<void(RedisReply)>> owned(callback);
        asio::post(_io, [done = std::move(*owned)] {
            RedisReply unavailable;
            unavailable.text = "unavailable";
            done(std::move(unavailable));
        });
    }
}

asio::awaitable<RedisReply> RedisClient::call(std::vector<std::string> args) {
    // Not a coroutine itself: the awaitable comes straight from the initiation. The completion
    // is posted rather than run inside hiredis's callback, so the resumed coroutine never
    // re-enters hiredis from within its own reply processing. A Redis that stops answering
    // without closing the connection must not hold a client's request past the client's own
    // limit: after kCommandTimeout the caller gets "unavailable" and the late reply is dropped.
    auto initiation = [this](auto handler, std::vector<std::string> arguments) {
        using Handler = decltype(handler);
        // Shared by the reply and the timer, whichever comes first. It also holds the handler,
        // which can only be moved, while std::function requires that finish can be copied.
        struct Pending {
            explicit Pending(asio::io_context& io, Handler h) : timer(io), complete(std::move(h)) {}
            asio::steady_timer timer;
            Handler complete;
            bool done = false;
        };
        auto pending = std::make_shared<Pending>(_io, std::move(handler));
        auto finish = [this, pending](RedisReply reply) {
            // Cancelling cannot recall a timer handler that is already queued, so this flag is
            // what keeps the coroutine from being resumed twice.
            if (pending->done)
                return;
            pending->done = true;
            pending->timer.cancel();
            asio::post(_io, [pending, reply = std::move(reply)]() mutable { pending->complete(std::move(reply)); });
        };
        pending->timer.expires_after(kCommandTimeout);
        pending->timer.async_wait([finish](std::error_code ec) {
            if (ec)
                return;
            RedisReply late;
            late.text = "unavailable";
            finish(std::move(late));
        });
        command(std::move(arguments), finish);
    };
    // The arguments travel through async_initiate because the initiation runs only when the
    // awaitable is awaited, after call() has returned. The client must outlive that.
    return asio::async_initiate<const asio::use_awaitable_t<>&, void(RedisReply)>(std::move(initiation),
                                                                                   asio::use_awaitable, std::move(args));
}

}  // namespace ostrel::server
