// SPDX-License-Identifier: MPL-2.0
#include "client/core/ui-ipc-batch.h"

#include "client/core/ui-ipc-closer.h"
#include "client/core/ui-ipc.h"
#include "ipc.h"
#include "log.h"

#include <memory>
#include <vector>

namespace
{

const char kComponent[] = "channel_ui_debug";

// After a failed connection, messages are dropped at once for this long instead of each
// trying again.
const std::chrono::milliseconds kAwayFor(1000);
// Longest wait of a sender for room in the queue: about what a connection may take to
// fail, so that a user interface that stopped reading slows the daemon down but never
// stops it.
const std::chrono::milliseconds kRoomWait(5000);
// A connection stays open this long for messages that follow the last one sent, so that a
// steady trickle (a notification per file) shares it too; it lasts at most kLongest.
const std::chrono::milliseconds kLinger(25);
const std::chrono::milliseconds kLongest(1000);

} // namespace

// Never destroyed, as PeerDoneCloser: threads of other singletons may still send while the
// process exits.
NotificationBatcher &NotificationBatcher::getInstance()
{
    static NotificationBatcher *instance = new NotificationBatcher;
    return *instance;
}

void NotificationBatcher::SetEnabled(bool enabled)
{
    std::lock_guard<std::mutex> guard(m_lock);
    m_enabled = enabled;
    if (enabled && !m_thread.joinable()) {
        m_thread = std::thread([this] { run(); });
    }
}

bool NotificationBatcher::Enabled()
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_enabled;
}

bool NotificationBatcher::Queue(const PObject &msg)
{
    std::unique_lock<std::mutex> lock(m_lock);
    if (Clock::now() < m_away_until) {
        return false;
    }
    if (!m_changed.wait_for(lock, kRoomWait, [this] { return m_queue.size() < kMaxQueued; })) {
        return false;
    }
    // Only the first message wakes the sending thread: it takes all that are waiting.
    const bool was_empty = m_queue.empty();
    m_queue.push_back(msg);
    if (was_empty) {
        m_changed.notify_all();
    }
    return true;
}

void NotificationBatcher::Flush(int timeout_ms)
{
    std::unique_lock<std::mutex> lock(m_lock);
    m_changed.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                       [this] { return m_queue.empty() && !m_sending; });
}

void NotificationBatcher::run()
{
    std::unique_lock<std::mutex> lock(m_lock);
    for (;;) {
        m_changed.wait(lock, [this] { return !m_queue.empty(); });
        sendWaiting(lock);
        m_changed.notify_all();
    }
}

// One connection for what is waiting and what follows within a moment, then the end of
// this side, so that the user interface reads to the end at once; the socket stays open
// until the user interface has checked its owner and closed its side (PeerDoneCloser).
void NotificationBatcher::sendWaiting(std::unique_lock<std::mutex> &lock)
{
    m_sending = true;
    lock.unlock();
    std::unique_ptr<IPCSender> sender(new IPCSender);
    const bool connected = UI_IPC::Connect(*sender) == 0;
    lock.lock();
    if (!connected) {
        Logger::LogMsg(Logger::L_ERR, kComponent,
                       "[ERROR] ui-ipc-batch.cpp(%d): %zu notifications are not sent\n", __LINE__,
                       m_queue.size());
        m_queue.clear();
        m_away_until = Clock::now() + kAwayFor;
        m_sending = false;
        return;
    }
    const Clock::time_point opened = Clock::now();
    std::vector<PObject> batch;
    for (size_t sent = 0; sent < kMaxPerConnection; sent += batch.size()) {
        if (m_queue.empty() &&
            (Clock::now() - opened >= kLongest ||
             !m_changed.wait_for(lock, kLinger, [this] { return !m_queue.empty(); }))) {
            break;
        }
        // Everything waiting goes in one write.
        batch.clear();
        while (!m_queue.empty() && sent + batch.size() < kMaxPerConnection) {
            batch.push_back(std::move(m_queue.front()));
            m_queue.pop_front();
        }
        m_changed.notify_all();
        lock.unlock();
        const int rc = sender->sendEach(batch);
        lock.lock();
        if (rc != 0) {
            for (const PObject &msg : batch) {
                Logger::LogMsg(Logger::L_ERR, kComponent,
                               "[ERROR] ui-ipc-batch.cpp(%d): message (%s) is not sent\n",
                               __LINE__, msg.toString().c_str_utf8());
            }
            break;
        }
    }
    lock.unlock();
    sender->finishSending();
    PeerDoneCloser::getInstance().hand(std::move(sender), UI_IPC::kPeerDoneMs);
    lock.lock();
    m_sending = false;
}
