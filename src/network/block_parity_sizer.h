#pragma once
// How many block-code parity parts a sender adds to each code block, sized from the fragment loss
// that the receiving peer reports (video_reception_report.h). Pure: no clock, no sockets.

#include "network/media_fragments.h"
#include "network/video_reception_report.h"

#include <QtGlobal>

#include <array>

namespace ostrel {

// One sending link's sizing. Event thread only (it lives in the link).
//
// A block of k data parts with p parity parts is lost when more than p of its k + p parts are.
// With no loss measured (no reports yet, stale ones, or a loss-free second) a block gets the
// base parity (codedParityPerBlock); with loss q measured, the fewest parts at or above the base
// that keep a block's failure at most kBlockFailure under independent loss q; never more than the
// receiver's bound (codedParityAcceptable), whatever a report says. So a peer that lies about its
// loss makes this side send at most 1.5 times the data plus two parts a block, the most a
// receiver takes.
//
// The loss estimate pools the reports' fragment counts, the previous pool weighted kCarry at each
// report that counted fragments, so it follows a change of the link within about a second either
// way (the viewer reports four times a second). Reports count only lost data parts of completed
// frames, not parity parts that were not needed; the loss on those is assumed to be the data's,
// at the share of parity parts this side sent since the previous report.
class BlockParitySizer {
public:
    static constexpr double kBlockFailure = 0.01;
    static constexpr double kCarry = 0.5;
    // The pool counts as at least this many fragments: a report of a few small frames, one of
    // whose parts went missing, does not raise the parity of every block on its own.
    static constexpr double kMinimumFragments = 200;
    // Frames sent since the last report after which the estimate no longer speaks for the link
    // (1.5 s at 60 frames a second): the sizing goes back to the base until reports come again.
    static constexpr int kStaleAfterFrames = 90;
    // A report may count more fragments than were sent only through duplicates the network made;
    // one whose fragments, added to all earlier ones, exceed this multiple of every fragment sent
    // describes another link or is garbage, and is refused.
    static constexpr quint64 kDuplicateAllowance = 2;

    // The most parity parts per block a receiver accepts for blocks of `blockParts` (1 … 128).
    static int maximumParityPerBlock(int blockParts) noexcept;
    // Parity parts per block of `blockParts` data parts (1 … 128) at fragment loss `loss` (0 … 1).
    static int parityFor(int blockParts, double loss) noexcept;

    // Parity parts per block now, for blocks of `blockParts` data parts (1 … 128).
    int parityPerBlock(int blockParts) const noexcept;
    // Parity parts of a whole frame of `dataParts` data parts (1 … 6000): the same number for each
    // of its blocks, as sized for the largest. 0 for a part count no frame has.
    int parityCount(int dataParts) const noexcept;

    // A frame went out with `dataParts` data and `parityParts` parity parts; `firstCopy` false
    // for the second and later copies of a keyframe (those count only as sent fragments).
    void frameSent(int dataParts, int parityParts, bool firstCopy) noexcept;
    // Takes a report of the receiving peer, received on an authenticated channel. False, and
    // nothing changes, when the report is refused (see kDuplicateAllowance). A report without
    // fragments (a still screen) keeps the estimate.
    bool onReport(const VideoReceptionReport &report) noexcept;

    // The fragment loss the sizing works from, 0 … 1.
    double lossEstimate() const noexcept;

private:
    void forgetSizes() noexcept;

    double m_lost = 0;     // pooled lost fragments, unneeded parity parts included
    double m_expected = 0; // pooled fragments expected
    double m_parityShare = 0; // parity parts per data part sent in the last period that had frames
    quint64 m_periodData = 0;
    quint64 m_periodParity = 0;
    quint64 m_sentTotal = 0;
    quint64 m_reportedTotal = 0;
    int m_framesSinceReport = 0;
    // Parity per block by block size at the current estimate; 0 where not yet worked out.
    mutable std::array<quint8, kCodedBlockParts + 1> m_sizes{};
};

} // namespace ostrel
