// The home controller through its screen: presence, incoming requests and the host-session child,
// connecting, the history and its reload, with the real server and real child processes.
#include "home_test_support.h"

#include "core/connection_history_store.h"
#include "core/unattended_access_store.h"
#include "features/home/approval_dialog.h"
#include "network/remote_broker.h"
#include "support/coro_test.h"
#include "support/server/rendezvous_server_process.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdio>

#include <QDir>
#include <QFileInfo>
#include <QApplication>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QTest>
#include <QProcess>
#include <QPushButton>
#include <QSignalSpy>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>

#include <cerrno>
#include <sys/socket.h>

namespace ostrel::test {
namespace {

using namespace std::chrono_literals;

// The viewer's WAIT polls until the host answered.
SessionApproval finalApproval(RemoteBroker &viewer, const QString &viewerId, const QString &sessionId) {
    // Makes up to 100 attempts with a 100 ms pause after each undecided one, so a request gets at
    // least 10 seconds to be decided. The pause is a spin rather than a sleep because the home
    // page under test lives in this same process and needs its event loop to answer.
    for (int attempt = 0; attempt < 100; ++attempt) {
        const auto result = runTask(viewer.waitForApproval(viewerId, sessionId));
        if (result.approval != SessionApproval::waiting) return result.approval;
        spinFor(100ms);
    }
    // An undecided request comes back as waiting, so a caller that compares with accepted or
    // rejected fails its expectation instead of hanging.
    return SessionApproval::waiting;
}

// The command line of a running process as /proc shows it to every local user, NULs as spaces.
QByteArray processCommandLine(qint64 pid) {
    QFile file(QStringLiteral("/proc/%1/cmdline").arg(pid));
    // A process that has already gone gives an empty result. Before relying on the absence of some
    // text, a caller has to check that something expected is present.
    if (!file.open(QIODevice::ReadOnly)) return {};
    return file.readAll().replace('\0', ' ');
}

// An ended child keeps its /proc entry until its parent has reaped it, so this turns false after
// the reaping and not at the moment of the exit. The parent is this test process, so waiting for
// it takes a running event loop.
bool processRuns(qint64 pid) { return QFileInfo::exists(QStringLiteral("/proc/%1").arg(pid)); }

// Gives each test a rendezvous server process and an environment of its own. Pages are locals of
// the tests, so they are destroyed before these two members.
class HomeControllerTest : public ::testing::Test {
protected:
    RendezvousServerProcess server;
    HomeTestEnvironment environment;

