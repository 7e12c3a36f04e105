#include "viewer/remote_session_page_state.h"

#include "base/async.h"
#include "base/errors.h"
#include "core/device_preview_store.h"
#include "core/diagnostic_log.h"
#include "core/video_decoder.h"
#include "network/direct_media_link.h"
#include "network/secure_channel.h"
#include "network/session_capabilities.h"
#include "network/session_packets.h"
#include "network/sound_packets.h"

#include <QClipboard>
#include <QDateTime>
#include <QGuiApplication>

#include <cstring>

namespace ostrel {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// How long a broken media lane waits for the control lane's last packets.
constexpr std::chrono::milliseconds kControlDrainLimit{1000};

const char kDesktopRefusedText[] = "El escritorio del equipo remoto no permitió compartir la pantalla.";

const char kApprovedButFailedText[] =
    "El equipo remoto aprobó la solicitud, pero no pudo iniciar la sesión. Verifica que OstrelDesk esté "
    "actualizado y abierto en ese equipo, y vuelve a intentar.";

// Waits for a task at most `limit`; its failure is dropped (best-effort closes and farewells).
QCoro::Task<void> awaitAtMost(QCoro::Task<void> task, std::chrono::milliseconds limit)
{
    struct Done {
        SingleWaiter waiter;
        bool finished = false;
    };
    auto done = std::make_shared<Done>();
    [](QCoro::Task<void> inner, std::shared_ptr<Done> d) -> QCoro::Task<void> {
        try {
            co_await std::move(inner);
        } catch (const std::exception &) {
            // The caller only bounds the wait; the outcome does not matter to it.
        }
        d->finished = true;
        d->waiter.wake();
    }(std::move(task), done);
    if (!done->finished)
        co_await done->waiter.wait(QDeadlineTimer(limit));
}

QCoro::Task<void> sendAtMost(std::shared_ptr<SecureChannel> channel, quint8 type, std::chrono::milliseconds limit)
{
    try {
        const SendCompletion sent = channel->send(type);
        co_await sent.wait(QDeadlineTimer(limit));
    } catch (const std::exception &) {
        // A farewell that cannot be delivered changes nothing on this side.
    }
}

QCoro::Task<void> sendAndWait(std::shared_ptr<SecureChannel> channel, quint8 type, QByteArray payload)
{
    const SendCompletion sent = channel->send(type, std::move(payload));
    co_await sent.wait();
}

QString twoDigits(qint64 value)
{
    return QStringLiteral("%1").arg(value, 2, 10, QLatin1Char('0'));
}

qint64 nowMicros()
{
    return QDateTime::currentMSecsSinceEpoch() * 1000;
}

// The capture time of a video-frame payload (µs, host clock); 0 for one without a frame.
qint64 captureMicrosOf(const QByteArray &payload)
{
    const std::optional<VideoFrameHeader> header = decodeVideoFrameHeader(payload);
    return header ? header->captureTimeMicros : 0;
}

} // namespace

std::shared_ptr<RemoteSessionPageState> RemoteSessionPageState::create(RemoteSessionInputs inputs,
                                                                       RemoteSessionOptions options)
{
    return std::shared_ptr<RemoteSessionPageState>(new RemoteSessionPageState(std::move(inputs), std::move(options)));
}

RemoteSessionPageState::RemoteSessionPageState(RemoteSessionInputs inputs, RemoteSessionOptions options)
    : m_inputs(std::move(inputs)), m_options(std::move(options)), m_status(QString::fromUtf8("Conectando canal cifrado…"))
{
    const auto now = Clock::now();
    m_soundMuted = m_options.soundMuted;
    m_lastPreviewSave = now;
    m_lastKeyframeRequest = now;
    // Input goes through the control channel. The sender holds the channel, not this state, so
    // a pointer send still in flight never reaches a disposed session.
    const std::shared_ptr<SecureChannel> controlChannel =
        hasDedicatedControl() ? m_inputs.controlChannel : m_inputs.relayChannel;
    m_input = RemoteInputForwarder::create([controlChannel](quint8 type, QByteArray payload) {
        return sendAndWait(controlChannel, type, std::move(payload));
    });
    ViewerFileHooks fileHooks;
    fileHooks.changed = [this] { changed(); };
    fileHooks.showMessage = [this](const QString &text) { showMessage(text); };
    fileHooks.sessionEnded = [this] { return m_disconnected; };
    m_files = ViewerFileTransfers::create(m_inputs.relayChannel, std::move(fileHooks), m_options.fileTimings);
    QObject::connect(&m_clipboardTimer, &QTimer::timeout, [this] { shareClipboard(true); });
    QObject::connect(&m_clockTimer, &QTimer::timeout, [this] { _updateClock(); });
    QObject::connect(&m_keepAliveTimer, &QTimer::timeout, [this] {
        if (m_disconnected)
            return;
        if (m_options.onKeepAliveAnswered) {
            // Bounded: a host that stops answering must not grow the record.
            if (m_keepAlivesSent.size() >= 64)
                m_keepAlivesSent.pop_front();
            m_keepAlivesSent.push_back(Clock::now());
        }
        control().send(PacketType::keepAlive);
    });
    QObject::connect(&m_directWatchdog, &QTimer::timeout, [this] { _watchdogTick(); });
    QObject::connect(&m_keyframeWaitTimer, &QTimer::timeout, [this] { _keyframeWaitTick(); });
    m_keyframeRetryTimer.setSingleShot(true);
    QObject::connect(&m_keyframeRetryTimer, &QTimer::timeout, [this] {
        if (m_awaitingKeyframe)
            _requestVideoKeyframe();
    });
    QObject::connect(&m_receptionReportTimer, &QTimer::timeout, [this] { _sendReceptionReport(); });
    QObject::connect(&m_silenceTimer, &QTimer::timeout, [this] {
        if (!m_disconnected && Clock::now() - m_lastHeardAt >= m_options.timings.silenceLimit)
            _endSilentSession();
    });
}

