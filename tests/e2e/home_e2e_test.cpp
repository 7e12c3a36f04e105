// The home window end to end: two home screens (two stores, two device IDs) whose children are the
// real `ostreldesk` binary on X displays of their own, the real server, and the real main-window
// process for the single-instance rule.
#include "viewer_e2e_support.h"

#include "core/device_preview_store.h"
#include "core/unattended_access_store.h"
#include "features/home/approval_dialog.h"
#include "network/remote_broker.h"
#include "features/home/connection_history_card.h"
#include "features/home/home_page.h"
#include "features/home/unattended_access_dialog.h"
#include "themes/ostrel_theme_light.h"
#include "support/coro_test.h"
#include "support/display/x_display_fixtures.h"
#include "support/display/x_test_client.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QProcess>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <sys/stat.h>

#include <cstdio>
#include <map>
#include <set>

namespace ostrel::test {
namespace {

// Waits until the server says whether `id` is online as `expected`. Asks four times a second:
// the server answers only so many lookups per address, and polling faster would exhaust them
// while a loaded machine is still starting the main window; a refusal counts as "not yet".
bool waitForAvailability(RemoteBroker &viewer, const QString &id, bool expected, std::chrono::milliseconds limit) {
    QDeadlineTimer deadline(limit);
    for (;;) {
        bool available = !expected;
        try {
            available = runTask(viewer.isHostAvailable(id));
        } catch (const std::exception &) {
        }
        if (available == expected) return true;
        if (deadline.hasExpired()) return false;
        spinFor(std::chrono::milliseconds(250));
    }
}

using namespace std::chrono_literals;

const QString kViewerPeer = QStringLiteral("300400500");
const QString kHostPeer = QStringLiteral("600700800");
const QSize kHostScreen(1280, 800);
const QSize kViewerScreen(1600, 1000);

std::vector<ColorRect> desktopPattern() {
    return {{0, 0, 1280, 60, {30, 60, 140}},      {40, 120, 500, 300, {220, 220, 230}},
            {600, 120, 600, 300, {250, 200, 40}}, {40, 480, 360, 260, {40, 170, 90}},
            {440, 480, 760, 260, {200, 60, 60}},  {0, 770, 1280, 30, {20, 20, 30}}};
}

// The processes whose parent is `parent` and whose command line holds `argument`, with their
// command lines as /proc shows them to every local user (NULs as spaces).
std::map<qint64, QByteArray> childProcesses(qint64 parent, const QByteArray &argument) {
    std::map<qint64, QByteArray> found;
    for (const QString &entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
        bool numeric = false;
        const qint64 pid = entry.toLongLong(&numeric);
        if (!numeric) continue;
        QFile status(QStringLiteral("/proc/%1/status").arg(pid));
        if (!status.open(QIODevice::ReadOnly)) continue;
        const QByteArray text = status.readAll();
        const qsizetype at = text.indexOf("\nPPid:");
        if (at < 0 || text.mid(at + 7, text.indexOf('\n', at + 1) - at - 7).trimmed().toLongLong() != parent) continue;
        QFile commandLine(QStringLiteral("/proc/%1/cmdline").arg(pid));
        if (!commandLine.open(QIODevice::ReadOnly)) continue;
        const QByteArray arguments = commandLine.readAll().replace('\0', ' ');
        if (arguments.contains(argument)) found.emplace(pid, arguments);
    }
    return found;
}

mode_t modeOf(const QString &path) {
    struct stat info {};
    if (::lstat(QFile::encodeName(path).constData(), &info) != 0) return 07777;
    return info.st_mode & 07777;
}

// One main window's home screen in this process; its children run on `display` with a store of
// their own.
struct HomeWindow {
    QTemporaryDir appData;
    std::unique_ptr<HomePage> page;

