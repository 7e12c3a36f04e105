/*
 * Drives a host-session child process from both sides. TestMainWindow gets a session accepted
 * through the server and launches the process for it; TestViewer joins the same session over two
 * relay lanes and, if asked, a direct link. approve() comes first, because its session id, secret
 * and relay token feed startHost and connect, and sendControl and sendMedia need the channels that
 * connect creates. Received packets collect in ViewerLaneLog objects, which callers poll while the
 * event loop runs. Video from the relay and from the direct link goes through onVideo into one
 * shared decoder, and rgbPsnr scores two pictures against each other.
 */
#include "host_session_support.h"

#include "base/base64url.h"
#include "base/errors.h"

#include "support/coro_test.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <stdexcept>
#include <thread>

namespace ostrel::test {

using namespace std::chrono_literals;

namespace {

// Uses the system clock rather than a steady one because onVideo subtracts a capture time carried
// in the frame header from it; a clock adjustment between the two readings distorts that latency.
qint64 wallClockMicros()
{
    using namespace std::chrono;
    return duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
}

// Receives on `channel` until it ends, handing each packet to `onPacket`.
// `alive` turns false when the viewer goes away; the pump then touches nothing of it.
QCoro::Task<void> pumpLane(std::shared_ptr<SecureChannel> channel, std::shared_ptr<bool> alive, ViewerLaneLog *log,
                           std::function<void(const RemotePacket &)> onPacket)
{
    QString failure;
    try {
        for (;;) {
            const RemotePacket packet = co_await channel->receive();
            // The viewer may have been destroyed while receive() was suspended, and both `log` and
            // the `this` inside `onPacket` point into it, so the flag is tested after each resume
            // and before either is used.
            if (!*alive)
                co_return;
            onPacket(packet);
        }
    } catch (const std::exception &error) {
        failure = describeException(error);
    }
    // The destructor clears the flag before closing the channels, so a receive that fails because
    // of that close stops here instead of writing to a dead log.
    if (!*alive)
        co_return;
    log->ended = true;
    log->endError = failure;
}

} // namespace

int ViewerLaneLog::count(quint8 type) const
{
    int n = 0;
    for (const RemotePacket &packet : packets)
        n += packet.type == type;
    return n;
}

std::optional<RemotePacket> ViewerLaneLog::last(quint8 type) const
{
    // Searches from the back so the newest match wins, and returns a copy that stays valid when
    // later packets make the vector reallocate.
    for (auto it = packets.rbegin(); it != packets.rend(); ++it)
        if (it->type == type)
            return *it;
    return std::nullopt;
}

TestViewer::TestViewer(NativeDesktopCore &core, RendezvousServerProcess &server) : m_core(core), m_server(server) {}

// Clearing the flag has to come first: closing a channel can resume its pump, which must already
// see the viewer as gone. The decoder goes last, after the link whose handler feeds it has been
// closed.
TestViewer::~TestViewer()
{
    *m_alive = false;
    if (m_link)
        m_link->close();
    if (m_media)
        m_media->close();
    if (m_control)
        m_control->close();
    if (m_decoder)
        m_core.videoDecoderDestroy(m_decoder);
}

void TestViewer::connect(const QString &sessionId, const QString &relayToken, const QString &password)
{
    // The coroutine captures locals and arguments by reference, which holds only because runTask
    // waits for it before connect returns. Both relay requests are started before either is
    // awaited, so opening one lane does not wait for the other; the keying further down runs in
    // sequence, media first.
    auto open = [&]() -> QCoro::Task<void> {
        RemoteBroker broker(QString::fromStdString(m_server.host()), m_server.port());
        auto media = broker.openRelay(kE2eViewerId, kRelayRoleController, relayToken, sessionId, RelayLane::media);
        auto control = broker.openRelay(kE2eViewerId, kRelayRoleController, relayToken, sessionId, RelayLane::control);
        auto mediaLane = co_await std::move(media);
        auto controlLane = co_await std::move(control);
        m_media = co_await SecureChannel::create(mediaLane, password, sessionId);
        m_control = co_await SecureChannel::create(controlLane, password, sessionId);
    };
    runTask(open(), 40s);
    const RemotePacket hello = helloPacket();
    m_media->send(hello.type, hello.payload);
    m_control->send(hello.type, hello.payload);
    // The returned task is dropped and the pump carries on detached. Its by-value parameters live
    // in the coroutine frame, so the channel and the flag outlive the viewer if the pump is still
    // suspended.
    pumpLane(m_media, m_alive, &media, [this](const RemotePacket &packet) {
        if (packet.type == PacketType::videoFrame)
            onVideo(media, packet.payload, m_media.get());
        else
            media.packets.push_back(packet);
    });
    pumpLane(m_control, m_alive, &control, [this](const RemotePacket &packet) { control.packets.push_back(packet); });
}

bool TestViewer::injectFromHost(const QByteArray &datagram)
{
    const auto host = m_link ? m_link->peerCandidate() : std::nullopt;
    if (!host)
        return false;
    m_link->injectDatagram(host->address, host->port, datagram);
    return true;
}

bool TestViewer::establishDirectMedia(const QString &sessionId, const QString &relayToken, const QString &password)
{
    m_link = runTask(DirectMediaLink::establish(password, kE2eViewerId, DirectPeerRole::controller,
                                                QString::fromStdString(m_server.host()), m_server.port(), sessionId,
                                                relayToken),
                     20s);
    if (!m_link)
        return false;
    // Packets other than video are dropped here. The null channel tells onVideo not to
    // acknowledge, so direct frames send nothing back.
    m_link->setPacketHandler([this](const RemotePacket &packet) {
        if (packet.type == PacketType::videoFrame)
            onVideo(direct, packet.payload, nullptr);
    });
    return true;
}

void TestViewer::onVideo(ViewerLaneLog &log, const QByteArray &payload, SecureChannel *acknowledgeOn)
{
    // Relayed frames are acknowledged at once, as the viewer does: they pace the host.
    if (acknowledgeOn)
        acknowledgeOn->send(PacketType::frameAcknowledgement);
    // A payload that does not parse has already been acknowledged if it was relayed, but it raises
    // neither videoFrames nor undecodableFrames.
    const std::optional<VideoFramePayload> frame = decodeVideoFrame(payload);
    if (!frame)
        return;
    // Counted before decoding, so videoFrames includes frames that later fail; compare it with
    // undecodableFrames to know how many gave a picture.
    ++log.videoFrames;
    // The size is compared within one log, while the decoder is shared by all of them. The first
    // direct frame therefore rebuilds the decoder even at an unchanged size, since `direct` has no
    // header yet; going back to the relay at the same size keeps the current decoder.
    const bool newSize = !log.lastHeader || log.lastHeader->width != frame->header.width ||
                         log.lastHeader->height != frame->header.height;
    log.lastHeader = frame->header;
    if (newSize || !m_decoder) {
        // A new size starts with a keyframe that carries the parameter sets.
        if (m_decoder)
            m_core.videoDecoderDestroy(std::exchange(m_decoder, 0));
        m_decoder = m_core.videoDecoderCreateWithHeader(frame->accessUnit, frame->header.width,
                                                        frame->header.height, 60);
    }
    // A zero handle means creation failed. It stays zero, so the next frame tries to create a
    // decoder again.
    if (!m_decoder) {
        ++undecodableFrames;
        return;
    }
    std::optional<CapturedFrame> picture = m_core.videoDecoderDecode(m_decoder, frame->accessUnit);
    // On failure lastPicture keeps the previous picture and no latency is recorded, so
    // latenciesMicros can be shorter than videoFrames.
    if (!picture) {
        ++undecodableFrames;
        return;
    }
    log.latenciesMicros.push_back(wallClockMicros() - frame->header.captureTimeMicros);
    // A deep copy: the binding reuses its buffer for the next picture.
    picture->rgba = QByteArray(picture->rgba.constData(), picture->rgba.size());
    log.lastPicture = std::move(picture);
}

void TestViewer::sendControl(quint8 type, const QByteArray &payload)
{
    m_control->send(type, payload);
}

void TestViewer::sendMedia(quint8 type, const QByteArray &payload)
{
    m_media->send(type, payload);
}

TestMainWindow::TestMainWindow(RendezvousServerProcess &server)
    : m_server(server), m_presence(QString::fromStdString(server.host()), server.port())
{
    runTask(m_presence.connect([](const QString &) {},
                               [this](const IncomingSession &session) { m_incoming.push_back(session); }, kE2eHostId),
            10s);
}

TestMainWindow::~TestMainWindow()
{
    // Closed explicitly because its callback appends to m_incoming, which is declared later and so
    // destroyed before m_presence.
    m_presence.close();
    if (m_process.state() != QProcess::NotRunning) {
        m_process.kill();
        m_process.waitForFinished(5000);
    }
}

TestMainWindow::Session TestMainWindow::approve()
{
    RemoteBroker broker(QString::fromStdString(m_server.host()), m_server.port());
    // Taken before the request, because the INCOMING may arrive while runTask is still running the
    // loop. With one earlier session `seen` is 1, and the wait ends once the size reaches 2.
    const std::size_t seen = m_incoming.size();
    const QString sessionId = runTask(broker.requestSession(kE2eViewerId, kE2eHostId));
    if (!spinUntil([&] { return m_incoming.size() > seen; }))
        throw std::runtime_error("no INCOMING reached the main window");
    const IncomingSession incoming = m_incoming.back();
    runTask(broker.respond(true, kE2eHostId, incoming.sessionSecret, sessionId));
    const SessionApprovalResult approval = runTask(broker.waitForApproval(kE2eViewerId, sessionId));
    if (approval.approval != SessionApproval::accepted)
        throw std::runtime_error("the session was not accepted");
    return {sessionId, incoming.sessionSecret, approval.relayToken};
}

void TestMainWindow::startHost(const Session &session, const std::string &display, const QStringList &passwords)
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("DISPLAY"), QString::fromStdString(display));
    // The host's clipboard must be the display's own, so it runs on the X platform.
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    const QString runtime = m_appData.filePath(QStringLiteral("run"));
    QDir().mkpath(runtime);
    // XDG_RUNTIME_DIR is required to be accessible by its owner alone, whatever the umask gave the
    // new directory.
    QFile::setPermissions(runtime, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime);
    startHostIn(session, environment, passwords);
}

