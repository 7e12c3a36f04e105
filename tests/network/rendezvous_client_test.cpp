// What the rendezvous clients accept and refuse, against a scripted server that can answer what
// the real one never would (other versions, malformed replies, slow answers).
#include "network/host_channel.h"
#include "network/remote_broker.h"

#include "support/coro_test.h"

#include <QTcpServer>
#include <QTcpSocket>
#include <gtest/gtest.h>

#include <functional>

using namespace std::chrono_literals;
using namespace ostrel;
using ostrel::test::runTask;
using ostrel::test::spinUntil;

namespace {

// Answers each received line with the script's reply (none: stay silent), after an optional delay.
class ScriptedServer {
public:
    // A reply given as one braced value, such as {"HELLO|1|OK\n"}, keeps the zero delay. The bytes
    // must bring their own newline, because the server adds none.
    struct Reply {
        QByteArray bytes; // sent as-is; empty sends nothing
        std::chrono::milliseconds delay{0};
    };
    using Script = std::function<Reply(const QByteArray &line)>;

    // Listening without a port lets the system pick a free one, which port() then reports. The
    // server shares the test's thread, so it accepts, reads and answers just while runTask or a
    // spin helper turns the event loop. The handlers capture this, so the object has to stay where
    // it was built.
    explicit ScriptedServer(Script script) : m_script(std::move(script)) {
        EXPECT_TRUE(m_server.listen(QHostAddress::LocalHost));
        QObject::connect(&m_server, &QTcpServer::newConnection, [this] {
            while (QTcpSocket *socket = m_server.nextPendingConnection()) {
                m_sockets.push_back(socket);
                QObject::connect(socket, &QTcpSocket::readyRead, socket, [this, socket] {
                    // readyRead means that some bytes came, not a whole line. A partial line stays
                    // buffered until the next signal, and several lines that came together are
                    // answered one by one.
                    while (socket->canReadLine()) {
                        const QByteArray line = socket->readLine().trimmed();
                        // Recorded before the script runs, so a line that gets no reply is listed
                        // too. The log is shared by all connections in order of arrival: with one
                        // client, received[0] is its handshake and received[1] its request.
                        received.push_back(line);
                        const Reply reply = m_script(line);
                        if (reply.bytes.isEmpty()) continue;
                        // The socket is the timer's context, so a pending reply is dropped if the
                        // socket is destroyed first. The bytes are copied into the lambda because
                        // reply ends with this loop pass.
                        QTimer::singleShot(reply.delay, socket, [socket, bytes = reply.bytes] { socket->write(bytes); });
                    }
                });
            }
        });
    }
    quint16 port() const { return m_server.serverPort(); }
    void dropAll() {
        for (auto &socket : m_sockets)
            if (socket) socket->disconnectFromHost();
    }
    // Sends bytes that no request asked for, which is how a test plays the server's announcements
    // to a registered host.
    void sendToAll(const QByteArray &bytes) {
        for (auto &socket : m_sockets)
            if (socket) socket->write(bytes);
    }
    std::vector<QByteArray> received;

private:
    Script m_script;
    QTcpServer m_server;
    // The sockets belong to m_server as its children. QPointer turns null when one is deleted,
    // hence the checks in dropAll and sendToAll.
    std::vector<QPointer<QTcpSocket>> m_sockets;
};

// A server that completes the handshake and answers every request with `reply`.
ScriptedServer::Script answering(QByteArray reply, std::chrono::milliseconds delay = 0ms) {
    // Captured by value, since the script runs long after answering() has returned. The handshake
    // is answered without the delay, so a slow reply counts wholly against the request that
    // follows it.
    return [reply, delay](const QByteArray &line) -> ScriptedServer::Reply {
        if (line.startsWith("HELLO|")) return {"HELLO|2|OK\n"};
        return {reply + '\n', delay};
    };
}

// Runs the task and turns its outcome into text, so that success and failure can be compared in
// the same way. A result value is discarded; a request that must also check its value throws when
// it is wrong, as the table's helpers below do.
QString errorText(auto &&task) {
    try {
        runTask(std::move(task));
    } catch (const std::exception &error) {
        return describeException(error);
    }
    return QStringLiteral("<no error>");
}

RemoteBroker brokerFor(const ScriptedServer &server) { return RemoteBroker(QStringLiteral("127.0.0.1"), server.port()); }

} // namespace

