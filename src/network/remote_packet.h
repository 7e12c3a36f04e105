#pragma once
// The unit of every session exchange: a one-byte type and its payload.

#include <QByteArray>
#include <QtGlobal>

namespace ostrel {

struct RemotePacket {
    quint8 type = 0;
    QByteArray payload;

    friend bool operator==(const RemotePacket &, const RemotePacket &) = default;
};

} // namespace ostrel
