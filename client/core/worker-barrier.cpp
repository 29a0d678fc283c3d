// SPDX-License-Identifier: MPL-2.0
#include "client/core/worker.h"

#include "log.h"

namespace
{
const char kComponent[] = "worker_debug";
}

// Registers one more participant; wait() and waitFor() block until each registered one has
// signalled.
void Worker::Barrier::increase(int id)
{
    std::lock_guard<std::mutex> guard(mutex);
    ++count;
    Logger::LogMsg(Logger::L_INFO, kComponent,
                   "[INFO] worker.cpp(%d): worker %d register barrier\n", __LINE__, id);
}

void Worker::Barrier::signal(int id)
{
    std::lock_guard<std::mutex> guard(mutex);
    // A signal without a matching increase would wrap the count and block the waiter
    // for good; ignore it instead.
    if (count > 0) {
        --count;
    }
    // All waiters wake on every signal; their predicate sends them back to sleep until count
    // reaches 0.
    cond.notify_all();
    Logger::LogMsg(Logger::L_INFO, kComponent, "[INFO] worker.cpp(%d): worker %d reach barrier\n",
                   __LINE__, id);
}

void Worker::Barrier::wait()
{
    std::unique_lock<std::mutex> guard(mutex);
    cond.wait(guard, [this] { return count == 0; });
}

// True when count reached 0 within limit, false on timeout; a count already at 0 returns true at
// once.
bool Worker::Barrier::waitFor(std::chrono::milliseconds limit)
{
    std::unique_lock<std::mutex> guard(mutex);
    return cond.wait_for(guard, limit, [this] { return count == 0; });
}

// A set session id takes precedence and the connection id is then ignored. A set id of 0 matches
// any event; with neither set, nothing matches.
bool Worker::AbortFilter::matches(uint64_t event_sess_id, uint64_t event_conn_id) const
{
    if (sess_id_set) {
        return sess_id == 0 || sess_id == event_sess_id;
    }
    if (conn_id_set) {
        return conn_id == 0 || conn_id == event_conn_id;
    }
    return false;
}
