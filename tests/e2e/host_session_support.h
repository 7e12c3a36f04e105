#pragma once
// The pieces of an end-to-end host session shared by the test and the benchmark: the real server,
// the main window's part (presence, ACCEPT, starting `ostreldesk --host-session`), and a viewer
// made of the product's own broker, secure channel, packet codecs, direct media link and the
// core's decoder. Event thread only.

#include "x_display_fixtures.h"
#include "core/native_desktop_core.h"
#include "network/direct_media_link.h"
#include "network/host_channel.h"
#include "network/remote_broker.h"
#include "network/secure_channel.h"
#include "network/session_packets.h"

#include "support/server/rendezvous_server_process.h"

#include <QProcess>
#include <QString>
#include <QTemporaryDir>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace ostrel::test {

inline const QString kE2eHostId = QStringLiteral("731904562");
inline const QString kE2eViewerId = QStringLiteral("258036147");

// Everything one lane of the viewer received, in order. Video frames are acknowledged, decoded
// and counted rather than kept.
struct ViewerLaneLog {
    std::vector<RemotePacket> packets; // all but video
    int videoFrames = 0;
    std::optional<VideoFrameHeader> lastHeader;
    std::optional<CapturedFrame> lastPicture; // the newest decoded picture
    std::vector<qint64> latenciesMicros;      // capture time to decoded picture, per frame
    bool ended = false;
    QString endError;

    int count(quint8 type) const;
    std::optional<RemotePacket> last(quint8 type) const;
};

// The viewer's end of one session.
class TestViewer {
public:
    TestViewer(NativeDesktopCore &core, RendezvousServerProcess &server);
    ~TestViewer();

    // Opens both lanes as CONTROLLER, keys them with `password` and sends the hello on each,
    // then keeps receiving on both in the background.
    void connect(const QString &sessionId, const QString &relayToken, const QString &password);
    // Establishes the viewer's direct media link (video arriving there goes to `direct`).
    bool establishDirectMedia(const QString &sessionId, const QString &relayToken, const QString &password);

    // Hands the direct media link a datagram as if the host's address had sent it (a forger
    // that can use that address). False without a ready link.
    bool injectFromHost(const QByteArray &datagram);

    void sendControl(quint8 type, const QByteArray &payload = {});
    void sendMedia(quint8 type, const QByteArray &payload = {});

    ViewerLaneLog media;
    ViewerLaneLog control;
    ViewerLaneLog direct;
    // Decode failures would hide behind a stalled picture; counted so tests can see them.
    int undecodableFrames = 0;

private:
    void onVideo(ViewerLaneLog &log, const QByteArray &payload, SecureChannel *acknowledgeOn);

    NativeDesktopCore &m_core;
    RendezvousServerProcess &m_server;
    std::shared_ptr<SecureChannel> m_media;
    std::shared_ptr<SecureChannel> m_control;
    std::shared_ptr<DirectMediaLink> m_link;
    std::int64_t m_decoder = 0;
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};

// The main window's part: presence registration, ACCEPT, and the host-session child process.
class TestMainWindow {
public:
    explicit TestMainWindow(RendezvousServerProcess &server);
    ~TestMainWindow();

    struct Session {
        QString sessionId;
        QString sessionSecret;
        QString relayToken;
    };
    // CONNECT (as the viewer), INCOMING on the presence, ACCEPT, WAIT until accepted.
    Session approve();
    // Starts `ostreldesk --host-session …` on `display` and writes the password line.
    void startHost(const Session &session, const std::string &display, const QStringList &passwords);
    // The same in `environment` (a desktop's own, such as a Wayland one).
    void startHostIn(const Session &session, QProcessEnvironment environment, const QStringList &passwords);
    void writeLine(const QString &line);
    bool waitForExit(std::chrono::milliseconds limit);
    QProcess &process() { return m_process; }
    QString appDataPath() const { return m_appData.path(); }
    QString standardError();

private:
    RendezvousServerProcess &m_server;
    HostChannel m_presence;
    std::vector<IncomingSession> m_incoming;
    QTemporaryDir m_appData;
    QProcess m_process;
    QByteArray m_error;
};

// Peak signal-to-noise ratio of two RGBA pictures of one size over their colour channels, dB.
double rgbPsnr(const CapturedFrame &a, const CapturedFrame &b);

} // namespace ostrel::test
