// SPDX-License-Identifier: MPL-2.0
// Which views changed, for the pulls that wait for a change: every committed upload or
// removal counts its view up, and a held pull sleeps until the count of its view moves,
// its bound passes or the server stops.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>

namespace srv
{

class ViewChanges
{
public:
    // The view's change count so far.
    uint64_t count(uint64_t view_id);
    // Counts a committed change of the view and wakes the pulls waiting on it.
    void changed(uint64_t view_id);
    // Waits until the view's count differs from `seen`, `until` passes or `stop` is set.
    // true when the count moved.
    bool waitPast(uint64_t view_id, uint64_t seen, std::chrono::steady_clock::time_point until,
                  const std::atomic<int> &stop);

private:
    std::mutex m_lock;
    std::condition_variable m_signal;
    std::map<uint64_t, uint64_t> m_counts;
};

} // namespace srv
