// SPDX-License-Identifier: MPL-2.0
#include "server/view-changes.h"

#include <algorithm>

namespace srv
{

uint64_t ViewChanges::count(uint64_t view_id)
{
    std::lock_guard<std::mutex> guard(m_lock);
    auto it = m_counts.find(view_id);
    return it == m_counts.end() ? 0 : it->second;
}

void ViewChanges::changed(uint64_t view_id)
{
    {
        std::lock_guard<std::mutex> guard(m_lock);
        // operator[] starts an unseen view at 0 before the increment. The first change gives 1, so
        // a `seen` of 0 taken from count() is passed on that change.
        ++m_counts[view_id];
    }
    // Notifying after the lock is released means woken waiters do not at once block on m_lock.
    m_signal.notify_all();
}

bool ViewChanges::waitPast(uint64_t view_id, uint64_t seen,
                           std::chrono::steady_clock::time_point until,
                           const std::atomic<int> &stop)
{
    std::unique_lock<std::mutex> guard(m_lock);
    for (;;) {
        auto it = m_counts.find(view_id);
        // The test is "differs", not "greater". A view with no entry never counts as moved,
        // whatever `seen` is.
        if (it != m_counts.end() && it->second != seen)
            return true;
        auto now = std::chrono::steady_clock::now();
        if (stop.load() != 0 || now >= until)
            return false;
        // The stop flag has no signal of its own: look at it every half second.
        auto step = std::min(until, now + std::chrono::milliseconds(500));
        // A wake may come from another view's change or be spurious; the loop checks the count and
        // both bounds again each time.
        m_signal.wait_until(guard, step);
    }
}

} // namespace srv
