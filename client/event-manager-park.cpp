// SPDX-License-Identifier: MPL-2.0
// EventManager: events that fail again wait out a back-off in their session's tree instead
// of being retried in place, so that one file that cannot sync (locked, no space, a folder
// that cannot be written, a server that is down) neither ties up a worker nor holds up the
// other events of its session.
#include "client/event-manager.h"

#include "log.h"

#include <sys/statvfs.h>

#include <cstdint>
#include <utility>

namespace
{

const char kComponent[] = "event_manager_debug";

// A first park waits 3 s and each later park of the same record doubles it, up to 300 s, or 30 s
// for a short wait.
const int kFirstWaitSeconds = 3;
const int kLongestWaitSeconds = 300;
const int kLongestShortWaitSeconds = 30;
// How often the file systems of downloads parked for room are looked at: a disk that
// empties lets them go within seconds, whatever their back-off has grown to.
const std::chrono::seconds kRoomCheckPeriod(2);

// `parks` counts the record's parks including this one. Doubling stops once the cap is reached, so
// with a cap of 30: parks 1 gives 3, parks 4 gives 24, and parks 5 gives 48, which is clipped to
// 30. A `parks` of 0 also gives 3.
int waitSeconds(unsigned parks, int cap)
{
    long long seconds = kFirstWaitSeconds;
    for (unsigned i = 1; i < parks && seconds < cap; ++i) {
        seconds *= 2;
    }
    return static_cast<int>(seconds < cap ? seconds : cap);
}

// A positive `cap_seconds` from the caller overrides both built-in caps.
int capOf(const EventManager::ParkOptions &options)
{
    if (options.cap_seconds > 0) {
        return options.cap_seconds;
    }
    return options.short_wait ? kLongestShortWaitSeconds : kLongestWaitSeconds;
}

// Returns the bytes free to unprivileged use. If `statvfs` fails it returns `UINT64_MAX`, so a
// folder that cannot be looked at counts as having room and its downloads are let go.
uint64_t freeBytes(const ustring &folder)
{
    struct statvfs vfs;
    if (statvfs(folder.c_str_utf8(), &vfs) != 0) {
        return UINT64_MAX;
    }
    return static_cast<uint64_t>(vfs.f_bavail) * vfs.f_frsize;
}

} // namespace

// Sorting by session first keeps each session's records next to one another, which lets
// `ReleaseParked` and `GetParkedEvents` walk one session from its `lower_bound`. Within a session
// all files come before all directories, and a file and a directory of one name are separate
// records.
bool EventManager::ParkKey::operator<(const ParkKey &o) const
{
    if (sess_id != o.sess_id) {
        return sess_id < o.sess_id;
    }
    if (is_dir != o.is_dir) {
        return is_dir < o.is_dir;
    }
    return path < o.path;
}

EventManager::ParkKey EventManager::keyOf(const Event &e)
{
    return ParkKey{e.m_sess_id, e.m_path, e.isDir()};
}

// Parked server events are subtracted, so a session whose remaining server events are all parked
// counts as having none pending.
int EventManager::unparkedServerCount(event_pool *pool)
{
    return pool->get_server_event_count() - pool->event_tree.GetParkedServerEventCount();
}

// Counts consecutive failures of the path with one error code. A different code resets both
// `tries` and `parks`, so the back-off starts again at 3 s. The first failure returns 1.
unsigned EventManager::NoteFailure(const Event &e, int code)
{
    std::lock_guard<std::mutex> lock(m_lock);
    FailureRecord &record = m_failures[keyOf(e)];
    if (record.code != code) {
        record.code = code;
        record.tries = 0;
        record.parks = 0;
    }
    return ++record.tries;
}

int EventManager::ParkEvent(Task *worker, const Event &e, int code, bool short_wait)
{
    ParkOptions options;
    options.short_wait = short_wait;
    return ParkEvent(worker, e, code, options);
}