    // Returns a page that is registered on the server, so a viewer can request a session from it
    // right away. The wait uses EXPECT because ASSERT cannot be used in a function that returns a
    // value; on a timeout the page is still returned and the test goes on with a failure recorded.
    std::unique_ptr<HomePage> startedPage(bool withCore = true) {
        auto page = environment.makePage(server.port(), withCore);
        page->start();
        EXPECT_TRUE(spinUntil([&] { return page->controller().presence() == PresenceState::available; }));
        return page;
    }
    // Writes the password through a store of its own into the directory the page will use, so the
    // tests call it before startedPage() and then wait for unattendedAccessOn(). A failed ASSERT
    // leaves this helper and not the test; the later wait is what stops the test then.
    void saveUnattendedPassword() {
        const auto core = NativeDesktopCore::tryLoad();
        ASSERT_NE(core, nullptr);
        UnattendedAccessStore(environment.storeDirectory(), std::make_shared<NativeSecretProtector>(*core))
            .savePassword(kOwnId, QStringLiteral("permanente"));
    }
    std::vector<RecordedChild> hostChildren() const {
        std::vector<RecordedChild> hosts;
        // The records are taken anew on each call and the result is a snapshot: a child's later
        // input or end shows up after another call. value(0) yields an empty string for a child
        // without recorded arguments, which is then skipped.
        for (auto &child : environment.children()) {
            if (child.arguments.value(0) == QLatin1String("--host-session")) hosts.push_back(child);
        }
        return hosts;
    }
    // One request from `viewerId`, answered before this returns; the host child (if any) started.
    SessionApproval requestAndWait(HomePage &page, RemoteBroker &viewer, const QString &viewerId) {
        const QString sessionId = runTask(viewer.requestSession(viewerId, kOwnId));
        const SessionApproval approval = finalApproval(viewer, viewerId, sessionId);
        // Acceptance reaches the viewer through the server, while the page's own state may follow
        // a moment later. Waiting for the hosted peer here lets tests send several requests in a
        // row without mixing them up. A refused or undecided request has no such state to wait
        // for.
        if (approval == SessionApproval::accepted)
            EXPECT_TRUE(spinUntil([&] { return page.controller().hostedPeerId() == viewerId; }));
        return approval;
    }
    // findChild() gives a null pointer for an unknown object name and the callers use the result
    // directly, so a widget renamed in the screen has to be renamed in these tests too.
    QLineEdit *input(HomePage &page, const char *name) { return page.findChild<QLineEdit *>(QLatin1String(name)); }
    QPushButton *button(HomePage &page, const char *name) { return page.findChild<QPushButton *>(QLatin1String(name)); }
};

// Covers an ID of 8 digits, an empty ID, and a password of 5 characters. In the last case the
// password has 8 characters with its spaces but 5 once trimmed, so it is refused only if the
// length is measured after trimming.
TEST_F(HomeControllerTest, ConnectRefusesBadInputWithItsMessage) {
    auto page = startedPage();
    struct Case {
        QString id;
        QString password;
        QString message;
    } cases[] = {
        {QStringLiteral("12345678"), QStringLiteral("secreto1"), QStringLiteral("Ingresa un ID remoto válido de 9 dígitos.")},
        {QString(), QStringLiteral("secreto1"), QStringLiteral("Ingresa un ID remoto válido de 9 dígitos.")},
        {QStringLiteral("123456789"), QStringLiteral("12345"), QStringLiteral("Ingresa la contraseña temporal del equipo remoto.")},
        {QStringLiteral("123456789"), QStringLiteral("  12345 "), QStringLiteral("Ingresa la contraseña temporal del equipo remoto.")},
    };
    for (const auto &c : cases) {
        page->controller().setRemoteIdText(c.id);
        page->controller().setRemotePasswordText(c.password);
        runTask(page->controller().connectToRemote());
        EXPECT_EQ(page->lastMessage(), c.message) << c.id.toStdString() << " / " << c.password.toStdString();
    }
    // Refused input must stop before the process is launched, so not one of the four cases may
    // leave a child's record.
    EXPECT_TRUE(environment.children().empty());
    // The ID input admits digits only, nine at most.
    QLineEdit *id = input(*page, "remoteIdInput");
    // Emptied first so that the nine-digit limit applies to nothing but the keys typed below.
    id->clear();
    // Key events go through the input's own filtering, which setText() would not exercise in the
    // same way. The text holds twelve digits, 1 to 9 and then 0, 1, 2; the letter, the space and
    // the dash drop out and the last three digits exceed the limit.
    QTest::keyClicks(id, QStringLiteral("12a3 4-56789012"));
    EXPECT_EQ(id->text(), QStringLiteral("123456789"));
}

TEST_F(HomeControllerTest, ConnectStartsTheSessionWindowAndRecordsTheDevice) {
    auto page = startedPage();
    // The spy is attached before connecting because the child ends as soon as its input closes,
    // and an exit signalled before the spy exists would not be counted.
    QSignalSpy exited(&page->controller(), &HomeController::sessionWindowExited);
    // An ID put in by other means is reduced to its digits; the password is trimmed to 6.
    page->controller().setRemoteIdText(QStringLiteral("123-456-789"));
    QLineEdit *password = input(*page, "remotePasswordInput");
    password->setText(QStringLiteral("  abc123 "));
    QTest::keyClick(password, Qt::Key_Return);
    ASSERT_TRUE(spinUntil([&] { return page->lastMessage() == QStringLiteral("La sesión se abrió en una ventana independiente."); }));
    EXPECT_FALSE(page->controller().connecting());
    EXPECT_TRUE(password->text().isEmpty());
    // The field keeps the text as it was entered, dashes included, while the history entry and the
    // child's --target hold the bare digits. The password field, in contrast, is emptied after a
    // successful start.
    EXPECT_EQ(page->controller().remoteIdText(), QStringLiteral("123-456-789"));
    ASSERT_EQ(page->controller().history().size(), 1u);
    EXPECT_EQ(page->controller().history()[0].id, QStringLiteral("123456789"));
    EXPECT_FALSE(page->controller().history()[0].hasSavedPassword);

    // The child's record is read after its exit, so the arguments, the input and the end marker
    // are all in the file by then.
    ASSERT_TRUE(spinUntil([&] { return exited.count() == 1; }));
    const auto child = environment.onlyChild(QStringLiteral("--session-window"));
    ASSERT_TRUE(child);
    // The whole list is compared, so an extra argument fails the test as well, such as a password
    // put on the command line. The password is expected on standard input instead.
    EXPECT_EQ(child->arguments, (QStringList{QStringLiteral("--session-window"), QStringLiteral("--target=123456789"),
                                             QStringLiteral("--controller=") + kOwnId, QStringLiteral("--host=127.0.0.1"),
                                             QStringLiteral("--port=%1").arg(server.port()),
                                             QStringLiteral("--saved-password=false")}));
    EXPECT_EQ(child->input, QStringList{QStringLiteral("abc123")});
    EXPECT_TRUE(child->ended) << "standard input is closed after the password";
}

TEST_F(HomeControllerTest, ASessionWindowThatCannotStartIsReportedAndTheWindowGoesOn) {
    QTemporaryDir folder;
    QFile notExecutable(folder.filePath(QStringLiteral("ostreldesk")));
    ASSERT_TRUE(notExecutable.open(QIODevice::WriteOnly));
    notExecutable.write("not a program\n");
    notExecutable.close();
    // Two ways to fail: a path that does not exist, and a file that exists but is neither
    // executable nor a program.
    const QString programs[] = {folder.filePath(QStringLiteral("missing/ostreldesk")), notExecutable.fileName()};
    for (const QString &program : programs) {
        environment.childProgram = program;
        auto page = startedPage();
        page->controller().setRemoteIdText(QStringLiteral("123 456 789"));
        page->controller().setRemotePasswordText(QStringLiteral("abc123"));
        const QString prefix = QStringLiteral("No fue posible abrir la ventana de sesión: ");
        // Twice in a row: the failed child of the first attempt must not be touched again.
        for (int attempt = 0; attempt < 2; ++attempt) {
            runTask(page->controller().connectToRemote(), 60s);
            EXPECT_TRUE(page->lastMessage().startsWith(prefix)) << page->lastMessage().toStdString();
            // The message must be longer than its fixed prefix, so an empty error text from the
            // failed process would be noticed.
            EXPECT_GT(page->lastMessage().size(), prefix.size()) << "the failure's text follows";
            EXPECT_FALSE(page->controller().connecting());
            spinFor(50ms); // deferred deletions run here
        }
        // A device enters the history once its session window has opened, so neither failed
        // attempt may leave an entry. The button's caption shows that the screen is ready for
        // another try.
        EXPECT_TRUE(page->controller().history().empty()) << "nothing is recorded";
        EXPECT_EQ(page->findChild<QPushButton *>(QStringLiteral("connectButton"))->text(), QStringLiteral("Conectar"));
    }
}

TEST_F(HomeControllerTest, HistoryIsReloadedWhenASessionWindowEnds) {
    auto page = startedPage();
    QSignalSpy exited(&page->controller(), &HomeController::sessionWindowExited);
    page->controller().setRemoteIdText(QStringLiteral("123456789"));
    page->controller().setRemotePasswordText(QStringLiteral("abc123"));
    // Must be set before connecting, since it decides whether the history entry made by that
    // connection carries a saved password.
    page->controller().setRememberPassword(true);
    runTask(page->controller().connectToRemote());
    ASSERT_TRUE(page->controller().history().at(0).hasSavedPassword);
    // Meanwhile another process renames the device in the file; the reload at the child's exit
    // must show it.
    ConnectionHistoryStore other(environment.storeDirectory());
    // This second store object works on the same file and stands for the other process. The page's
    // controller is not told about the change and can learn of it only by reading the file again.
    other.updateDevice(QStringLiteral("Oficina"), QString(), QStringLiteral("123456789"), true);
    ASSERT_TRUE(spinUntil([&] { return exited.count() == 1; }));
    // No further wait here: once the exit has been counted, the new name must already be in the
    // history.
    EXPECT_EQ(page->controller().history().at(0).displayName, QStringLiteral("Oficina"));
    // Availability was looked up: the device is not registered on the server.
    ASSERT_TRUE(spinUntil([&] { return page->controller().availability(QStringLiteral("123456789")).has_value(); }));
    // The comparison is with an optional: it holds for a value of false, but not for an empty
    // optional, which would mean that no answer has come in yet.
    EXPECT_EQ(page->controller().availability(QStringLiteral("123456789")), false);
}

TEST_F(HomeControllerTest, ReconnectUsesTheSavedPasswordOrAsksForOne) {
    auto page = startedPage();
    const auto core = NativeDesktopCore::tryLoad();
    ASSERT_NE(core, nullptr);
    ConnectionHistoryStore store(environment.storeDirectory(), std::make_shared<NativeSecretProtector>(*core));
    // The last argument decides whether the password is kept. The second device is stored with
    // false, so its password text must not be available for the reconnection below.
    store.remember(QStringLiteral("555666777"), QStringLiteral("guardada"), true);
    store.remember(QStringLiteral("888999000"), QStringLiteral("sin-guardar"), false);
    runTask(page->controller().loadConnectionHistory());
    ASSERT_EQ(page->controller().history().size(), 2u);
    // Starts from another section so that the later check for section 0 proves a switch and not
    // just the initial state.
    page->controller().setSelectedSection(2);

    // The entry is picked by its ID, so the test does not depend on the order of the history. It
    // is also copied, which keeps the argument valid even if the controller replaces its list
    // during the call.
    const auto withoutPassword = page->controller().history()[0].id == QStringLiteral("888999000") ? page->controller().history()[0] : page->controller().history()[1];
    runTask(page->controller().reconnectFromHistory(withoutPassword));
    EXPECT_EQ(page->lastMessage(), QStringLiteral("Ingresa la contraseña para volver a conectar."));
    EXPECT_EQ(page->controller().selectedSection(), 0);
    EXPECT_EQ(input(*page, "remoteIdInput")->text(), QStringLiteral("888999000"));
    // The ID is already filled in, so the password is the one thing left to type and gets the
    // keyboard.
    EXPECT_TRUE(input(*page, "remotePasswordInput")->hasFocus());
    // The remember option follows the chosen entry: off for the device without a saved password,
    // and on further down after reconnecting to the one that has it.
    EXPECT_FALSE(page->controller().rememberPassword());

    const auto saved = page->controller().history()[0].id == QStringLiteral("555666777") ? page->controller().history()[0] : page->controller().history()[1];
    runTask(page->controller().reconnectFromHistory(saved));
    // The has_value() test comes first so that the record is not dereferenced before the child has
    // written it. Waiting for its end makes sure the password line has been recorded.
    ASSERT_TRUE(spinUntil([&] { return environment.onlyChild(QStringLiteral("--session-window")).has_value() &&
                                       environment.onlyChild(QStringLiteral("--session-window"))->ended; }));
    const auto started = *environment.onlyChild(QStringLiteral("--session-window"));
    EXPECT_EQ(started.arguments.last(), QStringLiteral("--saved-password=true"));
    EXPECT_EQ(started.input, QStringList{QStringLiteral("guardada")});
    EXPECT_TRUE(page->controller().rememberPassword());
}

TEST_F(HomeControllerTest, ApprovedRequestStartsTheHostSessionUntilFinalizarAcceso) {
    auto page = startedPage();
    // The dashboard as a user first sees it: registered, with the native core loaded.
    saveScreenshot(*page, QStringLiteral("dashboard"));
    RemoteBroker viewer(QStringLiteral("127.0.0.1"), server.port());
    const QString sessionId = runTask(viewer.requestSession(kViewerId, kOwnId));
    ASSERT_TRUE(spinUntil([&] { return page->openDialog() != nullptr; }));
    // The page hands out its dialog as the general overlay type. The cast gives access to the two
    // buttons and at the same time proves that this is the approval question and not some other
    // dialog.
    auto *dialog = qobject_cast<ApprovalDialog *>(page->openDialog());
    ASSERT_NE(dialog, nullptr);
    const auto texts = dialog->findChildren<QLabel *>();
    EXPECT_TRUE(std::any_of(texts.begin(), texts.end(), [](QLabel *l) {
        return l->text() == QStringLiteral("El equipo 258 036 147 solicita ver y controlar tu pantalla.");
    }));
    // Allowing depends on the native core, which this page has;
    // WithoutTheCoreNothingCanBeSharedOrProtected checks the opposite.
    EXPECT_TRUE(dialog->allowButton()->isEnabled());
    saveScreenshot(*page, QStringLiteral("approval_dialog"));
    dialog->allowButton()->click();

    EXPECT_EQ(finalApproval(viewer, kViewerId, sessionId), SessionApproval::accepted);
    ASSERT_TRUE(spinUntil([&] { return page->controller().hostedPeerId() == kViewerId; }));
    // The recorder writes its arguments before it reads any input, so the file can exist with no
    // input lines yet. The test needs both the password line and the secret line.
    ASSERT_TRUE(spinUntil([&] { return environment.onlyChild(QStringLiteral("--host-session")).has_value() &&
                                       environment.onlyChild(QStringLiteral("--host-session"))->input.size() >= 2; }));
    const auto host = *environment.onlyChild(QStringLiteral("--host-session"));
    // mid(1) drops the leading --host-session, which was already used to find the child. The
    // arguments say where the secret comes from, not what it is.
    EXPECT_EQ(host.arguments.mid(1), (QStringList{QStringLiteral("--session=") + sessionId,
                                                  QStringLiteral("--session-secret-from=stdin"),
                                                  QStringLiteral("--host-id=") + kOwnId, QStringLiteral("--server-host=127.0.0.1"),
                                                  QStringLiteral("--server-port=%1").arg(server.port())}));
    const QString temporary = page->controller().identity().temporaryPassword;
    // Without unattended access both places of the password line hold the temporary password. With
    // it the first place holds the permanent one, as
    // UnattendedAccessAcceptsWithoutAskingAndSendsThePermanentPasswordFirst shows.
    EXPECT_EQ(decodePasswordLine(host.input.value(0)), (QStringList{temporary, temporary}));
    // The session secret travels on standard input only, never in the process list.
    const QString secret = decodeSecretLine(host.input.value(1));
    // Makes the search below meaningful: a very short text could turn up in the command line by
    // chance.
    ASSERT_GE(secret.size(), 8);
    // This works because the child is still running: the recorder stays until its input ends, it
    // reads DISCONNECT, or it gets a signal. Finding the session ID first rules out an empty or
    // foreign command line, in which the secret would be missing for the wrong reason.
    const QByteArray commandLine = processCommandLine(host.pid);
    ASSERT_TRUE(commandLine.contains(sessionId.toUtf8())) << "the running child's own command line";
    EXPECT_FALSE(commandLine.contains(secret.toUtf8()));

    auto *banner = page->findChild<QWidget *>(QStringLiteral("shareBanner"));
    EXPECT_TRUE(banner->isVisible());
    EXPECT_EQ(page->findChild<QLabel *>(QStringLiteral("shareText"))->text(),
              QStringLiteral("Estás compartiendo tu pantalla con 258 036 147"));
    saveScreenshot(*page, QStringLiteral("dashboard_sharing"));

    button(*page, "stopSharingButton")->click();
    ASSERT_TRUE(spinUntil([&] { return !page->controller().hostedPeerId().has_value(); }));
    EXPECT_FALSE(banner->isVisible());
    // The record is fetched again because the copy taken earlier does not change. Its end marker
    // shows that the child left in an orderly way and was not killed.
    ASSERT_TRUE(spinUntil([&] { return environment.onlyChild(QStringLiteral("--host-session"))->ended; }));
    // Index 2 is the third input line, after the passwords and the secret.
    EXPECT_EQ(environment.onlyChild(QStringLiteral("--host-session"))->input.value(2), QStringLiteral("DISCONNECT"));
}

TEST_F(HomeControllerTest, KeysTypedAsTheQuestionAppearsNeverAllow) {
    auto page = startedPage();
    // The user is typing in the ID input when the request arrives.
    QLineEdit *id = input(*page, "remoteIdInput");
    id->setFocus();
    QTest::keyClicks(id, QStringLiteral("123"));
    RemoteBroker viewer(QStringLiteral("127.0.0.1"), server.port());
    const QString sessionId = runTask(viewer.requestSession(kViewerId, kOwnId));
    ASSERT_TRUE(spinUntil([&] { return page->openDialog() != nullptr; }));
    auto *dialog = qobject_cast<ApprovalDialog *>(page->openDialog());
    ASSERT_NE(dialog, nullptr);
    // A default or auto-default push button can be triggered by Enter in a Qt dialog, even when
    // the user never aimed at it. Neither property may be set on the button that shares the
    // screen.
    EXPECT_FALSE(dialog->allowButton()->isDefault());
    EXPECT_FALSE(dialog->allowButton()->autoDefault());
    // The keyboard must leave the ID input before keys are sent; otherwise they would land in the
    // text field and prove nothing about the dialog.
    ASSERT_TRUE(spinUntil([&] { return QApplication::focusWidget() != nullptr && QApplication::focusWidget() != id; }));
    EXPECT_EQ(QApplication::focusWidget(), dialog->rejectButton());

    // Stray keys go wherever the keyboard is: Enter leaves the question open, Space refuses.
    QSignalSpy finished(dialog, &OverlayDialog::finished);
    // Return on the main keys and Enter on the keypad are different key codes in Qt, so both are
    // tried.
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Enter);
    spinFor(100ms);
    EXPECT_EQ(finished.count(), 0);
    EXPECT_EQ(page->openDialog(), dialog);
    // Space presses the focused button, here the one that refuses. The result is asserted without
    // a wait, so the dialog has to finish while the key is being handled.
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Space);
    ASSERT_EQ(finished.count(), 1);
    EXPECT_EQ(finished.at(0).at(0).toInt(), OverlayDialog::Rejected);
    EXPECT_EQ(finalApproval(viewer, kViewerId, sessionId), SessionApproval::rejected);
    // Leaves time for a wrongly started child to write its record before its absence is checked.
    spinFor(200ms);
    EXPECT_FALSE(environment.onlyChild(QStringLiteral("--host-session")).has_value());
}

