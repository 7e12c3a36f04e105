// Measures what running the rendezvous server as a cluster costs: a lane pair split across two
// nodes against a pair on one node of the same cluster (throughput, round trips), and LOOKUP and
// CONNECT rates of three nodes against one standalone server, all in the same run. Prints the
// figures; no pass/fail. Needs redis-server.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <sys/resource.h>
#include <sys/socket.h>

#include "support/server/loopback_client.h"
#include "support/server/redis_server_process.h"
#include "support/server/rendezvous_server_process.h"

using namespace std::chrono;
using ostrel::test::LoopbackClient;
using ostrel::test::RedisServerProcess;
using ostrel::test::RendezvousServerProcess;
using ostrel::test::fields;

namespace {

// 256 MiB is 4096 chunks of kChunk. Keep it a whole multiple: the sender sends in full chunks,
// while the receiver stops at kTransferBytes, so surplus bytes would stay in the socket and be
// read by the next run on the same lanes.
constexpr size_t kTransferBytes = size_t(256) << 20;
constexpr size_t kChunk = 64 * 1024;
constexpr int kRoundTrips = 10'000;
constexpr size_t kMessage = 64;
constexpr int kRepeats = 5;
constexpr auto kRateRun = seconds(3);
constexpr int kRequestThreads = 4;

// Every client comes from 127.0.0.1: the per-address limits and rates step aside.
const std::vector<std::string> kUnlimited{
    "--max-connections-per-address", "100000", "--max-connections-per-network", "100000",
    "--max-sessions-per-address", "1000000", "--max-relays-per-address", "100000",
    "--max-presence-per-address", "100000", "--lookups-per-second", "1000000",
    "--incoming-per-second", "1000000", "--max-pending-connections", "100000"};

// Copies the shared limits and appends the extra flags after them, so kUnlimited stays as it is
// for the standalone server.
std::vector<std::string> withArgs(std::vector<std::string> extra) {
    auto args = kUnlimited;
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
}

void sendAll(int fd, const char* data, size_t size) {
    // send may take just part of the buffer, so the loop moves on by what was accepted.
    // MSG_NOSIGNAL turns a closed peer into an error return, and so an exception here, instead of
    // a SIGPIPE that would end the process.
    while (size > 0) {
        const ssize_t n = send(fd, data, size, MSG_NOSIGNAL);
        if (n <= 0)
            throw std::runtime_error("send failed");
        data += n;
        size -= static_cast<size_t>(n);
    }
}

void receiveAll(int fd, char* data, size_t size) {
    // TCP keeps no message borders, so one 64-byte message may come in several pieces. A return of
    // 0 means the peer closed before the full size arrived, and is treated as a failure like an
    // error.
    while (size > 0) {
        const ssize_t n = recv(fd, data, size, 0);
        if (n <= 0)
            throw std::runtime_error("receive failed");
        data += n;
        size -= static_cast<size_t>(n);
    }
}

double throughputMBps(int from, int to) {
    std::vector<char> out(kChunk, 'x');
    // Sending needs its own thread: the socket buffers cannot hold the whole transfer, so a single
    // thread that sent everything first would block with nobody reading.
    std::thread sender([&] {
        for (size_t sent = 0; sent < kTransferBytes; sent += kChunk)
            sendAll(from, out.data(), kChunk);
    });
    std::vector<char> in(kChunk);
    const auto start = steady_clock::now();
    for (size_t received = 0; received < kTransferBytes;) {
        const ssize_t n = recv(to, in.data(), in.size(), 0);
        if (n <= 0)
            throw std::runtime_error("throughput receive failed");
        received += static_cast<size_t>(n);
    }
    const double seconds = duration<double>(steady_clock::now() - start).count();
    sender.join();
    // Decimal megabytes per second, although the transfer is sized in MiB: 268,435,456 bytes in
    // 0.5 s gives about 537 MB/s.
    return static_cast<double>(kTransferBytes) / 1e6 / seconds;
}

double medianRoundTripUs(int near, int far) {
    // The echo side handles exactly kRoundTrips messages, the same count as the loop below. If the
    // two counts differed, one side would wait for a message that never comes and the join would
    // hang.
    std::thread echo([&] {
        char message[kMessage];
        for (int i = 0; i < kRoundTrips; ++i) {
            receiveAll(far, message, kMessage);
            sendAll(far, message, kMessage);
        }
    });
    std::vector<double> samples;
    char message[kMessage] = {};
    for (int i = 0; i < kRoundTrips; ++i) {
        // One message is in flight at a time, so each sample covers the way there, the echo and
        // the way back, without queueing behind earlier messages.
        const auto start = steady_clock::now();
        sendAll(near, message, kMessage);
        receiveAll(near, message, kMessage);
        samples.push_back(duration<double, std::micro>(steady_clock::now() - start).count());
    }
    echo.join();
    std::sort(samples.begin(), samples.end());
    return samples[samples.size() / 2];
}

// Takes a copy because it sorts, which leaves the caller's runs in the order they were made. Needs
// at least one value; with the 5 of kRepeats it returns index 2, the true middle.
double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

LoopbackClient request(RendezvousServerProcess& at, const std::string& line) {
    return ostrel::test::requestAfterHello(at.host(), at.port(), line);
}

LoopbackClient registerHost(RendezvousServerProcess& at, const std::string& id) {
    auto presence = request(at, "HOST|" + id + "|1700000000000000");
    // readLine yields an optional, so a timeout compares unequal to the expected text and throws
    // just as a refusal does. The returned connection has to be kept open by the caller, as
    // session() reads the incoming requests from it.
    if (presence.readLine(seconds(10)) != "OK|" + id)
        throw std::runtime_error("registration refused");
    return presence;
}

// Both ends of one relayed session. The clients own their sockets, so the descriptors handed to
// the measuring functions are usable while this object lives and its lanes are open.
struct Lanes {
    LoopbackClient host;
    LoopbackClient viewer;
};

// CONNECT at `viewerNode`, ACCEPT at `hostNode`, then the host's lane there and the viewer's
// lane at `viewerNode`.
Lanes session(LoopbackClient& presence, const std::string& hostId, RendezvousServerProcess& hostNode,
              RendezvousServerProcess& viewerNode) {
    const std::string viewerId = "111111111";
    const auto reply = fields(ostrel::test::ask(viewerNode.host(), viewerNode.port(), "CONNECT|" + viewerId + "|" + hostId));
    // The next line on the presence connection must be the one caused by the CONNECT above.
    // Nothing else may read from that connection meanwhile, which is why main starts the Drain
    // objects after the last session() call.
    const auto incoming = fields(presence.readLine(seconds(10)).value_or(""));
    if (reply.size() != 2 || incoming.size() != 4)
        throw std::runtime_error("session request failed");
    if (ostrel::test::ask(hostNode.host(), hostNode.port(), "ACCEPT|" + reply[1] + "|" + hostId + "|" + incoming[3]) !=
        "OK")
        throw std::runtime_error("accept failed");
    // The viewer learns its token from WAIT, asked at its own node, while the host proves itself
    // with the fourth field of its incoming line. Each side presents its own value in the RELAY
    // request below.
    const auto accepted =
        fields(ostrel::test::ask(viewerNode.host(), viewerNode.port(), "WAIT|" + reply[1] + "|" + viewerId));
    if (accepted.size() != 2)
        throw std::runtime_error("no relay token");
    // Both RELAY requests go out before either READY is read. Waiting for the host's READY first
    // would block this thread before it had opened the viewer's lane.
    Lanes lanes{request(hostNode, "RELAY|" + reply[1] + "|HOST|" + hostId + "|" + incoming[3]),
                request(viewerNode, "RELAY|" + reply[1] + "|CONTROLLER|" + viewerId + "|" + accepted[1])};
    if (lanes.host.readLine(seconds(10)) != "READY" || lanes.viewer.readLine(seconds(10)) != "READY")
        throw std::runtime_error("lanes not paired");
    return lanes;
}

// One-shot requests (a connection each, as the clients make them) from several threads for a
// fixed time, spread over `nodes` in turn; answers per second that start with `expected`.
double requestRate(const std::vector<RendezvousServerProcess*>& nodes, const std::string& line,
                   const std::string& expected) {
    // Shared by all request threads, hence atomic. They live on this stack frame, and the joins
    // below keep them valid until the last thread is done.
    std::atomic<size_t> answered{0};
    std::atomic<size_t> wrong{0};
    const auto deadline = steady_clock::now() + kRateRun;
    std::vector<std::thread> threads;
    for (int t = 0; t < kRequestThreads; ++t) {
        threads.emplace_back([&, t] {
            // Each thread starts at its own index, so the threads do not all hit the same node
            // first: with 4 threads and 3 nodes they begin at nodes 0, 1, 2 and 0, then step on by
            // one per request. With a single node the remainder is 0 each time.
            for (size_t i = static_cast<size_t>(t); steady_clock::now() < deadline; ++i) {
                auto& node = *nodes[i % nodes.size()];
                if (ostrel::test::ask(node.host(), node.port(), line).starts_with(expected))
                    ++answered;
                else
                    ++wrong;
            }
        });
    }
    for (auto& thread : threads)
        thread.join();
    // Unexpected answers are left out of the rate and reported apart, so a server that refuses
    // quickly does not look fast.
    if (wrong > 0)
        std::printf("  (%zu unexpected answers to %s)\n", wrong.load(), line.c_str());
    // Divides by the planned run time: 30,000 matching answers in the 3 s run give 10,000 per
    // second.
    return static_cast<double>(answered) / duration<double>(kRateRun).count();
}

// Reads and drops what a presence connection receives, so INCOMING lines never back up.
class Drain {
public:
    // Keeps just the descriptor, so the presence connection must outlive this object. In main the
    // drains are declared after the connections and are therefore destroyed first.
    explicit Drain(LoopbackClient& presence) : _fd(presence.fd()), _thread([this] { _run(); }) {}
    ~Drain() {
        _stopped = true;
        _thread.join();
    }

private:
    void _run() {
        char buffer[65536];
        while (!_stopped) {
            // The 100 ms receive timeout lets the loop look at _stopped again on a quiet
            // connection; without it the destructor's join could wait forever.
            timeval wait{0, 100'000};
            setsockopt(_fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
            // Zero means the server closed the connection and ends the thread. A timeout returns
            // -1 and goes round again.
            if (recv(_fd, buffer, sizeof buffer, 0) == 0)
                return;
        }
    }
    int _fd;
    // Declared before _thread on purpose: members are initialised in declaration order, and the
    // thread reads this flag as soon as it starts.
    std::atomic<bool> _stopped{false};
    std::thread _thread;
};

}  // namespace

int main() {
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    // Raises the soft descriptor limit to the hard one before any server starts, since child
    // processes inherit the limit.
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);

