// The host-session runner in this process, with real relay lanes of the real server, the real
// core on an X server of the test's own, and its commands on a pipe standing in for standard
// input.

#include "host/host_session_process.h"

#include "base/base64url.h"
#include "core/native_desktop_core.h"
#include "network/secure_channel.h"
#include "network/session_packets.h"
#include "platform/stdin_line_reader.h"
#include "transfer/file_transfer_messages.h"

#include "network/relay_session_fixture.h"
#include "support/coro_test.h"
#include "x_display_fixtures.h"

#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

namespace ostrel {
namespace {

using namespace std::chrono_literals;
using test::runTask;
using test::spinFor;
using test::spinUntil;

const QString kPassword = QStringLiteral("Rn5vLp2k");

class CommandPipe {
public:
    CommandPipe()
    {
        if (::pipe2(m_fds, O_CLOEXEC) != 0)
            throw std::runtime_error("pipe2 failed");
    }
    ~CommandPipe()
    {
        ::close(m_fds[0]);
        if (m_fds[1] >= 0)
            ::close(m_fds[1]);
    }
    int readEnd() const { return m_fds[0]; }
    void writeLine(const QByteArray &line)
    {
        const QByteArray bytes = line + '\n';
        if (::write(m_fds[1], bytes.constData(), size_t(bytes.size())) != bytes.size())
            throw std::runtime_error("write failed");
    }

private:
    int m_fds[2] = {-1, -1};
};

// Receives on a channel until it ends.
struct Inbox {
    std::vector<RemotePacket> packets;
    bool ended = false;
    int count(quint8 type) const
    {
        return int(std::count_if(packets.begin(), packets.end(), [&](const RemotePacket &p) { return p.type == type; }));
    }
};
QCoro::Task<void> collect(std::shared_ptr<SecureChannel> channel, std::shared_ptr<Inbox> inbox)
{
    try {
        for (;;) {
            RemotePacket packet = co_await channel->receive();
            inbox->packets.push_back(std::move(packet));
        }
    } catch (const std::exception &) {
        inbox->ended = true;
    }
}

class HostSessionRunnerTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        s_display = new test::XvfbDisplay(320, 240);
        setenv("DISPLAY", s_display->name().c_str(), 1);
    }
    static void TearDownTestSuite() {
        // A stopped session's capture worker may still be inside a capture: it ends against the
        // live display, or it outlives the test and races the process's exit inside Xlib.
        ScreenCaptureWorker::waitForAllWorkersToEnd(std::chrono::seconds(10));
        delete s_display;
    }

    HostSessionRunnerTest() : m_session(m_relay.approveSession()) {}

    // As the process does before it exits: the runner disposed, the viewer's lanes closed, and
    // the event loop run until the runner's steps, its session and the collectors have ended, so
    // that no frame is left waiting (holding what it waits on) when the test is over.
    ~HostSessionRunnerTest() override
    {
        std::weak_ptr<const HostSessionRunner::State> steps;
        std::weak_ptr<HostedSession> session;
        if (m_runner) {
            steps = m_runner->steps();
            session = m_runner->session();
            m_runner.reset();
        }
        for (const std::shared_ptr<SecureChannel> &channel : {m_media, m_control}) {
            if (channel)
                runTask(channel->close(), 5s);
        }
        spinUntil([&] {
            return steps.expired() && session.expired() && (!m_media || m_mediaInbox->ended) &&
                   (!m_control || m_controlInbox->ended);
        }, 5s);
    }

    HostSessionParameters parameters() const
    {
        return {m_session.sessionId, m_session.sessionSecret, test::RelaySessionFixture::kHostId, m_relay.host(),
                m_relay.server.port(), {QStringLiteral("other"), kPassword}};
    }

    void begin(HostSessionRunnerOptions options = {})
    {
        options.servedSessionsFolder = m_store.path();
        options.reportFailure = [this](const QString &text) { m_reports.push_back(text); };
        // No direct path in these tests: the link gives up at once and video stays on the relay.
        options.directMedia.readyLimit = 1ms;
        m_runner = std::make_unique<HostSessionRunner>(parameters(), std::make_unique<StdinLineReader>(m_pipe.readEnd()),
                                                       [this](int code) { m_exitCodes.push_back(code); },
                                                       std::move(options));
        m_runner->begin();
    }

    // The viewer's side of one lane: opened as CONTROLLER, keyed, greeted with `greeting`.
    QCoro::Task<std::shared_ptr<SecureChannel>> openViewerLane(RelayLane lane, RemotePacket greeting)
    {
        RemoteBroker broker = m_relay.broker();
        auto channel = co_await broker.openRelay(test::RelaySessionFixture::kViewerId, kRelayRoleController,
                                                 m_session.relayToken, m_session.sessionId, lane);
        auto secure = co_await SecureChannel::create(channel, kPassword, m_session.sessionId);
        secure->send(greeting.type, greeting.payload);
        co_return secure;
    }

