// Secure channels on paired relay lanes of the real rendezvous server.
#include "network/secure_channel.h"

#include "network/secure_frame.h"
#include "network/session_packets.h"
#include "relay_session_fixture.h"

#include "support/coro_test.h"

#include <QElapsedTimer>
#include <QUuid>
#include <QtEndian>
#include <algorithm>
#include <array>
#include <csignal>
#include <optional>
#include <gtest/gtest.h>

using namespace std::chrono_literals;
using namespace ostrel;
using ostrel::test::runTask;
using ostrel::test::spinFor;
using ostrel::test::spinUntil;

namespace {

const QString kPassword = QStringLiteral("Contraseña-9x");

template <typename Task>
QString errorText(Task &&task) {
    try {
        runTask(std::forward<Task>(task), 30s);
    } catch (const std::exception &error) {
        return describeException(error);
    }
    return QStringLiteral("<no error>");
}

QString completionError(const SendCompletion &completion) {
    if (!completion.isFinished()) return QStringLiteral("<pending>");
    return errorText(completion.wait());
}

QByteArray patterned(qsizetype size, int seed) {
    QByteArray out(size, Qt::Uninitialized);
    for (qsizetype i = 0; i < size; ++i) out[i] = char((i * 131 + seed) >> 3);
    return out;
}

// The two ends of one lane after the hello: the viewer's channel and the host's accepted one.
struct ChannelPair {
    std::shared_ptr<SecureChannel> viewer;
    std::shared_ptr<SecureChannel> host;
    test::LanePair lanes;
};

class SecureChannelTest : public ::testing::Test {
protected:
    // Viewer and host are separate processes in real life: each gets its own key cache, so the
    // host's derivation count is not hidden by the viewer's.
    SessionKeyCache viewerKeys;
    SessionKeyCache hostKeys;
    test::RelaySessionFixture relay;

    std::shared_ptr<SecureChannel> viewerChannel(const test::LanePair &lanes, const QString &sessionId,
                                                 const QString &password = kPassword) {
        return runTask(SecureChannel::create(lanes.viewer, password, sessionId, viewerKeys), 10s);
    }

    AcceptedSecureChannel accept(const test::LanePair &lanes, const QString &sessionId, QStringList candidates) {
        return runTask(SecureChannel::acceptFirstPacket(lanes.host, std::move(candidates), sessionId,
                                                        QDeadlineTimer(10s), hostKeys),
                       20s);
    }

    // A fresh session with its media lanes, the viewer's hello sent and accepted.
    ChannelPair helloExchanged() {
        const test::ApprovedSession session = relay.approveSession();
        ChannelPair pair;
        pair.lanes = relay.openLanes(session);
        pair.viewer = viewerChannel(pair.lanes, session.sessionId);
        pair.viewer->send(PacketType::hello, kHelloPayload.toByteArray());
        AcceptedSecureChannel accepted = accept(pair.lanes, session.sessionId, {kPassword});
        EXPECT_TRUE(isHello(accepted.firstPacket));
        pair.host = accepted.channel;
        return pair;
    }
};

} // namespace

