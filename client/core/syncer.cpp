// SPDX-License-Identifier: MPL-2.0
#include "client/core/syncer.h"

#include "client/core/connection.h"
#include "client/core/event-generator.h"
#include "client/core/health-board.h"
#include "client/core/progress-cache.h"
#include "client/core/puller-common.h"
#include "client/core/server-abilities.h"
#include "client/core/settings.h"
#include "client/event-db.h"
#include "client/event-manager.h"
#include "error-code.h"
#include "log.h"
#include "proto-common.h"

#include <algorithm>
#include <thread>

namespace
{

const char kComponent[] = "syncer_debug";

} // namespace

void Syncer::Context::clear()
{
    entry.clear();
    connection.clear();
    sync_id = 0;
}

Syncer::Syncer(TaskManager *owner) : PullerTask(owner, false), skipped_visits(0)
{
}

Syncer::~Syncer()
{
    // The thread uses this object's members: end it before they go.
    Stop();
    Join();
}

void Syncer::AddRescanEvent(uint64_t sess_id, bool merge)
{
    std::lock_guard<std::mutex> guard(rescan_events_lock);
    rescan_events[sess_id] = merge;
}

Syncer::PullCounts Syncer::PullCountsOf(uint64_t sess_id)
{
    std::lock_guard<std::mutex> guard(pull_counts_lock);
    auto it = pull_counts.find(sess_id);
    return it == pull_counts.end() ? PullCounts() : it->second;
}

void Syncer::PullSoon(bool break_hold)
{
    {
        std::lock_guard<std::mutex> guard(m_state_mutex);
        pull_soon = true;
    }
    m_state_changed.notify_all();
    if (!break_hold || Registry::getInstance().Size() < 2) {
        return; // a held pull of the only session already tells what the server has
    }
    std::lock_guard<std::mutex> guard(pull_counts_lock);
    for (const auto &counts : pull_counts) {
        if (counts.second.waiting_held) {
            hold_broken = true;
            abort_flag = 1;
            break;
        }
    }
}

bool Syncer::takePullSoon()
{
    std::lock_guard<std::mutex> guard(m_state_mutex);
    bool requested = pull_soon;
    pull_soon = false;
    return requested;
}

void Syncer::rest(int seconds)
{
    if (seconds <= 0) {
        return;
    }
    std::unique_lock<std::mutex> lock(m_state_mutex);
    m_state_changed.wait_for(lock, std::chrono::seconds(seconds),
                             [this] { return m_state != RUN || pull_soon; });
}

void Syncer::setWaitingHeld(uint64_t sess_id, bool waiting)
{
    std::lock_guard<std::mutex> guard(pull_counts_lock);
    auto it = pull_counts.find(sess_id);
    if (it != pull_counts.end()) {
        it->second.waiting_held = waiting;
    }
}

void Syncer::DoTask()
{
    EventManager &events = EventManager::getInstance();
    while (KeepRunning()) {
        if (takePullSoon()) {
            uptodate_set.clear();
            idle_until.clear();
            last_idle_held = false;
        }
        // Read before the sessions are looked at, so that a session whose workers finish
        // while this round runs still ends the wait below.
        const uint64_t done_seen = events.DoneGeneration();
        if (UpdateContext() != 0) {
            Wait(1);
            continue;
        }
        Visit visit = VisitSession();
        if (visit == VISIT_PULLED) {
            skipped_visits = 0;
            restIfAllIdle();
            continue;
        }
        // A whole round without a pull: rest when every session is idle, else wait until
        // some session's workers are done (a second at most, so that retry waits, pauses
        // and new sessions are still seen in time).
        if (restIfAllIdle()) {
            skipped_visits = 0;
        } else if (++skipped_visits >= Registry::getInstance().Size()) {
            skipped_visits = 0;
            events.WaitDonePast(done_seen, 1000);
        }
    }
    {
        // Pulls whose events the workers have not finished: their positions stay, and the
        // events come again after the restart.
        std::lock_guard<std::mutex> guard(pending_lock);
        if (!pending_positions.empty()) {
            PullerLogPullGivenUp(false, true);
        }
    }
    Logger::LogMsg(Logger::L_DEBUG, kComponent,
                   "[DEBUG] syncer.cpp(%d): Syncer: stop working, now on view_id %llu, sync_id "
                   "%llu.\n",
                   __LINE__, static_cast<unsigned long long>(context.entry.view_id),
                   static_cast<unsigned long long>(context.sync_id));
}

