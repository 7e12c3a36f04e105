#pragma once
// The session IDs this installation has already served as a host, so that a session recorded
// on the way cannot be played again against an unattended host. Kept in the store folder as
// hashes (the IDs themselves never reach the disk), newest last, at most kCapacity of them.

#include <QString>

namespace ostrel {

// Event thread only; several host-session processes may use the same file at once (each
// change is made under a lock file and written whole).
class ServedSessions {
public:
    static constexpr int kCapacity = 4096;
    static constexpr const char *kFileName = "served_sessions";

    // `folder` is the store folder (created on the first record).
    explicit ServedSessions(QString folder);

    enum class Record { added, alreadyServed, failed };

    // Whether `sessionId` was recorded before. An unreadable file reads as empty.
    bool contains(const QString &sessionId) const;
    // Records `sessionId`, unless it is there already; the oldest entries go past kCapacity.
    // `failed` when the folder or the file cannot be written (the session may go on).
    Record record(const QString &sessionId);

private:
    QString m_folder;
};

} // namespace ostrel
