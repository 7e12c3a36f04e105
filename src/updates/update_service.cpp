#include "updates/update_service.h"

#include "platform/paths.h"
#include "platform/private_files.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QProcess>
#include <QSslConfiguration>
#include <QTimer>

#include <algorithm>
#include <coroutine>
#include <utility>
#include <vector>

// The build's own update source: the manifest's address and the key that signs it, set together
// (CMake's OSTRELDESK_UPDATE_MANIFEST_URL and OSTRELDESK_UPDATE_PUBLIC_KEY) or not at all.
#ifndef OSTRELDESK_DEFAULT_UPDATE_MANIFEST_URL
#define OSTRELDESK_DEFAULT_UPDATE_MANIFEST_URL ""
#endif
#ifndef OSTRELDESK_DEFAULT_UPDATE_PUBLIC_KEY
#define OSTRELDESK_DEFAULT_UPDATE_PUBLIC_KEY ""
#endif

namespace ostrel {

namespace {

using namespace std::chrono_literals;

// A stalled body (no byte for this long) ends the transfer; the body as a whole has no limit.
constexpr auto kInactivityLimit = 120s;
constexpr int kMaximumRedirects = 5;
const QString kConfigFileName = QStringLiteral("update-config.json");

// Collapses the reply's progress signals into one wake-up, so a coroutine can wait for "something
// happened" with a time limit and then look at the reply's state. QCoro's signal awaiter is not
// used here: it queues one resumption per emission, and a reply emits several signals at once.
// Owned by the waiting coroutine; destroying it cancels a pending wake-up.
class ReplyWatch : public QObject {
    Q_OBJECT
public:
    explicit ReplyWatch(QNetworkReply *reply) {
        m_timer.setSingleShot(true);
        connect(&m_timer, &QTimer::timeout, this, &ReplyWatch::resume);
        connect(reply, &QNetworkReply::requestSent, this, [this] { m_sent = true; wake(); });
        connect(reply, &QNetworkReply::metaDataChanged, this, &ReplyWatch::wake);
        connect(reply, &QNetworkReply::readyRead, this, &ReplyWatch::wake);
        connect(reply, &QNetworkReply::finished, this, &ReplyWatch::wake);
        // Every hop of a redirect must pass the same address rule as the first request.
        connect(reply, &QNetworkReply::redirected, this, [this, reply](const QUrl &target) {
            try {
                requireSecureUri(target);
                emit reply->redirectAllowed();
            } catch (const OstrelError &error) {
                m_refusal = error.message();
                QMetaObject::invokeMethod(reply, &QNetworkReply::abort, Qt::QueuedConnection);
            }
        });
    }
    bool sent() const noexcept { return m_sent; }
    const QString &refusal() const noexcept { return m_refusal; }

    // `co_await watch->next(limit)`: resumes after the reply's next event, or after `limit`
    // (none: no limit). The caller re-examines the reply either way.
    auto next(std::optional<std::chrono::milliseconds> limit = std::nullopt) {
        struct Awaiter {
            ReplyWatch *watch;
            std::optional<std::chrono::milliseconds> limit;
            bool await_ready() const noexcept { return false; }
            void await_suspend(std::coroutine_handle<> handle) {
                watch->m_waiting = handle;
                if (limit) watch->m_timer.start(*limit);
            }
            void await_resume() const noexcept {}
        };
        return Awaiter{this, limit};
    }

private:
    void wake() {
        if (!m_waiting || m_wakeQueued) return;
        m_wakeQueued = true;
        // Resumed from the event loop, never from inside the network stack's own signal.
        QMetaObject::invokeMethod(this, &ReplyWatch::resume, Qt::QueuedConnection);
    }
    void resume() {
        m_wakeQueued = false;
        m_timer.stop();
        if (auto handle = std::exchange(m_waiting, {})) handle.resume();
    }