    // Declared before the nodes, so it is destroyed after them and Redis is still there while they
    // shut down.
    RedisServerProcess redis;
    std::vector<std::unique_ptr<RendezvousServerProcess>> nodes;
    for (int i = 0; i < 3; ++i) {
        // Held by pointer so that the references a and b and the addresses in `cluster` stay valid
        // however the vector grows.
        nodes.push_back(std::make_unique<RendezvousServerProcess>(withArgs({"--redis", redis.url()})));
        if (!nodes.back()->waitForLog("cluster: connected to Redis", seconds(20)))
            throw std::runtime_error("node did not reach Redis");
    }
    RendezvousServerProcess& a = *nodes[0];
    RendezvousServerProcess& b = *nodes[1];

    // --- one lane pair split over two nodes against one pair on a single node of the cluster,
    // interleaved so that drift hits both alike
    auto presence = registerHost(a, "200000000");
    Lanes local = session(presence, "200000000", a, a);
    // The same host registration on node a serves both pairs; the viewer's node is the sole
    // difference between them.
    Lanes split = session(presence, "200000000", a, b);
    std::vector<double> localRuns, splitRuns, ratios;
    for (int i = 0; i < kRepeats; ++i) {
        localRuns.push_back(throughputMBps(local.host.fd(), local.viewer.fd()));
        splitRuns.push_back(throughputMBps(split.host.fd(), split.viewer.fd()));
        ratios.push_back(splitRuns.back() / localRuns.back());
    }
    // The viewer measures and the host echoes, the reverse of the throughput direction.
    const double localUs = medianRoundTripUs(local.viewer.fd(), local.host.fd());
    const double splitUs = medianRoundTripUs(split.viewer.fd(), split.host.fd());
    std::printf("relay throughput: split over two nodes %.0f MB/s, one node %.0f MB/s, ratio %.2f (medians of %d "
                "interleaved runs of %zu MiB; median per-run ratio %.2f)\n",
                median(splitRuns), median(localRuns), median(splitRuns) / median(localRuns), kRepeats,
                kTransferBytes >> 20, median(ratios));
    // A round trip crosses between the nodes twice, so half the difference is one crossing: 80 us
    // split against 50 us local gives 15 us each way.
    std::printf("round trip of %zu bytes (p50): split %.1f us, one node %.1f us, ratio %.2f; added by the node hop "
                "%.1f us each way\n",
                kMessage, splitUs, localUs, splitUs / localUs, (splitUs - localUs) / 2);
    // The relay lanes are finished with, but `presence` stays open: the LOOKUP and CONNECT runs
    // below ask for the host it registered.
    local.host.close();
    local.viewer.close();
    split.host.close();
    split.viewer.close();

