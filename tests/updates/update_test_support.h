#pragma once
// Installers, manifests and signing keys for the updater's tests.

#include "updates/app_update_info.h"

#include <QByteArray>
#include <QJsonObject>
#include <QString>
#include <QTemporaryDir>

namespace ostrel::test {

QString sha256Hex(const QByteArray &bytes);
QByteArray manifestJson(const QJsonObject &manifest);

// A shell script standing in for the installer: writes each argument it gets on one line of
// `recordFile`, then the line "done".
QByteArray recordingInstaller(const QString &recordFile);

// An Ed25519 key made by scripts/sign-update-manifest, and manifests signed with it the way a
// release signs them.
class ReleaseKey {
public:
    ReleaseKey();
    // The "public_key" text for update-config.json.
    QString publicKeyBase64() const { return m_public; }
    // `manifest` with its "signature" added by the script.
    QJsonObject sign(const QJsonObject &manifest) const;

private:
    QTemporaryDir m_dir;
    QString m_public;
};

// Reads a whole file; empty when it cannot be read.
QByteArray readAll(const QString &path);

} // namespace ostrel::test
