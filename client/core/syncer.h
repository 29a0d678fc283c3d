// SPDX-License-Identifier: MPL-2.0
// Syncer: the task that brings server changes into the system. It visits the sessions in
// turn; for a session that is ready it pulls the changes since the session's stored
// position, turns each into a server event for the event manager, waits until the workers
// have carried out every server event of the session, and only then stores the new
// position. A session found up to date gets the rescan requested at its setup; once every
// session is idle the puller rests. Sessions with pending resume conditions are left to
// the resume puller.
#pragma once

#include "client/core/connection.h"
#include "client/core/puller-common.h"
#include "client/core/registry.h"
#include "protocol/object.h"

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>

class Syncer : public PullerTask
{
public:
    struct Context {
        Registry::Entry entry;
        Connection connection;
        uint64_t sync_id = 0;
        void clear();
    };

    explicit Syncer(TaskManager *owner = nullptr);
    ~Syncer() override;

    void DoTask() override;

    // The session is to be rescanned (with this merge flag) once it is up to date; a second
    // call replaces the flag. Called from the control thread.
    void AddRescanEvent(uint64_t sess_id, bool merge);

    // Per session: pulls begun, pulls that found nothing new, and the number (in begun order)
    // of the last pull that found nothing new, so that a caller can tell whether that pull
    // began after a moment it saw. Any thread.
    // `waiting_held`: a pull of the session is held at the server now, which answers it as
    // soon as the view changes; while it waits the server has nothing new for the session.
    struct PullCounts {
        uint64_t begun = 0;
        uint64_t idle = 0;
        uint64_t last_idle_round = 0;
        bool waiting_held = false;
    };
    PullCounts PullCountsOf(uint64_t sess_id);
    // Pulls of the session that found nothing new (0: none yet). Any thread.
    uint64_t IdlePullCount(uint64_t sess_id) { return PullCountsOf(sess_id).idle; }

    // Every session is to be pulled again at once: the rest ends and sessions found up to
    // date are no longer passed over; with `break_hold`, a held pull is broken off when
    // other sessions wait behind it. Any thread.
    void PullSoon(bool break_hold);

    // Forgets what the puller keeps of a removed session (its position waiting for the
    // workers, its retry wait). Any thread.
    void ForgetSession(uint64_t sess_id);

protected:
    // What one visit of a session came to.
    enum Visit { VISIT_PULLED, VISIT_SKIPPED, VISIT_BUSY };
    Visit VisitSession();
    // A position whose events are still with the workers is stored once they are done.
    // VISIT_BUSY while they are not; VISIT_PULLED when nothing waits (or it was stored).
    Visit SettlePosition();
    int UpdateContext();
    bool IsSessionReady();
    int PullEvent();
    int PullEventFromServer(PObject &response);
    int ProcessEvents(const PObject &response);
    void SendRescanEvent();
    // Reports the result of a pull and schedules the session's retry after a failure;
    // true when the session now waits.
    bool HandleError(int code);

private:
    void markIdle(uint64_t sess_id);
    void ForgetPending(uint64_t sess_id);
    bool restsAfterIdlePull(uint64_t sess_id);
    bool restIfAllIdle();
    uint64_t HoldBoundMs();

    // The position a pull reached, stored once the workers have carried out its server
    // events; `db` and `from` tie it to the session's database and the position it
    // started from, so that it never lands in a session that was removed and added back.
    struct PendingPosition {
        uint64_t next = 0;
        uint64_t from = 0;
        const void *db = nullptr;
        // The session's pause while the events wait was logged.
        bool pause_told = false;
    };

    Context context;
    std::mutex pending_lock;
    std::map<uint64_t, PendingPosition> pending_positions;
    std::mutex rescan_events_lock;
    std::map<uint64_t, bool> rescan_events;
    // Sessions found up to date (or failing, paused, not ready) since the last rest.
    std::set<uint64_t> uptodate_set;
    // When each session found up to date is pulled again.
    std::map<uint64_t, Clock::time_point> idle_until;
    size_t skipped_visits;
    std::mutex pull_counts_lock;
    std::map<uint64_t, PullCounts> pull_counts;
    // The begun number of the pull in progress.
    uint64_t current_round = 0;
    // The hold the pull in progress asked the server for (ms; 0: none).
    uint64_t pull_hold_ms = 0;
    // The last pull found nothing new after the server held it: no rest follows.
    bool last_idle_held = false;
    // The pull in progress would have been held but for the session's setup rescan.
    bool hold_left_for_rescan = false;
    // Set by PullSoon (under the task's state mutex, whose condition ends the rest).
    bool pull_soon = false;
    // PullSoon broke off a held pull: its ERR_INT is no failure.
    std::atomic<bool> hold_broken{false};
    // Takes a PullSoon request; true when there was one.
    bool takePullSoon();
    // Rests `seconds` unless the task leaves RUN or PullSoon is called first.
    void rest(int seconds);
    void setWaitingHeld(uint64_t sess_id, bool waiting);
};
