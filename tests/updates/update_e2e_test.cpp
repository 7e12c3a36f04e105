// The real main window (build/bin/ostreldesk) on an X server of its own: it fetches the manifest
// named by OSTRELDESK_UPDATE_MANIFEST_URL once at start, offers the newer release, and
// "Actualizar ahora" downloads, verifies and starts the installer, after which it ends with 0.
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

TEST(UpdateEndToEnd, TheMainWindowOffersTheNewerReleaseAndStartsItsVerifiedInstaller) {
    test::XvfbDisplay display(1400, 900);
    const test::TestCertificates certificates;
    test::TestHttpServer server(certificates.serverCertificate(), certificates.serverKey());
    QTemporaryDir root;
    const QString record = QDir(root.path()).filePath(QStringLiteral("installer-arguments.txt"));
    const QByteArray installer = test::recordingInstaller(record);
    server.route(QStringLiteral("/latest.json"),
                 {200, test::manifestJson({{"version", "0.14.0"}, {"download_url", "OstrelDesk-Setup-0.14.0.exe"},
                                           {"sha256", test::sha256Hex(installer)},
                                           {"release_notes", "Versión de prueba"}}), {}, {}});
    server.route(QStringLiteral("/OstrelDesk-Setup-0.14.0.exe"), {200, installer, {}, {}});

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
    const QString installerPath = QStringLiteral("/OstrelDesk-Setup-0.14.0.exe");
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
    ASSERT_TRUE(spinUntil([&] { return QFile::exists(record); }, 30s)) << "the installer ran";
    EXPECT_EQ(QString::fromUtf8(test::readAll(record)),
              QStringLiteral("/VERYSILENT\n/SUPPRESSMSGBOXES\n/NORESTART\n/CLOSEAPPLICATIONS\n/RESTARTAPPLICATIONS\ndone\n"));
    EXPECT_TRUE(QFile::exists(QDir(root.path()).filePath(QStringLiteral("localappdata/OstrelDesk/updates/OstrelDesk-Setup-0.14.0.exe"))));
    EXPECT_EQ(server.requestCount(QStringLiteral("/latest.json")), 1) << "fetched once";
}

} // namespace
} // namespace ostrel