    HomeWindow(const QString &peerId, quint16 port, const std::string &display) {
        QProcessEnvironment identity;
        identity.insert(QStringLiteral("OSTRELDESK_PEER_ID"), peerId);
        HomeControllerSetup setup;
        setup.identityProvider = std::make_unique<BootstrapIdentityProvider>(identity, QStringLiteral("e2e"));
        setup.rendezvous = RendezvousClient(QStringLiteral("127.0.0.1"), port);
        setup.desktopCore = NativeDesktopCore::tryLoad();
        setup.storeDirectory = QDir(appData.path()).filePath(QStringLiteral("OstrelDesk"));
        setup.executablePath = QStringLiteral(OSTRELDESK_BIN_DIR "/ostreldesk");
        setup.childEnvironment = QProcessEnvironment::systemEnvironment();
        setup.childEnvironment.insert(QStringLiteral("APPDATA"), appData.path());
        setup.childEnvironment.insert(QStringLiteral("DISPLAY"), QString::fromStdString(display));
        setup.childEnvironment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
        page = std::make_unique<HomePage>(std::move(setup));
        page->resize(1280, 760);
        page->show();
        page->start();
    }
    HomeController &controller() { return page->controller(); }
    template <typename T> T *find(const char *name) { return page->findChild<T *>(QLatin1String(name)); }
    QString approvalText() {
        auto *dialog = qobject_cast<ApprovalDialog *>(page->openDialog());
        if (!dialog) return {};
        for (QLabel *label : dialog->findChildren<QLabel *>()) {
            if (label->objectName() == QLatin1String("dialogContent")) return label->text();
        }
        return {};
    }
    // Types the ID and the password into the remote-access card and presses "Conectar".
    void connectTo(const QString &id, const QString &password) {
        page->findChild<QPushButton *>(QStringLiteral("navButton0"))->click();
        auto *idInput = find<QLineEdit>("remoteIdInput");
        idInput->clear();
        QTest::keyClicks(idInput, id);
        auto *passwordInput = find<QLineEdit>("remotePasswordInput");
        passwordInput->clear();
        QTest::keyClicks(passwordInput, password);
        find<QPushButton>("connectButton")->click();
    }
};

class HomeEndToEnd : public ::testing::Test {
protected:
    void SetUp() override { OstrelLightTheme::apply(*qApp); }

    XvfbDisplay hostDisplay{kHostScreen.width(), kHostScreen.height()};
    XvfbDisplay viewerDisplay{kViewerScreen.width(), kViewerScreen.height()};
    RendezvousServerProcess server;

