// SPDX-License-Identifier: MPL-2.0
// Generation: a counter of occasions that other threads can wait to see move on. A waiter
// reads the counter before it checks its condition and then waits only while the counter
// still has that value, so an occasion between the check and the wait is never missed.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

class Generation
{
public:
    using Clock = std::chrono::steady_clock;

    uint64_t current()
    {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_value;
    }

    // Moves the counter on and wakes every waiter.
    void advance()
    {
        {
            std::lock_guard<std::mutex> guard(m_lock);
            ++m_value;
            m_scheduled = false; // this occasion covers a scheduled one
        }
        m_changed.notify_all();
    }

    // Moves the counter on at `when` at the latest (a waiter does it), unless an advance
    // comes first; an earlier schedule stands.
    void advanceBy(Clock::time_point when)
    {
        {
            std::lock_guard<std::mutex> guard(m_lock);
            if (m_scheduled && m_at <= when)
                return;
            m_scheduled = true;
            m_at = when;
        }
        // Waiters recompute how long they may sleep.
        m_changed.notify_all();
    }

    // True once the counter is no longer `seen`; false when `deadline` came first.
    bool waitPast(uint64_t seen, Clock::time_point deadline)
    {
        std::unique_lock<std::mutex> guard(m_lock);
        for (;;) {
            if (m_value != seen)
                return true;
            Clock::time_point now = Clock::now();
            if (m_scheduled && now >= m_at) {
                m_scheduled = false;
                ++m_value;
                m_changed.notify_all();
                return true;
            }
            if (now >= deadline)
                return false;
            m_changed.wait_until(guard, m_scheduled && m_at < deadline ? m_at : deadline);
        }
    }

private:
    std::mutex m_lock;
    std::condition_variable m_changed;
    uint64_t m_value = 0;
    bool m_scheduled = false;
    Clock::time_point m_at;
};
