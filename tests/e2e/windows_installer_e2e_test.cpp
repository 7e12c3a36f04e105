// The Windows setup under Wine, as a user and the updater run it: a silent installation into the
// user's programs folder with its entry in the installed programs, an upgrade over a running copy
// (closed, replaced, started again), a silent uninstallation that keeps the user's data, and the
// program's own updater fetching, verifying and starting a newer setup from a local HTTPS server.
// The setups are the Windows build's (setups/current, and setups/next with a stand-in newer
// program that differs in its version block).
#include "support/coro_test.h"
#include "support/http/test_certificates.h"
#include "support/http/test_http_server.h"
#include "support/server/loopback_client.h"
#include "support/server/rendezvous_server_process.h"
#include "update_test_support.h"
#include "updates/app_update_info.h"
#include "updates/update_signature.h"
#include "base/errors.h"
#include "wine_prefix.h"
#include "x_display_fixtures.h"

#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QSslCertificate>
#include <QTcpServer>
#include <QTemporaryDir>
#include <gtest/gtest.h>

namespace ostrel::test {
namespace {

using namespace std::chrono_literals;

const QString kHostId = QStringLiteral("731904562");
const QString kUninstallKey = QStringLiteral("HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\OstrelDesk");
const QStringList kUpdaterSwitches = {QStringLiteral("/VERYSILENT"), QStringLiteral("/SUPPRESSMSGBOXES"),
                                      QStringLiteral("/NORESTART"), QStringLiteral("/CLOSEAPPLICATIONS"),
                                      QStringLiteral("/RESTARTAPPLICATIONS")};

#define REQUIRE_WINDOWS_SETUPS()                                                                   \
    do {                                                                                           \
        if (setup(QStringLiteral("current")).isEmpty() || setup(QStringLiteral("next")).isEmpty()) { \
            if (windowsBuildRequired()) FAIL() << "no Windows setups beside OSTRELDESK_WINDOWS_BIN"; \
            GTEST_SKIP() << "no Windows build with its setups (set OSTRELDESK_WINDOWS_BIN)";        \
        }                                                                                          \
    } while (false)

// The setup the Windows build made in setups/<kind>; empty when there is none.
QString setup(const QString &kind) {
    if (windowsBinFolder().isEmpty()) return {};
    QDir folder(QDir(windowsBinFolder()).filePath(QStringLiteral("../setups/") + kind));
    const QStringList found = folder.entryList({QStringLiteral("OstrelDesk-*-setup.exe")}, QDir::Files);
    return found.size() == 1 ? folder.filePath(found.front()) : QString();
}

// The program file inside the portable zip next to a setup.
QByteArray programInZipOf(const QString &kind) {
    QDir folder(QDir(windowsBinFolder()).filePath(QStringLiteral("../setups/") + kind));
    const QStringList found = folder.entryList({QStringLiteral("OstrelDesk-*-windows-x64.zip")}, QDir::Files);
    if (found.size() != 1) return {};
    QProcess unzip;
    unzip.start(QStringLiteral("unzip"), {QStringLiteral("-p"), folder.filePath(found.front()),
                                          QStringLiteral("OstrelDesk/ostreldesk.exe")});
    unzip.waitForFinished(60000);
    return unzip.readAllStandardOutput();
}

QByteArray sha256OfFile(const QString &path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return {};
    QCryptographicHash hash(QCryptographicHash::Sha256);
    hash.addData(&file);
    return hash.result();
}

class Installed {
public:
    explicit Installed(const WinePrefix &wine) : m_wine(wine) {}

    QString folder() const { return m_wine.localAppDataFolder() + QStringLiteral("/Programs/OstrelDesk"); }
    QString program() const { return folder() + QStringLiteral("/ostreldesk.exe"); }

    // Runs a setup (or the uninstaller) with `arguments` to its end; its exit code, -1 if it
    // did not end in time.
    int run(const QString &executable, const QStringList &arguments, const QProcessEnvironment &extra = {}) const {
        QProcess process;
        QProcessEnvironment environment = m_wine.environment();
        for (const QString &key : extra.keys()) environment.insert(key, extra.value(key));
        process.setProcessEnvironment(environment);
        process.start(QStringLiteral("wine"), QStringList{executable} + arguments);
        if (!process.waitForFinished(180000)) {
            process.kill();
            process.waitForFinished(10000);
            return -1;
        }
        return process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    }