RemoteSessionPageState::~RemoteSessionPageState()
{
    dispose();
}

bool RemoteSessionPageState::hasDedicatedControl() const
{
    return m_inputs.controlChannel && m_inputs.controlChannel != m_inputs.relayChannel;
}

SecureChannel &RemoteSessionPageState::control() const
{
    return hasDedicatedControl() ? *m_inputs.controlChannel : *m_inputs.relayChannel;
}

void RemoteSessionPageState::changed()
{
    if (screenShown() && onChanged)
        onChanged();
}

void RemoteSessionPageState::showMessage(const QString &text)
{
    if (screenShown() && onMessage)
        onMessage(text);
}

void RemoteSessionPageState::start()
{
    if (m_started)
        return;
    m_started = true;
    DiagnosticLog::init();
    _start();
}

QCoro::Task<void> RemoteSessionPageState::_start()
{
    const auto self = shared_from_this();
    bool authenticated = false;
    std::optional<QString> failure;
    bool timedOut = false;
    try {
        const auto limit = m_options.timings.authenticationLimit;
        const RemotePacket hello = helloPacket();
        m_inputs.relayChannel->send(hello.type, hello.payload);
        if (hasDedicatedControl())
            m_inputs.controlChannel->send(hello.type, hello.payload);
        const RemotePacket reply = co_await m_inputs.relayChannel->receive(QDeadlineTimer(limit));
        if (!isHelloReply(reply))
            throw OstrelError(QString::fromUtf8("El equipo remoto rechazó la credencial."));
        if (hasDedicatedControl()) {
            const RemotePacket controlReply = co_await m_inputs.controlChannel->receive(QDeadlineTimer(limit));
            if (!isHelloReply(controlReply))
                throw OstrelError(QString::fromUtf8("El equipo remoto no pudo iniciar el canal de control."));
            _listenControlChannel();
        }
        authenticated = true;
        // Before the host's offer is read: the answer names sound only when there is an output.
        _openSoundOutput();
        _startSilenceWatch();
        _startClipboardSync();
        _startSessionClock();
        _startKeepAlive();
        auto decoder = co_await ScreenDecoderWorker::start(m_options.decoderCore);
        if (m_disposed || m_disconnected) {
            decoder->close();
            co_return;
        }
        m_decoder = std::move(decoder);
        if (hasDedicatedControl())
            _activateDirectMedia();

        // The relay receive loop: each dispatched packet is handled before the next is read, so
        // decoding paces the relay lane.
        while (!m_disconnected) {
            RemotePacket packet = co_await m_inputs.relayChannel->receive();
            if (m_disconnected)
                break;
            _heardFromHost();
            bool stop = false;
            co_await _dispatch(std::move(packet), stop);
            if (stop)
                break;
        }
    } catch (const std::exception &error) {
        failure = describeException(error);
        timedOut = dynamic_cast<const TimeoutError *>(&error) != nullptr;
    }
    if (!failure || m_disposed || m_disconnected)
        co_return;
    if (authenticated && hasDedicatedControl() && !m_controlLoopEnded) {
        // A host that ends the session sends the end-of-session packet on the control lane and
        // then closes both lanes: the media lane's end may be read first. Let the control loop
        // read what it has before this counts as an interruption.
        co_await m_controlLoopEnd.wait(QDeadlineTimer(kControlDrainLimit));
        if (m_disposed || m_disconnected)
            co_return;
    }
    if (!authenticated) {
        const QString text = timedOut ? QString::fromUtf8(kApprovedButFailedText)
                                      : QString::fromUtf8("No se pudo completar la autenticación remota: %1").arg(*failure);
        co_await disconnect(false);
        if (m_inputs.onConnectionFailure)
            m_inputs.onConnectionFailure(text);
    } else {
        m_status = QString::fromUtf8("Sesión finalizada");
        changed();
        showMessage(*failure);
        co_await disconnect(false);
        if (m_inputs.onTransportInterrupted)
            m_inputs.onTransportInterrupted(*failure);
    }
}

