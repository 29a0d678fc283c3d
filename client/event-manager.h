// SPDX-License-Identifier: MPL-2.0
// EventManager: the one meeting point between the producers of events (the pullers, the
// local change detector, the workers' follow-up events, the control plane) and the workers
// that carry them out. It keeps one event_pool per session, hands events to workers one at
// a time in a round-robin over the sessions that have work, remembers which worker holds
// which event, and tells a worker when a newer event for its very path has arrived. Every
// queued path is marked "syncing" in the file-status database and reported to the user
// interface; those writes are batched by a thread of their own (SyncingMarks), so that no
// push waits for them and no lock is held across them.
//
// Lock order: m_lock, then a tree's own locks; m_lock, then m_pool_index_lock. The count
// queries take only m_pool_index_lock and the tree's counter lock, so pullers can poll
// while workers and producers hold m_lock.
#pragma once

#include "client/event-manager-marks.h"
#include "client/event-pool.h"
#include "client/event-progress.h"
#include "client/generation.h"
#include "event.h"
#include "ustring/ustring.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

class Task;

class EventManager
{
public:
    // Which event a worker holds, and the newest event pushed meanwhile for the same
    // session and path (empty when none).
    // An entry stays once made (workers are few and long-lived); `busy` tells whether the
    // worker holds an event now, so that handing out and finishing events allocate nothing.
    struct registry_entry_t {
        Event processing;
        Event waiting;
        bool busy = false;
        bool is_dirty() const { return waiting.isValid(); }
    };

    static EventManager &getInstance();

    // Queue an event seen on the server (it is marked F_SERVER here). 0 when queued, -1
    // when dropped (path not valid text, session not registered).
    int PushServerEvent(const Event &e);
    // Queues many server events in order under one lock, as a series of PushServerEvent
    // would. Returns how many were queued.
    size_t PushServerEvents(const std::vector<Event> &events);
    // Queue an event seen in the local folder, or a request issued by the system itself.
    // Idle workers are woken unless `wake_workers` is false: the folder watcher's events
    // come in bursts (a folder removed with its content, a file written in pieces) and are
    // left to gather for a moment (100 ms from the first) before idle workers are woken,
    // so that the tree merges them first; a folder removal then supersedes the removals
    // below it instead of following them, when the server would take it for a change it
    // has not seen.
    int PushLocalEvent(const Event &e, bool wake_workers = true);
    // 0 and the worker's next event in `e`; -1 when none is available now.
    int PullEvent(Task *worker, Event &e);
    // The worker finished its event. 0: the worker is free. -1: a newer event for the same
    // path was merged meanwhile; `e` now holds it and the worker must carry it out and
    // call DoneEvent again.
    int DoneEvent(Task *worker, Event &e);
    // The worker gives `e` back for a later retry. 0, or -1 (no pool, node gone).
    int RedoEvent(Task *worker, const Event &e);

    int IssueRescan(uint64_t sess_id, const ustring &path, bool merge);
    int IssueExpand(uint64_t sess_id, const ustring &path);

    // Pending server events of the session's tree (0 for an unknown session).
    int GetPendingServerEvent(uint64_t sess_id);
    // Server + local events of the session's tree; queued expand requests not counted.
    int GetAllPendingEventCount(uint64_t sess_id);

    // Blocks until the session has no pending server events or `max_ms` passed, whichever
    // comes first; returns the count seen last. Lets a puller that waits for the workers
    // go on as soon as they are done instead of sleeping a fixed time.
    int WaitServerEventsDone(uint64_t sess_id, int max_ms);
    // The occasions on which some session's last server event was done (or parked): a
    // puller that waits on several sessions' workers reads DoneGeneration() before it looks
    // at them, then WaitDonePast returns as soon as one of them may have finished, or after
    // `max_ms`.
    uint64_t DoneGeneration();
    void WaitDonePast(uint64_t seen, int max_ms);

    // Idle workers wait for work here instead of sleeping a fixed time: a push, a finished
    // and a returned event may each make an event available. A worker reads
    // WorkGeneration() before a PullEvent that finds nothing, then WaitForWork returns as
    // soon as the generation has moved on, or after `max_ms`.
    uint64_t WorkGeneration();
    void WaitForWork(uint64_t seen, int max_ms);
    // Wakes every waiting worker (one is being stopped or paused).
    void WakeWorkers();

    // What the session's events amount to in its current run (see EventProgress), with the
    // file data of the events under way: `in_flight` is asked for each worker and the event
    // it holds, under the manager's lock, so that an event finishing meanwhile counts once,
    // either as under way or as done.
    using InFlight = std::function<uint64_t(Task *worker, const Event &held)>;
    EventProgress::Counts ProgressOf(uint64_t sess_id, const InFlight &in_flight);

    // Records `path` (a full local path) as syncing in the file-status database at once.
    // 0 or -1. Pushes queue their marks instead and have them written in batches.
    int SyncingEvent2FStatDB(const ustring &path, bool is_dir);