TEST_F(HomeControllerTest, SecondRequestIsRefusedWhileTheFirstIsAsked) {
    auto page = startedPage();
    RemoteBroker viewer(QStringLiteral("127.0.0.1"), server.port());
    const QString first = runTask(viewer.requestSession(kViewerId, kOwnId));
    ASSERT_TRUE(spinUntil([&] { return page->openDialog() != nullptr; }));
    // Kept to compare identity later: the same dialog object must still be open, not a new one
    // with the same question.
    OverlayDialog *dialog = page->openDialog();
    const QString second = runTask(viewer.requestSession(QStringLiteral("999888777"), kOwnId));
    // Nobody touches the dialog up to here, so this refusal comes from the controller itself while
    // the user's question is still open.
    EXPECT_EQ(finalApproval(viewer, QStringLiteral("999888777"), second), SessionApproval::rejected);
    EXPECT_EQ(page->openDialog(), dialog) << "the open dialog is unaffected";
    qobject_cast<ApprovalDialog *>(dialog)->rejectButton()->click();
    EXPECT_EQ(finalApproval(viewer, kViewerId, first), SessionApproval::rejected);
    spinFor(200ms);
    EXPECT_FALSE(environment.onlyChild(QStringLiteral("--host-session")).has_value());
}

TEST_F(HomeControllerTest, UnattendedAccessAcceptsWithoutAskingAndSendsThePermanentPasswordFirst) {
    auto page = startedPage();
    HomeController &controller = page->controller();
    page->findChild<QPushButton *>(QStringLiteral("configureUnattendedButton"))->click();
    ASSERT_TRUE(spinUntil([&] { return page->openDialog() != nullptr; }));
    auto *dialog = page->openDialog();
    // The spaces around the first entry are deliberate. The two fields match only after trimming,
    // and the host child must later receive the password without them.
    dialog->findChild<QLineEdit *>(QStringLiteral("newPasswordInput"))->setText(QStringLiteral(" permanente "));
    auto *repeated = dialog->findChild<QLineEdit *>(QStringLiteral("repeatedPasswordInput"));
    repeated->setText(QStringLiteral("permanente"));
    QTest::keyClick(repeated, Qt::Key_Return);
    ASSERT_TRUE(spinUntil([&] { return controller.unattendedAccessOn(); }));
    EXPECT_EQ(page->lastMessage(), QStringLiteral("Acceso sin confirmación activado para el ID 111 222 333."));

    RemoteBroker viewer(QStringLiteral("127.0.0.1"), server.port());
    const QString sessionId = runTask(viewer.requestSession(kViewerId, kOwnId));
    EXPECT_EQ(finalApproval(viewer, kViewerId, sessionId), SessionApproval::accepted);
    EXPECT_EQ(page->openDialog(), nullptr) << "no dialog with unattended access";
    ASSERT_TRUE(spinUntil([&] { return environment.onlyChild(QStringLiteral("--host-session")).has_value() &&
                                       !environment.onlyChild(QStringLiteral("--host-session"))->input.isEmpty(); }));
    // The first place holds the permanent password and the second the temporary one, so a viewer
    // may use either. The order matters to the process that reads the line.
    EXPECT_EQ(decodePasswordLine(environment.onlyChild(QStringLiteral("--host-session"))->input.value(0)),
              (QStringList{QStringLiteral("permanente"), controller.identity().temporaryPassword}));

    // Persisted for the next start, and switched off again.
    auto restarted = environment.makePage(server.port());
    restarted->start();
    ASSERT_TRUE(spinUntil([&] { return restarted->controller().unattendedAccessOn(); }));
    // The second page works on the same stored settings as the first, so it is gone before access
    // is switched off there.
    restarted.reset();
    runTask(controller.disableUnattendedAccess());
    EXPECT_FALSE(controller.unattendedAccessOn());
    // Switching off has to remove the file, not just empty it, so that nothing of the password
    // remains stored.
    EXPECT_FALSE(QFile::exists(QDir(environment.storeDirectory()).filePath(QStringLiteral("unattended_access.json"))));
    EXPECT_EQ(page->lastMessage(),
              QStringLiteral("El acceso sin confirmación fue desactivado. Las contraseñas guardadas en otros equipos se eliminarán al detectar que ya no son válidas."));
}

