// SPDX-License-Identifier: MPL-2.0
#include "client/core/puller-common.h"

#include "client/core/event-generator.h"
#include "client/core/health-board.h"
#include "client/core/registry.h"
#include "client/core/ui-ipc.h"
#include "client/event-manager.h"
#include "client/task.h"
#include "error-code.h"
#include "log.h"
#include "proto-common.h"

#include <thread>

namespace
{

// In the shown code the report field is read only to log REPORT_NONE rows at debug level; it does
// not change the action returned.
enum ReportType { REPORT_NONE, REPORT_SESSION, REPORT_CONNECTION };

// An action of -1 marks a code that the puller is not meant to meet. PullerHandleError logs it as
// critical and returns it unchanged.
struct ErrorRow {
    int action;
    ReportType report;
};

// Indexed by -code. Rows from -21 on: a broken channel and a local disk or lock problem are
// retried quietly; a refused certificate concerns the connection, a read-only refusal the
// session.
const ErrorRow kErrorTable[] = {
    {ACTION_DONE, REPORT_NONE},          // ERR_OK
    {ACTION_RETRY, REPORT_NONE},         // ERR_INT
    {ACTION_RETRY, REPORT_NONE},         // ERR_IO
    {ACTION_RETRY, REPORT_NONE},         // ERR_SYS
    {-1, REPORT_NONE},                   // ERR_INVAL
    {-1, REPORT_NONE},                   // ERR_PROTO
    {ACTION_RETRY, REPORT_CONNECTION},   // ERR_AUTH
    {ACTION_RETRY, REPORT_NONE},         // ERR_SERVER
    {-1, REPORT_NONE},                   // ERR_CONFLICT
    {ACTION_RETRY, REPORT_NONE},         // ERR_TIMEOUT
    {ACTION_RETRY, REPORT_CONNECTION},   // ERR_VERSION
    {-1, REPORT_NONE},                   // ERR_NOENT
    {-1, REPORT_NONE},                   // ERR_USER
    {-1, REPORT_NONE},                   // ERR_PASSWORD
    {ACTION_RETRY, REPORT_SESSION},      // ERR_ZentOSDISABLE
    {-1, REPORT_NONE},                   // ERR_QUOTA
    {-1, REPORT_NONE},                   // ERR_DISKFULL
    {-1, REPORT_NONE},                   // ERR_SYNCFOLDER_MISS
    {ACTION_RETRY, REPORT_SESSION},      // ERR_VIEW
    {ACTION_RETRY, REPORT_SESSION},      // ERR_PERMISS
    {ACTION_RETRY, REPORT_SESSION},      // ERR_VIEW_PATH
    {ACTION_RETRY, REPORT_NONE},         // ERR_CH_CONNECTION_ABORT
    {ACTION_RETRY, REPORT_NONE},         // ERR_LOCAL_DISKFULL
    {ACTION_RETRY, REPORT_NONE},         // ERR_LOCKED_FILE
    {ACTION_RETRY, REPORT_CONNECTION},   // ERR_SSL_VERIFY_FAIL
    {ACTION_RETRY, REPORT_SESSION},      // ERR_PERMISS_READ_ONLY
};

} // namespace

