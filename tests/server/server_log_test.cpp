#include "server_log.h"

#include <gtest/gtest.h>

namespace ostrel::server {
namespace {

using std::chrono::milliseconds;

TEST(LogThrottleTest, BurstThenRateAndTheHeldBackCountIsReported) {
    LogThrottle throttle(2, 5);  // two lines a second, bursts of five
    const auto t0 = std::chrono::steady_clock::now();
    const auto noisy = asio::ip::make_address("10.0.0.1");
    const auto quiet = asio::ip::make_address("10.0.0.2");
    size_t heldBack = 99;
    int written = 0;
    for (int i = 0; i < 100; ++i)
        written += throttle.admit(noisy, t0, heldBack);
    EXPECT_EQ(written, 5);
    // Another address has its own allowance.
    EXPECT_TRUE(throttle.admit(quiet, t0, heldBack));
    EXPECT_EQ(heldBack, 0u);
    // Half a second later one more line may go, carrying the count of those held back.
    ASSERT_TRUE(throttle.admit(noisy, t0 + milliseconds(500), heldBack));
    EXPECT_EQ(heldBack, 95u);
    EXPECT_FALSE(throttle.admit(noisy, t0 + milliseconds(500), heldBack));
    // drain() reports what is still held back once the address may write again, and forgets
    // addresses that have nothing left.
    EXPECT_TRUE(throttle.drain(t0 + milliseconds(600)).empty());
    const auto drained = throttle.drain(t0 + milliseconds(1000));
    ASSERT_EQ(drained.size(), 1u);
    EXPECT_EQ(drained[0].first, noisy);
    EXPECT_EQ(drained[0].second, 1u);
    EXPECT_TRUE(throttle.drain(t0 + milliseconds(10'000)).empty());
    EXPECT_EQ(throttle.trackedAddresses(), 0u);
}

}  // namespace
}  // namespace ostrel::server
