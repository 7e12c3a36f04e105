#pragma once
// The UDP path for video frames between the two peers of a session: straight between the
// machines when hole punching works, otherwise through the rendezvous server's UDP relay.

#include "network/aes_gcm.h"
#include "network/block_parity_sizer.h"
#include "network/media_fragments.h"
#include "network/nonce_registry.h"
#include "network/remote_packet.h"

#include "base/async.h"

#include <QByteArray>
#include <QCoroTask>
#include <QHostAddress>
#include <QPointer>
#include <QString>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

class QTimer;
class QUdpSocket;

namespace ostrel {

class SessionKeyCache;

enum class DirectPeerRole { host, controller };

// Where video and probes go.
struct PeerCandidate {
    QHostAddress address;
    quint16 port = 0;
    friend bool operator==(const PeerCandidate &, const PeerCandidate &) = default;
};

struct DirectMediaLinkOptions {
    // How long `establish` waits for a working path (and, before that, at most as long for the
    // server's name lookup).
    std::chrono::milliseconds readyLimit{4000};
    // Receives the link's statistics line every 2 s once ready (the caller routes it to the
    // diagnostic log, which lives in a layer above this one). May be empty.
    std::function<void(const QString &)> log;
    // Where the media key is derived; the process-wide cache when null.
    SessionKeyCache *keys = nullptr;
    // Closing it ends `establish`'s wait for a path at once, with no link. May be null.
    std::shared_ptr<CancelScope> cancel;

    // Test hooks standing in for a network that loses or blocks datagrams. `incoming` sees every
    // datagram that reaches the socket, before the link does; `outgoing` sees every datagram the
    // link sends to its peer candidate (not the registrations). Returning false drops it.
    std::function<bool(const QHostAddress &from, quint16 port, QByteArrayView datagram)> incoming;
    std::function<bool(QByteArrayView datagram)> outgoing;
};

// One direct media link of a session. Event thread only. Made by `establish` and shared: a
// `sendVideo` in progress and the link's own socket handlers keep it alive while they run, so a
// handler may drop the last outside reference or call `close` safely.
//
// Handlers run on the event thread, inside the link's datagram handling; they may call `close`
// and `sendVideo` (which then runs until its first pause).
//
// Trust: datagrams from the peer count only once they authenticate (a probe that opens, a frame
// that decrypts) and carry a nonce this side has neither sent nor accepted before. Only then do
// they refresh the last-datagram time, mark a frame number as delivered, or move the send target:
// a "CANDIDATE" from the server is merely probed, and becomes the target once an authentic probe
// comes from it. Peer datagrams are taken from the target, from the direct address the server
// named, and, once the server has offered its relay, from the server; an authentic datagram that
// arrives through the relay moves this side onto the relay too. So when reachability is one-way
// and one peer goes direct while the other takes the relay, both end up on the relay rather than
// dropping each other's datagrams.
class DirectMediaLink : public std::enable_shared_from_this<DirectMediaLink> {
public:
    // Receive side, since the link was made. Reports take differences of two readings.
    struct Counters {
        quint64 fragmentsAccepted = 0; // fragments (data and parity) taken, duplicates excluded
        quint64 framesCompleted = 0;
        quint64 decryptionFailures = 0;
        quint64 framesDropped = 0;
        // Frames handed to the packet handler (authentic video frames).
        quint64 framesDelivered = 0;
        // Frames the loss handler was owed: dropped in assembly, skipped over, or undecryptable.
        quint64 framesLost = 0;
        // Fragments missing from frames once they were settled: for a completed frame the data
        // parts that parity had to rebuild, for a frame given up all its parts that never came.
        // Frames of which no fragment arrived at all are not known and add nothing.
        quint64 fragmentsLost = 0;
        // Bytes of fragment datagrams that arrived from the peer's addresses, duplicates and
        // late parts included (what the path carried).
        quint64 bytesReceived = 0;
        // Sound packets handed to the packet handler (their datagrams are not in bytesReceived).
        quint64 soundDelivered = 0;
    };