QCoro::Task<void> RemoteSessionPageState::_dispatch(RemotePacket packet, bool &stop)
{
    switch (packet.type) {
    case PacketType::videoFrame:
        if (packet.payload.size() > kVideoHeaderSize) {
            m_receptionMeter.frameArrived(captureMicrosOf(packet.payload), nowMicros(), false);
            co_await presentVideoPacket(std::move(packet), true);
        }
        break;
    case PacketType::displayCount:
        if (const auto count = decodeDisplayCount(packet.payload)) {
            m_displayCount = *count;
            m_selectedDisplay = std::clamp(m_selectedDisplay, 0, m_displayCount - 1);
            changed();
        }
        break;
    case PacketType::capabilities:
        // Answered once, whatever the screen shows: the host keeps its plain behaviour until then.
        if (!m_capabilitiesAnswered) {
            m_capabilitiesAnswered = true;
            CapabilitySet supported = m_options.capabilities;
            if (m_sound)
                supported.insert(SessionCapability::audio);
            if (const auto answer = capabilityAnswerFor(packet.payload, supported)) {
                m_inputs.relayChannel->send(answer->type, answer->payload);
                // The answer names only what the host offered, so naming it here is the agreement.
                if (CapabilitySet::fromPayload(answer->payload).contains(SessionCapability::smoothVideo))
                    _startReceptionReports();
                if (CapabilitySet::fromPayload(answer->payload).contains(SessionCapability::audio)) {
                    m_soundAgreed = true;
                    // The host sends from the agreement on; a remembered mute says so at once.
                    if (m_soundMuted) {
                        const RemotePacket off = soundSwitchPacket(false);
                        control().send(off.type, off.payload);
                    }
                    changed();
                }
            }
        }
        if (screenShown()) {
            m_remoteSupportsFiles = decodeCapabilities(packet.payload).receivesFiles;
            changed();
        }
        break;
    case PacketType::clipboardText:
        _receiveClipboard(packet.payload);
        break;
    case kSoundPacketType:
        _playSound(packet.payload);
        break;
    case PacketType::keepAliveReply:
        _keepAliveAnswered();
        break;
    case PacketType::endOfSession:
        co_await _endedByHost(std::move(packet.payload));
        stop = true;
        break;
    case PacketType::fileOffer:
    case PacketType::fileAccept:
    case PacketType::fileChunk:
    case PacketType::fileComplete:
    case PacketType::fileCancel:
    case PacketType::directoryResponse:
    case PacketType::fileOfferWithPath:
        co_await m_files->handlePacket(std::move(packet));
        break;
    default:
        break;
    }
}

QCoro::Task<void> RemoteSessionPageState::_endedByHost(QByteArray payload)
{
    const auto self = shared_from_this();
    const SessionEndReason reason = decodeSessionEnd(payload);
    co_await disconnect(false);
    // A host whose desktop refused can be asked again (a new host process asks the desktop
    // again): the failure screen says why and offers to retry; any other end closes the window.
    if (reason == SessionEndReason::desktopRefused && m_inputs.onConnectionFailure)
        m_inputs.onConnectionFailure(QString::fromUtf8(kDesktopRefusedText));
    else
        _requestWindowClose();
}

QCoro::Task<void> RemoteSessionPageState::_listenControlChannel()
{
    const auto self = shared_from_this();
    const std::shared_ptr<SecureChannel> channel = m_inputs.controlChannel;
    std::optional<QString> controlFailure;
    try {
        while (!m_disconnected) {
            const RemotePacket packet = co_await channel->receive();
            if (m_disconnected)
                break;
            _heardFromHost();
            if (packet.type == PacketType::endOfSession) {
                co_await _endedByHost(packet.payload);
                break;
            }
            if (packet.type == PacketType::keepAliveReply)
                _keepAliveAnswered();
            // Anything else is ignored.
        }
    } catch (const std::exception &error) {
        controlFailure = describeException(error);
    }
    m_controlLoopEnded = true;
    m_controlLoopEnd.wake();
    if (!controlFailure || m_disconnected || m_disposed)
        co_return;
    if (m_inputs.onTransportInterrupted)
        m_inputs.onTransportInterrupted(QStringLiteral("Canal de control: %1").arg(*controlFailure));
}

void RemoteSessionPageState::_startSilenceWatch()
{
    _heardFromHost();
    // Checked at least once a second, so the loss shows within a second of the limit.
    m_silenceTimer.start(std::min<std::chrono::milliseconds>(std::chrono::seconds(1),
                                                             m_options.timings.silenceLimit / 4));
}

// A relay that stops forwarding for good (the server frozen, a path that drops everything) never
// fails a receive: the picture would stay frozen with no end. Treated as the transport's loss.
QCoro::Task<void> RemoteSessionPageState::_endSilentSession()
{
    const auto self = shared_from_this();
    m_silenceTimer.stop();
    const QString reason = QStringLiteral("No packet from the remote device for %1 s")
                               .arg(std::chrono::duration_cast<std::chrono::seconds>(m_options.timings.silenceLimit).count());
    DiagnosticLog::log(QStringLiteral("viewer session silent, ended as interrupted"));
    m_status = QString::fromUtf8("Sesión finalizada");
    changed();
    showMessage(reason);
    co_await disconnect(false);
    if (!m_disposed && m_inputs.onTransportInterrupted)
        m_inputs.onTransportInterrupted(reason);
}

