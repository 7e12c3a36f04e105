#include "network/direct_media_link.h"

#include "base/async.h"
#include "network/channel_labels.h"
#include "network/media_signalling.h"
#include "network/session_key_cache.h"
#include "network/session_packets.h"
#include "network/sound_packets.h"

#include <QHostInfo>
#include <QTimer>
#include <QUdpSocket>
#include <QVariant>

#include <algorithm>
#include <array>

namespace ostrel {

namespace {

using namespace std::chrono_literals;

constexpr auto kRegistrationPeriod = 300ms;
constexpr auto kProbePeriod = 2s;
// Large enough for a burst of a few big frames; the default drops datagrams under load.
constexpr int kSocketBufferBytes = 4 << 20;
constexpr qsizetype kLargestDatagram = 65536;
// A 1 ms pause after every 16 fragments (DirectMediaLink::kFragmentsPerPause) keeps a large frame
// from overrunning socket buffers on the way.
constexpr int kFragmentsPerBurst = DirectMediaLink::kFragmentsPerPause;
constexpr auto kBurstPause = 1ms;
constexpr int kKeyframeCopies = 3;
constexpr auto kKeyframeCopyPause = 25ms;
// A sound packet in a datagram of its own: version, this kind, then the packet sealed under the
// media key like a video frame (nonce, type byte 16 and payload, tag). A peer that does not know
// the kind drops it, as it drops any unknown kind.
constexpr quint8 kMediaKindSound = 4;

struct DeleteLater {
    void operator()(QObject *object) const { object->deleteLater(); }
};

QCoro::Task<void> pause(std::chrono::milliseconds duration) { co_await sleepFor(duration); }

// The server's address: an address literal as it is, otherwise the first IPv4 address the name
// resolves to, or its first address of any kind.
QCoro::Task<QHostAddress> resolveServer(QString host, std::chrono::milliseconds limit) {
    QHostAddress literal;
    if (literal.setAddress(host)) co_return literal;

    struct Lookup {
        std::optional<QHostInfo> info;
        SingleWaiter done;
    };
    // Shared with the callback, which may still run after this coroutine was abandoned.
    auto lookup = std::make_shared<Lookup>();
    std::unique_ptr<QObject, DeleteLater> context(new QObject);
    QHostInfo::lookupHost(host, context.get(), [lookup](const QHostInfo &info) {
        lookup->info = info;
        lookup->done.wake();
    });
    const bool finished = co_await lookup->done.wait(QDeadlineTimer(limit));
    if (!finished || !lookup->info) throw TimeoutError(QStringLiteral("Server name lookup timed out"));
    const QList<QHostAddress> addresses = lookup->info->addresses();
    for (const QHostAddress &address : addresses)
        if (address.protocol() == QAbstractSocket::IPv4Protocol) co_return address;
    if (addresses.isEmpty()) throw ConnectionError(QStringLiteral("Server name not found: %1").arg(host));
    co_return addresses.first();
}

} // namespace

QCoro::Task<std::shared_ptr<DirectMediaLink>>
DirectMediaLink::establish(QString password, QString ownDeviceId, DirectPeerRole role, QString serverHost,
                           quint16 serverPort, QString sessionId, QString token, DirectMediaLinkOptions options) {
    std::shared_ptr<DirectMediaLink> link;
    const std::shared_ptr<CancelScope> cancel = options.cancel;
    try {
        const auto limit = options.readyLimit;
        const QHostAddress server = co_await resolveServer(serverHost, limit);
        SessionKeyCache &keys = options.keys ? *options.keys : SessionKeyCache::shared();
        const AesKey key = co_await keys.derive(password, kMediaSaltLabel, sessionId);
        const QString roleText = role == DirectPeerRole::host ? QStringLiteral("HOST") : QStringLiteral("CONTROLLER");
        link = std::make_shared<DirectMediaLink>(
            Private{}, key, role, server, serverPort, sessionId,
            mediaRegistrationDatagram(MediaRegistration::punch, sessionId, roleText, ownDeviceId, token),
            mediaRegistrationDatagram(MediaRegistration::relay, sessionId, roleText, ownDeviceId, token),
            std::move(options));
        bool cancelled = false;
        CancelScope::Registration stop = CancelScope::onClose(cancel, [&link, &cancelled] {
            cancelled = true;
            link->m_readyWaiter.wake();
        });
        if (!cancelled && link->start()) {
            const bool woken = co_await link->m_readyWaiter.wait(QDeadlineTimer(limit));
            if (woken && !cancelled && link->isReady()) co_return link;
        }
    } catch (const std::exception &) {
        // No direct path is not an error for the session: video stays on the relay lane, which
        // the caller learns from the empty result.
    }
    if (link) link->close();
    co_return std::shared_ptr<DirectMediaLink>();
}

DirectMediaLink::DirectMediaLink(Private, const AesKey &key, DirectPeerRole role, QHostAddress serverAddress,
                                 quint16 serverPort, QString sessionId, QByteArray punch, QByteArray relay,
                                 DirectMediaLinkOptions options)
    : m_cipher(key), m_role(role), m_serverAddress(std::move(serverAddress)), m_serverPort(serverPort),
      m_sessionId(std::move(sessionId)), m_aad(m_sessionId.toUtf8()), m_punch(std::move(punch)),
      m_relay(std::move(relay)), m_options(std::move(options)),
      m_nonces(NonceRegistry::forKey(key, role == DirectPeerRole::host ? NonceOwner::mediaHost
                                                                       : NonceOwner::mediaViewer)),
      m_receiveBuffer(kLargestDatagram, Qt::Uninitialized),
      m_sendBuffer(kMaxCodedFragmentDatagram, Qt::Uninitialized) {}

DirectMediaLink::~DirectMediaLink() {
    close();
    // A handler of the link may have dropped the last reference while the socket or a timer was
    // delivering a signal: let the event loop delete them once that has returned.
    if (m_socket) m_socket->deleteLater();
}

std::shared_ptr<DirectMediaLink> DirectMediaLink::createUnregistered(const AesKey &key, DirectPeerRole role,
                                                                     QHostAddress serverAddress, quint16 serverPort,
                                                                     QString sessionId) {
    auto link = std::make_shared<DirectMediaLink>(Private{}, key, role, std::move(serverAddress), serverPort,
                                                  std::move(sessionId), QByteArray(), QByteArray(),
                                                  DirectMediaLinkOptions{});
    if (!link->start(false)) return nullptr;
    return link;
}

bool DirectMediaLink::start(bool registering) {
    m_socket = new QUdpSocket;
    if (!m_socket->bind(QHostAddress(QHostAddress::AnyIPv4), 0)) return false;
    m_socket->setSocketOption(QAbstractSocket::ReceiveBufferSizeSocketOption, QVariant(kSocketBufferBytes));
    m_socket->setSocketOption(QAbstractSocket::SendBufferSizeSocketOption, QVariant(kSocketBufferBytes));
    QObject::connect(m_socket, &QUdpSocket::readyRead, m_socket, [this] { readDatagrams(); });

    m_registrationTimer = new QTimer(m_socket);
    m_registrationTimer->setInterval(kRegistrationPeriod);
    QObject::connect(m_registrationTimer, &QTimer::timeout, m_socket, [this] { sendRegistrations(); });
    m_probeTimer = new QTimer(m_socket);
    m_probeTimer->setInterval(kProbePeriod);
    QObject::connect(m_probeTimer, &QTimer::timeout, m_socket, [this] { onProbeTimer(); });

    if (registering) {
        sendRegistrations();
        m_registrationTimer->start();
    }
    return true;
}

void DirectMediaLink::sendRegistrations() {
    if (m_closed) return;
    // PUNCH asks for the peer's address, RELAY for the server's relay in case no direct path
    // works; the server decides when to offer the relay. A lost datagram is made up for by the
    // next round.
    m_socket->writeDatagram(m_punch, m_serverAddress, m_serverPort);
    m_socket->writeDatagram(m_relay, m_serverAddress, m_serverPort);
}

void DirectMediaLink::onProbeTimer() {
    const auto self = shared_from_this();
    if (m_closed) return;
    // Keeps the path (and any NAT mapping on it) alive, and lets stale frames go even when no
    // fragment arrives to trigger it.
    if (m_candidate) sendProbe(kProbeRequest, *m_candidate);
    const int expired = m_assembler.discardExpired(FrameAssembler::Clock::now());
    if (expired > 0) settleAbandonedTallies();
    reportLosses(expired);
    if (m_closed) return;
    if (m_options.log) m_options.log(statisticsLine());
}

QString DirectMediaLink::statisticsLine() const {
    const Counters c = counters();
    return QStringLiteral("media %1 relay=%2 frags=%3 frames=%4 decryptFail=%5 drops=%6")
        .arg(m_role == DirectPeerRole::host ? QStringLiteral("HOST") : QStringLiteral("VIEWER"),
             m_relayed ? QStringLiteral("true") : QStringLiteral("false"))
        .arg(c.fragmentsAccepted)
        .arg(c.framesCompleted)
        .arg(c.decryptionFailures)
        .arg(c.framesDropped);
}

void DirectMediaLink::readDatagrams() {
    const auto self = shared_from_this();
    QHostAddress from;
    quint16 port = 0;
    while (!m_closed && m_socket->hasPendingDatagrams()) {
        const qint64 size = m_socket->readDatagram(m_receiveBuffer.data(), m_receiveBuffer.size(), &from, &port);
        if (size < 0) break;
        const QByteArrayView datagram(m_receiveBuffer.constData(), size);
        if (m_options.incoming && !m_options.incoming(from, port, datagram)) continue;
        handleDatagram(from, port, datagram);
    }
}

void DirectMediaLink::injectDatagram(const QHostAddress &from, quint16 port, QByteArrayView datagram) {
    const auto self = shared_from_this();
    if (m_closed) return;
    handleDatagram(from, port, datagram);
}

bool DirectMediaLink::isServer(const PeerCandidate &source) const {
    return source.port == m_serverPort && source.address == m_serverAddress;
}

void DirectMediaLink::handleDatagram(const QHostAddress &from, quint16 port, QByteArrayView datagram) {
    const PeerCandidate source{from, port};
    // Datagrams between the peers start with the version byte 1, which no server text does.
    if (isServer(source) && !datagram.isEmpty() && quint8(datagram[0]) != kMediaDatagramVersion) {
        const ServerOffer offer = parseServerOffer(datagram);
        if (const auto *candidate = std::get_if<CandidateOffer>(&offer)) {
            // Once relayed, the server is the candidate for good. Otherwise the named address is
            // only probed: it becomes the target when an authentic probe comes back from it, so
            // a forged offer cannot divert the video.
            if (m_relayed) return;
            m_direct = PeerCandidate{candidate->address, candidate->port};
            sendProbe(kProbeRequest, *m_direct);
            return;
        }
        if (std::holds_alternative<RelayReadyOffer>(offer)) {
            // From now on the peer may send through the server, whatever this side does.
            m_relayOffered = true;
            // The server offers its relay to every RELAY after its grace period, also when a
            // direct path already works; switching then would only add a hop. Should the peer
            // take the relay all the same, its first authentic datagram through the server moves
            // this side there too.
            if (m_relayed || m_ready) return;
            m_relayed = true;
            m_candidate = PeerCandidate{m_serverAddress, m_serverPort};
            completeReady();
            return;
        }
        if (std::holds_alternative<MalformedOffer>(offer)) return;
    }

    const bool known = (m_candidate && source == *m_candidate) || (m_direct && source == *m_direct) ||
                       ((m_relayOffered || m_relayed) && isServer(source));
    if (!known) return;
    if (datagram.size() < 3 || quint8(datagram[0]) != kMediaDatagramVersion) return;
    switch (quint8(datagram[1])) {
    case kMediaKindProbe:
        handleProbe(source, datagram);
        break;
    case kMediaKindFragment:
    case kMediaKindCodedFragment:
        handleFragment(source, datagram);
        break;
    case kMediaKindSound:
        handleSound(source, datagram);
        break;
    default:
        break;
    }
}

void DirectMediaLink::authenticFrom(const PeerCandidate &source) {
    m_lastDatagram = std::chrono::steady_clock::now();
    if (isServer(source)) {
        // The peer sends through the relay, so it may not hear us directly: follow it.
        if (!m_relayed) {
            m_relayed = true;
            m_candidate = source;
        }
    } else if (!m_relayed && m_direct && source == *m_direct) {
        // The named address answered under the session's key: a path that works.
        m_candidate = source;
    }
}

void DirectMediaLink::handleProbe(const PeerCandidate &source, QByteArrayView datagram) {
    const std::optional<quint8> value = openProbe(m_cipher, m_aad, datagram);
    if (!value) return;
    // A probe that comes back with a nonce this side sent was reflected, one seen before replayed.
    if (!m_nonces->admit(datagram.sliced(2, kGcmNonceSize))) {
        ++m_replaysDropped;
        return;
    }
    if (*value != kProbeRequest && *value != kProbeAnswer) return;
    authenticFrom(source);
    if (!m_candidate) return;
    if (*value == kProbeRequest) sendProbe(kProbeAnswer, *m_candidate);
    completeReady();
}

void DirectMediaLink::completeReady() {
    if (m_ready) return;
    m_ready = true;
    m_probeTimer->start();
    // Last: the establishing coroutine resumes inside this call.
    m_readyWaiter.wake();
}

void DirectMediaLink::handleFragment(const PeerCandidate &source, QByteArrayView datagram) {
    m_bytesReceived += quint64(datagram.size());
    const quint64 acceptedBefore = m_assembler.counters().fragmentsAccepted;
    const FrameAssembler::Outcome outcome = m_assembler.addFragment(datagram, FrameAssembler::Clock::now());
    if (m_assembler.counters().fragmentsAccepted != acceptedBefore) tallyFragment(datagram);
    std::optional<RemotePacket> packet;
    int lost = outcome.framesLost;
    if (outcome.completed) settleTally(outcome.completed->number, true);
    if (outcome.completed) {
        // Decrypted straight into the payload buffer, the type byte apart: no copy of the frame.
        const QByteArrayView sealed = outcome.completed->bytes;
        QByteArray payload(sealed.size() - kGcmOverhead - 1, Qt::Uninitialized);
        char type = 0;
        bool authentic = false;
        try {
            authentic = m_cipher.open(m_aad, sealed,
                                      {std::span<char>(&type, 1), std::span<char>(payload.data(), payload.size())});
        } catch (const CipherError &) {
            authentic = false;
        }
        if (!authentic) {
            // Not delivered: the frame number, which travels in the clear, is not recorded, so a
            // forged fragment cannot make the genuine frames look old.
            ++m_decryptionFailures;
            ++lost;
        } else if (!m_nonces->admit(sealed.first(kGcmNonceSize))) {
            // An old frame under a new number: not delivered, and its number not recorded.
            ++m_replaysDropped;
        } else {
            lost += m_assembler.markDelivered(outcome.completed->number);
            authenticFrom(source);
            if (quint8(type) == PacketType::videoFrame) {
                packet = RemotePacket{PacketType::videoFrame, std::move(payload)};
                ++m_framesDelivered;
            }
        }
    }
    if (lost > 0 || outcome.completed) settleAbandonedTallies();
    reportLosses(lost);
    if (packet && !m_closed && m_packetHandler) {
        const auto handler = m_packetHandler; // the handler may replace itself
        handler(*packet);
    }
}

void DirectMediaLink::handleSound(const PeerCandidate &source, QByteArrayView datagram) {
    // Version, kind, then the sealed packet: nonce, type byte and payload, tag.
    const QByteArrayView sealed = datagram.sliced(2);
    if (sealed.size() < kGcmOverhead + 1 + kSoundHeaderSize + 1 || sealed.size() > kGcmOverhead + 1 + kMaximumSoundPayload)
        return;
    QByteArray payload(sealed.size() - kGcmOverhead - 1, Qt::Uninitialized);
    char type = 0;
    bool authentic = false;
    try {
        authentic =
            m_cipher.open(m_aad, sealed, {std::span<char>(&type, 1), std::span<char>(payload.data(), payload.size())});
    } catch (const CipherError &) {
        authentic = false;
    }
    if (!authentic) {
        ++m_decryptionFailures;
        return;
    }
    if (!m_nonces->admit(sealed.first(kGcmNonceSize))) {
        ++m_replaysDropped;
        return;
    }
    authenticFrom(source);
    if (quint8(type) != kSoundPacketType) return;
    ++m_soundDelivered;
    if (!m_closed && m_packetHandler) {
        const auto handler = m_packetHandler; // the handler may replace itself
        handler(RemotePacket{kSoundPacketType, std::move(payload)});
    }
}

bool DirectMediaLink::sendSound(QByteArrayView payload) {
    if (!isReady() || !m_candidate || payload.size() > kMaximumSoundPayload) return false;
    QByteArray datagram;
    try {
        const char type = char(kSoundPacketType);
        const char head[] = {char(kMediaDatagramVersion), char(kMediaKindSound)};
        const QByteArray sealed = m_cipher.seal(m_aad, {QByteArrayView(&type, 1), payload});
        m_nonces->remember(QByteArrayView(sealed).first(kGcmNonceSize));
        datagram.reserve(2 + sealed.size());
        datagram.append(head, 2).append(sealed);
    } catch (const CipherError &) {
        return false;
    }
    return sendToCandidate(datagram);
}

void DirectMediaLink::tallyFragment(QByteArrayView datagram) {
    // The assembler took it, so it parses; only its header is read here.
    const std::optional<FragmentView> fragment = parseFragment(datagram);
    if (!fragment) return;
    const FragmentHeader &header = fragment->header;
    auto tally = std::find_if(m_tallies.begin(), m_tallies.end(),
                              [&](const FrameTally &t) { return t.number == header.frameNumber; });
    if (tally == m_tallies.end()) {
        // Bounded like the assembler itself: a tally whose frame it no longer holds is settled.
        if (m_tallies.size() > std::size_t(kMaxFramesInAssembly)) settleAbandonedTallies();
        if (m_tallies.size() > std::size_t(kMaxFramesInAssembly)) settleTally(m_tallies.front().number, false);
        m_tallies.push_back(FrameTally{header.frameNumber, header.partCount, header.parityCount, 0, 0});
        tally = m_tallies.end() - 1;
    }
    if (header.isParity())
        ++tally->parityArrived;
    else
        ++tally->dataArrived;
}

void DirectMediaLink::settleTally(quint32 number, bool completed) {
    const auto tally =
        std::find_if(m_tallies.begin(), m_tallies.end(), [&](const FrameTally &t) { return t.number == number; });
    if (tally == m_tallies.end()) return;
    // Parity parts still on their way when the data was whole are not lost; those of a frame
    // given up are.
    const int missing = completed ? tally->dataParts - tally->dataArrived
                                  : tally->dataParts + tally->parityParts - tally->dataArrived - tally->parityArrived;
    m_fragmentsLost += quint64(std::max(missing, 0));
    m_tallies.erase(tally);
}

void DirectMediaLink::settleAbandonedTallies() {
    if (m_tallies.empty()) return;
    const std::vector<quint32> held = m_assembler.framesInAssembly();
    for (std::size_t i = 0; i < m_tallies.size();) {
        const quint32 number = m_tallies[i].number;
        if (number > m_assembler.lastDelivered() && std::find(held.begin(), held.end(), number) != held.end()) {
            ++i;
            continue;
        }
        settleTally(number, false);
    }
}

void DirectMediaLink::reportLosses(int count) {
    if (count > 0) m_framesLost += quint64(count);
    for (int i = 0; i < count && !m_closed; ++i) {
        if (!m_lossHandler) return;
        const auto handler = m_lossHandler;
        handler();
    }
}

bool DirectMediaLink::sendToCandidate(QByteArrayView datagram) {
    if (m_closed || !m_candidate) return false;
    if (m_options.outgoing && !m_options.outgoing(datagram)) return true; // lost on the way
    return m_socket->writeDatagram(datagram.data(), datagram.size(), m_candidate->address, m_candidate->port) ==
           datagram.size();
}

bool DirectMediaLink::sendProbe(quint8 value, const PeerCandidate &to) {
    if (m_closed) return false;
    const QByteArray probe = sealProbe(m_cipher, m_aad, value);
    // Remembered, so that the probe reflected back cannot pass for the peer's.
    m_nonces->remember(QByteArrayView(probe).sliced(2, kGcmNonceSize));
    if (m_options.outgoing && !m_options.outgoing(probe)) return true; // lost on the way
    return m_socket->writeDatagram(probe, to.address, to.port) == probe.size();
}

QCoro::Task<bool> DirectMediaLink::sendFragments(quint32 frameNumber, const QByteArray &frame, MediaRepair repair,
                                                 QByteArrayView parityDatagram) {
    const int count = fragmentPartCount(frame.size());
    const int parts = repair == MediaRepair::blockCode ? count + int(m_codedParity.size() / kFragmentPartSize) : count;
    const std::span<char> buffer(m_sendBuffer.data(), m_sendBuffer.size());
    for (int i = 0; i < parts; ++i) {
        const qsizetype size =
            repair == MediaRepair::blockCode
                ? writeCodedFragment(buffer, frameNumber, frame, i, parts - count, m_codedParity)
                : writeDataFragment(buffer, frameNumber, frame, i);
        if (m_burstAllowance > kFragmentsPerBurst) {
            const bool mayGo = co_await awaitSendCredit();
            if (!mayGo) co_return false;
        }
        if (!sendToCandidate(QByteArrayView(m_sendBuffer.constData(), size))) co_return false;
        if (m_burstAllowance <= kFragmentsPerBurst && i % kFragmentsPerBurst == kFragmentsPerBurst - 1) {
            co_await pause(kBurstPause);
            if (m_closed) co_return false;
        }
    }
    if (repair == MediaRepair::blockCode) co_return true;
    if (m_burstAllowance > kFragmentsPerBurst) {
        const bool mayGo = co_await awaitSendCredit();
        if (!mayGo) co_return false;
    }
    co_return sendToCandidate(parityDatagram);
}

void DirectMediaLink::setBurstAllowance(int fragments) noexcept {
    m_burstAllowance = std::max(fragments, kFragmentsPerBurst);
    m_sendCredit = m_burstAllowance;
    m_creditTime = std::chrono::steady_clock::now();
}

QCoro::Task<bool> DirectMediaLink::awaitSendCredit() {
    constexpr double kFragmentsPerMicrosecond =
        double(kFragmentsPerBurst) / double(std::chrono::duration_cast<std::chrono::microseconds>(kBurstPause).count());
    for (;;) {
        const auto now = std::chrono::steady_clock::now();
        const double elapsed = double(std::chrono::duration_cast<std::chrono::microseconds>(now - m_creditTime).count());
        m_sendCredit = std::min(double(m_burstAllowance), m_sendCredit + std::max(0.0, elapsed) * kFragmentsPerMicrosecond);
        m_creditTime = now;
        if (m_sendCredit >= 1) {
            m_sendCredit -= 1;
            co_return true;
        }
        co_await pause(kBurstPause);
        if (m_closed) co_return false;
    }
}

QCoro::Task<qint64> DirectMediaLink::sendVideo(QByteArray payload, bool keyframe) {
    const auto self = shared_from_this();
    if (!isReady() || !m_candidate || payload.size() > kMaxEncryptedFrame) co_return -1;
    QByteArray frame;
    try {
        const char type = char(PacketType::videoFrame);
        frame = m_cipher.seal(m_aad, {QByteArrayView(&type, 1), payload});
        m_nonces->remember(QByteArrayView(frame).first(kGcmNonceSize));
    } catch (const CipherError &) {
        co_return -1;
    }
    const int count = fragmentPartCount(frame.size());
    if (count == 0) co_return -1;

    const quint32 frameNumber = m_nextFrameNumber++;
    // Fixed for the whole frame, copies included, even if the scheme changes meanwhile.
    const MediaRepair repair = m_repair;
    std::array<char, kMaxFragmentDatagram> parity;
    QByteArrayView parityDatagram;
    const int parityCount = repair == MediaRepair::blockCode ? m_paritySizer.parityCount(count) : 1;
    if (repair == MediaRepair::blockCode) {
        computeCodedParity(frame, parityCount, m_codedParity);
    } else {
        parityDatagram = QByteArrayView(parity.data(), writeParityFragment(parity, frameNumber, frame));
    }
    const bool sent = co_await sendFragments(frameNumber, frame, repair, parityDatagram);
    if (!sent) co_return -1;
    m_paritySizer.frameSent(count, parityCount, true);
    // The decoder cannot go on without a keyframe: two more copies, which the receiver also uses
    // to fill parts missing from the first one, and ignores once the frame is complete.
    for (int copy = 1; keyframe && copy < kKeyframeCopies; ++copy) {
        co_await pause(kKeyframeCopyPause);
        if (m_closed) break;
        const bool again = co_await sendFragments(frameNumber, frame, repair, parityDatagram);
        if (!again) break;
        m_paritySizer.frameSent(count, parityCount, false);
    }
    co_return frameNumber;
}

quint16 DirectMediaLink::localPort() const { return m_socket ? m_socket->localPort() : 0; }

DirectMediaLink::Counters DirectMediaLink::counters() const noexcept {
    const FrameAssembler::Counters &a = m_assembler.counters();
    return Counters{a.fragmentsAccepted, a.framesCompleted, m_decryptionFailures, a.framesDropped,
                    m_framesDelivered,   m_framesLost,       m_fragmentsLost,        m_bytesReceived,
                    m_soundDelivered};
}

void DirectMediaLink::close() {
    if (m_closed) return;
    m_closed = true;
    if (m_registrationTimer) {
        m_registrationTimer->stop();
        m_registrationTimer->disconnect();
    }
    if (m_probeTimer) {
        m_probeTimer->stop();
        m_probeTimer->disconnect();
    }
    if (m_socket) {
        m_socket->disconnect();
        m_socket->close();
    }
    m_assembler.clear();
    m_tallies.clear();
}

} // namespace ostrel
