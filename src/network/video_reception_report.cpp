#include "network/video_reception_report.h"

#include <QtEndian>

#include <limits>

namespace ostrel {

namespace {

template <typename T>
void put(QByteArray &out, T value) {
    char bytes[sizeof(T)];
    qToBigEndian(value, bytes);
    out.append(bytes, sizeof(T));
}

template <typename T>
T take(QByteArrayView payload, qsizetype &offset) {
    const T value = qFromBigEndian<T>(payload.data() + offset);
    offset += qsizetype(sizeof(T));
    return value;
}

} // namespace

double VideoReceptionReport::fragmentLossRatio() const noexcept {
    const double expected = double(fragmentsReceived) + double(fragmentsLost);
    return expected > 0 ? double(fragmentsLost) / expected : 0.0;
}

qint64 VideoReceptionReport::delaySpreadMicros() const noexcept {
    if (delayMaxMicros <= delayMinMicros) return 0;
    // Differences of values from a peer can exceed the signed range; saturate rather than wrap.
    const quint64 spread = quint64(delayMaxMicros) - quint64(delayMinMicros);
    return spread > quint64(std::numeric_limits<qint64>::max()) ? std::numeric_limits<qint64>::max() : qint64(spread);
}

QByteArray encodeVideoReceptionReport(const VideoReceptionReport &report) {
    QByteArray out;
    out.reserve(kVideoReceptionReportSize);
    out.append(char(1));
    for (const quint32 field : {report.periodMicros, report.framesReceived, report.framesLost, report.fragmentsReceived,
                                report.fragmentsLost, report.bytesReceived, report.framesPresented})
        put(out, field);
    put(out, report.delayMinMicros);
    put(out, report.delayMaxMicros);
    return out;
}

RemotePacket videoReceptionReportPacket(const VideoReceptionReport &report) {
    return {kVideoReceptionReportType, encodeVideoReceptionReport(report)};
}

std::optional<VideoReceptionReport> decodeVideoReceptionReport(QByteArrayView payload) {
    if (payload.size() < kVideoReceptionReportSize || payload[0] == 0) return std::nullopt;
    qsizetype offset = 1;
    VideoReceptionReport report;
    for (quint32 *field : {&report.periodMicros, &report.framesReceived, &report.framesLost, &report.fragmentsReceived,
                           &report.fragmentsLost, &report.bytesReceived, &report.framesPresented})
        *field = take<quint32>(payload, offset);
    report.delayMinMicros = take<qint64>(payload, offset);
    report.delayMaxMicros = take<qint64>(payload, offset);
    if (report.delayMinMicros > report.delayMaxMicros) return std::nullopt;
    return report;
}

} // namespace ostrel
