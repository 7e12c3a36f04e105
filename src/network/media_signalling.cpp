/*
 * Turns registrations and probes into bytes and reads offers and probes back, keeping no state
 * between calls. Server text is split at '|' and sorted by its first field into one alternative of
 * a variant, so a caller can tell foreign bytes (std::monostate) from a damaged offer. Probes are
 * binary: two header bytes in clear, then one byte sealed by the caller's cipher, which openProbe
 * recovers given the same aad.
 */
#include "network/media_signalling.h"

#include "network/media_fragments.h"

#include <QList>

namespace ostrel {

QByteArray mediaRegistrationDatagram(MediaRegistration kind, const QString &sessionId, const QString &role,
                                     const QString &deviceId, const QString &token) {
    QByteArray datagram = kind == MediaRegistration::punch ? QByteArrayLiteral("PUNCH") : QByteArrayLiteral("RELAY");
    for (const QString *field : {&sessionId, &role, &deviceId, &token}) {
        datagram += '|';
        datagram += field->toUtf8();
    }
    return datagram;
}

namespace {

std::optional<quint16> parsePort(QByteArrayView text) {
    // Decimal digits only: no sign, no blanks, no leading "0x".
    if (text.isEmpty() || text.size() > 5) return std::nullopt;
    // Five digits reach at most 99999, so the int cannot overflow; "65536" is refused by the range
    // check below, while "00080" passes as 80.
    int value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + (c - '0');
    }
    if (value < 1 || value > 65535) return std::nullopt;
    return quint16(value);
}

} // namespace

ServerOffer parseServerOffer(QByteArrayView datagram) {
    const qsizetype bar = datagram.indexOf('|');
    // Without a bar the whole datagram is the first field, so a bare "RELAY_READY" matches too.
    const QByteArrayView first = bar < 0 ? datagram : datagram.first(bar);
    if (first == "RELAY_READY") return RelayReadyOffer{};
    if (first != "CANDIDATE") return std::monostate{};

    const QList<QByteArrayView> fields = [&] {
        QList<QByteArrayView> out;
        qsizetype from = 0;
        while (true) {
            const qsizetype next = datagram.indexOf('|', from);
            out.append(datagram.sliced(from, (next < 0 ? datagram.size() : next) - from));
            if (next < 0) return out;
            from = next + 1;
        }
    }();
    if (fields.size() < 4) return MalformedOffer{};
    CandidateOffer offer;
    // An address literal only: a host name here would make the link resolve names it was sent.
    if (!offer.address.setAddress(QString::fromUtf8(fields[2]))) return MalformedOffer{};
    const std::optional<quint16> port = parsePort(fields[3]);
    if (!port) return MalformedOffer{};
    offer.port = *port;
    return offer;
}

QByteArray sealProbe(AesGcm &cipher, QByteArrayView aad, quint8 value) {
    const char header[2] = {char(kMediaDatagramVersion), char(kMediaKindProbe)};
    const char clear = char(value);
    QByteArray datagram(header, 2);
    datagram += cipher.seal(aad, {QByteArrayView(&clear, 1)});
    return datagram;
}

std::optional<quint8> openProbe(AesGcm &cipher, QByteArrayView aad, QByteArrayView datagram) {
    // The size test must stay first: it keeps the two index reads in bounds for an empty datagram,
    // and it guarantees that exactly one clear byte fits the buffer below.
    if (datagram.size() != kProbeDatagramSize || quint8(datagram[0]) != kMediaDatagramVersion ||
        quint8(datagram[1]) != kMediaKindProbe)
        return std::nullopt;
    char clear = 0;
    const bool authentic = cipher.open(aad, datagram.sliced(2), {std::span<char>(&clear, 1)});
    if (!authentic) return std::nullopt;
    return quint8(clear);
}

} // namespace ostrel