    // A value under the installed programs' entry ("" when there is none).
    QString uninstallValue(const QString &name) const {
        QProcess reg;
        reg.setProcessEnvironment(m_wine.environment());
        reg.start(QStringLiteral("wine"), {QStringLiteral("reg"), QStringLiteral("query"), kUninstallKey,
                                           QStringLiteral("/v"), name});
        reg.waitForFinished(60000);
        const QString out = QString::fromUtf8(reg.readAllStandardOutput());
        const auto match = QRegularExpression(QStringLiteral("\\b%1\\s+REG_\\w+\\s+(.*)").arg(name)).match(out);
        return match.hasMatch() ? match.captured(1).trimmed() : QString();
    }

    // The Linux processes of installed copies of the program running in this prefix.
    QList<qint64> runningCopies() const {
        QList<qint64> found;
        const QByteArray prefix = "WINEPREFIX=" + m_wine.folder().toUtf8();
        for (const QString &entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
            bool number = false;
            const qint64 pid = entry.toLongLong(&number);
            if (!number) continue;
            QFile command(QStringLiteral("/proc/%1/cmdline").arg(pid));
            if (!command.open(QIODevice::ReadOnly) ||
                !command.readAll().contains("\\Programs\\OstrelDesk\\ostreldesk.exe"))
                continue;
            QFile environment(QStringLiteral("/proc/%1/environ").arg(pid));
            if (environment.open(QIODevice::ReadOnly) && environment.readAll().split('\0').contains(prefix))
                found.append(pid);
        }
        return found;
    }

private:
    const WinePrefix &m_wine;
};

// Adds the PEM certificate in `caFile` to the Windows user's trusted root authorities, as
// certutil -user -addstore Root would: the registry entry named by its SHA-1 thumbprint holds the
// certificate as property 32 (CERT_CERT_PROP_ID).
bool trustInUserRootStore(const WinePrefix &wine, const QString &caFile) {
    const QList<QSslCertificate> found = QSslCertificate::fromPath(caFile, QSsl::Pem);
    if (found.size() != 1) return false;
    const QByteArray der = found.front().toDer();
    QByteArray blob;
    for (const quint32 value : {quint32(32), quint32(1), quint32(der.size())})
        for (int shift = 0; shift < 32; shift += 8) blob.append(char((value >> shift) & 0xFF));
    blob += der;
    const QString thumbprint = QString::fromLatin1(found.front().digest(QCryptographicHash::Sha1).toHex().toUpper());
    QProcess reg;
    reg.setProcessEnvironment(wine.environment());
    reg.start(QStringLiteral("wine"),
              {QStringLiteral("reg"), QStringLiteral("add"),
               QStringLiteral("HKCU\\Software\\Microsoft\\SystemCertificates\\Root\\Certificates\\") + thumbprint,
               QStringLiteral("/v"), QStringLiteral("Blob"), QStringLiteral("/t"), QStringLiteral("REG_BINARY"),
               QStringLiteral("/d"), QString::fromLatin1(blob.toHex()), QStringLiteral("/f")});
    return reg.waitForFinished(60000) && reg.exitStatus() == QProcess::NormalExit && reg.exitCode() == 0;
}

QProcessEnvironment serverEnvironment(quint16 port) {
    QProcessEnvironment extra;
    extra.insert(QStringLiteral("OSTRELDESK_RENDEZVOUS_HOST"), QStringLiteral("127.0.0.1"));
    extra.insert(QStringLiteral("OSTRELDESK_RENDEZVOUS_PORT"), QString::number(port));
    extra.insert(QStringLiteral("OSTRELDESK_PEER_ID"), kHostId);
    return extra;
}

TEST(WindowsSetup, InstallsUpgradesARunningCopyInPlaceAndUninstallsKeepingTheData) {
    REQUIRE_WINDOWS_SETUPS();
    RendezvousServerProcess server;
    XvfbDisplay display(1280, 800);
    WinePrefix wine(display.name());
    const Installed installed(wine);
    const std::string lookup = "LOOKUP|" + kHostId.toStdString();
    const auto online = [&] { return ask("127.0.0.1", server.port(), lookup) == "PEER|" + kHostId.toStdString() + "|online"; };

    // Silently, with the updater's switches: installed, listed, started.
    ASSERT_EQ(installed.run(setup(QStringLiteral("current")), kUpdaterSwitches, serverEnvironment(server.port())), 0);
    for (const char *file : {"ostreldesk.exe", "ostreldesk_core.dll", "Qt6Core.dll", "platforms/qwindows.dll",
                             "tls/qschannelbackend.dll", "uninstall.exe"})
        EXPECT_TRUE(QFile::exists(installed.folder() + QLatin1Char('/') + QLatin1String(file))) << file;
    EXPECT_FALSE(QFile::exists(installed.folder() + QStringLiteral("/od_windows_app_tests.exe"))) << "no tests";
    EXPECT_EQ(installed.uninstallValue(QStringLiteral("DisplayName")), QStringLiteral("OstrelDesk"));
    EXPECT_EQ(installed.uninstallValue(QStringLiteral("DisplayVersion")),
              QStringLiteral(OSTRELDESK_VERSION_TEXT));
    EXPECT_EQ(installed.uninstallValue(QStringLiteral("Publisher")), QStringLiteral("Ostrel"));
    EXPECT_TRUE(installed.uninstallValue(QStringLiteral("DisplayIcon")).endsWith(QStringLiteral("\\ostreldesk.exe,0")));
    EXPECT_TRUE(installed.uninstallValue(QStringLiteral("EstimatedSize")).startsWith(QStringLiteral("0x")));
    EXPECT_TRUE(installed.uninstallValue(QStringLiteral("QuietUninstallString")).endsWith(QStringLiteral("uninstall.exe\" /S")));
    const QString startMenuEntry =
        wine.appDataFolder() + QStringLiteral("/Microsoft/Windows/Start Menu/Programs/OstrelDesk.lnk");
    EXPECT_TRUE(QFile::exists(startMenuEntry));
    ASSERT_TRUE(spinUntil(online, 120s)) << "the installed program did not start";
    QList<qint64> running = installed.runningCopies();
    ASSERT_EQ(running.size(), 1);

    // The user's data, which no installation or removal may touch.
    const QString data = wine.appDataFolder() + QStringLiteral("/OstrelDesk/kept.txt");
    {
        QFile file(data);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("the user's");
    }

    // The same version again over the running copy: closed, reinstalled, started again.
    ASSERT_EQ(installed.run(setup(QStringLiteral("current")), kUpdaterSwitches, serverEnvironment(server.port())), 0);
    ASSERT_TRUE(spinUntil([&] { return !installed.runningCopies().contains(running.front()); }, 30s));
    ASSERT_TRUE(spinUntil([&] { return installed.runningCopies().size() == 1; }, 120s));
    running = installed.runningCopies();

    // The newer version over the running copy: closed, replaced, started again at the new version.
    ASSERT_EQ(installed.run(setup(QStringLiteral("next")), kUpdaterSwitches, serverEnvironment(server.port())), 0);
    EXPECT_FALSE(installed.runningCopies().contains(running.front())) << "the old copy still runs";
    EXPECT_EQ(installed.uninstallValue(QStringLiteral("DisplayVersion")), QStringLiteral(OSTRELDESK_TEST_NEXT_VERSION));
    const QByteArray newer = programInZipOf(QStringLiteral("next"));
    ASSERT_FALSE(newer.isEmpty());
    EXPECT_EQ(sha256OfFile(installed.program()), QCryptographicHash::hash(newer, QCryptographicHash::Sha256));
    ASSERT_TRUE(spinUntil([&] { return installed.runningCopies().size() == 1; }, 120s)) << "not started again";
    EXPECT_TRUE(spinUntil(online, 120s));
    EXPECT_TRUE(QFile::exists(data));

    // The silent uninstaller (it runs from a copy of itself and returns at once): the running
    // copy closed, the program and its entries gone, the data kept.
    ASSERT_EQ(installed.run(installed.program().replace(QStringLiteral("ostreldesk.exe"), QStringLiteral("uninstall.exe")),
                            {QStringLiteral("/S")}),
              0);
    EXPECT_TRUE(spinUntil([&] { return !QDir(installed.folder()).exists(); }, 120s))
        << "left: " << QDir(installed.folder()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot).join(' ').toStdString();
    EXPECT_TRUE(installed.runningCopies().isEmpty());
    EXPECT_EQ(installed.uninstallValue(QStringLiteral("DisplayName")), QString());
    EXPECT_FALSE(QFile::exists(startMenuEntry));
    EXPECT_TRUE(QFile::exists(data)) << "the user's data went with the program";
}

TEST(WindowsSetup, TheUpdaterDownloadsVerifiesAndStartsTheNewerSetup) {
    REQUIRE_WINDOWS_SETUPS();
    XvfbDisplay display(1400, 900);
    WinePrefix wine(display.name());
    const Installed installed(wine);
    ASSERT_EQ(installed.run(setup(QStringLiteral("current")),
                            {QStringLiteral("/VERYSILENT"), QStringLiteral("/SUPPRESSMSGBOXES")}),
              0);

    // The test authority is trusted the Windows way, in the user's root store (Wine's Schannel
    // does not take the extra authorities that SSL_CERT_FILE hands the program on Linux).
    const TestCertificates certificates;
    ASSERT_TRUE(trustInUserRootStore(wine, certificates.caFile()));
    TestHttpServer updates(certificates.serverCertificate(), certificates.serverKey());
    QFile newerFile(setup(QStringLiteral("next")));
    ASSERT_TRUE(newerFile.open(QIODevice::ReadOnly));
    const QByteArray newer = newerFile.readAll();
    const QString setupName = QStringLiteral("OstrelDesk-%1-setup.exe").arg(QStringLiteral(OSTRELDESK_TEST_NEXT_VERSION));
    const QString release = QStringLiteral(OSTRELDESK_TEST_NEXT_VERSION).section(QLatin1Char('.'), 0, 2);
    const auto offer = [&](const QByteArray &digestOf) {
        updates.route(QStringLiteral("/latest.json"),
                      {200, manifestJson({{"version", release}, {"download_url", setupName},
                                          {"sha256", sha256Hex(digestOf)}}), {}, {}});
    };
    // No rendezvous server answers here; the window shows "Sin servidor" and carries on.
    QTcpServer closedPort;
    ASSERT_TRUE(closedPort.listen(QHostAddress::LocalHost, 0));
    QProcessEnvironment extra = serverEnvironment(closedPort.serverPort());
    closedPort.close();
    extra.insert(QStringLiteral("OSTRELDESK_UPDATE_MANIFEST_URL"), updates.url(QStringLiteral("/latest.json")).toString());
    const QString downloads = wine.localAppDataFolder() + QStringLiteral("/OstrelDesk/updates");

    // Starts the installed program, takes its offer with the keyboard (the dialog gives
    // "Actualizar ahora" the focus) and waits until the setup is being fetched.
    const auto startAndAccept = [&](QProcess &program) {
        const int checks = updates.requestCount(QStringLiteral("/latest.json"));
        const int fetches = updates.requestCount(QLatin1Char('/') + setupName);
        wine.start(program, installed.program(), {}, extra);
        ASSERT_TRUE(spinUntil([&] { return updates.requestCount(QStringLiteral("/latest.json")) > checks; }, 120s))
            << "no check at start";
        ASSERT_TRUE(spinUntil(
            [&] {
                if (updates.requestCount(QLatin1Char('/') + setupName) > fetches ||
                    program.state() == QProcess::NotRunning)
                    return true;
                QProcess key;
                QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
                environment.insert(QStringLiteral("DISPLAY"), QString::fromStdString(display.name()));
                key.setProcessEnvironment(environment);
                key.start(QStringLiteral("xdotool"), {QStringLiteral("key"), QStringLiteral("space")});
                key.waitForFinished(10000);
                return spinUntil([&] { return updates.requestCount(QLatin1Char('/') + setupName) > fetches; }, 2s);
            },
            120s))
            << "the offer was never taken";
        ASSERT_EQ(program.state(), QProcess::Running);
    };

    // A setup whose digest differs from the manifest's is never started: the last byte is held
    // back until the part file exists, and once it is gone (verification failed) nothing else is.
    // (The start of the real setup: the whole of it would only make this part slower.)
    HttpResponse tampered{200, newer.left(2 * 1024 * 1024), {}, {}};
    tampered.holdAfter = tampered.body.size() - 1;
    updates.route(QLatin1Char('/') + setupName, tampered);
    offer(newer + "other bytes");
    {
        QProcess program;
        startAndAccept(program);
        if (HasFatalFailure()) return;
        const QString part = downloads + QStringLiteral("/OstrelDesk-Setup-%1.exe.part").arg(release);
        ASSERT_TRUE(spinUntil([&] { return QFile::exists(part); }, 120s));
        updates.release();
        ASSERT_TRUE(spinUntil([&] { return !QFile::exists(part); }, 180s)) << "the rejected download stays";
        EXPECT_FALSE(QFile::exists(downloads + QStringLiteral("/OstrelDesk-Setup-%1.exe").arg(release)));
        EXPECT_EQ(program.state(), QProcess::Running) << "the program must go on after a rejected download";
        EXPECT_EQ(installed.uninstallValue(QStringLiteral("DisplayVersion")), QStringLiteral(OSTRELDESK_VERSION_TEXT));
        program.kill();
        program.waitForFinished(30000);
    }

    // The genuine setup: downloaded, verified, started with the five switches; the program ends
    // with 0, the setup replaces it and starts the new version.
    updates.route(QLatin1Char('/') + setupName, {200, newer, {}, {}});
    offer(newer);
    QProcess program;
    startAndAccept(program);
    if (HasFatalFailure()) return;
    // (Waited for with the event loop turning: the update server is served by it.)
    ASSERT_TRUE(spinUntil([&] { return program.state() == QProcess::NotRunning; }, 240s))
        << "the program did not end for its update; the setup is " << newer.size() << " bytes, the download folder holds: "
        << [&] {
               QStringList held;
               for (const QFileInfo &entry : QDir(downloads).entryInfoList(QDir::Files))
                   held << QStringLiteral("%1 (%2 bytes)").arg(entry.fileName()).arg(entry.size());
               return held.join(QStringLiteral(", ")).toStdString();
           }();
    EXPECT_EQ(program.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(program.exitCode(), 0);
    EXPECT_TRUE(spinUntil([&] { return installed.uninstallValue(QStringLiteral("DisplayVersion")) ==
                                       QStringLiteral(OSTRELDESK_TEST_NEXT_VERSION); }, 120s));
    const QByteArray installedNewer = programInZipOf(QStringLiteral("next"));
    EXPECT_TRUE(spinUntil([&] { return sha256OfFile(installed.program()) ==
                                       QCryptographicHash::hash(installedNewer, QCryptographicHash::Sha256); }, 120s));
    EXPECT_TRUE(spinUntil([&] { return installed.runningCopies().size() == 1; }, 120s)) << "the new version does not run";
    EXPECT_EQ(updates.requestCount(QLatin1Char('/') + setupName), 2);
}

// Runs `program` with `arguments` (and `environment` added) to its end; its exit code, -1 when it
// did not end normally within a few minutes. Standard error joins standard output in `output`.
int runTool(const QString &program, const QStringList &arguments, const QProcessEnvironment &environment = {},
            QByteArray *output = nullptr) {
    QProcess process;
    QProcessEnvironment full = QProcessEnvironment::systemEnvironment();
    for (const QString &key : environment.keys()) full.insert(key, environment.value(key));
    process.setProcessEnvironment(full);
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(program, arguments);
    const bool ended = process.waitForFinished(300000);
    if (output) *output = process.readAll();
    return ended && process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
}

// The release script with a throw-away code-signing certificate and update key: the program, its
// core and the setup carry a signature that osslsigncode verifies, the sums match, and the
// manifest names the setup by its digest with a signature the program accepts.
TEST(WindowsRelease, SignsTheProgramAndTheSetupAndWritesASignedManifest) {
    REQUIRE_WINDOWS_SETUPS();
    QTemporaryDir work;
    const QString folder = work.path();
    const auto path = [&](const char *name) { return QDir(folder).filePath(QLatin1String(name)); };
    ASSERT_EQ(runTool(QStringLiteral("openssl"),
                      {QStringLiteral("req"), QStringLiteral("-x509"), QStringLiteral("-newkey"), QStringLiteral("rsa:2048"),
                       QStringLiteral("-nodes"), QStringLiteral("-keyout"), path("sign.key"), QStringLiteral("-out"),
                       path("sign.pem"), QStringLiteral("-days"), QStringLiteral("2"), QStringLiteral("-subj"),
                       QStringLiteral("/CN=OstrelDesk test signing"), QStringLiteral("-addext"),
                       QStringLiteral("extendedKeyUsage=codeSigning")}),
              0);
    const QString signer = QStringLiteral(OSTRELDESK_SOURCE_DIR "/scripts/sign-update-manifest");
    QByteArray publicKey;
    ASSERT_EQ(runTool(QStringLiteral("python3"), {signer, QStringLiteral("keygen"), path("update.pem")}, {}, &publicKey), 0);

    QProcessEnvironment settings;
    settings.insert(QStringLiteral("BUILD_DIR"), QDir(windowsBinFolder()).filePath(QStringLiteral("..")));
    settings.insert(QStringLiteral("OUTPUT_DIR"), path("dist"));
    settings.insert(QStringLiteral("OSTRELDESK_PACKAGE_NO_BUILD"), QStringLiteral("1"));
    settings.insert(QStringLiteral("OSTRELDESK_PACKAGE_FAST"), QStringLiteral("1"));
    settings.insert(QStringLiteral("OSTRELDESK_SIGNING_CERT"), path("sign.pem"));
    settings.insert(QStringLiteral("OSTRELDESK_SIGNING_KEY"), path("sign.key"));
    settings.insert(QStringLiteral("OSTRELDESK_UPDATE_SIGNING_KEY"), path("update.pem"));
    settings.insert(QStringLiteral("OSTRELDESK_RELEASE_URL"), QStringLiteral("https://downloads.example.org/ostreldesk/"));
    QByteArray said;
    ASSERT_EQ(runTool(QStringLiteral("bash"), {QStringLiteral(OSTRELDESK_SOURCE_DIR "/scripts/windows/package")}, settings, &said), 0)
        << said.toStdString();

    const QString version = QStringLiteral(OSTRELDESK_VERSION_TEXT);
    const QString setupName = QStringLiteral("OstrelDesk-%1-setup.exe").arg(version);
    const QString zipName = QStringLiteral("OstrelDesk-%1-windows-x64.zip").arg(version);
    const QString dist = path("dist");
    ASSERT_EQ(runTool(QStringLiteral("unzip"), {QStringLiteral("-q"), QDir(dist).filePath(zipName), QStringLiteral("-d"), path("portable")}), 0);
    const auto verify = [&](const QString &file) {
        QByteArray out;
        const int code = runTool(QStringLiteral("osslsigncode"), {QStringLiteral("verify"), QStringLiteral("-CAfile"),
                                                                  path("sign.pem"), QStringLiteral("-in"), file}, {}, &out);
        return code == 0 && out.contains("Signature verification: ok");
    };
    EXPECT_TRUE(verify(QDir(dist).filePath(setupName)));
    EXPECT_TRUE(verify(path("portable") + QStringLiteral("/OstrelDesk/ostreldesk.exe")));
    EXPECT_TRUE(verify(path("portable") + QStringLiteral("/OstrelDesk/ostreldesk_core.dll")));
    EXPECT_FALSE(verify(setup(QStringLiteral("current")))) << "an unsigned setup must not pass";

    QByteArray sums;
    EXPECT_EQ(runTool(QStringLiteral("bash"), {QStringLiteral("-c"), QStringLiteral("cd '%1' && sha256sum -c SHA256SUMS").arg(dist)}, {}, &sums), 0)
        << sums.toStdString();

    QFile manifestFile(QDir(dist).filePath(QStringLiteral("latest.json")));
    ASSERT_TRUE(manifestFile.open(QIODevice::ReadOnly));
    const QByteArray manifest = manifestFile.readAll();
    const QByteArray key = decodeEd25519PublicKey(QString::fromLatin1(publicKey).trimmed());
    ASSERT_FALSE(key.isEmpty()) << publicKey.toStdString();
    QFile setupFile(QDir(dist).filePath(setupName));
    ASSERT_TRUE(setupFile.open(QIODevice::ReadOnly));
    const AppUpdateInfo info = readManifest(manifest, QUrl(QStringLiteral("https://updates.example.org/latest.json")), key,
                                            UpdatePackage::windowsInstaller);
    EXPECT_EQ(info.version, version.section(QLatin1Char('.'), 0, 2));
    EXPECT_EQ(info.downloadUri, QUrl(QStringLiteral("https://downloads.example.org/ostreldesk/") + setupName));
    EXPECT_EQ(info.sha256, sha256Hex(setupFile.readAll()));
    // Another key does not accept it.
    QByteArray otherKey;
    ASSERT_EQ(runTool(QStringLiteral("python3"), {signer, QStringLiteral("keygen"), path("other.pem")}, {}, &otherKey), 0);
    EXPECT_THROW(readManifest(manifest, QUrl(QStringLiteral("https://updates.example.org/latest.json")),
                              decodeEd25519PublicKey(QString::fromLatin1(otherKey).trimmed()), UpdatePackage::windowsInstaller),
                 OstrelError);
}

} // namespace
} // namespace ostrel::test
