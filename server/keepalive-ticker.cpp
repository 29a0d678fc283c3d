// SPDX-License-Identifier: MPL-2.0
#include "server/keepalive-ticker.h"

#include <algorithm>
#include <chrono>
#include <system_error>

namespace srv
{

KeepAliveTicker::~KeepAliveTicker()
{
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_quit = true;
    }
    m_changed.notify_all();
    if (m_thread.joinable())
        m_thread.join();
}

void KeepAliveTicker::run(const std::function<void()> &work, const std::function<void()> &tick)
{
    add(&tick);
    // The tick must be gone before the frame that holds it, also when the work throws.
    struct Removal {
        KeepAliveTicker &ticker;
        const std::function<void()> *tick;
        ~Removal() { ticker.remove(tick); }
    } removal{*this, &tick};
    work();
}

void KeepAliveTicker::add(const std::function<void()> *tick)
{
    std::lock_guard<std::mutex> guard(m_lock);
    if (!m_thread.joinable() && !m_failed) {
        try {
            m_thread = std::thread([this] { loop(); });
        } catch (const std::system_error &) {
            m_failed = true;
        }
    }
    // The ticker never sleeps longer than a second, so it wakes for this entry in time
    // without being woken here.
    m_entries.push_back(Entry{tick, Clock::now() + std::chrono::seconds(1)});
}

void KeepAliveTicker::remove(const std::function<void()> *tick)
{
    std::unique_lock<std::mutex> guard(m_lock);
    m_changed.wait(guard, [&] { return m_ticking != tick; });
    m_entries.erase(std::find_if(m_entries.begin(), m_entries.end(),
                                 [&](const Entry &e) { return e.tick == tick; }));
}

void KeepAliveTicker::loop()
{
    std::unique_lock<std::mutex> guard(m_lock);
    while (!m_quit) {
        Clock::time_point wake = Clock::now() + std::chrono::seconds(1);
        for (const Entry &e : m_entries)
            wake = std::min(wake, e.due);
        m_changed.wait_until(guard, wake);
        // One due tick a round: it may send for a while, so it runs unlocked, and the
        // entries it leaves behind may have changed; the next round (at once when another
        // is due) looks at them again.
        const Clock::time_point now = Clock::now();
        for (Entry &e : m_entries) {
            if (m_quit || e.due > now)
                continue;
            e.due += std::chrono::seconds(1);
            const std::function<void()> *tick = m_ticking = e.tick;
            guard.unlock();
            (*tick)();
            guard.lock();
            m_ticking = nullptr;
            m_changed.notify_all();
            break;
        }
    }
}

} // namespace srv
