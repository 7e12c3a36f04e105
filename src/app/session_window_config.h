#pragma once
// Start-up parameters of a session-window process: command-line options plus the remote
// password that arrives on standard input.

#include <QString>
#include <QStringList>

namespace ostrel {

// Immutable. Failures of fromArguments are OstrelErrors whose Spanish text the failure screen
// shows as it is.
class SessionWindowConfig {
public:
    // Looks up "target", "controller", "host" and "port" in this order ("Falta el parámetro
    // {name}." for the first one absent), then validates: both IDs of exactly nine characters
    // (length only) and a port ("Configuración de sesión inválida."), then a password of at
    // least six characters ("La contraseña remota no es válida."). Only the exact argument
    // "--saved-password=true" marks the password as one from the connection history.
    static SessionWindowConfig fromArguments(const QStringList &arguments, QString password);

    const QString &targetId() const noexcept { return m_targetId; }
    const QString &controllerId() const noexcept { return m_controllerId; }
    const QString &serverHost() const noexcept { return m_serverHost; }
    quint16 serverPort() const noexcept { return m_serverPort; }
    const QString &password() const noexcept { return m_password; }
    bool usingSavedPassword() const noexcept { return m_usingSavedPassword; }

private:
    SessionWindowConfig() = default;

    QString m_targetId;
    QString m_controllerId;
    QString m_serverHost;
    quint16 m_serverPort = 0;
    QString m_password;
    bool m_usingSavedPassword = false;
};

} // namespace ostrel
