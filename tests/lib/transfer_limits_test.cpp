// SPDX-License-Identifier: MPL-2.0
#include "transfer-limits.h"

#include <gtest/gtest.h>

#include <chrono>

namespace
{

// Local time of a day of the week (0 = sunday) at hh:mm, for the clock hook.
time_t At(int wday, int hour, int minute)
{
    struct tm local = {};
    local.tm_year = 2026 - 1900;
    local.tm_mon = 11;
    // tm_mon 11 is December, counted from 0. wday 0 through 6 gives the 13th through the 19th, one
    // full week starting on sunday.
    local.tm_mday = 13 + wday; // 13 December 2026 is a sunday
    local.tm_hour = hour;
    local.tm_min = minute;
    // tm_isdst -1 leaves daylight saving to mktime, so the hour stays the local one asked for.
    local.tm_isdst = -1;
    return mktime(&local);
}

struct tm Local(time_t when)
{
    struct tm local = {};
    // Converts back to local broken-down time, the form Match takes.
    localtime_r(&when, &local);
    return local;
}

TEST(RateScheduleTest, BadEntriesAreNamed)
{
    const struct {
        const char *text;
        const char *error;
    } cases[] = {
        {"mon-fri 09:00-18:00 up=1MiB; holiday 00:00-24:00 up=0",
         "entry 'holiday 00:00-24:00 up=0': unknown day 'holiday' (mon, tue, wed, thu, fri, sat, "
         "sun)"},
        {"mon 9:00-18:00 up=1KiB", "entry 'mon 9:00-18:00 up=1KiB': a span HH:MM-HH:MM is "
                                   "expected, not '9:00-18:00'"},
        {"mon 09:00-24:01 up=1KiB", "entry 'mon 09:00-24:01 up=1KiB': a span HH:MM-HH:MM is "
                                    "expected, not '09:00-24:01'"},
        {"mon 22:00-06:00 up=1KiB", "entry 'mon 22:00-06:00 up=1KiB': the span ends before it "
                                    "starts (write a span past midnight as two entries)"},
        {"mon 09:00-18:00", "entry 'mon 09:00-18:00': no limit named (up=RATE, down=RATE)"},
        {"mon 09:00-18:00 left=1KiB",
         "entry 'mon 09:00-18:00 left=1KiB': up=RATE or down=RATE is expected, not 'left=1KiB'"},
        {"mon 09:00-18:00 up=fast",
         "entry 'mon 09:00-18:00 up=fast': a rate is expected: a whole number with B, KiB, MiB "
         "or GiB"},
    };
    for (const auto &c : cases) {
        RateSchedule schedule;
        std::string error;
        // Each error names the whole entry first, then what in it is wrong.
        EXPECT_FALSE(RateSchedule::Parse(c.text, schedule, error)) << c.text;
        EXPECT_EQ(c.error, error) << c.text;
    }
}

TEST(RateScheduleTest, FirstMatchingEntryWins)
{
    RateSchedule schedule;
    std::string error;
    // The empty entries after the trailing semicolons are accepted.
    ASSERT_TRUE(RateSchedule::Parse(
        "mon-fri 09:00-18:00 up=200KiB down=1MiB; fri-mon 00:00-24:00 up=0; ;", schedule, error))
        << error;
    // fri-mon wraps past sunday, so monday 18:00 falls to entry 1 because entry 0 ends at 18:00
    // exclusive. Friday 17:59 lies in both entries and gets entry 0, the first. Tuesday 08:00 and
    // wednesday 18:00 match neither.
    const struct {
        time_t when;
        int entry; // index of the entry that matches, -1 none
    } cases[] = {
        {At(1, 9, 0), 0},   {At(5, 17, 59), 0}, {At(1, 18, 0), 1}, {At(5, 8, 59), 1},
        {At(6, 12, 0), 1},  {At(0, 23, 59), 1}, {At(2, 8, 0), -1}, {At(3, 18, 0), -1},
    };
    for (const auto &c : cases) {
        const RateSchedule::Entry *entry = schedule.Match(Local(c.when));
        const RateSchedule::Entry *expected =
            c.entry < 0 ? nullptr : &schedule.Entries()[static_cast<size_t>(c.entry)];
        // ctime in the message shows which time failed.
        EXPECT_EQ(expected, entry) << ctime(&c.when);
    }
}

class TransferLimitsTest : public ::testing::Test
{
protected:
    // TransferLimits is a single process-wide instance, so every change a test makes is undone
    // here for the next test, starting with the clock hook.
    void TearDown() override
    {
        limits.SetClockForTesting(nullptr);
        limits.ResetUserLimits();
        // Id 0 is the one the daemon-level SetUserLimits call below uses.
        limits.ForgetConnection(0);
        limits.Configure(RateLimitPair(), RateSchedule());
    }