void RemoteSessionPageState::_startKeepAlive()
{
    m_keepAliveTimer.stop();
    m_keepAliveTimer.start(m_options.timings.keepAlive);
}

void RemoteSessionPageState::_keepAliveAnswered()
{
    if (m_keepAlivesSent.empty() || !m_options.onKeepAliveAnswered)
        return;
    const auto sent = m_keepAlivesSent.front();
    m_keepAlivesSent.pop_front();
    m_options.onKeepAliveAnswered(std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - sent).count());
}

void RemoteSessionPageState::_startSessionClock()
{
    m_clockStart = Clock::now();
    m_clockTimer.stop();
    m_keepAliveTimer.stop();
    _updateClock();
    m_clockTimer.start(1000);
}

void RemoteSessionPageState::_updateClock()
{
    if (!screenShown() || m_disconnected)
        return;
    const auto now = Clock::now();
    const qint64 seconds = std::chrono::duration_cast<std::chrono::seconds>(now - m_clockStart).count();
    m_status = QString::fromUtf8("Cifrado · %1:%2:%3")
                   .arg(twoDigits(seconds / 3600), twoDigits(seconds / 60 % 60), twoDigits(seconds % 60));
    // Once pictures come, what the user gets: the pictures shown over the last second and the
    // route, in the route badge's words.
    if (m_videoCounters.framesPresented > 0) {
        m_status += QString::fromUtf8(" · %1 fps · %2")
                        .arg(_picturesShownInLastSecond(now))
                        .arg(m_directRoute ? QStringLiteral("Directo") : QStringLiteral("VPS"));
    }
    changed();
}

void RemoteSessionPageState::_startClipboardSync()
{
    m_clipboardTimer.stop();
    m_clipboardTimer.start(m_options.timings.clipboardPoll);
    shareClipboard(true);
}

void RemoteSessionPageState::shareClipboard(bool silent)
{
    if (m_disconnected)
        return;
    const std::shared_ptr<SecureChannel> relay = m_inputs.relayChannel;
    const QString text = QGuiApplication::clipboard()->text();
    const std::optional<QByteArray> payload = encodeClipboardText(text);
    if (text.isEmpty() || (m_lastClipboardText && *m_lastClipboardText == text) || !payload) {
        if (!silent)
            showMessage(QString::fromUtf8("No hay texto nuevo en el portapapeles para enviar."));
        return;
    }
    m_lastClipboardText = text;
    [](std::shared_ptr<RemoteSessionPageState> self, std::shared_ptr<SecureChannel> channel, QByteArray bytes,
       bool quiet) -> QCoro::Task<void> {
        try {
            const SendCompletion sent = channel->send(PacketType::clipboardText, std::move(bytes));
            co_await sent.wait();
            if (!quiet)
                self->showMessage(QString::fromUtf8("Portapapeles enviado al equipo remoto."));
        } catch (const std::exception &) {
            if (!quiet)
                self->showMessage(QString::fromUtf8("No se pudo leer el portapapeles."));
        }
    }(shared_from_this(), relay, *payload, silent);
}

void RemoteSessionPageState::_receiveClipboard(const QByteArray &payload)
{
    const std::optional<QString> text = decodeClipboardText(payload);
    if (!text)
        return;
    m_lastClipboardText = *text;
    QGuiApplication::clipboard()->setText(*text);
    showMessage(QString::fromUtf8("Portapapeles recibido del equipo remoto."));
}

void RemoteSessionPageState::requestFileTransfer()
{
    if (m_disconnected)
        return;
    if (m_remoteSupportsFiles) {
        if (m_options.requestFileTransfer)
            m_options.requestFileTransfer();
        else if (onOpenFileManager)
            onOpenFileManager();
        return;
    }
    showMessage(QString::fromUtf8("El equipo remoto debe actualizarse a OstrelDesk 0.6.2 para recibir archivos."));
}

void RemoteSessionPageState::selectDisplay(int index)
{
    if (m_disconnected || index == m_selectedDisplay || index < 0 || index >= m_displayCount)
        return;
    m_selectedDisplay = index;
    changed();
    control().send(PacketType::selectDisplay, encodeSelectDisplay(quint8(index)));
}

void RemoteSessionPageState::setForeground(bool foreground)
{
    m_presenting = foreground;
    if (!foreground)
        m_input->releaseRemoteInput();
}

void RemoteSessionPageState::handleFocusChange(bool focused)
{
    if (!focused)
        m_input->releaseRemoteInput();
}