TEST_F(SecureChannelTest, HelloAndPacketsOfEveryPriorityCrossBothLanes) {
    const test::ApprovedSession session = relay.approveSession();
    const test::LanePair media = relay.openLanes(session, RelayLane::media);
    const test::LanePair control = relay.openLanes(session, RelayLane::control);

    auto viewerMedia = viewerChannel(media, session.sessionId);
    auto viewerControl = viewerChannel(control, session.sessionId);
    EXPECT_EQ(viewerKeys.derivationsStarted(), 1) << "both lanes share the session's key";
    viewerMedia->send(helloPacket().type, helloPacket().payload);
    viewerControl->send(helloPacket().type, helloPacket().payload);

    const QStringList passwords{QStringLiteral("permanente"), kPassword};
    AcceptedSecureChannel hostMedia = accept(media, session.sessionId, passwords);
    EXPECT_TRUE(isHello(hostMedia.firstPacket));
    EXPECT_EQ(hostMedia.password, kPassword);
    AcceptedSecureChannel hostControl = accept(control, session.sessionId, passwords);
    EXPECT_TRUE(isHello(hostControl.firstPacket));
    EXPECT_EQ(hostKeys.derivationsStarted(), 2) << "the control lane reuses the media lane's candidates";

    // The host's answer, in the catalogue's order.
    for (const RemotePacket &packet : {helloReplyPacket(), displayCountPacket(2), capabilitiesPacket({true})})
        hostMedia.channel->send(packet.type, packet.payload);
    hostControl.channel->send(helloReplyPacket().type, helloReplyPacket().payload);
    EXPECT_TRUE(isHelloReply(runTask(viewerMedia->receive(QDeadlineTimer(15s)))));
    EXPECT_EQ(decodeDisplayCount(runTask(viewerMedia->receive(QDeadlineTimer(5s))).payload), 2);
    EXPECT_TRUE(decodeCapabilities(runTask(viewerMedia->receive(QDeadlineTimer(5s))).payload).receivesFiles);
    EXPECT_TRUE(isHelloReply(runTask(viewerControl->receive(QDeadlineTimer(15s)))));

    // Interactive, standard and background packets, sent one at a time so each is received in
    // turn, with empty and large payloads.
    const std::vector<RemotePacket> packets{
        {PacketType::pointerPosition, encodePointerPosition({100, 200})},
        {PacketType::keepAlive, {}},
        {PacketType::keyframeRequest, {}},
        {PacketType::clipboardText, encodeClipboardText(QStringLiteral("¿Qué tal?")).value()},
        {PacketType::videoFrame, encodeVideoFrame({123, 1920, 1080}, patterned(1'500'000, 3))},
        {PacketType::fileChunk, patterned(70'000, 5)},
        {200, QByteArray("unknown types travel too")},
    };
    for (const RemotePacket &packet : packets) {
        const bool onControl = packetLane(packet.type) == PacketLane::control;
        auto &from = onControl ? viewerControl : viewerMedia;
        auto &to = onControl ? hostControl.channel : hostMedia.channel;
        SendCompletion sent = from->send(packet.type, packet.payload);
        EXPECT_EQ(runTask(to->receive(QDeadlineTimer(10s))), packet) << int(packet.type);
        runTask(sent.wait(QDeadlineTimer(5s)));
    }
    // And back from the host.
    hostControl.channel->send(PacketType::keepAliveReply);
    EXPECT_EQ(runTask(viewerControl->receive(QDeadlineTimer(5s))), (RemotePacket{PacketType::keepAliveReply, {}}));

    runTask(viewerMedia->close());
    EXPECT_EQ(errorText(hostMedia.channel->receive(QDeadlineTimer(5s))), QStringLiteral("Connection closed"));
    EXPECT_TRUE(relay.presenceLosses().empty());
}

TEST_F(SecureChannelTest, AcceptFirstPacketPicksThePasswordAndDerivesEachDistinctCandidateOnce) {
    struct Case {
        QStringList candidates;
        QString viewerPassword;
        int derivations;
    };
    const Case cases[] = {
        {{QStringLiteral("permanente"), QStringLiteral("temporal")}, QStringLiteral("temporal"), 2},
        {{QStringLiteral("permanente"), QStringLiteral("temporal")}, QStringLiteral("permanente"), 1},
        {{QStringLiteral("igual"), QStringLiteral("igual")}, QStringLiteral("igual"), 1},
        {{QString(), QStringLiteral("temporal")}, QStringLiteral("temporal"), 1},
        {{QStringLiteral("a"), QStringLiteral("b"), QStringLiteral("a"), QString(), QStringLiteral("c")},
         QStringLiteral("c"), 3},
    };
    for (const Case &c : cases) {
        SessionKeyCache keys; // a fresh host process for each case
        const test::ApprovedSession session = relay.approveSession();
        const test::LanePair lanes = relay.openLanes(session);
        auto viewer = viewerChannel(lanes, session.sessionId, c.viewerPassword);
        viewer->send(PacketType::hello, kHelloPayload.toByteArray());
        AcceptedSecureChannel accepted = runTask(SecureChannel::acceptFirstPacket(
            lanes.host, c.candidates, session.sessionId, QDeadlineTimer(10s), keys));
        EXPECT_EQ(accepted.password, c.viewerPassword);
        EXPECT_TRUE(isHello(accepted.firstPacket));
        EXPECT_EQ(keys.derivationsStarted(), c.derivations) << c.candidates.join(',').toStdString();
        // The key that opened the first frame carries the rest of the lane both ways.
        viewer->send(PacketType::selectDisplay, encodeSelectDisplay(1));
        EXPECT_EQ(runTask(accepted.channel->receive(QDeadlineTimer(5s))).payload, encodeSelectDisplay(1));
        accepted.channel->send(PacketType::helloReply, "OK");
        EXPECT_TRUE(isHelloReply(runTask(viewer->receive(QDeadlineTimer(5s)))));
    }
}

TEST_F(SecureChannelTest, WrongPasswordIsRefusedAfterEveryCandidateAndTheLaneStaysOpen) {
    const test::ApprovedSession session = relay.approveSession();
    const test::LanePair lanes = relay.openLanes(session);
    auto viewer = viewerChannel(lanes, session.sessionId, QStringLiteral("adivinada"));
    viewer->send(PacketType::hello, kHelloPayload.toByteArray());
    const QString error = errorText(SecureChannel::acceptFirstPacket(
        lanes.host, {QStringLiteral("permanente"), QStringLiteral("temporal")}, session.sessionId,
        QDeadlineTimer(10s), hostKeys));
    EXPECT_EQ(error, QStringLiteral("La contraseña remota no coincide."));
    EXPECT_EQ(hostKeys.derivationsStarted(), 2);
    EXPECT_FALSE(lanes.host->isClosed()) << "closing the lane is the caller's decision";

    // No candidate at all is the same refusal, without any derivation.
    const test::ApprovedSession other = relay.approveSession();
    const test::LanePair otherLanes = relay.openLanes(other);
    viewerChannel(otherLanes, other.sessionId)->send(PacketType::hello, kHelloPayload.toByteArray());
    SessionKeyCache keys;
    EXPECT_EQ(errorText(SecureChannel::acceptFirstPacket(otherLanes.host, {QString(), QString()}, other.sessionId,
                                                         QDeadlineTimer(10s), keys)),
              QStringLiteral("La contraseña remota no coincide."));
    EXPECT_EQ(keys.derivationsStarted(), 0);
}

TEST_F(SecureChannelTest, FrameLengthBounds) {
    // Frames the sender builds: 29 bytes (type only) and 8,388,608 bytes (the largest payload).
    {
        ChannelPair pair = helloExchanged();
        pair.viewer->send(PacketType::releaseAllInput);
        EXPECT_EQ(runTask(pair.host->receive(QDeadlineTimer(5s))), (RemotePacket{PacketType::releaseAllInput, {}}));
        const QByteArray largest = patterned(kMaximumPacketPayload, 9);
        SendCompletion sent = pair.viewer->send(PacketType::fileChunk, largest);
        EXPECT_EQ(runTask(pair.host->receive(QDeadlineTimer(20s))).payload, largest);
        runTask(sent.wait(QDeadlineTimer(5s)));
        // One byte more is refused by the sender itself, so the peer never sees such a frame.
        SendCompletion tooLarge = pair.viewer->send(PacketType::fileChunk, QByteArray(kMaximumPacketPayload + 1, 'x'));
        EXPECT_EQ(errorText(tooLarge.wait(QDeadlineTimer(5s))), QStringLiteral("Packet payload too large: 8388580 bytes"));
    }
    // Raw length fields written under the channel: out of range ends the receive at once.
    for (quint32 length : {0u, 28u, 8'388'609u, 0xFFFFFFFFu}) {
        ChannelPair pair = helloExchanged();
        QByteArray raw(4, '\0');
        qToBigEndian<quint32>(length, raw.data());
        pair.lanes.viewer->add(raw + QByteArray(28, '\0'));
        EXPECT_EQ(errorText(pair.host->receive(QDeadlineTimer(5s))),
                  QStringLiteral("Invalid encrypted packet length: %1").arg(length));
    }
}

TEST_F(SecureChannelTest, FrameFromAnotherSessionFailsAuthentication) {
    ChannelPair pair = helloExchanged();
    const QString sessionId = pair.viewer->sessionId();
    const test::ApprovedSession otherSession = relay.approveSession();

    // Same password, same lane, but sealed for another session ID.
    auto intruder = viewerChannel(pair.lanes, otherSession.sessionId);
    intruder->send(PacketType::key, encodeKey({0x41, KeyAction::down}));
    EXPECT_EQ(errorText(pair.host->receive(QDeadlineTimer(5s))), QStringLiteral("Encrypted packet failed authentication"));

    // And a first frame of another session opens with no candidate.
    const test::LanePair lanes = relay.openLanes(otherSession);
    viewerChannel(lanes, sessionId)->send(PacketType::hello, kHelloPayload.toByteArray());
    EXPECT_EQ(errorText(SecureChannel::acceptFirstPacket(lanes.host, {kPassword}, otherSession.sessionId,
                                                         QDeadlineTimer(10s), hostKeys)),
              QStringLiteral("La contraseña remota no coincide."));
}

namespace {

// Stops the relay process, so that once the kernel buffers are full a lane's writes wait; lets it
// go on when destroyed (or at resume()).
class StalledRelay {
public:
    explicit StalledRelay(pid_t pid) : m_pid(pid) { EXPECT_EQ(::kill(m_pid, SIGSTOP), 0); }
    ~StalledRelay() { resume(); }
    void resume() {
        if (m_stopped) ::kill(m_pid, SIGCONT);
        m_stopped = false;
    }

private:
    pid_t m_pid;
    bool m_stopped = true;
};

} // namespace

TEST_F(SecureChannelTest, QueuedPacketsGoOutByPriorityAndInCallOrderWithinOne) {
    ChannelPair pair = helloExchanged();
    StalledRelay stall(relay.server.pid());
    // Larger than anything the kernel buffers of a stopped relay take: its write waits, and
    // everything sent after it waits in the queues, to be gathered into the next writes.
    const QByteArray video = encodeVideoFrame({1, 1920, 1080}, patterned(kMaximumPacketPayload - 16, 1));
    struct Sent {
        quint8 type;
        QByteArray payload;
        std::optional<PacketPriority> chosen;
    };
    const std::vector<Sent> sends{
        {PacketType::fileChunk, "chunk 1", {}},
        {PacketType::videoFrame, encodeVideoFrame({2, 1920, 1080}, "frame 2"), {}},
        {PacketType::keyframeRequest, {}, {}},
        {PacketType::pointerPosition, encodePointerPosition({1, 2}), {}},
        {PacketType::fileChunk, "chunk 2", {}},
        {PacketType::clipboardText, "background chosen for the clipboard", PacketPriority::background},
        {PacketType::fileChunk, "interactive chosen for a chunk", PacketPriority::interactive},
        {PacketType::key, encodeKey({0x0D, KeyAction::up}), {}},
        {PacketType::fileChunk, "chunk 3", {}},
    };
    std::vector<SendCompletion> sent{pair.viewer->send(PacketType::videoFrame, video)};
    ASSERT_FALSE(sent.front().isFinished()) << "the kernel took the whole frame; nothing would queue";
    for (const Sent &packet : sends)
        sent.push_back(packet.chosen ? pair.viewer->send(packet.type, packet.payload, *packet.chosen)
                                     : pair.viewer->send(packet.type, packet.payload));
    stall.resume();

    std::vector<QByteArray> order;
    for (std::size_t i = 0; i < sent.size(); ++i) {
        const RemotePacket packet = runTask(pair.host->receive(QDeadlineTimer(20s)));
        order.push_back(packet.type == PacketType::videoFrame && packet.payload.size() > 100 ? QByteArray("big frame")
                                                                                             : packet.payload);
    }
    const std::vector<QByteArray> expected{
        "big frame",
        encodePointerPosition({1, 2}), "interactive chosen for a chunk", encodeKey({0x0D, KeyAction::up}),
        QByteArray(),
        "chunk 1", encodeVideoFrame({2, 1920, 1080}, "frame 2"), "chunk 2", "background chosen for the clipboard", "chunk 3",
    };
    EXPECT_EQ(order, expected);
    for (const SendCompletion &completion : sent) runTask(completion.wait(QDeadlineTimer(10s)));
}

TEST_F(SecureChannelTest, SendBulkTakesChunksUntilItsBacklogIsFullAndLetsInputOvertakeThem) {
    ChannelPair pair = helloExchanged();
    StalledRelay stall(relay.server.pid());
    const QByteArray chunk = patterned(16 * 1024, 7);
    // Chunks are taken at once until the lane backs up and the backlog is full; then a bulk send
    // waits for room, and gives up at its deadline without queuing anything.
    std::vector<SendCompletion> taken;
    bool full = false;
    while (!full) {
        ASSERT_LT(taken.size(), 2000u) << "the backlog never filled";
        try {
            taken.push_back(runTask(pair.viewer->sendBulk(PacketType::fileChunk, chunk, QDeadlineTimer(300ms)), 10s));
        } catch (const TimeoutError &error) {
            EXPECT_EQ(describeException(error), QStringLiteral("Send timed out"));
            full = true;
        }
    }
    EXPECT_GE(qint64(taken.size()) * chunk.size(), SecureChannel::kBulkBacklogBytes);
    SendCompletion pointer = pair.viewer->send(PacketType::pointerPosition, encodePointerPosition({7, 8}));
    stall.resume();

    // The input overtakes every chunk still queued; the chunks arrive whole and in order.
    std::size_t chunks = 0;
    std::size_t pointerAt = 0;
    for (std::size_t i = 0; i <= taken.size(); ++i) {
        const RemotePacket packet = runTask(pair.host->receive(QDeadlineTimer(20s)));
        if (packet.type == PacketType::pointerPosition) {
            pointerAt = chunks;
            continue;
        }
        ASSERT_EQ(packet.payload, chunk) << "chunk " << chunks;
        ++chunks;
    }
    EXPECT_EQ(chunks, taken.size());
    // Behind it only the chunks that had left the queue: none of the backlog.
    EXPECT_LE(qint64(pointerAt) + SecureChannel::kBulkBacklogBytes / chunk.size(), qint64(taken.size()))
        << "the pointer waited behind queued chunks";
    runTask(pointer.wait(QDeadlineTimer(10s)));
    for (const SendCompletion &completion : taken) runTask(completion.wait(QDeadlineTimer(10s)));

    // A bulk send waiting for room fails when the channel closes.
    StalledRelay again(relay.server.pid());
    std::optional<QString> waitingOutcome;
    auto filler = [&]() -> QCoro::Task<void> {
        try {
            for (;;) co_await pair.viewer->sendBulk(PacketType::fileChunk, chunk);
        } catch (const std::exception &error) {
            waitingOutcome = describeException(error);
        }
    };
    auto filling = filler(); // runs until the backlog is full, then waits for room
    EXPECT_FALSE(waitingOutcome) << "a bulk send should be waiting for room";
    runTask(pair.viewer->close(), 10s);
    ASSERT_TRUE(spinUntil([&] { return waitingOutcome.has_value(); }, 10s));
    EXPECT_EQ(*waitingOutcome, QStringLiteral("Remote channel closed"));
    EXPECT_EQ(errorText(pair.viewer->sendBulk(PacketType::fileChunk, chunk)), QStringLiteral("Remote channel closed"));
}

TEST_F(SecureChannelTest, SendBulkReportsAFailedWriteOnceAndTheStreamGoesOnAfterIt) {
    ChannelPair pair = helloExchanged();
    StalledRelay stall(relay.server.pid());
    const QByteArray chunk = patterned(16 * 1024, 3);
    std::vector<SendCompletion> taken;
    bool full = false;
    while (!full) {
        ASSERT_LT(taken.size(), 2000u) << "the backlog never filled";
        try {
            taken.push_back(runTask(pair.viewer->sendBulk(PacketType::fileChunk, chunk, QDeadlineTimer(300ms)), 10s));
        } catch (const TimeoutError &) {
            full = true;
        }
    }
    // The write in progress gives up after its five seconds.
    const auto writing = std::find_if(taken.begin(), taken.end(), [](const SendCompletion &c) { return !c.isFinished(); });
    ASSERT_NE(writing, taken.end());
    ASSERT_TRUE(spinUntil([&] { return writing->isFinished(); }, 30s));
    EXPECT_EQ(completionError(*writing), QStringLiteral("Write timed out"));
    // The stream learns of it at its next chunk, once; a sender that goes on is served again.
    EXPECT_EQ(errorText(pair.viewer->sendBulk(PacketType::fileChunk, chunk, QDeadlineTimer(10s))),
              QStringLiteral("Write timed out"));
    taken.push_back(runTask(pair.viewer->sendBulk(PacketType::fileChunk, chunk, QDeadlineTimer(10s)), 20s));
    stall.resume();
    // Nothing was lost: a late write is not a lost one, the bytes were already on their way.
    for (std::size_t i = 0; i < taken.size(); ++i)
        ASSERT_EQ(runTask(pair.host->receive(QDeadlineTimer(20s))).payload, chunk) << "chunk " << i;
}

TEST_F(SecureChannelTest, PayloadIsCopiedAtTheCall) {
    ChannelPair pair = helloExchanged();
    // The first packet keeps the loop busy, so the next two wait in the queue while their
    // buffers change.
    pair.viewer->send(PacketType::fileChunk, patterned(2'000'000, 4));
    char raw[] = "caller's own bytes";
    QByteArray shared("shared bytes");
    pair.viewer->send(PacketType::fileChunk, QByteArray::fromRawData(raw, sizeof raw - 1));
    pair.viewer->send(PacketType::fileChunk, shared);
    raw[0] = 'X';
    shared[0] = 'X';
    EXPECT_EQ(runTask(pair.host->receive(QDeadlineTimer(10s))).payload.size(), 2'000'000);
    EXPECT_EQ(runTask(pair.host->receive(QDeadlineTimer(5s))).payload, QByteArray("caller's own bytes"));
    EXPECT_EQ(runTask(pair.host->receive(QDeadlineTimer(5s))).payload, QByteArray("shared bytes"));
}

TEST_F(SecureChannelTest, CloseFailsQueuedSendsAndReturnsSoonWhenAWriteHangs) {
    ChannelPair pair = helloExchanged();
    // A relay that stops reading: once the socket buffers are full, a write hangs.
    const pid_t relayPid = relay.server.pid();
    ASSERT_EQ(::kill(relayPid, SIGSTOP), 0);
    const std::unique_ptr<const pid_t, void (*)(const pid_t *)> resume(&relayPid, [](const pid_t *pid) { ::kill(*pid, SIGCONT); });
    const QByteArray chunk = patterned(kMaximumPacketPayload, 2);
    std::vector<SendCompletion> sent;
    for (int i = 0; i < 4; ++i) sent.push_back(pair.viewer->send(PacketType::fileChunk, chunk));
    spinFor(1500ms);
    ASSERT_FALSE(sent.back().isFinished()) << "the buffers swallowed everything; the write never hung";
    const auto pending = std::count_if(sent.begin(), sent.end(), [](const SendCompletion &c) { return !c.isFinished(); });

    QElapsedTimer clock;
    clock.start();
    runTask(pair.viewer->close(), 5s);
    const qint64 elapsed = clock.elapsed();
    EXPECT_LT(elapsed, 1500) << "close waits for a hanging write for about 500 ms only";
    EXPECT_GE(elapsed, 400) << "a write was in progress, so close gave it its time";

    // The queued packets fail with the channel's message; the one being written fails with the
    // lane's end.
    int closedMessages = 0;
    for (const SendCompletion &completion : sent) {
        ASSERT_TRUE(completion.isFinished());
        if (completionError(completion) == QStringLiteral("Remote channel closed")) ++closedMessages;
    }
    EXPECT_EQ(closedMessages, pending - 1);
    EXPECT_TRUE(pair.lanes.viewer->isClosed());
    EXPECT_EQ(completionError(pair.viewer->send(PacketType::keepAlive)), QStringLiteral("Remote channel closed"));
    runTask(pair.viewer->close()); // a second close does nothing
}

TEST_F(SecureChannelTest, CloseEndsAWaitingReceive) {
    ChannelPair pair = helloExchanged();
    std::optional<QString> outcome;
    auto reader = [&]() -> QCoro::Task<void> {
        try {
            co_await pair.host->receive();
            outcome = QStringLiteral("<packet>");
        } catch (const std::exception &error) {
            outcome = describeException(error);
        }
    };
    auto running = reader();
    spinFor(50ms);
    EXPECT_FALSE(outcome);
    runTask(pair.host->close());
    ASSERT_TRUE(spinUntil([&] { return outcome.has_value(); }, 2s));
    EXPECT_EQ(*outcome, QStringLiteral("Connection closed"));
}

namespace {

// Cuts what a lane was given to send into its frames (length header included).
std::vector<QByteArray> framesOf(QByteArray bytes) {
    std::vector<QByteArray> frames;
    while (bytes.size() >= 4) {
        const qsizetype length = 4 + qsizetype(qFromBigEndian<quint32>(bytes.constData()));
        frames.push_back(bytes.first(length));
        bytes.remove(0, length);
    }
    EXPECT_TRUE(bytes.isEmpty());
    return frames;
}

// The test stands where the relay does: every lane is unconnected, and the frames each side
// writes are handed over, replayed or reflected by hand.
class SecureChannelReplayTest : public ::testing::Test {
protected:
    const QString sessionId = QUuid::createUuid().toString(QUuid::WithoutBraces);
    SessionKeyCache viewerKeys;
    SessionKeyCache hostKeys;

    std::shared_ptr<SecureChannel> viewer(const std::shared_ptr<ByteChannel> &lane) {
        return runTask(SecureChannel::create(lane, kPassword, sessionId, viewerKeys), 10s);
    }
    AcceptedSecureChannel accept(const std::shared_ptr<ByteChannel> &lane) {
        return runTask(SecureChannel::acceptFirstPacket(lane, {kPassword}, sessionId, QDeadlineTimer(10s), hostKeys),
                       20s);
    }
    // Sends one packet and returns its frame as it left.
    static QByteArray sent(SecureChannel &channel, ByteChannel &lane, quint8 type, const QByteArray &payload = {}) {
        runTask(channel.send(type, payload).wait(), 10s);
        const std::vector<QByteArray> frames = framesOf(lane.takeWritten());
        EXPECT_EQ(frames.size(), 1u);
        return frames.empty() ? QByteArray() : frames.front();
    }
};

} // namespace

TEST_F(SecureChannelReplayTest, ReplayedAndReflectedFramesAreDroppedOnEveryLane) {
    const auto viewerMediaLane = ByteChannel::unconnected();
    const auto viewerControlLane = ByteChannel::unconnected();
    const auto hostMediaLane = ByteChannel::unconnected();
    const auto hostControlLane = ByteChannel::unconnected();
    const auto viewerMedia = viewer(viewerMediaLane);
    const auto viewerControl = viewer(viewerControlLane);

    const QByteArray mediaHello = sent(*viewerMedia, *viewerMediaLane, PacketType::hello, kHelloPayload.toByteArray());
    hostMediaLane->deliver(mediaHello);
    const AcceptedSecureChannel hostMedia = accept(hostMediaLane);
    hostControlLane->deliver(sent(*viewerControl, *viewerControlLane, PacketType::hello, kHelloPayload.toByteArray()));
    const AcceptedSecureChannel hostControl = accept(hostControlLane);

    // A key press, then the same frame again on its own lane and on the other one: each replay
    // is skipped and the next genuine packet comes through.
    const QByteArray key = sent(*viewerControl, *viewerControlLane, PacketType::key, QByteArray("\x00\x41\x01", 3));
    hostControlLane->deliver(key);
    EXPECT_EQ(runTask(hostControl.channel->receive(), 10s).type, PacketType::key);
    hostControlLane->deliver(key);
    hostControlLane->deliver(sent(*viewerControl, *viewerControlLane, PacketType::keepAlive));
    EXPECT_EQ(runTask(hostControl.channel->receive(), 10s).type, PacketType::keepAlive);
    hostMediaLane->deliver(key);
    hostMediaLane->deliver(sent(*viewerMedia, *viewerMediaLane, PacketType::clipboardText, "texto"));
    const RemotePacket clipboard = runTask(hostMedia.channel->receive(), 10s);
    EXPECT_EQ(clipboard.type, PacketType::clipboardText);
    EXPECT_EQ(clipboard.payload, QByteArray("texto"));
    EXPECT_EQ(hostControl.channel->replaysDropped() + hostMedia.channel->replaysDropped(), 2u);

    // The host's own end of session reflected back to it, and the viewer's back to the viewer.
    hostControlLane->deliver(sent(*hostControl.channel, *hostControlLane, PacketType::endOfSession));
    hostControlLane->deliver(sent(*viewerControl, *viewerControlLane, PacketType::keepAlive));
    EXPECT_EQ(runTask(hostControl.channel->receive(), 10s).type, PacketType::keepAlive);
    viewerControlLane->deliver(sent(*viewerControl, *viewerControlLane, PacketType::endOfSession));
    viewerControlLane->deliver(sent(*hostControl.channel, *hostControlLane, PacketType::keepAliveReply));
    EXPECT_EQ(runTask(viewerControl->receive(), 10s).type, PacketType::keepAliveReply);
    EXPECT_EQ(viewerControl->replaysDropped(), 1u);

    // The recorded hello opens no further lane of the session.
    const auto replayedLane = ByteChannel::unconnected();
    replayedLane->deliver(mediaHello);
    try {
        accept(replayedLane);
        ADD_FAILURE() << "a replayed hello was accepted";
    } catch (const SecureFrameError &error) {
        EXPECT_EQ(describeException(error), QStringLiteral("Replayed first frame"));
    }
}

TEST(NonceRegistryTest, RemembersWhatItWasGivenAndForgetsOnlyPastThreeGenerations) {
    NonceRegistry registry;
    auto nonce = [](quint64 n) {
        QByteArray bytes(kGcmNonceSize, '\0');
        qToBigEndian<quint64>(n * 0x9E3779B97F4A7C15ULL, bytes.data());
        qToBigEndian<quint32>(quint32(n), bytes.data() + 8);
        return bytes;
    };
    EXPECT_TRUE(registry.admit(nonce(1)));
    EXPECT_FALSE(registry.admit(nonce(1)));
    registry.remember(nonce(2));
    EXPECT_TRUE(registry.contains(nonce(2)));
    // A filter fills to its capacity; fresh nonces are then still taken as fresh, all but a
    // vanishing few.
    for (quint64 n = 3; n < NonceRegistry::kGenerationCapacity; ++n) registry.remember(nonce(n));
    int falseAlarms = 0;
    for (quint64 n = 0; n < 100'000; ++n) falseAlarms += registry.contains(nonce((quint64(1) << 40) + n)) ? 1 : 0;
    EXPECT_LE(falseAlarms, 10); // about 0.1 expected
    EXPECT_TRUE(registry.contains(nonce(1)));
    EXPECT_TRUE(registry.contains(nonce(NonceRegistry::kGenerationCapacity - 1)));
}

TEST(NonceRegistryTest, NumberedFramesAreTakenOnceAndOwnOrRetiredPrefixesNever) {
    auto nonce = [](quint64 prefix, quint32 counter) {
        QByteArray bytes(kGcmNonceSize, '\0');
        qToBigEndian<quint64>(prefix, bytes.data());
        qToBigEndian<quint32>(counter, bytes.data() + 8);
        return bytes;
    };
    NonceRegistry registry;
    struct Case {
        const char *what;
        quint64 prefix;
        quint32 counter;
        bool admitted;
    };
    // In the order a relay could hand them over: two lanes, replays, a frame held back.
    const Case cases[] = {
        {"first frame of lane A", 0xA, 0, true},
        {"next frame of lane A", 0xA, 1, true},
        {"lane A's frame again", 0xA, 1, false},
        {"an older frame of lane A", 0xA, 0, false},
        {"first frame of lane B", 0xB, 0, true},
        {"lane A's frame on lane B", 0xA, 1, false},
        {"lane B skips a frame the relay held back", 0xB, 2, true},
        {"the held-back frame, late", 0xB, 1, false},
        {"a peer that starts past zero", 0xC, 77, true},
        {"its frame again", 0xC, 77, false},
    };
    for (const Case &c : cases) EXPECT_EQ(registry.admitFrame(nonce(c.prefix, c.counter)), c.admitted) << c.what;

    // What this side sends comes back as a reflection, whatever its number.
    NonceSequence own = registry.startSequence();
    std::array<unsigned char, kGcmNonceSize> sent{};
    ASSERT_TRUE(own.next(sent));
    ASSERT_TRUE(own.next(sent));
    const QByteArrayView sentView(reinterpret_cast<const char *>(sent.data()), kGcmNonceSize);
    EXPECT_EQ(sentView.first(8), nonce(own.prefix(), 1).first(8));
    EXPECT_EQ(qFromBigEndian<quint32>(sent.data() + 8), 1u);
    EXPECT_FALSE(registry.admitFrame(sentView));
    EXPECT_FALSE(registry.admitFrame(nonce(own.prefix(), 1000)));
    EXPECT_NE(registry.startSequence().prefix(), own.prefix());

    // A peer that draws every nonce at random: each is taken once, also long after it was pushed
    // out of the table, and so are this side's own prefixes.
    std::vector<QByteArray> randomNonces;
    for (quint64 n = 0; n < 4 * NonceRegistry::kSequenceSlots; ++n) {
        randomNonces.push_back(nonce(0x9E3779B97F4A7C15ULL * (n + 100), quint32(n * 2654435761u)));
        EXPECT_TRUE(registry.admitFrame(randomNonces.back())) << n;
    }
    EXPECT_GT(registry.retiredPrefixes(), 0u);
    for (const QByteArray &replayed : randomNonces) EXPECT_FALSE(registry.admitFrame(replayed));
    EXPECT_FALSE(registry.admitFrame(nonce(0xA, 5))) << "lane A's prefix was retired, not forgotten";
    EXPECT_FALSE(registry.admitFrame(nonce(own.prefix(), 2)));
}