// Maps a code to a retry action through kErrorTable. Example: ERR_VIEW's row gives ACTION_RETRY,
// and ERR_INVAL's row gives -1.
int PullerHandleError(bool progress, int code, uint64_t conn_id, uint64_t sess_id)
{
    // Codes run from 0 down to ERR_PERMISS_READ_ONLY, the table's last row. Any code outside that
    // range would index past the table, so it is rejected with -1 before the lookup.
    if (code > 0 || code < ERR_PERMISS_READ_ONLY) {
        Logger::LogMsg(Logger::L_CRIT, PullerComponent(progress),
                       PULLER_TEXT(progress, "[CRIT] syncer.cpp(%d): Syncer: unknown error code [%d].\n",
                                   "[CRIT] progress-syncer.cpp(%d): Progress syncer: unknown "
                                   "error code [%d].\n"),
                       __LINE__, code);
        return -1;
    }
    Logger::LogMsg(Logger::L_DEBUG, PullerComponent(progress),
                   PULLER_TEXT(progress, "[DEBUG] syncer.cpp(%d): Syncer: HandleError: %d.\n",
                               "[DEBUG] progress-syncer.cpp(%d): Progress syncer: HandleError: "
                               "%d.\n"),
                   __LINE__, code);
    // The range check above keeps -code within the table's rows, from 0 up to the index of its
    // last row.
    const ErrorRow &row = kErrorTable[-code];
    // The user interface hears of a failure from the health board, once when the
    // condition begins, instead of at every retry.
    (void)conn_id, (void)sess_id;
    // REPORT_NONE only adds a debug line here; nothing is sent to the user interface from this
    // function.
    if (row.report == REPORT_NONE) {
        Logger::LogMsg(Logger::L_DEBUG, PullerComponent(progress),
                       PULLER_TEXT(progress, "[DEBUG] syncer.cpp(%d): No type for error: %d\n",
                                   "[DEBUG] progress-syncer.cpp(%d): No type for error: %d\n"),
                       __LINE__, code);
    }
    // The -1 action is still returned after the log line; ScheduleRetry turns it into
    // ACTION_RETRY.
    if (row.action < 0) {
        Logger::LogMsg(Logger::L_CRIT, PullerComponent(progress),
                       PULLER_TEXT(progress, "[CRIT] syncer.cpp(%d): Syncer: unexpected error code [%d].\n",
                                   "[CRIT] progress-syncer.cpp(%d): Progress syncer: unexpected "
                                   "error code [%d].\n"),
                       __LINE__, code);
    }
    return row.action;
}

// The wait doubles for each failure after the first, and the loop stops once the cap is reached.
// long long keeps the doubling from overflowing. Example with first 3 and cap 30: failures 1 gives
// 3, 4 gives 24, 5 doubles to 48 and returns 30. Failures 0 also returns 3.
int RetryBackoffSeconds(int first, unsigned failures, int cap)
{
    long long seconds = first;
    for (unsigned i = 1; i < failures && seconds < cap; ++i) {
        seconds *= 2;
    }
    return static_cast<int>(seconds < cap ? seconds : cap);
}

// These are the base waits for RetryBackoffSeconds. 0 means no retry is scheduled; every action
// other than the two listed, including ACTION_RETRY, waits 3 seconds.
int PullerActionSeconds(int action)
{
    switch (action) {
    case ACTION_DONE:
        return 0;
    case ACTION_RETRY_LONG_WAIT:
        return 120;
    default:
        return 3;
    }
}

// The request carries the caller's position as "sync_id" and the registry entry's path, view, node
// and recursion. The file and mtime offsets always start at 0.
PObject PullerBuildRequest(const Registry::Entry &entry, const ustring &session,
                           uint64_t position)
{
    PObject request;
    InitRequest(request, "pull_event");
    request["sync_id"] = position;
    request["session"] = session;
    request["path"] = entry.remote_path;
    request["view_id"] = entry.view_id;
    request["node_id"] = entry.node_id;
    request["recursive"] = entry.recursive;
    request["file"]["offset"] = static_cast<uint64_t>(0);
    request["mtime"]["offset"] = static_cast<uint64_t>(0);
    return request;
}

// A server error that ProtoResp2ErrorCode could not map (it returned 0) still fails the pull, as
// ERR_SERVER, instead of passing as success.
int PullerErrorAnswerCode(int mapped)
{
    return mapped != 0 ? mapped : ERR_SERVER;
}

