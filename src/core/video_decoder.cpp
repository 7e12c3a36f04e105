#include "core/video_decoder.h"

#include <QSysInfo>

#include <cstring>
#include <vector>

namespace ostrel {

namespace {

// Offsets of every three-byte start code 00 00 01 (a four-byte one is found by its last three).
std::vector<qsizetype> startCodes(QByteArrayView bytes, qsizetype from = 0)
{
    std::vector<qsizetype> offsets;
    const auto *data = reinterpret_cast<const unsigned char *>(bytes.data());
    for (qsizetype i = from; i + 2 < bytes.size(); ++i) {
        if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1) {
            offsets.push_back(i);
            i += 2;
        }
    }
    return offsets;
}

int nalTypeAfter(QByteArrayView bytes, qsizetype startCode)
{
    const qsizetype header = startCode + 3;
    return header < bytes.size() ? (static_cast<unsigned char>(bytes[header]) & 0x1f) : -1;
}

} // namespace

QImage::Format VideoDecoder::pictureFormat() const noexcept
{
    return m_core.canDecodeIntoBgrx() && QSysInfo::ByteOrder == QSysInfo::LittleEndian ? QImage::Format_RGB32
                                                                                         : QImage::Format_RGBX8888;
}

std::optional<QSize> VideoDecoder::decodeInto(const QByteArray &accessUnit, QImage &target)
{
    if (target.isNull())
        return std::nullopt;
    if (target.format() != QImage::Format_RGBX8888) {
        if (target.format() != pictureFormat())
            return std::nullopt;
        return m_core.videoDecoderDecodeInto(m_handle, accessUnit, target.bits(), target.bytesPerLine(),
                                             target.width(), target.height(), NativeDesktopCore::PixelOrder::bgrx);
    }
    if (m_core.canDecodeInto())
        return m_core.videoDecoderDecodeInto(m_handle, accessUnit, target.bits(), target.bytesPerLine(),
                                             target.width(), target.height());
    std::optional<CapturedFrame> frame = m_core.videoDecoderDecode(m_handle, accessUnit);
    if (!frame)
        return std::nullopt;
    const QImage source(reinterpret_cast<const uchar *>(frame->rgba.constData()), frame->width, frame->height,
                        qsizetype(frame->width) * 4, QImage::Format_RGBX8888);
    const QImage scaled = source.size() == target.size()
                              ? source
                              : source.scaled(target.size(), Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    for (int y = 0; y < target.height(); ++y)
        std::memcpy(target.scanLine(y), scaled.constScanLine(y), std::size_t(target.width()) * 4);
    return QSize(frame->width, frame->height);
}

std::unique_ptr<VideoDecoder> VideoDecoder::createWithHeader(NativeDesktopCore &core, const QByteArray &header,
                                                             int width, int height)
{
    if (header.isEmpty() || width < 1 || height < 1)
        return nullptr;
    const std::int64_t handle =
        core.videoDecoderCreateWithHeader(header, std::uint32_t(width), std::uint32_t(height), kFrameRate);
    if (handle == 0)
        return nullptr;
    return std::unique_ptr<VideoDecoder>(new VideoDecoder(core, handle));
}

VideoDecoder::~VideoDecoder()
{
    m_core.videoDecoderDestroy(m_handle);
}

std::optional<CapturedFrame> VideoDecoder::decode(const QByteArray &accessUnit)
{
    std::optional<CapturedFrame> frame = m_core.videoDecoderDecode(m_handle, accessUnit);
    if (!frame || frame->rgba.isEmpty() || frame->width < 1 || frame->height < 1)
        return std::nullopt;
    return frame;
}

QByteArray extractSequenceHeader(QByteArrayView accessUnit)
{
    const std::vector<qsizetype> codes = startCodes(accessUnit);
    QByteArray header;
    for (std::size_t i = 0; i < codes.size(); ++i) {
        const int type = nalTypeAfter(accessUnit, codes[i]);
        if (type == 7 || type == 8) {
            const qsizetype end = i + 1 < codes.size() ? codes[i + 1] : accessUnit.size();
            header.append(accessUnit.sliced(codes[i], end - codes[i]));
        } else if (!header.isEmpty()) {
            break;
        }
    }
    return header;
}

bool isKeyframeVideoPayload(QByteArrayView payload)
{
    constexpr qsizetype kHeader = 16;
    if (payload.size() <= kHeader)
        return false;
    const QByteArrayView unit = payload.sliced(kHeader);
    for (const qsizetype code : startCodes(unit)) {
        if (nalTypeAfter(unit, code) == 5)
            return true;
    }
    return false;
}

} // namespace ostrel