    bool waitForRemotePicture(const QString &name, std::chrono::milliseconds limit = 40s) {
        double best = 0;
        const bool shown = spinUntil(
            [&] {
                const QImage remote = grabDisplay(hostDisplay.name());
                const QImage viewer = grabDisplay(viewerDisplay.name());
                const double match = pictureMatch(viewer, remote);
                if (match > best) {
                    best = match;
                    viewer.save(screenshotFolder() + QStringLiteral("/%1-viewer.png").arg(name));
                }
                return match >= 28.0;
            },
            limit);
        if (!shown) ADD_FAILURE() << "best picture match " << best << " dB";
        return shown;
    }
};

TEST_F(HomeEndToEnd, ConnectApproveShareEndAndUnattendedAccess) {
    PatternWindow desktop(hostDisplay.name(), 0, 0, kHostScreen.width(), kHostScreen.height(), {120, 120, 128},
                          desktopPattern());
    HomeWindow viewer(kViewerPeer, server.port(), viewerDisplay.name());
    HomeWindow host(kHostPeer, server.port(), hostDisplay.name());
    auto *chip = host.find<QPushButton>("statusChip");
    ASSERT_TRUE(spinUntil([&] { return chip->text() == QStringLiteral("Disponible"); }));
    ASSERT_TRUE(spinUntil([&] { return viewer.controller().presence() == PresenceState::available; }));

    // Window 1 connects as a person would; window 2 asks its user.
    viewer.connectTo(kHostPeer, host.controller().identity().temporaryPassword);
    ASSERT_TRUE(spinUntil([&] { return host.page->openDialog() != nullptr; }, 30s));
    EXPECT_EQ(host.approvalText(), QStringLiteral("El equipo 300 400 500 solicita ver y controlar tu pantalla."));
    EXPECT_EQ(viewer.page->lastMessage(), QStringLiteral("La sesión se abrió en una ventana independiente."));
    qobject_cast<ApprovalDialog *>(host.page->openDialog())->allowButton()->click();

    ASSERT_TRUE(spinUntil([&] { return host.controller().hostedPeerId() == kViewerPeer; }, 20s));
    // The real host session got its session secret on standard input: nothing in the process
    // list carries it (the session below only runs because the secret reached the server).
    const auto hostSessions = childProcesses(QCoreApplication::applicationPid(), "--host-session");
    ASSERT_EQ(hostSessions.size(), 1u);
    EXPECT_TRUE(hostSessions.begin()->second.contains("--session-secret-from=stdin"));
    EXPECT_FALSE(hostSessions.begin()->second.contains("--session-secret="));
    EXPECT_TRUE(host.find<QWidget>("shareBanner")->isVisible());
    EXPECT_EQ(host.find<QLabel>("shareText")->text(), QStringLiteral("Estás compartiendo tu pantalla con 300 400 500"));
    ASSERT_TRUE(waitForRemotePicture(QStringLiteral("home-e2e-approved")));
    // The real host session reported its authenticated viewer, so it no longer counts against
    // the bound on host sessions still authenticating.
    EXPECT_TRUE(spinUntil([&] { return host.controller().authenticatingHostCount() == 0; }, 10s));
    // The session window keeps a preview of the remote screen from its first half minute on.
    const QString preview = DevicePreviewStore::fileFor(kHostPeer, viewer.controller().storeDirectory());
    ASSERT_TRUE(spinUntil([&] { return QFile::exists(preview); }, 50s)) << preview.toStdString();

    // "Finalizar acceso" ends the host session; the session window ends with it.
    QSignalSpy exited(&viewer.controller(), &HomeController::sessionWindowExited);
    host.find<QPushButton>("stopSharingButton")->click();
    ASSERT_TRUE(spinUntil([&] { return !host.controller().hostedPeerId().has_value(); }, 10s));
    EXPECT_FALSE(host.find<QWidget>("shareBanner")->isVisible());
    ASSERT_TRUE(spinUntil([&] { return exited.count() >= 1; }, 20s)) << "the session window ended with the host";

    // The history card of window 2: available, and with a preview of its screen.
    ASSERT_EQ(viewer.controller().history().size(), 1u);
    EXPECT_EQ(viewer.controller().history()[0].id, kHostPeer);
    ASSERT_TRUE(spinUntil([&] { return viewer.controller().availability(kHostPeer) == true; }, 10s));
    runTask(viewer.controller().loadConnectionHistory());
    viewer.page->findChild<QPushButton *>(QStringLiteral("navButton1"))->click();
    const auto hostCard = [&]() -> ConnectionHistoryCard * {
        for (auto *card : viewer.page->findChildren<ConnectionHistoryCard *>()) {
            if (card->isVisibleTo(viewer.page.get()) && card->entry().id == kHostPeer)
                return card;
        }
        return nullptr;
    };
    ASSERT_TRUE(spinUntil([&] { return hostCard() != nullptr && hostCard()->hasPreview(); }, 10s));
    EXPECT_EQ(hostCard()->statusDot()->toolTip(), QStringLiteral("Equipo activo"));
    viewer.page->grab().save(screenshotFolder() + QStringLiteral("/home-e2e-history.png"));

    // With unattended access on window 2 the next connection needs no answer there.
    host.find<QPushButton>("configureUnattendedButton")->click();
    ASSERT_TRUE(spinUntil([&] { return host.page->openDialog() != nullptr; }));
    auto *dialog = qobject_cast<UnattendedAccessDialog *>(host.page->openDialog());
    ASSERT_NE(dialog, nullptr);
    dialog->newPasswordInput()->setText(QStringLiteral("permanente-1"));
    dialog->repeatedPasswordInput()->setText(QStringLiteral("permanente-1"));
    dialog->saveButton()->click();
    ASSERT_TRUE(spinUntil([&] { return host.controller().unattendedAccessOn(); }));

    viewer.connectTo(kHostPeer, QStringLiteral("permanente-1"));
    ASSERT_TRUE(spinUntil([&] { return host.controller().hostedPeerId() == kViewerPeer; }, 30s));
    EXPECT_EQ(host.page->openDialog(), nullptr) << "accepted without a dialog";
    ASSERT_TRUE(waitForRemotePicture(QStringLiteral("home-e2e-unattended")));
    host.find<QPushButton>("stopSharingButton")->click();
    ASSERT_TRUE(spinUntil([&] { return !host.controller().hostedPeerId().has_value(); }, 10s));
}

// Visible top-level windows of `display` titled exactly "OstrelDesk".
int visibleMainWindows(const std::string &display) {
    QProcess search;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("DISPLAY"), QString::fromStdString(display));
    search.setProcessEnvironment(environment);
    search.start(QStringLiteral("xdotool"), {QStringLiteral("search"), QStringLiteral("--onlyvisible"),
                                             QStringLiteral("--name"), QStringLiteral("^OstrelDesk$")});
    search.waitForFinished(5000);
    return int(QString::fromUtf8(search.readAllStandardOutput()).split(QLatin1Char('\n'), Qt::SkipEmptyParts).size());
}

TEST(HomeProcess, SecondMainWindowLeavesTheFirstUntouchedAndShowsNothing) {
    XvfbDisplay display(1600, 1000);
    RendezvousServerProcess server;
    QTemporaryDir appData;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("APPDATA"), appData.path());
    environment.insert(QStringLiteral("DISPLAY"), QString::fromStdString(display.name()));
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    environment.insert(QStringLiteral("OSTRELDESK_RENDEZVOUS_HOST"), QStringLiteral("127.0.0.1"));
    environment.insert(QStringLiteral("OSTRELDESK_RENDEZVOUS_PORT"), QString::number(server.port()));
    environment.insert(QStringLiteral("OSTRELDESK_PEER_ID"), kHostPeer);

