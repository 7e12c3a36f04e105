// Sessions between the Windows program under Wine and the Linux program, through the real Linux
// server on loopback: the Windows home screen registers, asks its user, serves the Wine desktop
// to a Linux session window and admits a saved permanent password without asking; a Linux host
// serves a Windows session window. Screenshots go to the screenshot folder for a look by eye.
#include "support/server/loopback_client.h"
#include "support/server/rendezvous_server_process.h"
#include "viewer_e2e_support.h"
#include "wine_prefix.h"
#include "x_display_fixtures.h"
#include "support/display/x_test_client.h"

#include "base/base64url.h"
#include "support/coro_test.h"
#include "transfer/file_transfer_messages.h"
#include "viewer/remote_file_manager_dialog.h"
#include "viewer/remote_session_page.h"
#include "viewer/remote_session_page_state.h"
#include "viewer/session_window_app.h"

#include <QCryptographicHash>
#include <functional>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QToolButton>
#include <gtest/gtest.h>

namespace ostrel::test {
namespace {

using namespace std::chrono_literals;

const QSize kScreen(1600, 1000);
const QString kWindowsHostId = QStringLiteral("731904562");

// Each requires the Windows build; without it the test is skipped, unless the run asked for the
// Windows part, in which case it fails.
#define REQUIRE_WINDOWS_BUILD()                                                                     \
    do {                                                                                            \
        if (windowsBinFolder().isEmpty() || !QFile::exists(windowsBinFolder() + "/ostreldesk.exe")) { \
            if (windowsBuildRequired()) FAIL() << "no Windows build in OSTRELDESK_WINDOWS_BIN";    \
            GTEST_SKIP() << "no Windows build (set OSTRELDESK_WINDOWS_BIN)";                        \
        }                                                                                           \
    } while (false)

// Lines a process writes to its standard output, gathered as they come.
class OutputLines {
public:
    explicit OutputLines(QProcess &process) : m_process(process) {}
    QStringList lines() {
        m_bytes += m_process.readAllStandardOutput();
        return QString::fromUtf8(m_bytes).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    }
    // The first line that starts with `prefix`, waiting for it.
    std::optional<QString> waitFor(const QString &prefix, std::chrono::milliseconds limit) {
        std::optional<QString> found;
        spinUntil([&] {
            for (const QString &line : lines()) {
                if (line.trimmed().startsWith(prefix)) {
                    found = line.trimmed();
                    return true;
                }
            }
            return false;
        }, limit);
        return found;
    }

private:
    QProcess &m_process;
    QByteArray m_bytes;
};

void stop(QProcess &process) {
    if (process.state() == QProcess::NotRunning) return;
    process.kill();
    process.waitForFinished(10000);
}

QString readText(const QString &path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return {};
    return QString::fromUtf8(file.readAll());
}

// Runs xdotool with `arguments` on `display`.
void xdotoolOnDisplay(const std::string &display, const QStringList &arguments) {
    QProcess tool;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("DISPLAY"), QString::fromStdString(display));
    tool.setProcessEnvironment(environment);
    tool.start(QStringLiteral("xdotool"), arguments);
    ASSERT_TRUE(tool.waitForFinished(60000));
}

// Types `text` on `display`; xdotool maps any character it needs onto a spare key.
void typeOnDisplay(const std::string &display, const QString &text) {
    xdotoolOnDisplay(display, {QStringLiteral("type"), QStringLiteral("--delay"), QStringLiteral("120"), text});
}

// Presses and releases the key named `keysym` on `display` (xdotool types "\n" as Linefeed, a
// key no Windows keyboard has, so Enter is pressed by its name).
void pressKeyOnDisplay(const std::string &display, const QString &keysym) {
    xdotoolOnDisplay(display, {QStringLiteral("key"), keysym});
}

QByteArray sha256Of(const QString &path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return {};
    QCryptographicHash hash(QCryptographicHash::Sha256);
    hash.addData(&file);
    return hash.result();
}

// A file of `size` bytes that differ from block to block; returns its path.
QString writeFile(const QString &folder, const QString &name, qint64 size) {
    const QString path = QDir(folder).filePath(name);
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly)) throw std::runtime_error("cannot write the test file");
    for (qint64 at = 0; at < size; at += 8) {
        const quint64 value = quint64(at) * 0x9E3779B97F4A7C15ull;
        file.write(reinterpret_cast<const char *>(&value), std::min<qint64>(8, size - at));
    }
    return path;
}

