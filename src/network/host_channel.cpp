#include "network/host_channel.h"

#include "network/remote_broker.h"

#include <QDateTime>

using namespace std::chrono_literals;

namespace ostrel {

namespace {
constexpr auto kConnectTimeout = 5s;
// The registration answer has no limit of its own on the wire; a server that never answers must
// not leave the home screen "connecting" forever.
constexpr auto kRegistrationAnswerTimeout = 10s;
constexpr int kLineLimit = 512;
} // namespace

HostChannel::HostChannel(QString host, quint16 port, QObject *parent)
    : QObject(parent), m_host(std::move(host)), m_port(port) {
    m_heartbeat.setInterval(kHeartbeatPeriod);
    QObject::connect(&m_heartbeat, &QTimer::timeout, this, [this] {
        // Fire and forget: a failing write shows up as a failed read in the listening loop.
        if (m_channel) m_channel->addLine(QStringLiteral("HEARTBEAT"));
    });
}

HostChannel::~HostChannel() { close(); }

// Both coroutines below declare every local before their first suspension and have no early
// co_return: GCC 12 destroys a coroutine's parameters twice when a co_return precedes the
// declaration of a later local. After each resumption they check that this channel still exists
// (its owner may have destroyed it meanwhile) before touching a member.

QCoro::Task<void> HostChannel::connect(LossHandler onLoss, IncomingHandler onIncoming, QString deviceId) {
    QPointer<HostChannel> self(this);
    std::shared_ptr<ByteChannel> channel;
    QString reply;
    bool current = false;
    m_closed = false;
    const quint64 generation = ++m_generation;
    m_attempt = std::make_shared<CancelScope>();
    std::shared_ptr<CancelScope> attempt = m_attempt;
    channel = co_await ByteChannel::connectTo(m_host, m_port, kConnectTimeout, attempt);
    if (self) m_channel = channel;
    try {
        co_await performHandshake(*channel);
        channel->addLine(QStringLiteral("HOST|%1|%2").arg(deviceId).arg(QDateTime::currentMSecsSinceEpoch() * 1000));
        co_await channel->flush(QDeadlineTimer(kConnectTimeout));
        reply = co_await channel->readLine(kLineLimit, QDeadlineTimer(kRegistrationAnswerTimeout));
        if (!isRegistrationAccepted(reply, deviceId)) {
            throw RendezvousException(QStringLiteral("Registro persistente rechazado: %1").arg(reply));
        }
    } catch (...) {
        channel->close();
        if (self && m_channel == channel) m_channel.reset();
        throw;
    }
    // close() or a newer connect() may have run while we waited for the answer.
    current = self && !m_closed && generation == m_generation;
    if (current) {
        m_heartbeat.start();
        _listen(channel, generation, std::move(onLoss), std::move(onIncoming)); // runs detached
    } else {
        channel->close();
    }
}

QCoro::Task<void> HostChannel::_listen(std::shared_ptr<ByteChannel> channel, quint64 generation,
                                       LossHandler onLoss, IncomingHandler onIncoming) {
    QPointer<HostChannel> self(this);
    QString line;
    QString error;
    std::optional<IncomingSession> incoming;
    bool failed = false;
    bool listening = true;
    while (listening) {
        try {
            line = co_await channel->readLine(kLineLimit);
        } catch (const std::exception &readError) {
            error = describeException(readError);
            failed = true;
        }
        if (failed) {
            channel->close();
            listening = false;
            // A loss is reported only for the current registration and only if nobody closed it.
            if (self && !m_closed && generation == m_generation) {
                m_heartbeat.stop();
                m_channel.reset();
                if (onLoss) onLoss(error); // may destroy this channel: nothing of ours after it
            }
        } else {
            incoming = parseIncomingLine(line);
            if (incoming && onIncoming) onIncoming(*incoming);
            listening = self && generation == m_generation;
        }
    }
}

void HostChannel::close() {
    m_closed = true;
    m_heartbeat.stop();
    if (auto channel = std::exchange(m_channel, nullptr)) channel->close();
    // Last: a connection attempt that ends here resumes its registration before this returns.
    if (auto attempt = std::exchange(m_attempt, nullptr)) attempt->close();
}

} // namespace ostrel
