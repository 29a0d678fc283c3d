// SPDX-License-Identifier: MPL-2.0
#include "client/core/app.h"

#include "client/core/app-limits.h"

#include "client/core/connection.h"
#include "client/core/health-board.h"
#include "client/core/registry.h"
#include "client/core/removal-guard.h"
#include "client/core/session-progress.h"
#include "client/core/syncer.h"
#include "client/core/transfer-gate.h"
#include "client/event-manager.h"
#include "error-code.h"
#include "status-table.h"

#include <cstdint>
#include <list>
#include <vector>
#include <map>

namespace
{

// Entries of the lists a session's status carries; beyond them only the counts tell.
const size_t kListedMax = 100;

// A condition shown beside the session, whose state it leaves as it is.
bool isListed(int code)
{
    const ConditionRow *row = FindConditionRow(code);
    return row != nullptr && row->effect == EFFECT_LISTED;
}

// The state of a session that a condition of the board puts it in: the row of one of the
// daemon's own codes, else what the caller says (a hold of the folder guard is
// "unavailable", anything else that stops the session "error").
SessionState stateOfCondition(const FailureInfo &error, SessionState otherwise)
{
    const ConditionRow *row = FindConditionRow(error.code);
    return row != nullptr && row->effect == EFFECT_SETS_STATE ? row->state : otherwise;
}

// The held burst of removals, as the board keeps it since it was held (its words name how
// many files and what the user can do).
FailureInfo heldRemovals(uint64_t sess_id)
{
    for (const FailureInfo &info : HealthBoard::getInstance().EventConditions(sess_id, SIZE_MAX)) {
        if (info.code == ERR_REMOVALS_HELD && info.path.empty()) {
            return info;
        }
    }
    // Not reported yet: the table's words still say what the user can do.
    const ConditionRow *row = FindConditionRow(ERR_REMOVALS_HELD);
    FailureInfo info;
    info.code = ERR_REMOVALS_HELD;
    info.text = row->text;
    info.detail = row->remedy;
    return info;
}

// The daemon-wide pause of transfers (metered network, low battery) as a condition; none
// (code 0) while transfers run.
FailureInfo TransferPauseInfo()
{
    FailureInfo info;
    int code = TransferGate::getInstance().PauseCode();
    if (code != 0) {
        info.code = code;
        info.text = GetStatusErrorText(code);
        info.detail = TransferPauseReason(code);
    }
    return info;
}

// The session's state, and the condition behind a state other than idle, syncing or a
// pause by the user: a hold of the whole session first, then held removals, the user's
// pause, a failing connection, a failing pull, and last events that all wait out a
// back-off. A session is "idle" only when its connection answers, its last pull succeeded
// and nothing is pending.
SessionState sessionState(const Registry::Entry &entry, uint64_t pending, uint64_t parked,
                          FailureInfo &error)
{
    HealthBoard &board = HealthBoard::getInstance();
    bool unavailable = false;
    if (board.IsHeld(entry.sess_id, &error, &unavailable) && !isListed(error.code)) {
        return stateOfCondition(error, unavailable ? STATE_UNAVAILABLE : STATE_ERROR);
    }
    if (RemovalGuard::getInstance().HeldCount(entry.sess_id) > 0) {
        error = heldRemovals(entry.sess_id);
        return STATE_ERROR;
    }
    if (entry.pause) {
        error = FailureInfo();
        return STATE_PAUSED;
    }
    error = TransferPauseInfo();
    if (error.isSet()) {
        return STATE_PAUSED;
    }
    HealthBoard::ConnectionState conn = board.GetConnection(entry.conn_id, &error);
    if (conn == HealthBoard::CONN_FAILED) {
        return STATE_ERROR;
    }
    error = board.PullFailure(entry.sess_id);
    if (error.isSet()) {
        return STATE_ERROR;
    }
    if (parked > 0 && parked >= pending) {
        error = board.LatestEventFailure(entry.sess_id);
        if (error.isSet() && !isListed(error.code)) {
            return STATE_ERROR;
        }
    }
    error = FailureInfo();
    bool settled = conn == HealthBoard::CONN_CONNECTED && board.LastPullSucceeded(entry.sess_id);
    return pending == 0 && settled ? STATE_IDLE : STATE_SYNCING;
}

// Conditions that leave the session's state as it is but that the user should see (a name
// that cannot be synced, a sub-folder that is away), at most kListedMax.
PObject listedConditions(uint64_t sess_id)
{
    HealthBoard &board = HealthBoard::getInstance();
    PObject list;
    FailureInfo hold;
    if (board.IsHeld(sess_id, &hold) && isListed(hold.code)) {
        list.asArray().push_back(hold.toObject());
    }
    for (const FailureInfo &info : board.EventConditions(sess_id, kListedMax)) {
        if (isListed(info.code)) {
            list.asArray().push_back(info.toObject());
        }
    }
    return list;
}

// The events that wait out a back-off, each with the reason it last failed for.
PObject parkedPaths(uint64_t sess_id)
{
    std::map<ustring, FailureInfo> words;
    for (const FailureInfo &info : HealthBoard::getInstance().EventConditions(sess_id, SIZE_MAX)) {
        if (!info.path.empty()) {
            words[info.path] = info;
        }
    }
    PObject list;
    for (const EventManager::ParkedEvent &e :
         EventManager::getInstance().GetParkedEvents(sess_id, kListedMax)) {
        PObject item;
        item["path"] = e.path;
        item["code"] = static_cast<int32_t>(e.code);
        item["text"] = GetStatusErrorText(e.code);
        auto it = words.find(e.path);
        if (it != words.end() && it->second.code == e.code && !it->second.detail.empty()) {
            item["detail"] = it->second.detail;
        }
        item["retry_in"] = e.retry_in;
        list.asArray().push_back(item);
    }
    return list;
}

// `idle_pulls` counts the pulls of the session that found nothing new, `pulls_begun` every
// pull begun, and `last_idle_pull` is the begun number of the latest pull that found nothing
// new: a caller that saw nothing pending when `pulls_begun` was N knows the server side has
// settled once `last_idle_pull` exceeds N, or once the session's pull has waited at the
// server (`pull_waiting`) past the moment it looked.
PObject sessionStatus(const Registry::Entry &entry, const Syncer::PullCounts &pulls)
{
    EventManager &events = EventManager::getInstance();
    int pending = events.GetAllPendingEventCount(entry.sess_id);
    uint64_t unfinished = pending > 0 ? static_cast<uint64_t>(pending) : 0;
    int parked_count = events.GetParkedEventCount(entry.sess_id);
    uint64_t parked = parked_count > 0 ? static_cast<uint64_t>(parked_count) : 0;
    PObject item;
    item["connection_id"] = entry.conn_id;
    item["session_id"] = entry.sess_id;
    // The local folder, so that a user interface can find the session of a path.
    item["folder"] = entry.local_path;
    item["unfinished_files"] = unfinished;
    item["status"] = entry.pause ? "pause" : (unfinished > 0 ? "syncing" : "uptodate");
    item["idle_pulls"] = pulls.idle;
    item["pulls_begun"] = pulls.begun;
    item["last_idle_pull"] = pulls.last_idle_round;
    item["pull_waiting"] = pulls.waiting_held;
    AddSessionProgress(item, entry.sess_id);
    // A rescan still to run (the one after a session's first pull finds what changed
    // while the daemon was away) keeps the session from being idle.
    int expands = events.GetPendingExpandCount(entry.sess_id);
    uint64_t work = unfinished + (expands > 0 ? static_cast<uint64_t>(expands) : 0);
    FailureInfo error;
    item["state"] = StateRowOf(sessionState(entry, work, parked, error)).name;
    if (error.isSet()) {
        item["last_error"] = error.toObject();
    }
    PObject conditions = listedConditions(entry.sess_id);
    if (conditions.isArray()) {
        item["conditions"] = conditions;
    }
    item["parked"] = parked;
    // Sub-folders whose disk is away: the rest of the session syncs, so they are listed
    // beside the state rather than changing it.
    std::vector<FailureInfo> away = HealthBoard::getInstance().AwaySubfolders(entry.sess_id);
    if (!away.empty()) {
        PObject list;
        for (const FailureInfo &info : away) {
            list.asArray().push_back(info.toObject());
        }
        item["away"] = list;
    }
    if (parked > 0) {
        item["parked_paths"] = parkedPaths(entry.sess_id);
    }
    return item;
}

PObject connectionStatus(const Connection &conn)
{
    uint64_t conn_id = conn.getConnectionInfo().conn_id;
    PObject item;
    item["connection_id"] = conn_id;
    item["status"] = conn.isConnected2() ? "connected" : "disconnected";
    AddConnectionLimitsStatus(conn_id, item);
    FailureInfo error;
    switch (HealthBoard::getInstance().GetConnection(conn_id, &error)) {
    case HealthBoard::CONN_CONNECTED:
        item["state"] = "connected";
        break;
    case HealthBoard::CONN_FAILED:
        item["state"] = "failed";
        item["last_error"] = error.toObject();
        break;
    case HealthBoard::CONN_UNUSED:
        item["state"] = "unused";
        break;
    }
    return item;
}

} // namespace

