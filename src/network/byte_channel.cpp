#include "network/byte_channel.h"

#include "base/errors.h"
#include "platform/socket_options.h"
#include "platform/socket_write.h"

#include <cstring>


namespace ostrel {

namespace {
const QString kConnectionClosed = QStringLiteral("Connection closed");

bool isTrailingWhiteSpace(QChar c) { return c.isSpace(); }
} // namespace

std::shared_ptr<ByteChannel> ByteChannel::adopt(QTcpSocket *socket) {
    return std::shared_ptr<ByteChannel>(new ByteChannel(socket));
}

std::shared_ptr<ByteChannel> ByteChannel::unconnected() {
    std::shared_ptr<ByteChannel> channel(new ByteChannel(nullptr));
    channel->m_unconnected = true;
    return channel;
}

void ByteChannel::deliver(QByteArray chunk) {
    if (m_finished || chunk.isEmpty()) return;
    auto self = shared_from_this();
    m_queuedBytes += chunk.size();
    m_queue.push_back(std::move(chunk));
    m_readWaiter.wake();
}

void ByteChannel::deliverEnd() {
    auto self = shared_from_this();
    m_finished = true;
    m_readWaiter.wake();
}

ByteChannel::ByteChannel(QTcpSocket *socket) : m_socket(socket) {
    if (!socket) return;
    socket->setParent(nullptr);
    // Without a limit the socket itself would read everything the kernel has into memory.
    socket->setReadBufferSize(kReceiveBufferLimit);
    connect(socket, &QTcpSocket::readyRead, this, &ByteChannel::onReadyRead);
    connect(socket, &QTcpSocket::disconnected, this, &ByteChannel::onDisconnected);
    connect(socket, &QTcpSocket::errorOccurred, this, &ByteChannel::onError);
    connect(socket, &QTcpSocket::bytesWritten, this, &ByteChannel::onBytesWritten);
    // Data may have arrived between the connect and this subscription.
    if (socket->bytesAvailable() > 0) onReadyRead();
    if (socket->state() != QAbstractSocket::ConnectedState) m_finished = true;
}

ByteChannel::~ByteChannel() { close(); }

QCoro::Task<std::shared_ptr<ByteChannel>> ByteChannel::connectTo(QString host, quint16 port,
                                                                 std::chrono::milliseconds timeout,
                                                                 std::shared_ptr<CancelScope> scope) {
    auto *socket = new QTcpSocket();
    // Woken by success or by the first error, so a refusal fails at once rather than at the limit.
    SingleWaiter waiter;
    bool cancelled = false;
    std::shared_ptr<ByteChannel> channel;
    QObject::connect(socket, &QTcpSocket::connected, socket, [&waiter] { waiter.wake(); });
    QObject::connect(socket, &QTcpSocket::errorOccurred, socket, [&waiter] { waiter.wake(); });
    CancelScope::Registration attempt = CancelScope::onClose(scope, [&waiter, &cancelled] {
        cancelled = true;
        waiter.wake();
    });
    if (!cancelled) socket->connectToHost(host, port);
    QDeadlineTimer deadline(timeout);
    while (!cancelled && socket->state() != QAbstractSocket::ConnectedState &&
           socket->state() != QAbstractSocket::UnconnectedState) {
        const bool woken = co_await waiter.wait(deadline);
        if (!woken) break;
    }
    attempt.reset();
    socket->disconnect(); // drop the lambdas that point at this frame's waiter
    if (cancelled || socket->state() != QAbstractSocket::ConnectedState) {
        const bool timedOut = !cancelled && socket->state() != QAbstractSocket::UnconnectedState;
        const QString reason = cancelled ? QStringLiteral("Connection cancelled") : socket->errorString();
        socket->abort();
        socket->deleteLater();
        if (timedOut) throw TimeoutError(QStringLiteral("Connection timed out"));
        throw ConnectionError(reason);
    }
    socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
    enableTcpKeepAlive(socket->socketDescriptor());
    channel = adopt(socket);
    channel->m_scopeRegistration =
        CancelScope::onClose(scope, [weak = std::weak_ptr<ByteChannel>(channel)] {
            if (const auto open = weak.lock()) open->close();
        });
    co_return channel;
}

void ByteChannel::onReadyRead() {
    if (!m_socket) return;
    auto self = shared_from_this();
    // The bytes stay in the socket object, whose buffer is bounded like the queue: a reader takes
    // them from there straight into its block, one copy less than through the queue.
    if (m_socket->bytesAvailable() > 0) m_readWaiter.wake(); // may run the reader to completion
}

qint64 ByteChannel::bufferedBytes() const {
    return m_queuedBytes - m_headOffset + (m_socket ? m_socket->bytesAvailable() : 0);
}

void ByteChannel::limitUnsentBytes(int bytes) {
    if (m_socket) ostrel::limitUnsentBytes(m_socket->socketDescriptor(), bytes);
}

void ByteChannel::pullFromSocket() {
    if (!m_socket) return;
    const qint64 room = kReceiveBufferLimit - m_queuedBytes;
    if (room <= 0) return;
    QByteArray chunk = m_socket->read(room);
    if (chunk.isEmpty()) return;
    m_queuedBytes += chunk.size();
    m_queue.push_back(std::move(chunk));
}

void ByteChannel::consumed(qint64 n) {
    m_queuedBytes -= n;
    // The next read takes what the socket holds directly; reading it also re-arms the socket's
    // notifier, which it disarmed when its own buffer filled up, so the kernel's window opens
    // again. With no reader to come, the rest simply stays in the socket's bounded buffer.
}

void ByteChannel::onDisconnected() {
    auto self = shared_from_this();
    // Bytes that arrived with the end are still readable: collect them before reporting the end.
    pullFromSocket();
    m_finished = true;
    m_readWaiter.wake();
    m_writeWaiter.wake();
}

void ByteChannel::onError(QAbstractSocket::SocketError error) {
    auto self = shared_from_this();
    if (error == QAbstractSocket::RemoteHostClosedError) {
        onDisconnected();
        return;
    }
    if (m_finished) return; // the subscription ends at the first error
    pullFromSocket();
    m_storedError = m_socket ? m_socket->errorString() : kConnectionClosed;
    m_finished = true;
    m_readWaiter.wake();
    m_writeWaiter.wake();
}

void ByteChannel::onBytesWritten() {
    if (m_socket && m_socket->bytesToWrite() == 0) m_writeWaiter.wake();
}

void ByteChannel::throwEnded() const {
    if (m_storedError && !m_closed) throw ConnectionError(*m_storedError);
    throw ConnectionError(kConnectionClosed);
}

QCoro::Task<void> ByteChannel::waitForData(QDeadlineTimer deadline) {
    bool woken = true;
    while (m_queue.empty()) {
        if (m_socket && m_socket->bytesAvailable() > 0) {
            pullFromSocket();
            continue;
        }
        if (m_finished) throwEnded();
        woken = co_await m_readWaiter.wait(deadline);
        if (!woken) throw TimeoutError(QStringLiteral("Read timed out"));
    }
}

QCoro::Task<void> ByteChannel::waitForAnyData(QDeadlineTimer deadline) {
    bool woken = true;
    while (m_queue.empty() && !(m_socket && m_socket->bytesAvailable() > 0)) {
        if (m_finished) throwEnded();
        woken = co_await m_readWaiter.wait(deadline);
        if (!woken) throw TimeoutError(QStringLiteral("Read timed out"));
    }
}

qint64 ByteChannel::takeAvailable(std::span<char> out) {
    qint64 filled = 0;
    const qint64 wanted = qint64(out.size());
    while (filled < wanted && !m_queue.empty()) {
        QByteArray &head = m_queue.front();
        const qint64 take = std::min<qint64>(head.size() - m_headOffset, wanted - filled);
        std::memcpy(out.data() + filled, head.constData() + m_headOffset, size_t(take));
        filled += take;
        m_headOffset += take;
        if (m_headOffset == head.size()) {
            const qint64 chunkSize = head.size();
            m_queue.pop_front();
            m_headOffset = 0;
            consumed(chunkSize);
        }
    }
    if (filled < wanted && m_socket && m_socket->bytesAvailable() > 0) {
        const qint64 read = m_socket->read(out.data() + filled, wanted - filled);
        if (read > 0) filled += read;
    }
    return filled;
}

QCoro::Task<QByteArray> ByteChannel::readExactly(qint64 n, QDeadlineTimer deadline) {
    if (n < 0) throw ArgumentError(QStringLiteral("Negative byte count: %1").arg(n));
    // Locals first and one co_return at the end: GCC 12 mis-destroys coroutine frames whose
    // co_return comes before the declaration of a later local.
    auto self = shared_from_this();
    QByteArray result;
    if (n > 0 && !m_queue.empty() && m_headOffset == 0 && m_queue.front().size() == n) {
        // The first chunk alone is the block: hand it over without copying.
        result = std::move(m_queue.front());
        m_queue.pop_front();
        consumed(n);
    } else if (n > 0) {
        result.resize(n);
        co_await readInto(std::span<char>(result.data(), size_t(n)), deadline);
    }
    co_return result;
}

QCoro::Task<void> ByteChannel::readInto(std::span<char> out, QDeadlineTimer deadline) {
    auto self = shared_from_this();
    qint64 filled = 0;
    const qint64 wanted = qint64(out.size());
    while (filled < wanted) {
        filled += takeAvailable(out.subspan(size_t(filled)));
        if (filled < wanted) co_await waitForAnyData(deadline);
    }
}

QCoro::Task<QString> ByteChannel::readLine(int maximumLength, QDeadlineTimer deadline) {
    auto self = shared_from_this();
    QByteArray line;
    QString text;
    bool complete = false;
    while (!complete && line.size() < maximumLength) {
        co_await waitForData(deadline);
        // Scan the buffered chunk directly: a line costs no system call and no coroutine per byte.
        QByteArray &head = m_queue.front();
        while (!complete && m_headOffset < head.size() && line.size() < maximumLength) {
            const char byte = head.at(m_headOffset++);
            if (byte == '\n')
                complete = true;
            else if (byte != '\r')
                line.append(byte);
        }
        if (m_headOffset == head.size()) {
            const qint64 chunkSize = head.size();
            m_queue.pop_front();
            m_headOffset = 0;
            consumed(chunkSize);
        }
    }
    if (!complete) throw ConnectionError(QStringLiteral("Control line is too long"));
    text = QString::fromLatin1(line);
    while (!text.isEmpty() && isTrailingWhiteSpace(text.back())) text.chop(1);
    co_return text;
}

void ByteChannel::add(QByteArrayView bytes) {
    if (m_unconnected && !m_closed) m_written.append(bytes);
    if (m_closed || !m_socket || bytes.isEmpty()) return;
    qint64 taken = 0;
    // Straight to the kernel only while the socket object holds nothing: its bytes go first.
    if (m_socket->bytesToWrite() == 0 && m_socket->state() == QAbstractSocket::ConnectedState)
        taken = std::max<qint64>(0, writeToSocketNow(m_socket->socketDescriptor(), bytes.data(), bytes.size()));
    if (taken < bytes.size()) m_socket->write(bytes.data() + taken, bytes.size() - taken);
}

bool ByteChannel::hasPendingWrites() const { return m_socket && m_socket->bytesToWrite() > 0; }

void ByteChannel::addLine(const QString &line) { add(line.toLatin1() + '\n'); }

QCoro::Task<void> ByteChannel::flush(QDeadlineTimer deadline) {
    auto self = shared_from_this();
    bool woken = true;
    while (!m_unconnected || m_closed) {
        if (m_closed || !m_socket) throw ConnectionError(kConnectionClosed);
        if (m_socket->bytesToWrite() == 0) break;
        if (m_finished) throwEnded();
        woken = co_await m_writeWaiter.wait(deadline);
        if (!woken) throw TimeoutError(QStringLiteral("Write timed out"));
    }
}

void ByteChannel::close() {
    if (m_closed) return;
    // Keeps this channel alive while waking the reader (null when called from the destructor,
    // where no reader can be waiting: a waiting read holds a reference).
    auto self = weak_from_this().lock();
    m_closed = true;
    m_finished = true;
    m_scopeRegistration.reset();
    if (m_socket) {
        m_socket->disconnect(this);
        m_socket->abort();
        m_socket->deleteLater(); // we may be inside one of the socket's own signals
        m_socket = nullptr;
    }
    // Last: a waiting reader resumes here and may drop the final reference to this channel.
    m_readWaiter.wake();
    m_writeWaiter.wake();
}

QString ByteChannel::peerAddress() const {
    return m_socket ? m_socket->peerAddress().toString() : QString();
}

quint16 ByteChannel::localPort() const { return m_socket ? m_socket->localPort() : 0; }

} // namespace ostrel