    void connectViewer(const RemotePacket &controlGreeting)
    {
        auto both = [&]() -> QCoro::Task<void> {
            auto media = openViewerLane(RelayLane::media, helloPacket());
            auto control = openViewerLane(RelayLane::control, controlGreeting);
            m_media = co_await std::move(media);
            m_control = co_await std::move(control);
        };
        runTask(both(), 30s);
        collect(m_media, m_mediaInbox);
        collect(m_control, m_controlInbox);
    }

    test::RelaySessionFixture m_relay;
    test::ApprovedSession m_session;
    QTemporaryDir m_store;
    CommandPipe m_pipe;
    std::unique_ptr<HostSessionRunner> m_runner;
    std::vector<int> m_exitCodes;
    std::vector<QString> m_reports;
    std::shared_ptr<SecureChannel> m_media;
    std::shared_ptr<SecureChannel> m_control;
    std::shared_ptr<Inbox> m_mediaInbox = std::make_shared<Inbox>();
    std::shared_ptr<Inbox> m_controlInbox = std::make_shared<Inbox>();

    static test::XvfbDisplay *s_display;
};

test::XvfbDisplay *HostSessionRunnerTest::s_display = nullptr;

TEST_F(HostSessionRunnerTest, DisconnectBeforeAuthenticationEndsAtOnce)
{
    begin();
    spinFor(200ms); // the lanes wait for a viewer that never comes
    m_pipe.writeLine("DISCONNECT");
    ASSERT_TRUE(spinUntil([&] { return !m_exitCodes.empty(); }, 3s));
    EXPECT_EQ(m_exitCodes, std::vector<int>{0});
    EXPECT_FALSE(m_runner->session());
}

TEST_F(HostSessionRunnerTest, MissingCoreEndsTheStartWithItsText)
{
    HostSessionRunnerOptions options;
    options.loadCore = [] { return std::unique_ptr<NativeDesktopCore>(); };
    begin(std::move(options));
    ASSERT_TRUE(spinUntil([&] { return !m_exitCodes.empty(); }, 3s));
    EXPECT_EQ(m_exitCodes, std::vector<int>{0});
    EXPECT_EQ(m_reports, std::vector<QString>{QStringLiteral("Native desktop core is unavailable")});
}

TEST_F(HostSessionRunnerTest, ControlLaneWithAnotherGreetingLeavesTheMainChannelAlone)
{
    begin();
    connectViewer(RemotePacket{PacketType::hello, QByteArrayLiteral("OSTRELDESK/2")});
    ASSERT_TRUE(spinUntil([&] { return m_mediaInbox->count(PacketType::capabilities) == 1; }, 10s));
    EXPECT_EQ(m_mediaInbox->packets.front(), helloReplyPacket());
    EXPECT_TRUE(spinUntil([&] { return m_controlInbox->ended; }, 5s)) << "the control lane is closed";
    EXPECT_TRUE(m_controlInbox->packets.empty());
    // Control packets now travel on the main channel.
    m_media->send(PacketType::keepAlive);
    EXPECT_TRUE(spinUntil([&] { return m_mediaInbox->count(PacketType::keepAliveReply) == 1; }, 5s));
    EXPECT_TRUE(m_exitCodes.empty());
    EXPECT_TRUE(m_reports.empty());
}

TEST_F(HostSessionRunnerTest, UndecodableSendFileIsIgnoredAndDisconnectStillObeyed)
{
    begin();
    connectViewer(helloPacket());
    ASSERT_TRUE(spinUntil([&] { return m_runner->session() && m_runner->session()->isRunning(); }, 10s));
    m_pipe.writeLine("SEND_FILE|%%%not base64url");
    m_pipe.writeLine("something else");
    m_pipe.writeLine("DISCONNECT");
    ASSERT_TRUE(spinUntil([&] { return !m_exitCodes.empty(); }, 5s));
    EXPECT_EQ(m_exitCodes, std::vector<int>{0});
    EXPECT_TRUE(spinUntil([&] { return m_controlInbox->count(PacketType::endOfSession) == 1; }, 5s))
        << "the viewer is told on the control lane";
}

TEST_F(HostSessionRunnerTest, SessionThatEndsByItselfEndsTheProcess)
{
    begin();
    connectViewer(helloPacket());
    ASSERT_TRUE(spinUntil([&] { return m_runner->session() && m_runner->session()->isRunning(); }, 10s));
    m_control->send(PacketType::endOfSession);
    ASSERT_TRUE(spinUntil([&] { return !m_exitCodes.empty(); }, 5s));
    EXPECT_EQ(m_exitCodes, std::vector<int>{0});
    EXPECT_TRUE(m_reports.empty()) << m_reports.front().toStdString();
}