void TestMainWindow::startHostIn(const Session &session, QProcessEnvironment environment, const QStringList &passwords)
{
    // Replaces an APPDATA already in the caller's environment, so the child uses this object's
    // temporary directory, which is removed with it.
    environment.insert(QStringLiteral("APPDATA"), m_appData.path());
    m_process.setProcessEnvironment(environment);
    m_process.setProgram(QStringLiteral(OSTRELDESK_BIN_DIR "/ostreldesk"));
    m_process.setArguments({QStringLiteral("--host-session"), QStringLiteral("--session=") + session.sessionId,
                            QStringLiteral("--session-secret=") + session.sessionSecret,
                            QStringLiteral("--host-id=") + kE2eHostId,
                            QStringLiteral("--server-host=") + QString::fromStdString(m_server.host()),
                            QStringLiteral("--server-port=") + QString::number(m_server.port())});
    m_process.start();
    if (!m_process.waitForStarted(10000))
        throw std::runtime_error("ostreldesk did not start");
    // Base64url keeps the list on one ASCII line whatever characters the passwords contain, so the
    // newline added by writeLine remains the only terminator. For example, the passwords a and b
    // become ["a","b"] and then WyJhIiwiYiJd.
    const QByteArray json = QJsonDocument(QJsonArray::fromStringList(passwords)).toJson(QJsonDocument::Compact);
    writeLine(QStringLiteral("OSTRELDESK_PASSWORDS|") + QString::fromLatin1(encodeBase64Url(json)));
}