// A negative result (no pool, or the tree refuses) leaves the worker holding the event. Any
// non-negative result releases the worker and requeues the pool. Only 0 records a back-off and
// logs it.
int EventManager::ParkEvent(Task *worker, const Event &e, int code, const ParkOptions &options)
{
    int ret = -1;
    bool server_done = false;
    int seconds = 0;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        event_pool *pool = findPool(e.m_sess_id);
        ret = pool != nullptr ? pool->event_tree.Park(e) : -1;
        if (ret == 0) {
            ParkKey key = keyOf(e);
            FailureRecord &record = m_failures[key];
            record.code = code;
            record.parked = true;
            record.short_wait = options.short_wait;
            record.room_folder = options.room_folder;
            record.room_needed = options.room_needed;
            // A fixed wait is for a condition that ends by itself, not a failure: it does
            // not grow the back-off.
            seconds = options.fixed_seconds > 0 ? options.fixed_seconds
                                                : waitSeconds(++record.parks, capOf(options));
            // Each park adds a new `m_due` entry. An older entry for the same key stays in the map
            // and is skipped later because its time no longer matches `record.due`.
            record.due = ParkClock::now() + std::chrono::seconds(seconds);
            m_due.emplace(record.due, key);
            // If this was the session's last unparked server event, waiters for server events are
            // woken after the lock is dropped.
            server_done = e.isServerEvent() && unparkedServerCount(pool) == 0;
            if (options.room_needed > 0) {
                // This flag turns on the periodic free-space check in `releaseRoomWaits`.
                m_room_waits = true;
            }
        }
        if (ret >= 0) {
            releaseWorker(worker);
            enqueueReady(pool);
        }
    }
    if (ret == 0) {
        Logger::LogMsg(Logger::L_INFO, kComponent,
                       "[INFO] event-manager.cpp(%d): EventManager::ParkEvent = [%s], error %d, "
                       "retried in %d s\n",
                       __LINE__, e.m_path.c_str_utf8(), code, seconds);
    }
    if (server_done) {
        notifyCounts();
    }
    signalWork();
    return ret;
}

// Runs under `m_lock` from `PullEvent`. `m_due` is ordered by time, so it pops entries until the
// first one that is still ahead of now.
void EventManager::releaseDueLocked()
{
    if (m_due.empty()) {
        return;
    }
    ParkClock::time_point now = ParkClock::now();
    while (!m_due.empty() && m_due.begin()->first <= now) {
        ParkClock::time_point due = m_due.begin()->first;
        ParkKey key = m_due.begin()->second;
        m_due.erase(m_due.begin());
        auto it = m_failures.find(key);
        if (it == m_failures.end() || !it->second.parked || it->second.due != due) {
            continue; // released or parked again since
        }
        // When the tree no longer has the event (or the pool is gone), nothing is parked under the
        // key, so its record is dropped.
        if (!unparkLocked(key)) {
            m_failures.erase(it);
        }
    }
}

// `parked` is cleared even when `Unpark` fails. The result is true only when the tree let the
// event go, and only then is the pool requeued.
bool EventManager::unparkLocked(const ParkKey &key)
{
    auto it = m_failures.find(key);
    if (it != m_failures.end()) {
        it->second.parked = false;
    }
    event_pool *pool = findPool(key.sess_id);
    if (pool == nullptr || pool->event_tree.Unpark(key.path, key.is_dir) != 0) {
        return false;
    }
    enqueueReady(pool);
    return true;
}

void EventManager::SetRoomProbe(RoomProbe probe)
{
    std::lock_guard<std::mutex> lock(m_lock);
    m_room_probe = std::move(probe);
}

// Called by `PullEvent` before it takes `m_lock`. The compare-exchange on `m_room_check_at` lets
// only one worker per 2 s period do the check. A worker that sees `now < at`, or loses the
// exchange, returns at once.
void EventManager::releaseRoomWaits()
{
    if (!m_room_waits.load()) {
        return;
    }
    const ParkClock::rep now = ParkClock::now().time_since_epoch().count();
    ParkClock::rep at = m_room_check_at.load();
    const ParkClock::rep next =
        now + std::chrono::duration_cast<ParkClock::duration>(kRoomCheckPeriod).count();
    if (now < at || !m_room_check_at.compare_exchange_strong(at, next)) {
        return; // not due, or another worker looks now
    }
    std::vector<RoomWait> waits;
    RoomProbe probe;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        // The park's `due` is kept as its identity, so a park that changes in the meantime can be
        // told apart after the lock is dropped and retaken.
        for (const auto &item : m_failures) {
            const FailureRecord &record = item.second;
            if (record.parked && record.room_needed > 0) {
                waits.push_back(RoomWait{item.first, record.due, record.room_folder,
                                         record.room_needed});
            }
        }
        probe = m_room_probe;
        if (waits.empty()) {
            // With no room waits left, later pulls stop at the first check until `ParkEvent` sets
            // the flag again.
            m_room_waits = false;
            return;
        }
    }
    // Asked without the lock: a slow file system holds up no other worker.
    std::map<ustring, uint64_t> free_of;
    std::vector<RoomWait> ready;
    for (const RoomWait &wait : waits) {
        // Free space is asked once per folder per pass. Each wait is compared with the whole free
        // space on its own, so two downloads needing 600 MB each in a folder with 1 GB free both
        // go back.
        auto found = free_of.find(wait.folder);
        if (found == free_of.end()) {
            // A probe installed through `SetRoomProbe` replaces the `statvfs` call.
            found = free_of.emplace(wait.folder, probe ? probe(wait.folder) : freeBytes(wait.folder))
                        .first;
        }
        if (found->second >= wait.needed) {
            ready.push_back(wait);
        }
    }
    std::vector<RoomWait> released;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        for (const RoomWait &wait : ready) {
            auto it = m_failures.find(wait.key);
            // Only the very park that was looked at: one parked again since waits anew.
            if (it == m_failures.end() || !it->second.parked || it->second.due != wait.due) {
                continue;
            }
            if (unparkLocked(wait.key)) {
                released.push_back(wait);
            } else {
                m_failures.erase(it);
            }
        }
    }
    for (const RoomWait &wait : released) {
        Logger::LogMsg(Logger::L_INFO, kComponent,
                       "[INFO] event-manager.cpp(%d): EventManager: room for '%s' in '%s' now, "
                       "it goes back\n",
                       __LINE__, wait.key.path.c_str_utf8(), wait.folder.c_str_utf8());
    }
    if (!released.empty()) {
        signalWork();
    }
}

