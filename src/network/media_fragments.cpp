/*
 * Turns an encrypted frame into numbered datagrams on the sending side and rebuilds it from
 * whichever parts arrive on the receiving side. A sender writes data parts plus one XOR part, or
 * calls computeCodedParity once per frame and then writeCodedFragment per index. On the other
 * side, addFragment passes a datagram through parseFragment, finds or starts the slot for its
 * frame number, stores the part and tries a repair. Once every data part is present, it returns a
 * view into the slot's buffer. Slots are reused by clearing their active flag, and
 * m_lastDelivered, moved only by markDelivered, decides which frame numbers are still taken.
 */
#include "network/media_fragments.h"

#include <QtEndian>

#include <isa-l/erasure_code.h>

#include <algorithm>
#include <cstring>

namespace ostrel {

namespace {

// dst[i] ^= src[i]; written over 64-bit words so that the compiler vectorises it.
void xorInto(char *dst, const char *src, qsizetype n) noexcept {
    qsizetype i = 0;
    // The words go through memcpy because neither pointer needs to be aligned to 8 bytes. The
    // index carries on into the byte loop below, which takes what is left: 1,400 bytes are exactly
    // 175 words with no tail, while 203 bytes are 25 words and 3 single bytes.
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

// Both header layouts agree up to byte 10. The coded one inserts the parity count there, which
// moves the total length to byte 12, so in either layout the length is the last four bytes of the
// header. parseFragment relies on that.
void writeHeader(char *out, const FragmentHeader &header) noexcept {
    out[0] = char(kMediaDatagramVersion);
    out[1] = char(header.coded ? kMediaKindCodedFragment : kMediaKindFragment);
    qToBigEndian<quint32>(header.frameNumber, out + 2);
    qToBigEndian<quint16>(header.partIndex, out + 6);
    qToBigEndian<quint16>(header.partCount, out + 8);
    if (header.coded) {
        qToBigEndian<quint16>(header.parityCount, out + 10);
        qToBigEndian<quint32>(header.totalLength, out + 12);
    } else {
        qToBigEndian<quint32>(header.totalLength, out + 10);
    }
}

// Geometry of a frame under the block code. Data part i is row i ÷ B of block i mod B; parity
// part j is parity row j ÷ B of block j mod B. Dealing parts out in turn spreads a burst of
// consecutive losses over the blocks.
struct BlockGeometry {
    int dataParts = 0;
    int blocks = 0;
    int parityPerBlock = 0;

    // The initialiser of parityPerBlock reads the member blocks, so blocks must stay declared
    // before it. The parity count has to be a multiple of the block count, or the division drops
    // the remainder. Zero blocks gives zero parity instead of a division by zero.
    BlockGeometry(int parts, int parityCount) noexcept
        : dataParts(parts), blocks(codedBlockCount(parts)), parityPerBlock(blocks ? parityCount / blocks : 0) {}
    // Rounds (dataParts − block) ÷ blocks up. With 257 parts there are 3 blocks, and blocks 0, 1
    // and 2 get 86, 86 and 85 rows. Block 0 is therefore always among the largest.
    int rowsOf(int block) const noexcept { return (dataParts - block + blocks - 1) / blocks; }
    int largest() const noexcept { return rowsOf(0); }
    // Inverse of the dealing: with 3 blocks, row 2 of block 1 is part 1 + 2 × 3 = 7, and 7 mod 3
    // leads back to block 1. addCodedPart uses that modulo to find the block of an arriving part.
    int dataIndex(int block, int row) const noexcept { return block + row * blocks; }
    int parityIndex(int block, int row) const noexcept { return block + row * blocks; }
};

// The (k + p) × k generator of a block: k identity rows, then p Cauchy rows. A row depends only
// on k and its own number, so blocks of one frame that differ in size by one part each use their
// own k.
std::vector<unsigned char> generatorMatrix(int k, int p) {
    std::vector<unsigned char> matrix(size_t(k + p) * size_t(k));
    // The second argument is the total number of rows, identity rows included, not the number of
    // parity rows.
    gf_gen_cauchy1_matrix(matrix.data(), k + p, k);
    return matrix;
}

// Above this a slot's buffer is given back once frames have become much smaller again, so one
// large keyframe does not pin megabytes in every slot for the rest of the session.
constexpr qsizetype kKeptBufferFloor = 256 * 1024;

} // namespace

// The result 0 also serves as a rejection: parseFragment compares it with a part count it has
// already found to be nonzero, so the two can't match. The largest permitted frame has 4,494
// parts, which fits the 16-bit header fields.
int fragmentPartCount(qsizetype encryptedLength) noexcept {
    if (encryptedLength < kMinEncryptedFrame || encryptedLength > kMaxEncryptedFrame) return 0;
    return int((encryptedLength + kFragmentPartSize - 1) / kFragmentPartSize);
}

qsizetype fragmentPartLength(quint32 totalLength, int index) noexcept {
    const qsizetype start = qsizetype(index) * kFragmentPartSize;
    // For 3,000 bytes, parts 0 and 1 have 1,400 bytes and part 2 has 200. An index past the end
    // gives a negative remainder, which the clamp turns into 0.
    return std::clamp<qsizetype>(qsizetype(totalLength) - start, 0, kFragmentPartSize);
}

std::optional<FragmentView> parseFragment(QByteArrayView datagram) noexcept {
    // The size is checked twice. This first test covers the shorter header, so the version and
    // kind bytes can be read; once the kind is known, the second test covers the longer coded
    // header before its extra fields are read.
    if (datagram.size() <= kFragmentHeaderSize) return std::nullopt;
    const char *p = datagram.data();
    if (quint8(p[0]) != kMediaDatagramVersion) return std::nullopt;
    FragmentView view;
    FragmentHeader &h = view.header;
    h.coded = quint8(p[1]) == kMediaKindCodedFragment;
    if (!h.coded && quint8(p[1]) != kMediaKindFragment) return std::nullopt;
    const qsizetype headerSize = h.coded ? kCodedFragmentHeaderSize : kFragmentHeaderSize;
    if (datagram.size() <= headerSize) return std::nullopt;
    h.frameNumber = qFromBigEndian<quint32>(p + 2);
    h.partIndex = qFromBigEndian<quint16>(p + 6);
    h.partCount = qFromBigEndian<quint16>(p + 8);
    // Single-parity datagrams carry no parity count, so it is set to 1. The index check below then
    // permits exactly one index past the data parts.
    h.parityCount = h.coded ? qFromBigEndian<quint16>(p + 10) : quint16(1);
    h.totalLength = qFromBigEndian<quint32>(p + headerSize - 4);
    if (h.partCount == 0 || h.partCount > kMaxFragmentParts) return std::nullopt;
    if (h.coded && !codedParityAcceptable(h.partCount, h.parityCount)) return std::nullopt;
    if (int(h.partIndex) >= int(h.partCount) + int(h.parityCount)) return std::nullopt;
    if (h.totalLength < kMinEncryptedFrame || h.totalLength > kMaxEncryptedFrame) return std::nullopt;
    // The sender always cuts at 1,400 bytes; anything else could not be placed in the frame.
    if (fragmentPartCount(h.totalLength) != h.partCount) return std::nullopt;
    view.data = datagram.sliced(headerSize);
    // Demanding the exact length here lets the assembler copy a part to its fixed 1,400-byte
    // position without checking bounds again. XOR parity is a full part even for a tiny frame,
    // whereas coded parity shrinks with a one-part frame.
    const qsizetype expected =
        h.isParity() ? (h.coded ? codedPartLength(h.totalLength) : kFragmentPartSize)
                     : fragmentPartLength(h.totalLength, h.partIndex);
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
    // Starting from zeros and XORing just the real length of each part has the same effect as
    // padding a short last part with zeros. The receiver's repair depends on this convention.
    std::memset(parity, 0, size_t(kFragmentPartSize));
    for (int i = 0; i < count; ++i)
        xorInto(parity, frame.data() + qsizetype(i) * kFragmentPartSize, fragmentPartLength(quint32(frame.size()), i));
    return kMaxFragmentDatagram;
}

qsizetype codedPartLength(quint32 totalLength) noexcept {
    return std::min<qsizetype>(qsizetype(totalLength), kFragmentPartSize);
}

int codedBlockCount(int dataParts) noexcept {
    return dataParts <= 0 ? 0 : (dataParts + kCodedBlockParts - 1) / kCodedBlockParts;
}

// Integer arithmetic for the rounding up: 72 parts give 1 + 81 ÷ 10 = 9, and a single part gives
// 2, which is also the most codedParityAcceptable allows for it.
int codedParityPerBlock(int blockParts) noexcept { return 1 + (blockParts + 9) / 10; }

int codedParityCount(int dataParts) noexcept {
    const int blocks = codedBlockCount(dataParts);
    if (blocks == 0) return 0;
    // Every block gets the parity of the largest one, so the total divides evenly by the block
    // count, as codedParityAcceptable requires. For 257 parts the largest block has 86, which
    // needs 10 parity parts, and 3 blocks make 30.
    return blocks * codedParityPerBlock((dataParts + blocks - 1) / blocks);
}

bool codedParityAcceptable(int dataParts, int parityCount) noexcept {
    const int blocks = codedBlockCount(dataParts);
    // The test for zero blocks must come first because the modulo at the end divides by that
    // count.
    if (blocks == 0 || dataParts > kMaxFragmentParts || parityCount <= 0 || parityCount % blocks != 0) return false;
    const BlockGeometry geometry(dataParts, parityCount);
    const int p = geometry.parityPerBlock;
    // For a block of 72 parts the limit is 2 + 36 = 38 parity parts.
    return p <= 2 + geometry.largest() / 2 && geometry.largest() + p < 256;
}

void computeCodedParity(QByteArrayView frame, int parityCount, std::vector<char> &parity) {
    const int count = fragmentPartCount(frame.size());
    const BlockGeometry geometry(count, parityCount);
    const qsizetype length = codedPartLength(quint32(frame.size()));
    // Parity parts stay 1,400 bytes apart even when a one-part frame makes them shorter. Just the
    // first codedPartLength bytes of each are then meaningful, and writeCodedFragment sends no
    // more than those.
    parity.resize(size_t(parityCount) * size_t(kFragmentPartSize));
    // The last part, padded with zeros to a full part as the receiver pads it.
    std::array<unsigned char, kFragmentPartSize> lastPadded{};
    const qsizetype lastLength = fragmentPartLength(quint32(frame.size()), count - 1);
    std::memcpy(lastPadded.data(), frame.data() + qsizetype(count - 1) * kFragmentPartSize, size_t(lastLength));

    const int p = geometry.parityPerBlock;
    std::vector<unsigned char *> sources;
    std::vector<unsigned char *> outputs(static_cast<size_t>(p));
    std::vector<unsigned char> tables;
    for (int block = 0; block < geometry.blocks; ++block) {
        const int k = geometry.rowsOf(block);
        const std::vector<unsigned char> matrix = generatorMatrix(k, p);
        tables.resize(size_t(32) * size_t(k) * size_t(p));
        // Skips the k × k identity rows, since data parts are sent as they are and only the parity
        // rows need encoding. ISA-L expands each coefficient into 32 bytes of tables, hence the
        // size above.
        ec_init_tables(k, p, const_cast<unsigned char *>(matrix.data()) + size_t(k) * size_t(k), tables.data());
        sources.clear();
        for (int row = 0; row < k; ++row) {
            const int index = geometry.dataIndex(block, row);
            // The encoder reads the same length from every source. Reading a short last part
            // directly from the frame would run past its end, so the padded copy stands in for it.
            sources.push_back(index == count - 1
                                  ? lastPadded.data()
                                  : reinterpret_cast<unsigned char *>(const_cast<char *>(frame.data())) +
                                        qsizetype(index) * kFragmentPartSize);
        }
        for (int row = 0; row < p; ++row)
            outputs[size_t(row)] = reinterpret_cast<unsigned char *>(parity.data()) +
                                   qsizetype(geometry.parityIndex(block, row)) * kFragmentPartSize;
        ec_encode_data(int(length), k, p, tables.data(), sources.data(), outputs.data());
    }
}

// The index runs over data and parity alike: with 72 data parts and 9 parity parts, indexes 0 to
// 71 copy from the frame and 72 to 80 from the parity buffer. The parity count must be the one the
// buffer was computed with, because the receiver derives the block layout from it.
qsizetype writeCodedFragment(std::span<char> out, quint32 frameNumber, QByteArrayView frame, int index,
                             int parityCount, const std::vector<char> &parity) noexcept {
    const int count = fragmentPartCount(frame.size());
    writeHeader(out.data(), {frameNumber, quint16(index), quint16(count), quint32(frame.size()), quint16(parityCount),
                             true});
    char *body = out.data() + kCodedFragmentHeaderSize;
    if (index < count) {
        const qsizetype length = fragmentPartLength(quint32(frame.size()), index);
        std::memcpy(body, frame.data() + qsizetype(index) * kFragmentPartSize, size_t(length));
        return kCodedFragmentHeaderSize + length;
    }
    const qsizetype length = codedPartLength(quint32(frame.size()));
    std::memcpy(body, parity.data() + qsizetype(index - count) * kFragmentPartSize, size_t(length));
    return kCodedFragmentHeaderSize + length;
}

FrameAssembler::FrameAssembler() = default;

FrameAssembler::Slot *FrameAssembler::find(quint32 number) noexcept {
    // Completed, expired and dropped slots keep their old number, so the active flag has to be
    // tested along with it.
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

// Prepares a free slot from the first fragment seen of a frame, whether data or parity. Every
// array is sized from this header, which is why addFragment compares each later header with it.
// The time of the latest fragment is set by addFragment, not here.
void FrameAssembler::start(Slot &slot, const FragmentHeader &header, Clock::time_point now) {
    // Under the block code the last part is kept padded to a full part: the code works on whole
    // parts.
    const qsizetype total =
        header.coded ? qsizetype(header.partCount) * kFragmentPartSize : qsizetype(header.totalLength);
    // The buffer is replaced when too small, or when larger than four times the need, counted as
    // at least 256 KiB. After a 3 MiB keyframe, a 20 KB frame exceeds that 1 MiB limit and frees
    // the buffer; a 900 KB buffer would be kept. Releasing the old one first avoids holding both
    // at once.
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
    slot.coded = header.coded;
    slot.parityCount = header.parityCount;
    // The buffers may still hold bytes of an earlier frame, so these flags alone tell which parts
    // are valid.
    slot.present.assign(header.partCount, 0);
    if (header.coded) {
        const qsizetype parityBytes = qsizetype(header.parityCount) * kFragmentPartSize;
        // Shrinking a vector keeps its memory, so swapping with an empty one is what gives a large
        // parity buffer back.
        if (slot.codedParity.capacity() > size_t(4 * std::max(parityBytes, kKeptBufferFloor)))
            std::vector<char>().swap(slot.codedParity);
        slot.codedParity.resize(size_t(parityBytes));
        slot.parityPresent.assign(header.parityCount, 0);
        const int blocks = codedBlockCount(header.partCount);
        slot.blockData.assign(size_t(blocks), 0);
        slot.blockParity.assign(size_t(blocks), 0);
    }
}

void FrameAssembler::repairBlock(Slot &slot, int block) {
    const BlockGeometry geometry(slot.partCount, slot.parityCount);
    const int k = geometry.rowsOf(block);
    const int p = geometry.parityPerBlock;
    // Nothing to do when the block's data is complete, and nothing possible with fewer than k
    // parts. With k = 72, for example, 70 data and 2 parity parts are enough. Past this point at
    // least one row is missing and at least k parts are at hand.
    if (slot.blockData[size_t(block)] >= k || slot.blockData[size_t(block)] + slot.blockParity[size_t(block)] < k)
        return;
    const std::vector<unsigned char> generator = generatorMatrix(k, p);
    auto *data = reinterpret_cast<unsigned char *>(slot.data.get());
    auto *parity = reinterpret_cast<unsigned char *>(slot.codedParity.data());

    // Any k of the block's parts determine it: the data rows at hand, topped up with parity rows.
    std::vector<unsigned char> chosen(size_t(k) * size_t(k));
    std::vector<unsigned char *> sources;
    std::vector<int> missing;
    for (int row = 0; row < k; ++row) {
        const int index = geometry.dataIndex(block, row);
        if (slot.present[size_t(index)]) {
            // Row n of the chosen matrix must describe source n, so both grow together: the row
            // goes in at the current source count, just before the source is appended.
            std::memcpy(&chosen[sources.size() * size_t(k)], &generator[size_t(row) * size_t(k)], size_t(k));
            sources.push_back(data + qsizetype(index) * kFragmentPartSize);
        } else {
            missing.push_back(row);
        }
    }
    // Stops at k sources because the matrix to invert has to be square; surplus parity parts are
    // left unused.
    for (int row = 0; row < p && int(sources.size()) < k; ++row) {
        const int index = geometry.parityIndex(block, row);
        if (!slot.parityPresent[size_t(index)]) continue;
        std::memcpy(&chosen[sources.size() * size_t(k)], &generator[size_t(k + row) * size_t(k)], size_t(k));
        sources.push_back(parity + qsizetype(index) * kFragmentPartSize);
    }
    // chosen × data = sources, so data = chosen⁻¹ × sources; only the missing rows are computed.
    std::vector<unsigned char> inverse(size_t(k) * size_t(k));
    if (gf_invert_matrix(chosen.data(), inverse.data(), k) != 0) return; // cannot happen with a Cauchy code
    const int lost = int(missing.size());
    std::vector<unsigned char> rows(size_t(lost) * size_t(k));
    std::vector<unsigned char *> outputs;
    for (int i = 0; i < lost; ++i) {
        // Row r of the inverse expresses data row r in terms of the sources, so the rows of the
        // missing parts are gathered and used as encoding coefficients. The results are written
        // straight to their places in the frame, which no source occupies.
        std::memcpy(&rows[size_t(i) * size_t(k)], &inverse[size_t(missing[size_t(i)]) * size_t(k)], size_t(k));
        outputs.push_back(data + qsizetype(geometry.dataIndex(block, missing[size_t(i)])) * kFragmentPartSize);
    }
    std::vector<unsigned char> tables(size_t(32) * size_t(k) * size_t(lost));
    ec_init_tables(k, lost, rows.data(), tables.data());
    ec_encode_data(int(codedPartLength(slot.totalLength)), k, lost, tables.data(), sources.data(), outputs.data());
    for (const int row : missing) {
        const int index = geometry.dataIndex(block, row);
        slot.present[size_t(index)] = 1;
        ++slot.receivedParts;
        // Counts the real length, not the padded one, so that the byte total can still equal
        // totalLength when the short last part is rebuilt.
        slot.receivedBytes += fragmentPartLength(slot.totalLength, index);
    }
    // Marks the block as complete, so parity parts that arrive later return early at the top.
    slot.blockData[size_t(block)] = k;
}

// Expects exactly one missing data part and the parity part at hand; addFragment checks both
// before calling.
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
        // Limits the XOR both ways. If the short last part is lost, only its own length is rebuilt
        // from the full parts; if a full part is lost, the last part contributes just the bytes it
        // has, as if padded with zeros.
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

    // Runs before the lookup, so a fragment arriving after its frame has expired starts that frame
    // afresh instead of joining the old parts.
    outcome.framesLost += discardExpired(now);
    ++m_counters.fragmentsAccepted;

    Slot *slot = find(header.frameNumber);
    if (!slot) {
        // When all slots are busy, the frame with the smallest number makes room. This guarantees
        // that the search below finds an inactive slot, whose result is dereferenced unchecked.
        while (activeCount() >= kMaxFramesInAssembly) {
            oldest()->active = false;
            ++m_counters.framesDropped;
            ++outcome.framesLost;
        }
        slot = &*std::find_if(m_slots.begin(), m_slots.end(), [](const Slot &s) { return !s.active; });
        start(*slot, header, now);
    }
    // parseFragment checked the index only against the fragment's own header, while the slot's
    // arrays were sized from the first one. A fragment that disagrees could index beyond them, so
    // the whole frame is given up, not just this datagram.
    if (slot->partCount != header.partCount || slot->totalLength != header.totalLength ||
        slot->coded != header.coded || slot->parityCount != header.parityCount) {
        slot->active = false;
        ++m_counters.framesDropped;
        ++outcome.framesLost;
        return outcome;
    }

    slot->lastFragment = now;
    if (header.coded) {
        addCodedPart(*slot, *fragment);
    } else if (header.isParity()) {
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
    // A one-part frame meets this condition with its parity alone: 0 parts received equals 1 − 1,
    // and the parity is then the frame itself.
    if (!slot->coded && slot->hasParity && slot->receivedParts == slot->partCount - 1) repairSingleLoss(*slot);

    if (slot->receivedParts == slot->partCount && slot->receivedBytes == qsizetype(slot->totalLength)) {
        // The slot is released at once, but its bytes stay in place for the returned view. Until
        // the owner calls markDelivered, further fragments with this number are accepted and start
        // a new assembly.
        slot->active = false;
        ++m_counters.framesCompleted;
        outcome.completed = CompletedFrame{header.frameNumber, QByteArrayView(slot->data.get(), slot->totalLength)};
    }
    return outcome;
}

void FrameAssembler::addCodedPart(Slot &slot, const FragmentView &fragment) {
    const FragmentHeader &header = fragment.header;
    const int blocks = codedBlockCount(slot.partCount);
    if (header.isParity()) {
        const int index = header.partIndex - header.partCount;
        // Duplicates must return before the counters change. Counted twice, a part could bring the
        // block to k without k different parts, and repairBlock would have too few sources to
        // invert.
        if (slot.parityPresent[size_t(index)]) return;
        std::memcpy(slot.codedParity.data() + qsizetype(index) * kFragmentPartSize, fragment.data.data(),
                    size_t(fragment.data.size()));
        slot.parityPresent[size_t(index)] = 1;
        ++slot.blockParity[size_t(index % blocks)];
        repairBlock(slot, index % blocks);
        return;
    }
    const int index = header.partIndex;
    if (slot.present[size_t(index)]) return;
    char *part = slot.data.get() + qsizetype(index) * kFragmentPartSize;
    std::memcpy(part, fragment.data.data(), size_t(fragment.data.size()));
    // The code treats the short last part as padded with zeros.
    std::memset(part + fragment.data.size(), 0, size_t(kFragmentPartSize - fragment.data.size()));
    slot.present[size_t(index)] = 1;
    ++slot.receivedParts;
    slot.receivedBytes += fragment.data.size();
    ++slot.blockData[size_t(index % blocks)];
    repairBlock(slot, index % blocks);
}

int FrameAssembler::markDelivered(quint32 number) noexcept {
    // The last delivered number starts at 0, so frame number 0 is never taken and usable numbers
    // begin at 1.
    if (number <= m_lastDelivered) return 0;
    // Any gap counts as one, whatever its size: after frame 7, marking 10 returns 1, not 2. The
    // first delivery reports no gap, since a receiver may join at any number.
    const int skipped = m_deliveredAny && number != m_lastDelivered + 1 ? 1 : 0;
    m_lastDelivered = number;
    m_deliveredAny = true;
    return skipped;
}

int FrameAssembler::discardExpired(Clock::time_point now) {
    int expired = 0;
    for (Slot &slot : m_slots) {
        // A frame is kept at exactly 300 ms and dropped beyond it. The drop counter is updated
        // here, so addFragment adds the result only to its own outcome.
        if (slot.active && now - slot.lastFragment > kFrameAssemblyLimit) {
            slot.active = false;
            ++expired;
        }
    }
    m_counters.framesDropped += quint64(expired);
    return expired;
}

void FrameAssembler::clear() noexcept {
    // The last delivered number is kept too, so older frames are still refused afterwards.
    for (Slot &slot : m_slots) slot.active = false;
}

std::vector<quint32> FrameAssembler::framesInAssembly() const {
    std::vector<quint32> numbers;
    for (const Slot &slot : m_slots)
        if (slot.active) numbers.push_back(slot.number);
    // Slots are filled in whatever order they become free, so their order says nothing about frame
    // numbers.
    std::sort(numbers.begin(), numbers.end());
    return numbers;
}

} // namespace ostrel
