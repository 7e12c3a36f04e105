// The real `ostreldesk --host-session` end to end: the real server, this test as the main window
// and as a viewer built from the product's own channel, codecs, media link and decoder, and an
// X server of the test's own as the host's desktop.

#include "host_session_support.h"

#include "network/media_fragments.h"
#include "network/remote_broker.h"
#include "network/session_capabilities.h"
#include "network/session_packets.h"

#include "support/coro_test.h"
#include "x_display_fixtures.h"
#include "x_test_client.h"

#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTimer>
#include <gtest/gtest.h>

#include <X11/keysym.h>

#include <algorithm>
#include <array>
#include <iostream>

namespace ostrel {
namespace {

using namespace std::chrono_literals;
using test::spinFor;
using test::spinUntil;

const QString kPassword = QStringLiteral("k7Rm2pQx");

CapturedFrame captureDisplay(const std::string &display, int monitor = 0)
{
    CapturedFrame frame;
    test::runOnDisplayThread(display, [&] {
        auto core = NativeDesktopCore::tryLoad();
        if (!core)
            throw std::runtime_error("no core in the test");
        auto picture = core->captureRgbaDisplay(std::uint32_t(monitor));
        if (!picture)
            throw std::runtime_error("no picture of the display");
        frame = *picture;
        frame.rgba = QByteArray(frame.rgba.constData(), frame.rgba.size());
    });
    return frame;
}

class HostSessionEndToEnd : public ::testing::Test {
protected:
    HostSessionEndToEnd() : m_core(NativeDesktopCore::tryLoad()), m_mainWindow(m_server)
    {
        if (!m_core)
            throw std::runtime_error("the native core did not load beside the test");
        m_viewer = std::make_unique<test::TestViewer>(*m_core, m_server);
    }

    // Approves a session, starts the host on `display` and connects the viewer with `password`.
    test::TestMainWindow::Session startSession(const std::string &display, const QString &password = kPassword)
    {
        const auto session = m_mainWindow.approve();
        m_mainWindow.startHost(session, display, {kPassword, QStringLiteral("another-one")});
        m_viewer->connect(session.sessionId, session.relayToken, password);
        return session;
    }

    void expectGreeting()
    {
        ASSERT_TRUE(spinUntil([&] { return m_viewer->media.count(PacketType::capabilities) == 1; }, 20s))
            << m_mainWindow.standardError().toStdString();
        ASSERT_GE(m_viewer->media.packets.size(), 3u);
        EXPECT_EQ(m_viewer->media.packets[0], helloReplyPacket());
        EXPECT_EQ(m_viewer->media.packets[1], displayCountPacket(1));
        // Receives files (the byte a plain viewer looks for), the direct path's block code, smooth
        // video and sound.
        EXPECT_EQ(m_viewer->media.packets[2], capabilityOfferPacket(hostOfferedCapabilities()));
        EXPECT_EQ(m_viewer->media.packets[2].payload, QByteArray("\x01\x02\x03\x04", 4));
        ASSERT_TRUE(spinUntil([&] { return m_viewer->control.count(PacketType::helloReply) == 1; }, 5s));
        EXPECT_EQ(m_viewer->control.packets.front(), helloReplyPacket());
    }