    QTimer m_timer;
    std::coroutine_handle<> m_waiting;
    bool m_wakeQueued = false;
    bool m_sent = false;
    QString m_refusal;
};

bool headArrived(QNetworkReply *reply) {
    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    if (!status.isValid()) return false;
    const int code = status.toInt();
    return code < 300 || code >= 400;
}

// The failure of a finished reply, in the platform's words (or the redirect refusal's).
[[noreturn]] void throwReplyFailure(QNetworkReply *reply, const ReplyWatch &watch) {
    if (!watch.refusal().isEmpty()) throw OstrelError(watch.refusal());
    if (reply->error() == QNetworkReply::TimeoutError || reply->error() == QNetworkReply::OperationCanceledError)
        throw TimeoutError(reply->errorString());
    throw ConnectionError(reply->errorString());
}

QString sanitizedVersion(const QString &version) {
    QString safe = version;
    for (QChar &c : safe) {
        const char16_t u = c.unicode();
        const bool allowed = (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') ||
                             u == '.' || u == '+' || u == '-' || u == '_';
        if (!allowed) c = QLatin1Char('_');
    }
    return safe;
}

std::optional<QUrl> parseAbsolute(const QString &text) {
    const QUrl uri(text, QUrl::StrictMode);
    if (!uri.isValid() || uri.isRelative()) return std::nullopt;
    return uri;
}

std::optional<QJsonObject> readConfig(const QString &executableFolder) {
    QFile file(joinPath(executableFolder, kConfigFileName));
    if (!file.exists() || !file.open(QIODevice::ReadOnly)) return std::nullopt;
    const QJsonDocument document = QJsonDocument::fromJson(file.read(kManifestSizeLimit));
    if (!document.isObject()) return std::nullopt;
    return document.object();
}

QString fileSha256(const QString &path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) throw OstrelError(file.errorString());
    QCryptographicHash hash(QCryptographicHash::Sha256);
    if (!hash.addData(&file)) throw OstrelError(file.errorString());
    return QString::fromLatin1(hash.result().toHex());
}

} // namespace

std::optional<QUrl> configuredManifestUri(const QString &environmentValue, const QString &executableFolder,
                                          const QString &builtInDefault) {
    const QString fromEnvironment = environmentValue.trimmed();
    if (!fromEnvironment.isEmpty()) return parseAbsolute(fromEnvironment);
    if (const auto config = readConfig(executableFolder)) {
        const QString fromFile = config->value(QStringLiteral("manifest_url")).toString().trimmed();
        if (!fromFile.isEmpty()) return parseAbsolute(fromFile);
    }
    if (builtInDefault.trimmed().isEmpty()) return std::nullopt;
    return parseAbsolute(builtInDefault.trimmed());
}

std::optional<QByteArray> configuredPublicKey(const QString &executableFolder, const QString &environmentValue,
                                              const QString &builtInKey) {
    const auto config = readConfig(executableFolder);
    if (!config || !config->contains(QStringLiteral("public_key"))) {
        // The built-in key belongs to the built-in address: it signs nothing another source serves.
        const bool builtInAddress =
            environmentValue.trimmed().isEmpty() &&
            (!config || config->value(QStringLiteral("manifest_url")).toString().trimmed().isEmpty());
        if (!builtInAddress || builtInKey.trimmed().isEmpty()) return std::nullopt;
        return decodeEd25519PublicKey(builtInKey.trimmed());
    }
    const QJsonValue value = config->value(QStringLiteral("public_key"));
    if (value.isString() && value.toString().trimmed().isEmpty()) return std::nullopt;
    // Anything else that is not a key stays "configured", so that a typo fails closed.
    return value.isString() ? decodeEd25519PublicKey(value.toString()) : QByteArray();
}

UpdateServiceSetup UpdateServiceSetup::fromEnvironment() {
    UpdateServiceSetup setup;
    const QString folder = QCoreApplication::applicationDirPath();
    const QString environmentValue = qEnvironmentVariable("OSTRELDESK_UPDATE_MANIFEST_URL");
    setup.manifestUri = ostrel::configuredManifestUri(environmentValue, folder,
                                                      QStringLiteral(OSTRELDESK_DEFAULT_UPDATE_MANIFEST_URL));
    setup.publicKey =
        configuredPublicKey(folder, environmentValue, QStringLiteral(OSTRELDESK_DEFAULT_UPDATE_PUBLIC_KEY));
    QString base = localAppDataFolder();
    if (base.isEmpty()) base = QDir::tempPath();
    setup.downloadFolder = joinPath(joinPath(base, QStringLiteral("OstrelDesk")), QStringLiteral("updates"));
    return setup;
}

struct UpdateService::Shared {
    std::unique_ptr<QNetworkAccessManager> network = std::make_unique<QNetworkAccessManager>();
    std::vector<QPointer<QNetworkReply>> open;
    bool closed = false;

    // Starts a GET that `close` can abort; the reply is deleted later by the caller's guard.
    QNetworkReply *get(const QUrl &uri, bool acceptJson) {
        if (closed) throw ConnectionError(QStringLiteral("Update client closed"));
        QNetworkRequest request(uri);
        if (acceptJson) request.setRawHeader("accept", "application/json");
        request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::UserVerifiedRedirectPolicy);
        request.setMaximumRedirectsAllowed(kMaximumRedirects);
        request.setTransferTimeout(int(std::chrono::milliseconds(kInactivityLimit).count()));
        // Trust anchors named the way OpenSSL's own tools take them replace the system's list.
        const QString caFile = qEnvironmentVariable("SSL_CERT_FILE");
        if (!caFile.isEmpty()) {
            QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
            tls.setCaCertificates(QSslCertificate::fromPath(caFile, QSsl::Pem));
            request.setSslConfiguration(tls);
        }
        QNetworkReply *reply = network->get(request);
        std::erase_if(open, [](const QPointer<QNetworkReply> &r) { return r.isNull(); });
        open.emplace_back(reply);
        return reply;
    }

