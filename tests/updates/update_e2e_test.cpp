// The real main window (build/bin/ostreldesk) on an X server of its own: it fetches the manifest
// named by OSTRELDESK_UPDATE_MANIFEST_URL once at start, offers the newer release, and
// "Actualizar ahora" downloads and verifies the release's Debian package and hands it to the
// package installer (a recording stand-in for pkexec first on PATH), after which it ends with 0.
#include "support/coro_test.h"
#include "support/http/test_certificates.h"
#include "support/http/test_http_server.h"
#include "update_test_support.h"
#include "x_display_fixtures.h"

#include <QDir>
#include <QFile>
#include <QJsonObject>
#include <QProcess>
#include <QTcpServer>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace ostrel {
namespace {

using namespace std::chrono_literals;
using test::spinUntil;

QString xdotool(const std::string &display, const QStringList &arguments) {
    QProcess tool;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("DISPLAY"), QString::fromStdString(display));
    tool.setProcessEnvironment(environment);
    tool.start(QStringLiteral("xdotool"), arguments);
    tool.waitForFinished(10000);
    return QString::fromUtf8(tool.readAllStandardOutput());
}

QString visibleMainWindow(const std::string &display) {
    return xdotool(display, {QStringLiteral("search"), QStringLiteral("--onlyvisible"), QStringLiteral("--name"),
                             QStringLiteral("^OstrelDesk$")})
        .split(QLatin1Char('\n'), Qt::SkipEmptyParts)
        .value(0);
}

TEST(UpdateEndToEnd, TheMainWindowOffersTheNewerReleaseAndHandsItsVerifiedPackageToThePackageInstaller) {
    test::XvfbDisplay display(1400, 900);
    const test::TestCertificates certificates;
    test::TestHttpServer server(certificates.serverCertificate(), certificates.serverKey());
    QTemporaryDir root;
    const QString record = QDir(root.path()).filePath(QStringLiteral("installer-arguments.txt"));
    // The stand-in for the package installer; the package itself is never run, so any bytes do.
    const QString bin = QDir(root.path()).filePath(QStringLiteral("bin"));
    ASSERT_TRUE(QDir().mkpath(bin));
    {
        QFile pkexec(QDir(bin).filePath(QStringLiteral("pkexec")));
        ASSERT_TRUE(pkexec.open(QIODevice::WriteOnly));
        pkexec.write(test::recordingInstaller(record));
        pkexec.close();
        pkexec.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    }
    const QByteArray installer = "MZ: the Windows installer, not for this system";
    const QByteArray package = "!<arch>\ndebian-binary: the release's package";
    server.route(QStringLiteral("/latest.json"),
                 {200, test::manifestJson({{"version", "0.14.0"}, {"download_url", "OstrelDesk-Setup-0.14.0.exe"},
                                           {"sha256", test::sha256Hex(installer)},
                                           {"linux_deb", QJsonObject{{"download_url", "ostreldesk_0.14.0_amd64.deb"},
                                                                     {"sha256", test::sha256Hex(package)}}},
                                           {"release_notes", "Versión de prueba"}}), {}, {}});
    server.route(QStringLiteral("/OstrelDesk-Setup-0.14.0.exe"), {200, installer, {}, {}});
    server.route(QStringLiteral("/ostreldesk_0.14.0_amd64.deb"), {200, package, {}, {}});

    // No rendezvous server answers here: the window shows "Sin servidor" and carries on.
    QTcpServer closedPort;
    ASSERT_TRUE(closedPort.listen(QHostAddress::LocalHost, 0));
    const quint16 deadPort = closedPort.serverPort();
    closedPort.close();

    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("APPDATA"), QDir(root.path()).filePath(QStringLiteral("appdata")));
    environment.insert(QStringLiteral("LOCALAPPDATA"), QDir(root.path()).filePath(QStringLiteral("localappdata")));
    environment.insert(QStringLiteral("DISPLAY"), QString::fromStdString(display.name()));
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    environment.remove(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"));
    environment.insert(QStringLiteral("OSTRELDESK_RENDEZVOUS_HOST"), QStringLiteral("127.0.0.1"));
    environment.insert(QStringLiteral("OSTRELDESK_RENDEZVOUS_PORT"), QString::number(deadPort));
    environment.insert(QStringLiteral("OSTRELDESK_PEER_ID"), QStringLiteral("123456789"));
    environment.insert(QStringLiteral("OSTRELDESK_UPDATE_MANIFEST_URL"), server.url(QStringLiteral("/latest.json")).toString());
    environment.insert(QStringLiteral("SSL_CERT_FILE"), certificates.caFile());
    environment.insert(QStringLiteral("PATH"), bin + QLatin1Char(':') + environment.value(QStringLiteral("PATH")));
    QProcess process;
    process.setProcessEnvironment(environment);
    process.start(QStringLiteral(OSTRELDESK_BIN_DIR "/ostreldesk"), {});
    ASSERT_TRUE(process.waitForStarted());

    ASSERT_TRUE(spinUntil([&] { return server.requestCount(QStringLiteral("/latest.json")) == 1; }, 30s)) << "checked at start";
    EXPECT_EQ(server.requests().front().headers.value("accept"), "application/json");
    QString window;
    ASSERT_TRUE(spinUntil([&] { return !(window = visibleMainWindow(display.name())).isEmpty(); }, 30s));

    // The dialog gives "Actualizar ahora" the keyboard; Space presses it. The dialog may still be
    // on its way, so the key is repeated until the download begins.
    const QString installerPath = QStringLiteral("/ostreldesk_0.14.0_amd64.deb");
    ASSERT_TRUE(spinUntil(
        [&] {
            if (server.requestCount(installerPath) > 0 || process.state() == QProcess::NotRunning) return true;
            xdotool(display.name(), {QStringLiteral("windowfocus"), QStringLiteral("--sync"), window});
            xdotool(display.name(), {QStringLiteral("key"), QStringLiteral("space")});
            return spinUntil([&] { return server.requestCount(installerPath) > 0; }, 2s);
        },
        60s));
    ASSERT_EQ(server.requestCount(installerPath), 1);

    ASSERT_TRUE(spinUntil([&] { return process.state() == QProcess::NotRunning; }, 30s)) << "the program ends";
    EXPECT_EQ(process.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(process.exitCode(), 0);
    ASSERT_TRUE(spinUntil([&] { return QFile::exists(record); }, 30s)) << "the package installer was started";
    const QString downloaded = QDir(root.path()).filePath(QStringLiteral("localappdata/OstrelDesk/updates/OstrelDesk-0.14.0.deb"));
    EXPECT_EQ(QString::fromUtf8(test::readAll(record)),
              QStringLiteral("apt-get\ninstall\n--yes\n--reinstall\n%1\ndone\n").arg(downloaded));
    EXPECT_EQ(test::readAll(downloaded), package);
    EXPECT_EQ(server.requestCount(QStringLiteral("/OstrelDesk-Setup-0.14.0.exe")), 0);
    EXPECT_EQ(server.requestCount(QStringLiteral("/latest.json")), 1) << "fetched once";
}

} // namespace
} // namespace ostrel
