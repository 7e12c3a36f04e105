// The real `ostreldesk --host-session` on a Wayland desktop with no X display: GNOME's compositor
// headless with two virtual monitors, PipeWire and WirePlumber on a private session bus, a GTK
// client of a known colour with a text field, the real server, and a viewer built from the
// product's own pieces.

#include "host_session_support.h"
#include "headless_gnome.h"

#include "network/session_packets.h"
#include "support/coro_test.h"

#include <QFile>
#include <gtest/gtest.h>

#include <cstdlib>

namespace ostrel {
namespace {

using namespace std::chrono_literals;
using test::spinUntil;

const QString kPassword = QStringLiteral("k7Rm2pQx");
constexpr int kRed = 30, kGreen = 160, kBlue = 90;

// The colour of the picture's pixel (x, y), as red, green and blue.
std::array<int, 3> pixelAt(const CapturedFrame &picture, int x, int y)
{
    const auto *p = reinterpret_cast<const unsigned char *>(picture.rgba.constData()) +
                    (std::size_t(y) * picture.width + x) * 4;
    return {p[0], p[1], p[2]};
}

class WaylandHostEndToEnd : public ::testing::Test {
protected:
    WaylandHostEndToEnd() : m_core(NativeDesktopCore::tryLoad()), m_mainWindow(m_server)
    {
        if (!m_core)
            throw std::runtime_error("the native core did not load beside the test");
        m_viewer = std::make_unique<test::TestViewer>(*m_core, m_server);
    }

    void startSession(const QProcessEnvironment &environment)
    {
        const auto session = m_mainWindow.approve();
        m_mainWindow.startHostIn(session, environment, {kPassword});
        m_viewer->connect(session.sessionId, session.relayToken, kPassword);
    }

    bool pictureShowsClient()
    {
        return spinUntil(
            [&] {
                const auto colour = pixelAt(*m_viewer->media.lastPicture, m_viewer->media.lastPicture->width / 2, 500);
                return std::abs(colour[0] - kRed) <= 8 && std::abs(colour[1] - kGreen) <= 8 &&
                       std::abs(colour[2] - kBlue) <= 8;
            },
            20s);
    }

    // Types "hola ñandú €5" (characters the compositor's US layout lacks included) and clicks at
    // (300, 400) of a monitor `width` x `height`; both must reach the client.
    void expectTypingAndClick(test::GtkTestClient &client, int width, int height)
    {
        const QString typed = QString::fromUtf8("hola ñandú €5");
        m_viewer->sendControl(PacketType::textInput, encodeTextInput(typed));
        EXPECT_TRUE(client.waitForLine([&](const QString &line) { return line == QStringLiteral("text ") + typed; }, 20s))
            << client.lines().join(QLatin1Char('\n')).toStdString();
        const auto scale = [](int pixel, int size) {
            return quint16((std::int64_t(pixel) * 65535 + (size - 1) / 2) / (size - 1));
        };
        m_viewer->sendControl(PacketType::pointerPosition, encodePointerPosition({scale(300, width), scale(400, height)}));
        m_viewer->sendControl(PacketType::mouseButton, encodeMouseButton({kPrimaryButton, true}));
        m_viewer->sendControl(PacketType::mouseButton, encodeMouseButton({kPrimaryButton, false}));
        EXPECT_TRUE(client.waitForLine([](const QString &line) { return line == QStringLiteral("click 1 300 400"); }, 20s))
            << client.lines().join(QLatin1Char('\n')).toStdString();
    }

    bool sessionEnded()
    {
        return spinUntil(
            [&] {
                return m_viewer->control.count(PacketType::endOfSession) +
                           m_viewer->media.count(PacketType::endOfSession) > 0;
            },
            30s);
    }

    bool pictureOfSize(unsigned width, unsigned height)
    {
        return spinUntil(
            [&] {
                return m_viewer->media.lastHeader && m_viewer->media.lastHeader->width == width &&
                       m_viewer->media.lastHeader->height == height && m_viewer->media.lastPicture &&
                       m_viewer->media.lastPicture->width == int(width);
            },
            30s);
    }

