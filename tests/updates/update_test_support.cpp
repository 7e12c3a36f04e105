#include "update_test_support.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QProcess>

#include <stdexcept>

namespace ostrel::test {

namespace {

QByteArray runScript(const QStringList &arguments) {
    QProcess process;
    process.start(QStringLiteral(OSTRELDESK_SOURCE_DIR "/scripts/sign-update-manifest"), arguments);
    if (!process.waitForFinished(60000) || process.exitCode() != 0)
        throw std::runtime_error("sign-update-manifest failed: " + process.readAllStandardError().toStdString());
    return process.readAllStandardOutput();
}

} // namespace

QString sha256Hex(const QByteArray &bytes) {
    return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
}

QByteArray manifestJson(const QJsonObject &manifest) { return QJsonDocument(manifest).toJson(QJsonDocument::Compact); }

QByteArray recordingInstaller(const QString &recordFile) {
    return "#!/bin/sh\nfor argument in \"$@\"; do printf '%s\\n' \"$argument\"; done > '" + recordFile.toUtf8() +
           ".tmp'\necho done >> '" + recordFile.toUtf8() + ".tmp'\nmv '" + recordFile.toUtf8() + ".tmp' '" +
           recordFile.toUtf8() + "'\n";
}

ReleaseKey::ReleaseKey() {
    const QString key = QDir(m_dir.path()).filePath(QStringLiteral("release.pem"));
    m_public = QString::fromLatin1(runScript({QStringLiteral("keygen"), key}).trimmed());
}

QJsonObject ReleaseKey::sign(const QJsonObject &manifest) const {
    const QString file = QDir(m_dir.path()).filePath(QStringLiteral("manifest.json"));
    QFile out(file);
    if (!out.open(QIODevice::WriteOnly)) throw std::runtime_error("cannot write manifest");
    out.write(manifestJson(manifest));
    out.close();
    runScript({QStringLiteral("sign"), QDir(m_dir.path()).filePath(QStringLiteral("release.pem")), file});
    return QJsonDocument::fromJson(readAll(file)).object();
}

QByteArray readAll(const QString &path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return {};
    return file.readAll();
}

} // namespace ostrel::test
