// Files in both directions end to end: the real server, real host-session processes on Xvfb
// display A (the test plays the host's main window), and the session window either in-process
// (driving the file manager through its widgets) or as the real `ostreldesk --session-window`
// process on display B.
#include "viewer_e2e_support.h"

#include "base/base64url.h"
#include "viewer/file_transfer_dialog.h"
#include "viewer/remote_file_manager_dialog.h"
#include "viewer/remote_session_page.h"
#include "viewer/remote_session_page_state.h"
#include "viewer/session_window_app.h"

#include "support/coro_test.h"
#include "support/display/x_display_fixtures.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QPushButton>
#include <QRandomGenerator>
#include <QToolButton>

#include <gtest/gtest.h>

namespace ostrel::test {
namespace {

using namespace std::chrono_literals;

// Moves real files between two temporary profile folders through a running server, a host-session
// process and a session window, and compares SHA-256 hashes of the files on disk. Host and viewer
// share one machine, so the value of USERPROFILE when each side reads it is what keeps them apart.
// The in-process tests create their files first, open the window, open the file manager, wait for
// the remote listing, pick entries by row and start the transfer. Progress and completion arrive
// asynchronously, so each step waits on a condition with a deadline.
const QString kPassword = QStringLiteral("secreto1");

// Reads through the device, so even a 1 GiB file is not held in memory whole. An unreadable file
// gives an empty result, which never equals the 32-byte hash of a readable one; two unreadable
// files do compare equal, so one side must be known to exist.
QByteArray sha256Of(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    QCryptographicHash hash(QCryptographicHash::Sha256);
    hash.addData(&file);
    return hash.result();
}

// A file of random bytes (so that nothing is equal by chance); returns its path.
QString writeRandomFile(const QString &folder, const QString &name, qint64 size)
{
    const QString path = QDir(folder).filePath(name);
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        throw std::runtime_error("cannot write the test file");
    QByteArray block(1 << 16, Qt::Uninitialized);
    // Each 64 KiB block is filled anew, so a lost, repeated or swapped block changes the hash. The
    // last write is cut to what is left: 3,000,000 bytes take 45 full blocks and one of 50,880.
    for (qint64 left = size; left > 0;) {
        QRandomGenerator::global()->fillRange(reinterpret_cast<quint32 *>(block.data()), block.size() / 4);
        const qint64 n = std::min<qint64>(left, block.size());
        file.write(block.constData(), n);
        left -= n;
    }
    return path;
}

// A big file that costs no time to make: long enough that a cancel lands mid-transfer.
QString writeSparseFile(const QString &folder, const QString &name, qint64 size)
{
    const QString path = QDir(folder).filePath(name);
    QFile file(path);
    // `resize` sets the length without writing any data; the content reads as zeros.
    if (!file.open(QIODevice::WriteOnly) || !file.resize(size))
        throw std::runtime_error("cannot make the sparse test file");
    return path;
}

// Files (not folders) anywhere below `folder`.
QStringList filesBelow(const QString &folder)
{
    QStringList found;
    const QDir dir(folder);
    // Hidden entries are included so that a leftover with a dot name is found too. Leaving out `.`
    // and `..` keeps the recursion from running in circles.
    for (const QFileInfo &info : dir.entryInfoList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden)) {
        if (info.isDir())
            found << filesBelow(info.filePath());
        else
            found << info.filePath();
    }
    return found;
}

// Holds one server, the host side on display A and the two profile folders. The viewer is left to
// each test: `openInProcessWindow` creates it here, while the last test starts a separate process
// on display B.
class FileTransferEndToEnd : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_viewerAppData.isValid() && hostHome.isValid() && viewerHome.isValid());
        server = std::make_unique<RendezvousServerProcess>();
        // Takes the server by reference, so the server is created first. Its member is also
        // declared first and is therefore destroyed later.
        mainWindow = std::make_unique<HostMainWindowDouble>(*server, displayA.name(), QStringList{kPassword});
        SessionWindowApp::applyTheme();
    }
    void TearDown() override
    {
        // The window's exit callback writes to `exits`, which is declared after `window` and so
        // would be destroyed before it. Closing the window here lets the callback run while the
        // vector still exists.
        window.reset();
        qunsetenv("USERPROFILE");
        qunsetenv("APPDATA");
    }

    // The session window in this process. The host-session child takes the environment of the
    // moment it starts: it gets `hostHome` as its profile, this process `viewerHome` afterwards.
    void openInProcessWindow()
    {
        // Both variables must be in place before the window is created, because its connection is
        // what makes the host-session child start.
        qputenv("APPDATA", m_viewerAppData.path().toUtf8());
        qputenv("USERPROFILE", hostHome.path().toUtf8());
        window = std::make_unique<SessionWindowApp>(
            SessionWindowParameters{kViewerE2eHostId, kViewerE2eViewerId, "127.0.0.1", server->port(), kPassword,
                                    false},
            [this](int code) { exits.push_back(code); });
        window->resize(kSessionWindowRect.size());
        window->show();
        // The announcement comes from the running host session, so the child has its environment
        // by the time this wait ends. Switching USERPROFILE earlier could give both sides the same
        // folder.
        ASSERT_TRUE(spinUntil([&] { return state() && state()->remoteSupportsFiles(); }, 40s))
            << "the host announced file transfer";
        qputenv("USERPROFILE", viewerHome.path().toUtf8());
    }

    // Null until there is a window with a session page, so wait conditions can call it from the
    // start. The pointer is borrowed; callers ask again instead of keeping it.
    RemoteSessionPageState *state() const
    {
        return window && window->sessionPage() ? window->sessionPage()->state().get() : nullptr;
    }

    // Presses the tool bar's send-file button and waits for the file manager's first listings.
    RemoteFileManagerDialog *openFileManager()
    {
        // A missing or disabled button gives null, which the tests check before they use the
        // dialog.
        auto *button = window->findChild<QToolButton *>(QStringLiteral("fileButton"));
        if (!button || !button->isEnabled())
            return nullptr;
        button->click();
        RemoteFileManagerDialog *dialog = nullptr;
        // The pointer is cleared on each poll so that a dialog closed in the meantime is not
        // returned. If time runs out, the result may be null or a dialog that is still loading,
        // which is why the tests then wait for the path they expect.
        spinUntil([&] {
            dialog = nullptr;
            for (auto *open : window->findChildren<RemoteFileManagerDialog *>())
                if (open->isVisible())
                    dialog = open; // a closed one waits to be deleted
            return dialog && !dialog->remoteLoading();
        }, 20s);
        return dialog;
    }

    // The index refers to the dialog's own entry list, the same numbering `activateLocal` and
    // `activateRemote` take. A name that is not listed gives -1.
    static int rowOf(const std::vector<FileManagerEntry> &entries, const QString &name)
    {
        for (size_t i = 0; i < entries.size(); ++i)
            if (entries[i].name == name)
                return int(i);
        return -1;
    }

    // Checks the path as well as the loading flag, because the dialog can still hold the listing
    // of the folder it showed before.
    bool waitForRemoteListing(RemoteFileManagerDialog *dialog, const QString &path)
    {
        return spinUntil([&] {
            return !dialog->remoteLoading() && dialog->remoteListing() && dialog->remoteListing()->path == path;
        }, 20s);
    }

    XvfbDisplay displayA{1280, 800};
    XvfbDisplay displayB{1600, 1000};
    std::unique_ptr<RendezvousServerProcess> server;
    std::unique_ptr<HostMainWindowDouble> mainWindow;
    std::unique_ptr<SessionWindowApp> window;
    std::vector<int> exits;
    QTemporaryDir m_viewerAppData;
    // Separate profiles for the two sides: a file that turns up in the other one can only have
    // come through a transfer.
    QTemporaryDir hostHome;
    QTemporaryDir viewerHome;
};

