#pragma once
// The host side of one remote-control session: greeting, video, input, clipboard, direct media.

#include "base/async.h"
#include "core/screen_capture_worker.h"
#include "network/remote_packet.h"
#include "network/secure_channel.h"
#include "network/session_packets.h"
#include "host/adaptive_video_quality.h"
#include "host/session_clock.h"
#include "host/smooth_video_pacing.h"
#include "host/video_rate_controller.h"
#include "sound/sound_capture.h"
#include "transfer/incoming_file_transfer.h"
#include "transfer/outgoing_file_transfer.h"

#include <QCoroTask>
#include <QMetaObject>
#include <QString>

#include <chrono>
#include <deque>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>

class QSocketNotifier;
class QTimer;

namespace ostrel {

class DirectMediaLink;
class NativeDesktopCore;
class SecureChannel;

// Statistics of the capture tick; never reset.
struct HostVideoStatistics {
    quint64 captures = 0;     // ticks that got past the busy check
    quint64 udpFrames = 0;    // frames the direct media link took
    quint64 tcpFrames = 0;    // frames sent on the relay's main channel
    quint64 skipBusy = 0;     // ticks while not running or while the previous step ran
    quint64 skipInFlight = 0; // ticks held back by unacknowledged relay frames
    quint64 skipInterval = 0; // ticks too early for the profile's frame rate (or the deadline)
    // Ticks that found the screen unchanged and no keyframe owed: neither captures nor skips of
    // the pacing, so the statistics line leaves them out.
    quint64 skipUnchanged = 0;
    // Captures of a screen that stood still after a change (smooth video), among `captures`;
    // the statistics line leaves them out as well.
    quint64 sharpened = 0;
    // Times the capture timer stopped because the screen had stood still and the core could
    // report its next change (left out of the statistics line).
    quint64 stillWaits = 0;
};

// What a hosted session may be given besides its channels; the defaults are the product's.
struct HostedSessionOptions {
    const SessionClock *clock = &SessionClock::system();
    // Gives each capture worker its core binding (on the worker thread); the library beside the
    // executable when empty.
    ScreenCaptureWorker::CoreLoader workerCore;
    std::chrono::milliseconds captureInterval{33};
    std::chrono::milliseconds statisticsInterval{2000};
    // How often the clipboard is looked at where the platform does not report its changes.
    std::chrono::milliseconds clipboardInterval{900};
    std::chrono::milliseconds directKeyframeInterval{3000};
    // The session ends when no packet at all has come from the viewer for this long: three of
    // its 12-second keep-alives missed. A viewer that vanished without closing its lanes must
    // not keep the desktop captured and the host process alive.
    std::chrono::milliseconds viewerSilenceLimit{36000};
    // Bytes per second the server's UDP relay passes for one session; bounds the rate controller
    // on a direct media link that runs through the relay.
    quint64 udpRelayBytesPerSecond = 8ull << 20;
    // Makes the sound capture once the viewer took sound up; the desktop's PulseAudio server when
    // empty. A failure leaves the session without sound.
    std::function<std::unique_ptr<SoundCapture>(SoundCapture::PacketHandler)> soundCapture;
};

// The session's sound so far; never reset.
struct HostSoundStatistics {
    quint64 relayPackets = 0;  // type 16 packets queued on the relay's main channel
    quint64 directPackets = 0; // sound datagrams the direct media link took
    // Packets dropped because the relay lane still held kMaximumSoundBacklog of them unsent: by
    // the time they could go they would be stale.
    quint64 droppedBacklog = 0;
};

// Event thread only; always held by std::shared_ptr, because its timers start steps that outlive
// the call that started them (each holds the session while it runs).
//
// The channels and the core belong to the caller and must outlive the session; the session only
// closes the channels (at `stop`). A direct media link given to `attachDirectMedia` is closed by
// the session when it is replaced, disabled or the session stops.
//
// `onClosed` is called exactly once, when `start` has ended: with null after a normal end (a
// disconnect packet from the viewer), or with the error that ended the session. It may destroy
// the caller's reference to the session.
class HostedSession : public std::enable_shared_from_this<HostedSession> {
public:
    using ClosedHandler = std::function<void(std::exception_ptr error)>;