// Where Wine put the only window on its otherwise black display: Wine places a window's client
// area below a title bar's height even when the window draws its own, so the Linux placement does
// not hold there.
QRect windowOnWineDisplay(const QImage &screen) {
    const QImage image = screen.convertToFormat(QImage::Format_RGB32);
    int left = image.width(), top = image.height(), right = -1, bottom = -1;
    for (int y = 0; y < image.height(); ++y) {
        const QRgb *line = reinterpret_cast<const QRgb *>(image.constScanLine(y));
        for (int x = 0; x < image.width(); ++x) {
            if ((line[x] & 0xFFFFFF) == 0) continue;
            left = std::min(left, x);
            right = std::max(right, x);
            top = std::min(top, y);
            bottom = std::max(bottom, y);
        }
    }
    return right < 0 ? QRect() : QRect(QPoint(left, top), QPoint(right, bottom));
}

void clickOnDisplay(const std::string &display, QPoint at, QSize screen) {
    inputOnDisplay(display, [&](NativeDesktopCore &core) {
        moveOnDisplay(core, at, screen);
        core.mouseButton(0, true); // the primary button
        core.mouseButton(0, false);
    });
}

class WindowsInterop : public ::testing::Test {
protected:
    RendezvousServerProcess server;
    XvfbDisplay wineDisplay{kScreen.width(), kScreen.height()};
    XvfbDisplay linuxDisplay{kScreen.width(), kScreen.height()};

    // The Windows home screen (driven from standard input) with a Win32 program filling the Wine
    // desktop behind it, asked by a Linux session window with the password it shows, allowed,
    // and serving the Wine desktop to that window. The tests go on from there.
    void openApprovedSession() {
    wine = std::make_unique<WinePrefix>(wineDisplay.name());
    QProcessEnvironment extra;
    extra.insert(QStringLiteral("OSTRELDESK_RENDEZVOUS_HOST"), QStringLiteral("127.0.0.1"));
    extra.insert(QStringLiteral("OSTRELDESK_RENDEZVOUS_PORT"), QString::number(server.port()));
    extra.insert(QStringLiteral("OSTRELDESK_PEER_ID"), kWindowsHostId);

    // A Win32 program fills the Wine desktop and records what reaches it.
    probeFolder = wine->profileFolder() + QStringLiteral("/probe");
    ASSERT_TRUE(QDir().mkpath(probeFolder));
    wine->start(probe, QStringLiteral("od_windows_input_probe.exe"), {wine->windowsPath(QStringLiteral("probe"))});
    ASSERT_TRUE(spinUntil([&] { return QFile::exists(probeFolder + "/ready.txt"); }, 120s));

    home.setProcessChannelMode(QProcess::SeparateChannels);
    wine->start(home, QStringLiteral("od_windows_home_driver.exe"), {}, extra);
    said = std::make_unique<OutputLines>(home);
    const auto identity = said->waitFor(QStringLiteral("identity "), 120s);
    ASSERT_TRUE(identity.has_value()) << "the Windows home screen never started";
    const QStringList parts = identity->split(QLatin1Char(' '));
    ASSERT_EQ(parts.size(), 3);
    EXPECT_EQ(parts[1], kWindowsHostId);
    const QString temporaryPassword = parts[2];

    // A Linux session window asks the Windows device with the password its screen shows.
    viewer = std::make_unique<SessionWindowProcess>(server.port(), linuxDisplay.name(), viewerAppData.path(),
                                                    temporaryPassword, false, kWindowsHostId);
    const auto dialog = said->waitFor(QStringLiteral("dialog "), 120s);
    ASSERT_TRUE(dialog.has_value()) << "no approval dialog on the Windows side";
    EXPECT_EQ(*dialog, QStringLiteral("dialog El equipo 258 036 147 solicita ver y controlar tu pantalla."));
    spinUntil([] { return false; }, 1s); // the dialog's fade-in
    grabDisplay(wineDisplay.name()).save(screenshotFolder() + QStringLiteral("/windows-approval.png"));
    home.write("allow\n");
    ASSERT_TRUE(said->waitFor(QStringLiteral("hosting 258036147"), 60s).has_value());

    // The Wine desktop arrives in the Linux window.
    ASSERT_TRUE(waitForPicture(linuxDisplay.name(), wineDisplay.name(), QStringLiteral("windows-host-linux-viewer")));
    }
    ~WindowsInterop() override {
        viewer.reset();
        if (home.state() != QProcess::NotRunning) home.write("quit\n");
        stop(home);
        stop(probe);
    }