QCoro::Task<void> RemoteSessionPageState::disconnect(bool notifyRemote)
{
    if (m_disconnected)
        co_return;
    const auto self = shared_from_this();
    m_clockTimer.stop();
    m_receptionReportTimer.stop();
    m_silenceTimer.stop();
    m_input->releaseRemoteInput();
    m_input->stop();
    m_disconnected = true;
    const std::shared_ptr<SecureChannel> controlChannel =
        hasDedicatedControl() ? m_inputs.controlChannel : m_inputs.relayChannel;
    if (notifyRemote)
        co_await sendAtMost(controlChannel, PacketType::endOfSession, 350ms);
    QCoro::Task<void> relayClosing = m_inputs.relayChannel->close();
    co_await awaitAtMost(std::move(relayClosing), 700ms);
    if (hasDedicatedControl()) {
        QCoro::Task<void> controlClosing = m_inputs.controlChannel->close();
        co_await awaitAtMost(std::move(controlClosing), 700ms);
    }
}

QCoro::Task<void> RemoteSessionPageState::finishSession()
{
    if (m_disconnected)
        co_return;
    const auto self = shared_from_this();
    m_status = QString::fromUtf8("Finalizando sesión…");
    changed();
    co_await disconnect(true);
    _requestWindowClose();
}

void RemoteSessionPageState::_requestWindowClose()
{
    if (m_inputs.onRequestClose)
        m_inputs.onRequestClose();
}

void RemoteSessionPageState::dispose()
{
    if (m_disposed)
        return;
    if (!m_disconnected)
        m_input->releaseForDisposal();
    m_disconnected = true;
    m_disposed = true;
    m_input->stop();
    m_clipboardTimer.stop();
    m_clockTimer.stop();
    m_keepAliveTimer.stop();
    m_directWatchdog.stop();
    m_keyframeWaitTimer.stop();
    m_keyframeRetryTimer.stop();
    m_receptionReportTimer.stop();
    m_silenceTimer.stop();
    m_directQueue.clear();
    if (m_decoder)
        m_decoder->close();
    m_sound.reset(); // the output stops with the screen
    m_picture = QImage();
    m_files->dispose();
    onChanged = nullptr;
    onMessage = nullptr;
    onOpenFileManager = nullptr;
    // Closes run on their own; nobody waits for them.
    if (m_inputs.relayChannel)
        m_inputs.relayChannel->close();
    if (hasDedicatedControl())
        m_inputs.controlChannel->close();
    if (m_directLink)
        std::exchange(m_directLink, nullptr)->close();
}

// ---- Video ------------------------------------------------------------------------------------

QRectF RemoteSessionPageState::pictureRect() const
{
    return RemoteInputForwarder::imageRect(QSizeF(m_area), m_frameWidth, m_frameHeight);
}

void RemoteSessionPageState::setArea(QSize area)
{
    if (area == m_area)
        return;
    m_area = area;
    _rescalePicture();
}

QCoro::Task<void> RemoteSessionPageState::presentVideoPacket(RemotePacket packet, bool fromRelay)
{
    return _presentVideoPacket(std::move(packet), fromRelay, true);
}

QCoro::Task<void> RemoteSessionPageState::_presentVideoPacket(RemotePacket packet, bool fromRelay, bool present)
{
    if (m_disposed)
        co_return;
    const auto self = shared_from_this();
    std::optional<VideoFramePayload> frame = decodeVideoFrame(packet.payload);
    if (!frame)
        co_return;
    packet.payload = QByteArray(); // the access unit below is the only reference left
    co_await _decodeAndPresent(std::move(frame->accessUnit), int(frame->header.width), int(frame->header.height),
                               m_presenting && present, frame->header.captureTimeMicros);
    if (fromRelay && !m_inputs.relayChannel->isClosed())
        m_inputs.relayChannel->send(PacketType::frameAcknowledgement);
}

