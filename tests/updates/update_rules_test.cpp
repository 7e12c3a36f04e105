// The updater's pure rules: versions, addresses, manifest reading, the configured address and key.
#include "update_test_support.h"
#include "updates/app_update_info.h"
#include "updates/update_service.h"
#include "updates/update_signature.h"

#include <QDir>
#include <QFile>
#include <QJsonObject>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace ostrel {
namespace {

using test::manifestJson;

TEST(UpdateVersion, ComparesAgainstTheInstalledVersion) {
    const struct {
        const char *candidate;
        bool newer;
    } cases[] = {
        {"v0.13.37", true},     {"V0.13.37", true},   {"0.13.36", false},      {" 0.13.36 ", false},
        {"0.13.36+87", true},   {"0.13.36-beta", false}, {"0.14", true},       {"0.13.35.99", false},
        {"0.13.36.0", false},   {"1", true},          {"0.13", false},         {"0.13.36.0.9", false},
        {"0.13.x", false},      {"0.13.36-1", true},  {"0.13.+36", false},     {"vv0.14", true},
        {"0.013.037", true},    {"", false},          {"0.13.36_1", false},    {"0.12.99999", false},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(isNewerVersion(QString::fromUtf8(c.candidate)), c.newer) << c.candidate;
        EXPECT_EQ(UpdateService::isNewerVersion(QString::fromUtf8(c.candidate)), c.newer) << c.candidate;
    }
    // A larger earlier piece decides even when a later one is smaller.
    EXPECT_TRUE(isNewerVersion(QStringLiteral("1.0.0"), QStringLiteral("0.99.99.99")));
    EXPECT_FALSE(isNewerVersion(QStringLiteral("0.99.99.99"), QStringLiteral("1.0.0")));
}

TEST(UpdateAddress, OnlyHttpsOrTheLocalMachineIsAccepted) {
    const struct {
        const char *uri;
        bool accepted;
    } cases[] = {
        {"https://updates.example.org/latest.json", true},
        {"HTTPS://updates.example.org/latest.json", true},
        {"http://localhost:8080/latest.json", true},
        {"http://LOCALHOST/latest.json", true},
        {"http://127.0.0.1:9/latest.json", true},
        {"ftp://127.0.0.1/latest.json", true},
        {"http://updates.example.org/latest.json", false},
        {"http://127.0.0.1.example.org/latest.json", false},
        {"http://localhost.example.org/latest.json", false},
        {"http://10.0.0.1/latest.json", false},
        {"file:///tmp/latest.json", false},
        {"latest.json", false},
    };
    for (const auto &c : cases) {
        const QUrl uri(QString::fromUtf8(c.uri));
        if (c.accepted) {
            EXPECT_NO_THROW(requireSecureUri(uri)) << c.uri;
        } else {
            try {
                requireSecureUri(uri);
                ADD_FAILURE() << c.uri << " accepted";
            } catch (const OstrelError &error) {
                EXPECT_EQ(error.message(), QStringLiteral("OstrelDesk solo acepta actualizaciones mediante HTTPS.")) << c.uri;
            }
        }
    }
}

const QString kDigest = QStringLiteral("0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef");
const QUrl kManifestUri(QStringLiteral("https://updates.example.org/channel/latest.json"));

QJsonObject validManifest() {
    return {{"version", "0.14.0"}, {"download_url", "OstrelDesk-Setup-0.14.0.exe"}, {"sha256", kDigest}};
}

QString manifestFailure(const QByteArray &body, const std::optional<QByteArray> &key = std::nullopt,
                        UpdatePackage package = UpdatePackage::windowsInstaller) {
    try {
        readManifest(body, kManifestUri, key, package);
    } catch (const OstrelError &error) {
        return error.message();
    }
    return QStringLiteral("accepted");
}

TEST(UpdateManifest, ReadsTheKeysAndResolvesTheDownloadAddress) {
    QJsonObject json = validManifest();
    json.insert("sha256", kDigest.toUpper());
    json.insert("release_notes", QStringLiteral("Mejoras de estabilidad"));
    json.insert("mandatory", true);
    json.insert("published_at", "2026-12-01T10:00:00Z");
    json.insert("unknown_key", 42);
    const AppUpdateInfo info = readManifest(manifestJson(json), kManifestUri, std::nullopt);
    EXPECT_EQ(info.version, QStringLiteral("0.14.0"));
    EXPECT_EQ(info.sha256, kDigest) << "compared in lower case";
    EXPECT_EQ(info.downloadUri, QUrl(QStringLiteral("https://updates.example.org/channel/OstrelDesk-Setup-0.14.0.exe")));
    EXPECT_EQ(info.releaseNotes, QStringLiteral("Mejoras de estabilidad"));
    EXPECT_TRUE(info.mandatory);

    const AppUpdateInfo plain = readManifest(manifestJson(validManifest()), kManifestUri, std::nullopt);
    EXPECT_TRUE(plain.releaseNotes.isEmpty());
    EXPECT_FALSE(plain.mandatory);

    json = validManifest();
    json.insert("download_url", "https://cdn.example.org/a/setup.exe");
    EXPECT_EQ(readManifest(manifestJson(json), kManifestUri, std::nullopt).downloadUri,
              QUrl(QStringLiteral("https://cdn.example.org/a/setup.exe")));
}

TEST(UpdateManifest, RefusesEachBrokenRuleWithItsMessage) {
    const QString incomplete = QStringLiteral("El manifiesto de actualización está incompleto.");
    const QString badDigest = QStringLiteral("La firma SHA-256 de la actualización no es válida.");
    const QString malformed = QStringLiteral("El manifiesto de actualización no es válido.");
    const auto without = [](const char *key) { QJsonObject json = validManifest(); json.remove(QLatin1String(key)); return manifestJson(json); };
    const auto with = [](const char *key, const QJsonValue &value) { QJsonObject json = validManifest(); json.insert(QLatin1String(key), value); return manifestJson(json); };
    const struct {
        const char *what;
        QByteArray body;
        QString message;
    } cases[] = {
        {"array", "[1,2]", QStringLiteral("El manifiesto no contiene un objeto JSON.")},
        {"not json", "version=1", QStringLiteral("El manifiesto no contiene un objeto JSON.")},
        {"empty body", "", QStringLiteral("El manifiesto no contiene un objeto JSON.")},
        {"no version", without("version"), incomplete},
        {"empty version", with("version", ""), incomplete},
        {"numeric version", with("version", 14), incomplete},
        {"no download_url", without("download_url"), incomplete},
        {"empty download_url", with("download_url", ""), incomplete},
        {"no sha256", without("sha256"), badDigest},
        {"short sha256", with("sha256", kDigest.left(63)), badDigest},
        {"long sha256", with("sha256", kDigest + QLatin1Char('0')), badDigest},
        {"non-hex sha256", with("sha256", kDigest.left(63) + QLatin1Char('g')), badDigest},
        {"numeric sha256", with("sha256", 5), badDigest},
        {"mandatory as text", with("mandatory", "true"), malformed},
        {"notes as number", with("release_notes", 3), malformed},
        {"plain http download elsewhere", with("download_url", "http://cdn.example.org/setup.exe"),
         QStringLiteral("OstrelDesk solo acepta actualizaciones mediante HTTPS.")},
    };
    for (const auto &c : cases) EXPECT_EQ(manifestFailure(c.body), c.message) << c.what;

    QByteArray oversized = manifestJson(validManifest());
    oversized.append(QByteArray(kManifestSizeLimit - oversized.size(), ' '));
    EXPECT_EQ(manifestFailure(oversized), QStringLiteral("accepted")) << "exactly the limit";
    oversized.append(' ');
    EXPECT_EQ(manifestFailure(oversized), QStringLiteral("El manifiesto es demasiado grande.")) << "one byte over";
}

TEST(UpdateManifest, WithAKeyOnlyASignatureOverTheReleaseFieldsIsAccepted) {
    const test::ReleaseKey release;
    const QByteArray key = decodeEd25519PublicKey(release.publicKeyBase64());
    ASSERT_EQ(key.size(), 32);
    const QJsonObject signedManifest = release.sign(validManifest());
    EXPECT_EQ(manifestFailure(manifestJson(signedManifest), key), QStringLiteral("accepted"));
    EXPECT_EQ(manifestFailure(manifestJson(validManifest())), QStringLiteral("accepted")) << "no key: no signature needed";

    const QString badSignature = QStringLiteral("La firma digital del manifiesto de actualización no es válida.");
    const auto tampered = [&](const char *field, const QJsonValue &value) {
        QJsonObject json = signedManifest;
        json.insert(QLatin1String(field), value);
        return manifestJson(json);
    };
    EXPECT_EQ(manifestFailure(tampered("version", "0.14.1"), key), badSignature);
    EXPECT_EQ(manifestFailure(tampered("sha256", QString(64, QLatin1Char('a'))), key), badSignature);
    EXPECT_EQ(manifestFailure(tampered("download_url", "https://evil.example.org/setup.exe"), key), badSignature);
    EXPECT_EQ(manifestFailure(tampered("signature", "not base64!"), key), badSignature);
    EXPECT_EQ(manifestFailure(tampered("signature", QString::fromLatin1(QByteArray(64, '\0').toBase64())), key), badSignature);
    // Fields outside the signed text may change; the digest is signed in lower case.
    EXPECT_EQ(manifestFailure(tampered("release_notes", "otra nota"), key), QStringLiteral("accepted"));
    EXPECT_EQ(manifestFailure(tampered("sha256", kDigest.toUpper()), key), QStringLiteral("accepted"));

    QJsonObject unsignedManifest = signedManifest;
    unsignedManifest.remove(QStringLiteral("signature"));
    EXPECT_EQ(manifestFailure(manifestJson(unsignedManifest), key),
              QStringLiteral("El manifiesto de actualización no está firmado y esta instalación exige firma."));
    // Another release key does not verify this one's signature; a configured key that could not
    // be read refuses everything.
    const test::ReleaseKey other;
    EXPECT_EQ(manifestFailure(manifestJson(signedManifest), decodeEd25519PublicKey(other.publicKeyBase64())), badSignature);
    EXPECT_EQ(manifestFailure(manifestJson(signedManifest), QByteArray()),
              QStringLiteral("La clave pública de actualizaciones configurada no es válida."));
}

// A Linux installation takes the release's Debian package from "linux_deb", checked like the
// installer (digest, secure address, and with a key its own signature); a release without one has
// no package for it, and the installer's entry is never taken instead.
TEST(UpdateManifest, ALinuxInstallationReadsTheReleasesDebianPackage) {
    constexpr auto debian = UpdatePackage::debianPackage;
    const auto withPackage = [](const QJsonObject &manifest, const QJsonValue &package) {
        QJsonObject json = manifest;
        json.insert("linux_deb", package);
        return manifestJson(json);
    };
    const QJsonObject package{{"download_url", "ostreldesk_0.14.0_amd64.deb"}, {"sha256", kDigest.toUpper()}};
    const AppUpdateInfo info = readManifest(withPackage(validManifest(), package), kManifestUri, std::nullopt, debian);
    EXPECT_TRUE(info.hasPackage);
    EXPECT_EQ(info.package, debian);
    EXPECT_EQ(info.downloadUri, QUrl(QStringLiteral("https://updates.example.org/channel/ostreldesk_0.14.0_amd64.deb")));
    EXPECT_EQ(info.sha256, kDigest);
    EXPECT_FALSE(readManifest(manifestJson(validManifest()), kManifestUri, std::nullopt, debian).hasPackage);
    EXPECT_EQ(readManifest(withPackage(validManifest(), package), kManifestUri, std::nullopt).downloadUri.fileName(),
              QStringLiteral("OstrelDesk-Setup-0.14.0.exe"))
        << "Windows keeps its installer";

    const struct {
        QJsonValue package;
        QString message;
    } broken[] = {
        {QJsonValue("ostreldesk.deb"), QStringLiteral("El manifiesto de actualización no es válido.")},
        {QJsonObject{{"sha256", kDigest}}, QStringLiteral("El manifiesto de actualización está incompleto.")},
        {QJsonObject{{"download_url", "a.deb"}, {"sha256", "abc"}},
         QStringLiteral("La firma SHA-256 de la actualización no es válida.")},
        {QJsonObject{{"download_url", "http://cdn.example.org/a.deb"}, {"sha256", kDigest}},
         QStringLiteral("OstrelDesk solo acepta actualizaciones mediante HTTPS.")},
    };
    for (const auto &c : broken)
        EXPECT_EQ(manifestFailure(withPackage(validManifest(), c.package), std::nullopt, debian), c.message);

    const test::ReleaseKey release;
    const QByteArray key = decodeEd25519PublicKey(release.publicKeyBase64());
    QJsonObject signedPackage = release.sign(
        {{"version", "0.14.0"}, {"download_url", "ostreldesk_0.14.0_amd64.deb"}, {"sha256", kDigest}});
    signedPackage.remove(QStringLiteral("version"));
    const QJsonObject signedManifest = release.sign(validManifest());
    EXPECT_EQ(manifestFailure(withPackage(signedManifest, signedPackage), key, debian), QStringLiteral("accepted"));
    QJsonObject tampered = signedPackage;
    tampered.insert("download_url", "https://evil.example.org/ostreldesk.deb");
    EXPECT_EQ(manifestFailure(withPackage(signedManifest, tampered), key, debian),
              QStringLiteral("La firma digital del manifiesto de actualización no es válida."));
    EXPECT_EQ(manifestFailure(withPackage(signedManifest, package), key, debian),
              QStringLiteral("El manifiesto de actualización no está firmado y esta instalación exige firma."));
}

TEST(UpdateConfiguration, ManifestAddressAndKeyComeFromTheFirstSourceThatHasThem) {
    QTemporaryDir folder;
    const QString builtIn = QStringLiteral("https://updates.example.org/latest.json");
    const auto writeConfig = [&](const QByteArray &text) {
        QFile file(QDir(folder.path()).filePath(QStringLiteral("update-config.json")));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(text);
    };
    const auto resolved = [&](const QString &environment, const QString &fallback) {
        const auto uri = configuredManifestUri(environment, folder.path(), fallback);
        return uri ? uri->toString() : QStringLiteral("none");
    };
    EXPECT_EQ(resolved({}, builtIn), builtIn) << "no variable, no file";
    EXPECT_EQ(resolved({}, {}), QStringLiteral("none")) << "built without a default";
    EXPECT_EQ(resolved(QStringLiteral("  http://127.0.0.1:8/m.json "), builtIn), QStringLiteral("http://127.0.0.1:8/m.json"));
    EXPECT_EQ(resolved(QStringLiteral("http://exa mple.org/%zz"), builtIn), QStringLiteral("none")) << "unparsable variable";
    writeConfig(R"({"manifest_url": " https://mirror.example.org/latest.json "})");
    EXPECT_EQ(resolved(QStringLiteral("   "), builtIn), QStringLiteral("https://mirror.example.org/latest.json"))
        << "a blank variable is ignored";
    EXPECT_EQ(resolved(QStringLiteral("https://env.example.org/m.json"), builtIn), QStringLiteral("https://env.example.org/m.json"));
    writeConfig(R"({"manifest_url": "  "})");
    EXPECT_EQ(resolved({}, builtIn), builtIn);
    writeConfig(R"(["https://mirror.example.org/latest.json"])");
    EXPECT_EQ(resolved({}, builtIn), builtIn) << "not an object";
    writeConfig("{broken");
    EXPECT_EQ(resolved({}, builtIn), builtIn);

    EXPECT_FALSE(configuredPublicKey(folder.path()).has_value());
    const test::ReleaseKey release;
    writeConfig(R"({"public_key": ")" + release.publicKeyBase64().toLatin1() + R"("})");
    EXPECT_EQ(configuredPublicKey(folder.path()), decodeEd25519PublicKey(release.publicKeyBase64()));
    const QByteArray raw = decodeEd25519PublicKey(release.publicKeyBase64());
    writeConfig(R"({"public_key": ")" + raw.toBase64() + R"("})");
    EXPECT_EQ(configuredPublicKey(folder.path()), raw) << "the raw 32-byte form";
    writeConfig(R"({"public_key": "AAAA"})");
    EXPECT_EQ(configuredPublicKey(folder.path()), QByteArray()) << "present but unusable: fails closed";
    writeConfig(R"({"public_key": 7})");
    EXPECT_EQ(configuredPublicKey(folder.path()), QByteArray());

    // The build's own key goes with the build's own address only.
    const QString builtInKey = release.publicKeyBase64();
    const QByteArray key = decodeEd25519PublicKey(builtInKey);
    const QString otherKey = test::ReleaseKey().publicKeyBase64();
    struct Case {
        const char *config; // nullptr: no file
        QString environment;
        std::optional<QByteArray> expected;
    };
    const Case cases[] = {
        {nullptr, {}, key},
        {nullptr, QStringLiteral("   "), key},
        {"{broken", {}, key},
        {R"({"manifest_url": "  "})", {}, key},
        {nullptr, QStringLiteral("https://env.example.org/m.json"), std::nullopt},
        {R"({"manifest_url": "https://mirror.example.org/latest.json"})", {}, std::nullopt},
    };
    for (const Case &c : cases) {
        QFile::remove(QDir(folder.path()).filePath(QStringLiteral("update-config.json")));
        if (c.config) writeConfig(c.config);
        EXPECT_EQ(configuredPublicKey(folder.path(), c.environment, builtInKey), c.expected)
            << (c.config ? c.config : "no file") << " / " << c.environment.toStdString();
    }
    // A key the file names wins over the build's, wherever the address comes from.
    writeConfig(R"({"public_key": ")" + otherKey.toLatin1() + R"("})");
    EXPECT_EQ(configuredPublicKey(folder.path(), {}, builtInKey), decodeEd25519PublicKey(otherKey));
    QFile::remove(QDir(folder.path()).filePath(QStringLiteral("update-config.json")));
    EXPECT_FALSE(configuredPublicKey(folder.path(), {}, {}).has_value()) << "a build without a key";
}

} // namespace
} // namespace ostrel
