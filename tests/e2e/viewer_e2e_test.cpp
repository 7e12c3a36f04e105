// The session window end to end: the real server, host-session processes on Xvfb display A (the
// test plays the host's main window), and the real `ostreldesk --session-window` on display B,
// driven with XTest like a user, observed on A by an X client that records input.
#include "viewer_e2e_support.h"

#include "core/connection_history_store.h"
#include "viewer/remote_session_page.h"
#include "viewer/remote_session_page_state.h"
#include "viewer/session_window_app.h"

#include "support/coro_test.h"
#include "support/display/x_display_fixtures.h"
#include "support/display/x_test_client.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>

namespace ostrel::test {
namespace {

using namespace std::chrono_literals;

const QString kPassword = QStringLiteral("secreto1");
const QSize kDisplayA(1280, 800);
const QSize kDisplayB(1600, 1000);

// Large flat areas and sharp edges: what a desktop looks like to the encoder.
std::vector<ColorRect> desktopPattern()
{
    return {{0, 0, 1280, 60, {30, 60, 140}},      {40, 120, 500, 300, {220, 220, 230}},
            {600, 120, 600, 300, {250, 200, 40}}, {40, 480, 360, 260, {40, 170, 90}},
            {440, 480, 760, 260, {200, 60, 60}},  {0, 770, 1280, 30, {20, 20, 30}}};
}

class ViewerEndToEnd : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_viewerAppData.isValid());
        server = std::make_unique<RendezvousServerProcess>();
        mainWindow = std::make_unique<HostMainWindowDouble>(*server, displayA.name(), QStringList{kPassword});
    }

    std::unique_ptr<SessionWindowProcess> startViewer(bool savedPassword = false, QString target = kViewerE2eHostId,
                                                      QString password = kPassword)
    {
        return std::make_unique<SessionWindowProcess>(server->port(), displayB.name(), m_viewerAppData.path(),
                                                      password, savedPassword, target);
    }

    // Waits until the viewer's window shows display A's picture; the best PSNR seen is returned.
    double waitForRemotePicture(std::chrono::milliseconds limit = 30s, const QString &name = {})
    {
        double best = 0;
        spinUntil(
            [&] {
                const QImage remote = grabDisplay(displayA.name());
                const QImage viewer = grabDisplay(displayB.name());
                QImage scaled;
                const double match = pictureMatch(viewer, remote, &scaled);
                if (match > best) {
                    best = match;
                    if (!name.isEmpty()) {
                        viewer.save(screenshotFolder() + QStringLiteral("/%1-viewer.png").arg(name));
                        remote.save(screenshotFolder() + QStringLiteral("/%1-host.png").arg(name));
                    }
                }
                return match >= 28.0;
            },
            limit);
        return best;
    }

    QRect remotePictureRect() { return findRemotePicture(grabDisplay(displayB.name()), kDisplayA); }

    // A point of display A as a point of display B inside the viewer's picture.
    static QPoint onViewer(const QRect &picture, QPoint onA)
    {
        return picture.topLeft() + QPoint(int(double(onA.x()) * picture.width() / kDisplayA.width()),
                                          int(double(onA.y()) * picture.height() / kDisplayA.height()));
    }

    XvfbDisplay displayA{kDisplayA.width(), kDisplayA.height()};
    XvfbDisplay displayB{kDisplayB.width(), kDisplayB.height()};
    std::unique_ptr<RendezvousServerProcess> server;
    std::unique_ptr<HostMainWindowDouble> mainWindow;
    QTemporaryDir m_viewerAppData;
};