// Caller holds `m_lock`. A parked event is unparked in the tree so it can run again, and the
// record is erased so a later failure starts the back-off afresh.
void EventManager::forgetFailureLocked(const Event &e)
{
    auto it = m_failures.find(keyOf(e));
    if (it == m_failures.end()) {
        return;
    }
    if (it->second.parked) {
        event_pool *pool = findPool(e.m_sess_id);
        if (pool != nullptr) {
            pool->event_tree.Unpark(e.m_path, e.isDir());
        }
    }
    m_failures.erase(it);
}

// With `only_short`, long-wait records are kept. Every other record of the session is erased,
// parked or not, and `released` counts only successful unparks. Their `m_due` entries remain and
// are skipped later because the record is gone.
void EventManager::ReleaseParked(uint64_t sess_id, bool only_short)
{
    size_t released = 0;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        event_pool *pool = findPool(sess_id);
        auto it = m_failures.lower_bound(ParkKey{sess_id, ustring(), false});
        while (it != m_failures.end() && it->first.sess_id == sess_id) {
            FailureRecord &record = it->second;
            if (only_short && !record.short_wait) {
                ++it;
                continue;
            }
            if (record.parked && pool != nullptr &&
                pool->event_tree.Unpark(it->first.path, it->first.is_dir) == 0) {
                ++released;
            }
            // `erase` returns the next record, so the walk continues without a separate increment.
            it = m_failures.erase(it);
        }
        if (pool != nullptr && released > 0) {
            enqueueReady(pool);
        }
    }
    if (released > 0) {
        Logger::LogMsg(Logger::L_INFO, kComponent,
                       "[INFO] event-manager.cpp(%d): EventManager: %zu parked events of session "
                       "%llu go back\n",
                       __LINE__, released, static_cast<unsigned long long>(sess_id));
        signalWork();
    }
}

// Returns at most `limit` parked records of the session in key order. `retry_in` is only set while
// the due time is ahead, and is truncated to whole seconds: 2.7 s left gives 2.
std::vector<EventManager::ParkedEvent> EventManager::GetParkedEvents(uint64_t sess_id,
                                                                     size_t limit)
{
    std::vector<ParkedEvent> out;
    const ParkClock::time_point now = ParkClock::now();
    std::lock_guard<std::mutex> guard(m_lock);
    for (auto it = m_failures.lower_bound(ParkKey{sess_id, ustring(), false});
         it != m_failures.end() && it->first.sess_id == sess_id && out.size() < limit; ++it) {
        if (!it->second.parked) {
            continue;
        }
        ParkedEvent parked;
        parked.path = it->first.path;
        parked.is_dir = it->first.is_dir;
        parked.code = it->second.code;
        if (it->second.due > now) {
            parked.retry_in = static_cast<uint64_t>(
                std::chrono::duration_cast<std::chrono::seconds>(it->second.due - now).count());
        }
        out.push_back(parked);
    }
    return out;
}

// Reads the tree's counters under `m_pool_index_lock` rather than `m_lock`, so the count does not
// wait for pushes or pulls in progress.
int EventManager::GetParkedEventCount(uint64_t sess_id)
{
    std::lock_guard<std::mutex> guard(m_pool_index_lock);
    auto it = pool_counter_index.find(sess_id);
    if (it == pool_counter_index.end()) {
        return 0;
    }
    EventList2 &tree = it->second->event_tree;
    return tree.GetParkedServerEventCount() + tree.GetParkedLocalEventCount();
}