TEST_F(HomeControllerTest, OnlyTheNewestHostSessionsEndClearsTheBanner) {
    auto page = startedPage();
    RemoteBroker viewer(QStringLiteral("127.0.0.1"), server.port());
    const QString second = QStringLiteral("999888777");
    qint64 firstChild = 0;
    for (const QString &viewerId : {kViewerId, second}) {
        runTask(viewer.requestSession(viewerId, kOwnId));
        // An answered dialog can still be the open one for a moment. Without the isFinished()
        // check, the second round could click the first viewer's dialog again and then wait in
        // vain for its own.
        ASSERT_TRUE(spinUntil([&] { return page->openDialog() != nullptr && !page->openDialog()->isFinished(); }));
        qobject_cast<ApprovalDialog *>(page->openDialog())->allowButton()->click();
        ASSERT_TRUE(spinUntil([&] { return page->controller().hostedPeerId() == viewerId; }));
        if (viewerId == kViewerId) {
            // The first child's pid is noted while it is the only child, because the list of
            // records does not tell which of two was started first.
            ASSERT_TRUE(spinUntil([&] { return environment.children().size() == 1; }));
            firstChild = environment.children().front().pid;
        }
    }
    ASSERT_TRUE(spinUntil([&] { return environment.children().size() == 2; }));
    // A child ends by itself (exit code 0); gone from the process table once its parent reaped it.
    const auto endByItself = [&](qint64 pid) {
        ::kill(pid_t(pid), SIGUSR1);
        // Signal 0 delivers nothing and merely asks whether the process exists. The spin is needed
        // because reaping is the work of this process's event loop.
        return spinUntil([&] { return ::kill(pid_t(pid), 0) != 0; });
    };
    // The older session ends: the newer session's banner stays.
    ASSERT_TRUE(endByItself(firstChild));
    // Gives the page time to handle the older child's exit; a banner cleared by mistake would show
    // up in this interval.
    spinFor(300ms);
    EXPECT_EQ(page->controller().hostedPeerId(), second);
    // The newer one ends too: the banner goes.
    const auto children = environment.children();
    // Found by exclusion: with two children recorded, the one whose pid is not firstChild is the
    // newer.
    const auto newer = std::find_if(children.begin(), children.end(),
                                    [&](const RecordedChild &c) { return c.pid != firstChild; });
    ASSERT_NE(newer, children.end());
    ASSERT_TRUE(endByItself(newer->pid));
    EXPECT_TRUE(spinUntil([&] { return !page->controller().hostedPeerId().has_value(); }));
    EXPECT_FALSE(page->findChild<QWidget *>(QStringLiteral("shareBanner"))->isVisible());
}

