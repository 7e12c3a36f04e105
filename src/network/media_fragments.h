#pragma once
// Video frames of the direct media path as UDP fragments: cutting an encrypted frame into
// 1,400-byte parts plus parity parts, and putting frames back together on the receiving side.
// Pure code over bytes: no sockets, no event loop, no clock of its own (callers pass the time in).
//
// Two repair schemes share the frame numbering and the reassembly:
//   single parity (kind 2, 14-byte header): one XOR parity part per frame, which rebuilds any one
//     lost data part. Every peer speaks it; it is what goes out unless both sides agreed on more.
//   block code (kind 3, 16-byte header): the data parts are dealt in turn to code blocks of at
//     most 128 parts (part i to block i mod B), and each block gets p Reed–Solomon parity parts
//     (a systematic Cauchy code over GF(2^8)), so any p lost parts of a block are rebuilt. Sent
//     only to a peer that took up the capability (session_capabilities.h). Its header, all numbers
//     big-endian: version 1, kind 3, frame number (4), part index (2), data part count (2), parity
//     part count (2), total length of the encrypted frame (4); then the part: data part i exactly
//     as under single parity, parity part j (index = count + j) as long as the longest data part.

#include <QByteArrayView>
#include <QtGlobal>

#include <array>
#include <chrono>
#include <memory>
#include <optional>
#include <span>
#include <vector>

