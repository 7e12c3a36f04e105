/*
 * Turns the bytes of an update manifest into an AppUpdateInfo, or throws an OstrelError with a
 * user-facing text. Control enters at readManifest, which parses the JSON, fills the record
 * through fromJson, picks the download for the requested package and then has verifyDownload check
 * that download's signature and address. The order matters, because the signed text is rebuilt
 * from the fields already read into the record. The version functions stand apart and only compare
 * version texts.
 */
#include "updates/app_update_info.h"

#include "updates/update_signature.h"

#include <QJsonDocument>
#include <QJsonParseError>
#include <QJsonValue>
#include <QRegularExpression>

namespace ostrel {

namespace {

const QString kIncomplete = QStringLiteral("El manifiesto de actualización está incompleto.");
const QString kBadDigest = QStringLiteral("La firma SHA-256 de la actualización no es válida.");
// Our own texts: a key of the wrong type outside the required ones, and the optional signature.
const QString kMalformed = QStringLiteral("El manifiesto de actualización no es válido.");
const QString kUnsigned = QStringLiteral("El manifiesto de actualización no está firmado y esta instalación exige firma.");
const QString kBadSignature = QStringLiteral("La firma digital del manifiesto de actualización no es válida.");
const QString kBadKey = QStringLiteral("La clave pública de actualizaciones configurada no es válida.");

// A required text: missing, empty or not a text all count as incomplete.
QString requiredText(const QJsonObject &json, const QString &key) {
    const QJsonValue value = json.value(key);
    if (!value.isString() || value.toString().isEmpty()) throw OstrelError(kIncomplete);
    return value.toString();
}

} // namespace

UpdateHttpError::UpdateHttpError(const QString &message, int status, QUrl uri)
    : OstrelError(message), m_status(status), m_uri(std::move(uri)) {}

// "download_url" (kept as written and resolved against the manifest's address) and "sha256".
static void readAddressAndDigest(const QJsonObject &json, const QUrl &manifestUri, AppUpdateInfo &info) {
    info.downloadUrlAsWritten = requiredText(json, QStringLiteral("download_url"));
    const QJsonValue digest = json.value(QStringLiteral("sha256"));
    if (!digest.isString()) throw OstrelError(kBadDigest);
    // Lower-cased before the match, so a digest in capitals is accepted too; the signed text is
    // later built from this lower-case form.
    info.sha256 = digest.toString().toLower();
    static const QRegularExpression hex(QStringLiteral("^[0-9a-f]{64}$"));
    if (!hex.match(info.sha256).hasMatch()) throw OstrelError(kBadDigest);
    // A relative address takes the manifest's folder: "b.bin" in a manifest at /a/m.json becomes
    // /a/b.bin.
    info.downloadUri = manifestUri.resolved(QUrl(info.downloadUrlAsWritten));
}

// Checks presence and types only. Signature and address rules are applied by readManifest, so a
// record taken straight from here has passed neither.
AppUpdateInfo AppUpdateInfo::fromJson(const QJsonObject &json, const QUrl &manifestUri) {
    AppUpdateInfo info;
    info.version = requiredText(json, QStringLiteral("version"));
    readAddressAndDigest(json, manifestUri, info);

    const QJsonValue notes = json.value(QStringLiteral("release_notes"));
    // A missing key is fine and gives an empty text, but an explicit JSON null is not undefined
    // and is refused.
    if (!notes.isUndefined() && !notes.isString()) throw OstrelError(kMalformed);
    info.releaseNotes = notes.toString();
    const QJsonValue mandatory = json.value(QStringLiteral("mandatory"));
    if (!mandatory.isUndefined() && !mandatory.isBool()) throw OstrelError(kMalformed);
    info.mandatory = mandatory.toBool(false);
    // Checked for its type only; the value is not kept in the record.
    const QJsonValue published = json.value(QStringLiteral("published_at"));
    if (!published.isUndefined() && !published.isString()) throw OstrelError(kMalformed);
    return info;
}

void requireSecureUri(const QUrl &uri) {
    if (uri.isValid() && !uri.isRelative()) {
        // HTTPS needs a host; the two local host names below pass with any scheme.
        if (uri.scheme().compare(QLatin1String("https"), Qt::CaseInsensitive) == 0 && !uri.host().isEmpty()) return;
        const QString host = uri.host().toLower();
        if (host == QLatin1String("localhost") || host == QLatin1String("127.0.0.1")) return;
    }
    throw OstrelError(QStringLiteral("OstrelDesk solo acepta actualizaciones mediante HTTPS."));
}

// Splits at ".", "+" and "-" and keeps the first four pieces; missing, non-numeric or overflowing
// ones count as 0. "v1.4.2-beta" gives {1, 4, 2, 0} and "1.4.2-3" gives {1, 4, 2, 3}.
std::array<quint64, 4> versionParts(const QString &version) {
    QString text = version.trimmed();
    if (text.startsWith(QLatin1Char('v'), Qt::CaseInsensitive)) text.remove(0, 1);
    static const QRegularExpression separators(QStringLiteral("[.+-]"));
    const QStringList pieces = text.split(separators);
    std::array<quint64, 4> parts{};
    for (int index = 0; index < 4 && index < pieces.size(); ++index) {
        bool ok = false;
        const quint64 value = pieces[index].toULongLong(&ok, 10);
        // toULongLong also takes a sign or blanks; a piece counts only when it is all digits.
        static const QRegularExpression digits(QStringLiteral("^[0-9]+$"));
        parts[size_t(index)] = ok && digits.match(pieces[index]).hasMatch() ? value : 0;
    }
    return parts;
}

bool isNewerVersion(const QString &candidate, const QString &installed) {
    const auto offered = versionParts(candidate);
    const auto own = versionParts(installed);
    for (size_t index = 0; index < offered.size(); ++index) {
        if (offered[index] != own[index]) return offered[index] > own[index];
    }
    return false;
}

UpdatePackage thisSystemsUpdatePackage() {
#ifdef Q_OS_WIN
    return UpdatePackage::windowsInstaller;
#else
    return UpdatePackage::debianPackage;
#endif
}

namespace {

// With `publicKey`, the download's "signature" over the version, its digest and its address as
// written; then the secure-address rule for its address.
void verifyDownload(const QJsonObject &json, const std::optional<QByteArray> &publicKey, const AppUpdateInfo &info) {
    if (publicKey) {
        // A key that was configured but cannot be read must not turn the check off.
        if (publicKey->size() != 32) throw OstrelError(kBadKey);
        const QJsonValue signature = json.value(QStringLiteral("signature"));
        if (!signature.isString() || signature.toString().isEmpty()) throw OstrelError(kUnsigned);
        // Aborting on errors makes a stray character fail the decoding instead of being skipped;
        // the test of decoded below must come before it is dereferenced.
        const auto decoded = QByteArray::fromBase64Encoding(signature.toString().toLatin1(),
                                                            QByteArray::AbortOnBase64DecodingErrors);
        const QByteArray message = signedManifestText(info.version, info.sha256, info.downloadUrlAsWritten);
        if (!decoded || !verifyEd25519(*publicKey, message, *decoded)) throw OstrelError(kBadSignature);
    }
    requireSecureUri(info.downloadUri);
}

} // namespace

AppUpdateInfo readManifest(const QByteArray &body, const QUrl &manifestUri,
                           const std::optional<QByteArray> &publicKey, UpdatePackage package) {
    // Tested before parsing, so an oversized body never reaches the JSON parser.
    if (body.size() > kManifestSizeLimit) throw OstrelError(QStringLiteral("El manifiesto es demasiado grande."));
    QJsonParseError parseError{};
    const QJsonDocument document = QJsonDocument::fromJson(body, &parseError);
    if (parseError.error != QJsonParseError::NoError || !document.isObject())
        throw OstrelError(QStringLiteral("El manifiesto no contiene un objeto JSON."));
    const QJsonObject json = document.object();
    AppUpdateInfo info = AppUpdateInfo::fromJson(json, manifestUri);
    info.package = package;
    if (package == UpdatePackage::windowsInstaller) {
        verifyDownload(json, publicKey, info); // address and digest read with the manifest
        return info;
    }
    const QJsonValue debian = json.value(QStringLiteral("linux_deb"));
    if (debian.isUndefined()) {
        // Returned without verifyDownload: the record still holds the top-level address and
        // digest, so hasPackage must be tested before they are used.
        info.hasPackage = false;
        return info;
    }
    if (!debian.isObject()) throw OstrelError(kMalformed);
    // Replaces the top-level address and digest while version and notes stay. It must precede
    // verifyDownload, which then checks the nested object's own signature over the shared version
    // and these new values.
    readAddressAndDigest(debian.toObject(), manifestUri, info);
    verifyDownload(debian.toObject(), publicKey, info);
    return info;
}

} // namespace ostrel