    void close() {
        closed = true;
        // An abort resumes the waiting operation at once, which may touch `open`.
        const auto replies = std::exchange(open, {});
        for (const QPointer<QNetworkReply> &reply : replies) {
            if (reply && !reply->isFinished()) reply->abort();
        }
    }
};

namespace {

struct ReplyDeleter {
    void operator()(QNetworkReply *reply) const { reply->deleteLater(); }
};
using ReplyHandle = std::unique_ptr<QNetworkReply, ReplyDeleter>;

// Waits for the response head: at most `openLimit` until the request is on the wire, then at
// most `headLimit` for the status line and headers. Returns the status (0 when the exchange
// failed before one arrived, in which case it throws).
QCoro::Task<int> awaitHead(QNetworkReply *reply, ReplyWatch *watch, std::chrono::milliseconds openLimit,
                           std::chrono::milliseconds headLimit) {
    const QDeadlineTimer openDeadline(openLimit);
    std::optional<QDeadlineTimer> headDeadline;
    while (!reply->isFinished() && !headArrived(reply)) {
        if (watch->sent() && !headDeadline) headDeadline.emplace(headLimit);
        const QDeadlineTimer &deadline = headDeadline ? *headDeadline : openDeadline;
        if (deadline.hasExpired()) {
            reply->abort();
            throw TimeoutError(headDeadline ? QStringLiteral("The update server did not answer in time")
                                            : QStringLiteral("Connecting to the update server timed out"));
        }
        const auto remaining = std::chrono::milliseconds(std::max<qint64>(1, deadline.remainingTime()));
        co_await watch->next(remaining);
    }
    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    if (!status.isValid() || !watch->refusal().isEmpty()) throwReplyFailure(reply, *watch);
    co_return status.toInt();
}

QCoro::Task<std::optional<AppUpdateInfo>> runCheck(std::shared_ptr<UpdateService::Shared> shared,
                                                   std::optional<QUrl> manifestUri,
                                                   std::optional<QByteArray> publicKey, UpdatePackage package) {
    if (!manifestUri) throw OstrelError(QStringLiteral("El servidor de actualizaciones aún no está configurado."));
    requireSecureUri(*manifestUri);
    ReplyHandle reply(shared->get(*manifestUri, true));
    const auto watch = std::make_unique<ReplyWatch>(reply.get());
    const int status = co_await awaitHead(reply.get(), watch.get(), UpdateService::kOpenLimit,
                                          UpdateService::kManifestHeadLimit);
    if (status != 200) {
        reply->abort();
        throw UpdateHttpError(QStringLiteral("El servidor respondió %1.").arg(status), status, *manifestUri);
    }
    const QString tooLarge = QStringLiteral("El manifiesto es demasiado grande.");
    if (reply->header(QNetworkRequest::ContentLengthHeader).toLongLong() > kManifestSizeLimit) {
        reply->abort();
        throw OstrelError(tooLarge);
    }
    QByteArray body;
    for (;;) {
        const bool finished = reply->isFinished();
        body += reply->read(kManifestSizeLimit + 1 - body.size());
        if (body.size() > kManifestSizeLimit) {
            reply->abort();
            throw OstrelError(tooLarge);
        }
        if (finished) break;
        co_await watch->next();
    }
    if (reply->error() != QNetworkReply::NoError) throwReplyFailure(reply.get(), *watch);
    AppUpdateInfo info = readManifest(body, *manifestUri, publicKey, package);
    std::optional<AppUpdateInfo> result;
    if (isNewerVersion(info.version)) {
        if (!info.hasPackage)
            throw OstrelError(QStringLiteral("La versión %1 no incluye un paquete para este sistema; actualiza OstrelDesk "
                                             "desde tu gestor de paquetes.")
                                  .arg(info.version));
        result = std::move(info);
    }
    co_return result;
}

QCoro::Task<QString> runDownload(std::shared_ptr<UpdateService::Shared> shared, QString folder, AppUpdateInfo info,
                                 std::function<void(double)> onProgress) {
    requireSecureUri(info.downloadUri);
    ReplyHandle reply(shared->get(info.downloadUri, false));
    const auto watch = std::make_unique<ReplyWatch>(reply.get());
    const int status = co_await awaitHead(reply.get(), watch.get(), UpdateService::kOpenLimit,
                                          UpdateService::kDownloadHeadLimit);
    if (status != 200) {
        reply->abort();
        throw UpdateHttpError(QStringLiteral("No fue posible descargar la actualización (%1).").arg(status), status,
                              info.downloadUri);
    }
    if (!ensurePrivateFolder(folder)) throw OstrelError(QStringLiteral("Cannot create folder %1").arg(folder));
    const QString version = sanitizedVersion(info.version);
    const QString finalPath = joinPath(folder, info.package == UpdatePackage::debianPackage
                                                   ? QStringLiteral("OstrelDesk-%1.deb").arg(version)
                                                   : QStringLiteral("OstrelDesk-Setup-%1.exe").arg(version));
    const QString partPath = finalPath + QStringLiteral(".part");
    QFile::remove(partPath);
    QFile part(partPath);
    if (!openPrivate(part, QIODevice::WriteOnly | QIODevice::Truncate)) throw OstrelError(part.errorString());

    const qint64 stated = reply->header(QNetworkRequest::ContentLengthHeader).toLongLong();
    qint64 received = 0;
    for (;;) {
        const bool finished = reply->isFinished();
        const QByteArray block = reply->readAll();
        if (!block.isEmpty()) {
            if (part.write(block) != block.size()) {
                reply->abort();
                throw OstrelError(part.errorString());
            }
            received += block.size();
            if (stated > 0 && onProgress) onProgress(double(received) / double(stated));
        }
        if (finished) break;
        co_await watch->next();
    }
    // A transfer that broke off leaves its part file; the next attempt replaces it.
    if (reply->error() != QNetworkReply::NoError) throwReplyFailure(reply.get(), *watch);
    if (!part.flush()) throw OstrelError(part.errorString());
    part.close();

    if (fileSha256(partPath) != info.sha256) {
        QFile::remove(partPath);
        throw OstrelError(QStringLiteral("La actualización descargada no superó la verificación de seguridad."));
    }
    if (QFile::exists(finalPath) && !QFile::remove(finalPath)) {
        QFile::remove(partPath);
        throw OstrelError(QStringLiteral("Cannot replace %1").arg(finalPath));
    }
    if (!QFile::rename(partPath, finalPath)) {
        QFile::remove(partPath);
        throw OstrelError(QStringLiteral("Cannot rename %1").arg(partPath));
    }
    co_return finalPath;
}

} // namespace