    void expectExitCodeZero()
    {
        ASSERT_TRUE(m_mainWindow.waitForExit(10s)) << m_mainWindow.standardError().toStdString();
        EXPECT_EQ(m_mainWindow.process().exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(m_mainWindow.process().exitCode(), 0) << m_mainWindow.standardError().toStdString();
    }

    test::RendezvousServerProcess m_server;
    std::unique_ptr<NativeDesktopCore> m_core;
    test::TestMainWindow m_mainWindow;
    std::unique_ptr<test::TestViewer> m_viewer;
};

TEST_F(HostSessionEndToEnd, ServesVideoInputClipboardAndKeepAliveUntilDisconnect)
{
    test::XvfbDisplay display(1280, 720);
    // The left half shows a still pattern, the right half records input and has the focus.
    test::PatternWindow pattern(display.name(), 0, 0, 640, 720, {30, 60, 140},
                                {{40, 40, 300, 200, {240, 220, 30}}, {360, 300, 200, 300, {200, 30, 50}},
                                 {100, 500, 160, 120, {20, 200, 90}}});
    test::InputRecorderWindow recorder(display.name(), 640, 0, 640, 720);
    test::ChangingArea moving(display.name(), 0, 712, 8, 8); // frames keep coming
    startSession(display.name());
    expectGreeting();

    // Video that decodes to what the display shows.
    ASSERT_TRUE(spinUntil([&] { return m_viewer->media.videoFrames >= 5 && m_viewer->media.lastPicture; }, 15s));
    EXPECT_EQ(m_viewer->media.lastHeader->width, 1280u);
    EXPECT_EQ(m_viewer->media.lastHeader->height, 720u);
    EXPECT_EQ(m_viewer->undecodableFrames, 0);
    const double psnr = test::rgbPsnr(*m_viewer->media.lastPicture, captureDisplay(display.name()));
    EXPECT_GE(psnr, 30.0);

    // Keep-alive: answered on the control lane.
    m_viewer->sendControl(PacketType::keepAlive);
    EXPECT_TRUE(spinUntil([&] { return m_viewer->control.count(PacketType::keepAliveReply) == 1; }, 5s));
    EXPECT_EQ(m_viewer->media.count(PacketType::keepAliveReply), 0);

    // Input on the control lane reaches the X client.
    m_viewer->sendControl(PacketType::pointerPosition, encodePointerPosition({49151, 32767})); // 3/4, 1/2
    // The recorder is read while the event loop runs: the viewer's sends go out from it.
    const auto recorded = [&](auto predicate) {
        return spinUntil([&] { return predicate(recorder.events()); }, 5s);
    };
    EXPECT_TRUE(recorded([](const auto &events) {
        return std::any_of(events.begin(), events.end(), [](const test::RecordedEvent &e) {
            return e.type == test::RecordedEvent::Type::Motion && std::abs(e.rootX - 959) <= 2 &&
                   std::abs(e.rootY - 360) <= 2;
        });
    }));
    m_viewer->sendControl(PacketType::mouseButton, encodeMouseButton({kPrimaryButton, true}));
    m_viewer->sendControl(PacketType::mouseButton, encodeMouseButton({kPrimaryButton, true})); // repeated down
    m_viewer->sendControl(PacketType::mouseButton, encodeMouseButton({kPrimaryButton, false}));
    m_viewer->sendControl(PacketType::wheel, encodeWheel({0, 1}));
    m_viewer->sendControl(PacketType::key, encodeKey({0x41, KeyAction::down}));
    m_viewer->sendControl(PacketType::key, encodeKey({0x41, KeyAction::up}));
    m_viewer->sendControl(PacketType::textInput, encodeTextInput(QString::fromUtf8("ñu")));
    ASSERT_TRUE(recorded([](const auto &events) {
        return std::count_if(events.begin(), events.end(), [](const test::RecordedEvent &e) {
                   return e.type == test::RecordedEvent::Type::KeyDown;
               }) >= 3;
    })) << recorder.text();
    spinFor(300ms);
    const auto events = recorder.events();
    const auto countOf = [&](test::RecordedEvent::Type type, unsigned button) {
        return std::count_if(events.begin(), events.end(),
                             [&](const test::RecordedEvent &e) { return e.type == type && e.button == button; });
    };
    EXPECT_EQ(countOf(test::RecordedEvent::Type::ButtonDown, 1), 1) << "one down for two down packets";
    EXPECT_EQ(countOf(test::RecordedEvent::Type::ButtonUp, 1), 1);
    EXPECT_EQ(countOf(test::RecordedEvent::Type::ButtonDown, 5), 1) << "one wheel step down";
    EXPECT_TRUE(std::any_of(events.begin(), events.end(), [](const test::RecordedEvent &e) {
        return e.type == test::RecordedEvent::Type::KeyDown && (e.keysym == XK_a || e.keysym == XK_A);
    }));
    // The typed text: two more key presses after the "A" key (how the recorder names a character
    // typed through a temporarily remapped key is the core's business, tested there).
    const auto keyA = std::find_if(events.begin(), events.end(), [](const test::RecordedEvent &e) {
        return e.type == test::RecordedEvent::Type::KeyDown && (e.keysym == XK_a || e.keysym == XK_A);
    });
    EXPECT_GE(std::count_if(keyA, events.end(),
                            [](const test::RecordedEvent &e) { return e.type == test::RecordedEvent::Type::KeyDown; }),
              3);
    EXPECT_NE(recorder.text().find('u'), std::string::npos) << recorder.text();

    // Clipboard, host to viewer: an X client on the host's display copies a text.
    QProcess copier;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("DISPLAY"), QString::fromStdString(display.name()));
    copier.setProcessEnvironment(environment);
    copier.start(QStringLiteral(OSTRELDESK_BIN_DIR "/x_clipboard_tool"),
                 {QStringLiteral("set"), QString::fromUtf8("copiado en el anfitrión")});
    ASSERT_TRUE(copier.waitForReadyRead(10000));
    ASSERT_TRUE(spinUntil([&] { return m_viewer->media.count(PacketType::clipboardText) >= 1; }, 5s));
    EXPECT_EQ(decodeClipboardText(m_viewer->media.last(PacketType::clipboardText)->payload),
              QString::fromUtf8("copiado en el anfitrión"));

