// The real server binary on a loopback port, driven over plain TCP sockets.

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <map>
#include <random>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/server/loopback_client.h"
#include "support/server/rendezvous_server_process.h"

namespace ostrel::test {
namespace {

// Checks the line protocol as peers see it, with a fresh server process for each fixture test. The
// ServerTest helpers follow the protocol's order: registerHost() opens a presence, startSession()
// turns it into a session with a secret and perhaps a token, and hostLane() and viewerLane() spend
// those on relay connections. A connection lasts as long as its LoopbackClient, so scopes and
// close() calls decide when the server sees a peer leave. ShortLimitsTest and MetricsTest reuse
// the helpers against a server started with other options.
constexpr char kHostId[] = "222222222";
constexpr char kViewerId[] = "111111111";

// The fixed seed gives the same bytes on each run, so a failure can be repeated. The data may hold
// zeros and line feeds, which a relay must pass on untouched.
std::string randomBytes(size_t n, unsigned seed) {
    std::mt19937 generator(seed);
    std::string bytes(n, '\0');
    for (auto& b : bytes)
        b = static_cast<char>(generator());
    return bytes;
}

class ServerTest : public ::testing::Test {
protected:
    // GoogleTest builds a new fixture for each test, so no presence or session carries over.
    // Derived fixtures pass their server options through here.
    explicit ServerTest(std::vector<std::string> args = {}) : server(std::move(args)) {}

    // The test:: qualifier is needed: inside the class, plain ask would find this one-argument
    // member and hide the free function.
    std::string ask(std::string_view request) { return test::ask(server.host(), server.port(), request); }
    LoopbackClient connect() { return LoopbackClient(server.host(), server.port()); }
    LoopbackClient request(std::string_view line) { return requestAfterHello(server.host(), server.port(), line); }

    // The returned connection is the registration itself. A caller that drops it takes the host
    // offline.
    LoopbackClient registerHost(const std::string& id = kHostId) {
        auto presence = request("HOST|" + id + "|1700000000000000");
        EXPECT_EQ(presence.readLine(), "OK|" + id);
        return presence;
    }

    // Holding the presence here keeps the host connected for as long as the Session lives. The
    // token stays empty until the session has been accepted.
    struct Session {
        LoopbackClient presence;
        std::string id, secret, token;
    };

    // Presence, CONNECT, INCOMING and (when asked) ACCEPT plus the ACCEPTED token.
    Session startSession(bool accept = true) {
        // The order matters: CONNECT finds a host only while its presence is open, and INCOMING
        // arrives on that presence. With accept false the caller sends ACCEPT or REJECT itself and
        // fills in the token. EXPECT_EQ does not stop the helper, but at() throws on a reply with
        // too few fields, which also fails the test.
        Session s{registerHost(), "", "", ""};
        const auto reply = fields(ask(std::string("CONNECT|") + kViewerId + "|" + kHostId));
        EXPECT_EQ(reply.size(), 2u);
        EXPECT_EQ(reply.at(0), "SESSION");
        const auto incoming = fields(s.presence.readLine().value_or(""));
        EXPECT_EQ(incoming.size(), 4u);
        EXPECT_EQ(incoming.at(0), "INCOMING");
        EXPECT_EQ(incoming.at(1), reply.at(1));
        EXPECT_EQ(incoming.at(2), kViewerId);
        s.id = reply.at(1);
        // The secret reaches the host alone, through INCOMING; the reply to CONNECT has two fields
        // and does not carry it.
        s.secret = incoming.at(3);
        if (accept) {
            EXPECT_EQ(ask("ACCEPT|" + s.id + "|" + kHostId + "|" + s.secret), "OK");
            const auto accepted = fields(ask("WAIT|" + s.id + "|" + kViewerId));
            EXPECT_EQ(accepted.size(), 2u);
            EXPECT_EQ(accepted.at(0), "ACCEPTED");
            // The token is the viewer's counterpart to the secret, and WAIT hands it out once the
            // host has accepted.
            s.token = accepted.at(1);
        }
        return s;
    }

