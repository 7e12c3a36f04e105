// The update service against loopback servers: HTTPS with a certificate authority that only this
// test trusts (through SSL_CERT_FILE), and plain HTTP on 127.0.0.1.
#include "support/coro_test.h"
#include "support/http/test_certificates.h"
#include "support/http/test_http_server.h"
#include "update_test_support.h"
#include "updates/update_controller.h"
#include "updates/update_service.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonObject>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <memory>

namespace ostrel {
namespace {

using namespace std::chrono_literals;
using test::HttpResponse;
using test::manifestJson;
using test::runTask;
using test::sha256Hex;
using test::spinUntil;

// Certificates are made once for the whole suite; each test trusts the authority for its run.
class UpdateServiceTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { certificates = new test::TestCertificates; }
    static void TearDownTestSuite() {
        delete certificates;
        certificates = nullptr;
    }
    void SetUp() override {
        previousCaFile = qgetenv("SSL_CERT_FILE");
        qputenv("SSL_CERT_FILE", certificates->caFile().toUtf8());
        https = std::make_unique<test::TestHttpServer>(certificates->serverCertificate(), certificates->serverKey());
    }
    void TearDown() override {
        if (previousCaFile.isEmpty()) qunsetenv("SSL_CERT_FILE");
        else qputenv("SSL_CERT_FILE", previousCaFile);
    }

    UpdateServiceSetup setupFor(const QUrl &manifest, std::optional<QByteArray> key = std::nullopt) {
        UpdateServiceSetup setup;
        setup.manifestUri = manifest;
        setup.publicKey = std::move(key);
        setup.downloadFolder = QDir(root.path()).filePath(QStringLiteral("OstrelDesk/updates"));
        setup.exitProgram = [this] { ++exits; };
        // The installer's contract, as on Windows; the Debian package's has tests of its own.
        setup.package = UpdatePackage::windowsInstaller;
        return setup;
    }
    QJsonObject manifestFor(const QString &version, const QByteArray &installer, const QString &url = QStringLiteral("setup.exe")) {
        return {{"version", version}, {"download_url", url}, {"sha256", sha256Hex(installer)}};
    }
    // The message the controller would show for the failure of `task`, or "ok".
    template <typename T>
    QString failureOf(QCoro::Task<T> task) {
        try {
            runTask(std::move(task), 60s);
        } catch (const std::exception &error) {
            return UpdateController::friendlyError(error);
        }
        return QStringLiteral("ok");
    }
    QStringList filesInDownloadFolder() const {
        return QDir(QDir(root.path()).filePath(QStringLiteral("OstrelDesk/updates"))).entryList(QDir::Files);
    }

    static inline test::TestCertificates *certificates = nullptr;
    QByteArray previousCaFile;
    QTemporaryDir root;
    std::unique_ptr<test::TestHttpServer> https;
    int exits = 0;
};

TEST_F(UpdateServiceTest, ReportsOnlyANewerVersionAndAsksForJson) {
    const struct {
        const char *version;
        bool offered;
    } cases[] = {{"0.13.37", true}, {"0.13.36", false}, {"0.13.35", false}};
    for (const auto &c : cases) {
        https->route(QStringLiteral("/latest.json"),
                     {200, manifestJson({{"version", c.version}, {"download_url", "files/setup.exe"},
                                         {"sha256", QString(64, QLatin1Char('A'))}, {"release_notes", "Notas"}}), {}, {}});
        UpdateService service(setupFor(https->url(QStringLiteral("/latest.json"))));
        const auto result = runTask(service.check(), 60s);
        ASSERT_EQ(result.has_value(), c.offered) << c.version;
        if (result) {
            EXPECT_EQ(result->version, QStringLiteral("0.13.37"));
            EXPECT_EQ(result->downloadUri, https->url(QStringLiteral("/files/setup.exe")));
            EXPECT_EQ(result->sha256, QString(64, QLatin1Char('a')));
            EXPECT_EQ(result->releaseNotes, QStringLiteral("Notas"));
        }
    }
    ASSERT_EQ(https->requests().size(), 3);
    for (const test::HttpRequest &request : https->requests()) {
        EXPECT_EQ(request.method, "GET");
        EXPECT_EQ(request.headers.value("accept"), "application/json");
    }
}

TEST_F(UpdateServiceTest, PlainHttpOnTheLoopbackAddressIsAllowed) {
    test::TestHttpServer http;
    http.route(QStringLiteral("/m.json"), {200, manifestJson(manifestFor(QStringLiteral("1.0"), "x")), {}, {}});
    UpdateService service(setupFor(http.url(QStringLiteral("/m.json"))));
    const auto result = runTask(service.check(), 60s);
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->downloadUri, http.url(QStringLiteral("/setup.exe")));
}