    // ---- failures and back-off (event-manager-park.cpp) ------------------------------
    // The worker's event failed with `code`: how many times in a row its path has failed
    // with that code (1: the first time). A success, a newer event for the path or a
    // control action starts the count again.
    unsigned NoteFailure(const Event &e, int code);
    // Parks the worker's event: no worker gets it for a wait that grows with each park of
    // the path (3 s doubling to 5 minutes; `short_wait` caps it at 30 s, for failures of
    // the connection, so that recovery shows soon), while the workers take other events.
    // A parked server event no longer counts as pending for the puller. 0 parked; 1
    // queued again instead (a newer event for the path came meanwhile); -1 when the event
    // is not in the tree.
    int ParkEvent(Task *worker, const Event &e, int code, bool short_wait);
    // How long a parked event waits, and what may end the wait early.
    struct ParkOptions {
        // A failure of the connection: back-off capped at 30 s, released when it answers.
        bool short_wait = false;
        // Longest back-off in seconds; 0 for the default (30 s short, else 5 minutes).
        int cap_seconds = 0;
        // Waits exactly this long instead of the growing back-off (0: the back-off).
        int fixed_seconds = 0;
        // The event waits for room: it goes back as soon as the file system of
        // `room_folder` has `room_needed` bytes free (looked at every 2 seconds).
        ustring room_folder;
        uint64_t room_needed = 0;
    };
    int ParkEvent(Task *worker, const Event &e, int code, const ParkOptions &options);
    // Free bytes of the file system holding a folder; tests replace it. The default asks
    // statvfs and answers "plenty" when it cannot tell (the transfer then finds out).
    using RoomProbe = std::function<uint64_t(const ustring &folder)>;
    void SetRoomProbe(RoomProbe probe);
    // The session's parked events go back at once and their back-off starts again (a
    // control action; with `only_short`, the connection answers again).
    void ReleaseParked(uint64_t sess_id, bool only_short);
    // Expand and rescan requests of the session not yet carried out: queued, or with a
    // worker now. They turn into events as they go, so a session that has any is not idle.
    int GetPendingExpandCount(uint64_t sess_id);
    // Events of the session that wait out a back-off.
    int GetParkedEventCount(uint64_t sess_id);
    // One event waiting out a back-off: its path, the code it last failed with and the
    // seconds until it is tried again.
    struct ParkedEvent {
        ustring path;
        bool is_dir = false;
        int code = 0;
        uint64_t retry_in = 0;
    };
    // The session's parked events, at most `limit`, in path order.
    std::vector<ParkedEvent> GetParkedEvents(uint64_t sess_id, size_t limit);

    // Drops every pool, both indexes, the registry and the ready queue.
    void Clear();
    // The process is ending: stops the writer of the syncing marks, as the manager's
    // destructor would (marks still pending are not written), before statics it uses go.
    void StopMarks();

    EventManager(const EventManager &) = delete;
    EventManager &operator=(const EventManager &) = delete;

private:
    EventManager() = default;

    bool validPath(const Event &e);
    int pushServerLocked(const Event &e);
    // The part of a push made under m_lock.
    int pushLocked(const Event &copy, bool server);
    void markWaiting(const Event &e, bool server);
    event_pool *findPool(uint64_t sess_id);
    event_pool *createPool(uint64_t sess_id, const ustring &watch_path);
    void enqueueReady(event_pool *pool);
    void requeueIfBusy(event_pool *pool);
    // The worker's entry is free again.
    static void release(registry_entry_t &entry);
    void releaseWorker(Task *worker);
    void notifyCounts();
    void signalWork();

    using ParkClock = std::chrono::steady_clock;
    struct ParkKey {
        uint64_t sess_id;
        ustring path;
        bool is_dir;
        bool operator<(const ParkKey &o) const;
    };
    struct FailureRecord {
        int code = 0;
        unsigned tries = 0;
        unsigned parks = 0;
        bool parked = false;
        bool short_wait = false;
        ParkClock::time_point due;
        ustring room_folder;
        uint64_t room_needed = 0;
    };
    struct RoomWait {
        ParkKey key;
        ParkClock::time_point due;
        ustring folder;
        uint64_t needed;
    };
    static ParkKey keyOf(const Event &e);
    // Lets go the parked events whose wait is over (under m_lock).
    void releaseDueLocked();
    // Lets go the events parked for room whose file system has it now; looks at most every
    // 2 seconds, without m_lock while it asks the file systems.
    void releaseRoomWaits();
    // Unparks the record's event (under m_lock); false when the pool or node is gone.
    bool unparkLocked(const ParkKey &key);
    // The path's failures are over: it succeeded, or a newer event came (under m_lock).
    void forgetFailureLocked(const Event &e);
    // Server events of the pool that are not parked.
    static int unparkedServerCount(event_pool *pool);

    std::map<Task *, registry_entry_t> registry;
    std::map<uint64_t, std::unique_ptr<event_pool>> pool_index;
    std::deque<event_pool *> ready_queue;
    std::mutex m_lock;
    // Scratch space under m_lock, reused so that a push or a pull does not build new
    // strings for every event: the flagged copy of a server event, the session's local
    // path and the event just taken from a pool.
    Event m_push_copy;
    ustring m_local_path;
    Event m_pulled;
    Event m_merged;

    SyncingMarks m_marks;
    EventProgress m_progress;

    std::map<uint64_t, event_pool *> pool_counter_index;
    std::mutex m_pool_index_lock;

    std::map<ParkKey, FailureRecord> m_failures;
    std::multimap<ParkClock::time_point, ParkKey> m_due;
    // Events parked for room: a quick test before m_lock, and when the room is next looked
    // at (steady clock ticks), claimed by one worker at a time.
    std::atomic<bool> m_room_waits{false};
    std::atomic<ParkClock::rep> m_room_check_at{0};
    RoomProbe m_room_probe;

    // Moves on when a session's last server event is done (wakes WaitServerEventsDone).
    Generation m_done;
    // Moves on when work may have become available (wakes WaitForWork).
    Generation m_work;
};
