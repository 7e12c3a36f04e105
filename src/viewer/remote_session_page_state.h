#pragma once
// The viewer's side of one running session: authentication, the packet loops, keep-alive,
// session clock, clipboard, video decode and presentation, the direct media path, input.

#include "base/async.h"
#include "core/native_desktop_core.h"
#include "core/screen_decoder_worker.h"
#include "network/remote_packet.h"
#include "network/session_capabilities.h"
#include "sound/sound_playback.h"
#include "viewer/remote_input_forwarder.h"
#include "viewer/video_reception_meter.h"
#include "viewer/viewer_file_transfers.h"

#include <QByteArray>
#include <QCoroTask>
#include <QImage>
#include <QSize>
#include <QString>
#include <QTimer>

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <optional>

namespace ostrel {

class DirectMediaLink;
class SecureChannel;

// What the connector hands a session controller.
struct RemoteSessionInputs {
    std::shared_ptr<SecureChannel> relayChannel;
    std::shared_ptr<SecureChannel> controlChannel; // may be null
    // Opens the direct media path; completes with null when none could be opened. May be empty.
    std::function<QCoro::Task<std::shared_ptr<DirectMediaLink>>()> connectDirectMedia;
    QString remoteId;
    std::function<void()> onRequestClose;
    std::function<void(const QString &)> onConnectionFailure;
    std::function<void(const QString &)> onTransportInterrupted;
};

// Time limits and periods; the defaults are the product's, tests shorten some.
struct RemoteSessionTimings {
    std::chrono::milliseconds authenticationLimit{15000};
    std::chrono::milliseconds keepAlive{12000};
    // A session from which no authenticated packet came for this long (relay, control or direct;
    // the keep-alive answers keep a still screen alive) is lost: the host gives a silent viewer
    // the same time.
    std::chrono::milliseconds silenceLimit{36000};
    std::chrono::milliseconds clipboardPoll{900};
    std::chrono::milliseconds previewInterval{30000};
    std::chrono::milliseconds directWatchdog{3000};
    std::chrono::milliseconds directSilenceLimit{7000};
    std::chrono::milliseconds keyframeWaitTick{1000};
    std::chrono::milliseconds keyframeWaitLimit{3000};
    // Period of the reception reports sent while smooth video is agreed.
    std::chrono::milliseconds receptionReport{250};
};

// What the video path did since the session began (tests and measurements).
struct VideoPathCounters {
    int framesDecoded = 0;   // access units handed to the decoder
    int framesPresented = 0; // pictures shown
    // Direct frames decoded without being shown because a newer one was already waiting.
    int framesPassedOver = 0;
    int directQueuePeak = 0;      // most direct frames waiting for the decoder at once
    int directQueueOverflows = 0; // times the waiting frames were dropped for a keyframe
};

struct RemoteSessionOptions {
    RemoteSessionTimings timings;
    ScreenDecoderWorker::CoreLoader decoderCore; // the library beside the executable when empty
    // Replaces the send-file action's file manager (tests); only called when the host announced
    // file transfer.
    std::function<void()> requestFileTransfer;
    ViewerFileTimings fileTimings;
    // Called after each presented picture with the frame's capture time (µs since the epoch,
    // host clock) and the time spent decoding and scaling it (µs). For measurements; may be empty.
    std::function<void(qint64 captureMicros, qint64 presentMicros)> onPresented;
    // Capability values this viewer takes up when the host offers them (session_capabilities.h);
    // an empty set answers nothing, as a viewer that knows no answer.
    CapabilitySet capabilities = viewerSupportedCapabilities();
    // Called each time a keyframe request goes to the host. For measurements; may be empty.
    std::function<void()> onKeyframeRequested;
    // Called for each keep-alive answer with the time since the oldest unanswered keep-alive
    // went out (µs): the round trip of an interactive packet through the host. For
    // measurements; may be empty.
    std::function<void(qint64 roundTripMicros)> onKeepAliveAnswered;
    // Opens the output the host's sound plays on; the default PulseAudio output when empty. When
    // it fails (or returns null) the viewer does not ask for sound.
    std::function<std::unique_ptr<SoundPlayback>()> soundOutput;
    // The session starts with the host's sound muted (the device's remembered choice).
    bool soundMuted = false;
};

// Event thread only; always held by std::shared_ptr: its running loops keep it alive, and the
// screen that shows it calls dispose() when it goes away ("the screen is gone" from then on).
class RemoteSessionPageState : public std::enable_shared_from_this<RemoteSessionPageState> {
public:
    static std::shared_ptr<RemoteSessionPageState> create(RemoteSessionInputs inputs,
                                                          RemoteSessionOptions options = {});
    ~RemoteSessionPageState();

