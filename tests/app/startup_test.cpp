#include "app/startup.h"

#include "app/session_failure_screen.h"
#include "platform/file_lock.h"
#include "platform/stdin_line_reader.h"
#include "support/coro_test.h"

#include <QDir>
#include <QLabel>
#include <QPushButton>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

namespace ostrel {
namespace {

using test::runTask;

const QStringList kSessionWindowArguments = {"--session-window", "--target=123456789",
                                             "--controller=987654321", "--host=127.0.0.1",
                                             "--port=21116", "--saved-password=false"};

// Runs session-window start-up steps 1 to 3 on `input` as the whole of standard input.
SessionWindowStart startWith(const QStringList &arguments, const QByteArray &input) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
    if (::write(fds[1], input.constData(), input.size()) != input.size())
        throw std::runtime_error("short write");
    ::close(fds[1]);
    StdinLineReader reader(fds[0]);
    auto start = runTask(readSessionWindowStart(arguments, reader));
    reader.cancel();
    ::close(fds[0]);
    return start;
}

QString failureOf(const SessionWindowStart &start) {
    const auto *failure = std::get_if<QString>(&start);
    return failure ? *failure : QString();
}

TEST(SessionWindowStartup, ReadsThePasswordLineThenTheOptions) {
    const auto start = startWith(kSessionWindowArguments, "secreto\nignored\n");
    ASSERT_TRUE(std::holds_alternative<SessionWindowConfig>(start)) << failureOf(start).toStdString();
    EXPECT_EQ(std::get<SessionWindowConfig>(start).password(), "secreto");

    struct Case {
        QStringList arguments;
        QByteArray input;
        QString failure;
    };
    const Case cases[] = {
        {kSessionWindowArguments, "", "Standard input ended before the remote password arrived"},
        {kSessionWindowArguments, "\xc3(bad\n", "Standard input is not valid UTF-8"},
        {kSessionWindowArguments, "corta\n", QString::fromUtf8("La contraseña remota no es válida.")},
        {{"--session-window"}, "secreto\n", QString::fromUtf8("Falta el parámetro target.")},
    };
    for (const auto &c : cases) EXPECT_EQ(failureOf(startWith(c.arguments, c.input)), c.failure);
}

TEST(SessionWindowStartup, FailureScreenShowsTheTextAndCerrarEndsWithCodeZero) {
    std::vector<int> exits;
    const auto window = createSessionWindow(
        QString::fromUtf8("Falta el parámetro port."), windowParametersFor({"--session-window"}),
        [&](int code) { exits.push_back(code); });
    EXPECT_EQ(window->windowTitle(), "OstrelDesk - Sesion remota");
    EXPECT_EQ(window->size(), QSize(1440, 900));
    const auto *text = window->findChild<QLabel *>("failureText");
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(text->text(), QString::fromUtf8("Falta el parámetro port."));

    auto *close = window->findChild<QPushButton *>("closeButton");
    ASSERT_NE(close, nullptr);
    EXPECT_EQ(close->text(), "Cerrar");
    close->click();
    EXPECT_EQ(exits, std::vector<int>{kExitNormal});
}

TEST(SessionWindowStartup, AnEmptyFailureTextReadsAsInvalidConfiguration) {
    SessionFailureScreen screen(QString(), [] {});
    EXPECT_EQ(screen.findChild<QLabel *>("failureText")->text(),
              QString::fromUtf8("Configuración inválida."));
}

TEST(SessionWindowStartup, AValidStartShowsTheConnectingPlaceholder) {
    std::vector<int> exits;
    const auto start = startWith(kSessionWindowArguments, "secreto\n");
    auto window = createSessionWindow(start, windowParametersFor(kSessionWindowArguments),
                                      [&](int code) { exits.push_back(code); });
    EXPECT_EQ(window->findChild<QLabel *>("failureText"), nullptr);
    const auto *title = window->findChild<QLabel *>("connectingTitle");
    ASSERT_NE(title, nullptr);
    EXPECT_EQ(title->text(), "Conectando con 123 456 789");
    auto *close = window->findChild<QPushButton *>("closeButton");
    EXPECT_EQ(close->text(), "Cerrar ventana");
    close->click();
    EXPECT_EQ(exits, std::vector<int>{kExitNormal});
    windDownSessionWindow(std::move(window)); // as the process does before it exits
}

// Points APPDATA at a temporary folder for one test.
class MainWindowStartup : public ::testing::Test {
protected:
    void SetUp() override {
        m_hadAppData = qEnvironmentVariableIsSet("APPDATA");
        m_appData = qgetenv("APPDATA");
        qputenv("APPDATA", m_folder.path().toUtf8());
    }
    void TearDown() override {
        if (m_hadAppData) qputenv("APPDATA", m_appData);
        else qunsetenv("APPDATA");
    }
    QTemporaryDir m_folder;

private:
    bool m_hadAppData = false;
    QByteArray m_appData;
};

TEST_F(MainWindowStartup, BuildsNothingWhileAnotherProcessHoldsTheLock) {
    ASSERT_TRUE(QDir(m_folder.path()).mkpath("OstrelDesk"));
    auto other = ExclusiveFileLock::tryAcquire(m_folder.filePath("OstrelDesk/ostreldesk.lock"));
    ASSERT_TRUE(other.isHeld());
    EXPECT_EQ(startMainWindow({}), nullptr);
}

TEST_F(MainWindowStartup, RunsWithoutTheLockWhenItsFolderCannotBeMade) {
    QFile blocker(m_folder.filePath("file"));
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    qputenv("APPDATA", m_folder.filePath("file").toUtf8());

    const auto window = startMainWindow({});
    ASSERT_NE(window, nullptr);
    EXPECT_EQ(window->windowTitle(), "OstrelDesk");
    EXPECT_EQ(window->size(), QSize(1280, 760));
    EXPECT_TRUE(window->isVisible());
}

} // namespace
} // namespace ostrel