QCoro::Task<void> RemoteSessionPageState::_decodeAndPresent(QByteArray accessUnit, int width, int height,
                                                            bool present, qint64 captureMicros)
{
    if (!m_decoder)
        co_return;
    try {
        const auto started = Clock::now();
        ++m_videoCounters.framesDecoded;
        if (!present || !screenShown()) {
            // Decoded all the same, so that the decoder's reference pictures stay whole. The
            // worker converts every picture it decodes; asked for a 1 x 1 one it only averages
            // the planes, far less than a full conversion, and keeps its picture pool for the
            // pictures that are shown.
            co_await m_decoder->decodeToPicture(std::move(accessUnit), width, height, QSize(1, 1));
            co_return;
        }
        // The worker converts and scales in one pass into the picture that is drawn as it is, at
        // the size the picture rectangle has for a frame of this size. A frame that is due for a
        // preview comes at its own size instead, so that the preview shows the remote screen as
        // it is; that one picture is scaled here (once every preview interval).
        const bool previewDue = started - m_lastPreviewSave >= m_options.timings.previewInterval;
        const QSize target = RemoteInputForwarder::imageRect(QSizeF(m_area), width, height)
                                 .size()
                                 .toSize()
                                 .expandedTo(QSize(1, 1));
        // Chosen before the co_await: GCC 12 mis-evaluates a conditional inside a co_await's operand.
        const QSize size = m_area.isEmpty() || previewDue ? QSize(width, height) : target;
        std::optional<DecodedPicture> decoded =
            co_await m_decoder->decodeToPicture(std::move(accessUnit), width, height, size);
        if (!decoded || !screenShown())
            co_return;
        if (previewDue) {
            m_lastPreviewSave = Clock::now();
            // The store gets its own copy of R, G, B, A bytes; the worker reuses its picture once
            // this one is let go.
            const QImage full = decoded->picture.format() == QImage::Format_RGBX8888
                                    ? decoded->picture
                                    : decoded->picture.convertToFormat(QImage::Format_RGBX8888);
            QByteArray copy(qsizetype(full.width()) * full.height() * 4, Qt::Uninitialized);
            for (int y = 0; y < full.height(); ++y)
                std::memcpy(copy.data() + qsizetype(y) * full.width() * 4, full.constScanLine(y),
                            std::size_t(full.width()) * 4);
            DevicePreviewStore::saveRgba(m_inputs.remoteId, std::move(copy), full.width(), full.height());
        }
        _presentPicture(std::move(*decoded));
        _notePresented();
        if (m_options.onPresented) {
            const auto spent = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - started);
            m_options.onPresented(captureMicros, spent.count());
        }
    } catch (const std::exception &) {
        // A slow or failed decode skips this frame; the next one (or the next keyframe) goes on.
        ++m_decodeFailures;
    }
}

qsizetype RemoteSessionPageState::_picturesShownInLastSecond(Clock::time_point now)
{
    while (!m_recentPresentations.empty() && now - m_recentPresentations.front() > 1s)
        m_recentPresentations.pop_front();
    return m_recentPresentations.size();
}

void RemoteSessionPageState::_notePresented()
{
    const auto now = Clock::now();
    const bool first = m_videoCounters.framesPresented == 0;
    ++m_videoCounters.framesPresented;
    m_receptionMeter.framePresented();
    m_recentPresentations.push_back(now);
    _picturesShownInLastSecond(now); // keeps the record to one second
    if (first)
        _updateClock(); // the frame rate and the route show from the first picture on
}

void RemoteSessionPageState::_startReceptionReports()
{
    m_smoothVideo = true;
    // Counting starts now: what came before the agreement is not reported.
    const std::shared_ptr<DirectMediaLink> link = m_directLink;
    m_receptionMeter.takeReport(Clock::now(), link, link ? link->counters() : DirectMediaLink::Counters{});
    m_receptionReportTimer.start(m_options.timings.receptionReport);
}

void RemoteSessionPageState::_sendReceptionReport()
{
    if (m_disconnected || m_inputs.relayChannel->isClosed()) {
        m_receptionReportTimer.stop();
        return;
    }
    const std::shared_ptr<DirectMediaLink> link = m_directLink;
    const VideoReceptionReport report =
        m_receptionMeter.takeReport(Clock::now(), link, link ? link->counters() : DirectMediaLink::Counters{});
    const RemotePacket packet = videoReceptionReportPacket(report);
    m_inputs.relayChannel->send(packet.type, packet.payload);
}

void RemoteSessionPageState::_presentPicture(DecodedPicture decoded)
{
    m_frameWidth = decoded.width;
    m_frameHeight = decoded.height;
    m_picture = std::move(decoded.picture);
    // The window may have changed size while the frame was decoded.
    _rescalePicture();
    changed();
}