    TransferLimits &limits = TransferLimits::getInstance();
};

// The daemon's limits in force: set with set_limits, else the schedule's entry for the
// direction it names, else the configured ones.
TEST_F(TransferLimitsTest, ScheduleUserLimitsAndConfigurationInOrder)
{
    RateSchedule schedule;
    std::string error;
    ASSERT_TRUE(RateSchedule::Parse("mon-fri 09:00-18:00 up=200KiB down=1MiB; sat,sun "
                                    "00:00-24:00 up=0",
                                    schedule, error));
    RateLimitPair plain;
    plain.up = 50 << 10;
    plain.down = 70 << 10;
    limits.Configure(plain, schedule);
    // Monday 10:00 takes entry 0 in both directions. Monday 19:00 matches nothing and takes the
    // configured 50 KiB and 70 KiB. Saturday 19:00 takes entry 1, which names only up=0, so down
    // falls back to 70 KiB.
    const struct {
        time_t when;
        uint64_t up;
        uint64_t down;
    } cases[] = {
        {At(1, 10, 0), 200 << 10, 1 << 20},
        {At(1, 19, 0), 50 << 10, 70 << 10},
        {At(6, 19, 0), 0, 70 << 10},
    };
    for (const auto &c : cases) {
        // The hook holds c by reference. That is valid because cases lives to the end of the test
        // and TearDown clears the hook.
        limits.SetClockForTesting([&c] { return c.when; });
        TransferLimits::Report report = limits.DaemonReport();
        EXPECT_EQ(c.up, report.limit.up) << ctime(&c.when);
        EXPECT_EQ(c.down, report.limit.down) << ctime(&c.when);
        EXPECT_FALSE(report.user_set);
    }
    // The clock still reads saturday 19:00. Only up is set, so down stays the configured 70 KiB.
    limits.SetUserLimits(0, uint64_t(10 << 10), std::nullopt);
    EXPECT_EQ(uint64_t(10 << 10), limits.DaemonReport().limit.up);
    EXPECT_EQ(uint64_t(70 << 10), limits.DaemonReport().limit.down);
    EXPECT_TRUE(limits.DaemonReport().user_set);
    // With the user limits gone, up returns to the saturday entry's 0.
    limits.ResetUserLimits();
    EXPECT_EQ(0u, limits.DaemonReport().limit.up);
}

TEST_F(TransferLimitsTest, ConnectionLimitsAndTheLowerHolds)
{
    RateLimitPair conn;
    conn.up = 1 << 20;
    limits.SetConnectionLimits(7, conn);
    TransferLimits::Report report;
    ASSERT_TRUE(limits.ConnectionReport(7, report));
    EXPECT_EQ(uint64_t(1 << 20), report.limit.up);
    // Setting only down leaves the connection's up of 1 MiB/s in place.
    limits.SetUserLimits(7, std::nullopt, uint64_t(4096));
    ASSERT_TRUE(limits.ConnectionReport(7, report));
    EXPECT_EQ(uint64_t(1 << 20), report.limit.up);
    EXPECT_EQ(4096u, report.limit.down);

    // Daemon at 4 MiB/s, connection at 1 MiB/s: the connection's rate holds.
    RateLimitPair daemon;
    daemon.up = 4 << 20;
    limits.Configure(daemon, RateSchedule());
    std::shared_ptr<ChannelShaper> shaper = limits.ShaperFor(7);
    auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(0, shaper->Take(true, 400 << 10, nullptr));
    double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // 409600 bytes less a burst of 104857 at 1 MiB/s takes about 0.29 s, or 0.276 s with the 5%
    // slack. At the daemon's 4 MiB/s, a burst of 419430 bytes would pass it all at once.
    EXPECT_GE(took, 0.95 * ((400 << 10) - (1 << 20) / 10) / double(1 << 20));
    EXPECT_GT(limits.DaemonReport().measured.up, 0u);

    limits.ForgetConnection(7);
    // After ForgetConnection the connection has no report.
    EXPECT_FALSE(limits.ConnectionReport(7, report));
}

} // namespace