TEST(RendezvousClientTest, HandshakeWithAnotherVersionIsRefusedNamingBoth) {
    ScriptedServer server([](const QByteArray &) -> ScriptedServer::Reply { return {"HELLO|1|OK\n"}; });
    EXPECT_EQ(errorText(brokerFor(server).isHostAvailable(QStringLiteral("111222333"))),
              QStringLiteral("El servidor no soporta el protocolo 2: HELLO|1|OK"));
    // The client states its own version first, so this line is the same whatever the server
    // answers.
    EXPECT_EQ(server.received.front(), QByteArray("HELLO|2"));
}

TEST(RendezvousClientTest, RepliesAreMatchedFieldForField) {
    const QString id = QStringLiteral("111222333");
    struct Case {
        QByteArray reply;
        // A function instead of a ready task, because the broker needs the port of a server that
        // is created per case in the loop below.
        std::function<QCoro::Task<void>(RemoteBroker)> request;
        QString expected; // error text, or "<no error>"
    };
    // The inner lambda is a coroutine that reads id and expected from its closure, not from its
    // own frame. The closure must therefore outlive the task; the cases array keeps it until the
    // loop has finished. The broker is a by-value parameter, so the frame holds its own copy.
    auto lookup = [id](bool expected) {
        return [id, expected](RemoteBroker b) -> QCoro::Task<void> {
            const bool available = co_await b.isHostAvailable(id);
            // Throwing makes a wrong value appear in errorText's result, where it differs from the
            // expected text.
            if (available != expected) throw OstrelError(QStringLiteral("wrong availability"));
        };
    };
    auto connect = [id](RemoteBroker b) -> QCoro::Task<void> {
        const QString session = co_await b.requestSession(QStringLiteral("444555666"), id);
        if (session != QLatin1String("abc")) throw OstrelError(QStringLiteral("wrong session"));
    };
    // States without a token pass {}, which also checks that the client reports an empty token for
    // them.
    auto wait = [](SessionApproval expected, QString token) {
        return [expected, token](RemoteBroker b) -> QCoro::Task<void> {
            const auto result = co_await b.waitForApproval(QStringLiteral("444555666"), QStringLiteral("abc"));
            if (result.approval != expected || result.relayToken != token) throw OstrelError(QStringLiteral("wrong approval"));
        };
    };
    auto respond = [](RemoteBroker b) -> QCoro::Task<void> {
        co_await b.respond(true, QStringLiteral("111222333"), QStringLiteral("s3cret"), QStringLiteral("abc"));
    };
    // The number of fields decides, not just their content: "PEER|111222333|" has an empty third
    // field and counts as available, while "PEER|111222333" has two fields and is an error. The
    // echoed id must match as well. NOT_FOUND depends on the request: a lookup returns false, a
    // session request fails with its own message. For the two malformed ACCEPTED replies the
    // request itself throws, so the approval given to wait() is not reached.
    const Case cases[] = {
        {"PEER|111222333|online", lookup(true), QStringLiteral("<no error>")},
        {"PEER|111222333|", lookup(true), QStringLiteral("<no error>")},
        {"NOT_FOUND|111222333", lookup(false), QStringLiteral("<no error>")},
        {"PEER|111222333", lookup(true), QStringLiteral("Respuesta de disponibilidad no válida: PEER|111222333")},
        {"PEER|999222333|online", lookup(true), QStringLiteral("Respuesta de disponibilidad no válida: PEER|999222333|online")},
        {"NOT_FOUND|999999999", lookup(false), QStringLiteral("Respuesta de disponibilidad no válida: NOT_FOUND|999999999")},
        {"SESSION|abc", connect, QStringLiteral("<no error>")},
        {"SESSION|abc|extra", connect, QStringLiteral("No se pudo crear la sesión: SESSION|abc|extra")},
        {"NOT_FOUND|111222333", connect, QStringLiteral("El equipo 111222333 no está disponible.")},
        {"BUSY", connect, QStringLiteral("No se pudo crear la sesión: BUSY")},
        {"WAITING", wait(SessionApproval::waiting, {}), QStringLiteral("<no error>")},
        {"REJECTED", wait(SessionApproval::rejected, {}), QStringLiteral("<no error>")},
        {"EXPIRED", wait(SessionApproval::expired, {}), QStringLiteral("<no error>")},
        {"ACCEPTED|tok", wait(SessionApproval::accepted, QStringLiteral("tok")), QStringLiteral("<no error>")},
        {"ACCEPTED", wait(SessionApproval::accepted, {}), QStringLiteral("ACCEPTED")},
        {"ACCEPTED|a|b", wait(SessionApproval::accepted, {}), QStringLiteral("ACCEPTED|a|b")},
        {"OK", respond, QStringLiteral("<no error>")},
        {"ERROR|invalid", respond, QStringLiteral("ERROR|invalid")},
    };
    for (const Case &c : cases) {
        ScriptedServer server(answering(c.reply));
        EXPECT_EQ(errorText(c.request(brokerFor(server))), c.expected) << c.reply.toStdString();
    }
}

