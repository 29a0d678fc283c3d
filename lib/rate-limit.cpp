// SPDX-License-Identifier: MPL-2.0
// RATE words and the token bucket of one direction of traffic.
#include "rate-limit.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <thread>

namespace
{

struct Unit {
    const char *name;
    uint64_t factor;
};

// Largest first: FormatRate picks the first that shows the rate whole.
const Unit kUnits[] = {{"GiB", 1ull << 30}, {"MiB", 1ull << 20}, {"KiB", 1ull << 10}, {"B", 1}};

double Seconds(TokenBucket::Clock::duration d)
{
    return std::chrono::duration<double>(d).count();
}

} // namespace

bool ParseRate(const std::string &text, uint64_t &bytes_per_second, std::string &error)
{
    size_t i = 0;
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i])))
        ++i;
    size_t digits = i;
    while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])))
        ++i;
    if (i == digits) {
        error = "a rate is expected: a whole number with B, KiB, MiB or GiB";
        return false;
    }
    errno = 0;
    unsigned long long number = std::strtoull(text.substr(digits, i - digits).c_str(), nullptr, 10);
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i])))
        ++i;
    size_t end = text.find_last_not_of(" \t");
    std::string unit = i <= end && end != std::string::npos ? text.substr(i, end + 1 - i) : "";
    uint64_t factor = unit.empty() ? 1 : 0;
    for (const Unit &u : kUnits) {
        if (unit == u.name)
            factor = u.factor;
    }
    if (factor == 0) {
        error = "unknown unit '" + unit + "': B, KiB, MiB or GiB is expected";
        return false;
    }
    if (errno == ERANGE || number > UINT64_MAX / factor) {
        error = "the rate is too large";
        return false;
    }
    bytes_per_second = number * factor;
    return true;
}

std::string FormatRate(uint64_t bytes_per_second)
{
    if (bytes_per_second == 0)
        return "0";
    for (const Unit &u : kUnits) {
        if (bytes_per_second % u.factor == 0)
            return std::to_string(bytes_per_second / u.factor) + u.name;
    }
    return std::to_string(bytes_per_second) + "B";
}

void TokenBucket::SetRate(uint64_t bytes_per_second)
{
    std::lock_guard<std::mutex> guard(lock_);
    Clock::time_point now = Clock::now();
    Refill(now);
    rate_ = bytes_per_second;
    refilled_ = now;
    if (level_ > static_cast<double>(Burst()))
        level_ = static_cast<double>(Burst());
}

uint64_t TokenBucket::Rate() const
{
    std::lock_guard<std::mutex> guard(lock_);
    return rate_;
}

void TokenBucket::Refill(Clock::time_point now)
{
    if (rate_ != 0) {
        level_ += Seconds(now - refilled_) * static_cast<double>(rate_);
        if (level_ > static_cast<double>(Burst()))
            level_ = static_cast<double>(Burst());
    }
    refilled_ = now;
}

void TokenBucket::Count(size_t n, Clock::time_point now)
{
    Clock::duration elapsed = now - window_start_;
    if (elapsed >= std::chrono::seconds(1)) {
        // A window that ended long ago says nothing about now.
        bool recent = elapsed < std::chrono::seconds(2);
        last_window_bytes_ = recent ? window_bytes_ : 0;
        last_window_ = recent ? elapsed : Clock::duration::zero();
        window_start_ = now;
        window_bytes_ = 0;
    }
    window_bytes_ += n;
}

int TokenBucket::Take(size_t n, const std::function<bool()> &aborted)
{
    while (n > 0) {
        std::chrono::duration<double> wait{0};
        {
            std::lock_guard<std::mutex> guard(lock_);
            Clock::time_point now = Clock::now();
            Refill(now);
            // A piece larger than the burst could never be had at once: take it in bursts.
            size_t piece = rate_ == 0 || n < Burst() ? n : static_cast<size_t>(Burst());
            if (rate_ == 0 || level_ >= static_cast<double>(piece)) {
                if (rate_ != 0)
                    level_ -= static_cast<double>(piece);
                Count(piece, now);
                n -= piece;
                continue;
            }
            wait = std::chrono::duration<double>((static_cast<double>(piece) - level_) /
                                                 static_cast<double>(rate_));
        }
        if (aborted && aborted())
            return -1;
        std::this_thread::sleep_for(
            std::min<std::chrono::duration<double>>(wait, std::chrono::duration<double>(kSlice)));
    }
    return 0;
}

size_t TokenBucket::Piece(size_t want) const
{
    std::lock_guard<std::mutex> guard(lock_);
    return rate_ == 0 || want < Burst() ? want : static_cast<size_t>(Burst());
}

uint64_t TokenBucket::MeasuredRate() const
{
    std::lock_guard<std::mutex> guard(lock_);
    Clock::duration elapsed = Clock::now() - window_start_;
    if (elapsed >= std::chrono::seconds(2))
        return 0;
    // The running window and the one before it; a young first window counts as at least
    // a quarter second, so that its first burst does not read as a huge rate.
    double span = Seconds(last_window_ + elapsed);
    if (span < 0.25)
        span = 0.25;
    return static_cast<uint64_t>((last_window_bytes_ + window_bytes_) / span);
}