// A failing or held session is skipped without a wait, so that it never holds up the
// others; a session whose last pull is still with the workers is left to them.
Syncer::Visit Syncer::VisitSession()
{
    uint64_t sess_id = context.entry.sess_id;
    if (HealthBoard::getInstance().IsHeld(sess_id) || InBackoff(sess_id)) {
        markIdle(sess_id);
        return VISIT_SKIPPED;
    }
    if (SettlePosition() == VISIT_BUSY) {
        return VISIT_BUSY;
    }
    if (restsAfterIdlePull(sess_id)) {
        markIdle(sess_id);
        return VISIT_SKIPPED;
    }
    if (!IsSessionReady()) {
        // A session whose resume conditions are still being pulled is not up to date: the
        // puller looks again within a second instead of resting the pull interval, so that
        // its first pull follows the resume puller's at once.
        if (!ProgressCache::getInstance().isInProgrssCache(sess_id)) {
            markIdle(sess_id);
        }
        return VISIT_SKIPPED;
    }
    last_idle_held = false;
    int ret = PullEvent();
    setWaitingHeld(sess_id, false);
    if (ret == ERR_INT && hold_broken.exchange(false)) {
        // PullSoon broke the hold off so that the other sessions are pulled now: nothing
        // failed, and the session is pulled again in this round.
        if (GetState() == RUN) {
            abort_flag = 0;
        }
        return VISIT_PULLED;
    }
    if (HandleError(ret)) {
        markIdle(sess_id);
    }
    return VISIT_PULLED;
}

Syncer::Visit Syncer::SettlePosition()
{
    uint64_t sess_id = context.entry.sess_id;
    PendingPosition pending;
    {
        std::lock_guard<std::mutex> guard(pending_lock);
        auto it = pending_positions.find(sess_id);
        if (it == pending_positions.end()) {
            return VISIT_PULLED;
        }
        pending = it->second;
    }
    FileEventDB *db = context.entry.event_db.get();
    const bool busy = context.entry.pause ||
                      EventManager::getInstance().GetPendingServerEvent(sess_id) > 0;
    uint64_t stored = 0;
    // The stored position is read only once the workers are done (every finished event
    // brings the puller here).
    if (db == nullptr || db != pending.db ||
        (!busy && (db->getSyncId(stored) != 0 || stored != pending.from))) {
        // Not the database (or not the position) the pull began with: the session was
        // removed and added back meanwhile; its next pull starts from what it holds.
        ForgetPending(sess_id);
        PullerLogPullGivenUp(false, false);
        return VISIT_PULLED;
    }
    if (context.entry.pause && !pending.pause_told) {
        PullerLogPausedWithEvents(false, sess_id);
        std::lock_guard<std::mutex> guard(pending_lock);
        auto it = pending_positions.find(sess_id);
        if (it != pending_positions.end()) {
            it->second.pause_told = true;
        }
    }
    if (busy) {
        Logger::LogMsg(Logger::L_DEBUG, kComponent,
                       "[DEBUG] syncer.cpp(%d): session '%llu' still has server events in event "
                       "queue.\n",
                       __LINE__, static_cast<unsigned long long>(sess_id));
        return VISIT_BUSY;
    }
    ForgetPending(sess_id);
    if (db->setSyncIdIf(pending.from, pending.next) < 0) {
        HandleError(ERR_SYS);
        return VISIT_BUSY;
    }
    return VISIT_PULLED;
}

void Syncer::ForgetPending(uint64_t sess_id)
{
    std::lock_guard<std::mutex> guard(pending_lock);
    pending_positions.erase(sess_id);
}

void Syncer::ForgetSession(uint64_t sess_id)
{
    ForgetPending(sess_id);
}

// A session found up to date is pulled again once the pull interval has passed, even while
// other sessions' workers keep the puller from resting.
bool Syncer::restsAfterIdlePull(uint64_t sess_id)
{
    auto it = idle_until.find(sess_id);
    if (it == idle_until.end()) {
        return false;
    }
    if (Clock::now() >= it->second) {
        idle_until.erase(it);
        return false;
    }
    return true;
}

void Syncer::markIdle(uint64_t sess_id)
{
    uptodate_set.insert(sess_id);
}