    // Returns without reading the reply, because READY comes only when the partner lane is there
    // too; waiting for it here would stall a test that opens its lanes one after another. Without
    // the CONTROL suffix the lane is a media lane.
    LoopbackClient hostLane(const Session& s, bool control = false) {
        return request("RELAY|" + s.id + "|HOST|" + kHostId + "|" + s.secret + (control ? "|CONTROL" : ""));
    }
    // The viewer proves itself with the token where the host uses the secret. The roles are not
    // interchangeable, as CredentialsAreChecked shows.
    LoopbackClient viewerLane(const Session& s, bool control = false) {
        return request("RELAY|" + s.id + "|CONTROLLER|" + kViewerId + "|" + s.token + (control ? "|CONTROL" : ""));
    }

    RendezvousServerProcess server;
};

TEST_F(ServerTest, WrongHelloIsAnsweredWithTheSupportedVersionAndClosed) {
    // The list includes the server's own reply line and an empty line: neither may pass as a
    // greeting, and the empty one must be answered instead of skipped.
    for (const char* hello : {"HELLO|1", "HELLO|3", "HELLO|2|OK", "GET / HTTP/1.1", ""}) {
        auto client = connect();
        client.sendLine(hello);
        EXPECT_EQ(client.readLine(), "HELLO|2|UNSUPPORTED") << hello;
        EXPECT_TRUE(client.closedWithin(2s)) << hello;
    }
    // A CR before the LF is tolerated.
    auto client = connect();
    client.send("HELLO|2\r\n");
    EXPECT_EQ(client.readLine(), "HELLO|2|OK");
}

TEST_F(ServerTest, LookupFollowsPresence) {
    EXPECT_EQ(ask(std::string("LOOKUP|") + kHostId), std::string("NOT_FOUND|") + kHostId);
    {
        // The inner scope ends the presence at its closing brace, while the lookup before it still
        // finds the host online.
        auto presence = registerHost();
        auto lookup = request(std::string("LOOKUP|") + kHostId);
        EXPECT_EQ(lookup.readLine(), std::string("PEER|") + kHostId + "|online");
        EXPECT_TRUE(lookup.closedWithin(2s));
    }
    // The server notices a closed socket in its own time. Without this wait the next LOOKUP could
    // still be told that the host is online.
    ASSERT_TRUE(server.waitForLog(std::string("presence ") + kHostId + " disconnected", 5s));
    EXPECT_EQ(ask(std::string("LOOKUP|") + kHostId), std::string("NOT_FOUND|") + kHostId);
    EXPECT_EQ(ask(std::string("CONNECT|") + kViewerId + "|" + kHostId), std::string("NOT_FOUND|") + kHostId);
}

TEST_F(ServerTest, ApprovedSessionRelaysBothLanesBothWays) {
    // Left unaccepted so that WAIT can be seen to answer WAITING first and ACCEPTED after.
    Session s = startSession(false);
    EXPECT_EQ(ask("WAIT|" + s.id + "|" + kViewerId), "WAITING");
    EXPECT_EQ(ask("ACCEPT|" + s.id + "|" + kHostId + "|" + s.secret), "OK");
    const auto accepted = fields(ask("WAIT|" + s.id + "|" + kViewerId));
    ASSERT_EQ(accepted.size(), 2u);
    s.token = accepted[1];

    // The viewer's lanes open in the opposite order to the host's, so pairing by order of arrival
    // instead of by kind would join media to control.
    auto hostMedia = hostLane(s);
    auto hostControl = hostLane(s, true);
    auto viewerControl = viewerLane(s, true);
    auto viewerMedia = viewerLane(s);
    for (auto* lane : {&hostMedia, &hostControl, &viewerControl, &viewerMedia})
        EXPECT_EQ(lane->readLine(), "READY");

    // Several MB each way at once on the media lane, while the control lane stays separate.
    const std::string down = randomBytes(3 << 20, 1);
    const std::string up = randomBytes(1 << 20, 2);
    // The senders need their own threads: these amounts can exceed what the sockets buffer, so
    // send() may block until the other end reads, and this thread does the reading.
    std::thread hostSender([&] { hostMedia.send(down); });
    std::thread viewerSender([&] { viewerMedia.send(up); });
    viewerControl.send("pointer");
    EXPECT_EQ(hostControl.readExactly(7), "pointer");
    // All of one direction is read before the other is touched, so a backlog towards the host must
    // not hold up the bytes going to the viewer.
    EXPECT_EQ(viewerMedia.readExactly(down.size(), 20s), down);
    EXPECT_EQ(hostMedia.readExactly(up.size(), 20s), up);
    hostSender.join();
    viewerSender.join();

    // Closing one side closes its partner, and only that lane.
    hostMedia.close();
    EXPECT_TRUE(viewerMedia.closedWithin(3s));
    hostControl.send("still here");
    EXPECT_EQ(viewerControl.readExactly(10), "still here");
    viewerControl.close();
    EXPECT_TRUE(hostControl.closedWithin(3s));

    // Nothing that grants access reaches the log.
    const std::string log = server.stderrText();
    EXPECT_EQ(log.find(s.secret), std::string::npos);
    EXPECT_EQ(log.find(s.token), std::string::npos);
    EXPECT_EQ(log.find(s.id), std::string::npos);
}

TEST_F(ServerTest, BytesSentRightAfterReadyAreNotLost) {
    Session s = startSession();
    auto host = hostLane(s);
    // The viewer pipelines its first bytes behind the request line, before READY.
    auto viewer = connect();
    // The greeting, the request and eleven raw bytes go out in one send. Whatever the server has
    // read beyond the request line must reach the host after its READY, or those bytes are lost.
    viewer.send("HELLO|2\nRELAY|" + s.id + "|CONTROLLER|" + kViewerId + "|" + s.token + "\nearly bytes");
    EXPECT_EQ(viewer.readLine(), "HELLO|2|OK");
    EXPECT_EQ(viewer.readLine(), "READY");
    EXPECT_EQ(host.readLine(), "READY");
    EXPECT_EQ(host.readExactly(11), "early bytes");
}

TEST_F(ServerTest, RejectedSessionOpensNoLanes) {
    Session s = startSession(false);
    EXPECT_EQ(ask("REJECT|" + s.id + "|" + kHostId + "|" + s.secret), "OK");
    EXPECT_EQ(ask("WAIT|" + s.id + "|" + kViewerId), "REJECTED");
    // The secret is the right one, so the refusal comes from the state of the session and not from
    // the credentials.
    auto lane = hostLane(s);
    EXPECT_EQ(lane.readLine(), "DENIED|not accepted");
    EXPECT_TRUE(lane.closedWithin(2s));
}

TEST_F(ServerTest, CredentialsAreChecked) {
    Session s = startSession(false);
    std::string wrongSecret = s.secret;
    // Changes one character and keeps the length. An 'a' becomes 'b' and anything else becomes
    // 'a', so the result always differs from the real secret.
    wrongSecret[0] = wrongSecret[0] == 'a' ? 'b' : 'a';
    EXPECT_EQ(ask("ACCEPT|" + s.id + "|" + kHostId + "|" + wrongSecret), "ERROR|invalid");
    // The right secret under the viewer's id fails as well: a secret counts only together with the
    // host it was issued to.
    EXPECT_EQ(ask("ACCEPT|" + s.id + "|" + kViewerId + "|" + s.secret), "ERROR|invalid");
    EXPECT_EQ(ask("WAIT|" + s.id + "|333333333"), "EXPIRED");  // another controller learns nothing
    // The failed attempts must not have accepted or ended the session.
    EXPECT_EQ(ask("WAIT|" + s.id + "|" + kViewerId), "WAITING");
    EXPECT_EQ(ask("ACCEPT|" + s.id + "|" + kHostId + "|" + s.secret), "OK");
    s.token = fields(ask("WAIT|" + s.id + "|" + kViewerId)).at(1);

    // Each row spoils one part of a good request: a wrong secret, the token and the secret used in
    // each other's role, an empty token, another viewer's id, an unknown session and a role that
    // does not exist. The replies tell bad credentials, unknown sessions and malformed lines
    // apart.
    const struct {
        std::string line;
        std::string reply;
    } cases[] = {
        {"RELAY|" + s.id + "|HOST|" + kHostId + "|" + wrongSecret, "DENIED|invalid credentials"},
        {"RELAY|" + s.id + "|HOST|" + kHostId + "|" + s.token, "DENIED|invalid credentials"},
        {"RELAY|" + s.id + "|CONTROLLER|" + kViewerId + "|" + s.secret, "DENIED|invalid credentials"},
        {"RELAY|" + s.id + "|CONTROLLER|" + kViewerId + "|", "DENIED|invalid credentials"},
        {"RELAY|" + s.id + "|CONTROLLER|333333333|" + s.token, "DENIED|invalid credentials"},
        {"RELAY|00000000000000000000000000000000|HOST|" + std::string(kHostId) + "|" + s.secret,
         "DENIED|unknown session"},
        {"RELAY|" + s.id + "|OBSERVER|" + kViewerId + "|" + s.token, "DENIED|malformed"},
    };
    for (const auto& c : cases) {
        auto lane = request(c.line);
        EXPECT_EQ(lane.readLine(), c.reply) << c.line;
        EXPECT_TRUE(lane.closedWithin(2s)) << c.line;
    }
    // The refused attempts left nothing behind: the real lanes still pair.
    auto host = hostLane(s);
    auto viewer = viewerLane(s);
    EXPECT_EQ(host.readLine(), "READY");
    EXPECT_EQ(viewer.readLine(), "READY");
}

TEST_F(ServerTest, UnknownAndMalformedRequestsAreAnsweredWithAnError) {
    // An unknown verb and a known verb with too few fields get different errors.
    EXPECT_EQ(ask("FETCH|everything"), "ERROR|unknown request");
    EXPECT_EQ(ask("LOOKUP"), "ERROR|malformed request");
    EXPECT_EQ(ask("CONNECT|111111111"), "ERROR|malformed request");
}

TEST_F(ServerTest, NewerPresenceReplacesAndClosesTheOlder) {
    auto older = registerHost();
    // registerHost() also checks that the second registration under the same id is answered with
    // OK and not refused.
    auto newer = registerHost();
    EXPECT_TRUE(older.closedWithin(3s));
    ASSERT_EQ(fields(ask(std::string("CONNECT|") + kViewerId + "|" + kHostId)).at(0), "SESSION");
    // The call has to arrive on the newer connection, which shows that the registration moved over
    // and was not just kept beside the old one.
    const auto incoming = newer.readLine();
    ASSERT_TRUE(incoming.has_value());
    EXPECT_EQ(fields(*incoming).at(0), "INCOMING");
    // The older connection ending does not unregister the newer one.
    EXPECT_EQ(ask(std::string("LOOKUP|") + kHostId), std::string("PEER|") + kHostId + "|online");
}

TEST_F(ServerTest, OverLongLineIsRefused) {
    // 512 bytes with the line feed is the most a line may hold.
    const std::string longest = "LOOKUP|" + std::string(504, '7');
    // "LOOKUP|" is 7 characters, and 7 + 504 + 1 for the line feed makes 512. The check keeps the
    // sample exactly on the limit if someone edits it.
    ASSERT_EQ(longest.size() + 1, 512u);
    EXPECT_EQ(ask(longest), "NOT_FOUND|" + std::string(504, '7'));

    // One more digit makes 513 bytes with the line feed, the smallest excess.
    auto client = request(longest + "7");
    EXPECT_EQ(client.readLine(), "ERROR|line too long");
    EXPECT_TRUE(client.closedWithin(2s));

    auto endless = connect();
    // No line feed is ever sent, so the server has to refuse on length alone instead of waiting
    // for the end of the line. This also happens before any greeting.
    endless.send(std::string(4096, 'H'));
    EXPECT_EQ(endless.readLine(), "ERROR|line too long");
    EXPECT_TRUE(endless.closedWithin(2s));

    // A presence connection that sends an over-long line loses its registration.
    auto presence = registerHost();
    presence.send(std::string(600, 'x'));
    EXPECT_TRUE(presence.closedWithin(3s));
    ASSERT_TRUE(server.waitForLog("line too long", 3s));
    EXPECT_EQ(ask(std::string("LOOKUP|") + kHostId), std::string("NOT_FOUND|") + kHostId);
}

TEST(ServerProcessTest, HelpUsageAndBadOptions) {
    const std::string binary = std::string(OSTRELDESK_BIN_DIR) + "/ostreldesk-rendezvous";
    // Standard error is not redirected into the pipe, so the help text has to come on standard
    // output.
    FILE* help = popen((binary + " --help").c_str(), "r");
    ASSERT_NE(help, nullptr);
    std::string text;
    char chunk[512];
    while (size_t n = fread(chunk, 1, sizeof chunk, help))
        text.append(chunk, n);
    const int helpStatus = pclose(help);
    EXPECT_TRUE(WIFEXITED(helpStatus) && WEXITSTATUS(helpStatus) == 0);
    for (const char* option : {"--bind", "--port", "--max-line-length", "--read-timeout", "--presence-timeout",
                               "--approval-window", "--unpaired-lane-wait", "--udp-relay-grace"})
        EXPECT_NE(text.find(option), std::string::npos) << option;

    // 70000 is above 65535, the highest port. Exit code 2 marks a bad option, apart from the 1
    // that a port already in use gives below. system() returns a wait status, which has to be
    // decoded first.
    const int badStatus = std::system((binary + " --port 70000 2>/dev/null").c_str());
    EXPECT_TRUE(WIFEXITED(badStatus) && WEXITSTATUS(badStatus) == 2);
}

TEST(ServerProcessTest, EndsCleanlyOnSigterm) {
    // Exit code 0 means that the server handled the signal and ended by itself; a process killed
    // by the signal would have no normal exit code.
    RendezvousServerProcess server;
    EXPECT_EQ(server.stop(), 0);
}

TEST(ServerProcessTest, PortAlreadyTakenIsAFailure) {
    // Has to stay alive until the second server has exited, since it is what occupies the port.
    RendezvousServerProcess first;
    const std::string binary = std::string(OSTRELDESK_BIN_DIR) + "/ostreldesk-rendezvous";
    const int status =
        std::system((binary + " --bind 127.0.0.1 --port " + std::to_string(first.port()) + " 2>/dev/null").c_str());
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1);
}

class ShortLimitsTest : public ServerTest {
protected:
    // The times are in seconds, well below the 2 to 5 seconds the tests allow for their effects.
    // registerHost() sends no heartbeat, so a presence lasts about one second here and steps that
    // need the host must follow promptly. Every client connects over loopback, so all connections
    // of a test count against the same per-address limits.
    ShortLimitsTest()
        : ServerTest({"--hello-timeout", "0.5", "--read-timeout", "0.5", "--approval-window", "1", "--unpaired-lane-wait", "1",
                      "--presence-timeout", "1", "--max-connections-per-address", "6",
                      "--max-sessions-per-address", "2", "--max-relays-per-address", "2"}) {}
};

TEST_F(ShortLimitsTest, SilentConnectionsAreDropped) {
    auto silent = connect();
    EXPECT_EQ(silent.readLine(3s), "ERROR|timeout");
    EXPECT_TRUE(silent.closedWithin(2s));

    // The greeting is complete, so from here the limit on reading the request applies and no
    // longer the one on the greeting.
    auto afterHello = connect();
    afterHello.sendLine("HELLO|2");
    EXPECT_EQ(afterHello.readLine(), "HELLO|2|OK");
    EXPECT_EQ(afterHello.readLine(2s), "ERROR|timeout");
    EXPECT_TRUE(afterHello.closedWithin(2s));

    // A byte at a time does not stretch the limit.
    auto trickle = connect();
    trickle.send("HEL");
    EXPECT_EQ(trickle.readLine(2s), "ERROR|timeout");
}

TEST_F(ShortLimitsTest, FloodFromOneAddressIsRefused) {
    std::vector<LoopbackClient> held;
    // Reading the reply shows that the server has taken the connection before the next one is
    // opened. Each then has half a second to send its request, so the seventh must arrive before
    // the first ones time out.
    for (int i = 0; i < 6; ++i) {
        held.push_back(connect());
        held.back().sendLine("HELLO|2");
        ASSERT_EQ(held.back().readLine(), "HELLO|2|OK");
    }
    // Sends nothing: the refusal comes on connecting, before any greeting.
    auto extra = connect();
    EXPECT_EQ(extra.readLine(), "ERROR|too many connections");
    EXPECT_TRUE(extra.closedWithin(2s));

    // Once one of them is served and closed, its place is free again.
    held.back().sendLine(std::string("LOOKUP|") + kHostId);
    EXPECT_EQ(held.back().readLine(), std::string("NOT_FOUND|") + kHostId);
    // Waiting for the close makes sure that the server has finished with this connection before
    // its place is claimed.
    EXPECT_TRUE(held.back().closedWithin(2s));
    auto next = connect();
    next.sendLine("HELLO|2");
    EXPECT_EQ(next.readLine(), "HELLO|2|OK");
}

TEST_F(ShortLimitsTest, SessionsAndRelaysPerAddressAreLimited) {
    Session s = startSession();
    // The second session is allowed although the first is already accepted, so the third CONNECT
    // shows that accepted and pending sessions count together.
    ASSERT_EQ(fields(ask(std::string("CONNECT|") + kViewerId + "|" + kHostId)).at(0), "SESSION");
    EXPECT_EQ(ask(std::string("CONNECT|") + kViewerId + "|" + kHostId), "ERROR|too many sessions");

    // Two waiting lanes already use up the limit of two, though neither has a partner. The
    // viewer's lane would have completed the media pair and is refused all the same.
    auto media = hostLane(s);
    auto control = hostLane(s, true);
    auto third = viewerLane(s);
    EXPECT_EQ(third.readLine(), "DENIED|too many relays");
}

TEST_F(ShortLimitsTest, UnansweredSessionExpires) {
    Session s = startSession(false);
    EXPECT_EQ(ask("WAIT|" + s.id + "|" + kViewerId), "WAITING");
    // The log line marks the moment the session is dropped, which a fixed sleep could miss.
    ASSERT_TRUE(server.waitForLog("dropped: its time is up", 5s));
    EXPECT_EQ(ask("WAIT|" + s.id + "|" + kViewerId), "EXPIRED");
    // The secret is still the right one, but the session it belonged to is gone.
    EXPECT_EQ(ask("ACCEPT|" + s.id + "|" + kHostId + "|" + s.secret), "ERROR|invalid");
}

TEST_F(ShortLimitsTest, UnpairedLaneGivesUp) {
    Session s = startSession();
    auto lonely = hostLane(s);
    // The reply is allowed 3 seconds, against the one second that a lane may wait unpaired.
    EXPECT_EQ(lonely.readLine(3s), "DENIED|timeout");
    EXPECT_TRUE(lonely.closedWithin(2s));
}

TEST_F(ShortLimitsTest, WaitingLaneThatLeavesOrIsReplacedIsNotPaired) {
    Session s = startSession();
    {
        auto gone = hostLane(s);
        // Without this wait the lane could close before the server had it waiting, and the test
        // would not cover a waiting lane that leaves.
        ASSERT_TRUE(server.waitForLog("media lane HOST waiting", 2s));
    }
    ASSERT_TRUE(server.waitForLog("ended unpaired: closed by the client", 3s));
    // The lane that left is not taken for the viewer's: this one waits alone and gives up.
    auto viewerMedia = viewerLane(s);
    // Pairing with the departed lane would have produced READY here.
    EXPECT_EQ(viewerMedia.readLine(3s), "DENIED|timeout");

    auto older = hostLane(s, true);
    // The older lane must be waiting before the newer one connects, otherwise it is open which of
    // the two replaces the other.
    ASSERT_TRUE(server.waitForLog("control lane HOST waiting", 2s));
    auto newer = hostLane(s, true);
    EXPECT_EQ(older.readLine(), "DENIED|replaced");
    // Both remaining lanes get READY, so the viewer was joined to the replacement and not to the
    // lane that was turned away.
    auto viewerControl = viewerLane(s, true);
    EXPECT_EQ(viewerControl.readLine(), "READY");
    EXPECT_EQ(newer.readLine(), "READY");
}

TEST_F(ShortLimitsTest, AcceptedSessionWithoutLanesExpires) {
    Session s = startSession();
    // Being accepted does not keep a session alive; without lanes it runs out as well. The late
    // lane then hears "unknown session", not "invalid credentials", because the id itself is
    // forgotten.
    ASSERT_TRUE(server.waitForLog("dropped: its time is up", 5s));
    auto late = hostLane(s);
    EXPECT_EQ(late.readLine(), "DENIED|unknown session");
}

TEST_F(ShortLimitsTest, HeartbeatsKeepPresenceAliveAndSilenceEndsIt) {
    auto presence = registerHost();
    // Twice the presence limit, with heartbeats well inside it.
    for (int i = 0; i < 8; ++i) {
        std::this_thread::sleep_for(250ms);
        presence.sendLine("HEARTBEAT");
    }
    EXPECT_EQ(ask(std::string("LOOKUP|") + kHostId), std::string("PEER|") + kHostId + "|online");
    // No heartbeat follows the loop, so the limit now runs out. The LOOKUP in between came over
    // another connection and does not count as one.
    EXPECT_TRUE(presence.closedWithin(3s));
    EXPECT_TRUE(server.waitForLog(std::string("presence ") + kHostId + " dropped: no heartbeat", 2s));
    EXPECT_EQ(ask(std::string("LOOKUP|") + kHostId), std::string("NOT_FOUND|") + kHostId);
}

class MetricsTest : public ServerTest {
protected:
    // Port 0 lets the system pick a free port, which scrape() learns from the server's standard
    // output.
    MetricsTest() : ServerTest({"--metrics", "127.0.0.1:0"}) {}