    QProcess first;
    first.setProcessEnvironment(environment);
    first.start(QStringLiteral(OSTRELDESK_BIN_DIR "/ostreldesk"), {});
    ASSERT_TRUE(first.waitForStarted());
    ASSERT_TRUE(spinUntil([&] { return visibleMainWindows(display.name()) == 1; }, 20s));

    QProcess second;
    second.setProcessEnvironment(environment);
    second.start(QStringLiteral(OSTRELDESK_BIN_DIR "/ostreldesk"), {});
    ASSERT_TRUE(second.waitForFinished(15000)) << "the second main window ends by itself";
    EXPECT_EQ(second.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(second.exitCode(), 0);
    spinFor(300ms);
    EXPECT_EQ(first.state(), QProcess::Running);
    EXPECT_EQ(visibleMainWindows(display.name()), 1);

    first.terminate();
    first.waitForFinished(5000);
}

// Owns the notification-area selection of screen 0, which is how X clients learn that a
// notification area exists. `serve` takes in the icons that ask to dock: each is placed in the
// area's own window, shown at `kIconArea` on the screen.
class NotificationAreaOwner {
public:
    static constexpr QPoint kIconArea{1500, 0};
    static constexpr int kIconSize = 24;

    explicit NotificationAreaOwner(const std::string &display) : m_display(XOpenDisplay(display.c_str())) {
        const Window root = DefaultRootWindow(m_display);
        XSetWindowAttributes attributes{};
        attributes.override_redirect = True;
        m_window = XCreateWindow(m_display, root, kIconArea.x(), kIconArea.y(), kIconSize, kIconSize, 0,
                                 CopyFromParent, InputOutput, CopyFromParent, CWOverrideRedirect, &attributes);
        m_opcode = XInternAtom(m_display, "_NET_SYSTEM_TRAY_OPCODE", False);
        const Atom selection = XInternAtom(m_display, "_NET_SYSTEM_TRAY_S0", False);
        XSetSelectionOwner(m_display, selection, m_window, CurrentTime);
        XEvent announce{};
        announce.xclient.type = ClientMessage;
        announce.xclient.window = root;
        announce.xclient.message_type = XInternAtom(m_display, "MANAGER", False);
        announce.xclient.format = 32;
        announce.xclient.data.l[0] = CurrentTime;
        announce.xclient.data.l[1] = long(selection);
        announce.xclient.data.l[2] = long(m_window);
        XSendEvent(m_display, root, False, StructureNotifyMask, &announce);
        XSync(m_display, False);
    }
    ~NotificationAreaOwner() {
        XDestroyWindow(m_display, m_window);
        XCloseDisplay(m_display);
    }

