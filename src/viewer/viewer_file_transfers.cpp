/*
 * Runs the file side of a viewer session over one relay channel: remote folder listings, new
 * folders, downloads and uploads. A request registers a waiter, sends a packet and suspends its
 * coroutine; handlePacket() routes the answers, which fill the waiter and wake it. A requested
 * file arrives as a file offer from the host, so the receiving code both stores the file and ends
 * the pending download. The session is kept alive while its coroutines are suspended, and shared
 * entries are checked again after a wait, because a cancel or dispose() may have run meanwhile.
 */
#include "viewer/viewer_file_transfers.h"

#include "base/async.h"
#include "base/errors.h"
#include "core/diagnostic_log.h"
#include "network/secure_channel.h"
#include "network/session_packets.h"
#include "transfer/file_transfer_messages.h"
#include "transfer/incoming_file_transfer.h"
#include "transfer/outgoing_file_transfer.h"
#include "viewer/file_transfer_dialog.h"

#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QTimer>

#include <algorithm>
#include <cmath>

namespace ostrel {

namespace {

const char kSessionClosed[] = "La sesión fue cerrada.";

FileManagerListing toListing(const RemoteDirectoryListing &listing)
{
    FileManagerListing shown{listing.path, {}};
    shown.entries.reserve(listing.entries.size());
    for (const RemoteDirectoryEntry &entry : listing.entries)
        shown.entries.push_back({entry.name, entry.path, entry.isDirectory, entry.length});
    return shown;
}

} // namespace

// One waiter for a listing (or for the listing that answers a new folder).
struct ViewerFileTransfers::ListingWait {
    SingleWaiter waiter;
    std::optional<FileManagerListing> listing;
    std::optional<QString> failure;
    // Set before the waiter is woken. If it is still false after the wait, the time ran out; if
    // true, either `listing` or `failure` has been filled.
    bool done = false;
};

// The outcome of the one pending download; no `failure` once done means success. The first
// finish() decides, and later calls change nothing, so a late cancel cannot turn a completed
// download into a failed one.
struct ViewerFileTransfers::DownloadWait {
    SingleWaiter waiter;
    std::optional<QString> failure;
    bool done = false;
    bool waiting() const noexcept { return !done; }
    void finish(std::optional<QString> reason)
    {
        if (done)
            return;
        done = true;
        failure = std::move(reason);
        waiter.wake();
    }
};

// Lets a report through when the whole percent changed, at completion, when the timer has not been
// started, or after 200 ms. For example, 0.428 right after 0.425 is held back, since both are 42
// percent, while 0.431 passes as 43.
bool ViewerFileTransfers::ProgressThrottle::due(double fraction)
{
    const int percent = int(std::floor(std::clamp(fraction, 0.0, 1.0) * 100));
    const bool due = percent != m_shownPercent || fraction >= 1.0 || !m_sinceShown.isValid() ||
                     m_sinceShown.hasExpired(200);
    if (due) {
        m_shownPercent = percent;
        m_sinceShown.start();
    }
    return due;
}

// The session must live in a shared_ptr, because its actions use weak_from_this() and its
// coroutines shared_from_this().
std::shared_ptr<ViewerFileTransfers> ViewerFileTransfers::create(std::shared_ptr<SecureChannel> relay,
                                                                 ViewerFileHooks hooks, ViewerFileTimings timings)
{
    return std::shared_ptr<ViewerFileTransfers>(new ViewerFileTransfers(std::move(relay), std::move(hooks), timings));
}

ViewerFileTransfers::ViewerFileTransfers(std::shared_ptr<SecureChannel> relay, ViewerFileHooks hooks,
                                         ViewerFileTimings timings)
    : m_relay(std::move(relay)), m_hooks(std::move(hooks)), m_timings(timings)
{
}

// Covers a session dropped without an explicit dispose(); after one, the call returns at once.
ViewerFileTransfers::~ViewerFileTransfers()
{
    dispose();
}

// A download whose wait has ended but whose coroutine has not resumed yet no longer counts as
// pending, although m_pendingDownload is still set.
bool ViewerFileTransfers::downloadPending() const noexcept
{
    return m_pendingDownload && m_pendingDownload->waiting();
}

FileTransferDialog *ViewerFileTransfers::transferDialog() const
{
    // A finished dialog is hidden at once and deleted later.
    return m_dialog && m_dialog->isVisible() ? m_dialog.data() : nullptr;
}

// Hooks may be empty, and are not called once the session is disposed: a coroutine that ends late
// must not reach into the owner.
void ViewerFileTransfers::_changed()
{
    if (!m_disposed && m_hooks.changed)
        m_hooks.changed();
}

void ViewerFileTransfers::_showMessage(const QString &text)
{
    if (!m_disposed && m_hooks.showMessage)
        m_hooks.showMessage(text);
}

void ViewerFileTransfers::_sendCancel(quint32 id, const QString &reason)
{
    // The payload is the four-byte id followed by the reason in UTF-8. Without a reason it is the
    // bare id, the form that _cancel() answers with a general text.
    QByteArray payload = encodeTransferId(id);
    if (!reason.isEmpty())
        payload += reason.toUtf8();
    // Best effort: a cancel that cannot be delivered finds the session ending anyway.
    m_relay->send(PacketType::fileCancel, payload);
}

// Each action is a plain function that starts a coroutine with no captures and hands it its state
// as parameters: the dialog may drop its actions (and so these closures) while an action is still
// running, and a coroutine lambda's captures die with its closure.
RemoteFileManagerActions ViewerFileTransfers::fileManagerActions()
{
    using Session = std::weak_ptr<ViewerFileTransfers>;
    // The actions hold the session weakly, so an open file dialog does not keep it alive. Each
    // coroutine locks it for its own duration and throws the closed-session error when it is gone.
    const Session weak = weak_from_this();
    RemoteFileManagerActions actions;
    actions.requestDirectory = [weak](QString path) {
        return [](Session weak, QString path) -> QCoro::Task<FileManagerListing> {
            const auto self = weak.lock();
            if (!self)
                throw OstrelError(QString::fromUtf8(kSessionClosed));
            co_return co_await self->requestRemoteDirectory(std::move(path));
        }(weak, std::move(path));
    };
    actions.sendFile = [weak](QString localFile, QString remoteFolder) {
        return [](Session weak, QString localFile, QString remoteFolder) -> QCoro::Task<void> {
            const auto self = weak.lock();
            if (!self)
                throw OstrelError(QString::fromUtf8(kSessionClosed));
            // Named, not built in the co_await's operand: GCC 12 destroys a temporary made there (a
            // conditional's result, a lambda turned into a std::function) twice, which here dropped
            // one reference too many from the folder's shared string.
            std::optional<QString> folder;
            // An empty folder name is passed on as no folder instead of as an empty path.
            if (!remoteFolder.isEmpty())
                folder = remoteFolder;
            co_await self->chooseFile(std::move(folder), std::move(localFile));
        }(weak, std::move(localFile), std::move(remoteFolder));
    };
    actions.downloadFile = [weak](QString source, QString destination, std::function<void(double)> progress) {
        return [](Session weak, QString source, QString destination,
                  std::function<void(double)> progress) -> QCoro::Task<void> {
            const auto self = weak.lock();
            if (!self)
                throw OstrelError(QString::fromUtf8(kSessionClosed));
            co_await self->downloadRemoteFile(std::move(source), std::move(destination), std::move(progress));
        }(weak, std::move(source), std::move(destination), std::move(progress));
    };
    actions.createDirectory = [weak](QString parent, QString name) {
        return [](Session weak, QString parent, QString name) -> QCoro::Task<void> {
            const auto self = weak.lock();
            if (!self)
                throw OstrelError(QString::fromUtf8(kSessionClosed));
            co_await self->createRemoteDirectory(std::move(parent), std::move(name));
        }(weak, std::move(parent), std::move(name));
    };
    actions.cancelDownload = [weak] {
        if (const auto self = weak.lock())
            self->cancelDownload();
    };
    return actions;
}

// ---- Listings and folders ---------------------------------------------------------------------

QCoro::Task<FileManagerListing> ViewerFileTransfers::_awaitListing(quint32 id, quint8 type, QByteArray payload)
{
    // Serves both folder listings and new folders, which are answered by the same kind of packet
    // under the request's id. The reference keeps the session alive until the wait is over.
    const auto self = shared_from_this();
    auto wait = std::make_shared<ListingWait>();
    if (m_disposed)
        throw OstrelError(QString::fromUtf8(kSessionClosed));
    // Registered before sending, so that an answer finds its waiter however early it comes. The
    // check of `done` below then skips a wait that has nothing left to wait for.
    m_directoryRequests[id] = wait;
    m_relay->send(type, payload);
    if (!wait->done)
        co_await wait->waiter.wait(QDeadlineTimer(m_timings.listingLimit));
    // dispose() may have emptied the map during the wait, so the entry is looked up again and
    // erased when it is still this call's own. On a timeout this also makes a late answer find
    // nothing.
    if (const auto it = m_directoryRequests.find(id); it != m_directoryRequests.end() && it->second == wait)
        m_directoryRequests.erase(it);
    // The order matters: `done` must hold before `failure` means anything, and the listing is
    // dereferenced after both checks, when it is known to be filled.
    if (!wait->done)
        throw TimeoutError(QStringLiteral("El equipo remoto no respondió a tiempo."));
    if (wait->failure)
        throw OstrelError(*wait->failure);
    co_return std::move(*wait->listing);
}

QCoro::Task<FileManagerListing> ViewerFileTransfers::requestRemoteDirectory(QString path)
{
    // Each request takes its own id, so several listings can be open at once and their answers may
    // come in any order.
    const quint32 id = m_nextRequestId++;
    // The request is encoded before the co_await, not inside its operand (GCC 12 mishandles
    // objects with destructors made there).
    QByteArray request = encodeDirectoryRequest(id, path);
    co_return co_await _awaitListing(id, PacketType::directoryRequest, std::move(request));
}

QCoro::Task<void> ViewerFileTransfers::createRemoteDirectory(QString parent, QString name)
{
    const quint32 id = m_nextRequestId++;
    QByteArray request = encodeCreateDirectoryRequest(id, parent, name);
    // The listing that comes back is dropped; its arrival is what reports success. A timeout or a
    // closed session leaves as an exception.
    co_await _awaitListing(id, PacketType::createFolderRequest, std::move(request));
}

void ViewerFileTransfers::_directoryResponse(const QByteArray &payload)
{
    const std::optional<DirectoryResponse> response = decodeDirectoryResponse(payload);
    if (!response)
        return;
    // An answer to a request that has timed out finds no entry, and a second answer finds the wait
    // done; both are ignored.
    const auto it = m_directoryRequests.find(response->id);
    if (it == m_directoryRequests.end() || it->second->done)
        return;
    // The copy keeps the wait alive through wake(), even if the resumed coroutine erases the map
    // entry straight away.
    const std::shared_ptr<ListingWait> wait = it->second;
    wait->listing = toListing(response->listing);
    wait->done = true;
    wait->waiter.wake();
}

// ---- Downloads --------------------------------------------------------------------------------

QCoro::Task<void> ViewerFileTransfers::downloadRemoteFile(QString source, QString destination,
                                                          std::function<void(double)> progress)
{
    const auto self = shared_from_this();
    // There is one slot for the id, the destination and the progress listener, so a second
    // download is refused while the first is pending.
    if (downloadPending())
        throw OstrelError(QStringLiteral("Ya hay una descarga en curso."));
    if (m_disposed)
        throw OstrelError(QString::fromUtf8(kSessionClosed));
    auto wait = std::make_shared<DownloadWait>();
    m_pendingDownload = wait;
    m_pendingDownloadId = newTransferId();
    // Kept exactly as requested: _receiveFileOffer() accepts a destination from the host when it
    // equals this text.
    m_pendingDownloadDestination = destination;
    m_downloadProgressListener = std::move(progress);
    m_relay->send(PacketType::downloadRequest, encodeDownloadRequest(m_pendingDownloadId, source, destination));
    if (!wait->done)
        co_await wait->waiter.wait(QDeadlineTimer(m_timings.downloadLimit));
    // Has to be read before `done` is set. Setting it closes the wait on a timeout, so that a
    // later finish() has no effect.
    const bool timedOut = !wait->done;
    wait->done = true;
    // Once finish() has run, downloadPending() is false and another download may take the slot
    // before this coroutine resumes. The comparison keeps its id, destination and listener from
    // being cleared here.
    if (m_pendingDownload == wait) {
        m_pendingDownload.reset();
        m_pendingDownloadId = 0;
        m_pendingDownloadDestination.clear();
        m_downloadProgressListener = nullptr;
    }
    if (timedOut)
        throw TimeoutError(QStringLiteral("El equipo remoto no envió el archivo a tiempo."));
    if (wait->failure)
        throw OstrelError(*wait->failure);
}

// Does nothing when no download is pending or its outcome is already decided. The local copy keeps
// the wait alive while it is being woken.
void ViewerFileTransfers::_failPendingDownload(const QString &reason)
{
    if (const std::shared_ptr<DownloadWait> wait = m_pendingDownload)
        wait->finish(reason);
}

void ViewerFileTransfers::_finishPendingDownload()
{
    if (const std::shared_ptr<DownloadWait> wait = m_pendingDownload)
        wait->finish(std::nullopt);
}

// Picks the file being received, or else the requested download whose offer has not come yet. An
// id of 0 stands for nothing to cancel.
void ViewerFileTransfers::cancelDownload()
{
    quint32 id = 0;
    if (m_activeIncomingId)
        id = *m_activeIncomingId;
    else if (downloadPending())
        id = m_pendingDownloadId;
    if (id == 0)
        return;
    _sendCancel(id, QStringLiteral("Transferencia cancelada por el usuario."));
    // The partial file goes now: the host's answer to the cancel may never come.
    if (const auto it = m_incomingTransfers.find(id); it != m_incomingTransfers.end()) {
        // The map may hold the last reference, so one is taken before the entry is erased and the
        // transfer discarded.
        const std::shared_ptr<IncomingFileTransfer> transfer = it->second;
        m_incomingTransfers.erase(it);
        transfer->discard();
        if (m_activeIncomingId == id)
            _clearTransfer();
    }
    _failPendingDownload(QStringLiteral("Transferencia cancelada."));
}

// ---- Receiving --------------------------------------------------------------------------------

QCoro::Task<void> ViewerFileTransfers::handlePacket(RemotePacket packet)
{
    // Holds the session for the receiving coroutines below, which take no reference of their own.
    const auto self = shared_from_this();
    // The coroutine ends when the packet's work has ended, including any wait for the disk, so a
    // caller that awaits it delays its next packet accordingly. A disposed session substitutes
    // type 0 instead of dispatching on the packet's own type.
    switch (m_disposed ? 0 : packet.type) {
    case PacketType::fileOffer:
        co_await _receiveFileOffer(std::move(packet.payload), false);
        break;
    case PacketType::fileOfferWithPath:
        co_await _receiveFileOffer(std::move(packet.payload), true);
        break;
    case PacketType::fileAccept:
        if (m_outgoingTransfer)
            m_outgoingTransfer->accept(packet.payload);
        break;
    case PacketType::fileChunk:
        co_await _receiveChunk(std::move(packet.payload));
        break;
    case PacketType::fileComplete:
        co_await _complete(std::move(packet.payload));
        break;
    case PacketType::fileCancel:
        _cancel(packet.payload);
        break;
    case PacketType::directoryResponse:
        _directoryResponse(packet.payload);
        break;
    default:
        break;
    }
}

QCoro::Task<void> ViewerFileTransfers::_receiveFileOffer(QByteArray payload, bool versionTwo)
{
    std::optional<RemoteFileOffer> offer =
        versionTwo ? RemoteFileOffer::decodeV2(payload) : RemoteFileOffer::decode(payload);
    // A payload that cannot be decoded, or an id that is already being received, leaves this
    // empty, and the offer is then ignored without an answer. The block at the end may use `offer`
    // because a failure arises only where there is one.
    std::optional<QString> failure;
    // Remembers the destination the host named, since the offer's own may be dropped below and the
    // log has to tell that case apart.
    std::optional<QString> asked;
    if (offer && !m_incomingTransfers.count(offer->id)) {
        // A destination is honoured only when it is the folder that this viewer asked its
        // pending download to go to; anything else the host names would let it write anywhere.
        asked = offer->destination;
        if (offer->destination && !(downloadPending() && *offer->destination == m_pendingDownloadDestination))
            offer->destination.reset();
        try {
            // The coroutine may be suspended here long enough for dispose() to run, hence the
            // check of m_disposed before anything is registered.
            const QString path = co_await incomingFilePath(*offer);
            std::shared_ptr<IncomingFileTransfer> transfer;
            try {
                transfer = std::make_shared<IncomingFileTransfer>(*offer, path);
            } catch (const std::exception &) {
                QFile::remove(path); // made empty by incomingFilePath, never written
                throw;
            }
            // After dispose the transfer's destructor deletes the empty file.
            if (!m_disposed) {
                m_incomingTransfers[offer->id] = std::move(transfer);
                m_activeIncomingId = offer->id;
                DiagnosticLog::log(QStringLiteral("viewer file offer id=%1 name=%2 destination=%3")
                                         .arg(offer->id)
                                         .arg(offer->name, offer->destination.value_or(QStringLiteral("default"))));
                if (asked && !offer->destination)
                    DiagnosticLog::log(
                        QStringLiteral("viewer file offer id=%1 unrequested destination ignored").arg(offer->id));
                m_transferName = offer->name;
                m_transferProgress = 0.0;
                // Starts the throttle afresh, so the new file's first percentages are not measured
                // against those of the previous one.
                m_incomingProgress.reset();
                _changed();
                // Sent after the transfer is registered, because the chunks it invites are looked
                // up by id and dropped when no entry exists.
                m_relay->send(PacketType::fileAccept, encodeTransferId(offer->id));
                DiagnosticLog::log(QStringLiteral("viewer file accept id=%1").arg(offer->id));
            }
        } catch (const std::exception &error) {
            failure = describeException(error);
        }
    }
    if (failure) {
        // The exception may have come before or after the transfer was registered, so the entry is
        // searched for rather than assumed.
        if (const auto it = m_incomingTransfers.find(offer->id); it != m_incomingTransfers.end()) {
            const std::shared_ptr<IncomingFileTransfer> transfer = it->second;
            m_incomingTransfers.erase(it);
            transfer->discard();
        }
        if (m_activeIncomingId == offer->id)
            _clearTransfer();
        // Wakes the waiting download with the same text that the host receives in the cancel.
        _failPendingDownload(*failure);
        _sendCancel(offer->id, *failure);
    }
}

QCoro::Task<void> ViewerFileTransfers::_receiveChunk(QByteArray payload)
{
    // A chunk is a four-byte id followed by data, so a packet of four bytes or fewer has nothing
    // to write.
    if (payload.size() <= 4)
        co_return;
    const quint32 id = packetTransferId(payload);
    const auto it = m_incomingTransfers.find(id);
    // Chunks can still be under way after a transfer was cancelled or discarded; they are dropped
    // here.
    if (it == m_incomingTransfers.end())
        co_return;
    // The callbacks and the wait below can lead to the map entry being removed, so the transfer is
    // held by a reference of its own.
    const std::shared_ptr<IncomingFileTransfer> transfer = it->second;
    // The buffer is moved in whole, with the offset 4 to skip the id. `payload` must not be read
    // after this, which is why the id was taken out first.
    const bool added = transfer->add(std::move(payload), 4);
    if (!added) {
        if (const auto again = m_incomingTransfers.find(id); again != m_incomingTransfers.end() && again->second == transfer)
            m_incomingTransfers.erase(again);
        transfer->discard();
        _failPendingDownload(QString::fromUtf8("La transferencia quedó incompleta."));
        if (m_activeIncomingId == id)
            _clearTransfer();
        _sendCancel(id);
        co_return;
    }
    const qint64 size = transfer->offer().length;
    // An empty file has no meaningful fraction, and dividing by its length must be avoided; its
    // progress stays at 0 until completion.
    if (size > 0) {
        const double fraction = double(transfer->bytesReceived()) / double(size);
        // One throttle serves the listener and the change hook. Of a 1000-byte file, 254 bytes
        // give 0.254 and report 25 percent; reaching 259 within 200 ms reports nothing more.
        if (m_incomingProgress.due(fraction)) {
            if (m_downloadProgressListener)
                m_downloadProgressListener(fraction);
            m_transferProgress = fraction;
            _changed();
        }
    }
    // The disk is behind the channel: the next packet is read once it caught up, so the host
    // is held back by the transport instead of our memory growing.
    if (!transfer->hasRoom())
        co_await transfer->waitForRoom();
}

QCoro::Task<void> ViewerFileTransfers::_complete(QByteArray payload)
{
    const auto self = shared_from_this();
    const quint32 id = packetTransferId(payload);
    const auto it = m_incomingTransfers.find(id);
    // The same packet type serves both directions: an id that is not being received is left to the
    // outgoing transfer to judge.
    if (it == m_incomingTransfers.end()) {
        if (m_outgoingTransfer)
            m_outgoingTransfer->complete(payload);
        co_return;
    }
    // Stays listed while the rest is written, so that a cancel or the session's end discards it.
    const std::shared_ptr<IncomingFileTransfer> transfer = it->second;
    const bool whole = co_await transfer->close();
    // The session may have been cancelled or disposed of while close() was suspended. If the entry
    // is gone or belongs to another transfer, whoever removed it has already discarded the file.
    const auto still = m_incomingTransfers.find(id);
    if (still == m_incomingTransfers.end() || still->second != transfer)
        co_return; // discarded meanwhile, and the wait that asked for it told
    m_incomingTransfers.erase(still);
    if (whole) {
        // The host gets its confirmation after close() has reported the file whole, not when the
        // last chunk arrives.
        m_relay->send(PacketType::fileComplete, encodeTransferId(id));
        _finishPendingDownload();
        // Dropped now instead of when the waiting coroutine resumes, so that no further chunk
        // reports to a finished download's listener.
        m_downloadProgressListener = nullptr;
        _clearTransfer();
        _showMessage(QStringLiteral("Archivo recibido correctamente: %1").arg(transfer->offer().name));
        co_return;
    }
    // close() found the file incomplete: the partial data goes, the pending download fails, and
    // the host gets a cancel without a reason.
    transfer->discard();
    _failPendingDownload(QString::fromUtf8("La transferencia quedó incompleta."));
    if (m_activeIncomingId == id)
        _clearTransfer();
    _sendCancel(id);
}

// Tries three meanings of the id in turn: a file being received, a requested download that has not
// been offered yet, and otherwise the file being sent.
void ViewerFileTransfers::_cancel(const QByteArray &payload)
{
    const quint32 id = packetTransferId(payload);
    if (const auto it = m_incomingTransfers.find(id); it != m_incomingTransfers.end()) {
        const std::shared_ptr<IncomingFileTransfer> transfer = it->second;
        m_incomingTransfers.erase(it);
        transfer->discard();
        _failPendingDownload(QString::fromUtf8("El equipo remoto canceló la transferencia."));
        if (m_activeIncomingId == id)
            _clearTransfer();
        return;
    }
    // m_pendingDownloadId is reset to 0 between downloads, so an id of 0 must not match it.
    if (id != 0 && id == m_pendingDownloadId && downloadPending()) {
        // Four bytes are the bare id and get the general text; from the fifth byte on, the payload
        // is the host's own reason in UTF-8.
        _failPendingDownload(payload.size() < 5 ? QStringLiteral("El equipo remoto no pudo enviar el archivo.")
                                                : QString::fromUtf8(payload.mid(4)));
        return;
    }
    if (m_outgoingTransfer)
        m_outgoingTransfer->cancel(payload);
}

// Clears what is displayed and tells the owner. The transfer itself must already have been removed
// from the map by the caller.
void ViewerFileTransfers::_clearTransfer()
{
    m_activeIncomingId.reset();
    m_transferName.reset();
    m_transferProgress.reset();
    _changed();
}

// ---- Sending ----------------------------------------------------------------------------------

QCoro::Task<void> ViewerFileTransfers::chooseFile(std::optional<QString> remoteFolder, QString localFile)
{
    const auto self = shared_from_this();
    std::optional<QString> failure;
    // A session that has ended skips the transfer altogether: no dialog opens, and the coroutine
    // finishes without an exception.
    const bool ended = m_disposed || (m_hooks.sessionEnded && m_hooks.sessionEnded());
    if (!ended) {
        const QFileInfo info(localFile);
        // A path that ends in a slash has no file name part, so the whole path serves as the label
        // then.
        const QString label = info.fileName().isEmpty() ? localFile : info.fileName();
        // The dialog deletes itself when closed, which can happen while the file is still being
        // sent. The QPointer then turns null, hence the test before each use.
        QPointer<FileTransferDialog> dialog;
        // The callback takes `dialog` by reference because the dialog is created after the
        // transfer. The variable lives in this coroutine's frame, which ties the callback to this
        // call.
        auto transfer = OutgoingFileTransfer::create(
            m_relay, [this, &dialog](const QString &name, qint64 sent, qint64 size) {
                const double progress = size > 0 ? double(sent) / double(size) : 0.0;
                if (!m_outgoingProgress.due(progress))
                    return;
                if (dialog) {
                    dialog->setProgress(progress);
                    dialog->setStatus(QStringLiteral("Enviando %1%").arg(std::lround(progress * 100)));
                }
                m_transferName = name;
                m_transferProgress = progress;
                _changed();
            });
        m_outgoingTransfer = transfer;
        m_transferName = label;
        m_transferProgress = 0.0;
        m_outgoingProgress.reset();
        _changed();
        // Held weakly by the dialog's cancel action, so that a dialog still open does not prolong
        // the transfer, and a cancel after its end does nothing.
        const std::weak_ptr<OutgoingFileTransfer> weakTransfer = transfer;
        dialog = new FileTransferDialog(label, [weakTransfer] {
            if (const auto running = weakTransfer.lock())
                running->cancelTransfer();
        }, m_dialogParent.data());
        dialog->setAttribute(Qt::WA_DeleteOnClose);
        m_dialog = dialog;
        // open() shows the dialog without blocking, so the coroutine goes on to the sending at
        // once.
        dialog->open();
        try {
            co_await transfer->send(localFile, remoteFolder);
        } catch (const std::exception &error) {
            // The failure is kept as text so that the dialog, the message and the members are
            // dealt with on both paths; it is thrown again at the very end as an OstrelError.
            failure = describeException(error);
        }
        if (!failure) {
            if (dialog)
                dialog->setStatus(QStringLiteral("Archivo recibido correctamente."));
            // Leaves the success text on screen for a moment. The coroutine is suspended
            // meanwhile, so the dialog is tested again afterwards.
            co_await sleepFor(m_timings.sentDialogLinger);
            if (dialog)
                dialog->finish();
            _showMessage(QStringLiteral("Archivo enviado correctamente al equipo remoto."));
        } else {
            if (dialog)
                dialog->finish();
            _showMessage(QStringLiteral("No se pudo transferir el archivo: %1").arg(*failure));
        }
        // Another send may have replaced the member during the waits above; its transfer must stay
        // reachable for accept, complete and cancel packets.
        if (m_outgoingTransfer == transfer)
            m_outgoingTransfer.reset();
    }
    m_transferName.reset();
    m_transferProgress.reset();
    _changed();
    if (failure)
        throw OstrelError(*failure);
}

// ---- End --------------------------------------------------------------------------------------

void ViewerFileTransfers::dispose()
{
    if (m_disposed)
        return;
    // Set before anything is torn down, so that what the steps below set off no longer reaches the
    // hooks, and coroutines that resume see a closed session.
    m_disposed = true;
    // The entries are moved to a local map first: discarding or waking may lead back into code
    // that uses the member, which must not disturb this loop.
    auto incoming = std::move(m_incomingTransfers);
    m_incomingTransfers.clear();
    for (auto &[id, transfer] : incoming)
        transfer->discard();
    auto requests = std::move(m_directoryRequests);
    m_directoryRequests.clear();
    for (auto &[id, wait] : requests) {
        // An answer that has already arrived is kept, even if its coroutine has yet to resume and
        // read it.
        if (wait->done)
            continue;
        wait->failure = QString::fromUtf8(kSessionClosed);
        wait->done = true;
        wait->waiter.wake();
    }
    // Wakes the download's coroutine, which clears the pending slot itself when it resumes.
    _failPendingDownload(QString::fromUtf8(kSessionClosed));
    // The member is not reset here: chooseFile() holds its own reference and does that when its
    // coroutine ends.
    if (m_outgoingTransfer)
        m_outgoingTransfer->cancelTransfer();
    if (m_dialog)
        m_dialog->finish();
}

} // namespace ostrel
