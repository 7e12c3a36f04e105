#include "network/media_fragments.h"

#include <QtEndian>

#include <algorithm>
#include <cstring>

namespace ostrel {

namespace {

// dst[i] ^= src[i]; written over 64-bit words so that the compiler vectorises it.
void xorInto(char *dst, const char *src, qsizetype n) noexcept {
    qsizetype i = 0;
    for (; i + 8 <= n; i += 8) {
        quint64 a;
        quint64 b;
        std::memcpy(&a, dst + i, 8);
        std::memcpy(&b, src + i, 8);
        a ^= b;
        std::memcpy(dst + i, &a, 8);
    }
    for (; i < n; ++i) dst[i] = char(dst[i] ^ src[i]);
}

void writeHeader(char *out, const FragmentHeader &header) noexcept {
    out[0] = char(kMediaDatagramVersion);
    out[1] = char(kMediaKindFragment);
    qToBigEndian<quint32>(header.frameNumber, out + 2);
    qToBigEndian<quint16>(header.partIndex, out + 6);
    qToBigEndian<quint16>(header.partCount, out + 8);
    qToBigEndian<quint32>(header.totalLength, out + 10);
}

// Above this a slot's buffer is given back once frames have become much smaller again, so one
// large keyframe does not pin megabytes in every slot for the rest of the session.
constexpr qsizetype kKeptBufferFloor = 256 * 1024;

} // namespace

int fragmentPartCount(qsizetype encryptedLength) noexcept {
    if (encryptedLength < kMinEncryptedFrame || encryptedLength > kMaxEncryptedFrame) return 0;
    return int((encryptedLength + kFragmentPartSize - 1) / kFragmentPartSize);
}

qsizetype fragmentPartLength(quint32 totalLength, int index) noexcept {
    const qsizetype start = qsizetype(index) * kFragmentPartSize;
    return std::clamp<qsizetype>(qsizetype(totalLength) - start, 0, kFragmentPartSize);
}

std::optional<FragmentView> parseFragment(QByteArrayView datagram) noexcept {
    if (datagram.size() <= kFragmentHeaderSize) return std::nullopt;
    const char *p = datagram.data();
    if (quint8(p[0]) != kMediaDatagramVersion || quint8(p[1]) != kMediaKindFragment) return std::nullopt;
    FragmentView view;
    FragmentHeader &h = view.header;
    h.frameNumber = qFromBigEndian<quint32>(p + 2);
    h.partIndex = qFromBigEndian<quint16>(p + 6);
    h.partCount = qFromBigEndian<quint16>(p + 8);
    h.totalLength = qFromBigEndian<quint32>(p + 10);
    if (h.partCount == 0 || h.partCount > kMaxFragmentParts || h.partIndex > h.partCount) return std::nullopt;
    if (h.totalLength < kMinEncryptedFrame || h.totalLength > kMaxEncryptedFrame) return std::nullopt;
    // The sender always cuts at 1,400 bytes; anything else could not be placed in the frame.
    if (fragmentPartCount(h.totalLength) != h.partCount) return std::nullopt;
    view.data = datagram.sliced(kFragmentHeaderSize);
    const qsizetype expected =
        h.isParity() ? kFragmentPartSize : fragmentPartLength(h.totalLength, h.partIndex);
    if (view.data.size() != expected) return std::nullopt;
    return view;
}

qsizetype writeDataFragment(std::span<char> out, quint32 frameNumber, QByteArrayView frame, int index) noexcept {
    const int count = fragmentPartCount(frame.size());
    const qsizetype length = fragmentPartLength(quint32(frame.size()), index);
    writeHeader(out.data(), {frameNumber, quint16(index), quint16(count), quint32(frame.size())});
    std::memcpy(out.data() + kFragmentHeaderSize, frame.data() + qsizetype(index) * kFragmentPartSize, size_t(length));
    return kFragmentHeaderSize + length;
}

qsizetype writeParityFragment(std::span<char> out, quint32 frameNumber, QByteArrayView frame) noexcept {
    const int count = fragmentPartCount(frame.size());
    writeHeader(out.data(), {frameNumber, quint16(count), quint16(count), quint32(frame.size())});
    char *parity = out.data() + kFragmentHeaderSize;
    std::memset(parity, 0, size_t(kFragmentPartSize));
    for (int i = 0; i < count; ++i)
        xorInto(parity, frame.data() + qsizetype(i) * kFragmentPartSize, fragmentPartLength(quint32(frame.size()), i));
    return kMaxFragmentDatagram;
}

FrameAssembler::FrameAssembler() = default;

FrameAssembler::Slot *FrameAssembler::find(quint32 number) noexcept {
    for (Slot &slot : m_slots)
        if (slot.active && slot.number == number) return &slot;
    return nullptr;
}

FrameAssembler::Slot *FrameAssembler::oldest() noexcept {
    Slot *found = nullptr;
    for (Slot &slot : m_slots)
        if (slot.active && (!found || slot.number < found->number)) found = &slot;
    return found;
}

int FrameAssembler::activeCount() const noexcept {
    return int(std::count_if(m_slots.begin(), m_slots.end(), [](const Slot &s) { return s.active; }));
}

void FrameAssembler::start(Slot &slot, const FragmentHeader &header, Clock::time_point now) {
    const qsizetype total = header.totalLength;
    if (slot.capacity < total || slot.capacity > 4 * std::max(total, kKeptBufferFloor)) {
        slot.data.reset();
        slot.data = std::make_unique_for_overwrite<char[]>(size_t(total));
        slot.capacity = total;
    }
    slot.active = true;
    slot.number = header.frameNumber;
    slot.partCount = header.partCount;
    slot.totalLength = header.totalLength;
    slot.receivedParts = 0;
    slot.receivedBytes = 0;
    slot.hasParity = false;
    slot.present.assign(header.partCount, 0);
}

void FrameAssembler::repairSingleLoss(Slot &slot) noexcept {
    const auto missing = std::find(slot.present.begin(), slot.present.end(), 0);
    if (missing == slot.present.end()) return;
    const int lost = int(missing - slot.present.begin());
    const qsizetype length = fragmentPartLength(slot.totalLength, lost);
    if (length <= 0 || length > kFragmentPartSize) return;
    // parity = XOR of all parts, so the lost part = parity XOR every part that arrived.
    char *rebuilt = slot.data.get() + qsizetype(lost) * kFragmentPartSize;
    std::memcpy(rebuilt, slot.parity.data(), size_t(length));
    for (int i = 0; i < slot.partCount; ++i) {
        if (i == lost) continue;
        const qsizetype partLength = std::min(length, fragmentPartLength(slot.totalLength, i));
        xorInto(rebuilt, slot.data.get() + qsizetype(i) * kFragmentPartSize, partLength);
    }
    *missing = 1;
    ++slot.receivedParts;
    slot.receivedBytes += length;
}

FrameAssembler::Outcome FrameAssembler::addFragment(QByteArrayView datagram, Clock::time_point now) {
    Outcome outcome;
    const std::optional<FragmentView> fragment = parseFragment(datagram);
    if (!fragment) return outcome;
    const FragmentHeader &header = fragment->header;
    // Late parts of frames already handed out, such as the second and third copy of a keyframe.
    if (header.frameNumber <= m_lastDelivered) return outcome;

    outcome.framesLost += discardExpired(now);
    ++m_counters.fragmentsAccepted;

    Slot *slot = find(header.frameNumber);
    if (!slot) {
        while (activeCount() >= kMaxFramesInAssembly) {
            oldest()->active = false;
            ++m_counters.framesDropped;
            ++outcome.framesLost;
        }
        slot = &*std::find_if(m_slots.begin(), m_slots.end(), [](const Slot &s) { return !s.active; });
        start(*slot, header, now);
    }
    if (slot->partCount != header.partCount || slot->totalLength != header.totalLength) {
        slot->active = false;
        ++m_counters.framesDropped;
        ++outcome.framesLost;
        return outcome;
    }

    slot->lastFragment = now;
    if (header.isParity()) {
        if (!slot->hasParity) {
            std::memcpy(slot->parity.data(), fragment->data.data(), size_t(kFragmentPartSize));
            slot->hasParity = true;
        }
    } else if (!slot->present[header.partIndex]) {
        std::memcpy(slot->data.get() + qsizetype(header.partIndex) * kFragmentPartSize, fragment->data.data(),
                    size_t(fragment->data.size()));
        slot->present[header.partIndex] = 1;
        ++slot->receivedParts;
        slot->receivedBytes += fragment->data.size();
    }
    if (slot->hasParity && slot->receivedParts == slot->partCount - 1) repairSingleLoss(*slot);

    if (slot->receivedParts == slot->partCount && slot->receivedBytes == qsizetype(slot->totalLength)) {
        slot->active = false;
        ++m_counters.framesCompleted;
        outcome.completed = CompletedFrame{header.frameNumber, QByteArrayView(slot->data.get(), slot->totalLength)};
    }
    return outcome;
}

int FrameAssembler::markDelivered(quint32 number) noexcept {
    if (number <= m_lastDelivered) return 0;
    const int skipped = m_deliveredAny && number != m_lastDelivered + 1 ? 1 : 0;
    m_lastDelivered = number;
    m_deliveredAny = true;
    return skipped;
}

int FrameAssembler::discardExpired(Clock::time_point now) {
    int expired = 0;
    for (Slot &slot : m_slots) {
        if (slot.active && now - slot.lastFragment > kFrameAssemblyLimit) {
            slot.active = false;
            ++expired;
        }
    }
    m_counters.framesDropped += quint64(expired);
    return expired;
}

void FrameAssembler::clear() noexcept {
    for (Slot &slot : m_slots) slot.active = false;
}

std::vector<quint32> FrameAssembler::framesInAssembly() const {
    std::vector<quint32> numbers;
    for (const Slot &slot : m_slots)
        if (slot.active) numbers.push_back(slot.number);
    std::sort(numbers.begin(), numbers.end());
    return numbers;
}

} // namespace ostrel
