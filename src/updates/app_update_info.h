#pragma once
// The update manifest and the rules every update address and version passes through. Pure: no
// network, no files, so that the rules can be tested from tables.

#include "base/errors.h"

#include <QByteArray>
#include <QJsonObject>
#include <QString>
#include <QUrl>

#include <array>
#include <optional>

namespace ostrel {

// The program's own version, which manifests are compared with.
inline constexpr const char *kOwnVersion = "0.13.36";
// A manifest larger than this is refused before it is parsed.
inline constexpr qint64 kManifestSizeLimit = 1'048'576;

// A failure of an HTTP exchange that the server answered with a status other than 200. The text
// shown to the user is the message followed by the address it concerns.
class UpdateHttpError : public OstrelError {
public:
    UpdateHttpError(const QString &message, int status, QUrl uri);
    int status() const noexcept { return m_status; }
    const QUrl &uri() const noexcept { return m_uri; }

private:
    int m_status;
    QUrl m_uri;
};

// What a release is installed from on this system. Windows runs the release's installer; a Linux
// installation (from our Debian package) takes the release's package from the manifest's optional
// "linux_deb" object ("download_url", "sha256" and, where a key is configured, "signature", like
// the installer's) and hands it to the system's package installer: a downloaded file is never run.
enum class UpdatePackage { windowsInstaller, debianPackage };
UpdatePackage thisSystemsUpdatePackage();

// One release as a manifest announces it. Immutable once read.
struct AppUpdateInfo {
    QString version;
    QUrl downloadUri;       // absolute
    QString sha256;         // 64 lower-case hexadecimal digits
    QString releaseNotes;   // possibly empty
    bool mandatory = false;
    // "download_url" exactly as the manifest wrote it (before resolving); what a signature covers.
    QString downloadUrlAsWritten;
    // The kind of file behind `downloadUri`; false when the manifest has none for this system (a
    // release without a Debian package), in which case the address and digest are the installer's
    // and must not be used here.
    UpdatePackage package = UpdatePackage::windowsInstaller;
    bool hasPackage = true;

    // Reads a manifest object; relative download addresses resolve against `manifestUri`.
    // Throws OstrelError with the user-facing text when a key is missing, empty, of the wrong
    // JSON type, or the digest is malformed.
    static AppUpdateInfo fromJson(const QJsonObject &json, const QUrl &manifestUri);
};

// Accepts "https" anywhere and any scheme on "localhost" or a dotted-decimal IPv4 loopback
// address (local testing); throws OstrelError with the HTTPS message otherwise.
void requireSecureUri(const QUrl &uri);

// The first four numeric pieces of a version text ("v0.13.36+87" -> 0, 13, 36, 87); pieces that
// are not numbers count as 0, missing ones as 0.
std::array<quint64, 4> versionParts(const QString &version);
// True when `candidate` is newer than `installed`.
bool isNewerVersion(const QString &candidate, const QString &installed = QString::fromLatin1(kOwnVersion));

// The body of a manifest response: UTF-8 JSON object -> info (not yet compared with the program's
// version). With `publicKey` (an Ed25519 key, see update_signature.h) the manifest must carry a
// valid "signature". Throws OstrelError with the user-facing text of the first rule it breaks,
// the secure-address rule for the installer's address included.
AppUpdateInfo readManifest(const QByteArray &body, const QUrl &manifestUri,
                           const std::optional<QByteArray> &publicKey,
                           UpdatePackage package = UpdatePackage::windowsInstaller);

} // namespace ostrel