TEST_F(HomeControllerTest, ClosingTheHomeScreenKillsTheHostSession) {
    auto page = startedPage();
    RemoteBroker viewer(QStringLiteral("127.0.0.1"), server.port());
    runTask(viewer.requestSession(kViewerId, kOwnId));
    ASSERT_TRUE(spinUntil([&] { return page->openDialog() != nullptr; }));
    qobject_cast<ApprovalDialog *>(page->openDialog())->allowButton()->click();
    ASSERT_TRUE(spinUntil([&] { return page->controller().hostedPeerId().has_value(); }));
    // Waits until the child has recorded input, so the page is closed on a session that is really
    // running.
    ASSERT_TRUE(spinUntil([&] { return environment.onlyChild(QStringLiteral("--host-session")).has_value() &&
                                       !environment.onlyChild(QStringLiteral("--host-session"))->input.isEmpty(); }));
    page.reset();
    const auto host = environment.onlyChild(QStringLiteral("--host-session"));
    ASSERT_TRUE(host);
    // The recorder writes its end marker after DISCONNECT or at the end of its input. A child that
    // was killed has no chance to, so the missing marker tells the two apart.
    EXPECT_FALSE(host->ended) << "killed, not ended by its input";
    EXPECT_FALSE(host->input.contains(QStringLiteral("DISCONNECT")));
}

