// Secret protection through the desktop's keyring: Debian's gnome-keyring-daemon, unlocked, on a
// private session bus of the test's own (no service activation, so nothing else answers on it).
#include "native_test_support.h"

#include "base/errors.h"
#include "core/connection_history_store.h"

#include "support/coro_test.h"

#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <csignal>

namespace ostrel::test {
namespace {

using namespace std::chrono_literals;

// A session bus and, on demand, an unlocked keyring on it; both stopped by the destructor. The
// test process's DBUS_SESSION_BUS_ADDRESS points at the bus while `connected`.
class PrivateKeyring {
public:
    PrivateKeyring()
    {
        if (!m_folder.isValid())
            throw std::runtime_error("no temporary folder");
        QFile config(m_folder.filePath(QStringLiteral("bus.conf")));
        if (!config.open(QIODevice::WriteOnly))
            throw std::runtime_error("cannot write the bus configuration");
        config.write("<busconfig><type>session</type><listen>unix:dir=" + m_folder.path().toUtf8() +
                     "</listen><auth>EXTERNAL</auth><policy context=\"default\"><allow send_destination=\"*\" "
                     "eavesdrop=\"true\"/><allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>");
        config.close();
        m_bus.setProgram(QStringLiteral("dbus-daemon"));
        m_bus.setArguments({QStringLiteral("--config-file=") + config.fileName(), QStringLiteral("--nofork"),
                            QStringLiteral("--print-address")});
        m_bus.start();
        if (!m_bus.waitForStarted(10000) || !spinUntil([&] { return m_bus.canReadLine(); }, 10s))
            throw std::runtime_error("dbus-daemon did not start");
        m_address = m_bus.readLine().trimmed();
        connect();
    }
    ~PrivateKeyring()
    {
        disconnect();
        for (QProcess *process : {&m_keyring, &m_bus}) {
            if (process->state() != QProcess::NotRunning) {
                process->terminate();
                if (!process->waitForFinished(5000)) {
                    process->kill();
                    process->waitForFinished(5000);
                }
            }
        }
    }

    void connect() { qputenv("DBUS_SESSION_BUS_ADDRESS", m_address); }
    void disconnect() { qunsetenv("DBUS_SESSION_BUS_ADDRESS"); }

    // Starts gnome-keyring-daemon with its login keyring unlocked and waits until it answers.
    void startKeyring(NativeDesktopCore &core)
    {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), QString::fromUtf8(m_address));
        environment.insert(QStringLiteral("HOME"), m_folder.path());
        environment.insert(QStringLiteral("XDG_DATA_HOME"), m_folder.filePath(QStringLiteral("data")));
        environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), m_folder.path());
        m_keyring.setProcessEnvironment(environment);
        m_keyring.setProgram(QStringLiteral("gnome-keyring-daemon"));
        m_keyring.setArguments({QStringLiteral("--foreground"), QStringLiteral("--unlock"),
                                QStringLiteral("--components=secrets")});
        m_keyring.start();
        if (!m_keyring.waitForStarted(10000))
            throw std::runtime_error("gnome-keyring-daemon did not start (scripts/install-deps installs it)");
        m_keyring.write("llavero-de-prueba");
        m_keyring.closeWriteChannel();
        if (!spinUntil([&] { return core.secretProtection() == NativeDesktopCore::SecretProtection::desktopKeyring; },
                       20s))
            throw std::runtime_error("the keyring never answered");
    }

    // A D-Bus client (secret-tool, gdbus) on the private bus; its standard output, or none when it
    // failed.
    std::optional<QByteArray> run(const QString &program, const QStringList &arguments)
    {
        QProcess tool;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), QString::fromUtf8(m_address));
        tool.setProcessEnvironment(environment);
        tool.start(program, arguments);
        if (!tool.waitForFinished(20000) || tool.exitStatus() != QProcess::NormalExit || tool.exitCode() != 0)
            return std::nullopt;
        return tool.readAllStandardOutput();
    }
    static QStringList keyItem() { return {QStringLiteral("application"), QStringLiteral("ostreldesk"),
                                           QStringLiteral("purpose"), QStringLiteral("secret-protection")}; }

private:
    QTemporaryDir m_folder;
    QProcess m_bus;
    QProcess m_keyring;
    QByteArray m_address;
};

class NativeKeyringTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_home.isValid());
        qputenv("APPDATA", m_home.path().toUtf8());
        m_core = loadCore();
        ASSERT_TRUE(m_core);
    }
    void TearDown() override { qunsetenv("APPDATA"); }

    QString keyFile() const { return m_home.filePath(QStringLiteral("OstrelDesk/secret.key")); }
    QString unprotectFailure(const QByteArray &form) { return test::unprotectFailure(*m_core, form); }

    QTemporaryDir m_home;
    std::unique_ptr<NativeDesktopCore> m_core;
};