// The checks run in order, so the first problem found is the one logged: not a map, then the event
// list, then the position's type, then a position behind the caller's. A well-formed answer
// returns 0.
int PullerCheckAnswer(bool progress, const PObject &response, uint64_t position)
{
    const char *problem = nullptr;
    if (!response.isMap()) {
        problem = "not a map";
    } else if (!response["event_list"].isArray()) {
        problem = "\"event_list\" missing or not an array";
    } else if (!response["next_sync_id"].isInteger()) {
        problem = "\"next_sync_id\" missing or not a number";
    } else if (response["next_sync_id"].asUInt64() < position) {
        Logger::LogMsg(Logger::L_ERR, PullerComponent(progress),
                       PULLER_TEXT(progress,
                                   "[ERROR] syncer.cpp(%d): PullEvent: the server's position %llu "
                                   "is behind ours (%llu).\n",
                                   "[ERROR] progress-syncer.cpp(%d): PullEvent: the server's "
                                   "position %llu is behind ours (%llu).\n"),
                       __LINE__, static_cast<unsigned long long>(response["next_sync_id"].asUInt64()),
                       static_cast<unsigned long long>(position));
        // The server's journal was restored or reset: what it reports now cannot be
        // reconciled with what this session synced, so the session is held, not retried.
        return progress ? static_cast<int>(ERR_IO) : static_cast<int>(ERR_POSITION_BACKWARDS);
    }
    if (problem == nullptr) {
        return 0;
    }
    Logger::LogMsg(Logger::L_ERR, PullerComponent(progress),
                   PULLER_TEXT(progress, "[ERROR] syncer.cpp(%d): PullEvent: malformed response (%s).\n",
                               "[ERROR] progress-syncer.cpp(%d): PullEvent: malformed response "
                               "(%s).\n"),
                   __LINE__, problem);
    return ERR_IO;
}

// The caller decides when to log; the function itself takes no note of whether it has already been
// told.
void PullerLogPausedWithEvents(bool progress, uint64_t sess_id)
{
    Logger::LogMsg(Logger::L_NOTICE, PullerComponent(progress),
                   PULLER_TEXT(progress,
                               "[NOTE] syncer.cpp(%d): session %llu is paused while there are "
                               "events\n",
                               "[NOTE] progress-syncer.cpp(%d): session %llu is paused while "
                               "there are events\n"),
                   __LINE__, static_cast<unsigned long long>(sess_id));
}

// A stop adds a warning before the note, while a pause logs only the note.
void PullerLogPullGivenUp(bool progress, bool stopped)
{
    if (stopped) {
        Logger::LogMsg(Logger::L_WARNING, PullerComponent(progress),
                       PULLER_TEXT(progress,
                                   "[WARNING] syncer.cpp(%d): Program stopped while syncing files "
                                   "...\n",
                                   "[WARNING] progress-syncer.cpp(%d): Program stopped while "
                                   "syncing files ...\n"),
                       __LINE__);
    }
    Logger::LogMsg(Logger::L_NOTICE, PullerComponent(progress),
                   PULLER_TEXT(progress,
                               "[NOTE] syncer.cpp(%d): ProcessEvents: interrupted while waiting "
                               "events being done ...\n",
                               "[NOTE] progress-syncer.cpp(%d): ProcessEvents: interrupted while "
                               "waiting events being done ...\n"),
                   __LINE__);
}

// The registry entry selects the session the events are pushed for. The answer must already have
// passed PullerCheckAnswer, because asArray assumes "event_list" is an array.
void PullerPushEvents(const Registry::Entry &entry, const PObject &event_list)
{
    PushEvents(entry, event_list.asArray());
}

// The channel procedure keeps a pointer to this task's own abort_flag, so Pause, Resume and Stop
// reach every channel it borrows.
PullerTask::PullerTask(TaskManager *owner, bool progress)
    : Task(owner), m_progress(progress), abort_flag(0), channel_proc(progress, &abort_flag)
{
}

// The flag is set before the state changes, so that a pull blocked in a channel breaks off and the
// thread can see the pause.
int PullerTask::Pause()
{
    abort_flag = 1;
    return Task::Pause();
}

