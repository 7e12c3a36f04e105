#pragma once
// The viewer's half of file transfer: remote listings and folders, downloads, sends with their
// progress dialog, and receiving what the host sends.

#include "network/remote_packet.h"
#include "viewer/remote_file_manager_dialog.h"

#include <QCoroTask>
#include <QElapsedTimer>
#include <QPointer>
#include <QString>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>

class QWidget;

namespace ostrel {

class FileTransferDialog;
class IncomingFileTransfer;
class OutgoingFileTransfer;
class SecureChannel;

// Time limits; the defaults are the product's, tests shorten them.
struct ViewerFileTimings {
    std::chrono::milliseconds listingLimit{8000};
    std::chrono::milliseconds downloadLimit{600000};
    std::chrono::milliseconds sentDialogLinger{650};
};

// What the session screen provides. All may be empty.
struct ViewerFileHooks {
    std::function<void()> changed;                   // the strip's label or progress changed
    std::function<void(const QString &)> showMessage; // a transient message at the window's bottom
    std::function<bool()> sessionEnded;              // the session's `disconnected` flag
};

// Event thread only; always held by std::shared_ptr (running actions keep it alive). All file
// packets go on the relay channel. dispose() ends every waiting action and discards incoming
// files; afterwards packets are ignored.
class ViewerFileTransfers : public std::enable_shared_from_this<ViewerFileTransfers> {
public:
    static std::shared_ptr<ViewerFileTransfers> create(std::shared_ptr<SecureChannel> relay, ViewerFileHooks hooks,
                                                       ViewerFileTimings timings = {});
    ~ViewerFileTransfers();

    // The strip under the tool bar: shown while the label is set; progress is none for an
    // indeterminate bar.
    const std::optional<QString> &transferName() const noexcept { return m_transferName; }
    const std::optional<double> &transferProgress() const noexcept { return m_transferProgress; }
    bool downloadPending() const noexcept;
    // The send's progress dialog while one is shown.
    FileTransferDialog *transferDialog() const;

    // The window the progress dialog belongs to (none: a window of its own).
    void setDialogParent(QWidget *parent) { m_dialogParent = parent; }

    // The file manager's actions.
    RemoteFileManagerActions fileManagerActions();

    QCoro::Task<FileManagerListing> requestRemoteDirectory(QString path);
    QCoro::Task<void> createRemoteDirectory(QString parent, QString name);
    QCoro::Task<void> downloadRemoteFile(QString source, QString destination, std::function<void(double)> progress);
    void cancelDownload();
    // Sends a local file into `remoteFolder` (none: the remote's default folder) with the
    // progress dialog; failures end up as messages. Completes when the send is over; throws only
    // when the file could not be sent.
    QCoro::Task<void> chooseFile(std::optional<QString> remoteFolder, QString localFile);

    // Packet types 40 to 48 from the relay receive loop, which waits for each: a chunk is never
    // handled before the offer that opens its file.
    QCoro::Task<void> handlePacket(RemotePacket packet);
    void dispose();

private:
    struct ListingWait;
    struct DownloadWait;

    // Chunks of 16 KiB arrive or leave thousands of times a second, and each shown progress
    // costs a layout and a repaint of the window: the shown fraction moves when the whole
    // percentage changes, after 200 ms without a change shown, or at the end.
    class ProgressThrottle {
    public:
        bool due(double fraction);
        void reset() { m_shownPercent = -1; }

    private:
        int m_shownPercent = -1;
        QElapsedTimer m_sinceShown;
    };

    ViewerFileTransfers(std::shared_ptr<SecureChannel> relay, ViewerFileHooks hooks, ViewerFileTimings timings);

    QCoro::Task<void> _receiveFileOffer(QByteArray payload, bool versionTwo);
    QCoro::Task<void> _receiveChunk(QByteArray payload);
    QCoro::Task<void> _complete(QByteArray payload);
    void _cancel(const QByteArray &payload);
    void _directoryResponse(const QByteArray &payload);
    QCoro::Task<FileManagerListing> _awaitListing(quint32 id, quint8 type, QByteArray payload);
    void _failPendingDownload(const QString &reason);
    void _finishPendingDownload();
    void _clearTransfer();
    void _changed();
    void _showMessage(const QString &text);
    void _sendCancel(quint32 id, const QString &reason = {});

    std::shared_ptr<SecureChannel> m_relay;
    ViewerFileHooks m_hooks;
    ViewerFileTimings m_timings;
    bool m_disposed = false;

    std::map<quint32, std::shared_ptr<IncomingFileTransfer>> m_incomingTransfers;
    std::optional<quint32> m_activeIncomingId;
    std::shared_ptr<OutgoingFileTransfer> m_outgoingTransfer;
    std::optional<QString> m_transferName;
    std::optional<double> m_transferProgress;
    ProgressThrottle m_incomingProgress;
    ProgressThrottle m_outgoingProgress;
    std::map<quint32, std::shared_ptr<ListingWait>> m_directoryRequests;
    quint32 m_nextRequestId = 1;
    std::shared_ptr<DownloadWait> m_pendingDownload;
    quint32 m_pendingDownloadId = 0;
    QString m_pendingDownloadDestination;
    std::function<void(double)> m_downloadProgressListener;
    QPointer<FileTransferDialog> m_dialog;
    QPointer<QWidget> m_dialogParent;
};

} // namespace ostrel
