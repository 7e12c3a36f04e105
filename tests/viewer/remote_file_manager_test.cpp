// The file manager dialog on the offscreen platform, with the session's actions played by a
// scripted remote side, and the pure rules it shows folders by.
#include "base/async.h"
#include "base/errors.h"
#include "viewer/file_transfer_dialog.h"
#include "viewer/remote_file_manager_dialog.h"
#include "viewer/session_window_app.h"

#include "support/coro_test.h"

#include <QDir>
#include <QFile>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

#include <map>

namespace ostrel::test {
namespace {

using namespace std::chrono_literals;

const QString kMarker = kDriveListMarker.toString();

TEST(FileManagerRules, SizesAreShownWithOneDecimalAboveAKilobyte)
{
    const std::pair<qint64, const char *> cases[] = {
        {0, "0 B"},          {1023, "1023 B"},       {1024, "1.0 KB"},        {1536, "1.5 KB"},
        {1048575, "1024.0 KB"}, {1048576, "1.0 MB"}, {1073741824, "1.0 GB"}, {5368709120, "5.0 GB"},
    };
    for (const auto &[bytes, shown] : cases)
        EXPECT_EQ(formatFileSize(bytes), QString::fromUtf8(shown)) << bytes;
}

TEST(FileManagerRules, FolderNamesLoseSurroundingBlanksAndRefuseSeparators)
{
    EXPECT_EQ(folderNameFrom(QStringLiteral("  informes 2024 ")), QStringLiteral("informes 2024"));
    for (const char *refused : {"", "   ", "a/b", "a\\b", "/", " \\ "})
        EXPECT_FALSE(folderNameFrom(QString::fromUtf8(refused))) << refused;
}

TEST(FileManagerRules, GoingUpEndsAtTheDriveList)
{
    const std::pair<const char *, std::optional<QString>> cases[] = {
        {"C:\\Users\\ana", QStringLiteral("C:\\Users")},
        {"C:\\Users", QStringLiteral("C:\\")},
        {"C:\\", kMarker},
        {"C:", kMarker},
        {"/home/ana/", QStringLiteral("/home")},
        {"/home", QStringLiteral("/")},
        {"/", kMarker},
        {"__OSTRELDESK_DRIVES__", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto &[path, parent] : cases)
        EXPECT_EQ(parentFolderOf(QString::fromUtf8(path)), parent) << path;
}

TEST(FileManagerRules, LocalListingPutsFoldersFirstSortsWithoutCaseAndSkipsUnreadableEntries)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    QDir root(dir.path());
    ASSERT_TRUE(root.mkdir(QStringLiteral("zeta")));
    ASSERT_TRUE(root.mkdir(QStringLiteral("Alfa")));
    for (const auto &[name, size] : {std::pair{"beta.txt", 3}, {"Zulu.bin", 1536}, {"alpha.txt", 0}}) {
        QFile file(root.filePath(QString::fromUtf8(name)));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(QByteArray(size, 'x'));
    }
    // A link whose target is gone: its status cannot be read.
    ASSERT_TRUE(QFile::link(root.filePath(QStringLiteral("missing")), root.filePath(QStringLiteral("broken"))));
    // A link to a folder lists as a folder.
    ASSERT_TRUE(QFile::link(root.filePath(QStringLiteral("zeta")), root.filePath(QStringLiteral("enlace"))));

    const FileManagerListing listing = listLocalFolder(dir.path());
    QStringList names;
    for (const FileManagerEntry &entry : listing.entries)
        names << entry.name + (entry.isDirectory ? QStringLiteral("/") : QStringLiteral(":%1").arg(entry.length));
    EXPECT_EQ(names, (QStringList{QStringLiteral("Alfa/"), QStringLiteral("enlace/"), QStringLiteral("zeta/"),
                                  QStringLiteral("alpha.txt:0"), QStringLiteral("beta.txt:3"),
                                  QStringLiteral("Zulu.bin:1536")}));
    EXPECT_EQ(listing.entries.front().path, root.filePath(QStringLiteral("Alfa")));

    EXPECT_THROW(listLocalFolder(root.filePath(QStringLiteral("no-such-folder"))), OstrelError);
    const FileManagerListing drives = listLocalFolder(kMarker);
    ASSERT_FALSE(drives.entries.empty());
    EXPECT_EQ(drives.entries.front().path, QStringLiteral("/"));
    EXPECT_TRUE(drives.entries.front().isDirectory);
}

// The remote side as the dialog sees it: folders by path, and downloads held until the test
// lets them finish.
struct ScriptedRemote {
    std::map<QString, FileManagerListing> folders;
    QStringList requested;
    std::vector<std::pair<QString, QString>> created;
    std::vector<std::pair<QString, QString>> sent;
    std::vector<std::pair<QString, QString>> downloads;
    int cancels = 0;
    std::optional<QString> sendFailure;
    std::optional<QString> downloadOutcome; // the failure to end a download with; none: success
    std::function<void(double)> progress;
    SingleWaiter downloadGate;

