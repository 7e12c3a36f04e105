#pragma once
// One connected TCP socket read as exact-length blocks and bounded text lines.

#include "base/async.h"

#include <QByteArray>
#include <QDeadlineTimer>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTcpSocket>
#include <QCoroTask>

#include <chrono>
#include <deque>
#include <memory>
#include <optional>

namespace ostrel {

inline QDeadlineTimer noDeadline() { return QDeadlineTimer(QDeadlineTimer::Forever); }

// Event thread only. At most one read may be outstanding at a time (the users of a channel read
// from one sequential loop each); writes may interleave with reads freely.
//
// Always held by std::shared_ptr: a pending read keeps the channel alive, so an owner may drop
// its reference (or call close) while a read waits without leaving the reader on freed memory.
// Time limits are the callers' business: each read and flush takes an optional deadline and
// fails with TimeoutError when it passes; the channel stays usable, but a partly read block or
// line is lost.
class ByteChannel : public QObject, public std::enable_shared_from_this<ByteChannel> {
    Q_OBJECT
public:
    static constexpr int kDefaultMaximumLineLength = 512;

    // Takes ownership of an already connected socket and subscribes to it at once.
    static std::shared_ptr<ByteChannel> adopt(QTcpSocket *socket);

    // Connects with the given time limit and switches off the send delay (TCP no-delay).
    // Fails with TimeoutError or with ConnectionError carrying the socket's error text.
    static QCoro::Task<std::shared_ptr<ByteChannel>> connectTo(QString host, quint16 port,
                                                               std::chrono::milliseconds timeout);

    ~ByteChannel() override;

    // Exactly n bytes; n == 0 completes at once, n < 0 is an ArgumentError. Buffered bytes are
    // always delivered before the end ("Connection closed") or the socket's error is reported.
    QCoro::Task<QByteArray> readExactly(qint64 n, QDeadlineTimer deadline = noDeadline());

    // One line ended by a line feed, carriage returns removed, trailing white space dropped,
    // bytes mapped one-to-one onto code points 0..255. Fails with "Control line is too long" once
    // maximumLength bytes have gathered without a line feed.
    QCoro::Task<QString> readLine(int maximumLength = kDefaultMaximumLineLength,
                                  QDeadlineTimer deadline = noDeadline());

    // Queues bytes for sending; never waits.
    void add(const QByteArray &bytes);
    // Adds an ASCII protocol line and its line feed.
    void addLine(const QString &line);
    // Completes when everything added so far has been handed to the operating system.
    QCoro::Task<void> flush(QDeadlineTimer deadline = noDeadline());

    // Ends the channel: a waiting read fails with "Connection closed", the socket is aborted
    // (no graceful shutdown). Idempotent.
    void close();

    bool isClosed() const noexcept { return m_closed; }
    QString peerAddress() const;
    quint16 localPort() const;

private:
    explicit ByteChannel(QTcpSocket *socket);
    void onReadyRead();
    void onDisconnected();
    void onError(QAbstractSocket::SocketError error);
    void onBytesWritten();
    // Waits until the queue holds data; throws the stored error, "Connection closed" or a
    // TimeoutError.
    QCoro::Task<void> waitForData(QDeadlineTimer deadline);
    [[noreturn]] void throwEnded() const;

    QPointer<QTcpSocket> m_socket;
    std::deque<QByteArray> m_queue;
    qsizetype m_headOffset = 0;
    std::optional<QString> m_storedError;
    bool m_finished = false;
    bool m_closed = false;
    SingleWaiter m_readWaiter;
    SingleWaiter m_writeWaiter;
};

} // namespace ostrel
