// SPDX-License-Identifier: MPL-2.0
// The daemon's and the connections' bandwidth limits and their buckets.
#include "transfer-limits.h"

#include <utility>

// In both arrays, index 0 holds the upload bucket and index 1 the download bucket; the buckets are
// shared with TransferLimits, so rates it sets later also reach this shaper.
ChannelShaper::ChannelShaper(std::shared_ptr<TokenBucket> conn_up,
                             std::shared_ptr<TokenBucket> conn_down,
                             std::shared_ptr<TokenBucket> daemon_up,
                             std::shared_ptr<TokenBucket> daemon_down)
    : conn_{std::move(conn_up), std::move(conn_down)},
      daemon_{std::move(daemon_up), std::move(daemon_down)}
{
}

int ChannelShaper::Take(bool upload, size_t n, const std::function<bool()> &aborted)
{
    // This runs first so that a schedule boundary passed since the last apply takes effect before
    // any tokens are taken.
    TransferLimits::getInstance().Tick();
    int dir = upload ? 0 : 1;
    // Both buckets refill meanwhile, so taking from one after the other holds the
    // transfer to the lower rate.
    if (conn_[dir]->Take(n, aborted) != 0)
        return -1;
    // The result is -1 when the connection bucket's Take fails, and otherwise whatever the daemon
    // bucket's Take returns.
    return daemon_[dir]->Take(n, aborted);
}

size_t ChannelShaper::Piece(bool upload, size_t want) const
{
    int dir = upload ? 0 : 1;
    // The connection bucket's answer is passed to the daemon bucket, so both limits shape the size
    // of the piece.
    return daemon_[dir]->Piece(conn_[dir]->Piece(want));
}

TransferLimits &TransferLimits::getInstance()
{
    // A function-local static is built once, on first use, and its initialisation is thread-safe.
    static TransferLimits instance;
    return instance;
}

void TransferLimits::Configure(const RateLimitPair &plain, const RateSchedule &schedule)
{
    // Each public method takes lock_ first; Apply and ConnectionBuckets rely on it being held.
    std::lock_guard<std::mutex> guard(lock_);
    daemon_.configured = plain;
    schedule_ = schedule;
    Apply();
}

void TransferLimits::SetUserLimits(uint64_t conn_id, std::optional<uint64_t> up,
                                   std::optional<uint64_t> down)
{
    std::lock_guard<std::mutex> guard(lock_);
    // conn_id 0 stands for the daemon-wide buckets, and any other id creates its connection entry
    // if it is absent. An empty optional keeps the previous override, so one direction can be set
    // alone.
    Buckets &buckets = conn_id == 0 ? daemon_ : ConnectionBuckets(conn_id);
    if (up)
        buckets.user_up = up;
    if (down)
        buckets.user_down = down;
    Apply();
}

void TransferLimits::ResetUserLimits()
{
    std::lock_guard<std::mutex> guard(lock_);
    // Once the overrides are cleared, every limit falls back to the configured rates or, for the
    // daemon, the schedule.
    daemon_.user_up.reset();
    daemon_.user_down.reset();
    for (auto &entry : connections_) {
        entry.second.user_up.reset();
        entry.second.user_down.reset();
    }
    Apply();
}

void TransferLimits::SetConnectionLimits(uint64_t conn_id, const RateLimitPair &limits)
{
    std::lock_guard<std::mutex> guard(lock_);
    ConnectionBuckets(conn_id).configured = limits;
    Apply();
}

void TransferLimits::ForgetConnection(uint64_t conn_id)
{
    std::lock_guard<std::mutex> guard(lock_);
    // 0 forgets every connection. Shapers already handed out keep their shared buckets, but Apply
    // no longer updates them.
    if (conn_id == 0)
        connections_.clear();
    else
        connections_.erase(conn_id);
}

std::shared_ptr<ChannelShaper> TransferLimits::ShaperFor(uint64_t conn_id)
{
    std::lock_guard<std::mutex> guard(lock_);
    Buckets &conn = ConnectionBuckets(conn_id);
    return std::make_shared<ChannelShaper>(conn.up, conn.down, daemon_.up, daemon_.down);
}

TransferLimits::Buckets &TransferLimits::ConnectionBuckets(uint64_t conn_id)
{
    // operator[] inserts a default Buckets for an id that has no entry yet.
    return connections_[conn_id];
}

RateLimitPair TransferLimits::DaemonInForce() const
{
    // Precedence, lowest first, is: the configured limits, the matching schedule entry per
    // direction, then the user override. With configured up 1000 and an entry with up 500, up is
    // 500; a user_up of 200 then gives 200. If localtime_r fails, the schedule is ignored.
    RateLimitPair limits = daemon_.configured;
    if (!schedule_.Empty()) {
        time_t now = clock_ ? clock_() : time(nullptr);
        struct tm local;
        const RateSchedule::Entry *entry =
            localtime_r(&now, &local) != nullptr ? schedule_.Match(local) : nullptr;
        if (entry != nullptr && entry->has_up)
            limits.up = entry->up;
        if (entry != nullptr && entry->has_down)
            limits.down = entry->down;
    }
    limits.up = daemon_.user_up.value_or(limits.up);
    limits.down = daemon_.user_down.value_or(limits.down);
    return limits;
}

void TransferLimits::Apply()
{
    RateLimitPair daemon = DaemonInForce();
    daemon_.up->SetRate(daemon.up);
    daemon_.down->SetRate(daemon.down);
    for (auto &entry : connections_) {
        Buckets &conn = entry.second;
        // Connections use only their configured limits and user overrides; the schedule applies to
        // the daemon buckets alone.
        conn.up->SetRate(conn.user_up.value_or(conn.configured.up));
        conn.down->SetRate(conn.user_down.value_or(conn.configured.down));
    }
    // Tick measures the one-second interval from this moment.
    applied_ = std::chrono::steady_clock::now();
}

void TransferLimits::Tick()
{
    std::lock_guard<std::mutex> guard(lock_);
    // Only a non-empty schedule can change with time, so without one Tick does nothing; with one
    // it re-applies at most once a second.
    if (!schedule_.Empty() && std::chrono::steady_clock::now() - applied_ >= std::chrono::seconds(1))
        Apply();
}

TransferLimits::Report TransferLimits::ReportOf(const Buckets &buckets)
{
    Report report;
    report.limit.up = buckets.up->Rate();
    report.limit.down = buckets.down->Rate();
    report.measured.up = buckets.up->MeasuredRate();
    report.measured.down = buckets.down->MeasuredRate();
    // This is true when either direction has an override.
    report.user_set = buckets.user_up.has_value() || buckets.user_down.has_value();
    return report;
}

TransferLimits::Report TransferLimits::DaemonReport()
{
    std::lock_guard<std::mutex> guard(lock_);
    // It re-applies first so that the reported daemon limit matches the schedule entry in force
    // now.
    Apply();
    return ReportOf(daemon_);
}

bool TransferLimits::ConnectionReport(uint64_t conn_id, Report &report)
{
    std::lock_guard<std::mutex> guard(lock_);
    auto it = connections_.find(conn_id);
    // Unknown ids are not created here; the method returns false and leaves report untouched.
    if (it == connections_.end())
        return false;
    report = ReportOf(it->second);
    return true;
}

void TransferLimits::SetClockForTesting(std::function<time_t()> clock)
{
    std::lock_guard<std::mutex> guard(lock_);
    clock_ = std::move(clock);
    // It applies at once so that the new clock's time decides which schedule entry is in force.
    Apply();
}