// The flag is cleared before resuming; otherwise the next pull would break off at once.
int PullerTask::Resume()
{
    abort_flag = 0;
    return Task::Resume();
}

int PullerTask::Stop()
{
    abort_flag = 1;
    return Task::Stop();
}

int PullerTask::RequestChannel(Channel &channel)
{
    return channel_proc.RequestChannel(channel);
}

int PullerTask::RunProtocol(Channel &channel, uint8_t command, const PObject &request,
                            PObject &response)
{
    return channel_proc.RunProtocol(channel, command, request, response);
}

int PullerTask::ProtoPullEvent(const PObject &request, PObject &response)
{
    return channel_proc.ProtoPullEvent(request, response);
}

int PullerTask::ProtoResp2ErrorCode(uint32_t code)
{
    return channel_proc.ProtoResp2ErrorCode(code);
}

// Blocks while the task is paused, checking once a second. It returns false only for STOP and true
// for any state other than PAUSE.
bool PullerTask::KeepRunning()
{
    for (;;) {
        State state = GetState();
        if (state == STOP) {
            return false;
        }
        if (state != PAUSE) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::seconds(1));
    }
}

// Sets the target, pulls, records the connection's health, and only then classifies the result. An
// answer passes only if the exchange succeeded, it has no "error" member, and PullerCheckAnswer
// accepts it.
int PullerTask::PullAnswer(const Connection &connection, uint64_t view_id, uint64_t sess_id,
                           const PObject &request, uint64_t position, PObject &response)
{
    const bool progress = m_progress;
    channel_proc.SetTarget(connection, view_id);
    int ret = ProtoPullEvent(request, response);
    // The health board is updated before the abort check. noteConnectionOutcome itself skips
    // interrupted pulls, so a pause records nothing.
    noteConnectionOutcome(connection.getConnectionInfo().conn_id, sess_id, ret, response);
    if (ret != 0 && abort_flag.load() != 0) {
        // Broken off by a pause or a stop (most often while the server held the pull):
        // nothing failed, the pull is repeated later.
        return ERR_INT;
    }
    if (ret != 0) {
        if (progress) {
            Logger::LogMsg(Logger::L_ERR, PullerComponent(progress),
                           "[ERROR] progress-syncer.cpp(%d): PullEvent: fail to pull events. "
                           "%d.\n",
                           __LINE__, ret);
        }
        return ret;
    }
    if (response.hasMember("error")) {
        Logger::LogMsg(Logger::L_ERR, PullerComponent(progress),
                       PULLER_TEXT(progress,
                                   "[ERROR] syncer.cpp(%d): PullEvent: response: %s.\n",
                                   "[ERROR] progress-syncer.cpp(%d): PullEvent: response: %s.\n"),
                       __LINE__, response["error"].toString().c_str_utf8());
        // Example: an error code of 0x7001 maps to 0 and is returned as ERR_SERVER.
        return PullerErrorAnswerCode(ProtoResp2ErrorCode(response["error"]["code"].asUInt32()));
    }
    return PullerCheckAnswer(progress, response, position);
}

// The connection answered unless the exchange failed before any answer came or the answer
// refused the token or the client (then the connection, not one session, fails).
void PullerTask::noteConnectionOutcome(uint64_t conn_id, uint64_t sess_id, int ret,
                                       const PObject &response)
{
    HealthBoard &board = HealthBoard::getInstance();
    // An interrupted pull says nothing about the server's health, so neither failure nor success
    // is recorded.
    if (ret == ERR_INT || (ret != 0 && abort_flag.load() != 0)) {
        return; // interrupted by a pause or a stop: nothing learnt
    }
    if (ret != 0) {
        // A failure counts against the connection if the channel said so (no answer, failed open,
        // or a refusal other than the view) or if the code itself is a connection code.
        if (channel_proc.LastFailureOfConnection() || IsConnectionFailureCode(ret)) {
            board.ConnectionFailed(conn_id, sess_id, ret, channel_proc.LastFailureDetail());
        } else if (ret == ERR_VIEW) {
            // The server took the login and refused only this session's view.
            board.ConnectionAnswered(conn_id, sess_id);
        }
        return;
    }
    // An answer with "error" still proves that the server is reachable. Only an auth or version
    // refusal is recorded against the connection.
    if (response.hasMember("error")) {
        int mapped = ProtoResp2ErrorCode(response["error"]["code"].asUInt32());
        if (mapped == ERR_AUTH || mapped == ERR_VERSION) {
            board.ConnectionFailed(conn_id, sess_id, mapped, RefusalWords(mapped, 0));
            return;
        }
    }
    board.ConnectionAnswered(conn_id, sess_id);
}