// Once every session was found up to date (or could not be pulled) since the last rest,
// the puller rests for 5 seconds.
bool Syncer::restIfAllIdle()
{
    if (uptodate_set.empty() || uptodate_set.size() < Registry::getInstance().Size()) {
        return false;
    }
    if (last_idle_held) {
        // The last pull waited at the server for a change: that wait was the rest.
        last_idle_held = false;
        uptodate_set.clear();
        idle_until.clear();
        return true;
    }
    Logger::LogMsg(Logger::L_DEBUG, kComponent,
                   "[DEBUG] syncer.cpp(%d): all session is uptodate, wait for 5 seconds.\n",
                   __LINE__);
    uptodate_set.clear();
    rest(static_cast<int>(Settings::getInstance().getPullInterval()));
    // After the rest every session is pulled again.
    idle_until.clear();
    return true;
}

// A pull may wait at the server until its view changes when the server offers that and no
// other session has work (every other one was found up to date since the last rest), and
// for no longer than the pull interval, so that the other sessions wait no longer than
// they would for the rest. 0: no hold.
uint64_t Syncer::HoldBoundMs()
{
    hold_left_for_rescan = false;
    uint64_t offered = ServerAbilities::getInstance().PullHoldMs(context.entry.conn_id);
    if (offered == 0) {
        return 0;
    }
    size_t others_idle = uptodate_set.size() - uptodate_set.count(context.entry.sess_id);
    if (others_idle + 1 < Registry::getInstance().Size()) {
        return 0;
    }
    {
        // The rescan asked for at the session's setup follows its first pull that finds
        // nothing new: that pull is answered at once, not held, and the held pull it
        // stands for comes right after the rescan instead of after a rest.
        std::lock_guard<std::mutex> guard(rescan_events_lock);
        if (rescan_events.count(context.entry.sess_id) != 0) {
            hold_left_for_rescan = true;
            return 0;
        }
    }
    Settings &settings = Settings::getInstance();
    uint64_t bound = uint64_t(settings.getPullInterval()) * 1000;
    // Well inside the answer deadline, which still bounds the exchange.
    bound = std::min(bound, uint64_t(settings.getPullAnswerTimeout()) * 500);
    return std::min(bound, offered);
}

int Syncer::UpdateContext()
{
    Registry::Entry entry;
    if (!Registry::getInstance().FindNext(context.entry.sess_id, entry)) {
        Logger::LogMsg(Logger::L_DEBUG, kComponent,
                       "[DEBUG] syncer.cpp(%d): invalid session id %llu\n", __LINE__,
                       static_cast<unsigned long long>(context.entry.sess_id));
        context.clear();
        return -1;
    }
    Connection connection;
    if (ConnectionManager::getInstance().get(entry.conn_id, connection) != 0) {
        Logger::LogMsg(Logger::L_ERR, kComponent,
                       "[ERROR] syncer.cpp(%d): invalid connection id %llu\n", __LINE__,
                       static_cast<unsigned long long>(entry.conn_id));
        // Keep the session id, so that the next visit goes on with the next session.
        context.clear();
        context.entry.sess_id = entry.sess_id;
        return -1;
    }
    context.sync_id = 0;
    context.entry = entry;
    context.connection = connection;
    return 0;
}

bool Syncer::IsSessionReady()
{
    uint64_t sess_id = context.entry.sess_id;
    if (ProgressCache::getInstance().isInProgrssCache(sess_id)) {
        Logger::LogMsg(Logger::L_INFO, kComponent,
                       "[INFO] syncer.cpp(%d): session '%llu' is in ProgrssCache.\n", __LINE__,
                       static_cast<unsigned long long>(sess_id));
        return false;
    }
    if (context.entry.pause) {
        return false;
    }
    if (EventManager::getInstance().GetPendingServerEvent(sess_id) > 0) {
        Logger::LogMsg(Logger::L_DEBUG, kComponent,
                       "[DEBUG] syncer.cpp(%d): session '%llu' still has server events in event "
                       "queue.\n",
                       __LINE__, static_cast<unsigned long long>(sess_id));
        return false;
    }
    return true;
}

int Syncer::PullEvent()
{
    PObject response;
    int ret = PullEventFromServer(response);
    if (ret != 0) {
        return ret;
    }
    return ProcessEvents(response);
}

