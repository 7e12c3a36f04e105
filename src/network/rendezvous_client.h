#pragma once
// Where the rendezvous server is, and the failure type that carries its user-facing texts.

#include "base/errors.h"

#include <QProcessEnvironment>
#include <QString>

namespace ostrel {

// A rendezvous failure whose text a screen shows unchanged: Spanish, or the server's raw reply.
class RendezvousException : public OstrelError {
public:
    using OstrelError::OstrelError;
};

// The main window's view of the server; built once and handed on to the child processes.
class RendezvousClient {
public:
    static constexpr quint16 kDefaultPort = 21116;

    // From OSTRELDESK_RENDEZVOUS_HOST (any value, even empty, is used when the variable is set)
    // and OSTRELDESK_RENDEZVOUS_PORT (21116 when missing or not a decimal number).
    static RendezvousClient fromEnvironment(
        const QProcessEnvironment &environment = QProcessEnvironment::systemEnvironment());
    RendezvousClient(QString host, quint16 port) : m_host(std::move(host)), m_port(port) {}

    const QString &host() const noexcept { return m_host; }
    quint16 port() const noexcept { return m_port; }
    QString displayAddress() const { return QStringLiteral("%1:%2").arg(m_host).arg(m_port); }

    // The built-in server address, a build setting.
    static QString defaultHost();

private:
    QString m_host;
    quint16 m_port;
};

} // namespace ostrel