TEST_F(HomeControllerTest, WithoutTheCoreNothingCanBeSharedOrProtected) {
    // false leaves out the native core. Presence does not depend on it, so the page still becomes
    // available and can receive requests.
    auto page = startedPage(false);
    EXPECT_FALSE(page->findChild<QPushButton *>(QStringLiteral("configureUnattendedButton"))->isEnabled());
    EXPECT_FALSE(page->findChild<QWidget *>(QStringLiteral("rememberPasswordBox"))->isEnabled());
    EXPECT_EQ(page->findChild<QLabel *>(QStringLiteral("rememberPasswordLine"))->text(),
              QStringLiteral("El cifrado seguro de este equipo no está disponible."));
    RemoteBroker viewer(QStringLiteral("127.0.0.1"), server.port());
    const QString sessionId = runTask(viewer.requestSession(kViewerId, kOwnId));
    ASSERT_TRUE(spinUntil([&] { return page->openDialog() != nullptr; }));
    auto *dialog = qobject_cast<ApprovalDialog *>(page->openDialog());
    EXPECT_FALSE(dialog->allowButton()->isEnabled());
    // The request is still put to the user without the core, and refusing must still reach the
    // viewer although allowing is disabled.
    dialog->rejectButton()->click();
    EXPECT_EQ(finalApproval(viewer, kViewerId, sessionId), SessionApproval::rejected);
}

// In unattended mode anyone who knows the ID has requests accepted at once: the host sessions that
// have not authenticated a viewer yet are bounded, and the excess is refused or left to expire.
TEST_F(HomeControllerTest, UnattendedRequestsStartAtMostThreeUnauthenticatedHostSessions) {
    saveUnattendedPassword();
    auto page = startedPage();
    ASSERT_TRUE(spinUntil([&] { return page->controller().unattendedAccessOn(); }));
    RemoteBroker viewer(QStringLiteral("127.0.0.1"), server.port());
    const int bound = HomeController::kMaximumAuthenticatingHosts;
    // The digit appended to eight others makes a distinct nine-digit viewer ID for each request,
    // such as 900000000 and 900000001. Waiting for each acceptance fills the bound exactly before
    // the excess begins.
    for (int i = 0; i < bound; ++i)
        EXPECT_EQ(requestAndWait(*page, viewer, QStringLiteral("90000000%1").arg(i)), SessionApproval::accepted);
    EXPECT_EQ(page->controller().authenticatingHostCount(), bound);

    std::vector<std::pair<QString, QString>> excess;
    for (int i = 0; i < 6; ++i) {
        const QString viewerId = QStringLiteral("80000000%1").arg(i);
        excess.emplace_back(viewerId, runTask(viewer.requestSession(viewerId, kOwnId)));
        // Spreads the excess requests out, so that they arrive one after another and not as a
        // single burst.
        spinFor(150ms);
    }
    // Time for a late acceptance or a late child to appear before both are ruled out.
    spinFor(2s);
    for (const auto &[viewerId, sessionId] : excess) {
        // One poll per request, not finalApproval(): a request left to expire may still be
        // waiting, which is a valid outcome here, and polling it to the end would cost about 10
        // seconds each.
        EXPECT_NE(runTask(viewer.waitForApproval(viewerId, sessionId)).approval, SessionApproval::accepted)
            << viewerId.toStdString();
    }
    EXPECT_EQ(hostChildren().size(), size_t(bound));
}

TEST_F(HomeControllerTest, AHostSessionWhoseDesktopRefusedIsReportedToTheUser) {
    // Both variables are needed: the child first reports its viewer as authenticated, then, after
    // the password line and the secret line, that the desktop refused. They are set before the
    // page exists, so they are in place when the host child is started.
    environment.childVariables.insert(QStringLiteral("OSTREL_RECORD_AUTHENTICATED"), QStringLiteral("1"));
    environment.childVariables.insert(QStringLiteral("OSTREL_RECORD_DESKTOP_REFUSED"), QStringLiteral("1"));
    saveUnattendedPassword();
    auto page = startedPage();
    ASSERT_TRUE(spinUntil([&] { return page->controller().unattendedAccessOn(); }));
    RemoteBroker viewer(QStringLiteral("127.0.0.1"), server.port());
    runTask(viewer.requestSession(kViewerId, kOwnId));
    EXPECT_TRUE(spinUntil([&] {
        return page->lastMessage() == QString::fromUtf8("El escritorio no permitió compartir la pantalla; la sesión terminó.");
    }));
}

TEST_F(HomeControllerTest, AuthenticatedHostSessionsDoNotCountAndAreNotEnded) {
    environment.childVariables.insert(QStringLiteral("OSTREL_RECORD_AUTHENTICATED"), QStringLiteral("1"));
    // Shortened so that the test can outlast it: the final pause of 3 seconds goes a full second
    // past the limit of the last session too.
    environment.hostAuthenticationLimit = 2s;
    saveUnattendedPassword();
    auto page = startedPage();
    ASSERT_TRUE(spinUntil([&] { return page->controller().unattendedAccessOn(); }));
    RemoteBroker viewer(QStringLiteral("127.0.0.1"), server.port());
    // Two more than may be unauthenticated at once; with a bound of 3 that makes 5 sessions. The
    // extra ones are accepted only if authenticated sessions have stopped counting.
    const int sessions = HomeController::kMaximumAuthenticatingHosts + 2;
    for (int i = 0; i < sessions; ++i) {
        EXPECT_EQ(requestAndWait(*page, viewer, QStringLiteral("90000000%1").arg(i)), SessionApproval::accepted);
        // The child's report arrives on its output some time after the start. Without this wait
        // the next request could find earlier sessions still counted and be turned away.
        ASSERT_TRUE(spinUntil([&] { return page->controller().authenticatingHostCount() == 0; }));
    }
    spinFor(3s); // past the authentication limit
    const auto hosts = hostChildren();
    ASSERT_EQ(hosts.size(), size_t(sessions));
    for (const auto &host : hosts) EXPECT_TRUE(processRuns(host.pid)) << host.pid;
}