    // Viewer to host: the host's clipboard takes the text, and its next polls do not send it back.
    m_viewer->sendMedia(PacketType::clipboardText, *encodeClipboardText(QString::fromUtf8("pegado desde el visor")));
    const auto hostClipboard = [&] {
        QProcess reader;
        reader.setProcessEnvironment(environment);
        reader.start(QStringLiteral(OSTRELDESK_BIN_DIR "/x_clipboard_tool"), {QStringLiteral("get")});
        reader.waitForFinished(10000);
        return QString::fromUtf8(reader.readAllStandardOutput());
    };
    EXPECT_TRUE(spinUntil([&] { return hostClipboard() == QString::fromUtf8("pegado desde el visor"); }, 5s));
    spinFor(2200ms);
    EXPECT_EQ(m_viewer->media.count(PacketType::clipboardText), 1) << "the viewer's own text came back";
    copier.kill();
    copier.waitForFinished(5000);

    // The main window's "DISCONNECT": the viewer is told on the control lane, the process ends.
    m_mainWindow.writeLine(QStringLiteral("DISCONNECT"));
    expectExitCodeZero();
    EXPECT_TRUE(spinUntil([&] { return m_viewer->control.count(PacketType::endOfSession) == 1; }, 5s));
    EXPECT_TRUE(spinUntil([&] { return m_viewer->media.ended && m_viewer->control.ended; }, 5s));
}

TEST_F(HostSessionEndToEnd, DirectMediaCarriesVideoUntilTheViewerLeavesIt)
{
    test::XvfbDisplay display(640, 480);
    test::PatternWindow pattern(display.name(), 0, 0, 640, 480, {90, 20, 160}, {{50, 60, 200, 100, {250, 250, 250}}});
    test::ChangingArea moving(display.name(), 632, 472, 8, 8); // frames keep coming
    const auto session = startSession(display.name());
    expectGreeting();
    ASSERT_TRUE(m_viewer->establishDirectMedia(session.sessionId, session.relayToken, kPassword));

    // Video moves to the link once the host has attached its end.
    ASSERT_TRUE(spinUntil([&] { return m_viewer->direct.videoFrames >= 5; }, 15s))
        << m_mainWindow.standardError().toStdString();
    const int relayedBefore = m_viewer->media.videoFrames;
    spinFor(1s);
    EXPECT_LE(m_viewer->media.videoFrames, relayedBefore + 1) << "video kept coming over the relay";
    ASSERT_TRUE(m_viewer->direct.lastPicture);
    EXPECT_GE(test::rgbPsnr(*m_viewer->direct.lastPicture, captureDisplay(display.name())), 30.0);

    // Leave direct media: video comes back over the relay.
    m_viewer->sendControl(PacketType::leaveDirectMedia);
    const int relayedAtLeave = m_viewer->media.videoFrames;
    ASSERT_TRUE(spinUntil([&] { return m_viewer->media.videoFrames >= relayedAtLeave + 5; }, 10s));
    const int directAfter = m_viewer->direct.videoFrames;
    spinFor(1s);
    EXPECT_EQ(m_viewer->direct.videoFrames, directAfter);

    // The viewer's end-of-session packet ends the process.
    m_viewer->sendControl(PacketType::endOfSession);
    expectExitCodeZero();
}

TEST_F(HostSessionEndToEnd, OneForgedDatagramLeavesDirectVideoRunning)
{
    test::XvfbDisplay display(320, 240);
    test::ChangingArea moving(display.name(), 0, 0, 8, 8); // frames keep coming
    const auto session = startSession(display.name());
    expectGreeting();
    ASSERT_TRUE(m_viewer->establishDirectMedia(session.sessionId, session.relayToken, kPassword));
    ASSERT_TRUE(spinUntil([&] { return m_viewer->direct.videoFrames >= 3; }, 15s))
        << m_mainWindow.standardError().toStdString();

    // A fragment from the host's address, complete on its own, numbered 0xFFFFFFFF; it cannot
    // decrypt, and the frames after it must still be shown.
    std::array<char, kMaxFragmentDatagram> buffer;
    const QByteArray sealed(64, 'x');
    ASSERT_TRUE(m_viewer->injectFromHost(QByteArray(buffer.data(), writeDataFragment(buffer, 0xFFFFFFFF, sealed, 0))));
    const int before = m_viewer->direct.videoFrames;
    ASSERT_TRUE(spinUntil([&] { return m_viewer->direct.videoFrames >= before + 5; }, 15s))
        << "direct video stopped after one forged datagram";

    m_viewer->sendControl(PacketType::endOfSession);
    expectExitCodeZero();
}

namespace {

// The resident set of a process in bytes, from /proc; 0 once it is gone.
qint64 residentBytes(qint64 pid)
{
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly))
        return 0;
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').first().toLongLong() * 1024;
    }
    return 0;
}

} // namespace

