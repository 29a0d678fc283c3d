// SPDX-License-Identifier: MPL-2.0
#include "rate-limit.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace
{

using Clock = std::chrono::steady_clock;

double SecondsSince(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

TEST(RateLimitTest, ParsesAndFormatsRates)
{
    const struct {
        const char *text;
        uint64_t rate;
    } good[] = {{"0", 0}, {"4096", 4096}, {"100B", 100}, {"200KiB", 200 * 1024},
                {" 1 MiB ", 1 << 20}, {"2GiB", 2ull << 30}};
    for (const auto &c : good) {
        uint64_t rate = 1;
        std::string error;
        EXPECT_TRUE(ParseRate(c.text, rate, error)) << c.text << ": " << error;
        EXPECT_EQ(c.rate, rate) << c.text;
    }
    const struct {
        const char *text;
        const char *error;
    } bad[] = {{"", "a rate is expected: a whole number with B, KiB, MiB or GiB"},
               {"fast", "a rate is expected: a whole number with B, KiB, MiB or GiB"},
               {"-1KiB", "a rate is expected: a whole number with B, KiB, MiB or GiB"},
               {"1.5MiB", "unknown unit '.5MiB': B, KiB, MiB or GiB is expected"},
               {"1MB", "unknown unit 'MB': B, KiB, MiB or GiB is expected"},
               {"99999999999GiB", "the rate is too large"}};
    for (const auto &c : bad) {
        uint64_t rate = 0;
        std::string error;
        EXPECT_FALSE(ParseRate(c.text, rate, error)) << c.text;
        EXPECT_EQ(c.error, error) << c.text;
    }
    EXPECT_EQ("0", FormatRate(0));
    EXPECT_EQ("200KiB", FormatRate(200 * 1024));
    EXPECT_EQ("1MiB", FormatRate(1 << 20));
    EXPECT_EQ("1500B", FormatRate(1500));
}

// A sender gets a burst of 100 ms of the rate at once, the rest at the rate; the meter
// sees what passed.
TEST(RateLimitTest, BucketHoldsTheRateAfterOneBurst)
{
    TokenBucket bucket;
    bucket.SetRate(1 << 20);
    Clock::time_point start = Clock::now();
    // Three chunks larger than the burst, as the stream hands them over.
    for (int i = 0; i < 5; ++i)
        ASSERT_EQ(0, bucket.Take(81920, nullptr));
    // 400 KiB less the 102.4 KiB burst at 1 MiB/s.
    double expected = (5 * 81920 - (1 << 20) / 10) / double(1 << 20);
    EXPECT_GE(SecondsSince(start), expected * 0.95);
    EXPECT_LE(SecondsSince(start), expected + 0.5);
    EXPECT_GT(bucket.MeasuredRate(), 0u);
    // A slow rate moves small pieces: never more than one burst at once.
    EXPECT_EQ(size_t((1 << 20) / 10), bucket.Piece(1 << 20));
    EXPECT_EQ(size_t(1000), bucket.Piece(1000));

    TokenBucket open;
    EXPECT_EQ(size_t(64 << 20), open.Piece(64 << 20));
    start = Clock::now();
    ASSERT_EQ(0, open.Take(64 << 20, nullptr));
    EXPECT_LT(SecondsSince(start), 0.1);
}

// A waiting sender sees a new rate and the abort flag within one slice (100 ms).
TEST(RateLimitTest, WaitingSenderSeesNewRateAndAbort)
{
    TokenBucket bucket;
    bucket.SetRate(1024);
    ASSERT_EQ(0, bucket.Take(102, nullptr)); // the burst
    std::thread lift([&bucket] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        bucket.SetRate(0);
    });
    Clock::time_point start = Clock::now();
    EXPECT_EQ(0, bucket.Take(1 << 20, nullptr)); // 1000 s at the old rate
    EXPECT_LT(SecondsSince(start), 1.0);
    lift.join();

    bucket.SetRate(1024);
    std::atomic<bool> abort{false};
    std::thread stop([&abort] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        abort = true;
    });
    start = Clock::now();
    EXPECT_EQ(-1, bucket.Take(1 << 20, [&abort] { return abort.load(); }));
    EXPECT_LT(SecondsSince(start), 1.0);
    stop.join();
}

} // namespace