int AerolithApp::get_status(const PObject &msg, PObject &rsp)
{
    PObject session_list;
    std::list<Registry::Entry> entries;
    Registry::getInstance().GetAll(entries);
    for (const Registry::Entry &entry : entries) {
        Syncer *puller = syncer();
        Syncer::PullCounts pulls =
            puller != nullptr ? puller->PullCountsOf(entry.sess_id) : Syncer::PullCounts();
        session_list.asArray().push_back(sessionStatus(entry, pulls));
    }

    PObject connection_list;
    std::list<Connection> connections;
    ConnectionManager::getInstance().get(connections);
    for (const Connection &conn : connections) {
        connection_list.asArray().push_back(connectionStatus(conn));
    }

    PObject worker_list;
    for (Worker *w : workers()) {
        uint64_t session_id = 0;
        ustring path;
        Worker::WorkingType type = Worker::W_TYPE_NONE;
        uint64_t sent = 0;
        uint64_t total = 0;
        w->GetWorkingStatus(session_id, path, type, sent, total);
        if (type == Worker::W_TYPE_NONE) {
            continue;
        }
        PObject item;
        item["session_id"] = session_id;
        item["path"] = path;
        item["status"] = type == Worker::W_TYPE_UPLOAD ? "uploading" : "downloading";
        item["progress"] = sent;
        item["total_size"] = total;
        worker_list.asArray().push_back(item);
    }

    // "pull_now": the caller (wait-idle) wants to know what the server has now, not at the
    // next pull interval. Asked after the counts above were read, so that every pull it
    // brings counts as begun after them.
    if (msg.hasMember("pull_now") && msg["pull_now"].asBool() && syncer() != nullptr) {
        syncer()->PullSoon(true);
    }
    rsp["session_list"] = session_list;
    rsp["connection_list"] = connection_list;
    rsp["worker_list"] = worker_list;
    AddLimitsStatus(rsp);
    FailureInfo transfer_pause = TransferPauseInfo();
    if (transfer_pause.isSet()) {
        rsp["transfer_pause"] = transfer_pause.toObject();
    }
    return 0;
}
