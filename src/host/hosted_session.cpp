#include "host/hosted_session.h"

#include "base/async.h"
#include "base/errors.h"
#include "core/diagnostic_log.h"
#include "core/native_desktop_core.h"
#include "network/direct_media_link.h"
#include "network/secure_channel.h"
#include "network/session_capabilities.h"
#include "network/session_packets.h"
#include "network/sound_packets.h"
#include "network/video_reception_report.h"

#include <QClipboard>
#include <QDeadlineTimer>
#include <QGuiApplication>
#include <QSocketNotifier>
#include <QStringDecoder>
#include <QStringList>
#include <QTimer>

#include <algorithm>
#include <cmath>

namespace ostrel {

namespace {

// Under smooth video a frame of up to this many direct fragments (about 90 KB: a frame at the
// direct rate's ceiling with room to spare) leaves in one burst; the plain pause per 16
// fragments held each such frame 2-4 ms on the sending side, more than its whole way across a
// local network. Larger frames and frames close together are still paced at 16 per millisecond,
// and the rate controller cuts the rate if bursts this size are lost on the way.
constexpr int kSmoothBurstFragments = 64;

// Steps whose outcome nobody waits for (a keyframe or bit-rate request sent "without waiting").
// Their failures are dropped on purpose: the next tick, request or restart covers them.
QCoro::Task<void> ignoringFailure(QCoro::Task<void> task)
{
    try {
        co_await std::move(task);
    } catch (const std::exception &) {
    }
}

// A stopped timer is deleted through the event loop: it may be the one whose tick led here.
void dropTimer(std::unique_ptr<QTimer> &timer)
{
    if (QTimer *t = timer.release()) {
        t->stop();
        t->deleteLater();
    }
}

// The same for a notifier, whose activation may be what led here.
void dropNotifier(std::unique_ptr<QSocketNotifier> &notifier)
{
    if (QSocketNotifier *n = notifier.release()) {
        n->setEnabled(false);
        n->deleteLater();
    }
}

// Starts a capture worker and waits for it at most `limit`. A worker that comes up after the
// limit is closed at once.
QCoro::Task<std::unique_ptr<ScreenCaptureWorker>> startWorkerWithin(ScreenCaptureWorker::CoreLoader loader,
                                                                    std::chrono::milliseconds limit)
{
    struct Attempt {
        std::unique_ptr<ScreenCaptureWorker> worker;
        std::exception_ptr error;
        bool abandoned = false;
        SingleWaiter done;
    };
    auto attempt = std::make_shared<Attempt>();
    [](std::shared_ptr<Attempt> attempt, ScreenCaptureWorker::CoreLoader loader) -> QCoro::Task<void> {
        try {
            auto worker = co_await ScreenCaptureWorker::start(std::move(loader));
            if (attempt->abandoned) {
                worker->close();
                co_return;
            }
            attempt->worker = std::move(worker);
        } catch (const std::exception &) {
            attempt->error = std::current_exception();
        }
        attempt->done.wake();
    }(attempt, std::move(loader));
    const bool started = co_await attempt->done.wait(QDeadlineTimer(limit));
    if (!started) {
        attempt->abandoned = true;
        throw TimeoutError(QStringLiteral("Screen capture worker did not start in time"));
    }
    if (attempt->error)
        std::rethrow_exception(attempt->error);
    co_return std::move(attempt->worker);
}

// Strict UTF-8: typed text that is not UTF-8 is refused, not repaired.
QString decodeStrictUtf8(const QByteArray &bytes)
{
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    QString text = decoder(bytes);
    if (decoder.hasError())
        throw OstrelError(QStringLiteral("Text input is not valid UTF-8"));
    return text;
}

QClipboard *systemClipboard()
{
    return qobject_cast<QGuiApplication *>(QCoreApplication::instance()) ? QGuiApplication::clipboard() : nullptr;
}

// Whether Qt hears of every new clipboard owner on this platform, so that the session can follow
// its signal instead of asking: X11 through XFixes, Wayland's data device, Windows' clipboard
// listener; "offscreen" (a Wayland desktop's host) holds a clipboard of the process alone. On X11
// each question costs three round trips to the display server, the larger part of what a still
// desktop cost once the screen itself was no longer looked at.
bool clipboardReportsChanges()
{
    static const QStringList reporting = {QStringLiteral("xcb"), QStringLiteral("wayland"),
                                          QStringLiteral("windows"), QStringLiteral("offscreen")};
    return reporting.contains(QGuiApplication::platformName());
}

} // namespace

int announcedDisplayCount(std::uint32_t coreCount)
{
    return int(std::clamp<std::uint32_t>(coreCount, 1, HostedSession::kMaximumDisplays));
}

// The outcome of the first receive loop to end.
struct HostedSession::ReceiveRace {
    bool finished = false;
    std::exception_ptr error;
    SingleWaiter waiter;
};

std::shared_ptr<HostedSession> HostedSession::create(std::shared_ptr<SecureChannel> channel,
                                                     std::shared_ptr<SecureChannel> controlChannel,
                                                     NativeDesktopCore &core, ClosedHandler onClosed,
                                                     HostedSessionOptions options)
{
    return std::shared_ptr<HostedSession>(new HostedSession(std::move(channel), std::move(controlChannel), core,
                                                            std::move(onClosed), std::move(options)));
}

HostedSession::HostedSession(std::shared_ptr<SecureChannel> channel, std::shared_ptr<SecureChannel> controlChannel,
                             NativeDesktopCore &core, ClosedHandler onClosed, HostedSessionOptions options)
    : m_channel(std::move(channel)), m_controlChannel(std::move(controlChannel)), m_core(core),
      m_onClosed(std::move(onClosed)), m_options(std::move(options))
{
    if (!m_options.clock)
        m_options.clock = &SessionClock::system();
}

HostedSession::~HostedSession()
{
    dropTimer(m_captureTimer);
    dropTimer(m_statsTimer);
    dropTimer(m_clipboardTimer);
    dropTimer(m_keyframeTimer);
    dropNotifier(m_changeNotifier);
    QObject::disconnect(m_clipboardConnection);
    if (m_captureWorker)
        m_captureWorker->close();
    if (m_directMedia)
        m_directMedia->close();
}

QString HostedSession::statisticsLine() const
{
    return QStringLiteral("host captures=%1 udp=%2 tcp=%3 skipBusy=%4 skipInFlight=%5 skipInterval=%6 "
                          "inflight=%7 bitrate=%8")
        .arg(m_statistics.captures)
        .arg(m_statistics.udpFrames)
        .arg(m_statistics.tcpFrames)
        .arg(m_statistics.skipBusy)
        .arg(m_statistics.skipInFlight)
        .arg(m_statistics.skipInterval)
        .arg(m_framesInFlight)
        .arg(m_encoderBitrate);
}

std::unique_ptr<QTimer> HostedSession::_startTimer(std::chrono::milliseconds interval,
                                                   std::function<void(HostedSession &)> onTick)
{
    auto timer = std::make_unique<QTimer>();
    timer->setTimerType(Qt::PreciseTimer);
    timer->setInterval(interval);
    QObject::connect(timer.get(), &QTimer::timeout, [weak = weak_from_this(), onTick = std::move(onTick)] {
        if (const auto self = weak.lock())
            onTick(*self);
    });
    timer->start();
    return timer;
}

SecureChannel &HostedSession::_controlOrMainChannel() const
{
    return m_controlChannel ? *m_controlChannel : *m_channel;
}

// ---- Start and stop ------------------------------------------------------------------------

QCoro::Task<void> HostedSession::start(RemotePacket firstPacket, std::optional<RemotePacket> controlFirstPacket)
{
    const auto self = shared_from_this();
    std::exception_ptr failure;
    try {
        co_await _run(std::move(firstPacket), std::move(controlFirstPacket));
    } catch (const std::exception &) {
        failure = std::current_exception();
    }
    co_await stop();
    if (ClosedHandler onClosed = std::exchange(m_onClosed, nullptr))
        onClosed(failure);
}

QCoro::Task<void> HostedSession::_run(RemotePacket firstPacket, std::optional<RemotePacket> controlFirstPacket)
{
    DiagnosticLog::init();
    _releaseAllInputSafely();
    if (!isHello(firstPacket))
        throw OstrelError(QStringLiteral("Remote authentication failed"));

    const RemotePacket reply = helloReplyPacket();
    m_channel->send(reply.type, reply.payload);
    if (m_controlChannel && controlFirstPacket)
        m_controlChannel->send(reply.type, reply.payload);
    m_displayCount = announcedDisplayCount(m_core.displayCount());
    const RemotePacket displays = displayCountPacket(m_displayCount);
    m_channel->send(displays.type, displays.payload);
    const RemotePacket capabilities = capabilityOfferPacket(hostOfferedCapabilities());
    m_channel->send(capabilities.type, capabilities.payload);

    auto worker = co_await ScreenCaptureWorker::start(m_options.workerCore);
    if (m_stopped) {
        worker->close();
        co_return;
    }
    m_captureWorker = std::move(worker);
    _bringWorkerInStep(); // smooth video may have been agreed while the worker started
    m_running = true;
    // Starts the core's change tracking before the first capture, so that the ticks after it
    // already know whether anything changed.
    _displayMayHaveChanged();
    co_await m_captureWorker->requestKeyframe();
    if (!m_running)
        co_return;

    _startClipboardSync();
    m_captureTimer = _startTimer(m_options.captureInterval, [](HostedSession &session) {
        // Not waited for: a tick that finds the previous step still running counts as busy. In
        // smooth mode the same timer fires once per step, at the time the step planned.
        if (session.m_smoothVideo)
            session._smoothCaptureStep();
        else
            session._captureAndSend();
    });
    dropTimer(m_statsTimer);
    m_statsTimer = _startTimer(m_options.statisticsInterval,
                               [](HostedSession &session) { DiagnosticLog::log(session.statisticsLine()); });
    co_await _receivePackets();
}

QCoro::Task<void> HostedSession::stop(bool notifyRemote, SessionEndReason reason)
{
    const auto self = shared_from_this();
    _releaseAllInputSafely();
    if (!m_running && !m_captureTimer && m_stopped)
        co_return;
    if (!m_running && !m_captureTimer) {
        // Stopped before the session ever ran: nothing of the running state exists yet; later
        // steps of the start see the flag and stop there.
        m_stopped = true;
        co_return;
    }
    m_running = false;
    m_stopped = true;
    m_endReason = reason;
    m_waitingForChange = false;
    dropNotifier(m_changeNotifier);
    QObject::disconnect(m_clipboardConnection);
    dropTimer(m_captureTimer);
    dropTimer(m_statsTimer);
    dropTimer(m_clipboardTimer);
    dropTimer(m_keyframeTimer);
    if (m_captureWorker) {
        m_captureWorker->close();
        m_captureWorker.reset();
    }
    _discardIncomingTransfers();
    m_sound.reset();
    m_soundSends.clear();
    m_framesInFlight = 0;
    m_quality.reset();
    m_quality.clearForcedProfile();
    m_pacing.reset();
    m_rateController.reset();

    if (notifyRemote) {
        try {
            QByteArray farewellPayload = encodeSessionEnd(reason);
            const SendCompletion farewell =
                _controlOrMainChannel().send(PacketType::endOfSession, std::move(farewellPayload));
            co_await farewell.wait(QDeadlineTimer(kDisconnectNoticeLimit));
        } catch (const std::exception &) {
            // The viewer learns of the end from the closed lanes anyway.
        }
    }
    co_await m_channel->close();
    if (m_controlChannel)
        co_await m_controlChannel->close();
    if (const auto link = std::exchange(m_directMedia, nullptr))
        link->close();
}

// ---- Receiving -----------------------------------------------------------------------------

QCoro::Task<void> HostedSession::_receivePackets()
{
    auto race = std::make_shared<ReceiveRace>();
    if (m_controlChannel) {
        // Side by side; the first loop to end decides. The other one ends when stop closes its
        // channel, and its outcome is not looked at.
        _receiveLoop(m_channel, true, false, race);
        _receiveLoop(m_controlChannel, false, true, race);
    } else {
        _receiveLoop(m_channel, true, true, race);
    }
    // Authenticated packets are the only sign of life: a viewer silent past the limit is gone.
    m_lastViewerPacket = std::chrono::steady_clock::now();
    const auto limit = m_options.viewerSilenceLimit;
    const auto period = std::min<std::chrono::milliseconds>(std::chrono::milliseconds(1000), limit / 4);
    std::unique_ptr<QTimer> silenceTimer = _startTimer(period, [race, limit](HostedSession &session) {
        if (race->finished || std::chrono::steady_clock::now() - session.m_lastViewerPacket <= limit)
            return;
        race->finished = true;
        race->error = std::make_exception_ptr(ConnectionError(
            QStringLiteral("No packet from the viewer for %1 ms").arg(qint64(limit.count()))));
        race->waiter.wake(); // resumes _receivePackets; nothing is touched after it
    });
    co_await race->waiter.wait();
    dropTimer(silenceTimer);
    if (race->error)
        std::rethrow_exception(race->error);
}

QCoro::Task<void> HostedSession::_receiveLoop(std::shared_ptr<SecureChannel> channel, bool media, bool control,
                                              std::shared_ptr<ReceiveRace> race)
{
    const auto self = shared_from_this();
    std::exception_ptr error;
    try {
        while (m_running && !race->finished) {
            const RemotePacket packet = co_await channel->receive();
            m_lastViewerPacket = std::chrono::steady_clock::now();
            bool goOn = true;
            if (media) {
                const bool mediaGoesOn = co_await _handleMediaPacket(packet);
                goOn = mediaGoesOn;
            }
            if (goOn && control) {
                const bool controlGoesOn = co_await _handleControlPacket(packet);
                goOn = controlGoesOn;
            }
            if (!goOn)
                break;
        }
    } catch (const std::exception &) {
        error = std::current_exception();
    }
    if (race->finished)
        co_return;
    race->finished = true;
    race->error = error;
    // Resumes _receivePackets inside this call; nothing of this loop is touched afterwards.
    race->waiter.wake();
}

QCoro::Task<bool> HostedSession::_handleControlPacket(const RemotePacket &packet)
{
    const QByteArray &payload = packet.payload;
    switch (packet.type) {
    case PacketType::pointerPosition:
        if (const auto position = decodePointerPosition(payload)) {
            const QPointF fraction = pointerFraction(*position);
            const auto scale = [](double f) { return quint16(std::lround(std::clamp(f, 0.0, 1.0) * 65535.0)); };
            m_core.mouseMoveDisplay(std::uint32_t(m_selectedDisplay), scale(fraction.x()), scale(fraction.y()));
        }
        break;
    case PacketType::mouseButton:
        if (const auto event = decodeMouseButton(payload)) {
            if (!event->pressed) {
                m_core.mouseClick(event->button);
            } else if (*event->pressed) {
                if (m_pressedButtons.insert(event->button).second)
                    m_core.mouseButton(event->button, true);
            } else if (m_pressedButtons.erase(event->button) > 0) {
                m_core.mouseButton(event->button, false);
            }
        }
        break;
    case PacketType::textInput:
        m_core.inputText(decodeStrictUtf8(payload));
        break;
    case PacketType::wheel:
        if (const auto steps = decodeWheel(payload))
            m_core.mouseScroll(steps->horizontal, steps->vertical);
        break;
    case PacketType::key:
        if (const auto key = decodeKey(payload)) {
            if (key->action == KeyAction::down)
                m_pressedKeys.insert(key->virtualKey);
            else if (key->action == KeyAction::up)
                m_pressedKeys.erase(key->virtualKey);
            m_core.keyEvent(key->virtualKey, quint8(key->action));
        }
        break;
    case PacketType::selectDisplay:
        if (const auto display = decodeSelectDisplay(payload, m_displayCount)) {
            m_selectedDisplay = *display;
            _requestKeyframeSoon();
        }
        break;
    case PacketType::releaseAllInput:
        _releaseAllInputSafely();
        break;
    case PacketType::keepAlive:
        // A failed reply shows up as a failed receive soon enough; it is not an error here.
        _controlOrMainChannel().send(PacketType::keepAliveReply);
        break;
    case PacketType::endOfSession:
        co_return false;
    case PacketType::keyframeRequest:
        _requestKeyframeSoon();
        break;
    case PacketType::leaveDirectMedia:
        co_await _disableDirectMedia();
        break;
    case kSoundSwitchType:
        if (const std::optional<bool> wanted = decodeSoundSwitch(payload))
            _setSoundWanted(*wanted);
        break;
    default:
        break;
    }
    co_return true;
}

QCoro::Task<bool> HostedSession::_handleMediaPacket(const RemotePacket &packet)
{
    switch (packet.type) {
    case PacketType::frameAcknowledgement:
        m_framesInFlight = std::max(0, m_framesInFlight - 1);
        m_quality.frameAcknowledged(m_options.clock->nowMicros());
        _applyEncoderBitrate();
        if (m_smoothVideo) {
            m_pacing.frameAcknowledged(m_options.clock->nowMicros());
            // The window may have opened: a frame held back goes at once (or at its deadline).
            if (!m_captureBusy)
                _scheduleSmoothStep(m_pacing.untilDeadline(m_options.clock->nowMicros()));
        }
        break;
    case kVideoReceptionReportType:
        _handleReceptionReport(packet.payload);
        break;
    case PacketType::clipboardText:
        _receiveClipboard(packet.payload);
        break;
    case PacketType::endOfSession:
        co_return false;
    case PacketType::fileOffer:
    case PacketType::fileAccept:
    case PacketType::fileChunk:
    case PacketType::fileComplete:
    case PacketType::fileCancel:
    case PacketType::directoryRequest:
    case PacketType::createFolderRequest:
    case PacketType::fileOfferWithPath:
    case PacketType::downloadRequest:
        co_await _handleFilePacket(packet);
        break;
    case kCapabilityAnswerType:
        // Only what was offered counts; a link attached later takes the scheme on attaching.
        m_viewerTookBlockCode = CapabilitySet::fromPayload(packet.payload).contains(SessionCapability::mediaBlockCode) &&
                                hostOfferedCapabilities().contains(SessionCapability::mediaBlockCode);
        if (m_directMedia)
            m_directMedia->setRepair(m_viewerTookBlockCode ? MediaRepair::blockCode : MediaRepair::singleParity);
        if (CapabilitySet::fromPayload(packet.payload).contains(SessionCapability::smoothVideo) &&
            hostOfferedCapabilities().contains(SessionCapability::smoothVideo))
            _enterSmoothVideo();
        if (CapabilitySet::fromPayload(packet.payload).contains(SessionCapability::audio) &&
            hostOfferedCapabilities().contains(SessionCapability::audio))
            _startSound();
        break;
    default:
        break; // the viewer's own answers (46) and unknown types
    }
    co_return true;
}

// ---- Sound ---------------------------------------------------------------------------------

void HostedSession::_startSound()
{
    if (m_soundAgreed || m_stopped)
        return;
    m_soundAgreed = true;
    try {
        const std::weak_ptr<HostedSession> weak = weak_from_this();
        SoundCapture::PacketHandler handler = [weak](quint64 captureTime, QByteArray opus) {
            if (const auto self = weak.lock())
                self->_sendSound(captureTime, opus);
        };
        m_sound = m_options.soundCapture ? m_options.soundCapture(std::move(handler))
                                         : createSoundCapture(std::move(handler));
    } catch (const std::exception &error) {
        // A desktop without a sound server: the session goes on silent.
        DiagnosticLog::log(QStringLiteral("host sound unavailable: %1").arg(QString::fromUtf8(error.what())));
        return;
    }
    if (!m_sound)
        return;
    m_sound->setSending(m_soundWanted);
    _updateSoundProtection();
    DiagnosticLog::log(QStringLiteral("host sound on sending=%1").arg(m_soundWanted ? "true" : "false"));
}

void HostedSession::_setSoundWanted(bool wanted)
{
    m_soundWanted = wanted;
    if (m_sound)
        m_sound->setSending(wanted);
}

void HostedSession::_updateSoundProtection()
{
    if (m_sound)
        m_sound->setLossProtection(m_directMedia != nullptr);
}

void HostedSession::_sendSound(quint64 captureTimeMicros, const QByteArray &opus)
{
    // A packet captured just before the switch went off may still be on its way from the
    // capture's thread: the switch holds from the moment it arrived.
    if (!m_running || !m_soundAgreed || !m_soundWanted)
        return;
    const QByteArray payload = encodeSoundPacket(captureTimeMicros, opus);
    if (m_directMedia && m_directMedia->isReady() && m_directMedia->sendSound(payload)) {
        ++m_soundStatistics.directPackets;
        return;
    }
    while (!m_soundSends.empty() && m_soundSends.front().isFinished())
        m_soundSends.pop_front();
    if (int(m_soundSends.size()) >= kMaximumSoundBacklog) {
        ++m_soundStatistics.droppedBacklog;
        return;
    }
    // Interactive priority (session_packets.cpp): it passes the queued video frames.
    m_soundSends.push_back(m_channel->send(kSoundPacketType, payload));
    ++m_soundStatistics.relayPackets;
}

// ---- Input ---------------------------------------------------------------------------------

void HostedSession::_releaseAllInputSafely()
{
    // A failed injection ends the release there: the codes not released stay recorded, and the
    // next release tries them again. The failure itself is dropped (the injector's state is
    // unknown; nothing better can be done here).
    try {
        for (const quint8 button : std::set<quint8>(m_pressedButtons))
            m_core.mouseButton(button, false);
        m_pressedButtons.clear();
        for (const quint16 key : std::set<quint16>(m_pressedKeys))
            m_core.keyEvent(key, quint8(KeyAction::up));
        m_pressedKeys.clear();
    } catch (const std::exception &) {
    }
}

// ---- Clipboard -----------------------------------------------------------------------------

void HostedSession::_startClipboardSync()
{
    dropTimer(m_clipboardTimer);
    QObject::disconnect(m_clipboardConnection);
    QClipboard *clipboard = systemClipboard();
    if (clipboard && clipboardReportsChanges()) {
        m_clipboardConnection = QObject::connect(clipboard, &QClipboard::dataChanged, [weak = weak_from_this()] {
            if (const auto self = weak.lock())
                self->_sendClipboardIfChanged();
        });
    } else {
        m_clipboardTimer = _startTimer(m_options.clipboardInterval,
                                       [](HostedSession &session) { session._sendClipboardIfChanged(); });
    }
    _sendClipboardIfChanged();
}

void HostedSession::_sendClipboardIfChanged()
{
    if (!m_running)
        return;
    QClipboard *clipboard = systemClipboard();
    if (!clipboard)
        return;
    const QString text = clipboard->text();
    if (text.isEmpty() || text == m_lastClipboardText)
        return;
    const std::optional<QByteArray> payload = encodeClipboardText(text);
    if (!payload)
        return; // too long to send; it is not remembered, so a shorter text later still goes
    m_lastClipboardText = text;
    // A failed send shows up on the receive side; clipboard errors never end the session.
    m_channel->send(PacketType::clipboardText, *payload);
}

void HostedSession::_receiveClipboard(const QByteArray &payload)
{
    const std::optional<QString> text = decodeClipboardText(payload);
    if (!text)
        return;
    // Remembered first, so that the next poll does not send the viewer's own text back.
    m_lastClipboardText = *text;
    if (QClipboard *clipboard = systemClipboard())
        clipboard->setText(*text);
}

// ---- Video ---------------------------------------------------------------------------------

QCoro::Task<void> HostedSession::_captureAndSend()
{
    const auto self = shared_from_this();
    // Checked before the pacing gate, so that a still screen leaves the pacing state untouched
    // and the first change is captured at once.
    if (m_running && !m_captureBusy && !m_keyframeOwed && !_displayMayHaveChanged()) {
        ++m_statistics.skipUnchanged;
        const qint64 now = m_options.clock->nowMicros();
        if (!m_unchangedSince || now < *m_unchangedSince)
            m_unchangedSince = now;
        _waitForChangeIfStill(now);
        co_return;
    }
    m_unchangedSince.reset();
    const CaptureTickDecision decision = decideCaptureTick(m_quality, m_running, m_captureBusy,
                                                           m_options.clock->nowMicros(), m_framesInFlight);
    if (decision == CaptureTickDecision::skipBusy) {
        ++m_statistics.skipBusy;
        co_return;
    }
    ++m_statistics.captures;
    if (decision == CaptureTickDecision::skipInterval) {
        ++m_statistics.skipInterval;
        co_return;
    }
    if (decision == CaptureTickDecision::skipInFlight) {
        ++m_statistics.skipInFlight;
        co_return;
    }
    m_captureBusy = true;
    co_await _captureFrame();
    m_captureBusy = false;
}

QCoro::Task<void> HostedSession::_captureFrame()
{
    const auto self = shared_from_this();
    bool restart = !m_captureWorker; // without a worker the step only tries to start one
    if (!restart) {
        try {
            const std::optional<EncodedFrame> frame = co_await m_captureWorker->captureAndEncode(m_selectedDisplay);
            if (frame && isKeyframeAccessUnit(frame->accessUnit))
                m_keyframeOwed = false;
            if (frame && m_running) {
                const qint64 captureTime = m_options.clock->nowMicros();
                const QByteArray payload = encodeVideoFrame(
                    VideoFrameHeader{captureTime, quint32(frame->width), quint32(frame->height)}, frame->accessUnit);
                const bool keyframe = isKeyframeAccessUnit(frame->accessUnit);
                // Sends stay one at a time and in order: the previous frame's datagrams are out
                // before this frame's start.
                const std::shared_ptr<DirectSend> previous = m_directSend;
                if (previous && !previous->done)
                    co_await previous->finished.wait();
                const auto link = m_directMedia;
                if (link && link->isReady() && m_running && m_smoothVideo) {
                    // Smooth video: the link paces the datagrams out while the next frame is
                    // captured and encoded, so a large frame does not hold up the frame rate.
                    auto send = std::make_shared<DirectSend>();
                    m_directSend = send;
                    _sendDirectThenRelay(link, send, captureTime, payload, keyframe);
                } else if (m_running) {
                    bool sentDirect = false;
                    if (link && link->isReady()) {
                        const qint64 frameNumber = co_await link->sendVideo(payload, keyframe);
                        sentDirect = frameNumber >= 0;
                    }
                    if (sentDirect)
                        ++m_statistics.udpFrames;
                    else
                        co_await _sendOnRelay(captureTime, payload);
                }
            }
        } catch (const std::exception &) {
            // A capture that failed in any way (time-out, the worker's error text, the link)
            // costs one worker restart.
            restart = true;
        }
    }
    if (restart)
        co_await _restartCaptureWorker();
}

QCoro::Task<void> HostedSession::_sendOnRelay(qint64 captureTime, QByteArray payload)
{
    const auto self = shared_from_this();
    ++m_statistics.tcpFrames;
    ++m_framesInFlight;
    m_quality.frameSent(captureTime);
    const bool smooth = m_smoothVideo;
    if (smooth)
        m_pacing.frameSent(captureTime, payload.size());
    bool sent = true;
    try {
        const SendCompletion frameSent = m_channel->send(PacketType::videoFrame, payload);
        co_await frameSent.wait();
    } catch (const std::exception &) {
        sent = false;
    }
    if (!sent) {
        // The frame never left: it is neither in flight nor waiting for its acknowledgement. The
        // next tick goes on.
        m_framesInFlight = std::max(0, m_framesInFlight - 1);
        m_quality.frameSendFailed();
        if (smooth)
            m_pacing.frameSendFailed();
    }
}

QCoro::Task<void> HostedSession::_sendDirectThenRelay(std::shared_ptr<DirectMediaLink> link,
                                                      std::shared_ptr<DirectSend> send, qint64 captureTime,
                                                      QByteArray payload, bool keyframe)
{
    const auto self = shared_from_this();
    qint64 frameNumber = -1;
    try {
        frameNumber = co_await link->sendVideo(payload, keyframe);
    } catch (const std::exception &) {
    }
    if (frameNumber >= 0)
        ++m_statistics.udpFrames;
    else if (m_running)
        co_await _sendOnRelay(captureTime, payload); // the link failed under it: as a synchronous send would
    send->done = true;
    send->finished.wake();
}

// A screen unchanged this long counts as still: the session waits for the core to report the
// next change where it can, and smooth video looks at it less often where it cannot. Shorter
// stops would come and go while typing; each stop and start costs a few system calls.
constexpr qint64 kStillScreenAfterMicros = 1'000'000;

bool HostedSession::_waitForChangeIfStill(qint64 now)
{
    if (m_waitingForChange)
        return true;
    if (!m_running || !m_captureTimer || m_captureBusy || m_keyframeOwed || m_sharpenOwed || !m_unchangedSince ||
        now - *m_unchangedSince < kStillScreenAfterMicros)
        return false;
    // Asked anew before each wait: the core's connection may have been replaced since.
    const std::optional<int> descriptor = m_core.displayChangeDescriptor(std::uint32_t(m_selectedDisplay));
    if (!descriptor || *descriptor < 0)
        return false; // no descriptor (keep looking), or a change came in just now (the next step takes it)
    if (!m_changeNotifier || m_changeNotifier->socket() != *descriptor) {
        dropNotifier(m_changeNotifier);
        m_changeNotifier = std::make_unique<QSocketNotifier>(*descriptor, QSocketNotifier::Read);
        QObject::connect(m_changeNotifier.get(), &QSocketNotifier::activated, [weak = weak_from_this()] {
            if (const auto self = weak.lock())
                self->_lookAgain();
        });
    }
    m_captureTimer->stop();
    m_waitingForChange = true;
    m_changeNotifier->setEnabled(true);
    ++m_statistics.stillWaits;
    return true;
}

void HostedSession::_lookAgain()
{
    if (!m_waitingForChange)
        return;
    m_waitingForChange = false;
    if (m_changeNotifier)
        m_changeNotifier->setEnabled(false);
    if (!m_running || !m_captureTimer)
        return;
    // The step runs now rather than at the next tick: a change reported after a still second
    // goes out within the time of its own capture and encoding.
    if (m_smoothVideo) {
        _scheduleSmoothStep(0);
    } else {
        m_captureTimer->start();
        _captureAndSend();
    }
}

QCoro::Task<void> HostedSession::_smoothCaptureStep()
{
    const auto self = shared_from_this();
    const qint64 now = m_options.clock->nowMicros();
    bool capture = false;
    // A step that finds another one running plans a look again one fastest interval later; the
    // running step plans its successor too, and the later plan replaces the earlier.
    qint64 nextStepIn = SmoothVideoPacing::kFastestFrameInterval;
    if (!m_running || m_captureBusy) {
        ++m_statistics.skipBusy;
    } else {
        if (m_rateController && m_rateController->onSilence(now))
            _followRateController();
        const bool overRelay = !(m_directMedia && m_directMedia->isReady());
        if (!m_keyframeOwed && !_displayMayHaveChanged()) {
            // Looked at again at the deadline, or one fastest interval on once it has passed. A
            // screen still for a second is looked at half as often: each look costs a timer wake
            // and a read of the change tracker, and a still desktop must cost next to nothing; the
            // first change after the pause waits at most two intervals, typing never pauses that
            // long between characters.
            ++m_statistics.skipUnchanged;
            if (!m_unchangedSince || now < *m_unchangedSince)
                m_unchangedSince = now;
            const qint64 untilDeadline = m_pacing.untilDeadline(now);
            nextStepIn = untilDeadline > 0 ? untilDeadline : SmoothVideoPacing::kFastestFrameInterval;
            if (now - *m_unchangedSince >= kStillScreenAfterMicros)
                nextStepIn = std::max(nextStepIn, 2 * SmoothVideoPacing::kFastestFrameInterval);
            if (m_sharpenOwed && now - *m_unchangedSince >= kSharpenAfterMicros &&
                m_pacing.decide(now, overRelay) == SmoothPacingDecision::capture) {
                ++m_statistics.captures;
                ++m_statistics.sharpened;
                capture = true;
                m_sharpenOwed = false;
            }
            if (!capture && _waitForChangeIfStill(now))
                co_return;
        } else {
            m_unchangedSince.reset();
            m_sharpenOwed = true;
            switch (m_pacing.decide(now, overRelay)) {
            case SmoothPacingDecision::wait:
                ++m_statistics.captures;
                ++m_statistics.skipInterval;
                nextStepIn = m_pacing.untilDeadline(now);
                break;
            case SmoothPacingDecision::holdOn:
                // Each acknowledgement plans a step at once; this only covers a lost plan.
                ++m_statistics.captures;
                ++m_statistics.skipInFlight;
                break;
            case SmoothPacingDecision::capture:
                ++m_statistics.captures;
                capture = true;
                break;
            }
        }
    }
    if (capture) {
        m_captureBusy = true;
        co_await _captureFrame();
        m_captureBusy = false;
        nextStepIn = m_pacing.untilDeadline(m_options.clock->nowMicros());
    }
    _scheduleSmoothStep(nextStepIn);
}

void HostedSession::_scheduleSmoothStep(qint64 micros)
{
    // While waiting for a change nothing is held back (the wait begins only with nothing owed):
    // an acknowledgement arriving then has no step to plan.
    if (!m_running || !m_smoothVideo || !m_captureTimer || m_waitingForChange)
        return;
    m_captureTimer->start(int(std::clamp<qint64>((micros + 999) / 1000, 0, 1000)));
}

void HostedSession::_enterSmoothVideo()
{
    if (m_smoothVideo)
        return;
    m_smoothVideo = true;
    DiagnosticLog::log(QStringLiteral("host smooth video on"));
    if (m_directMedia)
        m_directMedia->setBurstAllowance(kSmoothBurstFragments);
    if (m_captureTimer)
        m_captureTimer->setSingleShot(true);
    m_encoderQuality = kSmoothVideoQuality;
    if (m_captureWorker)
        ignoringFailure(m_captureWorker->setQuality(m_encoderQuality));
    _updateRateController();
    _applyEncoderBitrate();
    _scheduleSmoothStep(0);
}

qint64 HostedSession::_rateCeiling() const
{
    return m_directMedia && m_directMedia->isRelayed()
               ? std::min(VideoRateController::relayedCeiling(m_options.udpRelayBytesPerSecond),
                          VideoRateController::kMaximumDirectBitrate)
               : VideoRateController::kMaximumDirectBitrate;
}

void HostedSession::_updateRateController()
{
    if (!m_smoothVideo || !m_directMedia) {
        m_rateController.reset();
        m_pacing.setFrameInterval(SmoothVideoPacing::kFastestFrameInterval);
        return;
    }
    if (m_rateController)
        return;
    m_rateController = std::make_unique<VideoRateController>(_rateCeiling(), m_options.clock->nowMicros());
    m_loggedRateBitrate = 0;
    _followRateController();
}

void HostedSession::_handleReceptionReport(const QByteArray &payload)
{
    // Reports matter only to the direct path (its parity and its controller); on the relay route
    // the window paces. They come on the session's authenticated channel.
    if (!m_smoothVideo || !m_directMedia)
        return;
    const std::optional<VideoReceptionReport> report = decodeVideoReceptionReport(payload);
    if (!report)
        return;
    m_directMedia->takeReceptionReport(*report);
    if (!m_rateController)
        return;
    // The link may have moved onto the server's relay since it was attached.
    m_rateController->setMaximumBitrate(_rateCeiling());
    m_rateController->onReport(*report, m_options.clock->nowMicros());
    _followRateController();
}

void HostedSession::_followRateController()
{
    if (!m_rateController)
        return;
    const VideoRateController &rate = *m_rateController;
    m_pacing.setFrameInterval(rate.frameInterval());
    _applyEncoderBitrate();
    const std::int64_t target = rate.targetBitrate();
    const bool moved = m_loggedRateBitrate == 0 ||
                       std::abs(double(target - m_loggedRateBitrate)) > 0.2 * double(m_loggedRateBitrate);
    if (!moved && rate.framesPerSecond() == m_loggedFramesPerSecond)
        return;
    m_loggedRateBitrate = target;
    m_loggedFramesPerSecond = rate.framesPerSecond();
    DiagnosticLog::log(QStringLiteral("host rate target=%1 fps=%2 encoder=%3 max=%4 reason=%5")
                           .arg(target)
                           .arg(rate.framesPerSecond())
                           .arg(rate.encoderBitrate())
                           .arg(rate.maximumBitrate())
                           .arg(rate.lastReason()));
}

std::int64_t HostedSession::_wantedEncoderBitrate() const
{
    return m_rateController ? m_rateController->encoderBitrate() : m_quality.currentProfile().bitrate;
}

QCoro::Task<void> HostedSession::_restartCaptureWorker()
{
    const auto self = shared_from_this();
    if (m_running && m_core.displayCount() == 0) {
        // The desktop is gone (its compositor ended the remote-desktop session, or the display
        // server went away), or it never let this process in (a Wayland desktop's user declined
        // the portal's question): a new worker would find nothing to show, so the session ends
        // as if told to, and the viewer hears of it and why.
        const bool refused = m_core.desktopAccess() == NativeDesktopCore::DesktopAccess::refused;
        DiagnosticLog::log(refused ? QStringLiteral("host desktop refused") : QStringLiteral("host desktop gone"));
        co_await stop(true, refused ? SessionEndReason::desktopRefused : SessionEndReason::none);
        co_return;
    }
    // The failed step may have read the screen without sending it: the next picture goes out
    // whether or not the screen changes again (a new worker starts with a keyframe anyway).
    m_keyframeOwed = true;
    if (m_captureWorker) {
        m_captureWorker->close();
        m_captureWorker.reset();
    }
    if (!m_running)
        co_return;
    std::unique_ptr<ScreenCaptureWorker> worker;
    try {
        worker = co_await startWorkerWithin(m_options.workerCore, kWorkerRestartLimit);
    } catch (const std::exception &) {
        // Without a worker; the next tick that may capture tries again.
    }
    if (!worker)
        co_return;
    if (m_running && !m_captureWorker) {
        m_captureWorker = std::move(worker);
        _bringWorkerInStep();
    } else {
        worker->close();
    }
}

void HostedSession::_bringWorkerInStep()
{
    // A new worker starts at the default bit rate and without a constant quality.
    if (m_encoderBitrate != kInitialEncoderBitrate)
        ignoringFailure(m_captureWorker->setBitrate(m_encoderBitrate));
    if (m_encoderQuality != 0)
        ignoringFailure(m_captureWorker->setQuality(m_encoderQuality));
}

void HostedSession::_applyEncoderBitrate()
{
    const std::int64_t bitrate = _wantedEncoderBitrate();
    if (bitrate == m_encoderBitrate)
        return;
    m_encoderBitrate = bitrate;
    if (m_captureWorker)
        ignoringFailure(m_captureWorker->setBitrate(bitrate));
}

void HostedSession::_requestKeyframeSoon()
{
    m_keyframeOwed = true;
    if (m_captureWorker)
        ignoringFailure(m_captureWorker->requestKeyframe());
    _lookAgain();
}

QCoro::Task<void> HostedSession::_requestKeyframeAndWait()
{
    m_keyframeOwed = true;
    if (!m_captureWorker) {
        _lookAgain();
        co_return;
    }
    QCoro::Task<void> keyframe = m_captureWorker->requestKeyframe();
    co_await ignoringFailure(std::move(keyframe));
    _lookAgain(); // after the worker took the request, so that the step captures a keyframe
}

bool HostedSession::_displayMayHaveChanged()
{
    const std::optional<QRect> changed = m_core.displayChangedArea(std::uint32_t(m_selectedDisplay));
    return !changed || !changed->isEmpty();
}

// ---- Direct media --------------------------------------------------------------------------

QCoro::Task<void> HostedSession::attachDirectMedia(std::shared_ptr<DirectMediaLink> link)
{
    const auto self = shared_from_this();
    if (!link)
        co_return;
    if (m_stopped) {
        link->close(); // the session is over: nobody would ever send on it
        co_return;
    }
    if (const auto previous = std::exchange(m_directMedia, nullptr))
        previous->close();
    m_directMedia = link;
    link->setRepair(m_viewerTookBlockCode ? MediaRepair::blockCode : MediaRepair::singleParity);
    if (m_smoothVideo)
        link->setBurstAllowance(kSmoothBurstFragments);
    m_quality.forceProfile();
    m_framesInFlight = 0;
    _updateSoundProtection();
    // A new link starts its own estimate.
    m_rateController.reset();
    _updateRateController();
    _applyEncoderBitrate();
    DiagnosticLog::log(QStringLiteral("host direct attached relay=%1")
                           .arg(link->isRelayed() ? QStringLiteral("true") : QStringLiteral("false")));
    co_await _requestKeyframeAndWait();
    if (m_directMedia != link)
        co_return; // replaced or disabled while waiting
    dropTimer(m_keyframeTimer);
    m_keyframeTimer = _startTimer(m_options.directKeyframeInterval,
                                  [weakLink = std::weak_ptr<DirectMediaLink>(link)](HostedSession &session) {
                                      const auto attached = weakLink.lock();
                                      if (session.m_running && attached && session.m_directMedia == attached)
                                          session._requestKeyframeSoon();
                                  });
}

QCoro::Task<void> HostedSession::_disableDirectMedia()
{
    const auto link = std::exchange(m_directMedia, nullptr);
    dropTimer(m_keyframeTimer);
    m_quality.clearForcedProfile();
    _updateSoundProtection();
    _updateRateController();
    _applyEncoderBitrate();
    DiagnosticLog::log(
        QStringLiteral("host direct disabled udp=%1 tcp=%2").arg(m_statistics.udpFrames).arg(m_statistics.tcpFrames));
    if (link)
        link->close();
    co_await _requestKeyframeAndWait();
}

} // namespace ostrel