UpdateService::UpdateService(UpdateServiceSetup setup)
    : m_setup(std::move(setup)), m_shared(std::make_shared<Shared>()) {
    if (!m_setup.exitProgram) m_setup.exitProgram = [] { QCoreApplication::exit(0); };
}

UpdateService::~UpdateService() { close(); }

QCoro::Task<std::optional<AppUpdateInfo>> UpdateService::check() {
    return runCheck(m_shared, m_setup.manifestUri, m_setup.publicKey, m_setup.package);
}

QCoro::Task<QString> UpdateService::download(AppUpdateInfo info, std::function<void(double)> onProgress) {
    return runDownload(m_shared, m_setup.downloadFolder, std::move(info), std::move(onProgress));
}

QStringList UpdateService::installerArguments() {
    return {QStringLiteral("/VERYSILENT"), QStringLiteral("/SUPPRESSMSGBOXES"), QStringLiteral("/NORESTART"),
            QStringLiteral("/CLOSEAPPLICATIONS"), QStringLiteral("/RESTARTAPPLICATIONS")};
}

QStringList UpdateService::packageInstallerCommand(const QString &file) {
    return {QStringLiteral("pkexec"), QStringLiteral("apt-get"), QStringLiteral("install"), QStringLiteral("--yes"),
            QStringLiteral("--reinstall"), QFileInfo(file).absoluteFilePath()};
}

void UpdateService::install(const QString &file) {
    if (file.endsWith(QLatin1String(".deb"))) {
        // The verified package goes to the system's package manager, which asks for the
        // administrator's approval through the desktop; nothing downloaded is run by us.
        QStringList command = packageInstallerCommand(file);
        const QString program = command.takeFirst();
        if (!QProcess::startDetached(program, command, QFileInfo(file).absolutePath()))
            throw OstrelError(QStringLiteral("No fue posible abrir el instalador de paquetes. Instala la actualización con: "
                                             "sudo apt install %1")
                                  .arg(QFileInfo(file).absoluteFilePath()));
        m_setup.exitProgram();
        return;
    }
    // Downloads are written owner-only and not executable; the installer runs as this user.
    QFile::setPermissions(file, QFile::permissions(file) | QFileDevice::ExeOwner);
    if (!QProcess::startDetached(file, installerArguments(), QFileInfo(file).absolutePath()))
        throw OstrelError(QStringLiteral("No fue posible iniciar el instalador."));
    m_setup.exitProgram();
}

void UpdateService::close() { m_shared->close(); }

} // namespace ostrel

#include "update_service.moc"