    // Number of displays announced and selectable.
    static constexpr int kMaximumDisplays = 255;
    static constexpr std::int64_t kInitialEncoderBitrate = ScreenCaptureWorker::kDefaultBitrate;
    // Smooth video's encoder keeps this quality (x264's own default rate factor) under the bit
    // rate as a ceiling. Spending the whole bit rate instead bought a moving picture's grain and
    // little else: frames three to four times larger, a millisecond more to decode each, and
    // 16-24 Mbit/s for what this quality shows at 2-6.
    static constexpr std::int64_t kSmoothVideoQuality = 23;
    // Smooth video captures a screen once more when it has stood still this long (µs) after a
    // change: the pictures of the change may have met the bit-rate ceiling, and the one more
    // picture, at the encoder's constant quality, sharpens what stays on the screen.
    static constexpr qint64 kSharpenAfterMicros = 150'000;
    static constexpr std::chrono::milliseconds kDisconnectNoticeLimit{350};
    static constexpr std::chrono::milliseconds kWorkerRestartLimit{3000};

    static std::shared_ptr<HostedSession> create(std::shared_ptr<SecureChannel> channel,
                                                 std::shared_ptr<SecureChannel> controlChannel,
                                                 NativeDesktopCore &core, ClosedHandler onClosed,
                                                 HostedSessionOptions options = {});
    ~HostedSession();
    HostedSession(const HostedSession &) = delete;
    HostedSession &operator=(const HostedSession &) = delete;

    // Runs the whole session from the first packets that authentication decrypted (none for the
    // control side without a control channel) and completes when it has ended. Never fails
    // towards its caller: the outcome goes to onClosed.
    QCoro::Task<void> start(RemotePacket firstPacket, std::optional<RemotePacket> controlFirstPacket);

    // Ends the session; with `notifyRemote` the viewer is told first (end-of-session packet
    // carrying `reason`, at most 350 ms). A second call only releases input again.
    QCoro::Task<void> stop(bool notifyRemote = false, SessionEndReason reason = SessionEndReason::none);
    // Why the host itself ended the session; `none` until then, and for every other end.
    SessionEndReason endReason() const noexcept { return m_endReason; }

    // Sends a local file to the viewer, into `destinationDirectory` on the viewer's machine or,
    // without one, into the viewer's default folder. Completes when the viewer confirmed the
    // file. Fails with "Ya hay una transferencia de salida en curso." when the session is not
    // running or another outgoing transfer runs, else with the transfer's failure.
    QCoro::Task<void> sendFile(QString path, std::optional<QString> destinationDirectory = std::nullopt);

    // Files being received from the viewer, by transfer id.
    std::size_t incomingTransferCount() const noexcept { return m_incomingTransfers.size(); }
    bool hasOutgoingTransfer() const noexcept { return m_outgoingTransfer != nullptr; }

    // Moves video to a direct media link; a link attached before is closed first.
    QCoro::Task<void> attachDirectMedia(std::shared_ptr<DirectMediaLink> link);

    bool isRunning() const noexcept { return m_running; }
    const HostVideoStatistics &statistics() const noexcept { return m_statistics; }
    int framesInFlight() const noexcept { return m_framesInFlight; }
    std::int64_t encoderBitrate() const noexcept { return m_encoderBitrate; }
    // The encoder's constant quality; 0 while it spends its bit rate (the plain pacing).
    std::int64_t encoderQuality() const noexcept { return m_encoderQuality; }
    int selectedDisplay() const noexcept { return m_selectedDisplay; }
    int displayCount() const noexcept { return m_displayCount; }
    const AdaptiveVideoQuality &quality() const noexcept { return m_quality; }
    // Smooth video: on once the viewer's capability answer took it up; never off again.
    bool isSmoothVideo() const noexcept { return m_smoothVideo; }
    // The screen has stood still and the session waits for the core to report a change, a
    // keyframe request or another display, with its capture timer stopped.
    bool isWaitingForChange() const noexcept { return m_waitingForChange; }
    const SmoothVideoPacing &smoothPacing() const noexcept { return m_pacing; }
    // The direct media link's controller while smooth video runs over an attached link.
    const VideoRateController *rateController() const noexcept { return m_rateController.get(); }
    bool hasDirectMedia() const noexcept { return m_directMedia != nullptr; }
    bool hasCaptureWorker() const noexcept { return m_captureWorker != nullptr; }
    const std::set<quint8> &pressedButtons() const noexcept { return m_pressedButtons; }
    const std::set<quint16> &pressedKeys() const noexcept { return m_pressedKeys; }