TEST_F(HomeControllerTest, AHostSessionThatNeverAuthenticatesIsEndedAfterTheLimit) {
    environment.hostAuthenticationLimit = 2s;
    saveUnattendedPassword();
    auto page = startedPage();
    ASSERT_TRUE(spinUntil([&] { return page->controller().unattendedAccessOn(); }));
    RemoteBroker viewer(QStringLiteral("127.0.0.1"), server.port());
    ASSERT_EQ(requestAndWait(*page, viewer, kViewerId), SessionApproval::accepted);
    ASSERT_TRUE(spinUntil([&] { return hostChildren().size() == 1; }));
    // The pid is noted now because the child is expected to disappear, after which the process
    // table can be asked about nothing but this number.
    const qint64 pid = hostChildren()[0].pid;
    EXPECT_EQ(page->controller().authenticatingHostCount(), 1);
    // Much longer than the 2-second limit, since the wait covers the killing and the reaping on a
    // slow machine as well.
    ASSERT_TRUE(spinUntil([&] { return !processRuns(pid); }, 30s));
    EXPECT_FALSE(hostChildren()[0].ended) << "killed, not ended by its input";
    // A session ended by the limit must leave no trace on the page: neither the hosted peer nor a
    // place taken in the count, which would block later requests.
    EXPECT_TRUE(spinUntil([&] { return !page->controller().hostedPeerId().has_value(); }));
    EXPECT_EQ(page->controller().authenticatingHostCount(), 0);
}

// A rendezvous server played by the test: it confirms the presence registration, announces the
// requests it is told to, and holds its answers to ACCEPT and REJECT until released, so that the
// test decides how long a refusal is under way.
class ScriptedRendezvous : public QObject {
public:
    ScriptedRendezvous() {
        // Port 0 lets the system choose a free port, which port() then reports.
        m_server.listen(QHostAddress::LocalHost, 0);
        QObject::connect(&m_server, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket *socket = m_server.nextPendingConnection()) adopt(socket);
        });
    }
    quint16 port() const { return m_server.serverPort(); }
    void announce(const QString &sessionId, const QString &viewerId) {
        // %1 stands twice in the text, so the secret follows from the session ID:
        // announce("second", "999888777") sends INCOMING|second|999888777|secret-second. The page
        // must have registered before, because m_presence is set by its HOST line.
        m_presence->write(QStringLiteral("INCOMING|%1|%2|secret-%1\n").arg(sessionId, viewerId).toUtf8());
    }
    void releaseAnswers() {
        // Cleared for good: the held answers go out now and later ones are sent at once. An entry
        // whose socket object has been deleted is null and is skipped.
        m_holding = false;
        for (const auto &socket : m_held)
            if (socket) socket->write("OK\n");
        m_held.clear();
    }
    // Every ACCEPT and REJECT line, in arrival order; each came on a connection of its own.
    QStringList answers;
    // Connections other than the presence registration.
    int requestConnections() const { return m_connections - (m_presence ? 1 : 0); }
    // Whether the peer of every held answer has ended its side, as the kernel has it now (no turn
    // of the event loop needed).
    bool heldPeersEnded() const {
        // MSG_PEEK leaves any byte in place for the QTcpSocket, and MSG_DONTWAIT keeps the check
        // from blocking. A result of 0 means that the peer has closed its side; EAGAIN or
        // EWOULDBLOCK means that it is still open with nothing to read, which settles the answer
        // as false.
        for (const auto &socket : m_held) {
            if (!socket) continue;
            char byte = 0;
            const auto got = ::recv(int(socket->socketDescriptor()), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
            if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return false;
        }
        // With nothing held the answer is false, so a test waiting for the end cannot succeed
        // before a request was held at all.
        return !m_held.isEmpty();
    }

private:
    void adopt(QTcpSocket *socket) {
        // Counts the presence connection too, which requestConnections() subtracts again.
        // Connections that send nothing are also counted, so a flood cannot hide behind silent
        // sockets.
        ++m_connections;
        QObject::connect(socket, &QTcpSocket::readyRead, this, [this, socket] {
            // One readyRead may bring several lines or part of one. The loop takes all complete
            // lines and leaves a partial one in the buffer until the rest arrives.
            while (socket->canReadLine()) {
                const QString line = QString::fromUtf8(socket->readLine()).trimmed();
                if (line == QLatin1String("HELLO|2")) {
                    socket->write("HELLO|2|OK\n");
                } else if (line.startsWith(QLatin1String("HOST|"))) {
                    m_presence = socket;
                    // Echoes the second field of the registration: a line starting HOST|111222333|
                    // is answered with OK|111222333.
                    socket->write("OK|" + line.section(QLatin1Char('|'), 1, 1).toUtf8() + "\n");
                } else if (line.startsWith(QLatin1String("ACCEPT|")) || line.startsWith(QLatin1String("REJECT|"))) {
                    answers << line;
                    if (m_holding) m_held << socket;
                    else socket->write("OK\n");
                }
            }
        });
    }

    QTcpServer m_server;
    // Both this and the held sockets are QPointers, which turn null when a socket is deleted, so
    // no dangling pointer is written to.
    QPointer<QTcpSocket> m_presence;
    QList<QPointer<QTcpSocket>> m_held;
    // Holding is the initial state, so the first refusal stays unanswered without any preparation
    // by the test.
    bool m_holding = true;
    int m_connections = 0;
};

class HomeRequestFlood : public ::testing::Test {
protected:
    // The user is asked about one request; a second one, refused at once, waits for the server's
    // answer, which the server holds back.
    void askOneAndRefuseASecond() {
        page = environment.makePage(server.port());
        page->start();
        ASSERT_TRUE(spinUntil([&] { return page->controller().presence() == PresenceState::available; }));
        // The wait for availability above comes first because announcements travel over the page's
        // presence connection.
        server.announce(QStringLiteral("asked"), kViewerId);
        ASSERT_TRUE(spinUntil([&] { return page->openDialog() != nullptr; }));
        server.announce(QStringLiteral("second"), QStringLiteral("999888777"));
        ASSERT_TRUE(spinUntil([&] { return server.answers.size() == 1; }));
        // The refusal returns the secret that came with the announcement, along with the page's
        // own ID. Exactly one answer so far shows that the asked request is still undecided.
        EXPECT_EQ(server.answers[0], QStringLiteral("REJECT|second|%1|secret-second").arg(kOwnId));
    }

