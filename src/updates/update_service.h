#pragma once
// Checks the update manifest, downloads and verifies the installer, and starts it.

#include "updates/app_update_info.h"
#include "updates/update_signature.h"

#include <QCoroTask>
#include <QPointer>
#include <QString>
#include <QUrl>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

class QNetworkAccessManager;
class QNetworkReply;

namespace ostrel {

// Where the service gets its addresses, key and folder from. `fromEnvironment` reads the running
// installation; tests fill it themselves.
struct UpdateServiceSetup {
    // None when no address could be formed: the updater counts as not configured.
    std::optional<QUrl> manifestUri;
    // Raw Ed25519 key from update-config.json's "public_key"; when set, manifests must be signed.
    // A key that is configured but unreadable is kept as an empty array, which fails every check.
    std::optional<QByteArray> publicKey;
    // Downloads land here ("OstrelDesk/updates" in the LOCALAPPDATA stand-in).
    QString downloadFolder;
    // Ends the program once the installer runs; exits the event loop with 0 unless replaced.
    std::function<void()> exitProgram;
    // What releases are installed from here (the installer on Windows, the package on Linux).
    UpdatePackage package = thisSystemsUpdatePackage();

    static UpdateServiceSetup fromEnvironment();
};

// The manifest address, first match wins: the environment variable's trimmed text (an unparsable
// one means none), "update-config.json" in `executableFolder` with a non-empty "manifest_url",
// else `builtInDefault` (none when that is empty).
std::optional<QUrl> configuredManifestUri(const QString &environmentValue, const QString &executableFolder,
                                          const QString &builtInDefault);
// The "public_key" of "update-config.json" in `executableFolder`; where the file names no key and
// the built-in address is in use (no environment value, no "manifest_url" in the file), the
// build's `builtInKey`. None when there is no key; an empty array when a key is given but is not
// an Ed25519 key (signatures then fail closed).
std::optional<QByteArray> configuredPublicKey(const QString &executableFolder, const QString &environmentValue = {},
                                              const QString &builtInKey = {});

// Event thread only. Owns one HTTP client; `close` (or destruction) aborts every open request,
// whose operation then fails. Operations may be awaited after the service is gone: they keep
// what they use alive themselves.
class UpdateService {
public:
    static constexpr std::chrono::seconds kOpenLimit{12};
    static constexpr std::chrono::seconds kManifestHeadLimit{20};
    static constexpr std::chrono::seconds kDownloadHeadLimit{30};

    explicit UpdateService(UpdateServiceSetup setup);
    ~UpdateService();
    UpdateService(const UpdateService &) = delete;
    UpdateService &operator=(const UpdateService &) = delete;

    const std::optional<QUrl> &configuredManifestUri() const noexcept { return m_setup.manifestUri; }

    // None when the program is up to date; throws OstrelError with the user-facing text otherwise.
    QCoro::Task<std::optional<AppUpdateInfo>> check();
    // The verified installer's path. `onProgress` gets received / stated length after each block
    // when the server states a positive length.
    QCoro::Task<QString> download(AppUpdateInfo info, std::function<void(double)> onProgress = {});
    // Starts the installer (a Debian package: the package installer) detached and ends the program;
    // throws when it cannot be started.
    void install(const QString &file);
    void close();

    static bool isNewerVersion(const QString &version) { return ostrel::isNewerVersion(version); }
    // The arguments the installer is started with, in order.
    static QStringList installerArguments();
    // The command a verified Debian package is handed to (program first).
    static QStringList packageInstallerCommand(const QString &file);

    // The HTTP client and its open requests, shared with operations still under way.
    struct Shared;

private:
    UpdateServiceSetup m_setup;
    std::shared_ptr<Shared> m_shared;
};

} // namespace ostrel