TEST(RendezvousClientTest, RequestLinesAreSentAsTheProtocolSpellsThem) {
    ScriptedServer server(answering("OK"));
    runTask(brokerFor(server).respond(false, QStringLiteral("111222333"), QStringLiteral("s3"), QStringLiteral("sid")));
    ASSERT_EQ(server.received.size(), 2u);
    // The order on the wire differs from the call: respond() takes host, secret, session, and the
    // line carries session, host, secret. The false argument selects the verb REJECT.
    EXPECT_EQ(server.received[1], QByteArray("REJECT|sid|111222333|s3"));
}

TEST(RendezvousClientTest, UnreachableServerIsReportedWithItsAddress) {
    quint16 port = 0;
    {
        // Binding a probe finds a free port, and leaving the block closes it again, so the broker
        // is pointed at a port where the probe no longer listens. The number is read while the
        // probe is still open.
        QTcpServer probe;
        ASSERT_TRUE(probe.listen(QHostAddress::LocalHost));
        port = probe.serverPort();
    }
    const QString text = errorText(RemoteBroker(QStringLiteral("127.0.0.1"), port).isHostAvailable(QStringLiteral("111222333")));
    // Just the prefix is compared; the reason after the last colon is left open.
    EXPECT_TRUE(text.startsWith(QStringLiteral("No se pudo contactar 127.0.0.1:%1: ").arg(port))) << text.toStdString();
}

TEST(RendezvousClientTest, RelayLaneAnswersAndTimeLimits) {
    {
        ScriptedServer server(answering("DENIED|token"));
        EXPECT_EQ(errorText(brokerFor(server).openRelay(QStringLiteral("1"), kRelayRoleHost, QStringLiteral("t"),
                                                        QStringLiteral("s"), RelayLane::control)),
                  QStringLiteral("Relay rechazado: DENIED|token"));
        // The line carries session, role, device, token, and a control lane adds CONTROL as a last
        // field. Compare the media lane below, which has no such field.
        EXPECT_EQ(server.received[1], QByteArray("RELAY|s|HOST|1|t|CONTROL"));
    }
    {
        // Six seconds is too slow for a control lane, whose failure is a plain time-out...
        ScriptedServer server(answering("READY", 6s));
        // The exception type is checked here, not the text, so a refusal with another error would
        // fail the test.
        EXPECT_THROW(runTask(brokerFor(server).openRelay(QStringLiteral("1"), kRelayRoleHost, QStringLiteral("t"),
                                                         QStringLiteral("s"), RelayLane::control)),
                     TimeoutError);
    }
    {
        // ...but fine for a media lane, which waits up to 30 seconds for its partner.
        ScriptedServer server(answering("READY", 6s));
        auto lane = runTask(brokerFor(server).openRelay(QStringLiteral("1"), kRelayRoleController, QString(),
                                                        QStringLiteral("s")));
        ASSERT_TRUE(lane);
        // An empty token still gets its separator, which leaves the line ending in a bar.
        EXPECT_EQ(server.received[1], QByteArray("RELAY|s|CONTROLLER|1|"));
    }
}

