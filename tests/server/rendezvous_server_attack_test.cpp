// Attacks on the real server binary over loopback, each against the limit that stops it. The
// attackers' many source addresses come from 127.0.0.0/8, all of which is loopback on Linux.

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/server/loopback_client.h"
#include "support/server/rendezvous_server_process.h"

namespace ostrel::test {
namespace {

using Clock = std::chrono::steady_clock;

constexpr char kHostId[] = "222222222";
constexpr char kViewerId[] = "111111111";

std::string loopback(int b, int c, int d) {
    return "127." + std::to_string(b) + "." + std::to_string(c) + "." + std::to_string(d);
}

double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// A TCP connection to the server from the loopback address `source`: what LoopbackClient does
// from 127.0.0.1, for the few requests these tests make from elsewhere.
class SourceClient {
public:
    SourceClient(const std::string& source, uint16_t port) : _fd(connectFrom(source, port, true)) {}
    ~SourceClient() { ::close(_fd); }
    SourceClient(const SourceClient&) = delete;
    SourceClient& operator=(const SourceClient&) = delete;

    // A socket bound to `source` and connecting to the server's port; `blocking` waits for the
    // connection, otherwise the connection completes on its own. Throws when the socket fails.
    static int connectFrom(const std::string& source, uint16_t port, bool blocking) {
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | (blocking ? 0 : SOCK_NONBLOCK), 0);
        if (fd < 0)
            throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
        sockaddr_in local{};
        local.sin_family = AF_INET;
        inet_pton(AF_INET, source.c_str(), &local.sin_addr);
        sockaddr_in remote{};
        remote.sin_family = AF_INET;
        remote.sin_port = htons(port);
        remote.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
            (connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0 && errno != EINPROGRESS)) {
            const int error = errno;
            ::close(fd);
            throw std::runtime_error("connect from " + source + ": " + std::strerror(error));
        }
        return fd;
    }

