// SPDX-License-Identifier: MPL-2.0
// NotificationBatcher: notifications on shared connections. A user interface that reads
// several messages from one connection, one after the other until the daemon ends its
// side of it, says so when it links ("notify_batch"). Its notifications are then queued
// and sent by one thread, in the order they were made, as many on one connection as are
// waiting, instead of a connection (and its owner check at both ends) for each one.
// Without that word every notification keeps a connection of its own.
#pragma once

#include "protocol/object.h"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <thread>

class NotificationBatcher
{
public:
    // Messages waiting at most; a thread that finds the queue full waits for room, as
    // long as a connection may take to fail, and then drops its message.
    static const size_t kMaxQueued = 4096;
    // Messages sent on one connection at most.
    static const size_t kMaxPerConnection = 512;

    static NotificationBatcher &getInstance();

    void SetEnabled(bool enabled);
    bool Enabled();
    // Queues msg. False when it is dropped: the user interface could not be reached a
    // moment ago, or the queue stayed full.
    bool Queue(const PObject &msg);
    // Waits until the messages queued so far are sent or dropped, at most timeout_ms.
    void Flush(int timeout_ms);

    NotificationBatcher(const NotificationBatcher &) = delete;
    NotificationBatcher &operator=(const NotificationBatcher &) = delete;

private:
    using Clock = std::chrono::steady_clock;

    NotificationBatcher() = default;
    ~NotificationBatcher() = delete;
    void run();
    // Sends the waiting messages on one connection; called and returning with the lock held.
    void sendWaiting(std::unique_lock<std::mutex> &lock);

    std::mutex m_lock;
    std::condition_variable m_changed;
    std::deque<PObject> m_queue;
    bool m_enabled = false;
    bool m_sending = false;
    Clock::time_point m_away_until;
    std::thread m_thread;
};