    // Resolves the server, binds a UDP socket, derives the media key and registers with the
    // server until a path works. Completes with a ready link, or with nullptr when none came
    // about within the options' limit (4 s); every failure is swallowed and the link closed, so
    // that video simply stays on the relay lane. `token` is the session secret for the host and
    // the approval's relay token for the controller.
    static QCoro::Task<std::shared_ptr<DirectMediaLink>>
    establish(QString password, QString ownDeviceId, DirectPeerRole role, QString serverHost, quint16 serverPort,
              QString sessionId, QString token, DirectMediaLinkOptions options = {});

    // A link with a given key on a socket of its own that never registers with the server: its
    // datagram handling alone, driven by injectDatagram (fuzzing and tests). Null if the socket
    // cannot be bound.
    static std::shared_ptr<DirectMediaLink> createUnregistered(const AesKey &key, DirectPeerRole role,
                                                               QHostAddress serverAddress, quint16 serverPort,
                                                               QString sessionId);

    ~DirectMediaLink();
    DirectMediaLink(const DirectMediaLink &) = delete;
    DirectMediaLink &operator=(const DirectMediaLink &) = delete;

    // Sends one video frame payload (type 10). Completes with the frame number used, or −1 when
    // the link did not take the frame (not ready, closed, too large, or a socket error): the
    // caller then sends it on the relay lane. A keyframe goes out three times, 25 ms apart, under
    // one frame number. One call at a time.
    QCoro::Task<qint64> sendVideo(QByteArray payload, bool keyframe);

    // Sends one sound packet payload (type 16) in a datagram of its own, outside the frame
    // numbering and repair of video: a lost one is concealed by the receiver. False when the link
    // did not take it (not ready, closed, too large, or a socket error).
    bool sendSound(QByteArrayView payload);

    bool isReady() const noexcept { return m_ready && !m_closed; }
    bool isRelayed() const noexcept { return m_relayed; }
    bool isClosed() const noexcept { return m_closed; }
    DirectPeerRole role() const noexcept { return m_role; }
    std::optional<PeerCandidate> peerCandidate() const { return m_candidate; }
    quint16 localPort() const;
    Counters counters() const noexcept;
    // When an authentic datagram last came from the peer (the viewer's watchdog reads it).
    std::optional<std::chrono::steady_clock::time_point> lastDatagramTime() const noexcept {
        return m_lastDatagram;
    }

    // Called with each video packet (type 10) and sound packet (type 16) received, the payload as
    // sent.
    void setPacketHandler(std::function<void(const RemotePacket &)> handler) { m_packetHandler = std::move(handler); }
    // Called once for each frame that is lost: dropped in assembly, skipped over, or undecryptable.
    void setLossHandler(std::function<void()> handler) { m_lossHandler = std::move(handler); }

    // How outgoing frames are protected: single parity (the default, which every peer reads) or
    // the block code, which the sender may use only once the receiving peer has taken it up
    // (session_capabilities.h). May change between frames; the receiver reads both at any time.
    void setRepair(MediaRepair repair) noexcept { m_repair = repair; }
    MediaRepair repair() const noexcept { return m_repair; }

    // Hands the link a reception report of the receiving peer, which must have come over an
    // authenticated channel: the block code's parity per block follows the loss it measured
    // (block_parity_sizer.h). False when the report was refused as describing something else.
    bool takeReceptionReport(const VideoReceptionReport &report) noexcept { return m_paritySizer.onReport(report); }
    const BlockParitySizer &paritySizer() const noexcept { return m_paritySizer; }

    // How many fragments may leave at once after the link was idle. At the default (16) every 16
    // fragments are followed by a 1 ms pause. Above it the fragments are paced by a token bucket
    // of that depth refilled at the same 16 per millisecond: a frame that fits goes out in one
    // burst instead of waiting out a pause per 16 fragments, and a burst of frames or a large
    // keyframe is still spread out at the same rate. Values below the default are raised to it.
    void setBurstAllowance(int fragments) noexcept;
    static constexpr int kFragmentsPerPause = 16;
    int burstAllowance() const noexcept { return m_burstAllowance; }

    // Authentic datagrams dropped because their nonce was seen before (replayed or reflected).
    quint64 replaysDropped() const noexcept { return m_replaysDropped; }

    // Handles a datagram as if it had arrived on the socket from `from`:`port` (fuzzing and tests
    // stand in for a forged sender with it).
    void injectDatagram(const QHostAddress &from, quint16 port, QByteArrayView datagram);

