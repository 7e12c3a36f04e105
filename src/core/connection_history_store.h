#pragma once
// The per-user history of devices this installation connected to as a viewer ("history.json").

#include <QDateTime>
#include <QString>

#include <memory>
#include <optional>
#include <vector>

namespace ostrel {

class NativeDesktopCore;

// Protects secrets for the current user. The protected form is opaque to the stores.
class SecretProtector {
public:
    virtual ~SecretProtector() = default;
    // Both throw the core's error (an OstrelError) when the operation fails.
    virtual QByteArray protect(const QByteArray &plain) = 0;
    virtual QByteArray unprotect(const QByteArray &protectedForm) = 0;
};

// The native core's per-user protection; borrows the binding, which must outlive it.
class NativeSecretProtector : public SecretProtector {
public:
    explicit NativeSecretProtector(NativeDesktopCore &core) : m_core(core) {}
    QByteArray protect(const QByteArray &plain) override;
    QByteArray unprotect(const QByteArray &protectedForm) override;

private:
    NativeDesktopCore &m_core;
};

// What callers see of one remembered device; the protected password never leaves the store.
struct ConnectionHistoryEntry {
    QString id;
    QDateTime lastConnectedAt; // local time
    bool hasSavedPassword = false;
    QString displayName;
    QString group;
    bool isFavorite = false;
    friend bool operator==(const ConnectionHistoryEntry &, const ConnectionHistoryEntry &) = default;
};

// One thread (the event thread of its process). Every change is written through at once, the file
// rewritten whole; a write failure fails the operation (OstrelError with the file-system text),
// though the list in memory already holds the change.
//
// Several processes open stores on the same file without a lock between them: the main window
// keeps one for its whole life, a session window opens one briefly to clear a saved password that
// the remote device refused. `load()` therefore always reads the file again, so that a caller
// that reloads after a session window ended never writes back such a password; the other
// operations read it only when nothing was loaded yet.
class ConnectionHistoryStore {
public:
    static constexpr int kDisplayNameLimit = 60;
    static constexpr int kGroupLimit = 40;

    // `protector` may be null (no native core): saving a password then fails, and no saved
    // password can be read back.
    explicit ConnectionHistoryStore(QString directory = defaultDirectory(),
                                    std::shared_ptr<SecretProtector> protector = nullptr);

    // "OstrelDesk" in the APPDATA stand-in, or in the current directory without one.
    static QString defaultDirectory();
    QString historyFile() const;

    std::vector<ConnectionHistoryEntry> load();
    // Fails with ArgumentError "Debe tener nueve dígitos." for an ID that is not nine digits,
    // and with the platform's "no secure encryption" text (NativeDesktopCore::protectionUnavailableText) when asked to save a password
    // without a protector; the file is unchanged in both cases.
    std::vector<ConnectionHistoryEntry> remember(const QString &id, const QString &password, bool savePassword);
    std::vector<ConnectionHistoryEntry> updateDevice(const QString &displayName, const QString &group,
                                                     const QString &id, bool isFavorite);
    std::vector<ConnectionHistoryEntry> remove(const QString &id);
    // None when nothing is saved, no protector exists or the saved text no longer opens.
    std::optional<QString> passwordFor(const QString &id);
    std::vector<ConnectionHistoryEntry> clearSavedPassword(const QString &id);

    // The record as stored; public so that tests can build and read files from tables.
    struct StoredConnection {
        QString id;
        QDateTime lastConnectedAt; // UTC
        std::optional<QString> protectedPassword;
        QString displayName;
        QString group;
        bool isFavorite = false;
    };

    // ISO-8601 in UTC with milliseconds and "Z"; three more digits when the microseconds are not
    // zero (Qt keeps milliseconds only, so those never appear from this process's own clock).
    static QString formatTimestamp(const QDateTime &utc);

private:
    void ensureLoaded();
    void readFile();
    void sortRecords();
    void writeFile() const;
    std::vector<ConnectionHistoryEntry> entries() const;

    QString m_directory;
    std::shared_ptr<SecretProtector> m_protector;
    std::optional<std::vector<StoredConnection>> m_records;
};

} // namespace ostrel
