#include "network/host_channel.h"

#include "network/remote_broker.h"

#include <QDateTime>
#include <QStringList>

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

QCoro::Task<void> HostChannel::connect(LossHandler onLoss, IncomingHandler onIncoming, QString deviceId) {
    m_closed = false;
    const quint64 generation = ++m_generation;
    auto channel = co_await ByteChannel::connectTo(m_host, m_port, kConnectTimeout);
    m_channel = channel;
    try {
        co_await performHandshake(*channel);
        const qint64 micros = QDateTime::currentMSecsSinceEpoch() * 1000;
        channel->addLine(QStringLiteral("HOST|%1|%2").arg(deviceId).arg(micros));
        co_await channel->flush(QDeadlineTimer(kConnectTimeout));
        const QString reply = co_await channel->readLine(kLineLimit, QDeadlineTimer(kRegistrationAnswerTimeout));
        if (reply != QStringLiteral("OK|%1").arg(deviceId)) {
            throw RendezvousException(QStringLiteral("Registro persistente rechazado: %1").arg(reply));
        }
    } catch (...) {
        channel->close();
        if (m_channel == channel) m_channel.reset();
        throw;
    }
    if (m_closed || generation != m_generation) {
        // close() or a newer connect() ran while we waited for the answer.
        channel->close();
        co_return;
    }
    m_heartbeat.start();
    _listen(channel, generation, std::move(onLoss), std::move(onIncoming)); // runs detached
}

QCoro::Task<void> HostChannel::_listen(std::shared_ptr<ByteChannel> channel, quint64 generation,
                                       LossHandler onLoss, IncomingHandler onIncoming) {
    QPointer<HostChannel> self(this);
    while (true) {
        QString line;
        try {
            line = co_await channel->readLine(kLineLimit);
        } catch (const std::exception &error) {
            channel->close();
            // A loss is reported only for the current registration and only if nobody closed it.
            if (!self || m_closed || generation != m_generation) co_return;
            m_heartbeat.stop();
            m_channel.reset();
            if (onLoss) onLoss(describeException(error));
            co_return;
        }
        const QStringList fields = line.split(QLatin1Char('|'));
        if (fields.size() < 4 || fields[0] != QLatin1String("INCOMING")) continue;
        if (onIncoming) onIncoming(IncomingSession{fields[1], fields[2], fields[3]});
        if (!self || generation != m_generation) co_return;
    }
}

void HostChannel::close() {
    m_closed = true;
    m_heartbeat.stop();
    if (auto channel = std::exchange(m_channel, nullptr)) channel->close();
}

} // namespace ostrel