TEST_F(FileTransferEndToEnd, TheFileManagerSendsBringsBrowsesAndMakesFolders)
{
    // The accent and the blanks in the name have to survive the trip to the host as well as the
    // content.
    const QString sent = writeRandomFile(viewerHome.path(), QStringLiteral("envío de prueba.bin"), 3'000'000);
    const QString remoteSource = writeRandomFile(hostHome.path(), QStringLiteral("origen.bin"), 5'000'000);
    writeRandomFile(hostHome.path(), QStringLiteral("notas.txt"), 1536);
    ASSERT_TRUE(QDir(hostHome.path()).mkdir(QStringLiteral("Documentos")));
    ASSERT_TRUE(QDir(viewerHome.path()).mkdir(QStringLiteral("Descargas")));
    openInProcessWindow();

    // Send: the file goes into the remote folder the pane shows.
    RemoteFileManagerDialog *dialog = openFileManager();
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(dialog->localPath(), viewerHome.path());
    ASSERT_TRUE(waitForRemoteListing(dialog, hostHome.path())) << "the host's profile folder";
    EXPECT_EQ(dialog->remoteListing()->entries.front().name, QStringLiteral("Documentos"));
    dialog->grab().save(screenshotFolder() + QStringLiteral("/file-manager.png"));
    dialog->activateLocal(rowOf(dialog->localEntries(), QStringLiteral("envío de prueba.bin")));
    // The dialog deletes itself after a successful send. The QPointer then turns null, while the
    // plain `dialog` pointer must not be used again until it is reassigned.
    QPointer<RemoteFileManagerDialog> guard(dialog);
    dialog->sendToRemote();
    FileTransferDialog *progress = nullptr;
    ASSERT_TRUE(spinUntil([&] { return (progress = state()->files()->transferDialog()) != nullptr; }, 10s));
    // A fast transfer may finish before 30 percent is ever seen, so the end of the progress dialog
    // also ends this wait. Its result is not asserted, and the picture is taken only if the dialog
    // is still there.
    spinUntil([&] { return !state()->files()->transferDialog() || state()->files()->transferDialog()->progress() > 0.3; },
              20s);
    if (FileTransferDialog *shown = state()->files()->transferDialog())
        shown->grab().save(screenshotFolder() + QStringLiteral("/file-transfer-dialog.png"));
    ASSERT_TRUE(spinUntil([&] { return guard.isNull(); }, 60s)) << "the file manager closes after the send";
    // The hash is taken only once no transfer is named any more, so the copy on the host is not
    // read half written.
    ASSERT_TRUE(spinUntil([&] { return !state()->files()->transferName(); }, 30s));
    const QString arrived = QDir(hostHome.path()).filePath(QStringLiteral("envío de prueba.bin"));
    EXPECT_EQ(sha256Of(arrived), sha256Of(sent));

    // Browse: a new folder, then up to the drive list.
    dialog = openFileManager();
    ASSERT_NE(dialog, nullptr);
    ASSERT_TRUE(waitForRemoteListing(dialog, hostHome.path()));
    // Stands in for the question to the user; a modal prompt would block the test.
    dialog->askFolderName = [] { return std::optional<QString>(QStringLiteral("Informes 2026")); };
    dialog->newRemoteDirectory();
    ASSERT_TRUE(spinUntil([&] {
        return !dialog->remoteLoading() && rowOf(dialog->remoteListing()->entries, QStringLiteral("Informes 2026")) >= 0;
    }, 20s));
    EXPECT_TRUE(QFileInfo(QDir(hostHome.path()).filePath(QStringLiteral("Informes 2026"))).isDir());
    // Climbs one level at a time, for example /tmp/x, /tmp, / and then the drive list. The old
    // listing stays until the new one arrives, so each step waits for a path other than `before`.
    // The limit of 64 stops a climb that never reaches the marker.
    for (int step = 0; step < 64 && dialog->remoteListing()->path != kDriveListMarker; ++step) {
        const QString before = dialog->remoteListing()->path;
        dialog->goUpRemote();
        ASSERT_TRUE(spinUntil([&] { return !dialog->remoteLoading() && dialog->remoteListing()->path != before; }, 20s))
            << before.toStdString();
    }
    ASSERT_EQ(dialog->remoteListing()->path, kDriveListMarker.toString());
    EXPECT_EQ(dialog->remoteListing()->entries.front().path, QStringLiteral("/"));

    // Bring: into the local folder shown, with the progress rising.
    dialog->loadRemote(hostHome.path());
    ASSERT_TRUE(waitForRemoteListing(dialog, hostHome.path()));
    // Activating a folder opens it, whereas activating a file, as above, selects it for the
    // transfer.
    dialog->activateLocal(rowOf(dialog->localEntries(), QStringLiteral("Descargas")));
    ASSERT_EQ(dialog->localPath(), QDir(viewerHome.path()).filePath(QStringLiteral("Descargas")));
    dialog->activateRemote(rowOf(dialog->remoteListing()->entries, QStringLiteral("origen.bin")));
    guard = dialog;
    std::vector<double> seen;
    bool shot = false;
    dialog->bringFromRemote();
    // The dialog goes away when the download ends, so the guard is tested before anything is read
    // from it. A value is stored only when it differs from the last one.
    ASSERT_TRUE(spinUntil([&] {
        if (guard.isNull())
            return true;
        if (seen.empty() || seen.back() != guard->downloadProgress())
            seen.push_back(guard->downloadProgress());
        if (!shot && guard->downloadProgress() > 0.2) {
            shot = true;
            guard->grab().save(screenshotFolder() + QStringLiteral("/file-manager-download.png"));
        }
        return false;
    }, 60s));
    EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
    // Sorted and with repeats left out, more than two values mean at least one strictly between
    // the first and the last, such as 0, 0.4 and 1; a jump straight to the end would give two.
    EXPECT_GT(seen.size(), 2u) << "the progress was shown rising";
    const QString brought = QDir(viewerHome.path()).filePath(QStringLiteral("Descargas/origen.bin"));
    EXPECT_EQ(sha256Of(brought), sha256Of(remoteSource));

    // A refusal by the host reaches the dialog.
    dialog = openFileManager();
    ASSERT_NE(dialog, nullptr);
    ASSERT_TRUE(waitForRemoteListing(dialog, hostHome.path()));
    // The file is selected while it is still listed and deleted afterwards, so the dialog sends a
    // request that the host has to refuse.
    dialog->activateRemote(rowOf(dialog->remoteListing()->entries, QStringLiteral("notas.txt")));
    const QString gone = QDir(hostHome.path()).filePath(QStringLiteral("notas.txt"));
    ASSERT_TRUE(QFile::remove(gone));
    dialog->bringFromRemote();
    ASSERT_TRUE(spinUntil([&] { return !dialog->busy(); }, 30s));
    EXPECT_EQ(dialog->lastMessage(), QString::fromUtf8("No se pudo traer el archivo: El archivo no existe: %1").arg(gone));
    // A failed transfer leaves the dialog open, unlike a successful one, so the test closes it.
    dialog->reject();
}