    void expectCleanExit()
    {
        ASSERT_TRUE(m_mainWindow.waitForExit(20s)) << m_mainWindow.standardError().toStdString();
        EXPECT_EQ(m_mainWindow.process().exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(m_mainWindow.process().exitCode(), 0) << m_mainWindow.standardError().toStdString();
    }

    test::RendezvousServerProcess m_server;
    std::unique_ptr<NativeDesktopCore> m_core;
    test::TestMainWindow m_mainWindow;
    std::unique_ptr<test::TestViewer> m_viewer;
};

TEST_F(WaylandHostEndToEnd, ServesPictureTextClicksAndBothMonitors)
{
    test::HeadlessGnome desktop({QStringLiteral("1280x720"), QStringLiteral("800x600")});
    test::GtkTestClient client(desktop, kRed, kGreen, kBlue);
    startSession(desktop.environment());

    ASSERT_TRUE(spinUntil([&] { return m_viewer->media.count(PacketType::displayCount) == 1; }, 30s))
        << m_mainWindow.standardError().toStdString();
    EXPECT_EQ(*m_viewer->media.last(PacketType::displayCount), displayCountPacket(2));

    // The client's colour at the primary monitor's size (below its text field).
    ASSERT_TRUE(pictureOfSize(1280, 720)) << m_mainWindow.standardError().toStdString();
    EXPECT_TRUE(pictureShowsClient());
    EXPECT_EQ(m_viewer->undecodableFrames, 0);
    expectTypingAndClick(client, 1280, 720);

    // Text comes out as given whatever the viewer holds (Shift here) or has locked (Caps Lock);
    // a key by its virtual-key code types what its key types.
    const auto key = [&](quint16 virtualKey) {
        m_viewer->sendControl(PacketType::key, encodeKey({virtualKey, KeyAction::down}));
        m_viewer->sendControl(PacketType::key, encodeKey({virtualKey, KeyAction::up}));
    };
    m_viewer->sendControl(PacketType::key, encodeKey({0x10, KeyAction::down}));
    m_viewer->sendControl(PacketType::textInput, encodeTextInput(QStringLiteral("/x")));
    m_viewer->sendControl(PacketType::key, encodeKey({0x10, KeyAction::up}));
    key('A');
    key(0x14);
    m_viewer->sendControl(PacketType::textInput, encodeTextInput(QStringLiteral("b")));
    key(0x14);
    m_viewer->sendControl(PacketType::textInput, encodeTextInput(QStringLiteral("c")));
    EXPECT_TRUE(client.waitForLine(
        [](const QString &line) { return line == QString::fromUtf8("text hola ñandú €5/xabc"); }, 20s))
        << client.lines().join(QLatin1Char('\n')).toStdString();

    // Wheel steps both ways.
    m_viewer->sendControl(PacketType::wheel, encodeWheel({0, 2}));
    m_viewer->sendControl(PacketType::wheel, encodeWheel({0, -1}));
    EXPECT_TRUE(client.waitForLine([](const QString &line) { return line == QStringLiteral("scroll 0 -1"); }, 20s));
    EXPECT_EQ(client.lines().filter(QStringLiteral("scroll 0 1")).size(), 2);

    // The second monitor's picture once it is selected.
    m_viewer->sendControl(PacketType::selectDisplay, encodeSelectDisplay(1));
    EXPECT_TRUE(pictureOfSize(800, 600));

    m_mainWindow.writeLine(QStringLiteral("DISCONNECT"));
    expectCleanExit();
}

TEST_F(WaylandHostEndToEnd, CompositorThatDiesEndsTheSessionCleanly)
{
    test::HeadlessGnome desktop({QStringLiteral("1024x768")});
    startSession(desktop.environment());
    ASSERT_TRUE(pictureOfSize(1024, 768)) << m_mainWindow.standardError().toStdString();

    desktop.killCompositor();
    // The viewer hears of the end, and the host exits as after any end. A desktop that went away
    // did not refuse anything: no reason travels.
    EXPECT_TRUE(sessionEnded()) << m_mainWindow.standardError().toStdString();
    expectCleanExit();
    auto end = m_viewer->control.last(PacketType::endOfSession);
    if (!end)
        end = m_viewer->media.last(PacketType::endOfSession);
    ASSERT_TRUE(end);
    EXPECT_EQ(decodeSessionEnd(end->payload), SessionEndReason::none);
}

// The desktop portal's route, where the host's bus does not offer GNOME's own interfaces: a
// stand-in portal answers for the person, and serves the session from the compositor.
TEST_F(WaylandHostEndToEnd, PortalRouteServesTheDesktopAndKeepsItsApproval)
{
    test::HeadlessGnome desktop({QStringLiteral("1024x768")});
    test::GtkTestClient client(desktop, kRed, kGreen, kBlue);
    test::FakePortal portal(desktop, true);
    startSession(portal.environment());

    ASSERT_TRUE(pictureOfSize(1024, 768)) << m_mainWindow.standardError().toStdString();
    EXPECT_TRUE(pictureShowsClient());
    EXPECT_TRUE(portal.waitForLine(QStringLiteral("select-devices persist_mode=2 restore_token=none"), 5s))
        << portal.lines().join(QLatin1Char('\n')).toStdString();
    EXPECT_TRUE(portal.waitForLine(QStringLiteral("select-sources cursor_mode=2"), 5s));
    expectTypingAndClick(client, 1024, 768);
    m_mainWindow.writeLine(QStringLiteral("DISCONNECT"));
    expectCleanExit();

    // The approval's token, kept for the user alone.
    QFile token(m_mainWindow.appDataPath() + QStringLiteral("/OstrelDesk/portal_restore_token"));
    ASSERT_TRUE(token.open(QIODevice::ReadOnly));
    EXPECT_EQ(token.readAll(), QByteArray("fake-restore-token-1"));
    EXPECT_EQ(token.permissions() & ~(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadUser |
                                      QFileDevice::WriteUser),
              QFileDevice::Permissions());

    // The next host session hands it back, so the portal need not ask again.
    m_viewer = std::make_unique<test::TestViewer>(*m_core, m_server);
    startSession(portal.environment());
    ASSERT_TRUE(pictureOfSize(1024, 768)) << m_mainWindow.standardError().toStdString();
    EXPECT_TRUE(portal.waitForLine(QStringLiteral("select-devices persist_mode=2 restore_token=fake-restore-token-1"), 5s))
        << portal.lines().join(QLatin1Char('\n')).toStdString();
    m_mainWindow.writeLine(QStringLiteral("DISCONNECT"));
    expectCleanExit();
}

TEST_F(WaylandHostEndToEnd, PortalDeclinedEndsTheSessionCleanly)
{
    test::HeadlessGnome desktop({QStringLiteral("1024x768")});
    test::FakePortal portal(desktop, false);
    startSession(portal.environment());

    EXPECT_TRUE(sessionEnded()) << m_mainWindow.standardError().toStdString();
    expectCleanExit();
    EXPECT_EQ(portal.lines().filter(QStringLiteral("start")).size(), 1) << "asked once, not again";
    EXPECT_EQ(m_viewer->media.videoFrames, 0);
    // Both sides are told why: the viewer by the end-of-session packet's reason, the main window
    // by the child's line.
    auto end = m_viewer->control.last(PacketType::endOfSession);
    if (!end)
        end = m_viewer->media.last(PacketType::endOfSession);
    ASSERT_TRUE(end);
    EXPECT_EQ(decodeSessionEnd(end->payload), SessionEndReason::desktopRefused);
    EXPECT_TRUE(m_mainWindow.process().readAllStandardOutput().contains("OSTRELDESK_DESKTOP_REFUSED\n"));
}

} // namespace
} // namespace ostrel
