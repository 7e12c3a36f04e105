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
#include <span>
#include <utility>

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
    // What the channel takes off the socket ahead of its reader: about one largest secure frame
    // (8 MiB body and its length) plus a little. Past it the channel stops reading, so the
    // kernel's window closes and TCP pushes back on the sender; reads resume as the reader
    // consumes. The socket keeps at most as much again in its own buffer, so one connection
    // holds at most twice this, whatever its peer streams.
    static constexpr qint64 kReceiveBufferLimit = (8 << 20) + (64 << 10);

    // Takes ownership of an already connected socket and subscribes to it at once.
    static std::shared_ptr<ByteChannel> adopt(QTcpSocket *socket);

    // Connects with the given time limit, switches off the send delay (TCP no-delay) and turns
    // on TCP keep-alive, so that a peer that vanished without a word is noticed within about a
    // minute even on a connection that only listens.
    // Fails with TimeoutError or with ConnectionError carrying the socket's error text.
    // Closing `scope` ends the attempt at once (ConnectionError "Connection cancelled") and later
    // closes the channel it made, whose reads and flushes then fail as after close().
    static QCoro::Task<std::shared_ptr<ByteChannel>> connectTo(QString host, quint16 port,
                                                               std::chrono::milliseconds timeout,
                                                               std::shared_ptr<CancelScope> scope = {});

    // A channel without a socket whose bytes come from `deliver` and `deliverEnd`, and whose
    // writes gather for `takeWritten` (a flush completes at once): the readers under any cut of
    // the byte stream, and a lane whose traffic a test plays back, for fuzzing and tests. The
    // feeder, not the channel, bounds what is buffered.
    static std::shared_ptr<ByteChannel> unconnected();
    void deliver(QByteArray chunk);
    void deliverEnd();
    QByteArray takeWritten() { return std::exchange(m_written, {}); }

    ~ByteChannel() override;

    // Exactly n bytes; n == 0 completes at once, n < 0 is an ArgumentError. Buffered bytes are
    // always delivered before the end ("Connection closed") or the socket's error is reported.
    QCoro::Task<QByteArray> readExactly(qint64 n, QDeadlineTimer deadline = noDeadline());
    // Fills `out` exactly, taking buffered bytes first and then reading the socket straight into
    // it (one copy less than readExactly when the bytes are still in the socket). `out` must stay
    // valid until the task completes; on failure its contents are unspecified.
    QCoro::Task<void> readInto(std::span<char> out, QDeadlineTimer deadline = noDeadline());

    // One line ended by a line feed, carriage returns removed, trailing white space dropped,
    // bytes mapped one-to-one onto code points 0..255. Fails with "Control line is too long" once
    // maximumLength bytes have gathered without a line feed.
    QCoro::Task<QString> readLine(int maximumLength = kDefaultMaximumLineLength,
                                  QDeadlineTimer deadline = noDeadline());

    // Queues bytes for sending; never waits. While nothing of an earlier add is still waiting in
    // the socket object, the bytes go straight to the kernel, so the caller may reuse its buffer
    // as soon as this returns and, when the kernel took everything, a flush completes without a
    // trip through the event loop; what the kernel does not take now is copied into the socket
    // object's buffer and written from the event loop, in order.
    void add(QByteArrayView bytes);
    // Adds an ASCII protocol line and its line feed.
    void addLine(const QString &line);
    // Completes when everything added so far has been handed to the operating system.
    QCoro::Task<void> flush(QDeadlineTimer deadline = noDeadline());
    // True while bytes of an earlier add still wait in the socket object (a flush would wait).
    bool hasPendingWrites() const;
    // Lets at most about `bytes` of what was added wait unsent in the kernel; the rest waits in
    // the socket object and a flush waits for it. For lanes whose writer decides what goes next
    // (a queue by priority): it keeps that choice from being made too early. Best effort.
    void limitUnsentBytes(int bytes);

    // Ends the channel: a waiting read fails with "Connection closed", the socket is aborted
    // (no graceful shutdown). Idempotent.
    void close();

    bool isClosed() const noexcept { return m_closed; }
    // Bytes received and not yet read: taken off the socket by a line reader, or still in the
    // socket object (each part at most kReceiveBufferLimit).
    qint64 bufferedBytes() const;
    QString peerAddress() const;
    quint16 localPort() const;

private:
    explicit ByteChannel(QTcpSocket *socket);
    void onReadyRead();
    void onDisconnected();
    void onError(QAbstractSocket::SocketError error);
    void onBytesWritten();
    // Moves what the socket holds into the queue, up to kReceiveBufferLimit.
    void pullFromSocket();
    // Accounts for `n` bytes read out of the queue and resumes reading the socket below the limit.
    void consumed(qint64 n);
    // Waits until the queue holds data; throws the stored error, "Connection closed" or a
    // TimeoutError.
    QCoro::Task<void> waitForData(QDeadlineTimer deadline);
    // Copies up to out.size() bytes from the queue, then from the socket; returns how many.
    qint64 takeAvailable(std::span<char> out);
    // Waits until the queue or the socket holds data; throws like waitForData.
    QCoro::Task<void> waitForAnyData(QDeadlineTimer deadline);
    [[noreturn]] void throwEnded() const;

    QPointer<QTcpSocket> m_socket;
    std::deque<QByteArray> m_queue;
    qsizetype m_headOffset = 0;
    qint64 m_queuedBytes = 0; // in the queue, the consumed head of the first chunk included
    std::optional<QString> m_storedError;
    bool m_finished = false;
    bool m_closed = false;
    bool m_unconnected = false;
    QByteArray m_written; // what an unconnected channel was given to send
    SingleWaiter m_readWaiter;
    SingleWaiter m_writeWaiter;
    CancelScope::Registration m_scopeRegistration; // forgotten when the channel closes
};

} // namespace ostrel
