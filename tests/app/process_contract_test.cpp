// The command-line, standard-input and exit-code contract of the real executable, started as a
// child process the way the main window starts it.
#include "support/coro_test.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <memory>
#include <vector>

namespace ostrel {
namespace {

using namespace std::chrono_literals;
using test::spinFor;
using test::spinUntil;

// The closing newline ends the line the child reads. The bytes are encoded as given, so a case can
// carry a lone \xff through base64url and have it surface as bad UTF-8 after decoding.
QByteArray prefixed(const QByteArray &json) {
    return "OSTRELDESK_PASSWORDS|" +
           json.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals) + "\n";
}

// One child process of the executable, with its own store folder and the offscreen platform.
class Child {
public:
    // start() returns without waiting for the child to come up, which lets a test launch many
    // children before it waits for the first. Bytes written meanwhile are buffered by QProcess.
    Child(const QString &appData, const QStringList &arguments) {
        // Starting from the system environment keeps PATH, library paths and the like; the inserts
        // below override single entries for this child.
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert("QT_QPA_PLATFORM", "offscreen");
        environment.insert("APPDATA", appData);
        environment.insert("XDG_RUNTIME_DIR", appData + "/run");
        // mkpath also creates appData itself, so the store folder exists before the child starts.
        // The XDG standard wants the runtime folder to be accessible to its owner alone (mode
        // 0700), hence the permissions that follow.
        QDir().mkpath(appData + "/run");
        QFile::setPermissions(appData + "/run", QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                                    QFileDevice::ExeOwner);
        m_process.setProcessEnvironment(environment);
        // The macro has to expand to a string literal, since the two parts are joined by literal
        // concatenation at compile time.
        m_process.setProgram(OSTRELDESK_BIN_DIR "/ostreldesk");
        m_process.setArguments(arguments);
        m_process.start();
    }
    // Children are locals of a test body or helper, so this runs before the fixture's temporary
    // folder is removed. A child that is still up, as the window cases are by design, is killed
    // and given up to 5 s to be gone.
    ~Child() {
        if (m_process.state() != QProcess::NotRunning) {
            m_process.kill();
            m_process.waitForFinished(5000);
        }
    }
    QProcess &process() { return m_process; }
    void write(const QByteArray &bytes) { m_process.write(bytes); }
    // The write channel closes after the buffered bytes are delivered, so write() followed by
    // closeInput() gives the child its whole input and then end of file.
    void closeInput() { m_process.closeWriteChannel(); }
    bool running() const { return m_process.state() != QProcess::NotRunning; }
    // Everything written to standard error so far.
    QString standardError() {
        // Reading empties QProcess's buffer, so the bytes are collected in m_error and repeated
        // calls lose nothing. The whole collection is decoded each time: an "ñ" whose two bytes
        // arrive in separate reads still comes out right.
        m_error += m_process.readAllStandardError();
        return QString::fromUtf8(m_error);
    }
    // False means the limit passed with the child still up. Callers assert the result first,
    // because an exit code means nothing before the process has ended.
    bool waitForExit(std::chrono::milliseconds limit) {
        return spinUntil([this] { return !running(); }, limit);
    }

private:
    QProcess m_process;
    QByteArray m_error;
};

const QStringList kHostArguments = {"--host-session",          "--session=sess-1",
                                    "--session-secret=s3cret", "--host-id=123456789",
                                    "--server-host=127.0.0.1", "--server-port=1"};
// Port 1 on loopback refuses at once, so a valid start never waits for a rendezvous server.

QStringList hostArgumentsWith(const QString &prefix, const std::optional<QString> &argument) {
    // An argument takes the place of the option it replaces, so the order stays the same; nullopt
    // drops the option. Prefixes need their "=": "--session=" matches "--session=sess-1" but
    // leaves "--session-secret=s3cret" alone.
    QStringList arguments;
    for (const QString &a : kHostArguments) {
        if (!a.startsWith(prefix)) arguments.append(a);
        else if (argument) arguments.append(*argument);
    }
    return arguments;
}

// The input is sent byte for byte, including any newline. With closeInput false the pipe stays
// open, so the child has to act on the lines it got without waiting for end of file.
struct HostCase {
    const char *what;
    QStringList arguments;
    QByteArray input;
    bool closeInput;
    int exitCode;
    QString message; // on standard error; empty for a valid start
};

// GoogleTest builds a new fixture for each test, so the temporary folder and the folder counter
// start afresh every time.
class ProcessContract : public ::testing::Test {
protected:
    QTemporaryDir m_folder;