    // One scrape of GET /metrics: sample name (with labels) → value.
    std::map<std::string, double> scrape() {
        if (metricsPort == 0) {
            const std::string line = server.nextStdoutLine(10s);
            EXPECT_TRUE(line.starts_with("ostreldesk-rendezvous metrics on 127.0.0.1:")) << line;
            metricsPort = static_cast<uint16_t>(std::stoi(line.substr(line.rfind(':') + 1)));
        }
        LoopbackClient client("127.0.0.1", metricsPort);
        client.send("GET /metrics HTTP/1.1\r\nHost: test\r\n\r\n");
        std::map<std::string, double> values;
        EXPECT_EQ(client.readLine().value_or(""), "HTTP/1.1 200 OK");  // the reader drops the CR
        bool body = false;
        // The empty line that ends the HTTP headers switches to the body; the loop ends when
        // readLine() has nothing more to give.
        while (const auto line = client.readLine()) {
            const std::string& text = *line;
            if (!body) {
                body = text.empty();
                continue;
            }
            if (text.empty() || text.front() == '#')
                continue;
            // Splits at the last space, so a label value may itself contain spaces:
            // name{reason="bad_request"} 1 becomes the key name{reason="bad_request"} with the
            // value 1.
            const auto space = text.rfind(' ');
            values[text.substr(0, space)] = std::stod(text.substr(space + 1));
        }
        return values;
    }

