#include "transfer/outgoing_file_transfer.h"

#include "network/secure_channel.h"
#include "network/session_packets.h"
#include "transfer/file_chunk_io.h"
#include "transfer/file_transfer_messages.h"

#include <QFile>
#include <QFileInfo>
#include <QtEndian>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>

namespace ostrel {

namespace {

const QString kCancelledText = QStringLiteral("Transferencia cancelada.");
const QString kRemoteCancelText = QStringLiteral("El equipo remoto canceló la transferencia.");
const QString kUserCancelText = QStringLiteral("Transferencia cancelada por el usuario.");
const QString kSizeText = QStringLiteral("El archivo debe pesar entre 1 byte y 2 GB.");
const QString kNameText = QStringLiteral("El archivo no tiene un nombre válido.");

QByteArray cancelPayload(quint32 id, const QString &reason) {
    QByteArray payload = encodeTransferId(id);
    payload.append(reason.toUtf8());
    return payload;
}

} // namespace

// ---- Signal --------------------------------------------------------------------------------

void OutgoingFileTransfer::Signal::complete() {
    if (m_state != State::pending) return;
    m_state = State::completed;
    m_waiter.wake();
}

void OutgoingFileTransfer::Signal::fail(std::exception_ptr error) {
    if (m_state != State::pending) return;
    m_state = State::failed;
    m_error = std::move(error);
    m_waiter.wake();
}

QCoro::Task<void> OutgoingFileTransfer::Signal::wait(QDeadlineTimer deadline, QString timeoutText) {
    if (m_state == State::pending) {
        const bool woken = co_await m_waiter.wait(deadline);
        if (!woken && m_state == State::pending) throw TimeoutError(timeoutText);
    }
    if (m_state == State::failed) std::rethrow_exception(m_error);
}

// ---- OutgoingFileTransfer ------------------------------------------------------------------

std::shared_ptr<OutgoingFileTransfer> OutgoingFileTransfer::create(std::shared_ptr<SecureChannel> channel,
                                                                   ProgressCallback onProgress, Limits limits) {
    return std::shared_ptr<OutgoingFileTransfer>(
        new OutgoingFileTransfer(std::move(channel), std::move(onProgress), limits));
}

OutgoingFileTransfer::OutgoingFileTransfer(std::shared_ptr<SecureChannel> channel, ProgressCallback onProgress,
                                           Limits limits)
    : m_channel(std::move(channel)), m_onProgress(std::move(onProgress)), m_limits(limits) {
    m_yieldTimer.setSingleShot(true);
    m_yieldTimer.setInterval(0);
    QObject::connect(&m_yieldTimer, &QTimer::timeout, [this] { m_yielded.wake(); });
}

// A cancel goes in the chunks' own queue: at its type's priority it would overtake the chunks still
// queued, and the receiver would get chunks of a transfer it had already dropped.
constexpr PacketPriority kBehindTheChunks = PacketPriority::background;

OutgoingFileTransfer::~OutgoingFileTransfer() = default;

QCoro::Task<void> OutgoingFileTransfer::send(QString file, std::optional<QString> destination) {
    const auto self = shared_from_this();
    if (m_sendStarted) throw ArgumentError(QStringLiteral("A file transfer object serves one send"));
    m_sendStarted = true;
    std::exception_ptr failure;
    try {
        co_await _stream(std::move(file), std::move(destination));
    } catch (const std::exception &) {
        failure = std::current_exception();
    }
    if (failure && m_offerSent && !m_cancelled) {
        // Our own failure after the offer: the receiver would otherwise keep a partial file
        // open until the session ends. The id alone: our failure texts are not all meant for
        // the other side's user, who gets the receiver's own text instead. Best effort; the
        // original failure is what the caller sees.
        m_cancelled = true;
        m_channel->send(PacketType::fileCancel, encodeTransferId(m_transferId), kBehindTheChunks);
    }
    if (failure) std::rethrow_exception(failure);
}

QCoro::Task<void> OutgoingFileTransfer::_stream(QString path, std::optional<QString> destination) {
    const QFileInfo info(path);
    if (!info.exists()) throw OstrelError(QStringLiteral("El archivo no existe: %1").arg(path));
    const qint64 size = info.size();
    if (size < 1 || size > kMaximumTransferLength) throw OstrelError(kSizeText);
    const QString name = safeFileName(info.fileName().isEmpty() ? path : info.fileName());
    if (name.isEmpty()) throw OstrelError(kNameText);
    // Opened before anything is offered, so that an unreadable file fails without a trace on
    // the receiving side. Unbuffered: each piece is read straight into the chunk buffer.
    auto file = std::make_unique<QFile>(path);
    if (!file->open(QIODevice::ReadOnly | QIODevice::Unbuffered))
        throw OstrelError(QStringLiteral("No se pudo abrir el archivo: %1").arg(path));

    m_transferId = newTransferId();
    RemoteFileOffer offer{m_transferId, name, size, destination};
    if (destination) {
        m_offerSent = true;
        const SendCompletion offered = m_channel->send(PacketType::fileOfferWithPath, offer.encodeV2());
        co_await offered.wait();
    } else {
        const QDeadlineTimer acceptDeadline(m_limits.accept);
        m_offerSent = true;
        const SendCompletion offered = m_channel->send(PacketType::fileOffer, offer.encode());
        co_await offered.wait();
        QString lateText = QStringLiteral("File offer was not accepted in time");
        co_await m_accepted.wait(acceptDeadline, std::move(lateText));
    }
    if (m_cancelled) throw TransferCancelledError(kCancelledText);

    // Chunks go through the channel's bulk path: it takes each one at once while its queue is
    // short (so frames are gathered into large writes and input packets overtake them), and
    // holds the stream back only while the queue is full. The file is read ahead on a worker,
    // each piece a fresh buffer with the transfer id in front, so the event thread never waits
    // for the disk and the channel's queue may keep the buffers it was given.
    constexpr qsizetype idSize = 4;
    constexpr std::chrono::seconds kRoomLimit{30};
    QByteArray header(idSize, Qt::Uninitialized);
    qToBigEndian<quint32>(m_transferId, header.data());
    // Never more than announced, even if the file grew meanwhile.
    FileChunkReader reader(std::move(file), size, kChunkSize, std::move(header));
    std::optional<SendCompletion> lastChunk;
    qint64 sent = 0;
    m_sinceYield.start();
    for (;;) {
        FileChunkReader::Piece piece = co_await reader.next();
        if (m_cancelled) throw TransferCancelledError(kCancelledText);
        if (piece.kind == FileChunkReader::Piece::Kind::error)
            throw OstrelError(QStringLiteral("No se pudo leer el archivo: %1").arg(path));
        // The end, early when the file shrank: the receiver then finds it short and refuses it.
        if (piece.kind == FileChunkReader::Piece::Kind::end) break;
        const qint64 got = piece.bytes.size() - idSize;
        lastChunk = co_await m_channel->sendBulk(PacketType::fileChunk, std::move(piece.bytes), QDeadlineTimer(kRoomLimit));
        sent += got;
        if (m_onProgress) m_onProgress(name, sent, size);
        // While the channel takes chunks at once this loop would keep the event thread to
        // itself; a turn of the event loop per chunk costs about as much as the chunk, so the
        // other work of the thread (input, video, timers) gets one every kYieldPeriod instead.
        if (m_sinceYield.hasExpired(kYieldPeriod.count())) {
            co_await _yieldToEventLoop();
            m_sinceYield.start();
        }
    }
    if (lastChunk) co_await lastChunk->wait();

    const QDeadlineTimer completionDeadline(m_limits.completion);
    const SendCompletion completed = m_channel->send(PacketType::fileComplete, encodeTransferId(m_transferId));
    co_await completed.wait();
    QString lateText = QStringLiteral("File transfer was not confirmed in time");
    co_await m_completed.wait(completionDeadline, std::move(lateText));
}

QCoro::Task<void> OutgoingFileTransfer::_yieldToEventLoop() {
    m_yieldTimer.start();
    co_await m_yielded.wait();
}

void OutgoingFileTransfer::accept(QByteArrayView payload) {
    if (m_transferId == 0 || packetTransferId(payload) != m_transferId) return;
    const auto self = shared_from_this(); // waking `send` may drop its caller's reference
    m_accepted.complete();
}

void OutgoingFileTransfer::complete(QByteArrayView payload) {
    if (m_transferId == 0 || packetTransferId(payload) != m_transferId) return;
    const auto self = shared_from_this();
    m_completed.complete();
}

void OutgoingFileTransfer::cancel(QByteArrayView payload) {
    if (m_transferId == 0 || packetTransferId(payload) != m_transferId) return;
    const auto self = shared_from_this();
    m_cancelled = true;
    const QString reason = payload.size() > 4 ? QString::fromUtf8(payload.sliced(4)) : kRemoteCancelText;
    _failSignals(std::make_exception_ptr(TransferCancelledError(reason)));
}

QCoro::Task<void> OutgoingFileTransfer::cancelTransfer() {
    const auto self = shared_from_this();
    if (m_localCancelDone) co_return;
    m_localCancelDone = true;
    const bool wasCancelled = m_cancelled;
    m_cancelled = true;
    if (m_transferId != 0 && !wasCancelled) {
        try {
            const SendCompletion notice =
                m_channel->send(PacketType::fileCancel, cancelPayload(m_transferId, kUserCancelText), kBehindTheChunks);
            co_await notice.wait();
        } catch (const std::exception &) {
            // The receiver learns of the end from the closed channel instead.
        }
    }
    _failSignals(std::make_exception_ptr(TransferCancelledError(kCancelledText)));
}

void OutgoingFileTransfer::_failSignals(std::exception_ptr error) {
    m_accepted.fail(error);
    m_completed.fail(error);
}

} // namespace ostrel