    HomeTestEnvironment environment;
    ScriptedRendezvous server;
    // Declared last and therefore destroyed first, while the server and the environment it uses
    // still exist.
    std::unique_ptr<HomePage> page;
};

TEST_F(HomeRequestFlood, ExcessRequestsCostOneRefusalAtATime) {
    // While the user is asked, the next request is refused at once; the refusal stays under way.
    ASSERT_NO_FATAL_FAILURE(askOneAndRefuseASecond());
    // The baseline already includes the refusal that is being held, so any further connection
    // would come from the flood.
    const int connections = server.requestConnections();

    // A flood meanwhile opens no connection at all: those requests expire on the server.
    for (int i = 0; i < 200; ++i) server.announce(QStringLiteral("flood-%1").arg(i), QStringLiteral("777666555"));
    spinFor(1500ms);
    std::printf("flood of 200 requests while a refusal is under way: %d more connections\n",
                server.requestConnections() - connections);
    // The announcements use the existing presence connection and open none themselves. One answer
    // and an unchanged connection count mean that the 200 requests were dropped without contacting
    // the server.
    EXPECT_EQ(server.answers.size(), 1);
    EXPECT_EQ(server.requestConnections(), connections);

    // Once that refusal is confirmed, a later excess request is refused again.
    server.releaseAnswers();
    // The page learns that its refusal is confirmed only when its event loop reads the OK.
    // Requests announced before that are dropped, not queued, so new ones with fresh numbers are
    // sent until one is refused.
    int late = 0;
    ASSERT_TRUE(spinUntil([&] {
        server.announce(QStringLiteral("late-%1").arg(late++), QStringLiteral("777666555"));
        spinFor(50ms);
        return server.answers.size() == 2;
    }, 20s));
    // Just the prefix is checked, because which attempt gets through depends on timing.
    EXPECT_TRUE(server.answers[1].startsWith(QStringLiteral("REJECT|late-")));
    ASSERT_NE(qobject_cast<ApprovalDialog *>(page->openDialog()), nullptr) << "the user's question is unaffected";
    qobject_cast<ApprovalDialog *>(page->openDialog())->rejectButton()->click();
    // The user's own refusal must still reach the server after the flood, with the secret of the
    // first request.
    ASSERT_TRUE(spinUntil([&] { return server.answers.contains(QStringLiteral("REJECT|asked|%1|secret-asked").arg(kOwnId)); }));
}

TEST_F(HomeRequestFlood, ClosingTheHomeScreenEndsTheServerExchangesItHasUnderWay) {
    ASSERT_NO_FATAL_FAILURE(askOneAndRefuseASecond());
    // The starting point: the held connection is still open, so its later end can be put down to
    // closing the page.
    EXPECT_FALSE(server.heldPeersEnded());

    page.reset();
    // Ended as the window went (the kernel needs no more than a moment), not 5 s after the
    // request, when the refusal's wait for an answer would have run out.
    EXPECT_TRUE(spinUntil([&] { return server.heldPeersEnded(); }, 2s));
}

// The server on a fixed port of its own, so that it can be stopped and started again there.
class RestartableServer {
public:
    RestartableServer() {
        QTcpServer probe;
        // The probe binds port 0 to learn a free port number. It is destroyed with the
        // constructor's scope, which releases the port for the real server.
        probe.listen(QHostAddress::LocalHost, 0);
        m_port = probe.serverPort();
    }
    ~RestartableServer() { stop(); }
    quint16 port() const { return m_port; }
    void start() {
        m_process.setProgram(QStringLiteral(OSTRELDESK_BIN_DIR "/ostreldesk-rendezvous"));
        // The same port is passed at each start, so a page configured once can find the server
        // again after a restart.
        m_process.setArguments({QStringLiteral("--bind"), QStringLiteral("127.0.0.1"), QStringLiteral("--port"), QString::number(m_port)});
        m_process.start();
        // This confirms that the process is running, not that it accepts connections yet; the
        // callers wait for the page to show the result.
        ASSERT_TRUE(m_process.waitForStarted());
    }
    void stop() {
        // Makes a second call harmless, as happens when the destructor runs after an explicit
        // stop().
        if (m_process.state() == QProcess::NotRunning) return;
        m_process.kill();
        // Waits until the process is really gone, so the port is given up before start() may be
        // called again on the same QProcess.
        m_process.waitForFinished();
    }

private:
    quint16 m_port = 0;
    QProcess m_process;
};

TEST(HomePresence, ChipFollowsTheServerAndRecoversWithoutAClick) {
    HomeTestEnvironment environment;
    RestartableServer server;
    server.start();
    auto page = environment.makePage(server.port(), false);
    auto *chip = page->findChild<QPushButton *>(QStringLiteral("statusChip"));
    // Checked before start(), so this caption is the chip's initial state and no result of an
    // attempt.
    EXPECT_EQ(chip->text(), QStringLiteral("Conectando"));
    page->start();
    ASSERT_TRUE(spinUntil([&] { return chip->text() == QStringLiteral("Disponible"); }));
    EXPECT_FALSE(chip->isEnabled());
    EXPECT_EQ(chip->toolTip(), QStringLiteral("Disponible · 127.0.0.1:%1").arg(server.port()));

    server.stop();
    ASSERT_TRUE(spinUntil([&] { return chip->text() == QStringLiteral("Sin servidor"); }));
    EXPECT_TRUE(chip->isEnabled()) << "only an unavailable chip reacts to taps";
    // Silent retries keep "Sin servidor" on screen.
    spinFor(3500ms);
    EXPECT_EQ(chip->text(), QStringLiteral("Sin servidor"));
    // A tap starts a visible attempt at once, which fails back to "Sin servidor".
    chip->click();
    // There is no spin between the tap and this check: the caption has to change while the click
    // is being handled.
    EXPECT_EQ(chip->text(), QStringLiteral("Conectando"));
    ASSERT_TRUE(spinUntil([&] { return chip->text() == QStringLiteral("Sin servidor"); }));

    server.start();
    // Nothing is clicked after the restart, so the page's own retries must find the server within
    // these 8 seconds.
    EXPECT_TRUE(spinUntil([&] { return chip->text() == QStringLiteral("Disponible"); }, 8s));
}

} // namespace
} // namespace ostrel::test