// A saved password lands under the keyring's key, never in a key file; the store opens it again
// (the core keeps no key between calls, so a new store is what a restarted program sees); forms
// of either kind open wherever their own key is; a removed key item leaves the password
// unreadable, not a crash.
TEST_F(NativeKeyringTest, TheKeyringHoldsTheKeyAndFormsOfEitherKindKeepOpening)
{
    PrivateKeyring keyring;
    // A bus without a Secret Service is a machine without a keyring: the key file serves.
    EXPECT_EQ(m_core->secretProtection(), NativeDesktopCore::SecretProtection::keyFile);
    keyring.disconnect();
    const QByteArray fileForm = m_core->protectSecret("antes del llavero");
    EXPECT_EQ(fileForm.at(0), 1);
    ASSERT_TRUE(QFile::exists(keyFile()));
    QFile::remove(keyFile());

    keyring.connect();
    keyring.startKeyring(*m_core);
    const QString store = m_home.filePath(QStringLiteral("OstrelDesk"));
    {
        ConnectionHistoryStore history(store, std::make_shared<NativeSecretProtector>(*m_core));
        history.remember(QStringLiteral("731904562"), QStringLiteral("secreto-guardado"), true);
    }
    EXPECT_FALSE(QFile::exists(keyFile())) << "the keyring's key, not a key file";
    const auto item = keyring.run(QStringLiteral("secret-tool"), QStringList{QStringLiteral("lookup")} + PrivateKeyring::keyItem());
    ASSERT_TRUE(item);
    EXPECT_EQ(item->size(), 64) << "the key item, 32 bytes in hexadecimal";
    {
        auto restarted = loadCore();
        ASSERT_TRUE(restarted);
        ConnectionHistoryStore history(store, std::make_shared<NativeSecretProtector>(*restarted));
        EXPECT_EQ(history.passwordFor(QStringLiteral("731904562")), QStringLiteral("secreto-guardado"));
    }
    const QByteArray keyringForm = m_core->protectSecret("con el llavero");
    EXPECT_EQ(keyringForm.at(0), 2);

    // Gaining a keyring: the key file's forms still open (their key file is kept).
    QFile::remove(keyFile());
    keyring.disconnect();
    const QByteArray secondFileForm = m_core->protectSecret("sin llavero");
    keyring.connect();
    EXPECT_EQ(m_core->unprotectSecret(secondFileForm), QByteArray("sin llavero"));
    // Losing it for a while: its forms cannot open meanwhile, and open again once it is back.
    keyring.disconnect();
    EXPECT_FALSE(unprotectFailure(keyringForm).isEmpty());
    keyring.connect();
    EXPECT_EQ(m_core->unprotectSecret(keyringForm), QByteArray("con el llavero"));

    // The key item removed: the keyring's forms can never open again; the store reads none.
    ASSERT_TRUE(keyring.run(QStringLiteral("secret-tool"), QStringList{QStringLiteral("clear")} + PrivateKeyring::keyItem()));
    EXPECT_EQ(unprotectFailure(keyringForm), QString::fromUtf8("No fue posible recuperar la contraseña guardada (código 11)."));
    ConnectionHistoryStore history(store, std::make_shared<NativeSecretProtector>(*m_core));
    EXPECT_EQ(history.passwordFor(QStringLiteral("731904562")), std::nullopt);
}

// A keyring that answers but stays locked (nobody can answer its unlock prompt here) refuses:
// the protection fails and no key file is written behind the user's back.
TEST_F(NativeKeyringTest, ALockedKeyringRefusesAndNoKeyFileIsWritten)
{
    PrivateKeyring keyring;
    keyring.startKeyring(*m_core);
    ASSERT_TRUE(keyring.run(QStringLiteral("gdbus"),
                            {QStringLiteral("call"), QStringLiteral("--session"), QStringLiteral("--dest"),
                             QStringLiteral("org.freedesktop.secrets"), QStringLiteral("--object-path"),
                             QStringLiteral("/org/freedesktop/secrets"), QStringLiteral("--method"),
                             QStringLiteral("org.freedesktop.Secret.Service.Lock"),
                             QStringLiteral("['/org/freedesktop/secrets/collection/login']")}));
    EXPECT_THROW(m_core->protectSecret("bloqueado"), OstrelError);
    EXPECT_FALSE(QFile::exists(keyFile()));
}

} // namespace
} // namespace ostrel::test