TEST_F(HostSessionRunnerTest, ASessionServedBeforeIsRefusedBeforeAnyLaneOpens)
{
    begin();
    connectViewer(helloPacket());
    ASSERT_TRUE(spinUntil([&] { return m_runner->session() && m_runner->session()->isRunning(); }, 10s));
    m_pipe.writeLine("DISCONNECT");
    ASSERT_TRUE(spinUntil([&] { return !m_exitCodes.empty(); }, 5s));
    m_runner.reset();

    // The same session announced again, as a server replaying a recorded one would: the process
    // ends at once instead of waiting for lanes (the media lane alone would wait 30 s).
    m_exitCodes.clear();
    m_reports.clear();
    begin();
    ASSERT_TRUE(spinUntil([&] { return !m_exitCodes.empty(); }, 5s));
    EXPECT_EQ(m_exitCodes, std::vector<int>{0});
    EXPECT_EQ(m_reports, std::vector<QString>{QStringLiteral("Session was served before")});
    QFile file(m_store.filePath(QStringLiteral("served_sessions")));
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_FALSE(file.readAll().contains(m_session.sessionId.toUtf8())) << "only a hash is kept";
}

TEST_F(HostSessionRunnerTest, LanesThatStaySilentEndTheStartAtTheHelloLimit)
{
    HostSessionRunnerOptions options;
    options.helloLimit = 2s;
    begin(std::move(options));
    // Both lanes paired, and not one byte on either.
    RemoteBroker broker = m_relay.broker();
    auto open = [&](RelayLane lane) {
        return broker.openRelay(test::RelaySessionFixture::kViewerId, kRelayRoleController, m_session.relayToken,
                                m_session.sessionId, lane);
    };
    auto both = [&]() -> QCoro::Task<std::pair<std::shared_ptr<ByteChannel>, std::shared_ptr<ByteChannel>>> {
        auto media = open(RelayLane::media);
        auto control = open(RelayLane::control);
        auto mediaLane = co_await std::move(media);
        auto controlLane = co_await std::move(control);
        co_return std::pair{mediaLane, controlLane};
    };
    const auto lanes = runTask(both(), 30s);
    QElapsedTimer paired;
    paired.start();
    ASSERT_TRUE(spinUntil([&] { return !m_exitCodes.empty(); }, 30s));
    EXPECT_GE(paired.elapsed(), 1500);
    EXPECT_EQ(m_exitCodes, std::vector<int>{0});
    EXPECT_EQ(m_reports, std::vector<QString>{QStringLiteral("Read timed out")});
    EXPECT_FALSE(m_runner->session());
}

TEST_F(HostSessionRunnerTest, SendFileLineDeliversTheFileToTheViewer)
{
    begin();
    connectViewer(helloPacket());
    ASSERT_TRUE(spinUntil([&] { return m_runner->session() && m_runner->session()->isRunning(); }, 10s));
    const QString path = m_store.filePath(QStringLiteral("envío.bin"));
    const QByteArray content = QByteArray(20'000, 'q') + "end";
    {
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(content);
    }
    QByteArray encoded = encodeBase64Url(path.toUtf8());
    while (encoded.endsWith('='))
        encoded.chop(1); // the line may leave the padding out
    m_pipe.writeLine("SEND_FILE|" + encoded);

    ASSERT_TRUE(spinUntil([&] { return m_mediaInbox->count(PacketType::fileOffer) == 1; }, 10s));
    const auto offerPacket = std::find_if(m_mediaInbox->packets.begin(), m_mediaInbox->packets.end(),
                                          [](const RemotePacket &p) { return p.type == PacketType::fileOffer; });
    const auto offer = RemoteFileOffer::decode(offerPacket->payload);
    ASSERT_TRUE(offer);
    EXPECT_EQ(offer->name, QStringLiteral("envío.bin"));
    EXPECT_EQ(offer->length, content.size());
    m_media->send(PacketType::fileAccept, encodeTransferId(offer->id));
    ASSERT_TRUE(spinUntil([&] { return m_mediaInbox->count(PacketType::fileComplete) == 1; }, 10s));
    QByteArray received;
    for (const RemotePacket &p : m_mediaInbox->packets)
        if (p.type == PacketType::fileChunk)
            received += p.payload.mid(4);
    EXPECT_EQ(received, content);

    // Later lines wait for the send: this one is obeyed only once the viewer has confirmed.
    m_pipe.writeLine("DISCONNECT");
    spinFor(300ms);
    EXPECT_TRUE(m_exitCodes.empty());
    m_media->send(PacketType::fileComplete, encodeTransferId(offer->id));
    ASSERT_TRUE(spinUntil([&] { return !m_exitCodes.empty(); }, 10s));
    EXPECT_EQ(m_exitCodes, std::vector<int>{0});
}

} // namespace
} // namespace ostrel