    // Handles the requests that arrived; true once an icon is docked and shown.
    bool serve() {
        while (XPending(m_display) > 0) {
            XEvent event{};
            XNextEvent(m_display, &event);
            // SYSTEM_TRAY_REQUEST_DOCK is opcode 0, with the icon's window as its second datum.
            if (event.type != ClientMessage || event.xclient.message_type != m_opcode || event.xclient.data.l[1] != 0)
                continue;
            const Window icon = Window(event.xclient.data.l[2]);
            XReparentWindow(m_display, icon, m_window, 0, 0);
            XResizeWindow(m_display, icon, kIconSize, kIconSize);
            XMapWindow(m_display, icon);
            XMapRaised(m_display, m_window);
            XSync(m_display, False);
            m_docked = true;
        }
        return m_docked;
    }

private:
    Display *m_display;
    Window m_window;
    Atom m_opcode = None;
    bool m_docked = false;
};

// Runs xdotool with `arguments` on `display` and returns its standard output.
QString xdotool(const std::string &display, const QStringList &arguments) {
    QProcess tool;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("DISPLAY"), QString::fromStdString(display));
    tool.setProcessEnvironment(environment);
    tool.start(QStringLiteral("xdotool"), arguments);
    tool.waitForFinished(10000);
    return QString::fromUtf8(tool.readAllStandardOutput());
}

// The visible top-level windows of `display` that belong to the program, menus included.
int visibleProgramWindows(const std::string &display) {
    return int(xdotool(display, {QStringLiteral("search"), QStringLiteral("--onlyvisible"), QStringLiteral("--classname"),
                                 QStringLiteral("ostreldesk")})
                   .split(QLatin1Char('\n'), Qt::SkipEmptyParts)
                   .size());
}

