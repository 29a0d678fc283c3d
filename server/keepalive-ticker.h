// SPDX-License-Identifier: MPL-2.0
// Keep-alives for requests whose answer takes long to prepare. A request's work runs on its
// connection's own thread; this one thread, shared by every connection, calls each running
// request's tick every second from the request's start, and the tick sends a keep-alive
// when one is due. Handing each request to a thread of its own and back cost two thread
// switches a request.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace srv
{

class KeepAliveTicker
{
public:
    KeepAliveTicker() = default;
    ~KeepAliveTicker();
    KeepAliveTicker(const KeepAliveTicker &) = delete;
    KeepAliveTicker &operator=(const KeepAliveTicker &) = delete;

    // Calls `work` on this thread and `tick` on the ticker's thread a second after the
    // start and every second after that until `work` returns; `tick` has returned for good
    // when this returns. Without a ticker thread (none could be started) the work runs
    // without ticks.
    void run(const std::function<void()> &work, const std::function<void()> &tick);

private:
    void add(const std::function<void()> *tick);
    void remove(const std::function<void()> *tick);
    void loop();

    std::mutex m_lock;
    std::condition_variable m_changed;
    using Clock = std::chrono::steady_clock;
    struct Entry {
        const std::function<void()> *tick;
        Clock::time_point due;
    };
    std::vector<Entry> m_entries;
    const std::function<void()> *m_ticking = nullptr;
    bool m_quit = false;
    bool m_failed = false;
    std::thread m_thread;
};

} // namespace srv