TEST_F(ViewerEndToEnd, ShowsTheRemotePictureForwardsInputAndEndsBothProcesses)
{
    PatternWindow desktop(displayA.name(), 0, 0, kDisplayA.width(), kDisplayA.height(), {120, 120, 128},
                          desktopPattern());
    auto viewer = startViewer();
    ASSERT_TRUE(viewer->waitForLine(QString::fromUtf8("Conectando canal cifrado…"), 30s)) << viewer->lines().join('\n').toStdString();
    EXPECT_EQ(viewer->lines(), (QStringList{QString::fromUtf8("Solicitando acceso al equipo remoto…"),
                                            QString::fromUtf8("Solicitando autorización…"),
                                            QString::fromUtf8("Esperando autorización remota…"),
                                            QString::fromUtf8("Abriendo canal cifrado…"),
                                            QString::fromUtf8("Conectando canal cifrado…")}));
    const double match = waitForRemotePicture(30s, QStringLiteral("e2e-session"));
    EXPECT_GE(match, 28.0);

    // Input: the recorder covers display A and takes its keyboard focus.
    InputRecorderWindow recorder(displayA.name(), 0, 0, kDisplayA.width(), kDisplayA.height());
    spinFor(500ms);
    const QRect picture = remotePictureRect();
    ASSERT_FALSE(picture.isEmpty());
    inputOnDisplay(displayB.name(), [&](NativeDesktopCore &core) {
        moveOnDisplay(core, onViewer(picture, {640, 400}), kDisplayB);
        core.mouseButton(0, true);
        core.mouseButton(0, false);
    });
    EXPECT_TRUE(recorder.waitFor([](const std::vector<RecordedEvent> &events) {
        return std::any_of(events.begin(), events.end(), [](const RecordedEvent &e) {
            return e.type == RecordedEvent::Type::ButtonUp && e.button == 1 && std::abs(e.rootX - 640) <= 4 &&
                   std::abs(e.rootY - 400) <= 4;
        });
    }, 10s));

    inputOnDisplay(displayB.name(), [&](NativeDesktopCore &core) {
        for (quint16 key : {72, 79, 76, 65}) { // h o l a
            core.keyEvent(key, 1);
            core.keyEvent(key, 0);
        }
        core.inputText(QString::fromUtf8("ñ"));
        core.keyEvent(13, 1);
        core.keyEvent(13, 0);
        core.mouseScroll(0, -1);
    });
    EXPECT_TRUE(recorder.waitFor([](const std::vector<RecordedEvent> &events) {
        const bool enter = std::any_of(events.begin(), events.end(), [](const RecordedEvent &e) {
            return e.type == RecordedEvent::Type::KeyDown && e.keysym == 0xff0d;
        });
        const bool wheel = std::any_of(events.begin(), events.end(), [](const RecordedEvent &e) {
            return e.type == RecordedEvent::Type::ButtonDown && (e.button == 4 || e.button == 5);
        });
        return enter && wheel;
    }, 10s));
    EXPECT_EQ(QString::fromStdString(recorder.text()).left(5), QString::fromUtf8("holañ"));

    // A key held on the viewer is released on the host when the viewer loses the focus.
    recorder.clear();
    inputOnDisplay(displayB.name(), [&](NativeDesktopCore &core) { core.keyEvent(16, 1); });
    ASSERT_TRUE(recorder.waitFor([](const std::vector<RecordedEvent> &events) {
        return std::any_of(events.begin(), events.end(),
                           [](const RecordedEvent &e) { return e.type == RecordedEvent::Type::KeyDown && e.keysym == 0xffe1; });
    }, 10s));
    {
        InputRecorderWindow focusThief(displayB.name(), 0, 960, 200, 40);
        EXPECT_TRUE(recorder.waitFor([](const std::vector<RecordedEvent> &events) {
            return std::any_of(events.begin(), events.end(), [](const RecordedEvent &e) {
                return e.type == RecordedEvent::Type::KeyUp && e.keysym == 0xffe1;
            });
        }, 10s));
        inputOnDisplay(displayB.name(), [&](NativeDesktopCore &core) { core.keyEvent(16, 0); });
    }

    // "Finalizar sesión" ends both processes with exit code 0.
    const QImage screen = grabDisplay(displayB.name());
    const QPoint end = findEndButton(screen);
    ASSERT_FALSE(end.isNull());
    inputOnDisplay(displayB.name(), [&](NativeDesktopCore &core) {
        moveOnDisplay(core, end, kDisplayB);
        core.mouseButton(0, true);
        core.mouseButton(0, false);
    });
    ASSERT_TRUE(viewer->waitForExit(15s));
    EXPECT_EQ(viewer->process().exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(viewer->process().exitCode(), 0);
    ASSERT_TRUE(spinUntil([&] { return mainWindow->host()->state() == QProcess::NotRunning; }, 15s));
    EXPECT_EQ(mainWindow->host()->exitCode(), 0);
}

// A new user with a Spanish keyboard on the viewer's machine (the host keeps its US layout):
// dead keys compose on the viewer, Control+Shift+1 names the 1 key, and a right click during a
// left drag keeps the left button down.
TEST_F(ViewerEndToEnd, SpanishKeyboardDeadKeysShortcutsAndAChordOfButtons)
{
    displayB.runClient({"setxkbmap", "es"});
    PatternWindow desktop(displayA.name(), 0, 0, kDisplayA.width(), kDisplayA.height(), {120, 120, 128},
                          desktopPattern());
    auto viewer = startViewer();
    ASSERT_GE(waitForRemotePicture(), 28.0) << viewer->lines().join('\n').toStdString();
    InputRecorderWindow recorder(displayA.name(), 0, 0, kDisplayA.width(), kDisplayA.height());
    spinFor(500ms);
    const QRect picture = remotePictureRect();
    ASSERT_FALSE(picture.isEmpty());
    // A click on the picture gives it the keyboard focus.
    inputOnDisplay(displayB.name(), [&](NativeDesktopCore &core) {
        moveOnDisplay(core, onViewer(picture, {640, 400}), kDisplayB);
        core.mouseButton(0, true);
        core.mouseButton(0, false);
    });
    ASSERT_TRUE(recorder.waitFor([](const std::vector<RecordedEvent> &events) {
        return std::any_of(events.begin(), events.end(),
                           [](const RecordedEvent &e) { return e.type == RecordedEvent::Type::ButtonUp; });
    }, 15s));

    // "´" then "a", and the tilde (AltGr+ñ on this layout) then "n".
    recorder.clear();
    displayB.runClient({"xdotool", "key", "--delay", "40", "dead_acute", "a", "dead_tilde", "n", "space"});
    EXPECT_TRUE(recorder.waitFor([](const std::vector<RecordedEvent> &events) {
        return std::any_of(events.begin(), events.end(), [](const RecordedEvent &e) {
            return e.type == RecordedEvent::Type::KeyDown && e.keysym == ' ';
        });
    }, 15s));
    EXPECT_EQ(QString::fromStdString(recorder.text()), QString::fromUtf8("áñ "));

    // Control+Shift+1: the host sees Control, Shift and its own 1 key, which types "!" there.
    recorder.clear();
    displayB.runClient({"xdotool", "key", "ctrl+shift+1"});
    const auto keyDowns = [&] {
        std::vector<unsigned long> keysyms;
        for (const RecordedEvent &e : recorder.events())
            if (e.type == RecordedEvent::Type::KeyDown)
                keysyms.push_back(e.keysym);
        return keysyms;
    };
    EXPECT_TRUE(recorder.waitFor([](const std::vector<RecordedEvent> &events) {
        return std::count_if(events.begin(), events.end(),
                             [](const RecordedEvent &e) { return e.type == RecordedEvent::Type::KeyUp; }) >= 3;
    }, 15s));
    EXPECT_EQ(keyDowns(), (std::vector<unsigned long>{0xffe3, 0xffe1, '!'})); // Control_L, Shift_L, exclam

    // A right click during a left drag: left down, right down, right up, left up, nothing else.
    recorder.clear();
    inputOnDisplay(displayB.name(), [&](NativeDesktopCore &core) {
        moveOnDisplay(core, onViewer(picture, {300, 300}), kDisplayB);
        core.mouseButton(0, true);
        moveOnDisplay(core, onViewer(picture, {500, 350}), kDisplayB);
        core.mouseButton(1, true);
        core.mouseButton(1, false);
        moveOnDisplay(core, onViewer(picture, {700, 400}), kDisplayB);
        core.mouseButton(0, false);
    });
    const auto buttons = [&] {
        std::vector<std::pair<RecordedEvent::Type, unsigned int>> changes;
        for (const RecordedEvent &e : recorder.events())
            if (e.type == RecordedEvent::Type::ButtonDown || e.type == RecordedEvent::Type::ButtonUp)
                changes.emplace_back(e.type, e.button);
        return changes;
    };
    // Four button changes arrive either way; only their order and buttons tell a chord from a
    // release and a second left press.
    EXPECT_TRUE(spinUntil([&] { return buttons().size() >= 4; }, 15s));
    using Type = RecordedEvent::Type;
    EXPECT_EQ(buttons(), (std::vector<std::pair<Type, unsigned int>>{
                             {Type::ButtonDown, 1}, {Type::ButtonDown, 3}, {Type::ButtonUp, 3}, {Type::ButtonUp, 1}}));
    // The left button was down while the pointer moved on the host: a drag, not two clicks.
    const auto events = recorder.events();
    EXPECT_TRUE(std::any_of(events.begin(), events.end(), [](const RecordedEvent &e) {
        return e.type == RecordedEvent::Type::Motion && std::abs(e.rootX - 700) <= 4 && std::abs(e.rootY - 400) <= 4;
    }));
}

TEST_F(ViewerEndToEnd, DisconnectToTheHostClosesTheViewer)
{
    PatternWindow desktop(displayA.name(), 0, 0, kDisplayA.width(), kDisplayA.height(), {120, 120, 128},
                          desktopPattern());
    auto viewer = startViewer();
    // The session runs (its picture is shown) before the host is told to end it.
    ASSERT_GE(waitForRemotePicture(), 28.0) << viewer->lines().join('\n').toStdString();
    mainWindow->writeToHost(QStringLiteral("DISCONNECT"));
    ASSERT_TRUE(viewer->waitForExit(15s));
    EXPECT_EQ(viewer->process().exitCode(), 0);
    ASSERT_TRUE(spinUntil([&] { return mainWindow->host()->state() == QProcess::NotRunning; }, 15s));
    EXPECT_EQ(mainWindow->host()->exitCode(), 0);
}

TEST_F(ViewerEndToEnd, RefusedSessionsShowTheirTexts)
{
    mainWindow->answer = HostMainWindowDouble::Answer::reject;
    {
        auto viewer = startViewer();
        EXPECT_TRUE(viewer->waitForLine(QString::fromUtf8("El usuario remoto rechazó la conexión."), 30s))
            << viewer->lines().join('\n').toStdString();
        spinFor(500ms);
        grabDisplay(displayB.name()).save(screenshotFolder() + QStringLiteral("/e2e-failure-viewer.png"));
    }
    {
        auto viewer = startViewer(false, QStringLiteral("111222333"));
        EXPECT_TRUE(viewer->waitForLine(QString::fromUtf8("El equipo 111222333 no está disponible."), 30s));
    }
    mainWindow->answer = HostMainWindowDouble::Answer::accept;
    {
        // The history of the viewer's machine holds a password the host no longer accepts.
        qputenv("APPDATA", m_viewerAppData.path().toUtf8());
        {
            auto core = NativeDesktopCore::tryLoad();
            ASSERT_TRUE(core);
            ConnectionHistoryStore store(ConnectionHistoryStore::defaultDirectory(),
                                         std::make_shared<NativeSecretProtector>(*core));
            store.remember(kViewerE2eHostId, QStringLiteral("antigua99"), true);
        }
        auto viewer = startViewer(true, kViewerE2eHostId, QStringLiteral("antigua99"));
        EXPECT_TRUE(spinUntil([&] {
            return viewer->lines().filter(QString::fromUtf8("La contraseña guardada fue eliminada porque ya no es válida."))
                       .size() == 1;
        }, 40s)) << viewer->lines().join('\n').toStdString();
        QFile history(m_viewerAppData.filePath(QStringLiteral("OstrelDesk/history.json")));
        ASSERT_TRUE(history.open(QIODevice::ReadOnly));
        const QByteArray json = history.readAll();
        EXPECT_TRUE(json.contains(kViewerE2eHostId.toUtf8()));
        EXPECT_FALSE(json.contains("protected_password"));
        qunsetenv("APPDATA");
    }
    {
        auto first = startViewer();
        ASSERT_TRUE(first->waitForLine(QString::fromUtf8("Conectando canal cifrado…"), 30s));
        auto second = startViewer();
        EXPECT_TRUE(second->waitForLine(QString::fromUtf8("Ya tienes una sesión activa con este equipo."), 30s))
            << second->lines().join('\n').toStdString();
    }
}

TEST_F(ViewerEndToEnd, TheReconnectLoopSurvivesAServerRestart)
{
    PatternWindow desktop(displayA.name(), 0, 0, kDisplayA.width(), kDisplayA.height(), {120, 120, 128},
                          desktopPattern());
    auto viewer = startViewer();
    ASSERT_TRUE(viewer->waitForLine(QString::fromUtf8("Conectando canal cifrado…"), 30s));
    ASSERT_GE(waitForRemotePicture(), 28.0);

    const quint16 port = server->port();
    server->stop();
    auto restarted = std::make_unique<RendezvousServerProcess>(
        std::vector<std::string>{"--port", std::to_string(port)});
    ASSERT_EQ(restarted->port(), port);
    mainWindow->reconnect(port);
    ASSERT_TRUE(viewer->waitForLine(QString::fromUtf8("Reconectando (1/5)…"), 30s)) << viewer->lines().join('\n').toStdString();
    ASSERT_TRUE(spinUntil([&] { return viewer->lines().count(QString::fromUtf8("Conectando canal cifrado…")) == 2; }, 60s))
        << viewer->lines().join('\n').toStdString();
    // A new picture after the restart: paint something new on A and see it on B.
    desktop.fill({40, 120, 500, 300, {30, 200, 220}});
    EXPECT_GE(waitForRemotePicture(30s, QStringLiteral("e2e-reconnected")), 28.0);
    EXPECT_EQ(mainWindow->hostCount(), 2);
    server = std::move(restarted);
}

// A relay that stops forwarding for good (the server frozen and never resumed) fails no receive
// on either side: the session window still shows the connection-lost screen after its silence
// limit and tries to reconnect, and the host ends its side after its own.
TEST_F(ViewerEndToEnd, AFrozenRelayShowsTheConnectionLostScreenAndEndsTheHost)
{
    PatternWindow desktop(displayA.name(), 0, 0, kDisplayA.width(), kDisplayA.height(), {120, 120, 128},
                          desktopPattern());
    auto viewer = startViewer();
    ASSERT_GE(waitForRemotePicture(), 28.0) << viewer->lines().join('\n').toStdString();
    ASSERT_EQ(kill(server->pid(), SIGSTOP), 0);
    EXPECT_TRUE(viewer->waitForLine(QString::fromUtf8("La conexión se interrumpió. Reconectando…"), 90s))
        << viewer->lines().join('\n').toStdString();
    EXPECT_TRUE(viewer->waitForLine(QString::fromUtf8("Reconectando (1/5)…"), 30s));
    EXPECT_TRUE(spinUntil([&] { return mainWindow->host()->state() == QProcess::NotRunning; }, 90s));
    kill(server->pid(), SIGCONT);
}

// The viewer in this process (to cut its UDP mid-session) against the real host-session process.
TEST_F(ViewerEndToEnd, TheDirectPathShowsDirectoAndFallsBackToTheRelayWhenUdpStops)
{
    PatternWindow desktop(displayA.name(), 0, 0, kDisplayA.width(), kDisplayA.height(), {120, 120, 128},
                          desktopPattern());
    qputenv("APPDATA", m_viewerAppData.path().toUtf8());
    std::atomic<bool> udpBlocked = false;
    int presented = 0;
    SessionConnectorOptions options;
    options.directMedia.incoming = [&](const QHostAddress &, quint16, QByteArrayView) { return !udpBlocked.load(); };
    options.session.onPresented = [&](qint64, qint64) { ++presented; };
    std::vector<int> exits;
    SessionWindowApp window(SessionWindowParameters{kViewerE2eHostId, kViewerE2eViewerId, "127.0.0.1", server->port(),
                                                    kPassword, false},
                            [&](int code) { exits.push_back(code); }, options);
    window.resize(kSessionWindowRect.size());
    window.show();
    auto state = [&]() -> RemoteSessionPageState * {
        return window.sessionPage() ? window.sessionPage()->state().get() : nullptr;
    };
    ASSERT_TRUE(spinUntil([&] { return state() && state()->directRoute(); }, 40s));
    const auto badge = window.findChild<QToolButton *>(QStringLiteral("routeBadge"));
    ASSERT_NE(badge, nullptr);
    EXPECT_EQ(badge->text(), QStringLiteral("Directo"));
    window.grab().save(screenshotFolder() + QStringLiteral("/e2e-direct-session.png"));
    // The viewer's end of the link writes its statistics to the diagnostic log every 2 s.
    const QRegularExpression statistics(
        QStringLiteral("^\\S+ media VIEWER relay=(true|false) frags=\\d+ frames=\\d+ decryptFail=\\d+ drops=\\d+$"),
        QRegularExpression::MultilineOption);
    QFile log(m_viewerAppData.filePath(QStringLiteral("OstrelDesk/logs/direct-media.log")));
    EXPECT_TRUE(spinUntil([&] {
        if (!log.open(QIODevice::ReadOnly))
            return false;
        const QString text = QString::fromUtf8(log.readAll());
        log.close();
        return statistics.match(text).hasMatch();
    }, 20s));

    udpBlocked = true;
    ASSERT_TRUE(spinUntil([&] { return !state()->directRoute(); }, 20s));
    EXPECT_EQ(badge->text(), QStringLiteral("VPS"));
    // The picture goes on over the relay.
    const int before = presented;
    for (int i = 0; i < 20 && presented < before + 5; ++i) {
        desktop.fill({600, 120, 600, 300, {quint8(20 * i), 200, 40}});
        spinFor(300ms);
    }
    EXPECT_GE(presented, before + 5);
    window.sessionPage()->state()->finishSession();
    ASSERT_TRUE(spinUntil([&] { return !exits.empty(); }, 10s));
    EXPECT_TRUE(spinUntil([&] { return mainWindow->host()->state() == QProcess::NotRunning; }, 15s));
    qunsetenv("APPDATA");
}

// UDP that reaches the host but never the viewer: the host's end of the direct path comes up,
// the viewer's does not, and video must stay on the relay lane.
TEST_F(ViewerEndToEnd, AOneWayDirectPathKeepsVideoOnTheRelay)
{
    PatternWindow desktop(displayA.name(), 0, 0, kDisplayA.width(), kDisplayA.height(), {120, 120, 128},
                          desktopPattern());
    qputenv("APPDATA", m_viewerAppData.path().toUtf8());
    int presented = 0;
    SessionConnectorOptions options;
    options.directMedia.incoming = [](const QHostAddress &, quint16, QByteArrayView) { return false; };
    options.session.onPresented = [&](qint64, qint64) { ++presented; };
    std::vector<int> exits;
    SessionWindowApp window(SessionWindowParameters{kViewerE2eHostId, kViewerE2eViewerId, "127.0.0.1", server->port(),
                                                    kPassword, false},
                            [&](int code) { exits.push_back(code); }, options);
    window.show();
    ASSERT_TRUE(spinUntil([&] { return presented > 0; }, 30s));
    spinFor(8s); // well past both ends' attempts at the direct path
    const int before = presented;
    for (int i = 0; i < 20 && presented < before + 5; ++i) {
        desktop.fill({600, 120, 600, 300, {quint8(20 * i), 200, 40}});
        spinFor(300ms);
    }
    EXPECT_GE(presented, before + 5);
    EXPECT_FALSE(window.sessionPage()->state()->directRoute());
    window.sessionPage()->state()->finishSession();
    ASSERT_TRUE(spinUntil([&] { return !exits.empty(); }, 10s));
    qunsetenv("APPDATA");
}

// Runs the clipboard tool of the end-to-end tests on `display`.
class ClipboardOwner {
public:
    ClipboardOwner(const std::string &display, const QString &text)
    {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("DISPLAY"), QString::fromStdString(display));
        m_process.setProcessEnvironment(environment);
        m_process.start(QStringLiteral(OSTRELDESK_BIN_DIR "/x_clipboard_tool"), {QStringLiteral("set"), text});
        m_process.waitForReadyRead(10000);
    }
    ~ClipboardOwner()
    {
        m_process.kill();
        m_process.waitForFinished(3000);
    }
    static QString textOn(const std::string &display)
    {
        QProcess get;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("DISPLAY"), QString::fromStdString(display));
        get.setProcessEnvironment(environment);
        get.start(QStringLiteral(OSTRELDESK_BIN_DIR "/x_clipboard_tool"), {QStringLiteral("get")});
        get.waitForFinished(10000);
        return QString::fromUtf8(get.readAllStandardOutput());
    }

