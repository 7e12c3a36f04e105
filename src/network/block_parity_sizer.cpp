#include "network/block_parity_sizer.h"

#include <algorithm>
#include <cmath>

namespace ostrel {

namespace {

// P(more than `parity` of `parts` parts lost) when each is lost independently with probability
// `loss` (0 < loss < 1): one minus the binomial distribution up to `parity`.
double blockFailure(int parts, int parity, double loss) noexcept {
    const double odds = loss / (1 - loss);
    double term = std::pow(1 - loss, parts); // P(none lost); above 1e-77 for parts < 256, loss ≤ 0.5
    double held = term;
    for (int lost = 0; lost < parity; ++lost) {
        term *= double(parts - lost) / double(lost + 1) * odds;
        held += term;
    }
    return std::max(0.0, 1 - held);
}

// Above this no parity within the receiver's bound saves a block of more than a few parts; the
// sizing is at its bound long before.
constexpr double kLossCeiling = 0.5;

} // namespace

int BlockParitySizer::maximumParityPerBlock(int blockParts) noexcept {
    // codedParityAcceptable: p ≤ 2 + half the largest block, and block plus parity below 256.
    return std::min(2 + blockParts / 2, 255 - blockParts);
}

int BlockParitySizer::parityFor(int blockParts, double loss) noexcept {
    const int k = std::clamp(blockParts, 1, kCodedBlockParts);
    const int base = codedParityPerBlock(k);
    const int most = maximumParityPerBlock(k);
    // Also a NaN: no measurement, the base.
    if (!(loss > 0)) return base;
    if (loss >= kLossCeiling) return most;
    for (int p = base; p < most; ++p)
        if (blockFailure(k + p, p, loss) <= kBlockFailure) return p;
    return most;
}

int BlockParitySizer::parityPerBlock(int blockParts) const noexcept {
    const int k = std::clamp(blockParts, 1, kCodedBlockParts);
    quint8 &size = m_sizes[size_t(k)];
    if (size == 0) size = quint8(parityFor(k, lossEstimate()));
    return size;
}

int BlockParitySizer::parityCount(int dataParts) const noexcept {
    if (dataParts <= 0 || dataParts > kMaxFragmentParts) return 0;
    const int blocks = codedBlockCount(dataParts);
    return blocks * parityPerBlock((dataParts + blocks - 1) / blocks);
}

void BlockParitySizer::frameSent(int dataParts, int parityParts, bool firstCopy) noexcept {
    m_sentTotal += quint64(std::max(dataParts, 0)) + quint64(std::max(parityParts, 0));
    if (!firstCopy) return;
    m_periodData += quint64(std::max(dataParts, 0));
    m_periodParity += quint64(std::max(parityParts, 0));
    if (++m_framesSinceReport > kStaleAfterFrames && m_expected > 0) {
        m_lost = 0;
        m_expected = 0;
        forgetSizes();
    }
}

bool BlockParitySizer::onReport(const VideoReceptionReport &report) noexcept {
    const quint64 reported = quint64(report.fragmentsReceived) + quint64(report.fragmentsLost);
    if (m_reportedTotal + reported > kDuplicateAllowance * m_sentTotal) return false;
    m_reportedTotal += reported;
    m_framesSinceReport = 0;
    if (m_periodData > 0) m_parityShare = double(m_periodParity) / double(m_periodData);
    m_periodData = 0;
    m_periodParity = 0;
    if (reported == 0) return true;
    const double lost = double(report.fragmentsLost);
    const double unneededParityLost = lost * m_parityShare;
    m_lost = kCarry * m_lost + lost + unneededParityLost;
    m_expected = kCarry * m_expected + double(reported) + unneededParityLost;
    forgetSizes();
    return true;
}

double BlockParitySizer::lossEstimate() const noexcept {
    return std::clamp(m_lost / std::max(m_expected, kMinimumFragments), 0.0, 1.0);
}

void BlockParitySizer::forgetSizes() noexcept { m_sizes.fill(0); }

} // namespace ostrel
