/*
 * Finds the per-user folders and the user's name by reading environment variables again on each
 * call. An empty variable counts as unset, and an empty result means that nothing was found.
 * storeFolder() is the one that replaces it, with the current directory.
 */
#include "platform/paths.h"

#include <QDir>

namespace ostrel {

namespace {

QString environmentFolder(const char *name) { return qEnvironmentVariable(name); }

// First non-empty variable, else `fallbackInHome` inside the user's home folder.
QString firstFolder(const char *primary, const char *secondary, const char *fallbackInHome) {
    if (QString value = environmentFolder(primary); !value.isEmpty()) return value;
    if (QString value = environmentFolder(secondary); !value.isEmpty()) return value;
    const QString home = environmentFolder("HOME");
    if (home.isEmpty()) return {};
    // With HOME=/home/u and both variables empty, ".config" gives /home/u/.config.
    return joinPath(home, QString::fromLatin1(fallbackInHome));
}

} // namespace

QString appDataFolder() { return firstFolder("APPDATA", "XDG_CONFIG_HOME", ".config"); }

QString localAppDataFolder() { return firstFolder("LOCALAPPDATA", "XDG_CACHE_HOME", ".cache"); }

QString userProfileFolder() {
    if (QString value = environmentFolder("USERPROFILE"); !value.isEmpty()) return value;
    return environmentFolder("HOME");
}

QString userName() {
    if (QString value = qEnvironmentVariable("USERNAME"); !value.isEmpty()) return value;
    return qEnvironmentVariable("USER");
}

QString storeFolder() {
    QString base = appDataFolder();
    // The store then depends on the working directory at the time of the call.
    if (base.isEmpty()) base = QDir::currentPath();
    return joinPath(base, QStringLiteral("OstrelDesk"));
}

QString joinPath(const QString &folder, const QString &name) {
    if (folder.isEmpty()) return name;
    // filePath() returns an absolute `name` unchanged, without `folder`.
    return QDir::toNativeSeparators(QDir(folder).filePath(name));
}

} // namespace ostrel
