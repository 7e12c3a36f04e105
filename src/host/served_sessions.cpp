/*
 * Remembers session IDs in a text file of SHA-256 digests, one per line. contains() rereads the
 * file on each call and takes no lock, while record() reads, checks, appends and rewrites it under
 * one lock, so that a second process sees the first one's entry.
 */
#include "host/served_sessions.h"

#include "platform/paths.h"
#include "platform/private_files.h"

#include <QCryptographicHash>
#include <QFile>
#include <QLockFile>
#include <QSaveFile>

namespace ostrel {

namespace {

QByteArray hashOf(const QString &sessionId) {
    return QCryptographicHash::hash(sessionId.toUtf8(), QCryptographicHash::Sha256).toHex();
}

QByteArrayList readHashes(const QString &path) {
    QFile file(path);
    QByteArrayList hashes;
    if (!file.open(QIODevice::ReadOnly)) return hashes;
    // Bounded by what we ever write; anything far larger is not ours and reads as empty.
    if (file.size() > qint64(ServedSessions::kCapacity + 16) * 65) return hashes;
    for (const QByteArray &line : file.readAll().split('\n')) {
        const QByteArray hash = line.trimmed();
        // A SHA-256 digest is 64 characters in hex, so this drops the empty piece after the final
        // newline and lines of another length.
        if (hash.size() == 64) hashes.append(hash);
    }
    return hashes;
}

} // namespace

ServedSessions::ServedSessions(QString folder) : m_folder(std::move(folder)) {}

bool ServedSessions::contains(const QString &sessionId) const {
    return readHashes(joinPath(m_folder, QString::fromLatin1(kFileName))).contains(hashOf(sessionId));
}

ServedSessions::Record ServedSessions::record(const QString &sessionId) {
    if (!ensurePrivateFolder(m_folder)) return Record::failed;
    const QString path = joinPath(m_folder, QString::fromLatin1(kFileName));
    QLockFile lock(path + QStringLiteral(".lock"));
    lock.setStaleLockTime(10000);
    if (!lock.tryLock(5000)) return Record::failed;

    QByteArrayList hashes = readHashes(path);
    const QByteArray hash = hashOf(sessionId);
    // A duplicate leaves the file untouched; QLockFile unlocks in its destructor on this and the
    // later returns.
    if (hashes.contains(hash)) return Record::alreadyServed;
    hashes.append(hash);
    while (hashes.size() > kCapacity) hashes.removeFirst();

    QSaveFile file(path);
    if (!openPrivate(file)) return Record::failed;
    file.write(hashes.join('\n') + '\n');
    // commit() also fails after an earlier write error, which is why write() goes unchecked; until
    // it succeeds the old file stays in place.
    return file.commit() ? Record::added : Record::failed;
}

} // namespace ostrel