TEST_F(UpdateServiceTest, RefusesEveryFailureOfTheCheckWithItsMessage) {
    const QString manifestPath = QStringLiteral("/latest.json");
    const QUrl manifestUrl = https->url(manifestPath);
    QByteArray oversized = manifestJson(manifestFor(QStringLiteral("1.0"), "x"));
    oversized.append(QByteArray(kManifestSizeLimit + 1 - oversized.size(), ' '));
    const struct {
        const char *what;
        HttpResponse response;
        QString message;
    } cases[] = {
        {"status", {404, "missing", {}, {}}, QStringLiteral("El servidor respondió 404., uri = ") + manifestUrl.toString()},
        {"server error", {500, "", {}, {}}, QStringLiteral("El servidor respondió 500., uri = ") + manifestUrl.toString()},
        {"one byte over the limit", {200, oversized, {}, {}}, QStringLiteral("El manifiesto es demasiado grande.")},
        {"over the limit without a stated length", {200, oversized, {}, {}, false},
         QStringLiteral("El manifiesto es demasiado grande.")},
        {"not an object", {200, "[\"1.0\"]", {}, {}}, QStringLiteral("El manifiesto no contiene un objeto JSON.")},
        {"incomplete", {200, R"({"version":"1.0","sha256":"00"})", {}, {}},
         QStringLiteral("El manifiesto de actualización está incompleto.")},
        {"bad digest", {200, R"({"version":"1.0","download_url":"a.exe","sha256":"xyz"})", {}, {}},
         QStringLiteral("La firma SHA-256 de la actualización no es válida.")},
        {"installer over plain http elsewhere",
         {200, manifestJson(manifestFor(QStringLiteral("1.0"), "x", QStringLiteral("http://downloads.example.org/s.exe"))), {}, {}},
         QStringLiteral("OstrelDesk solo acepta actualizaciones mediante HTTPS.")},
        {"redirect to plain http elsewhere", {302, "", {{"Location", "http://downloads.example.org/latest.json"}}, {}},
         QStringLiteral("OstrelDesk solo acepta actualizaciones mediante HTTPS.")},
    };
    for (const auto &c : cases) {
        https->route(manifestPath, c.response);
        UpdateService service(setupFor(manifestUrl));
        EXPECT_EQ(failureOf(service.check()), c.message) << c.what;
    }

    UpdateService remote(setupFor(QUrl(QStringLiteral("http://updates.example.org/latest.json"))));
    EXPECT_EQ(failureOf(remote.check()), QStringLiteral("OstrelDesk solo acepta actualizaciones mediante HTTPS."));
    UpdateServiceSetup unconfigured = setupFor(manifestUrl);
    unconfigured.manifestUri.reset();
    UpdateService none(std::move(unconfigured));
    EXPECT_EQ(failureOf(none.check()), QStringLiteral("El servidor de actualizaciones aún no está configurado."));
    EXPECT_EQ(https->requestCount(manifestPath), int(std::size(cases))) << "refused addresses are never fetched";
}

TEST_F(UpdateServiceTest, ACertificateFromAnUntrustedAuthorityIsRefused) {
    const test::TestCertificates stranger;
    qputenv("SSL_CERT_FILE", stranger.caFile().toUtf8());
    https->route(QStringLiteral("/latest.json"), {200, manifestJson(manifestFor(QStringLiteral("1.0"), "x")), {}, {}});
    UpdateService service(setupFor(https->url(QStringLiteral("/latest.json"))));
    const QString failure = failureOf(service.check());
    EXPECT_NE(failure, QStringLiteral("ok"));
    EXPECT_TRUE(https->requests().isEmpty()) << "nothing was asked over the untrusted connection";
}

