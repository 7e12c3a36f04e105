#pragma once
// A UDP proxy that stands in for a bad network between a client and a UDP service: it drops,
// delays, reorders and duplicates datagrams and can limit the rate, all drawn from a seeded
// generator so that a run can be repeated. Optionally it also forwards TCP on the same port
// number, unimpaired, for clients that reach one service over both (the rendezvous server takes
// its lanes over TCP and the direct media path's datagrams on the same port).
//
// Clients send to port(); each client gets its own upstream socket, so the service sees one
// address per client and its answers go back to that client from port(). Datagrams that reach
// an upstream socket from anyone but the service are dropped: two peers that meet through the
// service cannot pass the proxy directly, so their traffic runs through the service.
//
// Event thread only; works inside any running Qt event loop.

#include <QByteArray>
#include <QHostAddress>
#include <QObject>

#include <chrono>
#include <map>
#include <memory>
#include <random>
#include <vector>

class QTcpServer;
class QTimer;
class QUdpSocket;

namespace ostrel::test {

struct NetworkImpairment {
    double loss = 0;      // share of datagrams dropped, 0 … 1
    double duplicate = 0; // share of datagrams sent twice
    double reorder = 0;   // share held back by `reorderDelay`, so that later datagrams overtake them
    std::chrono::microseconds delay{0};        // added to every datagram
    std::chrono::microseconds jitter{0};       // plus a uniform share of this
    std::chrono::microseconds reorderDelay{3000};
    // Bits per second leaving the proxy in this direction; 0 means unlimited. Datagrams that would
    // wait longer than `queueLimit` behind the limit are dropped, as a router's queue does.
    qint64 rateBitsPerSecond = 0;
    std::chrono::microseconds queueLimit{200'000};
    // Datagrams shorter than this pass untouched and draw nothing from the generator: small
    // signalling (registrations, probes) then does not shift the loss pattern of the bulk.
    qsizetype impairFromSize = 0;
    quint64 seed = 1;
};

class UdpLossProxy {
public:
    enum class Direction { toService, toClient };

    struct Counters {
        quint64 received = 0;   // datagrams that entered the proxy in this direction
        quint64 impaired = 0;   // of those, the ones subject to the impairment (size rule)
        quint64 dropped = 0;    // lost on purpose or at the rate limit
        quint64 duplicated = 0;
        quint64 reordered = 0;
        quint64 forwarded = 0;  // datagrams sent on, copies included
        quint64 bytesForwarded = 0;
    };

    // Listens on 127.0.0.1 on an ephemeral port (with TCP on the same number when `forwardTcp`)
    // and forwards to `service`:`servicePort`. Throws std::runtime_error when it cannot bind.
    UdpLossProxy(QHostAddress service, quint16 servicePort, bool forwardTcp = false);
    ~UdpLossProxy();
    UdpLossProxy(const UdpLossProxy &) = delete;
    UdpLossProxy &operator=(const UdpLossProxy &) = delete;

    quint16 port() const noexcept { return m_port; }

    // Takes effect for the next datagram; restarts that direction's generator from the seed.
    void setImpairment(Direction direction, const NetworkImpairment &impairment);
    Counters counters(Direction direction) const noexcept { return m_directions[index(direction)].counters; }
    // Datagrams still held back by delay, reordering or the rate limit.
    std::size_t pending() const noexcept { return m_pending.size(); }

private:
    struct Client;
    struct Held {
        std::shared_ptr<Client> client;
        Direction direction;
        QByteArray datagram;
    };
    struct DirectionState {
        NetworkImpairment impairment;
        std::mt19937_64 random;
        Counters counters;
        std::chrono::steady_clock::time_point linkFreeAt{};
    };

    static std::size_t index(Direction d) noexcept { return d == Direction::toService ? 0 : 1; }
    double draw(DirectionState &state);
    void readClients();
    void readService(const std::shared_ptr<Client> &client);
    void pass(const std::shared_ptr<Client> &client, Direction direction, const QByteArray &datagram);
    void schedule(const std::shared_ptr<Client> &client, Direction direction, const QByteArray &datagram,
                  std::chrono::steady_clock::time_point at);
    void send(const Client &client, Direction direction, const QByteArray &datagram);
    void releaseDue();
    void armTimer();
    void acceptTcp();

    QHostAddress m_service;
    quint16 m_servicePort;
    quint16 m_port = 0;
    std::unique_ptr<QObject> m_context; // parent of sockets and timer
    QUdpSocket *m_listener = nullptr;
    QTcpServer *m_tcp = nullptr;
    QTimer *m_timer = nullptr;
    std::vector<std::shared_ptr<Client>> m_clients;
    DirectionState m_directions[2];
    std::multimap<std::chrono::steady_clock::time_point, Held> m_pending;
};

} // namespace ostrel::test
