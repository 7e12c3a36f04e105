#pragma once
// Permanent passwords for unattended access, per own device ID ("unattended_access.json").

#include <QMap>
#include <QString>

#include <memory>
#include <optional>

namespace ostrel {

class SecretProtector;

// Event thread of the main window only. Keeps nothing in memory: every operation reads or writes
// the file. Passwords are stored only in the protector's form, Base64-encoded, and never logged.
class UnattendedAccessStore {
public:
    static constexpr int kMinimumPasswordLength = 6;

    // `protector` may be null (no native core): nothing loads and saving fails.
    UnattendedAccessStore(QString directory, std::shared_ptr<SecretProtector> protector);

    QString accessFile() const;
    bool hasProtector() const noexcept { return m_protector != nullptr; }

    // The permanent password of `id`, or none on any failure. A file of the older single-password
    // layout is converted to the per-ID layout for `id`.
    std::optional<QString> loadPassword(const QString &id);
    // Throws ArgumentError "Mínimo seis caracteres." (bad ID or short password), OstrelError
    // the platform's "no secure encryption" text (NativeDesktopCore::protectionUnavailableText) without a protector, the protector's
    // error, or the file-system error of the write.
    void savePassword(const QString &id, const QString &password);
    // Removes `id`'s password; deletes the file when no other ID is left. Nothing for a bad ID.
    void clear(const QString &id);

    static bool validId(const QString &id);

private:
    QMap<QString, QString> readPasswords() const;
    void writePasswords(const QMap<QString, QString> &passwords) const;

    QString m_directory;
    std::shared_ptr<SecretProtector> m_protector;
};

} // namespace ostrel