TEST(RendezvousClientTest, PresenceRegistrationAndAnnouncements) {
    const QString id = QStringLiteral("111222333");
    {
        // An OK that names another id is not taken as this host's registration.
        ScriptedServer server(answering("OK|999999999"));
        HostChannel channel(QStringLiteral("127.0.0.1"), server.port());
        EXPECT_EQ(errorText(channel.connect({}, {}, id)), QStringLiteral("Registro persistente rechazado: OK|999999999"));
    }
    ScriptedServer server(answering("OK|111222333"));
    HostChannel channel(QStringLiteral("127.0.0.1"), server.port());
    std::vector<IncomingSession> incoming;
    int losses = 0;
    runTask(channel.connect([&](const QString &) { ++losses; },
                            [&](const IncomingSession &session) { incoming.push_back(session); }, id));
    ASSERT_TRUE(server.received.size() >= 2);
    // What follows the id is not pinned down here.
    EXPECT_TRUE(server.received[1].startsWith("HOST|111222333|"));

    // The first line lacks a field and the second has an unknown verb, so both must be skipped
    // without ending the connection. The third has one field too many and is still accepted,
    // unlike "SESSION|abc|extra" above. It comes last, so its arrival shows that the reader got
    // past the other two.
    server.sendToAll("INCOMING|a|b\nPING|x|y|z\nINCOMING|s1|444555666|secret|extra\n");
    EXPECT_TRUE(spinUntil([&] { return !incoming.empty(); }));
    // The extra time lets a wrongly accepted line show up before the count is checked.
    test::spinFor(50ms);
    ASSERT_EQ(incoming.size(), 1u);
    EXPECT_EQ(incoming[0].sessionId, QStringLiteral("s1"));
    EXPECT_EQ(incoming[0].controllerId, QStringLiteral("444555666"));
    EXPECT_EQ(incoming[0].sessionSecret, QStringLiteral("secret"));

    server.dropAll();
    EXPECT_TRUE(spinUntil([&] { return losses > 0; }));
    // Waits on after the first report, so that a second one for the same drop would be counted.
    test::spinFor(100ms);
    EXPECT_EQ(losses, 1);
}

TEST(RendezvousClientTest, ServerAddressFromTheEnvironment) {
    QProcessEnvironment environment;
    EXPECT_EQ(RendezvousClient::fromEnvironment(environment).host(), RendezvousClient::defaultHost());
    EXPECT_EQ(RendezvousClient::fromEnvironment(environment).port(), 21116);
    environment.insert(QStringLiteral("OSTRELDESK_RENDEZVOUS_HOST"), QString());
    environment.insert(QStringLiteral("OSTRELDESK_RENDEZVOUS_PORT"), QStringLiteral("abc"));
    // A variable that is set but empty is kept as an empty host, while an absent one gives the
    // default. The port differs: text that is not a number falls back to 21116.
    EXPECT_EQ(RendezvousClient::fromEnvironment(environment).host(), QString());
    EXPECT_EQ(RendezvousClient::fromEnvironment(environment).port(), 21116);
    environment.insert(QStringLiteral("OSTRELDESK_RENDEZVOUS_HOST"), QStringLiteral("10.1.2.3"));
    environment.insert(QStringLiteral("OSTRELDESK_RENDEZVOUS_PORT"), QStringLiteral("4000"));
    EXPECT_EQ(RendezvousClient::fromEnvironment(environment).displayAddress(), QStringLiteral("10.1.2.3:4000"));
}
