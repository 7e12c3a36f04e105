/*
 * Resolves the rendezvous address from two environment variables, each with its own fallback: an
 * unset host gives the build's default, an unusable port gives kDefaultPort.
 */
#include "network/rendezvous_client.h"

#ifndef OSTRELDESK_DEFAULT_RENDEZVOUS_HOST
#error "OSTRELDESK_DEFAULT_RENDEZVOUS_HOST must be set by the build"
#endif

namespace ostrel {

QString RendezvousClient::defaultHost() {
    return QStringLiteral(OSTRELDESK_DEFAULT_RENDEZVOUS_HOST);
}

RendezvousClient RendezvousClient::fromEnvironment(const QProcessEnvironment &environment) {
    const QString host = environment.contains(QStringLiteral("OSTRELDESK_RENDEZVOUS_HOST"))
                             ? environment.value(QStringLiteral("OSTRELDESK_RENDEZVOUS_HOST"))
                             : defaultHost();
    bool ok = false;
    const uint parsed = environment.value(QStringLiteral("OSTRELDESK_RENDEZVOUS_PORT")).toUInt(&ok, 10);
    // An unset port reads as an empty string and leaves `ok` false; 70000 parses but would be
    // truncated by the cast, so both become 21116.
    const quint16 port = ok && parsed <= 65535 ? static_cast<quint16>(parsed) : kDefaultPort;
    return RendezvousClient(host, port);
}

} // namespace ostrel
