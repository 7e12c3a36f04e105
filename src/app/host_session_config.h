#pragma once
// Start-up parameters of a host-session process: command-line options plus the passwords that
// arrive on standard input.

#include <QString>
#include <QStringList>

#include <optional>

namespace ostrel {

// Immutable. Failures of fromArguments and decodeHostPasswordLine are OstrelErrors with short
// English texts; they never reach a user, they only make the process exit with code 2.
class HostSessionConfig {
public:
    // Looks up "session", the session secret, "host-id", "server-host" and "server-port" in this
    // order ("Missing {name}" for the first one absent), then validates the whole
    // ("Invalid host session configuration"): non-empty session and secret, a host ID of exactly
    // nine characters (length only), a port, at least one non-empty password.
    //
    // The secret is `secretFromInput` when the arguments say it comes from standard input (see
    // secretOnStandardInput; "Missing session-secret" when it did not come), else the option
    // "session-secret".
    static HostSessionConfig fromArguments(const QStringList &arguments, QStringList passwords,
                                           std::optional<QString> secretFromInput = std::nullopt);

    const QString &sessionId() const noexcept { return m_sessionId; }
    const QString &sessionSecret() const noexcept { return m_sessionSecret; }
    const QString &hostId() const noexcept { return m_hostId; }
    const QString &serverHost() const noexcept { return m_serverHost; }
    quint16 serverPort() const noexcept { return m_serverPort; }
    // The passwords a viewer may present, in the order the main window gave them.
    const QStringList &passwords() const noexcept { return m_passwords; }

private:
    HostSessionConfig() = default;

    QString m_sessionId;
    QString m_sessionSecret;
    QString m_hostId;
    QString m_serverHost;
    quint16 m_serverPort = 0;
    QStringList m_passwords;
};

// The passwords in the first standard-input line. "OSTRELDESK_PASSWORDS|" followed by base64url
// (padding optional) of a UTF-8 JSON array yields the array's non-empty texts in order; any other
// line is itself the only password, even when empty. Fails when the payload is not base64url,
// UTF-8 or JSON, with "Invalid host credentials" when the JSON is not an array, and with
// "Missing host password" when the array holds no non-empty text.
QStringList decodeHostPasswordLine(const QString &line);

// Whether the session secret comes as a second standard-input line ("--session-secret-from=stdin",
// what the main window passes) rather than as "--session-secret={secret}" (kept for older
// callers). Fails with "Conflicting session-secret options" when both are given, and with
// "Unsupported session-secret-from" for any other source.
bool secretOnStandardInput(const QStringList &arguments);

// The secret in the line "OSTRELDESK_SESSION_SECRET|" followed by base64url (padding optional)
// of UTF-8. Fails with "Invalid session secret line" for any other line; the failure never
// carries the line.
QString decodeSessionSecretLine(const QString &line);

} // namespace ostrel