    // --- request rates: three nodes (requests spread over them) against one standalone server
    RendezvousServerProcess standalone(kUnlimited);
    auto standalonePresence = registerHost(standalone, "200000001");
    // Must be running before the CONNECT runs, in which each session opened sends a line to the
    // host that nobody else reads.
    Drain drainCluster(presence);
    Drain drainStandalone(standalonePresence);
    const std::vector<RendezvousServerProcess*> cluster{nodes[0].get(), nodes[1].get(), nodes[2].get()};
    const std::vector<RendezvousServerProcess*> alone{&standalone};
    const double lookupsCluster = requestRate(cluster, "LOOKUP|200000000", "PEER|");
    const double lookupsAlone = requestRate(alone, "LOOKUP|200000001", "PEER|");
    const double connectsCluster = requestRate(cluster, "CONNECT|111111111|200000000", "SESSION|");
    const double connectsAlone = requestRate(alone, "CONNECT|111111111|200000001", "SESSION|");
    std::printf("LOOKUP: three nodes %.0f/s, one server %.0f/s, ratio %.2f (%d client threads, %lld s each)\n",
                lookupsCluster, lookupsAlone, lookupsCluster / lookupsAlone, kRequestThreads,
                static_cast<long long>(kRateRun.count()));
    std::printf("CONNECT: three nodes %.0f/s, one server %.0f/s, ratio %.2f (host on node 1: two thirds of the "
                "requests cross to it through Redis)\n",
                connectsCluster, connectsAlone, connectsCluster / connectsAlone);
    std::printf("cores available: %u (nodes, Redis and the clients share them)\n", std::thread::hardware_concurrency());
    return 0;
}
