#pragma once
// What the viewer's direct media path received over a short period, reported to the host a few
// times a second once smooth video is agreed (SessionCapability::smoothVideo). The host's rate
// controller reads loss and queueing delay from it; the direct link sizes its block-code parity
// from the fragment counts (block_parity_sizer.h).
//
// Packet type 15, viewer to host, on the media lane (the relay's main channel, so a report is
// never lost to the same link it describes). A host that did not offer smooth video never gets
// one; a plain host would ignore the unknown type anyway.
//
// Payload, big-endian, 45 bytes:
//   version (1 byte, 1)
//   periodMicros       u32  length of the period the report covers
//   framesReceived     u32  whole frames handed to the decoder
//   framesLost         u32  frames dropped in assembly, skipped over or undecryptable
//   fragmentsReceived  u32  fragments (data and parity) that arrived, duplicates excluded
//   fragmentsLost      u32  fragments missing from frames that completed or were given up
//   bytesReceived      u32  datagram payload bytes that arrived
//   framesPresented    u32  pictures the window showed
//   delayMinMicros     i64  smallest (arrival − capture time) of a frame in the period
//   delayMaxMicros     i64  largest (arrival − capture time) of a frame in the period
// The delays mix the two machines' clocks, so only their differences mean something: the spread
// (max − min) within a report, and the change of the minimum from one report to the next (a
// growing minimum is a queue building on the path). Both are 0 when no frame arrived.
// Later versions may append fields; a reader takes the fields it knows and ignores the rest.

#include "network/remote_packet.h"

#include <QByteArrayView>
#include <QtGlobal>

#include <optional>

namespace ostrel {

inline constexpr quint8 kVideoReceptionReportType = 15;
inline constexpr qsizetype kVideoReceptionReportSize = 45;

struct VideoReceptionReport {
    quint32 periodMicros = 0;
    quint32 framesReceived = 0;
    quint32 framesLost = 0;
    quint32 fragmentsReceived = 0;
    quint32 fragmentsLost = 0;
    quint32 bytesReceived = 0;
    quint32 framesPresented = 0;
    qint64 delayMinMicros = 0;
    qint64 delayMaxMicros = 0;

    // Lost over expected fragments, 0 to 1; 0 when nothing was expected.
    double fragmentLossRatio() const noexcept;
    // Arrival-time spread of the period, microseconds (never negative).
    qint64 delaySpreadMicros() const noexcept;
    friend bool operator==(const VideoReceptionReport &, const VideoReceptionReport &) = default;
};

QByteArray encodeVideoReceptionReport(const VideoReceptionReport &report);
RemotePacket videoReceptionReportPacket(const VideoReceptionReport &report);
// std::nullopt for a payload shorter than version 1's or whose version byte is 0; a minimum delay
// above the maximum is refused too (no sender produces it).
std::optional<VideoReceptionReport> decodeVideoReceptionReport(QByteArrayView payload);

} // namespace ostrel
