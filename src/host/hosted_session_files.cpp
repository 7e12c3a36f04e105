// The hosted session's file transfer and file services: receiving the viewer's files, sending
// files to it, and answering its file manager (types 40 to 49).

#include "host/hosted_session.h"

#include "base/errors.h"
#include "core/diagnostic_log.h"
#include "host/host_file_services.h"
#include "network/secure_channel.h"
#include "network/session_packets.h"
#include "transfer/file_transfer_messages.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

namespace ostrel {

namespace {

const QString kOutgoingBusyText = QStringLiteral("Ya hay una transferencia de salida en curso.");

QByteArray cancelWithReason(quint32 id, const QString &reason) {
    QByteArray payload = encodeTransferId(id);
    payload.append(reason.toUtf8());
    return payload;
}

} // namespace

QCoro::Task<void> HostedSession::_handleFilePacket(const RemotePacket &packet) {
    const QByteArray &payload = packet.payload;
    switch (packet.type) {
    case PacketType::fileOffer:
        _receiveFileOffer(payload, false);
        break;
    case PacketType::fileOfferWithPath:
        _receiveFileOffer(payload, true);
        break;
    case PacketType::fileAccept: {
        const auto outgoing = m_outgoingTransfer;
        DiagnosticLog::log(QStringLiteral("host file accept id=%1 active=%2")
                               .arg(packetTransferId(payload))
                               .arg(outgoing ? outgoing->transferId() : 0));
        if (outgoing) outgoing->accept(payload);
        break;
    }
    case PacketType::fileChunk:
        co_await _receiveFileChunk(payload);
        break;
    case PacketType::fileComplete: {
        const quint32 id = packetTransferId(payload);
        if (m_incomingTransfers.contains(id)) {
            co_await _completeIncomingFile(id);
        } else if (const auto outgoing = m_outgoingTransfer) {
            outgoing->complete(payload);
        }
        break;
    }
    case PacketType::fileCancel: {
        if (const auto found = m_incomingTransfers.find(packetTransferId(payload)); found != m_incomingTransfers.end()) {
            const std::shared_ptr<IncomingFileTransfer> transfer = found->second;
            m_incomingTransfers.erase(found);
            transfer->discard();
        }
        if (const auto outgoing = m_outgoingTransfer) outgoing->cancel(payload);
        break;
    }
    case PacketType::directoryRequest:
        if (const std::optional<DirectoryRequest> request = decodeDirectoryRequest(payload))
            _sendDirectoryListing(request->id, request->path);
        break;
    case PacketType::createFolderRequest:
        _handleCreateDirectory(payload);
        break;
    case PacketType::downloadRequest:
        _handleDownloadRequest(payload);
        break;
    default:
        break;
    }
}

// ---- Receiving files -----------------------------------------------------------------------

void HostedSession::_receiveFileOffer(const QByteArray &payload, bool versionTwo) {
    const std::optional<RemoteFileOffer> offer =
        versionTwo ? RemoteFileOffer::decodeV2(payload) : RemoteFileOffer::decode(payload);
    if (!offer || m_incomingTransfers.contains(offer->id)) return;
    QString created;
    try {
        created = createIncomingFile(*offer);
        m_incomingTransfers.emplace(offer->id, std::make_shared<IncomingFileTransfer>(*offer, created));
    } catch (const OstrelError &error) {
        // The file made for this offer is ours to remove: nobody will ever write it.
        if (!created.isEmpty()) QFile::remove(created);
        m_channel->send(PacketType::fileCancel, cancelWithReason(offer->id, error.message()));
        return;
    }
    // A failed send shows up as a failed receive on this channel soon enough.
    m_channel->send(PacketType::fileAccept, encodeTransferId(offer->id));
}

QCoro::Task<void> HostedSession::_receiveFileChunk(QByteArray payload) {
    if (payload.size() <= 4) co_return;
    const quint32 id = packetTransferId(payload);
    const auto found = m_incomingTransfers.find(id);
    if (found == m_incomingTransfers.end()) co_return;
    const std::shared_ptr<IncomingFileTransfer> transfer = found->second;
    if (transfer->add(std::move(payload), 4)) {
        // The disk is behind the channel: the next packet is read once it caught up, so the
        // viewer is held back by the transport instead of our memory growing.
        if (!transfer->hasRoom()) co_await transfer->waitForRoom();
        co_return;
    }
    m_incomingTransfers.erase(found);
    transfer->discard();
    m_channel->send(PacketType::fileCancel, encodeTransferId(id));
}

QCoro::Task<void> HostedSession::_completeIncomingFile(quint32 id) {
    const auto self = shared_from_this();
    const auto found = m_incomingTransfers.find(id);
    if (found == m_incomingTransfers.end()) co_return;
    const std::shared_ptr<IncomingFileTransfer> transfer = found->second;
    const bool whole = co_await transfer->close();
    // Discarded meanwhile (the session ended): nothing is left to answer.
    const auto still = m_incomingTransfers.find(id);
    if (still == m_incomingTransfers.end() || still->second != transfer) co_return;
    m_incomingTransfers.erase(still);
    if (whole) {
        m_channel->send(PacketType::fileComplete, encodeTransferId(id));
    } else {
        transfer->discard();
        m_channel->send(PacketType::fileCancel, encodeTransferId(id));
    }
}

void HostedSession::_discardIncomingTransfers() {
    auto transfers = std::exchange(m_incomingTransfers, {});
    for (auto &[id, transfer] : transfers) transfer->discard();
}

// ---- Sending files -------------------------------------------------------------------------

QCoro::Task<void> HostedSession::sendFile(QString path, std::optional<QString> destinationDirectory) {
    const auto self = shared_from_this();
    if (!m_running || m_outgoingTransfer) throw OstrelError(kOutgoingBusyText);
    const auto transfer = OutgoingFileTransfer::create(m_channel);
    m_outgoingTransfer = transfer;
    std::exception_ptr failure;
    try {
        co_await transfer->send(std::move(path), std::move(destinationDirectory));
    } catch (const std::exception &) {
        failure = std::current_exception();
    }
    if (m_outgoingTransfer == transfer) m_outgoingTransfer.reset();
    if (failure) std::rethrow_exception(failure);
}

void HostedSession::_handleDownloadRequest(const QByteArray &payload) {
    const std::optional<DownloadRequest> request = decodeDownloadRequest(payload);
    if (!request) return;
    DiagnosticLog::log(
        QStringLiteral("host file download request id=%1 source=%2").arg(request->id).arg(request->source));
    // Not waited for: the viewer's confirmation of this very transfer arrives on the channel
    // whose packets this handler's caller goes on reading.
    _serveDownload(request->id, request->source, request->destination);
}

QCoro::Task<void> HostedSession::_serveDownload(qint64 id, QString source, QString destination) {
    const auto self = shared_from_this();
    QString error;
    try {
        const QFileInfo info(source);
        if (!info.exists()) throw OstrelError(QStringLiteral("El archivo no existe: %1").arg(source));
        if (!info.isFile()) throw OstrelError(QStringLiteral("La ruta seleccionada no es un archivo: %1").arg(source));
        co_await sendFile(source, destination);
    } catch (const std::exception &failure) {
        error = describeException(failure);
    }
    if (error.isEmpty()) co_return;
    DiagnosticLog::log(QStringLiteral("host file download failed source=%1 error=%2").arg(source, error));
    // The request's id, not the transfer's: that is how the viewer links the failure to its
    // request. Request ids come from the same clock rule as transfer ids and fit in 32 bits.
    if (!m_stopped) m_channel->send(PacketType::fileCancel, cancelWithReason(quint32(id), error));
}

// ---- Folders -------------------------------------------------------------------------------

void HostedSession::_sendDirectoryListing(qint64 id, const QString &path) {
    m_channel->send(PacketType::directoryResponse, encodeDirectoryResponse(id, hostDirectoryListing(path)));
}

void HostedSession::_handleCreateDirectory(const QByteArray &payload) {
    const std::optional<CreateDirectoryRequest> request = decodeCreateDirectoryRequest(payload);
    // An invalid name gets no answer at all: the viewer's wait for the listing runs out.
    if (!request || !isValidNewFolderName(request->name)) return;
    // The parent must exist already; a folder that exists is no error. A failure is dropped:
    // the listing that follows shows what is there.
    QDir(request->parent).mkdir(request->name);
    _sendDirectoryListing(request->id, request->parent);
}

} // namespace ostrel
