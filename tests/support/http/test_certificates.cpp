/*
 * Drives the openssl command to build a small chain: a self-signed authority, a server key with
 * its signing request, and the server certificate signed by that authority. The last step reads
 * the files the earlier ones left in the temporary folder, so signing has to come last. The
 * accessors only form paths into that folder, which is removed with the object.
 */
#include "support/http/test_certificates.h"

#include <QDir>
#include <QFile>
#include <QProcess>

#include <stdexcept>

namespace ostrel::test {

void runOpenssl(const QString &folder, const QStringList &arguments) {
    QProcess process;
    process.setWorkingDirectory(folder);
    process.start(QStringLiteral("openssl"), arguments);
    // waitForFinished also returns false when openssl could not be started. The exit code means
    // something only after a normal exit, so the exit status is tested before it.
    if (!process.waitForFinished(60000) || process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0)
        throw std::runtime_error("openssl " + arguments.join(QLatin1Char(' ')).toStdString() + " failed: " +
                                 process.readAllStandardError().toStdString());
}

TestCertificates::TestCertificates() {
    const QString dir = m_dir.path();
    // -nodes leaves the private keys unencrypted, so openssl asks for no passphrase and the run
    // cannot stall at a prompt.
    const QStringList ecKey = {QStringLiteral("-newkey"), QStringLiteral("ec"), QStringLiteral("-pkeyopt"),
                               QStringLiteral("ec_paramgen_curve:prime256v1"), QStringLiteral("-nodes")};
    runOpenssl(dir, QStringList{QStringLiteral("req"), QStringLiteral("-x509")} + ecKey +
                        QStringList{QStringLiteral("-keyout"), QStringLiteral("ca.key"), QStringLiteral("-out"),
                                    QStringLiteral("ca.pem"), QStringLiteral("-days"), QStringLiteral("2"),
                                    QStringLiteral("-subj"), QStringLiteral("/CN=Update test CA"),
                                    QStringLiteral("-addext"), QStringLiteral("basicConstraints=critical,CA:TRUE"),
                                    QStringLiteral("-addext"), QStringLiteral("keyUsage=critical,keyCertSign")});
    runOpenssl(dir, QStringList{QStringLiteral("req")} + ecKey +
                        QStringList{QStringLiteral("-keyout"), QStringLiteral("server.key"), QStringLiteral("-out"),
                                    QStringLiteral("server.csr"), QStringLiteral("-subj"), QStringLiteral("/CN=localhost")});
    // Signing a request with x509 does not take over extensions by default, so the names the
    // certificate covers come from this file.
    QFile extensions(QDir(dir).filePath(QStringLiteral("server.ext")));
    if (!extensions.open(QIODevice::WriteOnly)) throw std::runtime_error("cannot write server.ext");
    extensions.write("subjectAltName=DNS:localhost,IP:127.0.0.1\nextendedKeyUsage=serverAuth\n");
    // Closing flushes the buffered text to disk; the next openssl process must find it there.
    extensions.close();
    runOpenssl(dir, {QStringLiteral("x509"), QStringLiteral("-req"), QStringLiteral("-in"), QStringLiteral("server.csr"),
                     QStringLiteral("-CA"), QStringLiteral("ca.pem"), QStringLiteral("-CAkey"), QStringLiteral("ca.key"),
                     QStringLiteral("-CAcreateserial"), QStringLiteral("-days"), QStringLiteral("2"),
                     QStringLiteral("-extfile"), QStringLiteral("server.ext"), QStringLiteral("-out"),
                     QStringLiteral("server.pem")});
}

QString TestCertificates::caFile() const { return QDir(m_dir.path()).filePath(QStringLiteral("ca.pem")); }
QString TestCertificates::serverCertificate() const { return QDir(m_dir.path()).filePath(QStringLiteral("server.pem")); }
QString TestCertificates::serverKey() const { return QDir(m_dir.path()).filePath(QStringLiteral("server.key")); }

} // namespace ostrel::test
