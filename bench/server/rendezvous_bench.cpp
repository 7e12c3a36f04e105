// Measures the rendezvous server's relay against a direct loopback TCP connection in the same
// run, then the server's memory and CPU with many idle presence registrations and many lane
// pairs relaying at once. Prints the figures; no pass/fail.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include "support/server/loopback_client.h"
#include "support/server/rendezvous_server_process.h"

using namespace std::chrono;
using ostrel::test::LoopbackClient;
using ostrel::test::RendezvousServerProcess;
using ostrel::test::fields;

namespace {

// 512 MiB, or 8192 chunks of kChunk. It has to stay a whole multiple of the chunk, or the sender's
// surplus would be left in the socket for the next run.
constexpr size_t kTransferBytes = size_t(512) << 20;  // per throughput run
constexpr size_t kChunk = 64 * 1024;
constexpr int kRoundTrips = 20'000;
constexpr size_t kMessage = 64;
constexpr int kIdleHosts = 1000;
constexpr int kRelayPairs = 200;
constexpr int kRepeats = 7;

// Gives nine-digit ids from small indexes: 5 becomes "100000005" and 5000 becomes "100005000".
// Hosts use 0 to 999 and viewers start at 5000, so the two ranges do not meet while kIdleHosts
// stays at or below 5000.
std::string deviceId(int n) {
    char text[16];
    std::snprintf(text, sizeof text, "%09d", 100000000 + n);
    return text;
}

void sendAll(int fd, const char* data, size_t size) {
    // A partial send is normal on TCP, so the loop goes on with the rest. MSG_NOSIGNAL makes a
    // closed peer show up as an error return rather than a SIGPIPE.
    while (size > 0) {
        const ssize_t n = send(fd, data, size, MSG_NOSIGNAL);
        if (n <= 0)
            throw std::runtime_error("send failed");
        data += n;
        size -= static_cast<size_t>(n);
    }
}

void receiveAll(int fd, char* data, size_t size) {
    // Collects exactly `size` bytes however TCP splits them; a close before that counts as a
    // failure.
    while (size > 0) {
        const ssize_t n = recv(fd, data, size, 0);
        if (n <= 0)
            throw std::runtime_error("receive failed");
        data += n;
        size -= static_cast<size_t>(n);
    }
}

// A connected pair of sockets over plain loopback TCP: the baseline.
std::pair<int, int> directPair() {
    const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address);
    listen(listener, 1);
    // The port was left at zero, so bind picks a free one and getsockname has to read it back into
    // `address` before connect can use it.
    socklen_t length = sizeof address;
    getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
    const int a = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Connecting before accepting works in one thread because the kernel completes the handshake
    // for a listening socket and queues the connection until accept takes it.
    if (connect(a, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
        throw std::runtime_error("direct connect failed");
    const int b = accept(listener, nullptr, nullptr);
    // Closing the listener does not touch the accepted connection. The caller owns both returned
    // descriptors and must close them.
    close(listener);
    int one = 1;
    // Turns off Nagle's algorithm on both ends, so the 64-byte messages of the latency test are
    // not held back to be merged with later ones.
    setsockopt(a, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    setsockopt(b, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return {a, b};
}

double throughputMBps(int from, int to) {
    std::vector<char> out(kChunk, 'x');
    // Sends from a second thread while this one reads: 512 MiB does not fit in the socket buffers,
    // so sending it all first would block.
    std::thread sender([&] {
        for (size_t sent = 0; sent < kTransferBytes; sent += kChunk)
            sendAll(from, out.data(), kChunk);
    });
    std::vector<char> in(kChunk);
    const auto start = steady_clock::now();
    size_t received = 0;
    while (received < kTransferBytes) {
        const ssize_t n = recv(to, in.data(), in.size(), 0);
        if (n <= 0)
            throw std::runtime_error("throughput receive failed");
        received += static_cast<size_t>(n);
    }
    const double seconds = duration<double>(steady_clock::now() - start).count();
    sender.join();
    return static_cast<double>(kTransferBytes) / 1e6 / seconds;
}

struct Latency {
    double p50us, p99us;
};

// Round trips of a small message; the far side echoes it back.
Latency roundTrip(int near, int far) {
    std::atomic<bool> running{true};
    std::thread echo([&] {
        char message[kMessage];
        // Must match the number of messages sent below, or one side would wait forever and the
        // join would not return.
        for (int i = 0; i < kRoundTrips; ++i) {
            receiveAll(far, message, kMessage);
            sendAll(far, message, kMessage);
        }
    });
    std::vector<double> samples;
    samples.reserve(kRoundTrips);
    char message[kMessage] = {};
    for (int i = 0; i < kRoundTrips; ++i) {
        const auto start = steady_clock::now();
        sendAll(near, message, kMessage);
        receiveAll(near, message, kMessage);
        samples.push_back(duration<double, std::micro>(steady_clock::now() - start).count());
    }
    echo.join();
    std::sort(samples.begin(), samples.end());
    // With 20,000 sorted samples p50 is index 10,000 and p99 is index 19,800, which leaves 199
    // slower samples above it.
    return {samples[samples.size() / 2], samples[samples.size() * 99 / 100]};
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// cpuSeconds is the total since the process started, so callers take the difference of two
// readings; rssMiB is the value at the moment of reading.
struct ProcessUsage {
    double rssMiB;
    double cpuSeconds;
};

// Reads Linux's /proc and needs a pid whose entry still exists: with an empty stat text the substr
// below throws std::out_of_range.
ProcessUsage usageOf(pid_t pid) {
    ProcessUsage usage{0, 0};
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        // The kernel gives this value in kB. stod skips the leading blanks and stops at the unit,
        // so "VmRSS: 20480 kB" becomes 20.0 MiB.
        if (line.starts_with("VmRSS:"))
            usage.rssMiB = std::stod(line.substr(6)) / 1024.0;
    }
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // The second field is the process name in parentheses and may itself hold blanks or brackets.
    // Searching for the last ')' and skipping two characters lands on field 3, which is why the
    // loop counts from 3.
    std::istringstream rest(text.substr(text.rfind(')') + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i) {
        if (i == 14)
            utime = std::stoull(field);
        if (i == 15)
            stime = std::stoull(field);
    }
    // Fields 14 and 15 are user and system time in clock ticks: 250 ticks at 100 per second are
    // 2.5 s. Differences between readings are no finer than one tick.
    usage.cpuSeconds = static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
    return usage;
}

struct Lanes {
    LoopbackClient host;
    LoopbackClient viewer;
};

// Plays both host and viewer against one server. It keeps a reference, so the server must outlive
// it.
class Rendezvous {
public:
    explicit Rendezvous(RendezvousServerProcess& server) : _server(server) {}

    LoopbackClient registerHost(const std::string& id) {
        auto presence = request("HOST|" + id + "|1700000000000000");
        if (presence.readLine() != "OK|" + id)
            throw std::runtime_error("registration refused");
        return presence;
    }

    // A whole approval, then both media lanes, READY on each.
    Lanes session(LoopbackClient& presence, const std::string& hostId, const std::string& viewerId) {
        const auto reply = fields(ask("CONNECT|" + viewerId + "|" + hostId));
        // Expects the next unread line on `presence` to be the request made by the CONNECT above,
        // so sessions for one host have to be set up one after another.
        const auto incoming = fields(presence.readLine().value_or(""));
        if (reply.size() != 2 || incoming.size() != 4)
            throw std::runtime_error("session request failed");
        // References into `reply` and `incoming`, which live until the function returns.
        const std::string& id = reply[1];
        const std::string& secret = incoming[3];
        if (ask("ACCEPT|" + id + "|" + hostId + "|" + secret) != "OK")
            throw std::runtime_error("accept failed");
        const auto accepted = fields(ask("WAIT|" + id + "|" + viewerId));
        if (accepted.size() != 2)
            throw std::runtime_error("no relay token");
        // Opens both lanes before reading either READY, as this one thread has to supply both
        // sides of the pair.
        Lanes lanes{request("RELAY|" + id + "|HOST|" + hostId + "|" + secret),
                    request("RELAY|" + id + "|CONTROLLER|" + viewerId + "|" + accepted[1])};
        if (lanes.host.readLine() != "READY" || lanes.viewer.readLine() != "READY")
            throw std::runtime_error("lanes not paired");
        return lanes;
    }

private:
    LoopbackClient request(const std::string& line) {
        return ostrel::test::requestAfterHello(_server.host(), _server.port(), line);
    }
    std::string ask(const std::string& line) { return ostrel::test::ask(_server.host(), _server.port(), line); }

    RendezvousServerProcess& _server;
};

// Reads the current flags first so that adding O_NONBLOCK does not clear the others.
void setNonBlocking(int fd) { fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK); }

}  // namespace

int main() {
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    // The last stage holds 1000 presence connections and 400 lane sockets at once, more than a
    // common soft limit of 1024. Raised before the server starts so that the child process
    // inherits it.
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);

    // Every client here comes from 127.0.0.1, so the per-address and per-network limits step aside.
    RendezvousServerProcess server({"--max-connections-per-address", "100000", "--max-connections-per-network",
                                    "100000", "--max-sessions-per-address", "100000", "--max-relays-per-address",
                                    "100000", "--max-presence-per-address", "100000"});
    Rendezvous rendezvous(server);
    // Taken before the first client connects, as the baseline for the memory figure printed later.
    const ProcessUsage empty = usageOf(server.pid());

    // --- one lane pair against plain loopback TCP, interleaved so that drift hits both alike
    auto presence = rendezvous.registerHost(deviceId(0));
    Lanes relay = rendezvous.session(presence, deviceId(0), deviceId(5000));
    const auto [directA, directB] = directPair();
    std::vector<double> direct, relayed, ratios;
    double relayCpuSeconds = 0;
    for (int i = 0; i < kRepeats; ++i) {
        direct.push_back(throughputMBps(directA, directB));
        // Sampled right around the relayed run, so that server time spent during the direct run is
        // not counted.
        const double before = usageOf(server.pid()).cpuSeconds;
        relayed.push_back(throughputMBps(relay.host.fd(), relay.viewer.fd()));
        relayCpuSeconds += usageOf(server.pid()).cpuSeconds - before;
        ratios.push_back(relayed.back() / direct.back());
    }
    const Latency directLatency = roundTrip(directA, directB);
    // The viewer sends and the host echoes, so the message crosses the relay once in each
    // direction.
    const Latency relayLatency = roundTrip(relay.viewer.fd(), relay.host.fd());
    close(directA);
    close(directB);
    relay.host.close();
    relay.viewer.close();

    const double directMBps = median(direct);
    const double relayMBps = median(relayed);
    std::printf("relay throughput: %.0f MB/s, direct loopback: %.0f MB/s, ratio %.2f (medians of %d interleaved runs "
                "of %zu MiB; median of the per-run ratios %.2f)\n",
                relayMBps, directMBps, relayMBps / directMBps, kRepeats, kTransferBytes >> 20, median(ratios));
    // Seven runs of 512 MiB are 3.5 GiB, so 3.5 s of server CPU in total would print as 1.00.
    std::printf("server CPU while relaying: %.2f s per GiB\n",
                relayCpuSeconds / (static_cast<double>(kRepeats) * static_cast<double>(kTransferBytes) / (1 << 30)));
    std::printf("round trip of %zu bytes: direct p50 %.1f us p99 %.1f us; relayed p50 %.1f us p99 %.1f us; "
                "ratio p50 %.2f\n",
                kMessage, directLatency.p50us, directLatency.p99us, relayLatency.p50us, relayLatency.p99us,
                relayLatency.p50us / directLatency.p50us);
    // The relayed round trip passes the server twice, hence the half: 60 us against 20 us direct
    // means 20 us per pass.
    std::printf("added by one relay hop (half the round-trip difference): p50 %.1f us, p99 %.1f us\n",
                (relayLatency.p50us - directLatency.p50us) / 2, (relayLatency.p99us - directLatency.p99us) / 2);

    // --- 1,000 idle presence registrations
    std::vector<LoopbackClient> hosts;
    hosts.reserve(kIdleHosts);
    // The first registration is reused and the loop starts at 1, so hosts[i] holds the connection
    // of deviceId(i). The lane pairs below rely on that match.
    hosts.push_back(std::move(presence));
    for (int i = 1; i < kIdleHosts; ++i)
        hosts.push_back(rendezvous.registerHost(deviceId(i)));
    const ProcessUsage idleStart = usageOf(server.pid());
    std::this_thread::sleep_for(seconds(3));
    const ProcessUsage idleEnd = usageOf(server.pid());
    // CPU is the growth over the 3 s sleep, so 0.03 s of server time prints as 1 %.
    std::printf("server RSS: %.1f MiB empty, %.1f MiB with %d idle presence registrations; CPU while idle %.2f %%\n",
                empty.rssMiB, idleEnd.rssMiB, kIdleHosts, (idleEnd.cpuSeconds - idleStart.cpuSeconds) / 3.0 * 100);

    // --- 200 lane pairs relaying at once, each at about 4 Mbit/s (a busy 1080p stream)
    std::vector<Lanes> pairs;
    pairs.reserve(kRelayPairs);
    // Each pair takes its own host from the registrations above, so kRelayPairs must not exceed
    // kIdleHosts.
    for (int i = 0; i < kRelayPairs; ++i)
        pairs.push_back(rendezvous.session(hosts[static_cast<size_t>(i)], deviceId(i), deviceId(5000 + i)));
    // Done after session() has read READY from each lane. One thread serves all pairs from here
    // on, and a blocking call on one idle or full lane would hold up the rest.
    for (auto& pair : pairs) {
        setNonBlocking(pair.host.fd());
        setNonBlocking(pair.viewer.fd());
    }
    // Over 200 pairs this is 1 MB per tick and 100 MB/s in all.
    constexpr size_t kBurst = 5000;  // every 10 ms: 500 kB/s per pair
    constexpr auto kRun = seconds(5);
    std::vector<char> burst(kBurst, 'v');
    std::vector<char> sink(1 << 16);
    size_t sentBytes = 0, receivedBytes = 0;
    const ProcessUsage busyStart = usageOf(server.pid());
    double peakRss = busyStart.rssMiB;
    const auto started = steady_clock::now();
    auto tick = started;
    while (steady_clock::now() - started < kRun) {
        for (auto& pair : pairs) {
            const ssize_t n = send(pair.host.fd(), burst.data(), burst.size(), MSG_NOSIGNAL);
            // A full socket buffer makes the non-blocking send take less than the burst or fail.
            // The remainder is dropped, and counting just the accepted bytes keeps sentBytes a
            // total that the receivers can really reach.
            if (n > 0)
                sentBytes += static_cast<size_t>(n);
        }
        // Steps on from the previous tick, not from the current time, so one late round does not
        // shift the schedule. When the loop is behind, the receive part is skipped and the next
        // burst follows at once.
        tick += milliseconds(10);
        while (steady_clock::now() < tick) {
            for (auto& pair : pairs) {
                // Empties the lane until recv reports nothing more to read, then moves to the next
                // pair. The data goes into one shared buffer and is just counted.
                for (ssize_t n; (n = recv(pair.viewer.fd(), sink.data(), sink.size(), 0)) > 0;)
                    receivedBytes += static_cast<size_t>(n);
            }
            std::this_thread::sleep_for(milliseconds(1));
        }
        // Sampled once per tick, so a shorter spike in between can go unseen.
        peakRss = std::max(peakRss, usageOf(server.pid()).rssMiB);
    }
    const double elapsed = duration<double>(steady_clock::now() - started).count();
    const ProcessUsage busyEnd = usageOf(server.pid());
    // Kept apart because the drain below goes on adding to receivedBytes; the printed rate covers
    // just the timed run.
    const size_t receivedInRun = receivedBytes;
    // Whatever was still in flight must come out once sending stops: a relay that stalls
    // shows here as bytes that never arrive.
    const auto drainStart = steady_clock::now();
    // Ends as soon as the totals match, or after 10 s, so that missing bytes lead to the "NOT all
    // delivered" text instead of an endless wait.
    while (receivedBytes < sentBytes && steady_clock::now() - drainStart < seconds(10)) {
        for (auto& pair : pairs) {
            for (ssize_t n; (n = recv(pair.viewer.fd(), sink.data(), sink.size(), 0)) > 0;)
                receivedBytes += static_cast<size_t>(n);
        }
        std::this_thread::sleep_for(milliseconds(1));
    }
    // CPU is relative to one core: 2.5 s of server time over a 5 s run is 50 %, and a server busy
    // on several cores can pass 100 %.
    std::printf("%d lane pairs relaying %.1f MB/s in all (%.1f MB sent, %.1f MB received during the run, %s after "
                "it): server CPU %.1f %% of one core, RSS %.1f MiB (peak %.1f MiB)\n",
                kRelayPairs, static_cast<double>(receivedInRun) / 1e6 / elapsed, static_cast<double>(sentBytes) / 1e6,
                static_cast<double>(receivedInRun) / 1e6,
                receivedBytes == sentBytes ? "all delivered" : "NOT all delivered",
                (busyEnd.cpuSeconds - busyStart.cpuSeconds) / elapsed * 100, busyEnd.rssMiB, peakRss);
    return 0;
}