    RemoteFileManagerActions actions()
    {
        RemoteFileManagerActions a;
        a.requestDirectory = [this](QString path) -> QCoro::Task<FileManagerListing> {
            requested << path;
            const auto it = folders.find(path.isEmpty() ? QStringLiteral("C:\\Users\\ana") : path);
            if (it == folders.end())
                throw OstrelError(QStringLiteral("Access denied"));
            co_return FileManagerListing(it->second); // a copy: co_return moves from an lvalue
        };
        a.createDirectory = [this](QString parent, QString name) -> QCoro::Task<void> {
            created.emplace_back(parent, name);
            folders[parent].entries.push_back({name, parent + QStringLiteral("\\") + name, true, 0});
            co_return;
        };
        a.sendFile = [this](QString file, QString folder) -> QCoro::Task<void> {
            sent.emplace_back(file, folder);
            if (sendFailure)
                throw OstrelError(*sendFailure);
            co_return;
        };
        // The download waits, and the dialog that owns this closure may be gone when it goes on:
        // the coroutine takes this remote as a parameter, since a coroutine lambda reads its
        // captures through its closure.
        a.downloadFile = [this](QString source, QString folder, std::function<void(double)> onProgress) {
            return [](ScriptedRemote *remote, QString source, QString folder,
                      std::function<void(double)> onProgress) -> QCoro::Task<void> {
                remote->downloads.emplace_back(source, folder);
                remote->progress = std::move(onProgress);
                co_await remote->downloadGate.wait();
                if (remote->downloadOutcome)
                    throw OstrelError(*remote->downloadOutcome);
            }(this, std::move(source), std::move(folder), std::move(onProgress));
        };
        a.cancelDownload = [this] { ++cancels; };
        return a;
    }
};

QString screenshotFolder()
{
    const QString folder = QStringLiteral(OSTRELDESK_BIN_DIR "/../screenshots");
    QDir().mkpath(folder);
    return folder;
}

class FileManagerDialogTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        SessionWindowApp::applyTheme();
        ASSERT_TRUE(home.isValid());
        qputenv("USERPROFILE", home.path().toUtf8());
        for (const auto &[name, size] : {std::pair{"notas.txt", 4}, {"acta reunión.docx", 23'800}, {"Presentación.pptx", 1'950'000}}) {
            QFile file(home.filePath(QString::fromUtf8(name)));
            ASSERT_TRUE(file.open(QIODevice::WriteOnly));
            file.write(QByteArray(size, 'x'));
        }
        remote.folders[QStringLiteral("C:\\Users\\ana")] = {
            QStringLiteral("C:\\Users\\ana"),
            {{QStringLiteral("Documentos"), QStringLiteral("C:\\Users\\ana\\Documentos"), true, 0},
             {QStringLiteral("foto.jpg"), QStringLiteral("C:\\Users\\ana\\foto.jpg"), false, 2048},
             {QStringLiteral("presupuesto 2026.xlsx"), QStringLiteral("C:\\Users\\ana\\presupuesto 2026.xlsx"), false,
              3'460'000}}};
        remote.folders[QStringLiteral("C:\\Users")] = {QStringLiteral("C:\\Users"), {}};
        remote.folders[QStringLiteral("C:\\")] = {
            QStringLiteral("C:\\"), {{QStringLiteral("Users"), QStringLiteral("C:\\Users"), true, 0}}};
        remote.folders[kMarker] = {kMarker, {{QStringLiteral("C:\\"), QStringLiteral("C:\\"), true, 0}}};
    }
    void TearDown() override { qunsetenv("USERPROFILE"); }

    std::unique_ptr<RemoteFileManagerDialog> openDialog()
    {
        auto dialog = std::make_unique<RemoteFileManagerDialog>(remote.actions());
        dialog->askFolderName = [this]() -> std::optional<QString> {
            ++asked;
            return folderNameFrom(typedName);
        };
        dialog->show();
        return dialog;
    }

    static int rowOf(const std::vector<FileManagerEntry> &entries, const QString &name)
    {
        for (size_t i = 0; i < entries.size(); ++i)
            if (entries[i].name == name)
                return int(i);
        return -1;
    }

    static QPushButton *button(QWidget &dialog, const QString &text, int index = 0)
    {
        int seen = 0;
        for (QPushButton *b : dialog.findChildren<QPushButton *>())
            if (b->text() == text && seen++ == index)
                return b;
        return nullptr;
    }

    QTemporaryDir home;
    ScriptedRemote remote;
    QString typedName;
    int asked = 0;
};

TEST_F(FileManagerDialogTest, OpensOnBothHomeFoldersAndBrowsesTheRemoteUpToTheDrives)
{
    auto dialog = openDialog();
    EXPECT_EQ(dialog->localPath(), home.path());
    ASSERT_EQ(rowOf(dialog->localEntries(), QStringLiteral("notas.txt")), 1) << "names compared without case";
    ASSERT_EQ(remote.requested, QStringList{QString()});
    ASSERT_TRUE(dialog->remoteListing());
    EXPECT_EQ(dialog->remoteListing()->path, QStringLiteral("C:\\Users\\ana"));
    EXPECT_FALSE(dialog->remoteLoading());
    dialog->activateRemote(rowOf(dialog->remoteListing()->entries, QStringLiteral("foto.jpg")));
    dialog->grab().save(screenshotFolder() + QStringLiteral("/file-manager.png"));

    dialog->goUpRemote();
    dialog->goUpRemote();
    EXPECT_EQ(dialog->remoteListing()->path, QStringLiteral("C:\\"));
    dialog->goUpRemote();
    EXPECT_EQ(dialog->remoteListing()->path, kMarker);
    const qsizetype before = remote.requested.size();
    dialog->goUpRemote(); // nothing above the drive list
    EXPECT_EQ(remote.requested.size(), before);

    // Tapping a drive opens it; tapping a folder opens it.
    dialog->activateRemote(0);
    EXPECT_EQ(dialog->remoteListing()->path, QStringLiteral("C:\\"));
    dialog->activateRemote(0);
    EXPECT_EQ(dialog->remoteListing()->path, QStringLiteral("C:\\Users"));

    // A folder the host cannot read shows the failure in the pane; the old listing stays.
    remote.folders.erase(QStringLiteral("C:\\"));
    dialog->goUpRemote();
    ASSERT_TRUE(dialog->remoteError());
    EXPECT_EQ(*dialog->remoteError(), QStringLiteral("Access denied"));
    const auto labels = dialog->findChild<QWidget *>(QStringLiteral("remotePane"))->findChildren<QLabel *>();
    EXPECT_TRUE(std::any_of(labels.begin(), labels.end(), [](QLabel *l) {
        return l->text() == QStringLiteral("No se pudo leer la carpeta.\nAccess denied") && l->isVisible();
    }));
}

TEST_F(FileManagerDialogTest, NewFoldersUseTheTrimmedNameAndIgnoreUnusableNames)
{
    auto dialog = openDialog();
    typedName = QStringLiteral("  nueva  ");
    dialog->newLocalDirectory();
    EXPECT_TRUE(QFileInfo(home.filePath(QStringLiteral("nueva"))).isDir());
    EXPECT_NE(rowOf(dialog->localEntries(), QStringLiteral("nueva")), -1);

    dialog->newRemoteDirectory();
    ASSERT_EQ(remote.created.size(), 1u);
    EXPECT_EQ(remote.created[0], std::pair(QStringLiteral("C:\\Users\\ana"), QStringLiteral("nueva")));
    EXPECT_EQ(remote.requested.back(), QStringLiteral("C:\\Users\\ana")) << "the pane reloads its folder";
    EXPECT_NE(rowOf(dialog->remoteListing()->entries, QStringLiteral("nueva")), -1);

    for (const char *bad : {"a/b", "c\\d", "   "}) {
        typedName = QString::fromUtf8(bad);
        dialog->newLocalDirectory();
        dialog->newRemoteDirectory();
    }
    EXPECT_EQ(remote.created.size(), 1u);
    EXPECT_EQ(QDir(home.path()).entryList(QDir::Dirs | QDir::NoDotAndDotDot), QStringList{QStringLiteral("nueva")});
    EXPECT_TRUE(dialog->lastMessage().isEmpty()) << "an unusable name shows nothing";

    // An existing folder is a failure with the product's text.
    typedName = QStringLiteral("nueva");
    dialog->newLocalDirectory();
    EXPECT_TRUE(dialog->lastMessage().startsWith(QStringLiteral("No se pudo crear la carpeta: "))) << dialog->lastMessage().toStdString();

    // On the remote drive list the button does nothing, not even ask.
    dialog->loadRemote(kMarker);
    const int askedBefore = asked;
    dialog->newRemoteDirectory();
    EXPECT_EQ(asked, askedBefore);
    EXPECT_EQ(remote.created.size(), 1u);
}

TEST_F(FileManagerDialogTest, BringShowsProgressAndAFailureKeepsTheDialogOpen)
{
    auto dialog = openDialog();
    QPushButton *bring = button(*dialog, QStringLiteral("← Traer"));
    ASSERT_NE(bring, nullptr);
    EXPECT_FALSE(bring->isEnabled()) << "nothing selected";
    dialog->activateRemote(rowOf(dialog->remoteListing()->entries, QStringLiteral("foto.jpg")));
    EXPECT_TRUE(bring->isEnabled());
    bring->click();
    ASSERT_EQ(remote.downloads.size(), 1u);
    EXPECT_EQ(remote.downloads[0], std::pair(QStringLiteral("C:\\Users\\ana\\foto.jpg"), home.path()));
    EXPECT_TRUE(dialog->busy());
    EXPECT_FALSE(bring->isEnabled());
    EXPECT_FALSE(button(*dialog, QStringLiteral("Cerrar"))->isEnabled());
    EXPECT_FALSE(button(*dialog, QStringLiteral("Discos"))->isEnabled());

    remote.progress(0.254);
    EXPECT_DOUBLE_EQ(dialog->downloadProgress(), 0.254);
    EXPECT_EQ(dialog->findChild<QLabel *>(QStringLiteral("progressText"))->text(), QStringLiteral("Trayendo 25%"));
    remote.progress(0.425);
    EXPECT_EQ(dialog->findChild<QLabel *>(QStringLiteral("progressText"))->text(), QStringLiteral("Trayendo 43%"));
    dialog->grab().save(screenshotFolder() + QStringLiteral("/file-manager-download.png"));
    button(*dialog, QStringLiteral("Cancelar transferencia"))->click();
    EXPECT_EQ(remote.cancels, 1);

    remote.downloadOutcome = QStringLiteral("Transferencia cancelada.");
    remote.downloadGate.wake();
    EXPECT_FALSE(dialog->busy());
    EXPECT_TRUE(dialog->isVisible());
    EXPECT_EQ(dialog->lastMessage(), QStringLiteral("No se pudo traer el archivo: Transferencia cancelada."));

    // A download that completes closes the dialog.
    remote.downloadOutcome.reset();
    bring->click();
    remote.downloadGate.wake();
    EXPECT_FALSE(dialog->isVisible());
    EXPECT_EQ(dialog->result(), QDialog::Accepted);
}

TEST_F(FileManagerDialogTest, SendGoesToTheShownRemoteFolderAndReportsAFailure)
{
    auto dialog = openDialog();
    QPushButton *send = button(*dialog, QStringLiteral("Enviar →"));
    ASSERT_NE(send, nullptr);
    dialog->activateLocal(rowOf(dialog->localEntries(), QStringLiteral("notas.txt")));
    ASSERT_TRUE(send->isEnabled());
    remote.sendFailure = QStringLiteral("El archivo debe pesar entre 1 byte y 2 GB.");
    send->click();
    ASSERT_EQ(remote.sent.size(), 1u);
    EXPECT_EQ(remote.sent[0], std::pair(home.filePath(QStringLiteral("notas.txt")), QStringLiteral("C:\\Users\\ana")));
    EXPECT_EQ(dialog->lastMessage(),
              QStringLiteral("No se pudo enviar el archivo: El archivo debe pesar entre 1 byte y 2 GB."));
    EXPECT_TRUE(dialog->isVisible());
    EXPECT_FALSE(dialog->busy());

    remote.sendFailure.reset();
    send->click();
    EXPECT_FALSE(dialog->isVisible());
}

TEST_F(FileManagerDialogTest, ActionsAfterTheDialogWentAwayTouchNothing)
{
    auto dialog = openDialog();
    dialog->activateRemote(rowOf(dialog->remoteListing()->entries, QStringLiteral("foto.jpg")));
    dialog->bringFromRemote();
    std::function<void(double)> progress = remote.progress;
    dialog.reset();
    progress(0.5); // must not reach the destroyed dialog
    remote.downloadOutcome = QStringLiteral("La sesión fue cerrada.");
    remote.downloadGate.wake();
    SUCCEED();
}

TEST(FileTransferDialogTest, OnlyItsCancelButtonAndTheSenderCloseIt)
{
    SessionWindowApp::applyTheme();
    int cancels = 0;
    FileTransferDialog dialog(QStringLiteral("informe trimestral de ventas y previsiones del segundo semestre de 2026.pdf"),
                              [&] { ++cancels; });
    dialog.show();
    dialog.setProgress(0.62);
    dialog.setStatus(QStringLiteral("Enviando 62%"));
    dialog.grab().save(screenshotFolder() + QStringLiteral("/file-transfer-dialog.png"));
    QTest::keyClick(&dialog, Qt::Key_Escape);
    dialog.close(); // the window's close button
    EXPECT_TRUE(dialog.isVisible());
    auto *cancel = dialog.findChild<QPushButton *>(QStringLiteral("transferCancelButton"));
    ASSERT_NE(cancel, nullptr);
    cancel->click();
    cancel->click();
    EXPECT_EQ(cancels, 1) << "the button calls the transfer's cancel once";
    EXPECT_TRUE(dialog.isVisible()) << "the send's end closes it";
    dialog.finish();
    EXPECT_FALSE(dialog.isVisible());
}

} // namespace
} // namespace ostrel::test