TEST_F(HostSessionEndToEnd, PeerStreamingIntoAnUnauthenticatedLaneNeitherGrowsNorHoldsTheHost)
{
    test::XvfbDisplay display(320, 240);
    const auto session = m_mainWindow.approve();
    m_mainWindow.startHost(session, display.name(), {kPassword});
    const qint64 pid = m_mainWindow.process().processId();

    // Both lanes paired as the viewer; the media lane stays silent, the control lane gets up to
    // 1 GiB as fast as TCP takes it.
    RemoteBroker broker(QString::fromStdString(m_server.host()), m_server.port());
    auto open = [&](RelayLane lane) {
        return broker.openRelay(test::kE2eViewerId, kRelayRoleController, session.relayToken, session.sessionId, lane);
    };
    auto both = [&]() -> QCoro::Task<std::pair<std::shared_ptr<ByteChannel>, std::shared_ptr<ByteChannel>>> {
        auto media = open(RelayLane::media);
        auto control = open(RelayLane::control);
        auto mediaLane = co_await std::move(media);
        auto controlLane = co_await std::move(control);
        co_return std::pair{mediaLane, controlLane};
    };
    const auto lanes = test::runTask(both(), 40s);
    QElapsedTimer paired;
    paired.start();

    constexpr qint64 kLimit = qint64(1) << 30;
    const QByteArray chunk(1 << 20, '\x5a');
    qint64 streamed = 0;
    qint64 peakRss = residentBytes(pid);
    bool streaming = true;
    auto stream = [&]() -> QCoro::Task<void> {
        try {
            while (streamed < kLimit && m_mainWindow.process().state() != QProcess::NotRunning) {
                lanes.second->add(chunk);
                bool flushed = false;
                while (!flushed && m_mainWindow.process().state() != QProcess::NotRunning) {
                    try {
                        co_await lanes.second->flush(QDeadlineTimer(200ms));
                        flushed = true;
                    } catch (const TimeoutError &) {
                        // TCP pushes back; try again without adding more.
                    }
                }
                streamed += chunk.size();
            }
        } catch (const std::exception &) {
            // The lane ended with the host process.
        }
        streaming = false;
    };
    stream();
    QTimer sampler;
    QObject::connect(&sampler, &QTimer::timeout, [&] { peakRss = std::max(peakRss, residentBytes(pid)); });
    sampler.start(50);
    // 15 s for the hello, plus a generous margin for a loaded machine.
    const bool ended = m_mainWindow.waitForExit(60s);
    const qint64 endedAfter = paired.elapsed();
    sampler.stop();
    spinUntil([&] { return !streaming; }, 10s);
    std::cout << "[ figures ] streamed " << streamed / (1 << 20) << " MiB, host peak RSS " << peakRss / (1 << 20)
              << " MiB, ended after " << endedAfter << " ms\n";
    RecordProperty("streamed_mib", int(streamed >> 20));
    RecordProperty("peak_rss_mib", int(peakRss >> 20));
    RecordProperty("ended_after_ms", int(endedAfter));
    ASSERT_TRUE(ended) << "the host process was still alive a minute after the lanes paired";
    EXPECT_EQ(m_mainWindow.process().exitCode(), 0);
    EXPECT_LT(peakRss, qint64(150) << 20);
    EXPECT_GE(endedAfter, 14'000) << "ended before the hello limit: " << m_mainWindow.standardError().toStdString();
}

TEST_F(HostSessionEndToEnd, WrongPasswordEndsTheProcessWithoutHelloReply)
{
    test::XvfbDisplay display(320, 240);
    startSession(display.name(), QStringLiteral("not-the-password"));
    expectExitCodeZero();
    EXPECT_TRUE(spinUntil([&] { return m_viewer->media.ended; }, 5s));
    EXPECT_TRUE(m_viewer->media.packets.empty());
    EXPECT_EQ(m_viewer->media.videoFrames, 0);
    EXPECT_TRUE(m_viewer->control.packets.empty());
    EXPECT_FALSE(m_mainWindow.standardError().contains(kPassword));
}

TEST_F(HostSessionEndToEnd, SelectDisplayChangesThePictureSize)
{
    test::DummyXorgDisplay display({{"left", 0, 0, 1024, 768}, {"right", 1024, 0, 800, 600}});
    // Frames keep coming from either monitor.
    test::ChangingArea movingLeft(display.name(), 0, 0, 8, 8);
    test::ChangingArea movingRight(display.name(), 1024, 0, 8, 8);
    const auto session = m_mainWindow.approve();
    m_mainWindow.startHost(session, display.name(), {kPassword});
    m_viewer->connect(session.sessionId, session.relayToken, kPassword);
    ASSERT_TRUE(spinUntil([&] { return m_viewer->media.count(PacketType::capabilities) == 1; }, 20s))
        << m_mainWindow.standardError().toStdString();
    EXPECT_EQ(m_viewer->media.last(PacketType::displayCount), displayCountPacket(2));
    ASSERT_TRUE(spinUntil([&] { return m_viewer->media.videoFrames >= 2; }, 10s));
    EXPECT_EQ(m_viewer->media.lastHeader->width, 1024u);

    m_viewer->sendControl(PacketType::selectDisplay, encodeSelectDisplay(9)); // past the last: the last
    ASSERT_TRUE(spinUntil([&] { return m_viewer->media.lastHeader->width == 800u; }, 10s));
    EXPECT_EQ(m_viewer->media.lastHeader->height, 600u);
    const int framesAtSwitch = m_viewer->media.videoFrames;
    ASSERT_TRUE(spinUntil([&] { return m_viewer->media.videoFrames >= framesAtSwitch + 3; }, 10s));
    ASSERT_TRUE(m_viewer->media.lastPicture);
    EXPECT_EQ(m_viewer->media.lastPicture->width, 800);
    EXPECT_EQ(m_viewer->undecodableFrames, 0);

    m_mainWindow.writeLine(QStringLiteral("DISCONNECT"));
    expectExitCodeZero();
}

} // namespace
} // namespace ostrel