    // The screen's hooks: redraw, and show a transient message. Cleared by dispose().
    std::function<void()> onChanged;
    std::function<void(const QString &)> onMessage;
    // Opens the file manager dialog (the screen sets it); cleared by dispose().
    std::function<void()> onOpenFileManager;

    // Opens the diagnostic log and starts the session (authentication, duties, receive loop).
    void start();
    void dispose();

    // --- What the screen shows.
    const QString &remoteId() const noexcept { return m_inputs.remoteId; }
    const QString &status() const noexcept { return m_status; }
    bool disconnected() const noexcept { return m_disconnected; }
    bool directRoute() const noexcept { return m_directRoute; }
    int displayCount() const noexcept { return m_displayCount; }
    int selectedDisplay() const noexcept { return m_selectedDisplay; }
    bool remoteSupportsFiles() const noexcept { return m_remoteSupportsFiles; }
    bool presenting() const noexcept { return m_presenting; }
    // The picture, already scaled to pictureRect(); null before the first one.
    const QImage &picture() const noexcept { return m_picture; }
    QRectF pictureRect() const;
    int frameWidth() const noexcept { return m_frameWidth; }
    int frameHeight() const noexcept { return m_frameHeight; }
    int decodeFailures() const noexcept { return m_decodeFailures; }
    bool hasDirectLink() const noexcept { return m_directLink != nullptr; }
    // The decoder worker runs (shortly after authentication); frames before it are not decoded.
    bool decoderStarted() const noexcept { return m_decoder != nullptr; }
    // The host offered smooth video and this viewer took it up in its answer.
    bool smoothVideo() const noexcept { return m_smoothVideo; }
    const VideoPathCounters &videoCounters() const noexcept { return m_videoCounters; }
    // The host offered sound and this viewer, having an output, took it up.
    bool soundAgreed() const noexcept { return m_soundAgreed; }
    bool soundMuted() const noexcept { return m_soundMuted; }
    // Sound packets that reached the output (relay and direct), and what the output did with them.
    quint64 soundPacketsPlayed() const noexcept { return m_soundPacketsPlayed; }
    SoundReceiverCounters soundCounters() const;

    // Direct frames that may wait for the decoder: at most this many, spanning at most this much
    // capture time. Beyond that the viewer is too far behind to catch up by decoding; it drops
    // them and waits for a keyframe.
    static constexpr int kDirectQueueFrames = 8;
    static constexpr std::chrono::milliseconds kDirectQueueSpan{300};
    // Keyframe requests are at least this far apart while the last one is unanswered.
    static constexpr std::chrono::milliseconds kKeyframeRequestSpacing{450};
    RemoteInputForwarder &input() noexcept { return *m_input; }
    // The file-transfer actions and the transfer strip's label and progress.
    const std::shared_ptr<ViewerFileTransfers> &files() const noexcept { return m_files; }

    // --- What the screen does.
    // The session area's size in logical pixels; the next picture is scaled to fit it.
    void setArea(QSize area);
    void shareClipboard(bool silent = false);
    void requestFileTransfer();
    QCoro::Task<void> finishSession();
    void selectDisplay(int index);
    // The mute button: tells the host to stop or resume sending sound (once sound is agreed) and
    // drops what waits to be played.
    void setSoundMuted(bool muted);
    // Foreground (the window is shown and not minimised) or not.
    void setForeground(bool foreground);
    void handleFocusChange(bool focused);
    // The end-of-session packets and channel closes; waits at most 350 + 700 + 700 ms.
    QCoro::Task<void> disconnect(bool notifyRemote = true);

    // --- The video path (public for tests that feed packets).
    QCoro::Task<void> presentVideoPacket(RemotePacket packet, bool fromRelay);
    void handleDirectMediaPacket(const RemotePacket &packet);
    void handleDirectMediaLoss(const std::shared_ptr<DirectMediaLink> &link);
    QCoro::Task<void> fallbackToRelay(std::shared_ptr<DirectMediaLink> link, QString reason);

private:
    RemoteSessionPageState(RemoteSessionInputs inputs, RemoteSessionOptions options);

    bool hasDedicatedControl() const;
    SecureChannel &control() const;
    void changed();
    void showMessage(const QString &text);
    bool screenShown() const noexcept { return !m_disposed; }

