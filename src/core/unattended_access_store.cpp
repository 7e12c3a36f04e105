#include "core/native_desktop_core.h"
#include "core/unattended_access_store.h"

#include "base/errors.h"
#include "core/connection_history_store.h"
#include "core/local_identity.h"
#include "platform/paths.h"
#include "platform/private_files.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSaveFile>
#include <QStringDecoder>

namespace ostrel {

namespace {

const QString kFileName = QStringLiteral("unattended_access.json");
const QString kPasswordsKey = QStringLiteral("protected_passwords");
// The older layout: one password for whichever ID the machine had.
const QString kSinglePasswordKey = QStringLiteral("protected_password");

std::optional<QJsonObject> readObject(const QString &path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return std::nullopt;
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(file.readAll(), &error);
    if (error.error != QJsonParseError::NoError || !document.isObject()) return std::nullopt;
    return document.object();
}

std::optional<QByteArray> decodeBase64(const QString &text) {
    const auto result = QByteArray::fromBase64Encoding(
        text.toLatin1(), QByteArray::Base64Encoding | QByteArray::AbortOnBase64DecodingErrors);
    if (!result || text.isEmpty()) return std::nullopt;
    return *result;
}

} // namespace

UnattendedAccessStore::UnattendedAccessStore(QString directory,
                                             std::shared_ptr<SecretProtector> protector)
    : m_directory(std::move(directory)), m_protector(std::move(protector)) {}

QString UnattendedAccessStore::accessFile() const { return joinPath(m_directory, kFileName); }

bool UnattendedAccessStore::validId(const QString &id) {
    return isDeviceId(id);
}

std::optional<QString> UnattendedAccessStore::loadPassword(const QString &id) {
    if (!m_protector || !validId(id)) return std::nullopt;
    const auto object = readObject(accessFile());
    if (!object) return std::nullopt;

    const QJsonValue passwords = object->value(kPasswordsKey);
    const bool olderLayout = !passwords.isObject();
    const QJsonValue stored =
        olderLayout ? object->value(kSinglePasswordKey) : passwords.toObject().value(id);
    if (!stored.isString()) return std::nullopt;

    const auto protectedForm = decodeBase64(stored.toString());
    if (!protectedForm) return std::nullopt;
    QString password;
    try {
        const QByteArray plain = m_protector->unprotect(*protectedForm);
        auto decoder = QStringDecoder(QStringDecoder::Utf8);
        password = decoder(plain);
        if (decoder.hasError()) return std::nullopt;
        if (olderLayout) writePasswords({{id, stored.toString()}});
    } catch (const OstrelError &) {
        // Another user's file, a damaged value or a failed conversion: unattended access is off.
        return std::nullopt;
    }
    return password;
}

void UnattendedAccessStore::savePassword(const QString &id, const QString &password) {
    if (!validId(id) || password.size() < kMinimumPasswordLength)
        throw ArgumentError(QStringLiteral("Mínimo seis caracteres."));
    if (!m_protector)
        throw OstrelError(NativeDesktopCore::protectionUnavailableText());
    QMap<QString, QString> passwords = readPasswords();
    const QByteArray protectedForm = m_protector->protect(password.toUtf8());
    passwords.insert(id, QString::fromLatin1(protectedForm.toBase64()));
    writePasswords(passwords);
}

void UnattendedAccessStore::clear(const QString &id) {
    if (!validId(id)) return;
    QMap<QString, QString> passwords = readPasswords();
    passwords.remove(id);
    if (!passwords.isEmpty()) {
        writePasswords(passwords);
        return;
    }
    QFile file(accessFile());
    if (file.exists() && !file.remove())
        throw OstrelError(QStringLiteral("Cannot delete %1: %2").arg(file.fileName(), file.errorString()));
}

QMap<QString, QString> UnattendedAccessStore::readPasswords() const {
    QMap<QString, QString> result;
    const auto object = readObject(accessFile());
    if (!object) return result;
    const QJsonValue passwords = object->value(kPasswordsKey);
    if (!passwords.isObject()) return result;
    const QJsonObject members = passwords.toObject();
    for (auto it = members.begin(); it != members.end(); ++it) {
        if (validId(it.key()) && it.value().isString()) result.insert(it.key(), it.value().toString());
    }
    return result;
}

void UnattendedAccessStore::writePasswords(const QMap<QString, QString> &passwords) const {
    if (!ensurePrivateFolder(m_directory))
        throw OstrelError(QStringLiteral("Cannot create %1").arg(m_directory));
    QJsonObject members;
    for (auto it = passwords.begin(); it != passwords.end(); ++it) members.insert(it.key(), it.value());
    QJsonObject root;
    root.insert(QStringLiteral("version"), 2);
    root.insert(kPasswordsKey, members);

    // Written whole through a temporary file, so a failed write never leaves half a file.
    QSaveFile file(accessFile());
    if (!openPrivate(file))
        throw OstrelError(QStringLiteral("Cannot write %1: %2").arg(file.fileName(), file.errorString()));
    file.write(QJsonDocument(root).toJson(QJsonDocument::Compact));
    if (!file.commit())
        throw OstrelError(QStringLiteral("Cannot write %1: %2").arg(file.fileName(), file.errorString()));
}

} // namespace ostrel