// Asks window `id` to close, as a title bar's close button does.
void requestClose(const std::string &display, unsigned long id) {
    Display *connection = XOpenDisplay(display.c_str());
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = id;
    event.xclient.message_type = XInternAtom(connection, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = long(XInternAtom(connection, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    XSendEvent(connection, id, False, NoEventMask, &event);
    XSync(connection, False);
    XCloseDisplay(connection);
}

unsigned long visibleMainWindowId(const std::string &display) {
    QProcess search;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("DISPLAY"), QString::fromStdString(display));
    search.setProcessEnvironment(environment);
    search.start(QStringLiteral("xdotool"), {QStringLiteral("search"), QStringLiteral("--onlyvisible"),
                                             QStringLiteral("--name"), QStringLiteral("^OstrelDesk$")});
    search.waitForFinished(5000);
    return QString::fromUtf8(search.readAllStandardOutput()).split(QLatin1Char('\n'), Qt::SkipEmptyParts).value(0).toULong();
}

class MainWindowProcess : public ::testing::Test {
protected:
    XvfbDisplay display{1600, 1000};
    RendezvousServerProcess server;
    QTemporaryDir appData;
    QProcess process;

    void start() {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("APPDATA"), appData.path());
        environment.insert(QStringLiteral("DISPLAY"), QString::fromStdString(display.name()));
        environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
        environment.remove(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"));
        environment.insert(QStringLiteral("OSTRELDESK_RENDEZVOUS_HOST"), QStringLiteral("127.0.0.1"));
        environment.insert(QStringLiteral("OSTRELDESK_RENDEZVOUS_PORT"), QString::number(server.port()));
        environment.insert(QStringLiteral("OSTRELDESK_PEER_ID"), kHostPeer);
        process.setProcessEnvironment(environment);
        process.start(QStringLiteral(OSTRELDESK_BIN_DIR "/ostreldesk"), {});
        ASSERT_TRUE(process.waitForStarted());
    }
    void TearDown() override {
        if (process.state() != QProcess::NotRunning) {
            process.kill();
            process.waitForFinished(5000);
        }
    }
};

TEST_F(MainWindowProcess, WithANotificationAreaClosingOnlyHidesTheWindow) {
    NotificationAreaOwner notificationArea(display.name());
    start();
    unsigned long window = 0;
    ASSERT_TRUE(spinUntil([&] { return (window = visibleMainWindowId(display.name())) != 0; }, 20s));
    requestClose(display.name(), window);
    EXPECT_TRUE(spinUntil([&] { return visibleMainWindowId(display.name()) == 0; }, 10s)) << "hidden";
    spinFor(500ms);
    EXPECT_EQ(process.state(), QProcess::Running) << "the device stays reachable";

    // A request brings the hidden window back with its question.
    RemoteBroker viewer(QStringLiteral("127.0.0.1"), server.port());
    ASSERT_TRUE(waitForAvailability(viewer, kHostPeer, true, 20s));
    runTask(viewer.requestSession(kViewerPeer, kHostPeer));
    EXPECT_TRUE(spinUntil([&] { return visibleMainWindowId(display.name()) != 0; }, 10s));
}

TEST_F(MainWindowProcess, SalirFromTheTrayMenuEndsTheProcessWhileTheWindowIsHidden) {
    NotificationAreaOwner notificationArea(display.name());
    start();
    unsigned long window = 0;
    ASSERT_TRUE(spinUntil([&] { return notificationArea.serve() && (window = visibleMainWindowId(display.name())) != 0; }, 20s));
    RemoteBroker viewer(QStringLiteral("127.0.0.1"), server.port());
    ASSERT_TRUE(waitForAvailability(viewer, kHostPeer, true, 20s));
    requestClose(display.name(), window);
    ASSERT_TRUE(spinUntil([&] { return visibleMainWindowId(display.name()) == 0; }, 10s)) << "hidden";

    // The icon's menu, as a person opens it: a right click on the icon, then its last entry,
    // "Salir de la aplicacion", chosen from the keyboard once the menu is up.
    const int before = visibleProgramWindows(display.name());
    const QPoint icon = NotificationAreaOwner::kIconArea + QPoint(NotificationAreaOwner::kIconSize / 2, NotificationAreaOwner::kIconSize / 2);
    xdotool(display.name(), {QStringLiteral("mousemove"), QString::number(icon.x()), QString::number(icon.y()),
                             QStringLiteral("click"), QStringLiteral("3")});
    ASSERT_TRUE(spinUntil([&] { return visibleProgramWindows(display.name()) > before; }, 10s)) << "the menu opens";
    xdotool(display.name(), {QStringLiteral("key"), QStringLiteral("Up"), QStringLiteral("Return")});

    ASSERT_TRUE(spinUntil([&] { return process.state() == QProcess::NotRunning; }, 20s)) << "the process ends";
    EXPECT_EQ(process.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(process.exitCode(), 0);
    EXPECT_TRUE(waitForAvailability(viewer, kHostPeer, false, 20s))
        << "the server no longer knows the device";
}

TEST_F(MainWindowProcess, WithoutANotificationAreaClosingEndsTheProcessWithZero) {
    start();
    unsigned long window = 0;
    ASSERT_TRUE(spinUntil([&] { return (window = visibleMainWindowId(display.name())) != 0; }, 20s));
    requestClose(display.name(), window);
    ASSERT_TRUE(process.waitForFinished(15000));
    EXPECT_EQ(process.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(process.exitCode(), 0);
}

// A store left readable by everyone (an earlier version, the usual umask) is closed to other
// users when the real main window starts, and what it creates is private too.
TEST_F(MainWindowProcess, StartTightensTheStoreToItsOwner) {
    const mode_t previousUmask = ::umask(022);
    const QString store = appData.filePath(QStringLiteral("OstrelDesk"));
    const QStringList files = {store + "/history.json", store + "/unattended_access.json",
                               store + "/previews/123456789.png", store + "/logs/direct-media.log"};
    for (const QString &folder : {store, store + "/previews", store + "/logs"}) ASSERT_TRUE(QDir().mkpath(folder));
    for (const QString &path : files) {
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("{}");
    }
    ASSERT_EQ(modeOf(store), 0755u) << "the test's own umask made it open to all";
    start();
    ::umask(previousUmask);
    const auto tightened = [&] {
        bool all = modeOf(store + "/ostreldesk.lock") == 0600u;
        for (const QString &folder : {store, store + "/previews", store + "/logs"}) all = all && modeOf(folder) == 0700u;
        for (const QString &path : files) all = all && modeOf(path) == 0600u;
        return all;
    };
    EXPECT_TRUE(spinUntil(tightened, 20s));
    for (const QString &folder : {store, store + "/previews", store + "/logs"}) EXPECT_EQ(modeOf(folder), 0700u);
    for (const QString &path : files) EXPECT_EQ(modeOf(path), 0600u) << path.toStdString();
}

// In unattended mode a stranger who knows the ID can have any number of requests accepted; the
// real main window keeps at most a few host sessions that have not authenticated a viewer.
TEST_F(MainWindowProcess, AFloodOfUnattendedRequestsStartsAFewHostSessions) {
    {
        const auto core = NativeDesktopCore::tryLoad(); // keeps its key under the same APPDATA
        ASSERT_NE(core, nullptr);
        const QByteArray previous = qgetenv("APPDATA");
        qputenv("APPDATA", appData.path().toUtf8());
        UnattendedAccessStore(appData.filePath(QStringLiteral("OstrelDesk")), std::make_shared<NativeSecretProtector>(*core))
            .savePassword(kHostPeer, QStringLiteral("permanente-1"));
        qputenv("APPDATA", previous);
    }
    start();
    RemoteBroker viewer(QStringLiteral("127.0.0.1"), server.port());
    ASSERT_TRUE(waitForAvailability(viewer, kHostPeer, true, 20s));

    // A paced attacker: each request once the previous one was answered, so that none of them
    // meets a main window still busy with the one before. Every host-session child started is
    // counted; none authenticates (nobody opens the viewer's side).
    constexpr int kRequests = 12;
    std::set<qint64> started;
    const auto countChildren = [&] {
        for (const auto &[pid, arguments] : childProcesses(process.processId(), "--host-session")) started.insert(pid);
    };
    for (int i = 0; i < kRequests; ++i) {
        const QString viewerId = QStringLiteral("4000000%1").arg(i, 2, 10, QLatin1Char('0'));
        const QString sessionId = runTask(viewer.requestSession(viewerId, kHostPeer));
        spinUntil([&] {
            countChildren();
            return runTask(viewer.waitForApproval(viewerId, sessionId)).approval != SessionApproval::waiting;
        }, 10s);
        spinUntil([&] { countChildren(); return false; }, 300ms);
    }
    spinUntil([&] { countChildren(); return false; }, 2s);
    std::printf("paced requests=%d host-session children started=%zu\n", kRequests, started.size());
    EXPECT_GE(started.size(), 1u);
    EXPECT_LE(started.size(), size_t(HomeController::kMaximumAuthenticatingHosts));
}

} // namespace
} // namespace ostrel::test