void TestMainWindow::writeLine(const QString &line)
{
    m_process.write(line.toUtf8() + '\n');
    m_process.waitForBytesWritten(2000);
}

bool TestMainWindow::waitForExit(std::chrono::milliseconds limit)
{
    // Spinning the event loop, rather than blocking on the process, lets the viewer's lanes keep
    // sending and receiving while the host shuts down.
    return spinUntil([&] { return m_process.state() == QProcess::NotRunning; }, limit);
}

QString TestMainWindow::standardError()
{
    // Reading drains the process's buffer, so the bytes are accumulated and each call returns the
    // whole output so far. Decoding the full array also keeps a UTF-8 character intact when it was
    // split between two reads.
    m_error += m_process.readAllStandardError();
    return QString::fromUtf8(m_error);
}

double rgbPsnr(const CapturedFrame &a, const CapturedFrame &b)
{
    // Pictures that cannot be compared score 0, which fails a minimum-quality check instead of
    // reading past the shorter buffer.
    if (a.width != b.width || a.height != b.height || a.rgba.size() != b.rgba.size() || a.rgba.isEmpty())
        return 0.0;
    const auto *p = reinterpret_cast<const quint8 *>(a.rgba.constData());
    const auto *q = reinterpret_cast<const quint8 *>(b.rgba.constData());
    double squared = 0;
    qint64 samples = 0;
    // Steps over four-byte pixels and compares the first three bytes, leaving alpha out of both
    // the sum and the sample count.
    for (qsizetype i = 0; i < a.rgba.size(); i += 4) {
        for (int c = 0; c < 3; ++c) {
            const double d = double(p[i + c]) - double(q[i + c]);
            squared += d * d;
        }
        samples += 3;
    }
    const double mse = squared / double(samples);
    // Identical pictures would divide by zero, so they get a fixed 99 dB. Otherwise a mean squared
    // error of 65.025 gives 65025 / 65.025 = 1000, which is 30 dB, an average error of about 8
    // levels per channel.
    return mse == 0 ? 99.0 : 10.0 * std::log10(255.0 * 255.0 / mse);
}

} // namespace ostrel::test
