#include "client/core/app.h"

#include "client/core/connection.h"
#include "client/core/health-board.h"
#include "client/core/registry.h"
#include "client/core/session-progress.h"
#include "client/core/syncer.h"
#include "client/core/transfer-gate.h"
#include "client/event-manager.h"
#include "error-code.h"

#include <list>

namespace
{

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

// `idle_pulls` counts the pulls of the session that found nothing new, `pulls_begun` every
// pull begun, and `last_idle_pull` is the begun number of the latest pull that found nothing
// new: a caller that saw nothing pending when `pulls_begun` was N knows the server side has
// settled once `last_idle_pull` exceeds N.
// The session's state in words, and the condition behind an "error" or "unavailable": the
// folder guard's or another hold first, then a failing connection, a failing pull, and
// last events that wait out a back-off with nothing else left to do. A session is "idle"
// only when its connection answers, its last pull succeeded and nothing is pending.
const char *sessionState(const Registry::Entry &entry, uint64_t pending, uint64_t parked,
                         FailureInfo &error)
{
    HealthBoard &board = HealthBoard::getInstance();
    bool unavailable = false;
    if (board.IsHeld(entry.sess_id, &error, &unavailable)) {
        return unavailable ? "unavailable" : "error";
    }
    if (entry.pause) {
        return "paused";
    }
    error = TransferPauseInfo();
    if (error.isSet()) {
        return "paused";
    }
    HealthBoard::ConnectionState conn = board.GetConnection(entry.conn_id, &error);
    if (conn == HealthBoard::CONN_FAILED) {
        return "error";
    }
    error = board.PullFailure(entry.sess_id);
    if (error.isSet()) {
        return "error";
    }
    if (parked > 0 && parked >= pending) {
        error = board.LatestEventFailure(entry.sess_id);
        if (error.isSet()) {
            return "error";
        }
    }
    error = FailureInfo();
    bool settled = conn == HealthBoard::CONN_CONNECTED && board.LastPullSucceeded(entry.sess_id);
    return pending == 0 && settled ? "idle" : "syncing";
}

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
    item["unfinished_files"] = unfinished;
    item["status"] = entry.pause ? "pause" : (unfinished > 0 ? "syncing" : "uptodate");
    item["idle_pulls"] = pulls.idle;
    item["pulls_begun"] = pulls.begun;
    item["last_idle_pull"] = pulls.last_idle_round;
    AddSessionProgress(item, entry.sess_id);
    FailureInfo error;
    item["state"] = sessionState(entry, unfinished, parked, error);
    if (error.isSet()) {
        item["last_error"] = error.toObject();
    }
    item["parked"] = parked;
    return item;
}

PObject connectionStatus(const Connection &conn)
{
    uint64_t conn_id = conn.getConnectionInfo().conn_id;
    PObject item;
    item["connection_id"] = conn_id;
    item["status"] = conn.isConnected2() ? "connected" : "disconnected";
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
    (void)msg;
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

    rsp["session_list"] = session_list;
    rsp["connection_list"] = connection_list;
    rsp["worker_list"] = worker_list;
    FailureInfo transfer_pause = TransferPauseInfo();
    if (transfer_pause.isSet()) {
        rsp["transfer_pause"] = transfer_pause.toObject();
    }
    return 0;
}
