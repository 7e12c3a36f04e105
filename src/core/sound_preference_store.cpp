#include "core/sound_preference_store.h"

#include "core/connection_history_store.h"
#include "core/local_identity.h"
#include "platform/paths.h"
#include "platform/private_files.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSaveFile>
#include <QStringList>

namespace ostrel {

namespace {

// Far above what kMaximumDevices IDs take; a larger file is not ours and is not read.
constexpr qint64 kMaximumFileBytes = 64 * 1024;

QStringList readMuted(const QString &directory) {
    QFile file(SoundPreferenceStore::fileIn(directory));
    if (!file.open(QIODevice::ReadOnly) || file.size() > kMaximumFileBytes) return {};
    const QJsonDocument document = QJsonDocument::fromJson(file.read(kMaximumFileBytes));
    QStringList ids;
    for (const QJsonValue &value : document.object().value(QStringLiteral("muted")).toArray()) {
        const QString id = value.toString();
        if (isDeviceId(id) && !ids.contains(id)) ids.append(id);
    }
    return ids;
}

} // namespace

QString SoundPreferenceStore::fileIn(const QString &directory) { return joinPath(directory, QStringLiteral("sound.json")); }

bool SoundPreferenceStore::isMuted(const QString &id) { return isMuted(id, ConnectionHistoryStore::defaultDirectory()); }

bool SoundPreferenceStore::isMuted(const QString &id, const QString &directory) {
    return isDeviceId(id) && readMuted(directory).contains(id);
}

bool SoundPreferenceStore::setMuted(const QString &id, bool muted) {
    return setMuted(id, muted, ConnectionHistoryStore::defaultDirectory());
}

bool SoundPreferenceStore::setMuted(const QString &id, bool muted, const QString &directory) {
    if (!isDeviceId(id)) return false;
    QStringList ids = readMuted(directory);
    ids.removeAll(id);
    if (muted) ids.append(id);
    while (ids.size() > kMaximumDevices) ids.removeFirst();
    if (!ensurePrivateFolder(directory)) return false;
    QSaveFile file(fileIn(directory));
    if (!openPrivate(file)) return false;
    const QByteArray bytes =
        QJsonDocument(QJsonObject{{QStringLiteral("muted"), QJsonArray::fromStringList(ids)}}).toJson(QJsonDocument::Compact);
    if (file.write(bytes) != bytes.size()) return false;
    return file.commit();
}

} // namespace ostrel