    QCoro::Task<void> _start();
    QCoro::Task<void> _listenControlChannel();
    QCoro::Task<void> _dispatch(RemotePacket packet, bool &stop);
    void _startKeepAlive();
    void _keepAliveAnswered();
    void _startSessionClock();
    void _startClipboardSync();
    void _updateClock();
    void _receiveClipboard(const QByteArray &payload);
    void _requestWindowClose();
    // The host's end-of-session packet, with its payload.
    QCoro::Task<void> _endedByHost(QByteArray payload);

    QCoro::Task<void> _presentVideoPacket(RemotePacket packet, bool fromRelay, bool present);
    QCoro::Task<void> _decodeAndPresent(QByteArray accessUnit, int width, int height, bool present,
                                         qint64 captureMicros);
    // Forgets presentations older than a second and counts the rest.
    qsizetype _picturesShownInLastSecond(std::chrono::steady_clock::time_point now);
    void _notePresented();
    void _startReceptionReports();
    void _sendReceptionReport();
    void _presentPicture(DecodedPicture decoded);
    void _rescalePicture();
    QCoro::Task<void> _activateDirectMedia();
    void _installDirectLink(std::shared_ptr<DirectMediaLink> link);
    QCoro::Task<void> _drainDirectVideo();
    void _requestVideoKeyframe();
    void _watchdogTick();
    // Counts an authenticated packet from the host as a sign of life.
    void _heardFromHost() { m_lastHeardAt = std::chrono::steady_clock::now(); }
    void _startSilenceWatch();
    QCoro::Task<void> _endSilentSession();
    void _keyframeWaitTick();
    void _setMediaRoute(bool direct);
    void _openSoundOutput();
    void _playSound(const QByteArray &payload);

    RemoteSessionInputs m_inputs;
    RemoteSessionOptions m_options;
    std::shared_ptr<RemoteInputForwarder> m_input;
    std::shared_ptr<ViewerFileTransfers> m_files;

    QString m_status;
    bool m_disconnected = false;
    bool m_disposed = false;
    bool m_started = false;
    bool m_presenting = true;
    int m_displayCount = 1;
    int m_selectedDisplay = 0;
    bool m_remoteSupportsFiles = false;
    bool m_capabilitiesAnswered = false; // the host's offer gets one answer per session
    std::optional<QString> m_lastClipboardText;
    QTimer m_clipboardTimer;
    QTimer m_clockTimer;
    QTimer m_keepAliveTimer;
    std::deque<std::chrono::steady_clock::time_point> m_keepAlivesSent; // unanswered, oldest first
    std::chrono::steady_clock::time_point m_clockStart;
    std::unique_ptr<ScreenDecoderWorker> m_decoder;
    bool m_controlLoopEnded = false;
    SingleWaiter m_controlLoopEnd; // woken when the control loop ends

    // Video.
    QSize m_area;
    QImage m_picture;
    int m_frameWidth = 16;
    int m_frameHeight = 9;
    std::chrono::steady_clock::time_point m_lastPreviewSave;
    int m_decodeFailures = 0;
    std::shared_ptr<DirectMediaLink> m_directLink;
    bool m_directRoute = false;
    std::chrono::steady_clock::time_point m_lastKeyframeRequest;
    // A direct keyframe came after the last request (or the host's first one, before any): a
    // new request need not wait out the spacing, nobody is still answering the last one.
    bool m_keyframeRequestAnswered = false;
    // Asks again when the spacing ends, for a request that came too soon after the last.
    QTimer m_keyframeRetryTimer;
    bool m_awaitingKeyframe = false;
    std::optional<std::chrono::steady_clock::time_point> m_keyframeWaitStart;
    std::optional<std::chrono::steady_clock::time_point> m_lastLossAt;
    // Direct frames not yet taken by the decoder, oldest first; bounded by kDirectQueueFrames.
    std::deque<RemotePacket> m_directQueue;
    bool m_directDraining = false;
    QTimer m_directWatchdog;
    QTimer m_keyframeWaitTimer;
    VideoPathCounters m_videoCounters;
    // Presentation times within the last second, for the frame rate in the status line.
    std::deque<std::chrono::steady_clock::time_point> m_recentPresentations;
    bool m_smoothVideo = false;
    VideoReceptionMeter m_receptionMeter;
    QTimer m_receptionReportTimer;
    std::chrono::steady_clock::time_point m_lastHeardAt;
    QTimer m_silenceTimer;

    // Sound.
    std::unique_ptr<SoundPlayback> m_sound; // null when there is no output
    bool m_soundAgreed = false;
    bool m_soundMuted = false;
    quint64 m_soundPacketsPlayed = 0;
};

} // namespace ostrel