    // Starts one child per case, side by side, each with a store folder of its own, and checks
    // its exit code, its one failure text and that no secret reaches standard error.
    template <size_t N> void expectHostOutcomes(const HostCase (&cases)[N]) {
        // All children are started before the first is waited for, so the run takes about as long
        // as the slowest case, not the sum of them.
        std::vector<std::unique_ptr<Child>> children;
        for (const auto &c : cases) {
            auto child = std::make_unique<Child>(m_folder.filePath(QString::number(m_nextFolder++)), c.arguments);
            child->write(c.input);
            if (c.closeInput) child->closeInput();
            children.push_back(std::move(child));
        }
        for (size_t i = 0; i < N; ++i) {
            const auto &c = cases[i];
            Child &child = *children[i];
            // A failed assertion leaves this helper at once; destroying the vector then kills the
            // children still running. The 30 s are counted anew for each child.
            ASSERT_TRUE(child.waitForExit(30s)) << c.what;
            EXPECT_EQ(child.process().exitStatus(), QProcess::NormalExit) << c.what;
            EXPECT_EQ(child.process().exitCode(), c.exitCode) << c.what;
            const QString error = child.standardError();
            if (!c.message.isEmpty()) {
                EXPECT_TRUE(error.contains(c.message)) << c.what << ": " << error.toStdString();
            } else {
                // Exit code 0 alone would not reveal a complaint on standard error, so a valid
                // start is checked against the failure texts of the whole table.
                for (const auto &failing : cases) {
                    if (!failing.message.isEmpty())
                        EXPECT_FALSE(error.contains(failing.message)) << c.what << ": " << error.toStdString();
                }
            }
            // A table that introduces a new secret needs it added here, or a leak of it goes
            // unnoticed. "s3cret" comes from the command line, the others from standard input.
            for (const char *secret : {"perm4nent", "t3mp0r4l", "plain-password", "s3cret", "st4nd4rd-1n"})
                EXPECT_FALSE(error.contains(secret)) << c.what;
        }
    }

private:
    int m_nextFolder = 0;
};

TEST_F(ProcessContract, HostSessionExitCodesFollowTheFailureTable) {
    const QString invalid = "Invalid host session configuration";
    // Close neighbours differ on purpose. No line at all gives "Missing host password", while an
    // empty line counts as one empty password, which the configuration check refuses. Raw \xff
    // bytes and \xff inside the base64url payload have separate texts. With both role flags the
    // child still ends with 0, so the host role wins over the window, which would stay open.
    const HostCase cases[] = {
        {"input ends", kHostArguments, "", true, 2, "Missing host password"},
        {"not base64url", kHostArguments, "OSTRELDESK_PASSWORDS|%%%\n", true, 2,
         "Host credentials are not base64url"},
        {"not UTF-8", kHostArguments, prefixed("[\"\xff\"]"), true, 2, "Host credentials are not UTF-8"},
        {"not JSON", kHostArguments, prefixed("[\"pw\""), true, 2, "Host credentials are not JSON"},
        {"JSON object", kHostArguments, prefixed(R"({"pw":1})"), true, 2, "Invalid host credentials"},
        {"no non-empty text", kHostArguments, prefixed(R"(["", 3])"), true, 2, "Missing host password"},
        {"line not UTF-8", kHostArguments, "\xff\xfe\n", true, 2, "Standard input is not valid UTF-8"},
        {"option missing", hostArgumentsWith("--session-secret=", std::nullopt), "pw\n", true, 2,
         "Missing session-secret"},
        {"empty session", hostArgumentsWith("--session=", QString("--session=")), "pw\n", true, 2, invalid},
        {"short host ID", hostArgumentsWith("--host-id=", QString("--host-id=12345678")), "pw\n", true, 2, invalid},
        {"port not a number", hostArgumentsWith("--server-port=", QString("--server-port=x1")), "pw\n", true, 2, invalid},
        {"empty first line", kHostArguments, "\n", true, 2, invalid},
        // Valid starts reach the host session, which ends in an orderly way when it cannot go on
        // (no native core, or no server). The main window keeps standard input open, and may
        // send base64url without padding.
        {"valid, unpadded", kHostArguments, prefixed(R"(["perm4nent","t3mp0r4l"])"), false, 0, ""},
        {"valid, both role flags", QStringList{"--session-window"} + kHostArguments,
         "plain-password\n", true, 0, ""},
    };
    expectHostOutcomes(cases);
}


// The main window hands the session secret on standard input, after the passwords, so that it is
// not in the process list; "--session-secret=" still works for older callers.
QByteArray secretLine(const QByteArray &secret) {
    // An empty secret gives the bare prefix and a newline. That is a well-formed line, so it fails
    // later as an invalid configuration and not as an invalid secret line.
    return "OSTRELDESK_SESSION_SECRET|" +
           secret.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals) + "\n";
}

