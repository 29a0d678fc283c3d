// SPDX-License-Identifier: MPL-2.0
#include "client/core/progress-syncer.h"

#include "black-list-v2.h"
#include "client/core/filter-db.h"
#include "client/core/filter-utils.h"
#include "client/core/health-board.h"
#include "client/core/puller-common.h"
#include "client/event-manager.h"
#include "error-code.h"
#include "log.h"

#include <list>
#include <thread>

namespace
{

// Name under which this file's log lines are written.
const char kComponent[] = "progress_syncer_debug";

} // namespace

// Each field is reset, so a candidate that fails halfway keeps nothing from the condition worked
// on before.
void ProgressSyncer::Context::clear()
{
    row_id = 0;
    progress_entry = ProgressCache::Entry();
    connection.clear();
    reg_entry.clear();
}

ProgressSyncer::ProgressSyncer(TaskManager *owner) : PullerTask(owner, true)
{
}

ProgressSyncer::~ProgressSyncer()
{
    // The thread uses this object's members: end it before they go.
    Stop();
    Join();
}

// Each round stores any positions that are now due, picks a condition, pulls it and hands the
// result, 0 included, to HandleError.
void ProgressSyncer::DoTask()
{
    Logger::LogMsg(Logger::L_DEBUG, kComponent,
                   "[DEBUG] progress-syncer.cpp(%d): ProgressSyncer START.\n", __LINE__);
    while (KeepRunning()) {
        // Settling first writes any newly stored sync ids into the cache, so the copy
        // UpdateContext takes pulls from the new position.
        settlePositions();
        if (UpdateContext() != 0) {
            // No condition can be pulled now; the loop waits a moment and looks again.
            Wait(1);
            continue;
        }
        HandleError(PullEvent());
    }
    if (!pending_positions.empty()) {
        // The conditions keep their positions; their events come again after the restart.
        PullerLogPullGivenUp(true, true);
    }
    Logger::LogMsg(Logger::L_DEBUG, kComponent,
                   "[DEBUG] progress-syncer.cpp(%d): ProgressSyncer : stop working, now on "
                   "sess_id = %llu, sync_id = %llu.\n",
                   __LINE__, static_cast<unsigned long long>(context.progress_entry.condition.sess_id),
                   static_cast<unsigned long long>(context.progress_entry.condition.sync_id));
}

// Works on the oldest condition that can be pulled now. Conditions of a paused or removed
// session, of a session without connection or with server events still queued, and
// conditions waiting after a failure are passed over, so they never hold up the others.
int ProgressSyncer::UpdateContext()
{
    // Works on a copy, so the cache's lock is not held during the registry and connection lookups
    // below.
    std::list<ProgressCache::Entry> entries;
    ProgressCache::getInstance().getProgressEntries(entries);
    for (const ProgressCache::Entry &candidate : entries) {
        // The order matters: the backoff check needs only the row id, and IsSessionReady reads the
        // registry entry that takeCondition fills into the context.
        if (!InBackoff(candidate.row_id) && takeCondition(candidate) && IsSessionReady()) {
            const ResumeCondition &c = context.progress_entry.condition;
            Logger::LogMsg(Logger::L_DEBUG, kComponent,
                           "[DEBUG] progress-syncer.cpp(%d): Find an resume_condition (%llu): "
                           "sess_id (%llu), sync_id (%llu), type (%d), desc [%s].\n",
                           __LINE__, static_cast<unsigned long long>(context.row_id),
                           static_cast<unsigned long long>(c.sess_id),
                           static_cast<unsigned long long>(c.sync_id), c.filter_type,
                           c.filter_desc.c_str_utf8());
            return 0;
        }
    }
    // No candidate was ready; the context is cleared so nothing of the last one tried remains.
    context.clear();
    return -1;
}