    void sendLine(const std::string& line) {
        const std::string bytes = line + "\n";
        ASSERT_EQ(::send(_fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
    }

    // One line, or nullopt when the connection ended or nothing came within `timeout`.
    std::optional<std::string> readLine(std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
        const auto deadline = Clock::now() + timeout;
        for (;;) {
            if (const auto feed = _buffered.find('\n'); feed != std::string::npos) {
                std::string line = _buffered.substr(0, feed);
                _buffered.erase(0, feed + 1);
                return line;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            pollfd entry{_fd, POLLIN, 0};
            if (left.count() <= 0 || poll(&entry, 1, static_cast<int>(left.count())) <= 0)
                return std::nullopt;
            char chunk[4096];
            const ssize_t n = recv(_fd, chunk, sizeof chunk, 0);
            if (n <= 0)
                return std::nullopt;
            _buffered.append(chunk, static_cast<size_t>(n));
        }
    }

private:
    int _fd;
    std::string _buffered;
};

// Handshake and one request from `source`; the reply line, or "" when none came.
std::string askFrom(const std::string& source, uint16_t port, const std::string& request) {
    SourceClient client(source, port);
    client.sendLine("HELLO|2");
    if (client.readLine() != "HELLO|2|OK")
        return "";
    client.sendLine(request);
    return client.readLine().value_or("");
}

// Descriptors open in process `pid`.
size_t openDescriptors(pid_t pid) {
    size_t count = 0;
    for ([[maybe_unused]] const auto& entry :
         std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd"))
        ++count;
    return count;
}

// Resident memory of process `pid` in KiB.
long residentKiB(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with("VmRSS:"))
            return std::stol(line.substr(6));
    }
    return -1;
}

// The kernel's timer state of the server's side of the loopback connection whose client end
// is `clientFd` (the "tr" column of /proc/net/tcp: 2 is the keep-alive timer), or -1.
int serverSideTimer(uint16_t serverPort, int clientFd) {
    sockaddr_in local{};
    socklen_t length = sizeof local;
    getsockname(clientFd, reinterpret_cast<sockaddr*>(&local), &length);
    char wantedLocal[16];
    char wantedRemote[16];
    std::snprintf(wantedLocal, sizeof wantedLocal, ":%04X", serverPort);
    std::snprintf(wantedRemote, sizeof wantedRemote, ":%04X", ntohs(local.sin_port));
    std::ifstream table("/proc/net/tcp");
    std::string line;
    std::getline(table, line);  // the header
    while (std::getline(table, line)) {
        std::istringstream columns(line);
        std::string slot, localAddress, remoteAddress, state, queues, timer;
        columns >> slot >> localAddress >> remoteAddress >> state >> queues >> timer;
        if (localAddress.ends_with(wantedLocal) && remoteAddress.ends_with(wantedRemote) && state == "01")
            return std::stoi(timer.substr(0, timer.find(':')), nullptr, 16);
    }
    return -1;
}

// Polls `condition` until it holds or `timeout` has passed.
template <typename Condition>
bool eventually(Condition condition, std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    while (!condition()) {
        if (Clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

class AttackTest : public ::testing::Test {
protected:
    explicit AttackTest(std::vector<std::string> args = {}) : server(std::move(args)) {}

    std::string ask(std::string_view request) { return test::ask(server.host(), server.port(), request); }
    LoopbackClient request(std::string_view line) { return requestAfterHello(server.host(), server.port(), line); }

    LoopbackClient registerHost(const std::string& id = kHostId) {
        auto presence = request("HOST|" + id + "|1700000000000000");
        EXPECT_EQ(presence.readLine(), "OK|" + id);
        return presence;
    }

    struct Lanes {
        std::string sessionId;
        std::optional<LoopbackClient> host, viewer;
    };

    // A whole session as the clients run it: CONNECT, INCOMING, ACCEPT, WAIT, both media lanes
    // paired, and bytes through them both ways. Expectations fail inside when a step fails.
    Lanes runSession(LoopbackClient& presence) {
        Lanes lanes;
        const auto session = fields(ask(std::string("CONNECT|") + kViewerId + "|" + kHostId));
        EXPECT_EQ(session.at(0), "SESSION");
        if (session.size() != 2)
            return lanes;
        lanes.sessionId = session[1];
        const auto incoming = fields(presence.readLine().value_or(""));
        EXPECT_EQ(incoming.size(), 4u);
        if (incoming.size() != 4)
            return lanes;
        const std::string& secret = incoming[3];
        EXPECT_EQ(ask("ACCEPT|" + lanes.sessionId + "|" + kHostId + "|" + secret), "OK");
        const auto accepted = fields(ask("WAIT|" + lanes.sessionId + "|" + kViewerId));
        EXPECT_EQ(accepted.at(0), "ACCEPTED");
        if (accepted.size() != 2)
            return lanes;
        lanes.host.emplace(request("RELAY|" + lanes.sessionId + "|HOST|" + kHostId + "|" + secret));
        lanes.viewer.emplace(request("RELAY|" + lanes.sessionId + "|CONTROLLER|" + kViewerId + "|" + accepted[1]));
        EXPECT_EQ(lanes.viewer->readLine(), "READY");
        EXPECT_EQ(lanes.host->readLine(), "READY");
        lanes.viewer->send("hello host");
        EXPECT_EQ(lanes.host->readExactly(10), "hello host");
        lanes.host->send("hello viewer");
        EXPECT_EQ(lanes.viewer->readExactly(12), "hello viewer");
        return lanes;
    }

    RendezvousServerProcess server;
};

// Connections that never send a byte, held open by child processes (one process could not
// hold them all under a common descriptor limit) until the object goes away.
class SilentCrowd {
public:
    // `sources` are the connections' source addresses; returns once every connection has been
    // started. Throws when a child cannot open its share.
    SilentCrowd(uint16_t port, const std::vector<in_addr>& sources) {
        rlimit limit{};
        getrlimit(RLIMIT_NOFILE, &limit);
        const size_t perChild = std::max<size_t>(1000, std::min<size_t>(limit.rlim_max, 1 << 20) - 100);
        for (size_t first = 0; first < sources.size(); first += perChild)
            _spawn(port, sources, first, std::min(sources.size(), first + perChild));
        for (const Child& child : _children) {
            char outcome = 0;
            pollfd entry{child.ready, POLLIN, 0};
            if (poll(&entry, 1, 60'000) != 1 || read(child.ready, &outcome, 1) != 1 || outcome != 'y')
                throw std::runtime_error("a child could not open its silent connections");
        }
    }
    ~SilentCrowd() {
        for (const Child& child : _children) {
            ::close(child.hold);  // the child sees the end and exits, closing its connections
            ::close(child.ready);
            int status = 0;
            waitpid(child.pid, &status, 0);
        }
    }

private:
    struct Child {
        pid_t pid;
        int ready;  // one byte from the child: 'y' when all its connections are started
        int hold;   // the child waits for this pipe's end
    };

    void _spawn(uint16_t port, const std::vector<in_addr>& sources, size_t first, size_t end) {
        int ready[2];
        int hold[2];
        if (pipe2(ready, O_CLOEXEC) != 0 || pipe2(hold, O_CLOEXEC) != 0)
            throw std::runtime_error("pipe failed");
        const pid_t pid = fork();
        if (pid == 0) {
            // System calls only from here on: the parent has other threads, so the allocator
            // may be locked in this copy of it.
            ::close(ready[0]);
            ::close(hold[1]);
            // The earlier children's pipes too: holding their ends would keep them waiting.
            for (const Child& child : _children) {
                ::close(child.ready);
                ::close(child.hold);
            }
            rlimit limit{};
            getrlimit(RLIMIT_NOFILE, &limit);
            limit.rlim_cur = limit.rlim_max;
            setrlimit(RLIMIT_NOFILE, &limit);
            char outcome = 'y';
            sockaddr_in remote{};
            remote.sin_family = AF_INET;
            remote.sin_port = htons(port);
            remote.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            for (size_t i = first; i < end && outcome == 'y'; ++i) {
                const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
                sockaddr_in local{};
                local.sin_family = AF_INET;
                local.sin_addr = sources[i];
                if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
                    (connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0 && errno != EINPROGRESS))
                    outcome = 'n';
            }
            if (write(ready[1], &outcome, 1) != 1)
                _exit(1);
            char ignored;
            while (read(hold[0], &ignored, 1) > 0) {
            }
            _exit(0);
        }
        ::close(ready[1]);
        ::close(hold[0]);
        if (pid < 0)
            throw std::runtime_error("fork failed");
        _children.push_back({pid, ready[0], hold[1]});
    }

    std::vector<Child> _children;
};

// 20,000 connections that never send a byte, from 400 addresses in 100 networks, against a
// server allowed 4,096 descriptors: they would take every descriptor, and every legitimate
// client would time out behind them.
TEST_F(AttackTest, SilentConnectionFloodLeavesALegitimateSessionWorking) {
    constexpr int kSilent = 20'000;
    constexpr size_t kServerDescriptors = 4096;
    constexpr size_t kPendingLimit = 1024;  // the server's default
    const rlimit serverLimit{kServerDescriptors, kServerDescriptors};
    ASSERT_EQ(prlimit(server.pid(), RLIMIT_NOFILE, &serverLimit, nullptr), 0) << std::strerror(errno);
    auto presence = registerHost();

    const long residentBefore = residentKiB(server.pid());
    std::vector<in_addr> sources(kSilent);
    for (int i = 0; i < kSilent; ++i)
        inet_pton(AF_INET, loopback(1, i % 100, 1 + (i / 100) % 4).c_str(), &sources[i]);
    {
        const SilentCrowd crowd(server.port(), sources);
        // Waiting connections are capped whatever arrives; a few descriptors go to the listening
        // sockets, the presence connection and the standard streams.
        EXPECT_LE(openDescriptors(server.pid()), kPendingLimit + 32);

        const Lanes lanes = runSession(presence);
        EXPECT_TRUE(lanes.host && lanes.viewer);
        EXPECT_LE(openDescriptors(server.pid()), kPendingLimit + 32);
    }
    // Once the crowd has gone the server is about its size before: a few KiB per connection
    // that came and went would be over a hundred MiB. Not under AddressSanitizer, whose allocator
    // holds freed blocks in quarantine and never hands back the shadow pages the crowd touched,
    // so the resident size says nothing about the server there (LeakSanitizer reports the
    // server's leaks when it exits; README, "Sanitizers", says how to read a child's report).
#if !defined(__SANITIZE_ADDRESS__)
    long resident = 0;
    EXPECT_TRUE(eventually([&] { return (resident = residentKiB(server.pid())) < residentBefore + 32 * 1024; }, 20s))
        << resident << " KiB resident, " << residentBefore << " KiB before";
#else
    (void)residentBefore;
#endif
}

// Presence connections and relay lanes get TCP keep-alive, so that a peer that vanished
// without a word (power cut, NAT state dropped) does not hold them for ever.
TEST_F(AttackTest, PresenceAndLanesHaveKeepAlive) {
    constexpr int kKeepAliveTimer = 2;
    auto presence = registerHost();
    EXPECT_TRUE(eventually([&] { return serverSideTimer(server.port(), presence.fd()) == kKeepAliveTimer; }, 10s));
    const Lanes lanes = runSession(presence);
    ASSERT_TRUE(lanes.host && lanes.viewer);
    for (const auto* lane : {&*lanes.host, &*lanes.viewer})
        EXPECT_TRUE(eventually([&] { return serverSideTimer(server.port(), lane->fd()) == kKeepAliveTimer; }, 10s));
}

// CONNECT after CONNECT for one host, from 30 addresses (so that no per-address limit stops
// them): the host's presence is sent at most its rate of INCOMING lines, and the viewers
// beyond it are told at once instead of waiting out the approval window.
TEST_F(AttackTest, ConnectFloodIsCappedPerHost) {
    constexpr int kRequests = 300;
    constexpr double kRate = 5;  // the server's default, with bursts of twice that
    auto presence = registerHost();
    int granted = 0;
    int refused = 0;
    const auto start = Clock::now();
    for (int i = 0; i < kRequests; ++i) {
        const std::string reply =
            askFrom(loopback(2, i % 30, 1), server.port(), std::string("CONNECT|") + kViewerId + "|" + kHostId);
        if (reply.starts_with("SESSION|"))
            ++granted;
        else if (reply == "ERROR|too many requests")
            ++refused;
        else
            ADD_FAILURE() << "unexpected reply " << reply;
    }
    EXPECT_LE(granted, 2 * kRate + kRate * secondsSince(start) + 1);
    EXPECT_EQ(granted + refused, kRequests);
    // Every session granted was announced, and nothing else.
    for (int i = 0; i < granted; ++i)
        EXPECT_TRUE(presence.readLine().value_or("").starts_with("INCOMING|"));
    EXPECT_FALSE(presence.readLine(100ms).has_value());
    // Once the flood stops, a viewer gets through within a fraction of a second.
    std::string reply;
    EXPECT_TRUE(eventually([&] { return (reply = ask(std::string("CONNECT|") + kViewerId + "|" + kHostId))
                                     .starts_with("SESSION|"); },
                           10s))
        << reply;
}

// Lane requests with a wrong secret, one after another from one address: each is refused, but
// the log gets only a burst of lines and then a count of those held back.
TEST_F(AttackTest, LogFloodFromOneAddressIsThrottled) {
    constexpr int kRequests = 400;
    constexpr double kRate = 2;  // the server's default, with bursts of ten times that
    auto presence = registerHost();
    const Lanes lanes = runSession(presence);
    ASSERT_FALSE(lanes.sessionId.empty());
    const std::string wrongSecret(64, '0');
    const auto start = Clock::now();
    for (int i = 0; i < kRequests; ++i)
        EXPECT_EQ(ask("RELAY|" + lanes.sessionId + "|HOST|" + kHostId + "|" + wrongSecret),
                  "DENIED|invalid credentials");
    const double elapsed = secondsSince(start);
    const std::string log = server.stderrText();
    size_t written = 0;
    for (size_t at = 0; (at = log.find("refused: DENIED|invalid credentials", at)) != std::string::npos; ++at)
        ++written;
    EXPECT_GE(written, 1u);
    EXPECT_LE(written, 10 * kRate + kRate * elapsed + 1);
    EXPECT_TRUE(server.waitForLog("held back", 20s));
}

// Another address registers a host's ID while the host is connected and heartbeating: it must
// not take over the host's announcements (and with them the viewer's first encrypted frame).
TEST_F(AttackTest, LivePresenceIsNotTakenOverAndLookupsAreRateLimited) {
    auto presence = registerHost();
    SourceClient intruder("127.0.0.2", server.port());
    intruder.sendLine("HELLO|2");
    EXPECT_EQ(intruder.readLine(), "HELLO|2|OK");
    intruder.sendLine(std::string("HOST|") + kHostId + "|1700000000000000");
    EXPECT_EQ(intruder.readLine(), "ERROR|already registered");
    presence.sendLine("HEARTBEAT");
    EXPECT_TRUE(ask(std::string("CONNECT|") + kViewerId + "|" + kHostId).starts_with("SESSION|"));
    EXPECT_TRUE(presence.readLine().value_or("").starts_with("INCOMING|"));

    // Lookups: a home screen's burst is answered, a scan is not.
    constexpr int kLookups = 600;
    constexpr double kRate = 20;  // the server's default, with bursts of five times that
    int answered = 0;
    const auto start = Clock::now();
    for (int i = 0; i < kLookups; ++i) {
        const std::string reply = askFrom("127.0.0.3", server.port(), std::string("LOOKUP|") + kHostId);
        if (reply == std::string("PEER|") + kHostId + "|online")
            ++answered;
        else
            EXPECT_EQ(reply, "ERROR|too many requests");
    }
    EXPECT_GE(answered, 5 * kRate);
    EXPECT_LE(answered, 5 * kRate + kRate * secondsSince(start) + 1);
    EXPECT_EQ(askFrom("127.0.0.4", server.port(), std::string("LOOKUP|") + kHostId),
              std::string("PEER|") + kHostId + "|online");
}

class NatTest : public AttackTest {
protected:
    NatTest() : AttackTest({"--max-sessions-per-address", "2", "--max-connections-per-address", "4"}) {}
};

// Users behind one NAT share one address: sessions that have ended must not hold its session
// allowance, and registered hosts must not use up its connections.
TEST_F(NatTest, EndedSessionsAndPresenceDoNotUseUpTheAddress) {
    auto presence = registerHost();
    for (int round = 0; round < 3; ++round) {
        Lanes lanes = runSession(presence);
        ASSERT_TRUE(lanes.host && lanes.viewer) << "session " << round;
        lanes.host->close();
        lanes.viewer->close();
        const std::string ref = "session " + lanes.sessionId.substr(0, 8) + " media lane ";
        EXPECT_TRUE(eventually([&] {
            const std::string log = server.stderrText();
            return log.find(ref + "HOST closed") != std::string::npos ||
                   log.find(ref + "CONTROLLER closed") != std::string::npos;
        }, 20s));
    }

    std::vector<LoopbackClient> hosts;
    for (int i = 0; i < 6; ++i)
        hosts.push_back(registerHost("30000000" + std::to_string(i)));
    EXPECT_EQ(ask("LOOKUP|300000005"), "PEER|300000005|online");
}

}  // namespace
}  // namespace ostrel::test