TEST_F(ProcessContract, HostSessionSecretComesFromStandardInputOrTheCommandLine) {
    // The replacement removes "s3cret" from the command line, leaving standard input as the one
    // source of the secret.
    const QStringList fromInput =
        hostArgumentsWith("--session-secret=", QString("--session-secret-from=stdin"));
    const QByteArray passwords = prefixed(R"(["perm4nent","t3mp0r4l"])");
    // The password text ends in a newline, so whatever is appended to it arrives as the second
    // line. Giving both options is refused even though the secret line itself is good.
    const HostCase cases[] = {
        {"secret on standard input", fromInput, passwords + secretLine("st4nd4rd-1n"), false, 0, ""},
        {"secret on the command line", kHostArguments, passwords, false, 0, ""},
        {"both", kHostArguments + QStringList{"--session-secret-from=stdin"},
         passwords + secretLine("st4nd4rd-1n"), false, 2, "Conflicting session-secret options"},
        {"input ends before the secret", fromInput, passwords, true, 2, "Missing session-secret"},
        {"another line instead", fromInput, passwords + "DISCONNECT\n", true, 2, "Invalid session secret line"},
        {"not base64url", fromInput, passwords + "OSTRELDESK_SESSION_SECRET|st4nd4rd-1n%\n", true, 2,
         "Invalid session secret line"},
        {"empty secret", fromInput, passwords + secretLine(""), true, 2, "Invalid host session configuration"},
        {"unknown source", hostArgumentsWith("--session-secret=", QString("--session-secret-from=file")),
         passwords, true, 2, "Unsupported session-secret-from"},
    };
    expectHostOutcomes(cases);
}

// There is no exit code to expect, because the window stays open after a failure. An empty failure
// marks the valid start.
struct WindowCase {
    const char *what;
    QStringList arguments;
    QByteArray input;
    QString failure;
};

const QStringList kWindowArguments = {"--session-window", "--target=123456789",
                                      "--controller=987654321", "--host=127.0.0.1",
                                      "--port=21116", "--saved-password=false"};

TEST_F(ProcessContract, SessionWindowShowsEachStartFailureAndKeepsRunning) {
    // replaceInStrings edits its list in place, hence the copies of the constant. The password
    // cases sit on either side of the limit: "abcde" with 5 characters is refused, "abcdef" with 6
    // is accepted.
    const WindowCase cases[] = {
        {"input ends", kWindowArguments, "", "Standard input ended before the remote password arrived"},
        {"option missing", {"--session-window", "--target=123456789"}, "abcdef\n",
         QString::fromUtf8("Falta el parámetro controller.")},
        {"IDs not 9 characters", QStringList(kWindowArguments).replaceInStrings("--controller=987654321", "--controller=98765"),
         "abcdef\n", QString::fromUtf8("Configuración de sesión inválida.")},
        {"port not a number", QStringList(kWindowArguments).replaceInStrings("--port=21116", "--port=p"),
         "abcdef\n", QString::fromUtf8("Configuración de sesión inválida.")},
        {"password of 5 characters", kWindowArguments, "abcde\n",
         QString::fromUtf8("La contraseña remota no es válida.")},
        {"valid", kWindowArguments, "abcdef\n", ""},
    };
    std::vector<std::unique_ptr<Child>> children;
    int index = 0;
    for (const auto &c : cases) {
        auto child = std::make_unique<Child>(m_folder.filePath(QString::number(index++)), c.arguments);
        child->write(c.input);
        child->closeInput();
        children.push_back(std::move(child));
    }
    for (size_t i = 0; i < children.size(); ++i) {
        const auto &c = cases[i];
        Child &child = *children[i];
        if (!c.failure.isEmpty()) {
            // Polling is possible because standardError() returns all text so far, not just the
            // newest part.
            EXPECT_TRUE(spinUntil([&] { return child.standardError().contains(c.failure); }, 30s))
                << c.what << ": " << child.standardError().toStdString();
        }
    }
    // The failure screen waits for "Cerrar"; a valid start waits on its placeholder.
    spinFor(1s);
    for (size_t i = 0; i < children.size(); ++i) {
        EXPECT_TRUE(children[i]->running()) << cases[i].what;
        for (const auto &other : cases) {
            // Two cases share one failure text, so cases are told apart by text and not by index;
            // otherwise each would be faulted for showing its own message.
            if (other.failure.isEmpty() || other.failure == cases[i].failure) continue;
            EXPECT_FALSE(children[i]->standardError().contains(other.failure)) << cases[i].what;
        }
        // "abcde" is also the start of "abcdef", so this one check covers both passwords.
        EXPECT_FALSE(children[i]->standardError().contains("abcde")) << cases[i].what;
    }
}

