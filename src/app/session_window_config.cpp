#include "app/session_window_config.h"

#include "app/process_role.h"
#include "base/errors.h"

namespace ostrel {

namespace {

QString requireOption(const QStringList &arguments, const QString &name) {
    auto value = findOption(arguments, name);
    if (!value) throw OstrelError(QStringLiteral("Falta el parámetro %1.").arg(name));
    return *value;
}

} // namespace

SessionWindowConfig SessionWindowConfig::fromArguments(const QStringList &arguments,
                                                       QString password) {
    SessionWindowConfig config;
    config.m_targetId = requireOption(arguments, QStringLiteral("target"));
    config.m_controllerId = requireOption(arguments, QStringLiteral("controller"));
    config.m_serverHost = requireOption(arguments, QStringLiteral("host"));
    const QString portText = requireOption(arguments, QStringLiteral("port"));
    config.m_usingSavedPassword = arguments.contains(QStringLiteral("--saved-password=true"));

    const auto port = parsePort(portText);
    if (config.m_targetId.size() != 9 || config.m_controllerId.size() != 9 || !port) {
        throw OstrelError(QStringLiteral("Configuración de sesión inválida."));
    }
    if (password.size() < 6) throw OstrelError(QStringLiteral("La contraseña remota no es válida."));
    config.m_serverPort = *port;
    config.m_password = std::move(password);
    return config;
}

} // namespace ostrel