TEST_F(FileTransferEndToEnd, CancellingEitherWayLeavesNoPartialFile)
{
    writeSparseFile(hostHome.path(), QStringLiteral("enorme.img"), qint64(1) << 30);
    const QString big = writeSparseFile(viewerHome.path(), QStringLiteral("subida.img"), qint64(1) << 30);
    // An empty target folder: whatever `filesBelow` finds there later was left by the download,
    // under whatever name.
    ASSERT_TRUE(QDir(viewerHome.path()).mkdir(QStringLiteral("aquí")));
    openInProcessWindow();

    // A download the viewer cancels.
    RemoteFileManagerDialog *dialog = openFileManager();
    ASSERT_NE(dialog, nullptr);
    ASSERT_TRUE(waitForRemoteListing(dialog, hostHome.path()));
    dialog->activateLocal(rowOf(dialog->localEntries(), QString::fromUtf8("aquí")));
    dialog->activateRemote(rowOf(dialog->remoteListing()->entries, QStringLiteral("enorme.img")));
    dialog->bringFromRemote();
    // Progress above zero proves that data has moved, so the cancel interrupts a running transfer
    // and not one that has yet to start.
    ASSERT_TRUE(spinUntil([&] { return dialog->downloadProgress() > 0; }, 30s));
    dialog->findChild<QPushButton *>(QStringLiteral("cancelTransferButton"))->click();
    ASSERT_TRUE(spinUntil([&] { return !dialog->busy(); }, 30s));
    EXPECT_EQ(dialog->lastMessage(), QStringLiteral("No se pudo traer el archivo: Transferencia cancelada."));
    const QString here = QDir(viewerHome.path()).filePath(QString::fromUtf8("aquí"));
    // Polled, because the partial file may disappear a little after the dialog stops being busy.
    EXPECT_TRUE(spinUntil([&] { return filesBelow(here).isEmpty(); }, 20s)) << filesBelow(here).join(' ').toStdString();

    // A send the viewer cancels from the progress dialog: the host drops its partial file.
    dialog->loadLocal(viewerHome.path());
    dialog->activateLocal(rowOf(dialog->localEntries(), QStringLiteral("subida.img")));
    QPointer<RemoteFileManagerDialog> guard(dialog);
    dialog->sendToRemote();
    ASSERT_TRUE(spinUntil([&] {
        auto *progress = state()->files()->transferDialog();
        return progress && progress->progress() > 0;
    }, 30s));
    state()->files()->transferDialog()->findChild<QPushButton *>(QStringLiteral("transferCancelButton"))->click();
    // A cancelled send keeps the file manager open with a message, while a completed one closes
    // it. The guard must therefore still be set here.
    ASSERT_TRUE(spinUntil([&] { return !guard.isNull() && !guard->busy(); }, 30s));
    EXPECT_TRUE(guard->lastMessage().startsWith(QStringLiteral("No se pudo enviar el archivo: ")))
        << guard->lastMessage().toStdString();
    EXPECT_EQ(state()->files()->transferDialog(), nullptr);
    const QString hostCopy = QDir(hostHome.path()).filePath(QStringLiteral("subida.img"));
    // The host drops its copy in its own process, so the test allows time for the cancel to reach
    // it.
    EXPECT_TRUE(spinUntil([&] { return !QFile::exists(hostCopy); }, 20s));
    EXPECT_EQ(sha256Of(big).isEmpty(), false) << "the source stays";
}