bool ProgressSyncer::takeCondition(const ProgressCache::Entry &candidate)
{
    // The context is filled before any lookup, so on a false return it holds a half-filled
    // candidate until the next one or the clear in UpdateContext.
    context.clear();
    context.row_id = candidate.row_id;
    context.progress_entry = candidate;
    uint64_t sess_id = candidate.condition.sess_id;
    if (!Registry::getInstance().Find(sess_id, context.reg_entry)) {
        Logger::LogMsg(Logger::L_ERR, kComponent,
                       "[ERROR] progress-syncer.cpp(%d): Cannot find corresponding registry entry "
                       "for sess_id '%llu'.\n",
                       __LINE__, static_cast<unsigned long long>(sess_id));
        return false;
    }
    // The connection is looked up by the registry entry's conn_id; anything but 0 means it is gone
    // and the condition is passed over.
    if (ConnectionManager::getInstance().get(context.reg_entry.conn_id, context.connection) != 0) {
        Logger::LogMsg(Logger::L_ERR, kComponent,
                       "[ERROR] progress-syncer.cpp(%d): ProgressSyncer: connection (with id = "
                       "%llu) is gone\n",
                       __LINE__, static_cast<unsigned long long>(context.reg_entry.conn_id));
        return false;
    }
    return true;
}

bool ProgressSyncer::IsSessionReady()
{
    uint64_t sess_id = context.reg_entry.sess_id;
    if (context.reg_entry.pause) {
        Logger::LogMsg(Logger::L_DEBUG, kComponent,
                       "[DEBUG] progress-syncer.cpp(%d): session (%llu) is under pause status.\n",
                       __LINE__, static_cast<unsigned long long>(sess_id));
        return false;
    }
    if (HealthBoard::getInstance().IsHeld(sess_id)) {
        return false; // its folder is away, or its position cannot be trusted
    }
    // While the session's server events are queued, its conditions wait; settlePositions applies
    // the same rule before it stores a new position.
    int pending = EventManager::getInstance().GetPendingServerEvent(sess_id);
    if (pending > 0) {
        Logger::LogMsg(Logger::L_DEBUG, kComponent,
                       "[DEBUG] progress-syncer.cpp(%d): session (%llu) still has '%d' pending "
                       "server events.\n",
                       __LINE__, static_cast<unsigned long long>(sess_id), pending);
        return false;
    }
    return true;
}

// The base request comes from PullerBuildRequest at the condition's sync id; each filter type then
// adds its own key under "condition".
void ProgressSyncer::PrepareRequest(PObject &request)
{
    const ResumeCondition &c = context.progress_entry.condition;
    request = PullerBuildRequest(context.reg_entry,
                                 context.connection.getConnectionInfo().session, c.sync_id);
    switch (c.filter_type) {
    case FILTER_FILE_SIZE_SELECTIVE_SYNC: {
        uint64_t min_size = 0;
        uint64_t max_size = 0;
        // When the size description does not decode, or the filter type is unknown, the request
        // goes out with only the base fields.
        if (DecodeResumeSizeFilterDesc(c.filter_desc, min_size, max_size) != 0) {
            Logger::LogMsg(Logger::L_ERR, kComponent,
                           "[ERROR] progress-syncer.cpp(%d): Failed to decode resume size filter "
                           "'%s'\n",
                           __LINE__, c.filter_desc.c_str_utf8());
            break;
        }
        // For a description that decodes to 0 and 1048576, the request carries condition.min_size
        // = 0 and condition.max_size = 1048576.
        request["condition"]["min_size"] = min_size;
        request["condition"]["max_size"] = max_size;
        break;
    }
    case FILTER_NAME_SELECTIVE_SYNC:
        request["condition"]["name"] = c.filter_desc;
        break;
    case FILTER_PATH_PREFIX_SELECTIVE_SYNC:
        request["condition"]["prefix"] = c.filter_desc;
        break;
    case FILTER_EXT_SELECTIVE_SYNC:
        request["condition"]["extension"] = c.filter_desc;
        break;
    default:
        Logger::LogMsg(Logger::L_WARNING, kComponent,
                       "[WARNING] progress-syncer.cpp(%d): Unknow filter type '%d'.\n", __LINE__,
                       c.filter_type);
        break;
    }
}

int ProgressSyncer::PullEvent()
{
    PObject request;
    PObject response;
    PrepareRequest(request);
    // A nonzero result from PullAnswer is returned as it is, and HandleError receives that code.
    int ret = PullAnswer(context.connection, context.reg_entry.view_id, context.reg_entry.sess_id, request,
                         context.progress_entry.condition.sync_id, response);
    if (ret != 0) {
        return ret;
    }
    if (ProcessEvents(response) != 0) {
        Logger::LogMsg(Logger::L_ERR, kComponent,
                       "[ERROR] progress-syncer.cpp(%d): PullEvent: fail to process event.\n",
                       __LINE__);
        return -1;
    }
    return 0;
}