int Syncer::PullEventFromServer(PObject &response)
{
    uint64_t position = 0;
    if (!context.entry.event_db || context.entry.event_db->getSyncId(position) != 0) {
        Logger::LogMsg(Logger::L_ERR, kComponent,
                       "[ERROR] syncer.cpp(%d): Syncer: failed to get base sync id ... starts "
                       "from 0\n",
                       __LINE__);
        return ERR_SYS;
    }
    context.sync_id = position;
    {
        std::lock_guard<std::mutex> guard(pull_counts_lock);
        current_round = ++pull_counts[context.entry.sess_id].begun;
    }
    PObject request =
        PullerBuildRequest(context.entry, context.connection.getConnectionInfo().session, position);
    pull_hold_ms = HoldBoundMs();
    if (pull_hold_ms > 0) {
        request["hold_ms"] = pull_hold_ms;
        setWaitingHeld(context.entry.sess_id, true);
    }
    Logger::LogMsg(Logger::L_DEBUG, kComponent,
                   "[DEBUG] syncer.cpp(%d): Syncer: pull event by session %llu (%llu:%s) since "
                   "%llu\n",
                   __LINE__, static_cast<unsigned long long>(context.entry.sess_id),
                   static_cast<unsigned long long>(context.entry.view_id),
                   context.entry.remote_path.c_str_utf8(),
                   static_cast<unsigned long long>(position));
    return PullAnswer(context.connection, context.entry.view_id, context.entry.sess_id, request,
                      position, response);
}

int Syncer::ProcessEvents(const PObject &response)
{
    uint64_t sess_id = context.entry.sess_id;
    uint64_t next = response["next_sync_id"].asUInt64();
    if (next != context.sync_id) {
        uptodate_set.erase(sess_id);
        PullerPushEvents(context.entry, response["event_list"]);
        if (EventManager::getInstance().GetPendingServerEvent(sess_id) == 0) {
            // Every object was an echo of what this session did itself.
            return context.entry.event_db->setSyncIdIf(context.sync_id, next) < 0 ? ERR_SYS : 0;
        }
        // Stored once the workers are done; meanwhile the other sessions are pulled.
        PendingPosition pending;
        pending.next = next;
        pending.from = context.sync_id;
        pending.db = context.entry.event_db.get();
        std::lock_guard<std::mutex> guard(pending_lock);
        pending_positions[sess_id] = pending;
        return 0;
    }
    SendRescanEvent();
    uptodate_set.insert(sess_id);
    last_idle_held = (pull_hold_ms > 0 && response["held"].asBool()) || hold_left_for_rescan;
    if (!last_idle_held) {
        idle_until[sess_id] =
            Clock::now() + std::chrono::seconds(Settings::getInstance().getPullInterval());
    }
    {
        std::lock_guard<std::mutex> guard(pull_counts_lock);
        PullCounts &counts = pull_counts[sess_id];
        ++counts.idle;
        counts.last_idle_round = current_round;
    }
    Logger::LogMsg(Logger::L_DEBUG, kComponent, "[DEBUG] syncer.cpp(%d): session '%llu' is uptodate.\n",
                   __LINE__, static_cast<unsigned long long>(sess_id));
    return 0;
}

void Syncer::SendRescanEvent()
{
    uint64_t sess_id = context.entry.sess_id;
    bool merge = false;
    {
        std::lock_guard<std::mutex> guard(rescan_events_lock);
        auto it = rescan_events.find(sess_id);
        if (it == rescan_events.end()) {
            return;
        }
        merge = it->second;
        rescan_events.erase(it);
    }
    Logger::LogMsg(Logger::L_INFO, kComponent,
                   "[INFO] syncer.cpp(%d): session #%llu is up-to-date, issue rescan\n", __LINE__,
                   static_cast<unsigned long long>(sess_id));
    EventManager::getInstance().IssueRescan(sess_id, "/", merge);
}

bool Syncer::HandleError(int code)
{
    const Registry::Entry &entry = context.entry;
    HealthBoard &board = HealthBoard::getInstance();
    if (code == 0) {
        board.PullSucceeded(entry.sess_id);
    } else if (code == ERR_POSITION_BACKWARDS) {
        board.HoldSession(entry.sess_id, entry.conn_id, code,
                          "the server's change journal is behind what this session has synced "
                          "(restored or reset on the server); nothing is pulled or removed until "
                          "the session is added again with a new configuration directory and "
                          "adopt",
                          false);
        markIdle(entry.sess_id);
        return true;
    } else {
        NotePullFailure(entry, code);
    }
    return ScheduleRetry(code, entry.sess_id, entry.conn_id, entry.sess_id);
}