    // Idempotent. Stops the timers and the socket and forgets frames in assembly. A caller still
    // waiting in `establish` runs into its time limit.
    void close();

private:
    struct Private {};

public:
    DirectMediaLink(Private, const AesKey &key, DirectPeerRole role, QHostAddress serverAddress, quint16 serverPort,
                    QString sessionId, QByteArray punch, QByteArray relay, DirectMediaLinkOptions options);

private:
    bool start(bool registering = true);
    void sendRegistrations();
    void onProbeTimer();
    void readDatagrams();
    void handleDatagram(const QHostAddress &from, quint16 port, QByteArrayView datagram);
    void handleProbe(const PeerCandidate &source, QByteArrayView datagram);
    void handleFragment(const PeerCandidate &source, QByteArrayView datagram);
    void handleSound(const PeerCandidate &source, QByteArrayView datagram);
    // An authentic datagram came from `source`: refresh the time and follow the peer's route.
    void authenticFrom(const PeerCandidate &source);
    bool isServer(const PeerCandidate &source) const;
    void completeReady();
    bool sendToCandidate(QByteArrayView datagram);
    bool sendProbe(quint8 value, const PeerCandidate &to);
    // Sends the frame's data parts and then its parity parts, as the repair scheme cuts them.
    QCoro::Task<bool> sendFragments(quint32 frameNumber, const QByteArray &frame, MediaRepair repair,
                                    QByteArrayView parityDatagram);
    // Waits until the next fragment may leave; false when the link closed meanwhile.
    QCoro::Task<bool> awaitSendCredit();
    void reportLosses(int count);
    // Fragment accounting per frame in assembly (see Counters::fragmentsLost).
    void tallyFragment(QByteArrayView datagram);
    void settleTally(quint32 number, bool completed);
    // Settles the tallies of frames that the assembler no longer holds (given up or skipped).
    void settleAbandonedTallies();
    QString statisticsLine() const;

    AesGcm m_cipher;
    const DirectPeerRole m_role;
    const QHostAddress m_serverAddress;
    const quint16 m_serverPort;
    const QString m_sessionId;
    const QByteArray m_aad; // the session ID's UTF-8 bytes
    const QByteArray m_punch;
    const QByteArray m_relay;
    DirectMediaLinkOptions m_options;

    // Owned; handed to deleteLater on destruction because a handler may drop the link while
    // one of their signals is being delivered.
    QPointer<QUdpSocket> m_socket;
    QPointer<QTimer> m_registrationTimer;
    QPointer<QTimer> m_probeTimer;

    SingleWaiter m_readyWaiter;
    bool m_ready = false;
    bool m_relayed = false;
    bool m_closed = false;
    std::optional<PeerCandidate> m_candidate;
    // The peer's address as the server last named it; probed, and trusted only once it answers.
    std::optional<PeerCandidate> m_direct;
    bool m_relayOffered = false;
    std::shared_ptr<NonceRegistry> m_nonces;
    quint64 m_replaysDropped = 0;
    std::optional<std::chrono::steady_clock::time_point> m_lastDatagram;

    quint32 m_nextFrameNumber = 1;
    MediaRepair m_repair = MediaRepair::singleParity;
    int m_burstAllowance = kFragmentsPerPause;
    // Fragments that may leave now under the token bucket, as of m_creditTime.
    double m_sendCredit = 0;
    std::chrono::steady_clock::time_point m_creditTime;
    std::vector<char> m_codedParity; // of the frame being sent under the block code; reused
    BlockParitySizer m_paritySizer;
    FrameAssembler m_assembler;
    quint64 m_decryptionFailures = 0;
    quint64 m_framesDelivered = 0;
    quint64 m_soundDelivered = 0;
    quint64 m_framesLost = 0;
    quint64 m_fragmentsLost = 0;
    quint64 m_bytesReceived = 0;
    // Parts seen of each frame the assembler holds; as many entries as frames in assembly.
    struct FrameTally {
        quint32 number = 0;
        int dataParts = 0;
        int parityParts = 0;
        int dataArrived = 0;
        int parityArrived = 0;
    };
    std::vector<FrameTally> m_tallies;

    std::function<void(const RemotePacket &)> m_packetHandler;
    std::function<void()> m_lossHandler;

    QByteArray m_receiveBuffer;
    QByteArray m_sendBuffer;
};

} // namespace ostrel