    std::unique_ptr<WinePrefix> wine;
    QString probeFolder;
    QProcess probe;
    QProcess home;
    std::unique_ptr<OutputLines> said;
    QTemporaryDir viewerAppData;
    std::unique_ptr<SessionWindowProcess> viewer;

    // Waits until the session window on `viewerDisplay` shows the screen of `hostDisplay`, saving
    // the best view under `name`.
    // `windowOf` finds the session window in a grab (by default: where the Linux program puts it).
    bool waitForPicture(const std::string &viewerDisplay, const std::string &hostDisplay, const QString &name,
                        std::chrono::milliseconds limit = 90s,
                        const std::function<QRect(const QImage &)> &windowOf = nullptr) {
        double best = 0;
        const bool shown = spinUntil([&] {
            const QImage remote = grabDisplay(hostDisplay);
            const QImage viewer = grabDisplay(viewerDisplay);
            const double match =
                pictureMatch(viewer, remote, nullptr, windowOf ? windowOf(viewer) : kSessionWindowRect);
            if (match > best) {
                best = match;
                viewer.save(screenshotFolder() + QStringLiteral("/%1.png").arg(name));
            }
            return match >= 25.0;
        }, limit);
        if (!shown) ADD_FAILURE() << "best picture match " << best << " dB";
        return shown;
    }
};

