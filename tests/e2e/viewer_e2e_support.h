#pragma once
// The pieces of an end-to-end viewer session shared by the tests and the benchmark: the host's
// main window played by the test (presence, approval, `ostreldesk --host-session` children), the
// real `ostreldesk --session-window` process, and screen grabs and XTest input on X displays.
// Event thread only.

#include "core/native_desktop_core.h"
#include "network/host_channel.h"
#include "network/remote_broker.h"

#include "support/server/rendezvous_server_process.h"

#include <QImage>
#include <QProcess>
#include <QRect>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace ostrel::test {

inline const QString kViewerE2eHostId = QStringLiteral("731904562");
inline const QString kViewerE2eViewerId = QStringLiteral("258036147");

// The host machine's main window: registered on the server, it answers each incoming request
// and starts one host-session process per accepted session on `display`. Re-registers after the
// server went away, as the main window does.
class HostMainWindowDouble {
public:
    enum class Answer { accept, reject };

    HostMainWindowDouble(RendezvousServerProcess &server, std::string display, QStringList passwords);
    // A server that runs already on loopback at `port`.
    HostMainWindowDouble(quint16 port, std::string display, QStringList passwords);
    ~HostMainWindowDouble();

    Answer answer = Answer::accept;
    // How a host-session child starts with its arguments; by default the Linux program on the
    // main window's display (a test sets the Windows program under Wine here).
    std::function<void(QProcess &process, const QStringList &arguments)> startHost;
    int incoming() const noexcept { return m_incoming; }
    // The newest host-session process (null before the first approval).
    QProcess *host() const { return m_hosts.empty() ? nullptr : m_hosts.back().get(); }
    int hostCount() const { return int(m_hosts.size()); }
    // The host-session processes' APPDATA (their store folder and diagnostic log live under it).
    QString appDataPath() const { return m_appData.path(); }
    void writeToHost(const QString &line);
    bool registered() const noexcept { return m_registered; }
    // The server came back on the same port after a restart: register again.
    void reconnect(quint16 port);

private:
    QCoro::Task<void> serve(IncomingSession incoming);
    void registerPresence();

    QString m_serverHost = QStringLiteral("127.0.0.1");
    quint16 m_port;
    std::string m_display;
    QStringList m_passwords;
    std::unique_ptr<HostChannel> m_presence;
    std::vector<std::unique_ptr<HostChannel>> m_retired;
    bool m_registered = false;
    int m_incoming = 0;
    QTemporaryDir m_appData;
    std::vector<std::unique_ptr<QProcess>> m_hosts;
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};

// One `ostreldesk --session-window` process on `display` with its own APPDATA.
class SessionWindowProcess {
public:
    SessionWindowProcess(quint16 serverPort, const std::string &display, const QString &appData,
                         const QString &password, bool savedPassword = false, const QString &target = kViewerE2eHostId);
    // The same in `environment` (a desktop's own, such as a Wayland one), with `appData` as APPDATA.
    SessionWindowProcess(quint16 serverPort, QProcessEnvironment environment, const QString &appData,
                         const QString &password);
    ~SessionWindowProcess();

    // The status and failure lines the window wrote to standard error so far.
    QStringList lines();
    bool waitForLine(const QString &line, std::chrono::milliseconds limit);
    bool waitForExit(std::chrono::milliseconds limit);
    QProcess &process() { return m_process; }

private:
    void start(quint16 serverPort, const QProcessEnvironment &environment, const QString &password,
               bool savedPassword, const QString &target);

    QProcess m_process;
    QByteArray m_error;
};

// One monitor of an X display (the whole screen of a one-monitor display) as an image.
QImage grabDisplay(const std::string &display, int monitor = 0);
// XTest input on an X display: positions in screen pixels of a `width` x `height` screen.
void inputOnDisplay(const std::string &display, const std::function<void(NativeDesktopCore &core)> &body);
void moveOnDisplay(NativeDesktopCore &core, QPoint position, QSize screen);

// The session window's placement on its display (one of the window parameters of its role).
inline const QRect kSessionWindowRect(36, 36, 1440, 900);

// The remote picture inside a grab of the viewer's display: found as the part of the session
// area between the letterbox bands, with the remote display's aspect; empty when not found.
// `window` is where the session window lies on that display.
QRect findRemotePicture(const QImage &viewerScreen, QSize remoteSize, QRect window = kSessionWindowRect);
// Peak signal-to-noise ratio of two pictures of one size over their colour channels, dB.
double psnr(const QImage &a, const QImage &b);
// The picture of the viewer's display scaled to the remote display's size, and its PSNR against
// `remote`.
double pictureMatch(const QImage &viewerScreen, const QImage &remote, QImage *scaled = nullptr,
                    QRect window = kSessionWindowRect);
// Whether the tool bar shows the route badge colour of the direct path.
bool showsDirectBadge(const QImage &viewerScreen);
// The display chooser's marked item in the tool bar (empty when there is no chooser).
QRect findMarkedDisplayItem(const QImage &viewerScreen);
// The centre of the red "Finalizar sesión" icon in the tool bar (null point when not found).
QPoint findEndButton(const QImage &viewerScreen);

QString screenshotFolder();

} // namespace ostrel::test