void RemoteSessionPageState::_rescalePicture()
{
    if (m_picture.isNull())
        return;
    const QSize target = pictureRect().size().toSize().expandedTo(QSize(1, 1));
    if (target == m_picture.size())
        return;
    // Until the next frame arrives the last picture is rescaled from itself (a resize only).
    m_picture = m_picture.scaled(target, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    changed();
}

QCoro::Task<void> RemoteSessionPageState::_activateDirectMedia()
{
    if (!m_inputs.connectDirectMedia || m_disconnected)
        co_return;
    const auto self = shared_from_this();
    std::shared_ptr<DirectMediaLink> link;
    try {
        link = co_await m_inputs.connectDirectMedia();
    } catch (const std::exception &) {
        // No direct path: video stays on the relay lane, nothing is shown.
        co_return;
    }
    if (m_disconnected) {
        if (link)
            link->close();
        co_return;
    }
    if (!link) {
        // The host's end of the path may have come up while ours did not: it would then send
        // video where nothing arrives. Telling it to leave the direct path keeps video on the
        // relay lane.
        // Chosen before the co_await: GCC 12 mis-evaluates a conditional inside a co_await's operand.
        const std::shared_ptr<SecureChannel> control =
            hasDedicatedControl() ? m_inputs.controlChannel : m_inputs.relayChannel;
        co_await sendAtMost(control, PacketType::leaveDirectMedia, 800ms);
        co_return;
    }
    _installDirectLink(std::move(link));
}

// Not a coroutine: the handlers' captures must not live in a coroutine frame (GCC 12 destroys
// such captures twice).
void RemoteSessionPageState::_installDirectLink(std::shared_ptr<DirectMediaLink> link)
{
    const std::weak_ptr<RemoteSessionPageState> weak = weak_from_this();
    link->setPacketHandler([weak](const RemotePacket &packet) {
        if (const auto state = weak.lock())
            state->handleDirectMediaPacket(packet);
    });
    m_directLink = link;
    _setMediaRoute(true);
    DiagnosticLog::log(QStringLiteral("viewer direct activated relay=%1").arg(link->isRelayed() ? "true" : "false"));
    const std::weak_ptr<DirectMediaLink> weakLink = link;
    link->setLossHandler([weak, weakLink] {
        const auto state = weak.lock();
        const auto reported = weakLink.lock();
        if (state && reported)
            state->handleDirectMediaLoss(reported);
    });
    m_directWatchdog.start(m_options.timings.directWatchdog);
    m_keyframeWaitTimer.start(m_options.timings.keyframeWaitTick);
}

void RemoteSessionPageState::_watchdogTick()
{
    if (m_disconnected || !m_directLink)
        return;
    const auto last = m_directLink->lastDatagramTime();
    if (last && Clock::now() - *last < m_options.timings.directSilenceLimit)
        return;
    fallbackToRelay(m_directLink, QStringLiteral("watchdog"));
}

void RemoteSessionPageState::_keyframeWaitTick()
{
    if (m_disconnected || !m_directLink)
        return;
    const auto now = Clock::now();
    if (m_awaitingKeyframe && m_keyframeWaitStart && now - *m_keyframeWaitStart > m_options.timings.keyframeWaitLimit) {
        fallbackToRelay(m_directLink, QStringLiteral("keyframe-wait"));
        return;
    }
    if (m_awaitingKeyframe && now - m_lastKeyframeRequest >= 500ms)
        _requestVideoKeyframe();
}

void RemoteSessionPageState::_requestVideoKeyframe()
{
    if (m_disconnected)
        return;
    const auto now = Clock::now();
    const auto sinceLast = now - m_lastKeyframeRequest;
    if (sinceLast < kKeyframeRequestSpacing && !m_keyframeRequestAnswered) {
        // The keyframe asked for last may still be on its way. Were this request simply dropped,
        // a loss right after that keyframe came would wait for the next wait tick, up to a second
        // of frozen picture; it goes when the spacing ends unless a keyframe comes first.
        if (!m_keyframeRetryTimer.isActive())
            m_keyframeRetryTimer.start(
                std::chrono::ceil<std::chrono::milliseconds>(kKeyframeRequestSpacing - sinceLast));
        return;
    }
    m_keyframeRetryTimer.stop();
    m_lastKeyframeRequest = now;
    m_keyframeRequestAnswered = false;
    control().send(PacketType::keyframeRequest);
    if (m_options.onKeyframeRequested)
        m_options.onKeyframeRequested();
}

void RemoteSessionPageState::handleDirectMediaLoss(const std::shared_ptr<DirectMediaLink> &link)
{
    if (link != m_directLink || !link)
        return;
    const auto now = Clock::now();
    if (!m_lastLossAt || now - *m_lastLossAt >= 700ms) {
        m_lastLossAt = now;
        _requestVideoKeyframe();
        m_awaitingKeyframe = true;
        if (!m_keyframeWaitStart)
            m_keyframeWaitStart = now;
    } else {
        m_lastLossAt = now;
    }
}

void RemoteSessionPageState::handleDirectMediaPacket(const RemotePacket &packet)
{
    if (m_disconnected)
        return;
    _heardFromHost();
    if (packet.type == kSoundPacketType) {
        _playSound(packet.payload);
        return;
    }
    if (packet.type != PacketType::videoFrame)
        return;
    m_receptionMeter.frameArrived(captureMicrosOf(packet.payload), nowMicros(), true);
    // Only looked for while a request is open or a keyframe awaited (a scan of the unit).
    std::optional<bool> keyframe;
    if (!m_keyframeRequestAnswered || m_awaitingKeyframe)
        keyframe = isKeyframeVideoPayload(packet.payload);
    if (keyframe.value_or(false) && !m_keyframeRequestAnswered) {
        m_keyframeRequestAnswered = true;
        m_keyframeRetryTimer.stop();
    }
    if (m_awaitingKeyframe) {
        if (!*keyframe)
            return;
        m_awaitingKeyframe = false;
        m_keyframeWaitStart.reset();
        m_lastLossAt.reset();
    }
    // Every waiting frame is decoded, so that references stay whole; only the newest is shown.
    // A queue that still grows past its bound means decoding cannot catch up: skipping frames
    // would break the reference chain, so drop them all and start again at a keyframe.
    m_directQueue.push_back(packet);
    const bool tooMany = m_directQueue.size() > std::size_t(kDirectQueueFrames);
    const bool tooLong = saturatedDifference(captureMicrosOf(m_directQueue.back().payload),
                                             captureMicrosOf(m_directQueue.front().payload)) >
                         std::chrono::microseconds(kDirectQueueSpan).count();
    if (tooMany || tooLong) {
        ++m_videoCounters.directQueueOverflows;
        m_directQueue.clear();
        if (!keyframe)
            keyframe = isKeyframeVideoPayload(packet.payload);
        if (*keyframe) {
            m_directQueue.push_back(packet); // a fresh start by itself
        } else {
            m_awaitingKeyframe = true;
            if (!m_keyframeWaitStart)
                m_keyframeWaitStart = Clock::now();
            _requestVideoKeyframe();
        }
    }
    m_videoCounters.directQueuePeak = std::max(m_videoCounters.directQueuePeak, int(m_directQueue.size()));
    if (!m_directDraining && !m_directQueue.empty()) {
        m_directDraining = true;
        _drainDirectVideo();
    }
}

QCoro::Task<void> RemoteSessionPageState::_drainDirectVideo()
{
    const auto self = shared_from_this();
    try {
        while (!m_disconnected && !m_directQueue.empty()) {
            RemotePacket packet = std::move(m_directQueue.front());
            m_directQueue.pop_front();
            if (m_awaitingKeyframe) {
                if (!isKeyframeVideoPayload(packet.payload))
                    continue;
                m_awaitingKeyframe = false;
                m_keyframeWaitStart.reset();
                m_lastLossAt.reset();
            }
            // A frame that a newer one already follows is decoded but not shown.
            const bool newest = m_directQueue.empty();
            if (!newest)
                ++m_videoCounters.framesPassedOver;
            co_await _presentVideoPacket(std::move(packet), false, newest);
        }
    } catch (const std::exception &) {
        // presentVideoPacket counts its own failures; nothing else here can fail.
    }
    m_directDraining = false;
}

QCoro::Task<void> RemoteSessionPageState::fallbackToRelay(std::shared_ptr<DirectMediaLink> link, QString reason)
{
    if (!link || link != m_directLink)
        co_return;
    const auto self = shared_from_this();
    const DirectMediaLink::Counters counters = link->counters();
    DiagnosticLog::log(QStringLiteral("viewer fallback reason=%1 relay=%2 frags=%3 frames=%4 decryptFail=%5 "
                                      "drops=%6 decodeFail=%7")
                           .arg(reason, link->isRelayed() ? QStringLiteral("true") : QStringLiteral("false"))
                           .arg(counters.fragmentsAccepted)
                           .arg(counters.framesCompleted)
                           .arg(counters.decryptionFailures)
                           .arg(counters.framesDropped)
                           .arg(m_decodeFailures));
    m_directLink.reset();
    _setMediaRoute(false);
    m_directWatchdog.stop();
    m_keyframeWaitTimer.stop();
    m_awaitingKeyframe = false;
    m_keyframeWaitStart.reset();
    m_lastLossAt.reset();
    m_directQueue.clear();
    link->close();
    if (m_disconnected)
        co_return;
    std::shared_ptr<SecureChannel> channel = hasDedicatedControl() ? m_inputs.controlChannel : m_inputs.relayChannel;
    co_await sendAtMost(channel, PacketType::leaveDirectMedia, 800ms);
}

void RemoteSessionPageState::_setMediaRoute(bool direct)
{
    if (!screenShown() || m_disconnected || direct == m_directRoute)
        return;
    m_directRoute = direct;
    _updateClock(); // the status line names the route too
    changed();
}

// ---- Sound ---------------------------------------------------------------------------------

void RemoteSessionPageState::_openSoundOutput()
{
    if (m_sound)
        return;
    try {
        m_sound = m_options.soundOutput ? m_options.soundOutput() : createSoundPlayback();
    } catch (const std::exception &error) {
        DiagnosticLog::log(QStringLiteral("viewer sound unavailable: %1").arg(QString::fromUtf8(error.what())));
    }
}

void RemoteSessionPageState::_playSound(const QByteArray &payload)
{
    // A host that sends sound nobody agreed on, or sends it while muted, is not played.
    if (!m_soundAgreed || !m_sound || m_soundMuted || m_disconnected)
        return;
    const std::optional<SoundPacketView> sound = decodeSoundPacket(payload);
    if (!sound)
        return;
    m_sound->push(sound->captureTimeMicros, sound->opus);
    ++m_soundPacketsPlayed;
}

void RemoteSessionPageState::setSoundMuted(bool muted)
{
    if (m_soundMuted == muted)
        return;
    m_soundMuted = muted;
    if (muted && m_sound)
        m_sound->clear();
    if (m_soundAgreed && !m_disconnected) {
        const RemotePacket packet = soundSwitchPacket(!muted);
        control().send(packet.type, packet.payload);
    }
    changed();
}

SoundReceiverCounters RemoteSessionPageState::soundCounters() const
{
    return m_sound ? m_sound->counters() : SoundReceiverCounters{};
}

} // namespace ostrel