    // Sound: on once the viewer's capability answer took it up; then the viewer's switch (type 17)
    // decides whether it is sent.
    bool isSoundAgreed() const noexcept { return m_soundAgreed; }
    bool isSoundWanted() const noexcept { return m_soundWanted; }
    bool hasSoundCapture() const noexcept { return m_sound != nullptr; }
    const HostSoundStatistics &soundStatistics() const noexcept { return m_soundStatistics; }
    // Sound packets on the relay lane at most unsent at once (200 ms of sound).
    static constexpr int kMaximumSoundBacklog = 10;

    // The statistics line written to the diagnostic log every 2 s.
    QString statisticsLine() const;

private:
    struct ReceiveRace;

    HostedSession(std::shared_ptr<SecureChannel> channel, std::shared_ptr<SecureChannel> controlChannel,
                  NativeDesktopCore &core, ClosedHandler onClosed, HostedSessionOptions options);

    QCoro::Task<void> _run(RemotePacket firstPacket, std::optional<RemotePacket> controlFirstPacket);
    QCoro::Task<void> _receivePackets();
    QCoro::Task<void> _receiveLegacyPackets();
    QCoro::Task<void> _receiveLoop(std::shared_ptr<SecureChannel> channel, bool media, bool control,
                                   std::shared_ptr<ReceiveRace> race);
    QCoro::Task<bool> _handleControlPacket(const RemotePacket &packet);
    QCoro::Task<bool> _handleMediaPacket(const RemotePacket &packet);

    // File transfer and file services (types 40 to 49), in hosted_session_files.cpp. Each
    // finishes its file-system work before the next packet is read; only a download's transfer
    // runs beside the packet handling.
    QCoro::Task<void> _handleFilePacket(const RemotePacket &packet);
    void _receiveFileOffer(const QByteArray &payload, bool versionTwo);
    QCoro::Task<void> _receiveFileChunk(QByteArray payload);
    QCoro::Task<void> _completeIncomingFile(quint32 id);
    void _discardIncomingTransfers();
    void _sendDirectoryListing(qint64 id, const QString &path);
    void _handleCreateDirectory(const QByteArray &payload);
    void _handleDownloadRequest(const QByteArray &payload);
    QCoro::Task<void> _serveDownload(qint64 id, QString source, QString destination);

    QCoro::Task<void> _captureAndSend();
    // One frame on the relay's main channel, counted in flight until it is acknowledged.
    QCoro::Task<void> _sendOnRelay(qint64 captureTime, QByteArray payload);
    // A frame still being paced out on the direct link (smooth video only).
    struct DirectSend {
        bool done = false;
        SingleWaiter finished;
    };
    // Sends on the direct link, or on the relay when the link refuses the frame; marks `send`
    // done either way.
    QCoro::Task<void> _sendDirectThenRelay(std::shared_ptr<DirectMediaLink> link, std::shared_ptr<DirectSend> send,
                                           qint64 captureTime, QByteArray payload, bool keyframe);
    // One step of smooth pacing: gate by deadline and relay window, capture, plan the next step.
    QCoro::Task<void> _smoothCaptureStep();
    // Captures, encodes and sends one frame; `m_captureBusy` is set around it by the caller.
    QCoro::Task<void> _captureFrame();
    void _enterSmoothVideo();
    // Arms the capture timer (single-shot in smooth mode) to run a step in `micros`.
    void _scheduleSmoothStep(qint64 micros);
    // Starts or drops the rate controller to match smooth mode and the attached link.
    void _updateRateController();
    void _handleReceptionReport(const QByteArray &payload);
    // Takes the controller's frame rate and bit rate; logs when they moved noticeably.
    void _followRateController();
    // The highest target the controller may set on the attached link.
    qint64 _rateCeiling() const;
    // The bit rate the encoder should run at: the controller's on a direct link in smooth mode,
    // else the profile's.
    std::int64_t _wantedEncoderBitrate() const;
    QCoro::Task<void> _restartCaptureWorker();
    // Gives a new capture worker the encoder's bit rate and quality.
    void _bringWorkerInStep();
    void _applyEncoderBitrate();
    // Asks the worker for a keyframe without waiting; failures are dropped (the next one comes).
    void _requestKeyframeSoon();
    // Whether the selected display may have changed since the last capture (true when the core
    // cannot tell).
    bool _displayMayHaveChanged();
    // The same, waiting for the worker's answer; failures are dropped too.
    QCoro::Task<void> _requestKeyframeAndWait();
    // Called by a step that found the screen unchanged at `now`: once it has stood still for
    // kStillScreenAfterMicros with nothing owed, stops the capture timer and waits on the core's
    // change descriptor instead. False (the timer goes on) when the core has none.
    bool _waitForChangeIfStill(qint64 now);
    // Ends a wait for a change and runs a step at once; nothing while not waiting.
    void _lookAgain();
    QCoro::Task<void> _disableDirectMedia();

