/*
 * Relays datagrams between clients and one service, giving each client address its own upstream
 * socket. Both directions meet in pass(), which draws the impairment, works out when the datagram
 * may leave, and then sends it at once or puts it into a queue ordered by time. One single-shot
 * timer serves that queue and is armed for its earliest entry. TCP connections bypass all this and
 * are piped straight through.
 */
#include "support/network/udp_loss_proxy.h"

#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <QUdpSocket>
#include <QVariant>

#include <stdexcept>

namespace ostrel::test {

namespace {

using Clock = std::chrono::steady_clock;

// 8 MiB asked for in each direction, so that bursts are less likely to be lost in the kernel,
// where the counters would not see them.
constexpr int kSocketBufferBytes = 8 << 20;
// At the limit, datagrams from new addresses are discarded before pass() and appear in no counter;
// known clients go on working.
constexpr std::size_t kMaxClients = 64;
// No UDP payload is longer than this, so a read never cuts one short.
constexpr qsizetype kLargestDatagram = 65536;

// Both ends of one forwarded TCP connection; each closes the other. Both sockets stay with the
// proxy's context until the proxy goes, so that bytes still queued on one side are not cut off
// by deleting it.
void pipeTcp(QObject *context, QTcpSocket *client, const QHostAddress &service, quint16 port) {
    auto *upstream = new QTcpSocket(context);
    // While the other side is not connected the bytes stay in the sender's read buffer; for the
    // client's early bytes, the connected handler below picks them up.
    auto forward = [](QTcpSocket *from, QTcpSocket *to) {
        QObject::connect(from, &QTcpSocket::readyRead, to, [from, to] {
            if (to->state() == QAbstractSocket::ConnectedState) to->write(from->readAll());
        });
    };
    forward(client, upstream);
    forward(upstream, client);
    // Bytes the client sent before the service took the connection.
    QObject::connect(upstream, &QTcpSocket::connected, client, [client, upstream] { upstream->write(client->readAll()); });
    QObject::connect(upstream, &QTcpSocket::disconnected, client, [client] { client->disconnectFromHost(); });
    // A connection the service refuses never becomes connected and so never reports a disconnect;
    // without this the client would wait on.
    QObject::connect(upstream, &QTcpSocket::errorOccurred, client, [client] { client->disconnectFromHost(); });
    QObject::connect(client, &QTcpSocket::disconnected, upstream, [upstream] { upstream->disconnectFromHost(); });
    upstream->connectToHost(service, port);
}

} // namespace

// Shared by the client list and by held datagrams, so an entry in the queue keeps its client's
// record alive.
struct UdpLossProxy::Client {
    QHostAddress address;
    quint16 port = 0;
    QUdpSocket *upstream = nullptr; // owned by the proxy's context
};

UdpLossProxy::UdpLossProxy(QHostAddress service, quint16 servicePort, bool forwardTcp)
    : m_service(std::move(service)), m_servicePort(servicePort), m_context(std::make_unique<QObject>()) {
    // UDP and TCP on the same number: try ephemeral UDP ports until TCP can have the number too.
    for (int attempt = 0; attempt < 20 && m_port == 0; ++attempt) {
        auto *listener = new QUdpSocket(m_context.get());
        if (!listener->bind(QHostAddress::LocalHost, 0)) {
            delete listener;
            continue;
        }
        if (forwardTcp) {
            auto *tcp = new QTcpServer(m_context.get());
            // If UDP got 40001 but TCP cannot have it, both sockets are deleted and the next
            // attempt starts with a new number. m_port stays 0 until a pair fits, which keeps the
            // loop going.
            if (!tcp->listen(QHostAddress::LocalHost, listener->localPort())) {
                delete tcp;
                delete listener;
                continue;
            }
            m_tcp = tcp;
        }
        m_listener = listener;
        m_port = listener->localPort();
    }
    if (m_port == 0) throw std::runtime_error("the UDP proxy could not bind a port");
    // Options reach the system's socket only once it exists, hence after bind().
    m_listener->setSocketOption(QAbstractSocket::ReceiveBufferSizeSocketOption, QVariant(kSocketBufferBytes));
    m_listener->setSocketOption(QAbstractSocket::SendBufferSizeSocketOption, QVariant(kSocketBufferBytes));
    QObject::connect(m_listener, &QUdpSocket::readyRead, m_context.get(), [this] { readClients(); });
    if (m_tcp) QObject::connect(m_tcp, &QTcpServer::newConnection, m_context.get(), [this] { acceptTcp(); });
    m_timer = new QTimer(m_context.get());
    m_timer->setSingleShot(true);
    // The default coarse timer may be off by some percent, which would blur delays of a few
    // milliseconds.
    m_timer->setTimerType(Qt::PreciseTimer);
    QObject::connect(m_timer, &QTimer::timeout, m_context.get(), [this] { releaseDue(); });
    setImpairment(Direction::toService, {});
    setImpairment(Direction::toClient, {});
}

UdpLossProxy::~UdpLossProxy() = default;

// Counters, the link's busy time and datagrams already queued are left as they are. The seeds of
// the two directions never coincide: seed 1 gives 2 and 3, seed 2 gives 4 and 5.
void UdpLossProxy::setImpairment(Direction direction, const NetworkImpairment &impairment) {
    DirectionState &state = m_directions[index(direction)];
    state.impairment = impairment;
    // Each direction draws from its own sequence, so traffic one way never shifts the other's.
    state.random.seed(impairment.seed * 2 + index(direction));
}

double UdpLossProxy::draw(DirectionState &state) {
    // 53 random bits: the same value for the same seed on every platform, unlike the standard
    // distributions.
    return double(state.random() >> 11) * (1.0 / 9007199254740992.0);
}

void UdpLossProxy::acceptTcp() {
    while (QTcpSocket *client = m_tcp->nextPendingConnection()) {
        client->setParent(m_context.get());
        pipeTcp(m_context.get(), client, m_service, m_servicePort);
    }
}

void UdpLossProxy::readClients() {
    QByteArray buffer(kLargestDatagram, Qt::Uninitialized);
    // Reads until nothing is left, because readyRead is not repeated while datagrams are still
    // waiting.
    while (m_listener->hasPendingDatagrams()) {
        QHostAddress from;
        quint16 port = 0;
        const qint64 size = m_listener->readDatagram(buffer.data(), buffer.size(), &from, &port);
        if (size < 0) break;
        std::shared_ptr<Client> client;
        for (const auto &known : m_clients)
            if (known->port == port && known->address == from) client = known;
        if (!client) {
            if (m_clients.size() >= kMaxClients) continue;
            client = std::make_shared<Client>();
            client->address = from;
            client->port = port;
            client->upstream = new QUdpSocket(m_context.get());
            if (!client->upstream->bind(QHostAddress::LocalHost, 0)) continue;
            client->upstream->setSocketOption(QAbstractSocket::ReceiveBufferSizeSocketOption,
                                              QVariant(kSocketBufferBytes));
            client->upstream->setSocketOption(QAbstractSocket::SendBufferSizeSocketOption,
                                              QVariant(kSocketBufferBytes));
            // A weak pointer, so that the connection does not itself keep the client alive.
            const std::weak_ptr<Client> weak = client;
            QObject::connect(client->upstream, &QUdpSocket::readyRead, m_context.get(), [this, weak] {
                if (const auto c = weak.lock()) readService(c);
            });
            m_clients.push_back(client);
        }
        // Copies just the bytes received, as the buffer is overwritten by the next read.
        pass(client, Direction::toService, QByteArray(buffer.constData(), size));
    }
}

void UdpLossProxy::readService(const std::shared_ptr<Client> &client) {
    QByteArray buffer(kLargestDatagram, Qt::Uninitialized);
    while (client->upstream->hasPendingDatagrams()) {
        QHostAddress from;
        quint16 port = 0;
        const qint64 size = client->upstream->readDatagram(buffer.data(), buffer.size(), &from, &port);
        if (size < 0) break;
        if (port != m_servicePort || from != m_service) continue; // not through the service
        pass(client, Direction::toClient, QByteArray(buffer.constData(), size));
    }
}

// Decides the fate of one datagram. Those below impairFromSize skip the draws but still get the
// fixed delay and the rate limit.
void UdpLossProxy::pass(const std::shared_ptr<Client> &client, Direction direction, const QByteArray &datagram) {
    DirectionState &state = m_directions[index(direction)];
    const NetworkImpairment &impairment = state.impairment;
    ++state.counters.received;
    const Clock::time_point now = Clock::now();
    int copies = 1;
    auto at = now + impairment.delay;
    if (datagram.size() >= impairment.impairFromSize) {
        ++state.counters.impaired;
        // Always the same four draws per datagram, so the pattern depends only on its position.
        const double lose = draw(state);
        const double twice = draw(state);
        const double hold = draw(state);
        const double jitter = draw(state);
        if (lose < impairment.loss) {
            ++state.counters.dropped;
            return;
        }
        if (twice < impairment.duplicate) {
            copies = 2;
            ++state.counters.duplicated;
        }
        at += std::chrono::duration_cast<Clock::duration>(impairment.jitter * jitter);
        // Held for 3 ms, a datagram that came at 0 ms is overtaken by one that came at 1 ms and
        // was not held.
        if (hold < impairment.reorder) {
            at += impairment.reorderDelay;
            ++state.counters.reordered;
        }
    }
    // Each copy takes its own turn on the limited link, so one of a pair may be dropped while the
    // other goes out.
    for (int copy = 0; copy < copies; ++copy) {
        auto leave = at;
        if (impairment.rateBitsPerSecond > 0) {
            // The datagram leaves once the ones before it have, at the limited rate.
            leave = std::max(leave, state.linkFreeAt);
            if (leave - now > impairment.queueLimit) {
                ++state.counters.dropped;
                continue;
            }
            // The link is busy for the time the bits take: 1250 bytes at 1,000,000 bits per second
            // are 10,000 bits, or 10 ms. The next datagram cannot leave before that.
            state.linkFreeAt = leave + std::chrono::nanoseconds(qint64(datagram.size()) * 8 * 1'000'000'000 /
                                                                impairment.rateBitsPerSecond);
        }
        // With anything pending, even a datagram due now goes through the queue; sent directly, it
        // could pass one that is due but still waiting for the timer.
        if (leave <= now && m_pending.empty())
            send(*client, direction, datagram);
        else
            schedule(client, direction, datagram, leave);
    }
}

void UdpLossProxy::schedule(const std::shared_ptr<Client> &client, Direction direction, const QByteArray &datagram,
                            Clock::time_point at) {
    // Entries with equal times keep their order of insertion, so a constant delay does not reorder
    // them.
    m_pending.emplace(at, Held{client, direction, datagram});
    armTimer();
}

void UdpLossProxy::send(const Client &client, Direction direction, const QByteArray &datagram) {
    DirectionState &state = m_directions[index(direction)];
    const qint64 written = direction == Direction::toService
                               ? client.upstream->writeDatagram(datagram, m_service, m_servicePort)
                               : m_listener->writeDatagram(datagram, client.address, client.port);
    // Only a datagram written whole counts as forwarded; a failed write is not added to `dropped`
    // either.
    if (written == datagram.size()) {
        ++state.counters.forwarded;
        state.counters.bytesForwarded += quint64(datagram.size());
    }
}

void UdpLossProxy::releaseDue() {
    const Clock::time_point now = Clock::now();
    while (!m_pending.empty() && m_pending.begin()->first <= now) {
        // Taking the node out first removes the entry from the queue while its client and data
        // stay valid for the send.
        const auto node = m_pending.extract(m_pending.begin());
        send(*node.mapped().client, node.mapped().direction, node.mapped().datagram);
    }
    armTimer();
}

void UdpLossProxy::armTimer() {
    if (m_pending.empty()) {
        m_timer->stop();
        return;
    }
    const auto wait = m_pending.begin()->first - Clock::now();
    // Rounded up so the timer does not fire before the entry is due: with 1.2 ms left it waits 2
    // ms, whereas 1 ms would find nothing to send.
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(wait);
    // An entry already overdue gives a negative wait, raised to 0 here. Starting a running timer
    // restarts it, so a newly queued earlier entry takes over.
    m_timer->start(std::max<std::chrono::milliseconds>(ms, std::chrono::milliseconds(0)));
}

} // namespace ostrel::test