namespace ostrel {

// Every datagram between the peers starts with this version byte and a kind byte.
inline constexpr quint8 kMediaDatagramVersion = 1;
inline constexpr quint8 kMediaKindProbe = 1;
inline constexpr quint8 kMediaKindFragment = 2;
inline constexpr quint8 kMediaKindCodedFragment = 3;

inline constexpr qsizetype kFragmentHeaderSize = 14;
inline constexpr qsizetype kFragmentPartSize = 1400;
// A full part or the parity part behind its header: the largest datagram the sender makes.
inline constexpr qsizetype kMaxFragmentDatagram = kFragmentHeaderSize + kFragmentPartSize;
inline constexpr int kMaxFragmentParts = 6000;
// Block-code fragments carry the frame's parity part count after the part count.
inline constexpr qsizetype kCodedFragmentHeaderSize = 16;
inline constexpr qsizetype kMaxCodedFragmentDatagram = kCodedFragmentHeaderSize + kFragmentPartSize;
// Data parts per code block at most: a 100 KB frame (72 parts) is one block. The code works over
// GF(2^8), so a block's data and parity parts together stay below 256.
inline constexpr int kCodedBlockParts = 128;
// An encrypted frame is nonce ‖ ciphertext ‖ tag with at least the type byte inside, and at most
// 6 MiB, which also bounds what a peer can make the receiver hold per frame.
inline constexpr qsizetype kMinEncryptedFrame = 29;
inline constexpr qsizetype kMaxEncryptedFrame = 6'291'456;
inline constexpr int kMaxFramesInAssembly = 8;
// A frame that has had no fragment for this long is given up: the rest is not coming, and a late
// frame is worthless to the decoder.
inline constexpr std::chrono::microseconds kFrameAssemblyLimit{300'000};

// How a sender protects its frames. `singleParity` is the format every peer reads.
enum class MediaRepair { singleParity, blockCode };

struct FragmentHeader {
    quint32 frameNumber = 0;
    quint16 partIndex = 0; // 0 … count − 1 for data, count … count + parityCount − 1 for parity
    quint16 partCount = 0; // data parts
    quint32 totalLength = 0; // of the whole encrypted frame
    quint16 parityCount = 1; // always 1 under single parity
    bool coded = false;      // a block-code fragment (kind 3)

    bool isParity() const noexcept { return partIndex >= partCount; }
    friend bool operator==(const FragmentHeader &, const FragmentHeader &) = default;
};

struct FragmentView {
    FragmentHeader header;
    QByteArrayView data; // points into the datagram
};

// Number of data parts of an encrypted frame: ceil(length ÷ 1400); 0 when the length is outside
// 29 … 6,291,456 bytes (such a frame is not sent).
int fragmentPartCount(qsizetype encryptedLength) noexcept;

// Length of data part `index` of a frame of `totalLength` bytes cut into 1,400-byte parts.
qsizetype fragmentPartLength(quint32 totalLength, int index) noexcept;

// Reads a fragment datagram (version and kind bytes included). std::nullopt when it is not a
// well-formed fragment: header too short, no data, count 0 or above 6000, index above count,
// total length out of range, a count that does not match the total length, or part data whose
// length is not the one its index implies (1,400 bytes for the parity part).
std::optional<FragmentView> parseFragment(QByteArrayView datagram) noexcept;

// Writes data part `index` of `frame` as a datagram into `out` (at least kMaxFragmentDatagram
// bytes) and returns the datagram's length. `frame` must have 1 … 6000 parts.
qsizetype writeDataFragment(std::span<char> out, quint32 frameNumber, QByteArrayView frame, int index) noexcept;

// Writes the parity datagram of `frame` into `out`: the header with index = count, then the XOR
// of all data parts (a short last part counts as padded with zeros). Always 1,414 bytes.
qsizetype writeParityFragment(std::span<char> out, quint32 frameNumber, QByteArrayView frame) noexcept;

// ---- Block code ------------------------------------------------------------------------------

// Length of a block-code parity part: that of the frame's longest data part, so 1,400 bytes, or
// the whole frame when it is a single part (small frames do not carry full-size parity).
qsizetype codedPartLength(quint32 totalLength) noexcept;

// Blocks of a frame of `dataParts` parts: ceil(parts ÷ 128).
int codedBlockCount(int dataParts) noexcept;
// The base parity: parts a sender adds to each block when its largest block has `blockParts`
// data parts and no loss was measured: 1 + ceil(parts ÷ 10), so about 10 % plus one part. With
// random loss this delivers a 72-part frame in 99.3 % of cases at 5 % loss and fails about once
// in 10^8 at 1 %. A sender raises it from the receiver's reports (block_parity_sizer.h).
int codedParityPerBlock(int blockParts) noexcept;
// Parity parts of a whole frame of `dataParts` parts at the base parity.
int codedParityCount(int dataParts) noexcept;
// Whether a receiver accepts `parityCount` parity parts for `dataParts` data parts: a whole
// number p per block, 1 ≤ p ≤ 2 + half the largest block, and block plus parity below 256. The
// bound keeps what one forged frame can make the receiver hold to 1.5 times its data.
bool codedParityAcceptable(int dataParts, int parityCount) noexcept;

// Computes the `parityCount` parity parts of `frame` into `parity` (resized to parityCount × 1400;
// parity part j at j × 1400). `parityCount` must be acceptable for the frame's part count.
void computeCodedParity(QByteArrayView frame, int parityCount, std::vector<char> &parity);

// Writes part `index` of `frame` under the block code into `out` (at least
// kMaxCodedFragmentDatagram bytes): a data part for index < count, else parity part
// index − count from `parity` as computeCodedParity made it. Returns the datagram's length.
qsizetype writeCodedFragment(std::span<char> out, quint32 frameNumber, QByteArrayView frame, int index,
                             int parityCount, const std::vector<char> &parity) noexcept;

// Puts frames back together from their fragments of either scheme: at most 8 at a time, each
// given up 300 ms after its latest fragment, lost data parts rebuilt from the parity parts, and
// only frames newer than the last one delivered are taken. Not thread-safe; one instance per receiving link.
//
// Frame numbers travel in the clear: a completed frame counts as delivered only once its owner
// has opened it and calls markDelivered. So a forged fragment with a huge number, which never
// decrypts, cannot make every later frame look old.
//
// The time limit runs from the latest fragment, not from the first: the sender paces a frame at
// 16 fragments per millisecond or slower, so a frame of a few megabytes takes longer than 300 ms
// to send, and would otherwise expire while its fragments are still arriving.
//
// Buffers are kept per slot and reused, so a steady stream of frames of similar size allocates
// nothing once warm.
class FrameAssembler {
public:
    using Clock = std::chrono::steady_clock;

    struct Counters {
        quint64 fragmentsAccepted = 0;
        quint64 framesCompleted = 0;
        quint64 framesDropped = 0; // expired, pushed out by newer frames, or inconsistent
    };

    struct CompletedFrame {
        quint32 number = 0;
        // The encrypted frame; valid until the next call on the assembler.
        QByteArrayView bytes;
    };

    struct Outcome {
        // Frames lost while handling this datagram: expired, pushed out or inconsistent. The
        // receiver's loss handler is owed one call for each.
        int framesLost = 0;
        std::optional<CompletedFrame> completed;
    };

    FrameAssembler();

    // Handles one fragment datagram that arrived at `now`. Malformed fragments and fragments of
    // frames at or below the last completed number are dropped without a trace.
    Outcome addFragment(QByteArrayView datagram, Clock::time_point now);

    // Removes frames whose latest fragment is more than 300 ms old; returns how many (each is a
    // drop).
    int discardExpired(Clock::time_point now);

    // Records frame `number`, which its owner has opened, as delivered: fragments of it and of
    // older frames are dropped from now on. Returns 1 when frames were skipped since the last
    // delivered one (the loss handler is owed a call), else 0. A number at or below the last
    // delivered one changes nothing and returns 0.
    int markDelivered(quint32 number) noexcept;

    // Forgets every frame in assembly (not counted as drops); keeps counters and buffers.
    void clear() noexcept;

    const Counters &counters() const noexcept { return m_counters; }
    quint32 lastDelivered() const noexcept { return m_lastDelivered; }
    // Frame numbers now in assembly, smallest first.
    std::vector<quint32> framesInAssembly() const;

private:
    struct Slot {
        bool active = false;
        quint32 number = 0;
        quint16 partCount = 0;
        quint32 totalLength = 0;
        int receivedParts = 0;
        qsizetype receivedBytes = 0;
        bool hasParity = false;
        bool coded = false;
        quint16 parityCount = 1;
        Clock::time_point lastFragment;
        std::unique_ptr<char[]> data; // the frame's bytes, part i at i × 1400; reused
        qsizetype capacity = 0;
        std::vector<quint8> present; // one flag per data part
        std::array<char, kFragmentPartSize> parity;
        // Block code only: parity part j at j × 1400, its flag, and per block the data and parity
        // parts at hand.
        std::vector<char> codedParity;
        std::vector<quint8> parityPresent;
        std::vector<int> blockData;
        std::vector<int> blockParity;
    };

    Slot *find(quint32 number) noexcept;
    Slot *oldest() noexcept;
    int activeCount() const noexcept;
    void start(Slot &slot, const FragmentHeader &header, Clock::time_point now);
    void repairSingleLoss(Slot &slot) noexcept;
    void addCodedPart(Slot &slot, const FragmentView &fragment);
    // Rebuilds the block's missing data parts once as many of its parts arrived as it has data.
    void repairBlock(Slot &slot, int block);

    // A completed frame is handed out from its slot, which is only reused by a later call.
    std::array<Slot, kMaxFramesInAssembly> m_slots;
    quint32 m_lastDelivered = 0;
    bool m_deliveredAny = false;
    Counters m_counters;
};

} // namespace ostrel