    // Scrapes until `check` holds for a scrape (the counters trail the traffic by a moment).
    bool scrapeUntil(const std::function<bool(std::map<std::string, double>&)>& check) {
        // The checks index the map with [], which inserts missing names; that is why it is passed
        // as non-const, and why an absent sample reads as 0. On timeout the values of the last
        // scrape are reported as failures, to show which one was off.
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        for (;;) {
            auto values = scrape();
            if (check(values))
                return true;
            if (std::chrono::steady_clock::now() > deadline) {
                for (const auto& [name, value] : values)
                    ADD_FAILURE() << name << " = " << value;
                return false;
            }
            std::this_thread::sleep_for(50ms);
        }
    }

    uint16_t metricsPort = 0;
};

TEST_F(MetricsTest, GaugesAndCountersFollowRealTraffic) {
    // at() throws for a missing name, so the gauges have to be exported as 0 before there is any
    // traffic.
    const auto start = scrape();
    EXPECT_EQ(start.at("ostreldesk_presence_online"), 0);
    EXPECT_EQ(start.at("ostreldesk_relay_pairs_active"), 0);

    // Three presences, one of them in a session whose lanes relay 300 kB.
    auto other1 = registerHost("333333333");
    auto other2 = registerHost("444444444");
    // Registers the default host id, which makes the third presence beside the two above.
    Session s = startSession();
    auto host = hostLane(s);
    auto viewer = viewerLane(s);
    EXPECT_EQ(host.readLine(), "READY");
    EXPECT_EQ(viewer.readLine(), "READY");
    const std::string down = randomBytes(200'000, 3);
    const std::string up = randomBytes(100'000, 4);
    // The larger direction is sent from a thread so that this one is free to read it at the
    // viewer's end.
    std::thread sender([&] { host.send(down); });
    viewer.send(up);
    EXPECT_EQ(viewer.readExactly(down.size(), 20s), down);
    EXPECT_EQ(host.readExactly(up.size(), 20s), up);
    sender.join();

    // Turned away: a malformed request; and three datagrams on the UDP port.
    EXPECT_EQ(ask("CONNECT|111111111"), "ERROR|malformed request");
    // A bare socket is enough, since no answer is expected. The datagrams go to the same port
    // number as the TCP side.
    const int udp = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(server.port());
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    for (int i = 0; i < 3; ++i)
        sendto(udp, "junk", 4, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    close(udp);

    EXPECT_TRUE(scrapeUntil([](auto& v) {
        // 200,000 bytes one way and 100,000 the other make the 300,000 expected. The refusal count
        // must be exactly 1, for the one malformed CONNECT.
        return v["ostreldesk_presence_online"] == 3 && v["ostreldesk_sessions_active"] == 1 &&
               v["ostreldesk_relay_pairs_active"] == 1 && v["ostreldesk_relay_bytes_total"] >= 300'000 &&
               v["ostreldesk_udp_datagrams_total"] >= 3 &&
               v["ostreldesk_refusals_total{reason=\"bad_request\"}"] == 1;
    }));

    // The lanes end, then a presence leaves: the gauges come down, the counters stay.
    host.close();
    EXPECT_TRUE(viewer.closedWithin(5s));
    // One of three presences leaves, so the gauge should settle at 2: the other extra host and the
    // session's own.
    other1.close();
    EXPECT_TRUE(scrapeUntil([](auto& v) {
        return v["ostreldesk_relay_pairs_active"] == 0 && v["ostreldesk_presence_online"] == 2 &&
               v["ostreldesk_relay_bytes_total"] >= 300'000;
    }));
}

}  // namespace
}  // namespace ostrel::test