private:
    QProcess m_process;
};

TEST_F(ViewerEndToEnd, ClipboardTextTravelsBothWays)
{
    auto viewer = startViewer();
    ASSERT_TRUE(viewer->waitForLine(QString::fromUtf8("Conectando canal cifrado…"), 30s));
    spinFor(1s);
    {
        ClipboardOwner onViewer(displayB.name(), QString::fromUtf8("copiado en el visor ñ"));
        EXPECT_TRUE(spinUntil([&] { return ClipboardOwner::textOn(displayA.name()) == QString::fromUtf8("copiado en el visor ñ"); },
                              15s));
    }
    {
        ClipboardOwner onHost(displayA.name(), QString::fromUtf8("copiado en el equipo remoto"));
        EXPECT_TRUE(spinUntil([&] {
            return ClipboardOwner::textOn(displayB.name()) == QString::fromUtf8("copiado en el equipo remoto");
        }, 15s));
    }
}

// Display A with two monitors (Xorg with the dummy driver): the chooser shows two items and the
// second one switches the picture to the second monitor.
TEST(ViewerEndToEndTwoMonitors, TheDisplayChooserSwitchesTheRemoteMonitor)
{
    DummyXorgDisplay displayA({{"left", 0, 0, 1024, 768}, {"right", 1024, 0, 800, 600}});
    XvfbDisplay displayB(kDisplayB.width(), kDisplayB.height());
    PatternWindow left(displayA.name(), 0, 0, 1024, 768, {40, 70, 150},
                       {{100, 100, 400, 300, {230, 230, 236}}, {560, 400, 380, 280, {60, 160, 90}}});
    PatternWindow right(displayA.name(), 1024, 0, 800, 600, {200, 120, 40},
                        {{80, 80, 300, 200, {250, 230, 60}}, {420, 300, 300, 220, {150, 40, 60}}});
    RendezvousServerProcess server;
    HostMainWindowDouble mainWindow(server, displayA.name(), {kPassword});
    QTemporaryDir appData;
    SessionWindowProcess viewer(server.port(), displayB.name(), appData.path(), kPassword);
    ASSERT_TRUE(viewer.waitForLine(QString::fromUtf8("Conectando canal cifrado…"), 30s));

    const QImage firstMonitor = grabDisplay(displayA.name(), 0);
    ASSERT_EQ(firstMonitor.size(), QSize(1024, 768));
    ASSERT_TRUE(spinUntil([&] { return pictureMatch(grabDisplay(displayB.name()), firstMonitor) >= 28.0; }, 30s));
    QRect marked;
    ASSERT_TRUE(spinUntil([&] { return !(marked = findMarkedDisplayItem(grabDisplay(displayB.name()))).isEmpty(); }, 10s));
    grabDisplay(displayB.name()).save(screenshotFolder() + QStringLiteral("/e2e-two-monitors-viewer.png"));

    // The second item sits right of the marked first one.
    const QPoint second = marked.center() + QPoint(marked.width() + 4, 0);
    inputOnDisplay(displayB.name(), [&](NativeDesktopCore &core) {
        moveOnDisplay(core, second, kDisplayB);
        core.mouseButton(0, true);
        core.mouseButton(0, false);
    });
    const QImage secondMonitor = grabDisplay(displayA.name(), 1);
    ASSERT_EQ(secondMonitor.size(), QSize(800, 600));
    double match = 0;
    EXPECT_TRUE(spinUntil([&] {
        match = pictureMatch(grabDisplay(displayB.name()), secondMonitor);
        return match >= 28.0;
    }, 20s)) << match;
    grabDisplay(displayB.name()).save(screenshotFolder() + QStringLiteral("/e2e-two-monitors-second-viewer.png"));
}

} // namespace
} // namespace ostrel::test
