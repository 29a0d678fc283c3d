// SPDX-License-Identifier: MPL-2.0
#include "rsapi-cpp/handler-lane.h"

#include <system_error>

HandlerLane::~HandlerLane()
{
    // An update in flight completes before the thread is told to stop; stopping is set under the
    // lock so that loop() cannot miss the wake-up.
    finish();
    if (!worker.joinable())
        return;
    {
        std::lock_guard<std::mutex> guard(lock);
        stopping = true;
    }
    wake.notify_all();
    worker.join();
}

void HandlerLane::start(RSHandler *handler, const uint8_t *bytes, size_t n)
{
    finish();
    // The thread is created on first use and kept for later pieces.
    if (!worker.joinable()) {
        try {
            worker = std::thread(&HandlerLane::loop, this);
        } catch (const std::system_error &) {
            // No thread to be had: the pass goes on one piece at a time.
            std::lock_guard<std::mutex> guard(lock);
            // The result is stored as if a thread had run it, so finish() returns it.
            result = handler->update(bytes, n);
            busy = false;
            return;
        }
    }
    {
        std::lock_guard<std::mutex> guard(lock);
        job = handler;
        job_bytes = bytes;
        job_size = n;
        // busy is set with the job under one lock, so a finish() that follows start() always waits
        // for this job.
        busy = true;
    }
    wake.notify_all();
}

int HandlerLane::finish()
{
    std::unique_lock<std::mutex> guard(lock);
    wake.wait(guard, [this] { return !busy; });
    const int rc = result;
    // Cleared so that a second finish() gives 0.
    result = 0;
    return rc;
}

void HandlerLane::loop()
{
    std::unique_lock<std::mutex> guard(lock);
    for (;;) {
        wake.wait(guard, [this] { return stopping || job != nullptr; });
        // Woken with no job means stopping; a job pending when stopping is set still runs first.
        if (job == nullptr)
            return;
        RSHandler *handler = job;
        const uint8_t *bytes = job_bytes;
        const size_t n = job_size;
        job = nullptr;
        // The lock is not held during the long update, so start() and finish() can take it.
        guard.unlock();
        const int rc = handler->update(bytes, n);
        guard.lock();
        result = rc;
        busy = false;
        // One condition variable serves both the worker and finish(), hence notify_all.
        wake.notify_all();
    }
}