TEST_F(UpdateServiceTest, AVerifiedDownloadIsRenamedAndItsInstallerStartedWithTheSwitches) {
    const QString record = QDir(root.path()).filePath(QStringLiteral("installer-arguments.txt"));
    const QByteArray installer = test::recordingInstaller(record) + QByteArray(300'000, '#') + '\n';
    https->route(QStringLiteral("/latest.json"), {200, manifestJson(manifestFor(QStringLiteral("0.14.0"), installer)), {}, {}});
    https->route(QStringLiteral("/setup.exe"), {200, installer, {}, {}});
    UpdateService service(setupFor(https->url(QStringLiteral("/latest.json"))));
    const auto info = runTask(service.check(), 60s);
    ASSERT_TRUE(info.has_value());
    std::vector<double> progress;
    const QString file = runTask(service.download(*info, [&](double fraction) { progress.push_back(fraction); }), 60s);

    EXPECT_EQ(QFileInfo(file).fileName(), QStringLiteral("OstrelDesk-Setup-0.14.0.exe"));
    EXPECT_EQ(test::readAll(file), installer);
    EXPECT_EQ(filesInDownloadFolder(), QStringList{QStringLiteral("OstrelDesk-Setup-0.14.0.exe")}) << "no part file left";
    ASSERT_FALSE(progress.empty());
    EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
    EXPECT_DOUBLE_EQ(progress.back(), 1.0);

    service.install(file);
    EXPECT_EQ(exits, 1) << "the program ends once the installer runs";
    ASSERT_TRUE(spinUntil([&] { return QFile::exists(record); }, 30s)) << "the installer ran";
    EXPECT_EQ(QString::fromUtf8(test::readAll(record)),
              QStringLiteral("/VERYSILENT\n/SUPPRESSMSGBOXES\n/NORESTART\n/CLOSEAPPLICATIONS\n/RESTARTAPPLICATIONS\ndone\n"));
}

TEST_F(UpdateServiceTest, AMismatchedOrRefusedDownloadLeavesNoInstaller) {
    const QByteArray installer = "#!/bin/sh\nexit 0\n";
    UpdateService service(setupFor(https->url(QStringLiteral("/latest.json"))));
    AppUpdateInfo info;
    info.version = QStringLiteral("0.14.0");
    info.downloadUri = https->url(QStringLiteral("/setup.exe"));
    info.sha256 = sha256Hex("something else");

    // An old installer of the same version stays untouched by a failed attempt.
    https->route(QStringLiteral("/setup.exe"), {200, installer, {}, {}});
    EXPECT_EQ(failureOf(service.download(info)),
              QStringLiteral("La actualización descargada no superó la verificación de seguridad."));
    EXPECT_TRUE(filesInDownloadFolder().isEmpty());

    https->route(QStringLiteral("/setup.exe"), {404, "gone", {}, {}});
    EXPECT_EQ(failureOf(service.download(info)),
              QStringLiteral("No fue posible descargar la actualización (404)., uri = ") + info.downloadUri.toString());
    EXPECT_TRUE(filesInDownloadFolder().isEmpty());

    info.downloadUri = QUrl(QStringLiteral("http://downloads.example.org/setup.exe"));
    EXPECT_EQ(failureOf(service.download(info)), QStringLiteral("OstrelDesk solo acepta actualizaciones mediante HTTPS."));
    EXPECT_EQ(exits, 0);
}

TEST_F(UpdateServiceTest, AVersionCannotPlaceTheInstallerOutsideTheDownloadFolder) {
    const QByteArray installer = "#!/bin/sh\nexit 0\n";
    https->route(QStringLiteral("/setup.exe"), {200, installer, {}, {}});
    UpdateService service(setupFor(https->url(QStringLiteral("/latest.json"))));
    AppUpdateInfo info;
    info.version = QStringLiteral("../../1.0/ x");
    info.downloadUri = https->url(QStringLiteral("/setup.exe"));
    info.sha256 = sha256Hex(installer);
    const QString file = runTask(service.download(info), 60s);
    EXPECT_EQ(QFileInfo(file).fileName(), QStringLiteral("OstrelDesk-Setup-.._.._1.0__x.exe"));
    EXPECT_EQ(filesInDownloadFolder(), QStringList{QFileInfo(file).fileName()});
}

TEST_F(UpdateServiceTest, WithAReleaseKeyASignedManifestPassesAndATamperedOneIsNeverDownloaded) {
    const test::ReleaseKey release;
    const QByteArray key = decodeEd25519PublicKey(release.publicKeyBase64());
    const QByteArray installer = "#!/bin/sh\nexit 0\n";
    const QJsonObject signedManifest = release.sign(manifestFor(QStringLiteral("0.14.0"), installer));
    https->route(QStringLiteral("/setup.exe"), {200, installer, {}, {}});
    https->route(QStringLiteral("/latest.json"), {200, manifestJson(signedManifest), {}, {}});
    UpdateService service(setupFor(https->url(QStringLiteral("/latest.json")), key));
    const auto info = runTask(service.check(), 60s);
    ASSERT_TRUE(info.has_value());
    EXPECT_EQ(QFileInfo(runTask(service.download(*info), 60s)).fileName(), QStringLiteral("OstrelDesk-Setup-0.14.0.exe"));

    QJsonObject tampered = signedManifest;
    tampered.insert("download_url", https->url(QStringLiteral("/other.exe")).toString());
    https->route(QStringLiteral("/latest.json"), {200, manifestJson(tampered), {}, {}});
    EXPECT_EQ(failureOf(service.check()), QStringLiteral("La firma digital del manifiesto de actualización no es válida."));
    EXPECT_EQ(https->requestCount(QStringLiteral("/other.exe")), 0);
}

} // namespace
} // namespace ostrel
