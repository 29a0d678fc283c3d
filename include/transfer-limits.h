// SPDX-License-Identifier: MPL-2.0
// TransferLimits: the bandwidth limits of the daemon as a whole and of each connection, and
// the token buckets that hold the transfers to them.
//
// Every channel of a connection shares the connection's two buckets (upload, download),
// and every channel of the daemon the daemon's two, so that all transfers of a connection
// share its limit and all transfers together the daemon's; a byte passes both buckets, so
// the lower limit holds. Only the content of files is shaped (PStream's binary items):
// requests, answers, held pulls and keep-alives pass at once.
//
// The limits in force, per direction:
//   daemon:     set with set_limits, else the first schedule entry holding the local time
//               that names the direction, else limit_up / limit_down of the configuration;
//   connection: set with set_limits for it, else its link_connection members.
// 0 means no limit. The schedule is looked at again at least once a second while data
// flows and whenever the status is read.
#pragma once

#include "rate-limit.h"
#include "rate-schedule.h"

#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

struct RateLimitPair {
    uint64_t up = 0;
    uint64_t down = 0;
};

// What one channel passes its file bytes through: its connection's and the daemon's
// buckets.
class ChannelShaper
{
public:
    ChannelShaper(std::shared_ptr<TokenBucket> conn_up, std::shared_ptr<TokenBucket> conn_down,
                  std::shared_ptr<TokenBucket> daemon_up, std::shared_ptr<TokenBucket> daemon_down);

    // The most of `want` bytes to send (upload) or receive in one piece: one burst of the
    // lower limit.
    size_t Piece(bool upload, size_t want) const;
    // Waits until n bytes may be sent (upload) or received; 0, or -1 when aborted.
    int Take(bool upload, size_t n, const std::function<bool()> &aborted);

private:
    std::shared_ptr<TokenBucket> conn_[2];   // [0] upload, [1] download
    std::shared_ptr<TokenBucket> daemon_[2];
};

class TransferLimits
{
public:
    static TransferLimits &getInstance();

    struct Report {
        RateLimitPair limit;    // in force now
        RateLimitPair measured; // bytes per second over the last one to two seconds
        bool user_set = false;  // a set_limits decides at least one direction
    };

    // The configuration: plain daemon-wide limits and the schedule.
    void Configure(const RateLimitPair &plain, const RateSchedule &schedule);
    // set_limits for the daemon (conn_id 0) or one connection; a direction left empty
    // keeps what it had.
    void SetUserLimits(uint64_t conn_id, std::optional<uint64_t> up, std::optional<uint64_t> down);
    // Drops every limit set with set_limits: the configured ones hold again.
    void ResetUserLimits();
    // The limits a connection came with (link_connection, reload_connection).
    void SetConnectionLimits(uint64_t conn_id, const RateLimitPair &limits);
    // A connection removed (0: every connection); its channels keep their buckets until
    // they are deleted.
    void ForgetConnection(uint64_t conn_id);

    // The buckets for a new channel of that connection.
    std::shared_ptr<ChannelShaper> ShaperFor(uint64_t conn_id);

    Report DaemonReport();
    // false when the connection is unknown.
    bool ConnectionReport(uint64_t conn_id, Report &report);

    // Looks at the schedule again when a second has passed since the last look.
    void Tick();

    // Tests: the wall clock the schedule is read with (null: the real one).
    void SetClockForTesting(std::function<time_t()> clock);

private:
    struct Buckets {
        std::shared_ptr<TokenBucket> up = std::make_shared<TokenBucket>();
        std::shared_ptr<TokenBucket> down = std::make_shared<TokenBucket>();
        RateLimitPair configured;
        std::optional<uint64_t> user_up;
        std::optional<uint64_t> user_down;
    };

    TransferLimits() = default;
    // Sets every bucket's rate from the limits in force; under the lock.
    void Apply();
    RateLimitPair DaemonInForce() const;
    Buckets &ConnectionBuckets(uint64_t conn_id);
    static Report ReportOf(const Buckets &buckets);

    std::mutex lock_;
    Buckets daemon_;
    RateSchedule schedule_;
    std::map<uint64_t, Buckets> connections_;
    std::function<time_t()> clock_;
    std::chrono::steady_clock::time_point applied_{};
};