// The same silence has two outcomes: the host process ends with code 2, while the window reports
// the timeout and stays open.
TEST_F(ProcessContract, SilentStandardInputEndsStartUpAfterEightSeconds) {
    Child host(m_folder.filePath("host"), kHostArguments);
    Child window(m_folder.filePath("window"), kWindowArguments);
    // Neither writes nor closes: the pipes stay open and silent.
    spinFor(5s); // the limit counts from the child's own start, after this one's
    EXPECT_TRUE(host.running()); // still within the limit
    ASSERT_TRUE(host.waitForExit(15s));
    EXPECT_EQ(host.process().exitCode(), 2);
    EXPECT_TRUE(host.standardError().contains("Timed out waiting for standard input"));
    // The window may have reported while the host was being waited for; its text is still in the
    // pipe or buffer and is found here.
    EXPECT_TRUE(spinUntil([&] { return window.standardError().contains("Timed out waiting for standard input"); }, 15s));
    EXPECT_TRUE(window.running());
}

// The process that holds an flock on `path`, read from /proc/locks; 0 when nobody does.
qint64 flockHolder(const QString &path) {
    struct stat info{};
    // Until the first window has created its lock file, stat fails and the answer is 0, so a
    // caller can simply poll.
    if (::stat(QFile::encodeName(path).constData(), &info) != 0) return 0;
    QFile locks("/proc/locks");
    if (!locks.open(QIODevice::ReadOnly)) return 0;
    // "1: FLOCK  ADVISORY  WRITE 4242 fe:01:1234567 0 EOF"
    const QString inodeSuffix = QStringLiteral(":%1").arg(info.st_ino);
    for (const QByteArray &line : locks.readAll().split('\n')) {
        // simplified() folds the double spaces, which puts the process ID at index 4 and
        // device:inode at 5. The size check skips the empty piece after the last newline. A
        // waiting lock has "->" in field 1 and is passed over, so a waiter is not taken for the
        // holder.
        const QList<QByteArray> fields = line.simplified().split(' ');
        if (fields.size() >= 6 && fields[1] == "FLOCK" && QString(fields[5]).endsWith(inodeSuffix))
            return fields[4].toLongLong();
    }
    return 0;
}

TEST_F(ProcessContract, ASecondMainWindowLeavesTheFirstAloneAndEnds) {
    const QString appData = m_folder.filePath("shared");
    const QString lockFile = appData + "/OstrelDesk/ostreldesk.lock";
    Child first(appData, {});
    first.closeInput();
    // The second window may start only once the first holds the lock; otherwise either of them
    // could win it.
    ASSERT_TRUE(spinUntil([&] { return flockHolder(lockFile) == first.process().processId(); }, 30s))
        << first.standardError().toStdString();

    Child second(appData, {});
    second.closeInput();
    ASSERT_TRUE(second.waitForExit(30s));
    EXPECT_EQ(second.process().exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(second.process().exitCode(), 0);

    EXPECT_TRUE(first.running());
    // The same process ID shows that the lock never passed to the second window.
    EXPECT_EQ(flockHolder(lockFile), first.process().processId());

    // The operating system drops the lock with its holder.
    first.process().kill();
    // The kill leaves the process no chance to release anything itself, so the lock is looked up
    // only after it is gone.
    ASSERT_TRUE(first.waitForExit(10s));
    EXPECT_EQ(flockHolder(lockFile), 0);
}

} // namespace
} // namespace ostrel
