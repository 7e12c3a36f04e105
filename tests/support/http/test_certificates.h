#pragma once
// A certificate authority that exists only for one test run, and a server certificate it signed
// for "localhost" and 127.0.0.1. Made with the openssl command into a temporary folder.

#include <QString>
#include <QTemporaryDir>

namespace ostrel::test {

class TestCertificates {
public:
    // Throws std::runtime_error when the openssl command fails.
    TestCertificates();
    QString caFile() const;          // PEM certificate of the authority
    QString serverCertificate() const;
    QString serverKey() const;
    QString folder() const { return m_dir.path(); }

private:
    QTemporaryDir m_dir;
};

// Runs the openssl command with `arguments` in `folder`; throws with its error output on failure.
void runOpenssl(const QString &folder, const QStringList &arguments);

} // namespace ostrel::test
