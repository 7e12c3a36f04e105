#include "app/host_session_config.h"

#include "app/process_role.h"
#include "base/base64url.h"
#include "base/errors.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QStringDecoder>

namespace ostrel {

namespace {

const QString kPasswordsPrefix = QStringLiteral("OSTRELDESK_PASSWORDS|");
const QString kSecretPrefix = QStringLiteral("OSTRELDESK_SESSION_SECRET|");
const QString kSecretOption = QStringLiteral("session-secret");
// A name that "--session-secret=" never matches, so an older host-session binary given it
// reports the secret missing instead of using a wrong one.
const QString kSecretSourceOption = QStringLiteral("session-secret-from");
const QString kStandardInputSource = QStringLiteral("stdin");

QString requireOption(const QStringList &arguments, const QString &name) {
    auto value = findOption(arguments, name);
    if (!value) throw OstrelError(QStringLiteral("Missing %1").arg(name));
    return *value;
}

// Parses any JSON value, not only the objects and arrays QJsonDocument takes at the top level, so
// that a valid JSON text of the wrong kind ("x", 5) is told apart from one that is not JSON.
std::optional<QJsonValue> parseJsonValue(const QByteArray &text) {
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson('[' + text + ']', &error);
    if (error.error != QJsonParseError::NoError || !document.isArray()) return std::nullopt;
    const QJsonArray wrapper = document.array();
    if (wrapper.size() != 1) return std::nullopt; // "" or "1,2" is not one JSON value
    return wrapper.first();
}

} // namespace

QStringList decodeHostPasswordLine(const QString &line) {
    if (!line.startsWith(kPasswordsPrefix)) return {line};

    const auto bytes = decodeBase64Url(line.mid(kPasswordsPrefix.size()).toLatin1());
    // toLatin1 maps anything outside Latin-1 to '?', which base64url refuses anyway.
    if (!bytes) throw OstrelError(QStringLiteral("Host credentials are not base64url"));

    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless |
                                                     QStringDecoder::Flag::ConvertInitialBom);
    const QString json = decoder.decode(*bytes);
    if (decoder.hasError()) throw OstrelError(QStringLiteral("Host credentials are not UTF-8"));

    const auto value = parseJsonValue(json.toUtf8());
    if (!value) throw OstrelError(QStringLiteral("Host credentials are not JSON"));
    if (!value->isArray()) throw OstrelError(QStringLiteral("Invalid host credentials"));

    QStringList passwords;
    for (const QJsonValue &entry : value->toArray()) {
        if (entry.isString() && !entry.toString().isEmpty()) passwords.append(entry.toString());
    }
    if (passwords.isEmpty()) throw OstrelError(QStringLiteral("Missing host password"));
    return passwords;
}

bool secretOnStandardInput(const QStringList &arguments) {
    const auto source = findOption(arguments, kSecretSourceOption);
    if (!source) return false;
    if (findOption(arguments, kSecretOption))
        throw OstrelError(QStringLiteral("Conflicting session-secret options"));
    if (*source != kStandardInputSource)
        throw OstrelError(QStringLiteral("Unsupported session-secret-from"));
    return true;
}

QString decodeSessionSecretLine(const QString &line) {
    const OstrelError invalid(QStringLiteral("Invalid session secret line"));
    if (!line.startsWith(kSecretPrefix)) throw invalid;
    const auto bytes = decodeBase64Url(line.mid(kSecretPrefix.size()).toLatin1());
    if (!bytes) throw invalid;
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    QString secret = decoder.decode(*bytes);
    if (decoder.hasError()) throw invalid;
    return secret;
}

HostSessionConfig HostSessionConfig::fromArguments(const QStringList &arguments,
                                                   QStringList passwords,
                                                   std::optional<QString> secretFromInput) {
    HostSessionConfig config;
    config.m_sessionId = requireOption(arguments, QStringLiteral("session"));
    if (secretOnStandardInput(arguments)) {
        if (!secretFromInput) throw OstrelError(QStringLiteral("Missing %1").arg(kSecretOption));
        config.m_sessionSecret = *secretFromInput;
    } else {
        config.m_sessionSecret = requireOption(arguments, kSecretOption);
    }
    config.m_hostId = requireOption(arguments, QStringLiteral("host-id"));
    config.m_serverHost = requireOption(arguments, QStringLiteral("server-host"));
    const QString portText = requireOption(arguments, QStringLiteral("server-port"));
    config.m_passwords = std::move(passwords);

    const auto port = parsePort(portText);
    const bool hasPassword = std::any_of(config.m_passwords.cbegin(), config.m_passwords.cend(),
                                         [](const QString &p) { return !p.isEmpty(); });
    if (config.m_sessionId.isEmpty() || config.m_sessionSecret.isEmpty() ||
        config.m_hostId.size() != 9 || !port || !hasPassword) {
        throw OstrelError(QStringLiteral("Invalid host session configuration"));
    }
    config.m_serverPort = *port;
    return config;
}

} // namespace ostrel