    void _startSound();
    void _setSoundWanted(bool wanted);
    void _sendSound(quint64 captureTimeMicros, const QByteArray &opus);
    // In-band loss protection where packets can be lost: on an attached direct link.
    void _updateSoundProtection();

    void _releaseAllInputSafely();
    void _startClipboardSync();
    void _sendClipboardIfChanged();
    void _receiveClipboard(const QByteArray &payload);

    SecureChannel &_controlOrMainChannel() const;
    // A periodic timer whose tick runs `onTick` on this session while the session exists.
    std::unique_ptr<QTimer> _startTimer(std::chrono::milliseconds interval,
                                        std::function<void(HostedSession &)> onTick);

    std::shared_ptr<SecureChannel> m_channel;
    std::shared_ptr<SecureChannel> m_controlChannel;
    NativeDesktopCore &m_core;
    ClosedHandler m_onClosed;
    SessionEndReason m_endReason = SessionEndReason::none;
    HostedSessionOptions m_options;

    bool m_running = false;
    bool m_stopped = false;
    bool m_captureBusy = false;
    // A keyframe was asked of the worker and has not been sent yet: the next tick captures even
    // when the screen did not change, so that the request is answered.
    bool m_keyframeOwed = true;
    int m_framesInFlight = 0;
    AdaptiveVideoQuality m_quality;
    std::unique_ptr<QTimer> m_captureTimer;
    std::unique_ptr<QTimer> m_statsTimer;
    std::unique_ptr<QTimer> m_clipboardTimer;
    std::unique_ptr<QTimer> m_keyframeTimer;
    std::unique_ptr<ScreenCaptureWorker> m_captureWorker;
    std::shared_ptr<DirectMediaLink> m_directMedia;
    // The viewer answered the offer of the direct path's block code (session_capabilities.h).
    bool m_viewerTookBlockCode = false;
    bool m_smoothVideo = false;
    SmoothVideoPacing m_pacing;
    // Session-clock time of the first smooth step in the current run of steps that found the
    // screen unchanged; empty while it changes.
    std::optional<qint64> m_unchangedSince;
    // The screen changed since the last picture of a still screen was sent: once it has stood
    // still for kSharpenAfterMicros it is captured once more.
    bool m_sharpenOwed = false;
    std::shared_ptr<DirectSend> m_directSend; // the last frame handed to the direct link
    std::unique_ptr<VideoRateController> m_rateController;
    // The bit rate last written to the log by the controller's decisions.
    std::int64_t m_loggedRateBitrate = 0;
    int m_loggedFramesPerSecond = 0;
    std::set<quint8> m_pressedButtons;
    std::set<quint16> m_pressedKeys;
    std::optional<QString> m_lastClipboardText;
    int m_selectedDisplay = 0;
    int m_displayCount = 1;
    std::int64_t m_encoderBitrate = kInitialEncoderBitrate;
    std::int64_t m_encoderQuality = 0;
    HostVideoStatistics m_statistics;
    std::chrono::steady_clock::time_point m_lastViewerPacket;
    // Shared: a transfer that is being closed stays listed (a cancel or the end still discards it)
    // while its closing coroutine holds it.
    std::map<quint32, std::shared_ptr<IncomingFileTransfer>> m_incomingTransfers;
    bool m_soundAgreed = false;
    // The viewer's last switch; on until it says otherwise, also when its switch overtook its
    // answer (they travel on different lanes).
    bool m_soundWanted = true;
    std::unique_ptr<SoundCapture> m_sound;
    std::deque<SendCompletion> m_soundSends; // relay sends not yet finished, oldest first
    HostSoundStatistics m_soundStatistics;
    std::shared_ptr<OutgoingFileTransfer> m_outgoingTransfer;
    // Watches the core's change descriptor while the screen stands still; disabled otherwise.
    std::unique_ptr<QSocketNotifier> m_changeNotifier;
    bool m_waitingForChange = false;
    // The clipboard's change signal, where the platform reports changes (m_clipboardTimer polls
    // elsewhere).
    QMetaObject::Connection m_clipboardConnection;
};

// The display count the host announces: the core's count clamped to 1..255.
int announcedDisplayCount(std::uint32_t coreCount);

} // namespace ostrel
