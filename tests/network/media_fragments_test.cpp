// Fragments, parity and reassembly of direct-path video frames, and the small datagrams around
// them, as pure codecs.
#include "network/media_fragments.h"
#include "network/media_signalling.h"

#include <QtEndian>
#include <gtest/gtest.h>

#include <set>

using namespace std::chrono_literals;
using namespace ostrel;

namespace {

// Fills a frame with bytes that depend on seed and size alone, so a test can rebuild an expected
// frame instead of keeping it. The 32-bit state wraps on overflow and its top byte becomes the
// output. Two frames with the same seed agree byte for byte up to the shorter length, which the
// inconsistent-fragment test relies on.
QByteArray patterned(qsizetype size, int seed) {
    QByteArray bytes(size, Qt::Uninitialized);
    quint32 state = 0x9E3779B9u * quint32(seed + 1);
    for (qsizetype i = 0; i < size; ++i) {
        state = state * 1664525u + 1013904223u;
        bytes[i] = char(state >> 24);
    }
    return bytes;
}

struct CutFrame {
    std::vector<QByteArray> parts; // data datagrams in index order
    // XOR of the data parts, carried under index = part count. Its data is 1,400 bytes long
    // however short the frame is.
    QByteArray parity;
};

// Cuts a frame in the single-parity format through the production writers, so the assembler tests
// feed it real datagrams. The frame size must be one that fragmentPartCount accepts; for other
// sizes that count is 0 and no data parts would come out.
CutFrame cut(quint32 number, const QByteArray &frame) {
    CutFrame out;
    // One buffer serves every datagram in turn. This works because the QByteArray constructor
    // copies the bytes out before the next write overwrites them.
    std::array<char, kMaxFragmentDatagram> buffer;
    for (int i = 0; i < fragmentPartCount(frame.size()); ++i)
        out.parts.emplace_back(buffer.data(), writeDataFragment(buffer, number, frame, i));
    out.parity = QByteArray(buffer.data(), writeParityFragment(buffer, number, frame));
    return out;
}

// Writes a single-parity datagram by hand, without the production writer, so that its header can
// contradict itself. All numbers are big endian: version at byte 0, kind at 1, frame number at 2,
// index at 6, part count at 8, total frame length at 10. Nothing is checked here; judging the
// values is left to parseFragment.
QByteArray fragment(quint32 number, quint16 index, quint16 count, quint32 total, qsizetype dataSize) {
    QByteArray d(kFragmentHeaderSize, '\0');
    d[0] = 1;
    d[1] = 2;
    qToBigEndian<quint32>(number, d.data() + 2);
    qToBigEndian<quint16>(index, d.data() + 6);
    qToBigEndian<quint16>(count, d.data() + 8);
    qToBigEndian<quint32>(total, d.data() + 10);
    return d + QByteArray(dataSize, 'x');
}

// Block code helpers.

// All datagrams of `frame` under the block code: data parts, then parity parts.
std::vector<QByteArray> cutCoded(quint32 number, const QByteArray &frame) {
    const int count = fragmentPartCount(frame.size());
    const int parity = codedParityCount(count);
    std::vector<char> parityBytes;
    // Parity is computed once over the whole frame, before the loop, because every parity datagram
    // takes its slice from these bytes. A frame of 100,045 bytes has 72 data parts and 9 parity
    // parts, so indexes 0 to 71 carry data and 72 to 80 carry parity.
    computeCodedParity(frame, parity, parityBytes);
    std::vector<QByteArray> out;
    std::array<char, kMaxCodedFragmentDatagram> buffer;
    for (int i = 0; i < count + parity; ++i)
        out.emplace_back(buffer.data(), writeCodedFragment(buffer, number, frame, i, parity, parityBytes));
    return out;
}

// Which block and row a datagram of the frame belongs to.
struct Placement {
    int block;
    bool parity;
};
// Parts are dealt to the blocks in turn, data and parity each starting again at block 0, so
// neighbouring datagrams of a large frame fall into different blocks. With 286 data parts in three
// blocks, index 285 is in block 0 (285 % 3), parity index 286 is in block 0 as well and 287 is in
// block 1.
Placement placeOf(int index, int count) {
    const int blocks = codedBlockCount(count);
    return index < count ? Placement{index % blocks, false} : Placement{(index - count) % blocks, true};
}

// The sizes sit on the edges of the cutting rule: 29 is the smallest frame accepted, 1,400 fills
// one part exactly, 1,401 leaves a second part of one byte, and the last is the largest frame
// allowed. The expected parity is worked out here independently of the writer.
TEST(MediaFragments, CutsFramesIntoPartsAndOneParityPart) {
    for (const qsizetype size : {qsizetype(29), qsizetype(1400), qsizetype(1401), qsizetype(2800), qsizetype(100'029),
                                 kMaxEncryptedFrame}) {
        SCOPED_TRACE(size);
        const QByteArray frame = patterned(size, int(size));
        const CutFrame pieces = cut(77, frame);
        // Rounds up to whole parts: 1,400 gives 1, 1,401 gives 2, 100,029 gives 72.
        const int count = int((size + 1399) / 1400);
        ASSERT_EQ(int(pieces.parts.size()), count);

        QByteArray joined;
        QByteArray expectedParity(1400, '\0');
        for (int i = 0; i < count; ++i) {
            const auto view = parseFragment(pieces.parts[i]);
            ASSERT_TRUE(view);
            // The parity count and the coded flag are left at their defaults, so this also checks
            // that parsing the single-parity format yields those defaults.
            EXPECT_EQ(view->header, (FragmentHeader{77, quint16(i), quint16(count), quint32(size)}));
            joined += view->data.toByteArray();
            // A short last part changes just the front of the parity; the rest behaves as if that
            // part were padded with zeros to 1,400 bytes.
            for (qsizetype k = 0; k < view->data.size(); ++k) expectedParity[k] = char(expectedParity[k] ^ view->data[k]);
        }
        EXPECT_EQ(joined, frame);
        ASSERT_EQ(pieces.parity.size(), 1414);
        const auto parity = parseFragment(pieces.parity);
        ASSERT_TRUE(parity);
        EXPECT_TRUE(parity->header.isParity());
        EXPECT_EQ(parity->data.toByteArray(), expectedParity);
    }
    // One part of exactly 1,400 bytes: the parity part is that part.
    const QByteArray exact = patterned(1400, 5);
    EXPECT_EQ(cut(1, exact).parity.mid(kFragmentHeaderSize), exact);
    // One byte below the smallest and one above the largest frame: a count of 0 is how a size is
    // refused.
    EXPECT_EQ(fragmentPartCount(28), 0);
    EXPECT_EQ(fragmentPartCount(kMaxEncryptedFrame + 1), 0);
}

TEST(MediaFragments, RefusesMalformedFragments) {
    struct Case {
        const char *what;
        QByteArray datagram;
    };
    // This datagram is well formed until its first byte changes, so the version alone can be the
    // reason for refusal. The probe case below does the same with the kind byte.
    QByteArray wrongVersion = fragment(1, 0, 1, 100, 100);
    wrongVersion[0] = 2;
    QByteArray probeKind = fragment(1, 0, 1, 100, 100);
    probeKind[1] = 1;
    const Case cases[] = {
        {"header only", fragment(1, 0, 1, 100, 0)},
        {"shorter than a header", fragment(1, 0, 1, 100, 0).left(10)},
        {"wrong version", wrongVersion},
        {"probe kind", probeKind},
        {"part count 0", fragment(1, 0, 0, 100, 100)},
        {"part count 6001", fragment(1, 0, 6001, 8'401'400, 1400)},
        {"index above count", fragment(1, 3, 2, 2000, 1400)},
        {"total 28", fragment(1, 0, 1, 28, 28)},
        {"total above 6 MiB", fragment(1, 0, 4495, 6'291'457, 1400)},
        {"count does not match total", fragment(1, 0, 3, 2000, 1400)},
        {"data part too short", fragment(1, 0, 2, 2000, 1399)},
        {"last part too long", fragment(1, 1, 2, 2000, 601)},
        {"parity part too short", fragment(1, 2, 2, 2000, 600)},
    };
    for (const Case &c : cases) EXPECT_FALSE(parseFragment(c.datagram)) << c.what;
    // The counterparts that must pass. A 2,000-byte frame has parts of 1,400 and 600 bytes, so
    // index 1 must carry exactly 600; index 2 is the parity part and must carry the full 1,400.
    // Without these, a parser that refused everything would pass the loop above.
    EXPECT_TRUE(parseFragment(fragment(1, 1, 2, 2000, 600)));
    EXPECT_TRUE(parseFragment(fragment(1, 2, 2, 2000, 1400)));
}

// The block code's counterpart of fragment(), equally unchecked. Kind is 3 and the parity count is
// inserted at byte 10, which moves the total length to byte 12. The frame number is fixed because
// no case here depends on it.
QByteArray codedFragment(quint16 index, quint16 count, quint16 parity, quint32 total, qsizetype dataSize) {
    QByteArray d(kCodedFragmentHeaderSize, '\0');
    d[0] = 1;
    d[1] = 3;
    qToBigEndian<quint32>(9, d.data() + 2);
    qToBigEndian<quint16>(index, d.data() + 6);
    qToBigEndian<quint16>(count, d.data() + 8);
    qToBigEndian<quint16>(parity, d.data() + 10);
    qToBigEndian<quint32>(total, d.data() + 12);
    return d + QByteArray(dataSize, 'x');
}

TEST(MediaFragments, RefusesMalformedBlockCodeFragments) {
    struct Case {
        const char *what;
        QByteArray datagram;
    };
    // 72 parts make one block; 300 parts make three.
    const Case cases[] = {
        {"header only", codedFragment(0, 72, 9, 100'000, 0)},
        {"no parity parts", codedFragment(0, 72, 0, 100'000, 1400)},
        {"parity not a whole number per block", codedFragment(0, 300, 10, 420'000, 1400)},
        {"more parity than the bound", codedFragment(0, 72, 39, 100'000, 1400)},
        {"index beyond the parity parts", codedFragment(81, 72, 9, 100'000, 1400)},
        {"parity part too short", codedFragment(80, 72, 9, 100'000, 1000)},
        {"parity part longer than a one-part frame", codedFragment(1, 1, 2, 100, 1400)},
        {"last data part too long", codedFragment(71, 72, 9, 100'000, 1400)},
        {"count does not match total", codedFragment(0, 73, 9, 100'000, 1400)},
    };
    // The limits follow from the shape of the frame. 72 data and 9 parity parts allow indexes 0 to
    // 80, so 81 is out. The last data part of 100,000 bytes holds 100,000 - 71 × 1,400 = 600
    // bytes, not 1,400. Three blocks need a parity count divisible by three, so 10 fails where 12
    // passes below.
    for (const Case &c : cases) EXPECT_FALSE(parseFragment(c.datagram)) << c.what;
    EXPECT_TRUE(parseFragment(codedFragment(80, 72, 9, 100'000, 1400)));
    // Parity is as long as the longest data part, so a frame of one 100-byte part has 100-byte
    // parity. The single-parity format would have 1,400 here.
    EXPECT_TRUE(parseFragment(codedFragment(1, 1, 2, 100, 100)));
    // 38 parity parts is the most that one block may have; the refused case above has 39.
    EXPECT_TRUE(parseFragment(codedFragment(0, 72, 38, 100'000, 1400)));
    EXPECT_TRUE(parseFragment(codedFragment(0, 300, 12, 420'000, 1400)));
}

class FrameAssemblerTest : public ::testing::Test {
protected:
    // Completed frames count as opened and delivered, as the link does with authentic ones.
    FrameAssembler::Outcome feed(const QByteArray &datagram, std::chrono::microseconds at = 0us) {
        // Time reaches the assembler as an argument, so tests move the clock by choosing `at` and
        // need no sleeping.
        FrameAssembler::Outcome outcome = assembler.addFragment(datagram, t0 + at);
        // Losses come from two places: here for frames given up while a fragment is added, and
        // below from markDelivered for numbers skipped between two deliveries. `lost` is the sum
        // of both.
        lost += outcome.framesLost;
        if (outcome.completed) {
            // toByteArray makes a copy of its own, so the stored frame stays valid when later
            // fragments change the assembler's memory.
            completed.emplace_back(outcome.completed->number, outcome.completed->bytes.toByteArray());
            lost += assembler.markDelivered(outcome.completed->number);
        }
        return outcome;
    }

    FrameAssembler assembler;
    // A fixed origin for the whole test; the offsets passed to feed and discardExpired count from
    // here.
    const FrameAssembler::Clock::time_point t0 = FrameAssembler::Clock::now();
    std::vector<std::pair<quint32, QByteArray>> completed;
    int lost = 0;
};

// Tries each part as the missing one, with parity arriving first and last, because the frame is
// then completed by a data part in one case and by the parity part in the other. Frames of 29 and
// 1,400 bytes have a single part, so they come back from parity alone, the 29-byte one cut down
// from 1,400 bytes by the total in the header.
TEST_F(FrameAssemblerTest, RebuildsAnySingleLostDataPartFromParity) {
    quint32 number = 0;
    for (const qsizetype size : {29, 1400, 1401, 2800, 5000}) {
        const QByteArray frame = patterned(size, int(size));
        const CutFrame pieces = cut(0, frame);
        for (std::size_t missing = 0; missing < pieces.parts.size(); ++missing) {
            for (const bool parityFirst : {true, false}) {
                SCOPED_TRACE(testing::Message() << size << " bytes, part " << missing << " lost, parity "
                                                << (parityFirst ? "first" : "last"));
                // Each round needs a new, higher number: fragments of a frame already delivered
                // are ignored. Consecutive numbers also keep the loss count at 0.
                const CutFrame numbered = cut(++number, frame);
                completed.clear();
                if (parityFirst) feed(numbered.parity);
                for (std::size_t i = 0; i < numbered.parts.size(); ++i)
                    if (i != missing) feed(numbered.parts[i]);
                if (!parityFirst) feed(numbered.parity);
                ASSERT_EQ(completed.size(), 1u);
                EXPECT_EQ(completed[0].first, number);
                EXPECT_EQ(completed[0].second, frame);
            }
        }
    }
    EXPECT_EQ(lost, 0);
    // The sizes make 1, 1, 2, 2 and 4 parts, each tried in two orders, so 20 frames are expected.
    EXPECT_EQ(assembler.counters().framesCompleted, quint64(number));
    EXPECT_EQ(assembler.counters().framesDropped, 0u);
}

TEST_F(FrameAssemblerTest, FrameMissingTwoPartsExpires300MillisecondsAfterItsLatestFragment) {
    // 5,000 bytes make four parts. Parts 1 and 2 are withheld, and one parity part can replace
    // only one of them.
    const CutFrame first = cut(1, patterned(5000, 1));
    feed(first.parts[0]);
    feed(first.parts[3], 100ms);
    feed(first.parity, 100ms);
    EXPECT_TRUE(completed.empty());
    // The latest fragments came at 100 ms, so at 400 ms the frame has waited exactly 300 ms and
    // stays. One microsecond more, in the feed below, is enough to drop it.
    EXPECT_EQ(assembler.discardExpired(t0 + 400ms), 0); // not yet: "more than" 300 ms
    EXPECT_EQ(assembler.framesInAssembly(), std::vector<quint32>{1});

    // A fragment of a later frame arriving after the limit discards it first.
    const CutFrame second = cut(2, patterned(5000, 2));
    feed(second.parts[0], 400'001us);
    EXPECT_EQ(lost, 1);
    EXPECT_EQ(assembler.counters().framesDropped, 1u);
    EXPECT_EQ(assembler.framesInAssembly(), std::vector<quint32>{2});
    for (std::size_t i = 1; i < second.parts.size(); ++i) feed(second.parts[i], 400'002us);
    ASSERT_EQ(completed.size(), 1u);
    EXPECT_EQ(completed[0].first, 2u);
    EXPECT_EQ(lost, 1); // frame 1 was never delivered before, so frame 2 is no gap
}

TEST_F(FrameAssemblerTest, SlowlyArrivingFrameIsKeptWhileItsFragmentsKeepComing) {
    // Paced fragments of a large frame can take longer than 300 ms in all.
    const QByteArray frame = patterned(9000, 4);
    // 9,000 bytes make seven parts, the last arriving at 1,500 ms. Each gap is 250 ms, so a limit
    // counted from the first fragment would drop the frame while one counted from the latest keeps
    // it.
    const CutFrame pieces = cut(1, frame);
    auto at = 0ms;
    for (const QByteArray &part : pieces.parts) {
        feed(part, at);
        at += 250ms;
    }
    ASSERT_EQ(completed.size(), 1u);
    EXPECT_EQ(completed[0].second, frame);
    EXPECT_EQ(lost, 0);
}

TEST_F(FrameAssemblerTest, NinthFrameInAssemblyPushesOutTheSmallestNumber) {
    // Arrival order differs from number order: the smallest number goes, not the first to come.
    for (const quint32 number : {5u, 1u, 2u, 3u, 4u, 6u, 7u, 8u}) feed(cut(number, patterned(5000, int(number))).parts[0]);
    // Eight unfinished frames fit without loss; each has one part of four, so none can complete
    // and leave.
    EXPECT_EQ(lost, 0);
    EXPECT_EQ(assembler.framesInAssembly().size(), 8u);

    const CutFrame ninth = cut(9, patterned(5000, 9));
    feed(ninth.parts[0]);
    EXPECT_EQ(lost, 1);
    EXPECT_EQ(assembler.counters().framesDropped, 1u);
    EXPECT_EQ(assembler.framesInAssembly(), (std::vector<quint32>{2, 3, 4, 5, 6, 7, 8, 9}));

    // The frames that stayed still complete.
    const CutFrame second = cut(2, patterned(5000, 2));
    // Part 0 was fed before the push-out. Completing with parts 1 to 3 shows that the frame kept
    // what it had already collected.
    for (std::size_t i = 1; i < second.parts.size(); ++i) feed(second.parts[i]);
    ASSERT_EQ(completed.size(), 1u);
    EXPECT_EQ(completed[0].second, patterned(5000, 2));
}

TEST_F(FrameAssemblerTest, InconsistentFragmentDropsItsFrame) {
    // Both fragments claim frame 4, but one header says 3,000 bytes in 3 parts and the other 5,000
    // in 4. The shared seed makes the frames' common bytes equal, so it is the headers that
    // conflict. The whole frame is dropped, since nothing tells which fragment is right.
    feed(cut(4, patterned(3000, 1)).parts[0]);
    feed(cut(4, patterned(5000, 1)).parts[1]);
    EXPECT_EQ(lost, 1);
    // The same frame under the other repair scheme does not fit either.
    feed(cut(5, patterned(3000, 1)).parts[0]);
    // Index 1 is a data part with the same count and total as the frame begun above; the repair
    // format is what differs.
    feed(cutCoded(5, patterned(3000, 1))[1]);
    EXPECT_EQ(lost, 2);
    EXPECT_EQ(assembler.counters().framesDropped, 2u);
    EXPECT_TRUE(assembler.framesInAssembly().empty());
}

TEST_F(FrameAssemblerTest, DeliversInOrderAndIgnoresRepeatsAndOlderFrames) {
    const QByteArray frame = patterned(2000, 3);
    const CutFrame one = cut(1, frame);
    feed(one.parts[0]);
    feed(one.parts[0]); // a repeated part fills nothing
    EXPECT_TRUE(completed.empty());
    feed(one.parts[1]);
    ASSERT_EQ(completed.size(), 1u);
    EXPECT_EQ(completed[0].second, frame);
    // Taken after the frame is complete, so that any later repeat counted as accepted would show
    // up as a difference.
    const quint64 accepted = assembler.counters().fragmentsAccepted;

    // The second and third copy of a keyframe, and stragglers of delivered frames, do nothing.
    for (int copy = 0; copy < 2; ++copy) {
        for (const QByteArray &part : one.parts) feed(part);
        feed(one.parity);
    }
    EXPECT_EQ(completed.size(), 1u);
    EXPECT_EQ(assembler.counters().fragmentsAccepted, accepted);
    EXPECT_TRUE(assembler.framesInAssembly().empty());

    // Frame 3 after frame 1: frame 2 was skipped, which is one loss; frame 2 is then too old.
    for (const QByteArray &part : cut(3, frame).parts) feed(part);
    ASSERT_EQ(completed.size(), 2u);
    EXPECT_EQ(lost, 1);
    for (const QByteArray &part : cut(2, frame).parts) feed(part);
    EXPECT_EQ(completed.size(), 2u);
    EXPECT_EQ(assembler.lastDelivered(), 3u);
}

// Large and small frames alternate, 6,000,000 bytes being followed by 50. Comparing the whole
// frame would reveal a wrong length or bytes left over from a larger one before it.
TEST_F(FrameAssemblerTest, ReusesSlotsAcrossFramesOfChangingSize) {
    quint32 number = 0;
    for (const qsizetype size : {100'000, 3000, 6'000'000, 50, 1401, 100'000}) {
        const QByteArray frame = patterned(size, int(size));
        const CutFrame pieces = cut(++number, frame);
        for (const QByteArray &part : pieces.parts) feed(part);
        ASSERT_EQ(completed.size(), std::size_t(number));
        EXPECT_EQ(completed.back().second, frame);
    }
}

TEST_F(FrameAssemblerTest, BlockCodeRebuildsUpToItsParityPerBlockAndNoMore) {
    struct Case {
        qsizetype size;
        int blocks;
        int parityPerBlock;
    };
    // One part; a few parts; a 100 KB frame (72 parts, one block); a keyframe of three blocks
    // whose last part is short.
    const Case cases[] = {{29, 1, 2}, {5000, 1, 2}, {100'045, 1, 9}, {400'000, 3, 11}};
    quint32 number = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.size);
        const QByteArray frame = patterned(c.size, int(c.size));
        const int count = fragmentPartCount(c.size);
        // The table is checked against the codec first, because the loss patterns below are built
        // from these numbers. 400,000 bytes make 286 data parts in three blocks with 11 parity
        // parts each, 319 datagrams in all.
        ASSERT_EQ(codedBlockCount(count), c.blocks);
        ASSERT_EQ(codedParityCount(count), c.blocks * c.parityPerBlock);

        const std::vector<QByteArray> all = cutCoded(++number, frame);
        ASSERT_EQ(int(all.size()), count + c.blocks * c.parityPerBlock);
        for (int i = 0; i < int(all.size()); ++i) {
            const auto view = parseFragment(all[std::size_t(i)]);
            ASSERT_TRUE(view) << i;
            EXPECT_EQ(view->header, (FragmentHeader{number, quint16(i), quint16(count), quint32(c.size),
                                                    quint16(c.blocks * c.parityPerBlock), true}));
            // Parity parts are as long as the longest data part: a one-part frame's are short.
            EXPECT_EQ(view->data.size(), i < count ? fragmentPartLength(quint32(c.size), i)
                                                   : std::min<qsizetype>(c.size, kFragmentPartSize));
        }

        // Lose as many parts of every block as it has parity parts, data and parity mixed, with
        // the short last part among them: the frame still comes back whole.
        std::vector<int> lostInBlock(std::size_t(c.blocks), 0);
        std::set<int> lose;
        // Walks back from the last part and stops one short of the block's parity count, which
        // leaves room for a lost parity part. For 72 parts with 9 parity parts it loses the eight
        // data parts 71, 68 and so on down to 50; the next loop then adds parity index 72 as the
        // ninth.
        for (int i = count - 1; i >= 0; i -= 3) {
            const Placement at = placeOf(i, count);
            if (lostInBlock[std::size_t(at.block)] + 1 < c.parityPerBlock) {
                ++lostInBlock[std::size_t(at.block)];
                lose.insert(i);
            }
        }
        // Fills every block up to exactly its parity count. What remains of a block is then as
        // many datagrams as it has data parts, the least from which it can be rebuilt.
        for (int i = count; i < int(all.size()); ++i) {
            const Placement at = placeOf(i, count);
            if (lostInBlock[std::size_t(at.block)] < c.parityPerBlock) {
                ++lostInBlock[std::size_t(at.block)];
                lose.insert(i);
            }
        }
        const std::size_t before = completed.size();
        for (int i = 0; i < int(all.size()); ++i)
            if (!lose.contains(i)) feed(all[std::size_t(i)]);
        ASSERT_EQ(completed.size(), before + 1);
        EXPECT_EQ(completed.back().second, frame);

        // One loss more in the last block, all of data parts: the frame cannot complete.
        const std::vector<QByteArray> next = cutCoded(++number, frame);
        int dropped = 0;
        for (int i = 0; i < int(next.size()); ++i) {
            const Placement at = placeOf(i, count);
            // `<=` lets one more drop through than the parity can replace. In the 286-part frame,
            // block 2 loses the twelve data parts 2, 5 and so on up to 35, against 11 parity
            // parts.
            const bool drop = at.block == c.blocks - 1 && !at.parity && dropped <= c.parityPerBlock;
            if (drop && i < count) {
                ++dropped;
                continue;
            }
            feed(next[std::size_t(i)]);
        }
        if (dropped > c.parityPerBlock) {
            EXPECT_EQ(completed.size(), before + 1);
            // The other blocks have everything they need, yet the frame must stay in assembly: one
            // block short holds back the whole frame.
            EXPECT_EQ(assembler.framesInAssembly(), std::vector<quint32>{number});
            // Every feed here happens at time 0, so the unfinished frame would not expire by
            // itself before the next case.
            assembler.clear();
        } else {
            // The block has fewer data parts than losses were asked for: nothing left to test.
            EXPECT_LT(count, c.parityPerBlock + 1);
        }
    }
}

// ---- Datagrams to and from the server, probes ------------------------------------------------

TEST(MediaSignalling, RegistrationDatagrams) {
    // The kind decides the leading word alone; the other arguments follow in call order, joined by
    // '|', with nothing after the last.
    EXPECT_EQ(mediaRegistrationDatagram(MediaRegistration::punch, "s1", "HOST", "731904562", "secret"),
              QByteArray("PUNCH|s1|HOST|731904562|secret"));
    EXPECT_EQ(mediaRegistrationDatagram(MediaRegistration::relay, "s1", "CONTROLLER", "258036147", "tok"),
              QByteArray("RELAY|s1|CONTROLLER|258036147|tok"));
}

TEST(MediaSignalling, ReadsServerOffers) {
    // The order must match the alternatives of the ServerOffer variant, because the test compares
    // these values with its index().
    enum Kind { none, candidate, relay, malformed };
    struct Case {
        const char *datagram;
        Kind kind;
        const char *address = nullptr;
        quint16 port = 0;
    };
    // An unknown leading word gives none, while a known word with bad fields gives malformed. The
    // word must match in full and in case. Ports are plain digits from 1 to 65535, addresses must
    // be numeric so a host name is refused, and fields after the port are ignored.
    const Case cases[] = {
        {"CANDIDATE|s|203.0.113.7|40001", candidate, "203.0.113.7", 40001},
        {"CANDIDATE|x|::1|1", candidate, "::1", 1},
        {"CANDIDATE|x|127.0.0.1|65535|extra", candidate, "127.0.0.1", 65535},
        {"CANDIDATE|x|127.0.0.1", malformed},
        {"CANDIDATE|x|127.0.0.1|0", malformed},
        {"CANDIDATE|x|127.0.0.1|65536", malformed},
        {"CANDIDATE|x|127.0.0.1|+80", malformed},
        {"CANDIDATE|x|127.0.0.1|80a", malformed},
        {"CANDIDATE|x|127.0.0.1|", malformed},
        {"CANDIDATE|x|server.example|80", malformed},
        {"CANDIDATE|x|300.1.1.1|80", malformed},
        {"RELAY_READY|s", relay},
        {"RELAY_READY", relay},
        {"RELAY_READYX|s", none},
        {"candidate|x|127.0.0.1|80", none},
        {"OK", none},
        {"", none},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.datagram);
        const ServerOffer offer = parseServerOffer(QByteArrayView(c.datagram));
        EXPECT_EQ(int(offer.index()), int(c.kind));
        // Other kinds have no address or port to compare; their table entries keep the defaults.
        if (const auto *candidateOffer = std::get_if<CandidateOffer>(&offer)) {
            EXPECT_EQ(candidateOffer->address, QHostAddress(QString::fromLatin1(c.address)));
            EXPECT_EQ(candidateOffer->port, c.port);
        }
    }
}

TEST(MediaSignalling, ProbesOpenOnlyUnderTheirKeyAndSession) {
    AesKey key{};
    key.fill(7);
    AesKey other{};
    other.fill(8);
    AesGcm cipher(key);
    AesGcm otherCipher(other);
    // The leading two bytes stay readable as version 1 and kind 1, the kind that parseFragment
    // refuses, so probes and fragments can be told apart without a key.
    const QByteArray probe = sealProbe(cipher, "session-1", kProbeRequest);
    ASSERT_EQ(probe.size(), 31);
    EXPECT_EQ(probe.left(2), QByteArray("\x01\x01", 2));
    // The opened value is compared, not just its presence, because a request and an answer differ
    // only in that sealed byte.
    EXPECT_EQ(openProbe(cipher, "session-1", probe), std::optional<quint8>(kProbeRequest));
    EXPECT_EQ(openProbe(cipher, "session-1", sealProbe(cipher, "session-1", kProbeAnswer)),
              std::optional<quint8>(kProbeAnswer));
    EXPECT_FALSE(openProbe(otherCipher, "session-1", probe));
    // Same key, different session: the session id takes part in the sealing, so a probe from one
    // session does not open in another.
    EXPECT_FALSE(openProbe(cipher, "session-2", probe));
    EXPECT_FALSE(openProbe(cipher, "session-1", probe.left(30)));
    QByteArray tampered = probe;
    // Flips a single bit beyond the two readable bytes; GCM authentication must then refuse the
    // whole probe.
    tampered[16] = char(tampered[16] ^ 1);
    EXPECT_FALSE(openProbe(cipher, "session-1", tampered));
}

} // namespace