// Example: a condition at sync id 40 whose answer gives next_sync_id 57 has its events pushed and
// 57 kept as its pending position; an answer that gives 40 again means nothing new, and the
// condition is done.
int ProgressSyncer::ProcessEvents(const PObject &response)
{
    uint64_t row_id = context.row_id;
    uint64_t next = response["next_sync_id"].asUInt64();
    if (next != context.progress_entry.condition.sync_id) {
        PullerPushEvents(context.reg_entry, response["event_list"]);
        // Stored once the workers are done with the session's server events (the
        // condition is passed over until then); meanwhile other conditions are pulled.
        PendingPosition pending;
        pending.sess_id = context.reg_entry.sess_id;
        pending.next = next;
        // Keyed by row id: each condition has at most one pending position, and a newer one
        // replaces the older.
        pending_positions[row_id] = pending;
        // Tried at once: the position is stored right away when the session has no server events
        // left queued.
        settlePositions();
        return 0;
    }
    Logger::LogMsg(Logger::L_DEBUG, kComponent,
                   "[DEBUG] progress-syncer.cpp(%d): already uptodate for current event pull "
                   "condition.\n",
                   __LINE__);
    // The row stays in the database when this removal fails, but the cache entry is still removed
    // below, so this run no longer pulls it.
    if (FilterDB::getInstance().rmResumeCondition(row_id) != 0) {
        Logger::LogMsg(Logger::L_ERR, kComponent,
                       "[ERROR] progress-syncer.cpp(%d): ProcessEvents: fail to remove resume "
                       "condition for row_id(%llu)\n",
                       __LINE__, static_cast<unsigned long long>(row_id));
    }
    ProgressCache::getInstance().rmProgressEntry(row_id);
    return 0;
}

// Positions of a session that is gone are dropped; those of a paused session, or of one with
// server events still queued, or whose store fails, stay for a later round.
void ProgressSyncer::settlePositions()
{
    EventManager &events = EventManager::getInstance();
    for (auto it = pending_positions.begin(); it != pending_positions.end();) {
        uint64_t row_id = it->first;
        PendingPosition &pending = it->second;
        Registry::Entry entry;
        if (!Registry::getInstance().Find(pending.sess_id, entry)) {
            // The session went; its conditions went with it.
            it = pending_positions.erase(it);
            PullerLogPullGivenUp(true, false);
            continue;
        }
        // pause_told limits the paused-with-events message to once for each pending position.
        if (entry.pause && !pending.pause_told) {
            PullerLogPausedWithEvents(true, pending.sess_id);
            pending.pause_told = true;
        }
        if (entry.pause || events.GetPendingServerEvent(pending.sess_id) > 0) {
            ++it;
            continue;
        }
        // The database is written before the cache, so the cache never runs ahead of what is
        // stored; on failure both keep the old position and the next round tries again.
        if (FilterDB::getInstance().updateResumeSyncId(row_id, pending.next) != 0) {
            Logger::LogMsg(Logger::L_ERR, kComponent,
                           "[ERROR] progress-syncer.cpp(%d): ProcessEvents: faile to update "
                           "sync_id (%llu) to filter_resume_table for row_id(%llu)\n",
                           __LINE__, static_cast<unsigned long long>(pending.next),
                           static_cast<unsigned long long>(row_id));
            ++it;
            continue;
        }
        ProgressCache::getInstance().updateProgressSyncId(row_id, pending.next);
        it = pending_positions.erase(it);
    }
}

void ProgressSyncer::HandleError(int code)
{
    // A session whose view is refused has its conditions pulled before the session
    // itself: the refusal shows on the session from here too.
    NotePullFailure(context.reg_entry, code);
    // The condition's row id is passed, the same key UpdateContext later gives to InBackoff.
    ScheduleRetry(code, context.row_id, context.reg_entry.conn_id, context.reg_entry.sess_id);
}