TEST_F(WindowsInterop, TheWindowsProgramRegistersItsDeviceOnTheLinuxServerOncePerUser) {
    REQUIRE_WINDOWS_BUILD();
    WinePrefix wine(wineDisplay.name());
    QProcess program;
    QProcessEnvironment extra;
    extra.insert(QStringLiteral("OSTRELDESK_RENDEZVOUS_HOST"), QStringLiteral("127.0.0.1"));
    extra.insert(QStringLiteral("OSTRELDESK_RENDEZVOUS_PORT"), QString::number(server.port()));
    extra.insert(QStringLiteral("OSTRELDESK_PEER_ID"), kWindowsHostId);
    program.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    wine.start(program, QStringLiteral("ostreldesk.exe"), {}, extra);

    const std::string lookup = "LOOKUP|" + kWindowsHostId.toStdString();
    const std::string online = "PEER|" + kWindowsHostId.toStdString() + "|online";
    EXPECT_TRUE(spinUntil([&] { return ask("127.0.0.1", server.port(), lookup) == online; }, 120s))
        << "the Windows main window never registered";
    // The home page as the Windows program draws it, once it has settled.
    spinUntil([] { return false; }, 3s);
    grabDisplay(wineDisplay.name()).save(screenshotFolder() + QStringLiteral("/windows-home.png"));
    // The store folder is the Windows user's %APPDATA%\OstrelDesk.
    EXPECT_TRUE(QFileInfo(wine.appDataFolder() + QStringLiteral("/OstrelDesk")).isDir());

    // One main window per user: a second start finds the first one's lock and ends by itself,
    // and the first stays registered.
    QProcess second;
    second.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    wine.start(second, QStringLiteral("ostreldesk.exe"), {}, extra);
    EXPECT_TRUE(second.waitForFinished(60000)) << "a second main window kept running";
    EXPECT_EQ(second.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(second.exitCode(), 0);
    EXPECT_EQ(ask("127.0.0.1", server.port(), lookup), online);
    EXPECT_EQ(program.state(), QProcess::Running);
    stop(second);
    stop(program);
}

TEST_F(WindowsInterop, AWindowsHostAsksServesTheWineDesktopAndAdmitsItsPermanentPassword) {
    REQUIRE_WINDOWS_BUILD();
    openApprovedSession();
    if (HasFatalFailure()) return;

    // Closing the Linux window ends the session at the Windows host.
    viewer.reset();
    ASSERT_TRUE(said->waitFor(QStringLiteral("hosting none"), 60s).has_value());

    // Unattended access: the permanent password is kept protected by Windows in the store and
    // admits the next viewer without a dialog.
    home.write("unattended permanente-1\n");
    const auto unattended = said->waitFor(QStringLiteral("unattended "), 60s);
    ASSERT_TRUE(unattended.has_value());
    EXPECT_EQ(*unattended, QStringLiteral("unattended Protegida con el cifrado de Windows."));
    const QString store = readText(wine->appDataFolder() + QStringLiteral("/OstrelDesk/unattended_access.json"));
    EXPECT_FALSE(store.isEmpty()) << "no unattended access store in %APPDATA%\\OstrelDesk";
    EXPECT_FALSE(store.contains(QStringLiteral("permanente-1")));

    const int dialogsBefore = said->lines().filter(QStringLiteral("dialog ")).size();
    QTemporaryDir secondAppData;
    SessionWindowProcess unattendedViewer(server.port(), linuxDisplay.name(), secondAppData.path(),
                                          QStringLiteral("permanente-1"), false, kWindowsHostId);
    ASSERT_TRUE(spinUntil([&] { return said->lines().filter(QStringLiteral("hosting 258036147")).size() >= 2; }, 120s));
    ASSERT_TRUE(waitForPicture(linuxDisplay.name(), wineDisplay.name(), QStringLiteral("windows-host-unattended")));
    EXPECT_EQ(said->lines().filter(QStringLiteral("dialog ")).size(), dialogsBefore) << "asked despite the password";

}

TEST_F(WindowsInterop, AClickAndTypedTextReachAWin32ProgramAtTheWindowsHost) {
    REQUIRE_WINDOWS_BUILD();
    openApprovedSession();
    if (HasFatalFailure()) return;

    // A click and typed text reach the Win32 program at the Windows host.
    const QImage shown = grabDisplay(linuxDisplay.name());
    const QRect picture = findRemotePicture(shown, kScreen);
    ASSERT_FALSE(picture.isEmpty());
    const QPoint target(60, 900); // on the probe, below and left of the home window
    const QPoint onViewer(picture.x() + target.x() * picture.width() / kScreen.width(),
                          picture.y() + target.y() * picture.height() / kScreen.height());
    clickOnDisplay(linuxDisplay.name(), onViewer, kScreen);
    QString clicks;
    ASSERT_TRUE(spinUntil([&] { return !(clicks = readText(probeFolder + "/clicks.txt")).isEmpty(); }, 30s));
    const auto match = QRegularExpression(QStringLiteral("click (\\d+) (\\d+)")).match(clicks);
    ASSERT_TRUE(match.hasMatch()) << clicks.toStdString();
    // One viewer pixel is a little more than one remote pixel at this scale.
    EXPECT_NEAR(match.captured(1).toInt(), target.x(), 4);
    EXPECT_NEAR(match.captured(2).toInt(), target.y(), 4);

    const QString text = QStringLiteral("hola ñandú €5");
    typeOnDisplay(linuxDisplay.name(), text);
    EXPECT_TRUE(spinUntil([&] { return readText(probeFolder + "/typed.txt") == text; }, 60s))
        << "typed: " << readText(probeFolder + "/typed.txt").toStdString();
}

TEST_F(WindowsInterop, ALinuxHostServesTheWindowsSessionWindow) {
    REQUIRE_WINDOWS_BUILD();
    WinePrefix wine(wineDisplay.name());
    HostMainWindowDouble host(server, linuxDisplay.name(), {QStringLiteral("clave-123")});
    // A desktop with detail (a black one would match any black window), and on it a shell at the
    // Linux host that writes what is typed into it to a file.
    PatternWindow desktop(linuxDisplay.name(), 0, 0, kScreen.width(), kScreen.height(), {120, 120, 128},
                          {{100, 500, 400, 300, {200, 40, 40}}, {900, 200, 500, 600, {40, 160, 60}}});
    QTemporaryDir work;
    const QString typed = work.filePath(QStringLiteral("typed.txt"));
    QProcess terminal;
    QProcessEnvironment terminalEnvironment = QProcessEnvironment::systemEnvironment();
    terminalEnvironment.insert(QStringLiteral("DISPLAY"), QString::fromStdString(linuxDisplay.name()));
    terminal.setProcessEnvironment(terminalEnvironment);
    terminal.start(QStringLiteral("xterm"), {QStringLiteral("-geometry"), QStringLiteral("100x30+0+0"),
                                             QStringLiteral("-e"), QStringLiteral("bash"), QStringLiteral("-c"),
                                             QStringLiteral("stty -echo; cat > '%1'").arg(typed)});
    ASSERT_TRUE(terminal.waitForStarted(10000)) << "xterm did not start";

    QProcess window;
    window.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    wine.start(window, QStringLiteral("ostreldesk.exe"),
               {QStringLiteral("--session-window"), QStringLiteral("--target=") + kViewerE2eHostId,
                QStringLiteral("--controller=") + kViewerE2eViewerId, QStringLiteral("--host=127.0.0.1"),
                QStringLiteral("--port=") + QString::number(server.port()), QStringLiteral("--saved-password=false")});
    window.write("clave-123\n");
    window.waitForBytesWritten(5000);
    window.closeWriteChannel();

    ASSERT_TRUE(waitForPicture(wineDisplay.name(), linuxDisplay.name(), QStringLiteral("windows-session-window"), 90s,
                               windowOnWineDisplay));
    // Focus on the remote picture (the click also reaches the host), then keys.
    const QImage shown = grabDisplay(wineDisplay.name());
    const QRect picture = findRemotePicture(shown, kScreen, windowOnWineDisplay(shown));
    ASSERT_FALSE(picture.isEmpty());
    // On the terminal (the host's keyboard focus follows its pointer).
    const QPoint onTerminal(picture.x() + 100 * picture.width() / kScreen.width(),
                            picture.y() + 100 * picture.height() / kScreen.height());
    clickOnDisplay(wineDisplay.name(), onTerminal, kScreen);
    spinUntil([] { return false; }, 1s);
    typeOnDisplay(wineDisplay.name(), QStringLiteral("hola mundo"));
    pressKeyOnDisplay(wineDisplay.name(), QStringLiteral("Return"));
    EXPECT_TRUE(spinUntil([&] { return readText(typed).contains(QStringLiteral("hola mundo\n")); }, 60s))
        << "typed at the Linux host: " << readText(typed).toStdString();

    // A file the Linux host sends lands in the Windows user's Downloads\OstrelDesk.
    const QString source = writeFile(work.path(), QStringLiteral("desde linux.dat"), 700'000);
    const QString target = wine.profileFolder() + QStringLiteral("/Downloads/OstrelDesk/desde linux.dat");
    host.writeToHost(QStringLiteral("SEND_FILE|") + QString::fromLatin1(encodeBase64Url(source.toUtf8())));
    EXPECT_TRUE(spinUntil([&] { return sha256Of(target) == sha256Of(source); }, 60s)) << target.toStdString();
    stop(window);
    stop(terminal);
}

TEST_F(WindowsInterop, ALinuxFileManagerBrowsesSendsAndBringsOnAWindowsHost) {
    REQUIRE_WINDOWS_BUILD();
    WinePrefix wine(wineDisplay.name());
    const QString password = QStringLiteral("secreto1");
    HostMainWindowDouble host(server, wineDisplay.name(), {password});
    host.startHost = [&wine](QProcess &process, const QStringList &arguments) {
        wine.start(process, QStringLiteral("ostreldesk.exe"), arguments);
    };
    const QString windowsHome = wine.profileFolder();
    const QString remoteSource = writeFile(windowsHome, QStringLiteral("origen.bin"), 3'000'000);
    QTemporaryDir viewerHome;
    const QString sent = writeFile(viewerHome.path(), QStringLiteral("envío.bin"), 2'000'000);

    QTemporaryDir viewerAppData;
    qputenv("APPDATA", viewerAppData.path().toUtf8());
    qputenv("USERPROFILE", viewerHome.path().toUtf8());
    SessionWindowApp::applyTheme();
    std::vector<int> exits;
    auto window = std::make_unique<SessionWindowApp>(
        SessionWindowParameters{kViewerE2eHostId, kViewerE2eViewerId, "127.0.0.1", server.port(), password, false},
        [&exits](int code) { exits.push_back(code); });
    window->resize(kSessionWindowRect.size());
    window->show();
    const auto state = [&]() -> RemoteSessionPageState * {
        return window->sessionPage() ? window->sessionPage()->state().get() : nullptr;
    };
    ASSERT_TRUE(spinUntil([&] { return state() && state()->remoteSupportsFiles(); }, 120s))
        << "the Windows host announced file transfer";

    const auto openFileManager = [&]() -> RemoteFileManagerDialog * {
        auto *button = window->findChild<QToolButton *>(QStringLiteral("fileButton"));
        if (!button || !button->isEnabled()) return nullptr;
        button->click();
        RemoteFileManagerDialog *dialog = nullptr;
        spinUntil([&] {
            dialog = nullptr;
            for (auto *open : window->findChildren<RemoteFileManagerDialog *>())
                if (open->isVisible()) dialog = open;
            return dialog && !dialog->remoteLoading();
        }, 30s);
        return dialog;
    };
    const auto rowOf = [](const std::vector<FileManagerEntry> &entries, const QString &name) {
        for (size_t i = 0; i < entries.size(); ++i)
            if (entries[i].name == name) return int(i);
        return -1;
    };
    const auto waitForListing = [](RemoteFileManagerDialog *dialog, const QString &path) {
        return spinUntil([&] {
            return !dialog->remoteLoading() && dialog->remoteListing() && dialog->remoteListing()->path == path;
        }, 30s);
    };
    const QString windowsHomePath = wine.windowsPath(QString()).chopped(1); // "C:\users\<name>"

    // The host's drives: "C:\" among them, and its folders.
    RemoteFileManagerDialog *dialog = openFileManager();
    ASSERT_NE(dialog, nullptr);
    ASSERT_TRUE(waitForListing(dialog, windowsHomePath)) << "the Windows user's profile folder";
    dialog->loadRemote(kDriveListMarker.toString());
    ASSERT_TRUE(waitForListing(dialog, kDriveListMarker.toString()));
    ASSERT_GE(rowOf(dialog->remoteListing()->entries, QStringLiteral("C:\\")), 0);
    dialog->loadRemote(QStringLiteral("C:\\"));
    ASSERT_TRUE(waitForListing(dialog, QStringLiteral("C:\\")));
    EXPECT_GE(rowOf(dialog->remoteListing()->entries, QStringLiteral("users")), 0);
    EXPECT_GE(rowOf(dialog->remoteListing()->entries, QStringLiteral("windows")), 0);
    dialog->grab().save(screenshotFolder() + QStringLiteral("/windows-host-file-manager.png"));

    // Send into the profile folder shown; the file manager closes after the send.
    dialog->loadRemote(windowsHomePath);
    ASSERT_TRUE(waitForListing(dialog, windowsHomePath));
    dialog->activateLocal(rowOf(dialog->localEntries(), QStringLiteral("envío.bin")));
    QPointer<RemoteFileManagerDialog> guard(dialog);
    dialog->sendToRemote();
    ASSERT_TRUE(spinUntil([&] { return guard.isNull(); }, 90s));
    ASSERT_TRUE(spinUntil([&] { return !state()->files()->transferName(); }, 60s));
    EXPECT_EQ(sha256Of(windowsHome + QStringLiteral("/envío.bin")), sha256Of(sent));

    // Bring a file of the Windows host into the local folder shown.
    dialog = openFileManager();
    ASSERT_NE(dialog, nullptr);
    ASSERT_TRUE(waitForListing(dialog, windowsHomePath));
    dialog->activateRemote(rowOf(dialog->remoteListing()->entries, QStringLiteral("origen.bin")));
    guard = dialog;
    dialog->bringFromRemote();
    ASSERT_TRUE(spinUntil([&] { return guard.isNull(); }, 90s));
    EXPECT_EQ(sha256Of(QDir(viewerHome.path()).filePath(QStringLiteral("origen.bin"))), sha256Of(remoteSource));

    window.reset();
    qunsetenv("USERPROFILE");
    qunsetenv("APPDATA");
}

} // namespace
} // namespace ostrel::test
