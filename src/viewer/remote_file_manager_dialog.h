#pragma once
// The two-pane file manager of a session: the viewer's own folders beside the remote machine's,
// with send, bring, new-folder and cancel actions between them.

#include "transfer/file_transfer_messages.h"

#include <QCoroTask>
#include <QDialog>
#include <QString>
#include <QTimer>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

class QLabel;
class QListWidget;
class QProgressBar;
class QPushButton;
class QStackedWidget;

namespace ostrel {

// One row of a pane: a drive, a folder or a file. `length` is in bytes, 0 for folders and drives.
struct FileManagerEntry {
    QString name;
    QString path;
    bool isDirectory = false;
    qint64 length = 0;
};

struct FileManagerListing {
    QString path;
    std::vector<FileManagerEntry> entries;
};

// What the dialog asks of the session. Each task fails with an exception whose text the dialog
// shows; all run on the event thread.
struct RemoteFileManagerActions {
    std::function<QCoro::Task<FileManagerListing>(QString remotePath)> requestDirectory;
    // Completes when the send is over (it shows its own progress meanwhile).
    std::function<QCoro::Task<void>(QString localFile, QString remoteFolder)> sendFile;
    // Completes when the file arrived in `localFolder`; `progress` receives fractions 0..1.
    std::function<QCoro::Task<void>(QString remoteFile, QString localFolder, std::function<void(double)> progress)>
        downloadFile;
    std::function<QCoro::Task<void>(QString remoteParent, QString name)> createDirectory;
    std::function<void()> cancelDownload;
};

// "1023 B", "1.5 KB", "1.0 MB", "1.0 GB": one decimal with a point above a kilobyte.
QString formatFileSize(qint64 bytes);

// A typed folder name with the blanks around it removed; none when that is empty or holds a
// slash or a backslash.
std::optional<QString> folderNameFrom(const QString &typed);

// The parent of a shown folder, taking "/" and "\" both as separators; none when the path is the
// drive-list marker or empty; the drive-list marker itself when the path is a root ("/", "C:\").
std::optional<QString> parentFolderOf(const QString &path);

// The direct children of a local folder (links followed for their status, not for the listing),
// folders first, then by name without case; entries whose status cannot be read are left out.
// The drive-list marker lists the drive roots. Throws OstrelError when the folder cannot be read.
FileManagerListing listLocalFolder(const QString &path);

// Event thread only. Deletes nothing it does not own; the session keeps the actions' targets
// alive for as long as the dialog can call them (the dialog is a child of the session screen).
class RemoteFileManagerDialog : public QDialog {
    Q_OBJECT
public:
    RemoteFileManagerDialog(RemoteFileManagerActions actions, QWidget *parent = nullptr);
    ~RemoteFileManagerDialog() override;

    // Asks for a new folder's name; none when cancelled or the name is not usable. Replaceable so
    // that widget tests need no nested dialog.
    std::function<std::optional<QString>()> askFolderName;

    // --- State, for the screen and for tests.
    const QString &localPath() const noexcept { return m_localPath; }
    const std::vector<FileManagerEntry> &localEntries() const noexcept { return m_localEntries; }
    const std::optional<FileManagerListing> &remoteListing() const noexcept { return m_remoteListing; }
    bool localLoading() const noexcept { return m_localLoading; }
    bool remoteLoading() const noexcept { return m_remoteLoading; }
    const std::optional<QString> &localError() const noexcept { return m_localError; }
    const std::optional<QString> &remoteError() const noexcept { return m_remoteError; }
    bool busy() const noexcept { return m_busy; }
    double downloadProgress() const noexcept { return m_downloadProgress; }
    const QString &lastMessage() const noexcept { return m_lastMessage; }

    // --- The user's actions (the buttons and list taps call these).
    void loadLocal(const QString &path);
    void loadRemote(const QString &path);
    void goUpLocal();
    void goUpRemote();
    void newLocalDirectory();
    void newRemoteDirectory();
    // A tap on a row of a pane: opens a folder, selects a file.
    void activateLocal(int row);
    void activateRemote(int row);
    void sendToRemote();
    void bringFromRemote();

private:
    struct Pane {
        QLabel *path = nullptr;
        QPushButton *drives = nullptr;
        QPushButton *newFolder = nullptr;
        QPushButton *up = nullptr;
        QStackedWidget *content = nullptr;
        QLabel *message = nullptr;
        QListWidget *list = nullptr;
        int shownGeneration = -1; // which listing the list widget holds
    };

    QWidget *_buildPane(const QString &title, Pane &pane, bool remote);
    QWidget *_buildTransferActions();
    void _refresh();
    void _refreshPane(Pane &pane, const QString &path, bool loading, const std::optional<QString> &error,
                      const std::vector<FileManagerEntry> &entries, int generation,
                      const std::optional<FileManagerEntry> &selected);
    void _refreshProgress();
    void _showError(const QString &text);
    void _fitToWindow();
    std::optional<QString> _runFolderNameDialog();
    QCoro::Task<void> _loadRemote(QString path);
    QCoro::Task<void> _newRemoteDirectory(QString parent, QString name);
    QCoro::Task<void> _send(QString localFile, QString remoteFolder);
    QCoro::Task<void> _bring(QString remoteFile, QString localFolder);

    RemoteFileManagerActions m_actions;
    // Cleared when the dialog goes away: a task that resumes afterwards touches nothing.
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);

    std::vector<FileManagerEntry> m_localEntries;
    QString m_localPath;
    std::optional<FileManagerListing> m_remoteListing;
    std::optional<FileManagerEntry> m_selectedLocal;
    std::optional<FileManagerEntry> m_selectedRemote;
    std::optional<QString> m_localError;
    std::optional<QString> m_remoteError;
    bool m_localLoading = true;
    bool m_remoteLoading = true;
    bool m_busy = false;
    double m_downloadProgress = 0;
    QString m_lastMessage;
    // Raised with each new listing, so that a redraw rebuilds a list only when it changed.
    int m_localGeneration = 0;
    int m_remoteGeneration = 0;

    Pane m_local;
    Pane m_remote;
    QPushButton *m_closeIcon = nullptr;
    QPushButton *m_closeButton = nullptr;
    QPushButton *m_sendButton = nullptr;
    QPushButton *m_bringButton = nullptr;
    QWidget *m_progressBox = nullptr;
    QProgressBar *m_progressBar = nullptr;
    QLabel *m_progressText = nullptr;
    QPushButton *m_cancelButton = nullptr;
    QLabel *m_toast = nullptr;
    QTimer m_toastTimer;
};

} // namespace ostrel
