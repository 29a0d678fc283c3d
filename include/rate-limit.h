// SPDX-License-Identifier: MPL-2.0
// Bandwidth limits: the RATE words of the configuration and of aerolithctl, and the token
// bucket that holds one direction of traffic to a rate.
//
// A bucket fills at its rate up to 100 ms worth of bytes (the largest burst it lets pass),
// and a sender takes bytes out of it before they go. A sender that finds too few waits in
// slices of at most 100 ms, reading the rate again after each, so that a changed limit
// takes effect at once and an abort flag is seen within 100 ms. A rate of 0 lets
// everything pass. Every bucket also measures what passed through it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

// Reads "RATE": a whole number with the unit B, KiB, MiB or GiB ("512KiB", "1 MiB" and
// "0" are read; a bare number is bytes). false, with `error` saying why, otherwise.
bool ParseRate(const std::string &text, uint64_t &bytes_per_second, std::string &error);
// The rate in the largest unit that shows it whole ("200KiB", "1MiB", "0" for none).
std::string FormatRate(uint64_t bytes_per_second);

class TokenBucket
{
public:
    using Clock = std::chrono::steady_clock;

    // The longest time one wait sleeps before it looks at the rate and abort flag again,
    // and the burst a bucket holds.
    static constexpr std::chrono::milliseconds kSlice{100};

    TokenBucket() = default;
    TokenBucket(const TokenBucket &) = delete;
    TokenBucket &operator=(const TokenBucket &) = delete;

    // 0 lets everything pass.
    void SetRate(uint64_t bytes_per_second);
    uint64_t Rate() const;

    // Waits until n bytes may pass and takes them; 0, or -1 when aborted() became true
    // while waiting (what was taken so far stays taken).
    int Take(size_t n, const std::function<bool()> &aborted);

    // The most of `want` worth handing over at once: at most one burst, so that a slow
    // rate moves small pieces often rather than a large one after a long silence (which
    // the peer could take for a dead connection).
    size_t Piece(size_t want) const;

    // Bytes per second that passed over the last one to two seconds (0 after two quiet
    // seconds).
    uint64_t MeasuredRate() const;

private:
    // Adds what the rate earned since the last refill; under the lock.
    void Refill(Clock::time_point now);
    void Count(size_t n, Clock::time_point now);
    uint64_t Burst() const { return rate_ / 10 > 0 ? rate_ / 10 : 1; }

    mutable std::mutex lock_;
    uint64_t rate_ = 0;
    double level_ = 0;
    Clock::time_point refilled_ = Clock::now();
    // The meter: the running window (about a second) and the one before it.
    Clock::time_point window_start_ = Clock::now();
    uint64_t window_bytes_ = 0;
    Clock::duration last_window_ = Clock::duration::zero();
    uint64_t last_window_bytes_ = 0;
};
