#pragma once
// The long-lived presence registration through which the server announces incoming sessions.

#include "network/byte_channel.h"
#include "network/rendezvous_replies.h"

#include <QCoroTask>
#include <QObject>
#include <QString>
#include <QTimer>

#include <functional>
#include <memory>

namespace ostrel {

enum class PresenceState { connecting, available, unavailable };

// Event thread only. Reused across registrations: the owner calls close() before every new
// connect() and after a loss, and retries on its own schedule.
//
// Handlers are called from the listening loop; they may call close() (or start a new connect())
// on this channel. The incoming handler is not awaited, so it must not block.
class HostChannel : public QObject {
    Q_OBJECT
public:
    using LossHandler = std::function<void(const QString &error)>;
    using IncomingHandler = std::function<void(const IncomingSession &)>;

    static constexpr std::chrono::seconds kHeartbeatPeriod{25};

    HostChannel(QString host, quint16 port, QObject *parent = nullptr);
    ~HostChannel() override;

    // Registers deviceId and starts listening; completes once the server confirmed with
    // "OK|{deviceId}". Connection and handshake failures pass through; any other answer is
    // "Registro persistente rechazado: {reply}".
    QCoro::Task<void> connect(LossHandler onLoss, IncomingHandler onIncoming, QString deviceId);

    // Ends the registration quietly: the listening loop stops without calling the loss handler.
    void close();

    bool isRegistered() const noexcept { return m_channel != nullptr; }

    // The heartbeat period is fixed by the protocol; tests shorten it to see a registration
    // kept alive by a server with a short presence timeout.
    void setHeartbeatInterval(std::chrono::milliseconds interval) { m_heartbeat.setInterval(interval); }

private:
    QCoro::Task<void> _listen(std::shared_ptr<ByteChannel> channel, quint64 generation,
                              LossHandler onLoss, IncomingHandler onIncoming);

    QString m_host;
    quint16 m_port;
    std::shared_ptr<ByteChannel> m_channel;
    // The registration under way or in place: close() ends it even before its connection stands.
    std::shared_ptr<CancelScope> m_attempt;
    QTimer m_heartbeat;
    bool m_closed = false;
    // Tells a listening loop of an older registration that it is no longer the current one.
    quint64 m_generation = 0;
};

} // namespace ostrel
