#pragma once
// The small datagrams around the direct media path: registrations sent to the rendezvous
// server, the server's candidate and relay offers, and the encrypted probes between the peers.
// Pure code over bytes.

#include "network/aes_gcm.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QHostAddress>
#include <QString>

#include <optional>
#include <variant>

namespace ostrel {

inline constexpr qsizetype kProbeDatagramSize = 2 + kGcmOverhead + 1;
inline constexpr quint8 kProbeRequest = 250;
inline constexpr quint8 kProbeAnswer = 251;

enum class MediaRegistration { punch, relay };

// "PUNCH|{sessionId}|{role}|{deviceId}|{token}" or the same with "RELAY"; {role} is "HOST" or
// "CONTROLLER". The token is a credential: the datagram must never reach a log.
QByteArray mediaRegistrationDatagram(MediaRegistration kind, const QString &sessionId, const QString &role,
                                     const QString &deviceId, const QString &token);

// "CANDIDATE|{x}|{address}|{port}": where the other peer was seen by the server.
struct CandidateOffer {
    QHostAddress address;
    quint16 port = 0;
};
// A datagram whose first field is "RELAY_READY": from now on the server relays.
struct RelayReadyOffer {};
// A "CANDIDATE" whose address or port does not parse; it is dropped like any other garbage.
struct MalformedOffer {};

using ServerOffer = std::variant<std::monostate, CandidateOffer, RelayReadyOffer, MalformedOffer>;

// Reads a datagram that came from the server's address. std::monostate when its first field is
// neither "CANDIDATE" nor "RELAY_READY" (for example a media datagram the server relays).
ServerOffer parseServerOffer(QByteArrayView datagram);

// Version, kind 1, then the sealed one-byte clear text (nonce ‖ ciphertext ‖ tag): 31 bytes.
QByteArray sealProbe(AesGcm &cipher, QByteArrayView aad, quint8 value);

// The probe's clear text byte, or std::nullopt when the datagram is not a probe of this key and
// session (wrong size or kind, or failed authentication).
std::optional<quint8> openProbe(AesGcm &cipher, QByteArrayView aad, QByteArrayView datagram);

} // namespace ostrel