TEST_F(FileTransferEndToEnd, SendFileOnTheHostsInputArrivesInTheViewersDownloads)
{
    const QString source = writeRandomFile(hostHome.path(), QStringLiteral("desde el host.dat"), 700'000);
    // The viewer process takes `viewerHome` as its profile; the host child, started later, `hostHome`.
    qputenv("USERPROFILE", viewerHome.path().toUtf8());
    SessionWindowProcess viewer(server->port(), displayB.name(), m_viewerAppData.path(), kPassword);
    qputenv("USERPROFILE", hostHome.path().toUtf8());
    ASSERT_TRUE(spinUntil([&] { return mainWindow->host() && mainWindow->host()->state() == QProcess::Running; }, 40s));
    const QString target =
        QDir(viewerHome.path()).filePath(QStringLiteral("Downloads/OstrelDesk/desde el host.dat"));
    // The session may still be authenticating: the command is repeated until the file is there,
    // and a repeat lands as "desde el host (2).dat" rather than over the first copy.
    bool arrived = false;
    // Up to six tries of ten seconds each, about a minute for the session to become ready.
    for (int attempt = 0; attempt < 6 && !arrived; ++attempt) {
        // Base64url keeps blanks, accents and any `|` in the path from being mistaken for part of
        // the command.
        mainWindow->writeToHost(QStringLiteral("SEND_FILE|") +
                                QString::fromLatin1(encodeBase64Url(source.toUtf8())));
        // A missing target hashes to empty and a half-written one to something else, so the wait
        // ends only when the complete file is there.
        arrived = spinUntil([&] { return sha256Of(target) == sha256Of(source); }, 10s);
    }
    EXPECT_TRUE(arrived);
    qunsetenv("USERPROFILE");
}

} // namespace
} // namespace ostrel::test