// Returns true when a retry was scheduled for the key, and false when the code needs no retry. The
// failure count per key drives the backoff, and success resets it.
bool PullerTask::ScheduleRetry(int code, uint64_t key, uint64_t conn_id, uint64_t sess_id)
{
    const bool progress = m_progress;
    int action = PullerHandleError(progress, code, conn_id, sess_id);
    // An unexpected code is still retried at the normal pace rather than stopping the puller.
    if (action < 0) {
        Logger::LogMsg(Logger::L_CRIT, PullerComponent(progress),
                       PULLER_TEXT(progress, "[CRIT] syncer.cpp(%d): abort()\n",
                                   "[CRIT] progress-syncer.cpp(%d): abort()\n"),
                       __LINE__);
        action = ACTION_RETRY;
    }
    int seconds = PullerActionSeconds(action);
    // Success, or an action without a wait, forgets the key's failure count. Any earlier retry_at
    // entry is left in place; InBackoff removes it once it has run out.
    if (code == 0 || seconds <= 0) {
        failures.erase(key);
        return false;
    }
    // A failure that repeats waits longer each time, up to 30 seconds, so that a server
    // that is down is not asked every few seconds while recovery still shows within 30 s.
    // A view that is missing or not granted changes only by a person's hand: it is asked
    // for less and less often, up to every 2 minutes.
    unsigned &count = failures[key];
    // The count stops at 16, which is already enough doublings to reach either cap.
    count = count < 16 ? count + 1 : count;
    seconds = RetryBackoffSeconds(seconds, count,
                                  code == ERR_VIEW ? kMaxViewRetrySeconds : kMaxPullRetrySeconds);
    // InBackoff compares against this time. A later failure for the same key overwrites the time.
    retry_at[key] = Clock::now() + std::chrono::seconds(seconds);
    return true;
}

// Reports a failed pull to the health board. Connection failures carry the channel's own detail,
// and other failures carry words for the code and the entry's view.
void PullerTask::NotePullFailure(const Registry::Entry &entry, int code)
{
    // Success, an interrupted pull and the -1 code are not reported.
    if (code == 0 || code == ERR_INT || code == -1) {
        return;
    }
    bool of_connection = channel_proc.LastFailureOfConnection() || IsConnectionFailureCode(code);
    ustring detail =
        of_connection ? channel_proc.LastFailureDetail() : RefusalWords(code, entry.view_id);
    // The server's "view missing or not granted" is reported as the daemon's own condition,
    // so that the status names it in words instead of the protocol's general view code.
    int reported = code == ERR_VIEW ? static_cast<int>(ERR_VIEW_MISSING) : code;
    // The last argument tells the board whether the failure concerns this session alone rather
    // than the connection.
    HealthBoard::getInstance().PullFailed(entry.sess_id, entry.conn_id, reported, detail,
                                          !of_connection);
}

// Expired entries are removed when they are next asked about, so a key with no entry and a key
// whose wait has ended answer the same.
bool PullerTask::InBackoff(uint64_t key)
{
    auto it = retry_at.find(key);
    if (it == retry_at.end()) {
        return false;
    }
    if (Clock::now() >= it->second) {
        retry_at.erase(it);
        return false;
    }
    return true;
}
