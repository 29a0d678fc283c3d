// SPDX-License-Identifier: MPL-2.0
// Worker loop: take one event at a time from the event manager, build its context,
// dispatch it, and map the result to done, retry or give-back. The event database row is
// written by the operation before the event is reported done, so a crash in between
// leaves an event that is redone and finds the path already settled.
#include "client/core/worker.h"

#include "client/core/availability-gate.h"
#include "client/core/connection.h"
#include "client/core/folder-guard.h"
#include "client/core/folder-watch.h"
#include "client/core/health-board.h"
#include "client/core/remove.h"
#include "client/core/settings.h"
#include "client/core/transfer-gate.h"
#include "client/core/ui-ipc.h"
#include "client/event-manager.h"
#include "error-code.h"
#include "fstat-db.h"
#include "log-escape.h"
#include "log.h"
#include "low-priority.h"

#include <algorithm>
#include <chrono>
#include <ctime>
#include <string>

namespace
{
const char kComponent[] = "worker_debug";

bool isDirectoryWide(const Event &event) { return event.isExpand() || event.isRescan(); }

// Lines that render a whole event are built only when they are kept.
bool logs(int level) { return Logger::IsEnabled(level, kComponent); }

// The file-status action for each notify type, in the order of the enumeration.
const int kNotifyFileStatus[] = {1, 3, 1, 0, 1, 0, 4};

// Unexpected answers in a row after which an event is reported and waits out the long
// back-off.
const unsigned kMaxUnexpectedTries = 5;
// Refused uploads of one path in a row after which it is reported and waits out the long
// back-off instead of going again at once.
const unsigned kMaxRefusalsInARow = 3;
// The time a pull takes besides its rest and hold.
const int kAwaitPullSlackSeconds = 5;
// Longest wait between two tries of a server that said it is full or over quota.
const int kServerSpaceRetrySeconds = 60;

// How soon a removal that waits for removals to stop is asked again; as often as it
// takes, since a long `rm -rf` of the folder must never send one before the folder's
// token goes.
const int kRemovalRecheckSeconds = 2;

// The failures the error table reports nothing for: parking one of them is the moment the
// user hears of it.
bool kErrorReportsNothing(int code)
{
    return code == ERR_SYS || code == ERR_SERVER || code == ERR_IO || code == ERR_TIMEOUT;
}

} // namespace

void Worker::DoTask()
{
    Logger::LogMsg(Logger::L_DEBUG, kComponent, "[DEBUG] worker.cpp(%d): Worker (%d) up\n", __LINE__,
                   GetId());
    EventManager &events = EventManager::getInstance();
    for (;;) {
        NotifyAbortDone();
        ResetResumeInfo();
        // Read before the state: a stop or pause after this point moves the generation
        // on, so the wait for work below cannot miss it.
        const uint64_t work_seen = events.WorkGeneration();
        State state = GetState();
        if (state == STOP) {
            break;
        }
        if (state == PAUSE) {
            // Wakes at once on resume or stop.
            std::unique_lock<std::mutex> guard(m_state_mutex);
            m_state_changed.wait_for(guard, std::chrono::seconds(1),
                                     [this] { return m_state != PAUSE; });
            continue;
        }
        m_start_time = 0;
        if (TransferGate::getInstance().PauseCode() != 0) {
            // Transfers pause daemon-wide (metered network, low battery); the gate wakes
            // the workers when they may go on.
            events.WaitForWork(work_seen, idle_wait_seconds * 1000);
            continue;
        }
        if (GetEvent() != 0) {
            ClearCurrentProcessEventInfo();
            // Woken by the next push or finished event rather than a timer, so that new
            // work is taken at once; the timeout only bounds the wait.
            events.WaitForWork(work_seen, idle_wait_seconds * 1000);
            continue;
        }
        if (UpdateContext() != 0) {
            continue;
        }
        SetAbort(false);
        // Looked at after the abort flag was cleared: a pause that began meanwhile either
        // is seen here or sets the flag again, so no transfer starts while paused.
        if (TransferGate::getInstance().PauseCode() != 0) {
            RedoEvent();
            continue;
        }
        if (context.current_event.isRescan() || context.current_event.isExpand()) {
            {
                LowIoPriorityScope low;
                if (context.current_event.isRescan()) {
                    Rescan();
                } else {
                    Expand();
                }
            }
            // The transfer pause breaks off every worker's work, a scan too: it is done
            // again once the pause ends rather than left half done.
            if (IsAborting() && TransferGate::getInstance().PauseCode() != 0) {
                RedoEvent();
                continue;
            }
            DoneEvent();
            continue;
        }
        m_start_time = static_cast<uint32_t>(time(nullptr));
        m_failure_words.clear();
        m_failure_folder.clear();
        m_refusal = REFUSAL_NONE;
        m_room_needed = 0;
        int result = ExplainLocalFailure(ProcessEvent());
        ClearCurrentProcessEventInfo();
        int action = HandleError(result);
        if (action < 0) {
            Logger::LogMsg(Logger::L_CRIT, kComponent, "[CRIT] worker.cpp(%d): abort()\n",
                           __LINE__);
        }
        SettleEvent(result, action);
    }
    ClearCache();
    Logger::LogMsg(Logger::L_DEBUG, kComponent, "[DEBUG] worker.cpp(%d): Worker (%d) down\n",
                   __LINE__, GetId());
}

// A first failure is handled as the table says (given back, or retried in place after a
// wait); the same failure again parks the event in the event manager, where it waits out
// a growing back-off while this worker takes other events. An answer the table does not
// expect is parked at once; after a few tries it is reported with its path and waits out
// the long back-off, but it is never dropped: a change the server does not hold must stay
// pending, and a server change not carried out would leave the folder behind the server.
void Worker::SettleEvent(int result, int action)
{
    Event &event = context.current_event;
    if (action == ACTION_DONE) {
        if (result == ERR_OK) {
            HealthBoard::getInstance().EventSucceeded(event.m_sess_id, event.m_path);
        }
        DoneEvent();
        return;
    }
    if (result == ERR_INT) {
        // Interrupted on purpose (a pause, a removal, a newer event): no failure.
        RedoEvent();
        return;
    }
    if (result == ERR_CH_CONNECTION_ABORT) {
        Wait(retry_wait_seconds);
        return;
    }
    if (result == ERR_UNEXPECTED_ANSWER && m_refusal != REFUSAL_NONE) {
        SettleRefusedUpload();
        return;
    }
    if (result == ERR_REMOVAL_WAITS) {
        // Not a failure: no back-off, and the worker takes other events meanwhile.
        ParkCurrentEvent(result, false, kRemovalRecheckSeconds);
        return;
    }
    unsigned tries = EventManager::getInstance().NoteFailure(event, result);
    if (action < 0 && tries > kMaxUnexpectedTries) {
        Logger::LogMsg(Logger::L_ERR, kComponent,
                       "[ERROR] worker.cpp(%d): Worker (%d): '%s' failed %u times with error %d, "
                       "the event waits and is tried again later\n",
                       __LINE__, GetId(), EscapedPath(event.m_path).c_str(), tries, result);
        const Registry::Entry &reg = context.root_entry;
        HealthBoard::getInstance().EventFailed(
            reg.sess_id, reg.conn_id, ERR_UNEXPECTED_ANSWER, event.m_path,
            ustring("failed ") + ustring(std::to_string(tries)) + " times with an unexpected "
                "answer (" + GetStatusErrorText(result) + "); tried again later",
            HealthBoard::REPORT_SESSION_ERROR);
        // Parked under its own code, so that its count and back-off go on growing.
        ParkCurrentEvent(result, false);
        return;
    }
    if (action < 0 || tries >= 2) {
        ParkCurrentEvent(result, action < 0 || kErrorReportsNothing(result));
        return;
    }
    if (action == ACTION_RETURN_EVENT) {
        RedoEvent();
        return;
    }
    // The event stays current and runs again with a freshly built context.
    Wait(retry_wait_seconds);
}

int Worker::RefuseUpload(UploadRefusal kind)
{
    m_refusal = kind;
    return ERR_UNEXPECTED_ANSWER;
}

int Worker::AwaitServerChangeSeconds()
{
    Settings &settings = Settings::getInstance();
    const int interval = static_cast<int>(settings.getPullInterval());
    const int hold = std::min(interval, static_cast<int>(settings.getPullAnswerTimeout() / 2));
    return interval + hold + kAwaitPullSlackSeconds;
}

void Worker::SettleRefusedUpload()
{
    Event &event = context.current_event;
    const unsigned refusals = EventManager::getInstance().NoteFailure(event, ERR_UNEXPECTED_ANSWER);
    if (refusals > kMaxRefusalsInARow) {
        Logger::LogMsg(Logger::L_ERR, kComponent,
                       "[ERROR] worker.cpp(%d): Worker (%d): the server refused the upload of "
                       "'%s' %u times in a row; it waits and is sent again later\n",
                       __LINE__, GetId(), EscapedPath(event.m_path).c_str(), refusals);
        m_failure_words = ustring("the server refused the upload ") +
                          ustring(std::to_string(refusals)) +
                          " times in a row; it stays pending and is sent again later";
        ParkCurrentEvent(ERR_UNEXPECTED_ANSWER, true);
        return;
    }
    if (m_refusal == REFUSAL_AWAIT_SERVER) {
        // The server's change of the path merges with this event when the pull brings it;
        // if none comes, the file is uploaded again once the wait is over.
        ParkCurrentEvent(ERR_UNEXPECTED_ANSWER, false, AwaitServerChangeSeconds());
        return;
    }
    // The content was refused: it goes again, whole (the cached signature is gone).
    RedoEvent();
}

void Worker::ParkCurrentEvent(int code, bool report, int fixed_seconds)
{
    Event &event = context.current_event;
    FileEventDB *db = GetEventDatabase();
    // The puller's position moves on past a parked server event, so it is written down
    // first; one that cannot be written keeps holding the position instead.
    bool keep = event.isServerEvent();
    if (keep && (db == nullptr || db->saveParkedEvent(event) != 0)) {
        RedoEvent();
        return;
    }
    EventManager::ParkOptions options;
    options.short_wait = IsConnectionFailureCode(code);
    options.fixed_seconds = fixed_seconds;
    if (code == ERR_DISKFULL || code == ERR_QUOTA) {
        // Space on the server may come back at any time; it is asked at least every minute.
        options.cap_seconds = kServerSpaceRetrySeconds;
    } else if (code == ERR_LOCAL_DISKFULL && event.isServerEvent() && event.isFile()) {
        options.room_folder = context.root_entry.local_path;
        options.room_needed =
            m_room_needed > 0 ? m_room_needed : DownloadRoomNeeded(event.m_data_size);
    }
    int parked = EventManager::getInstance().ParkEvent(this, event, code, options);
    if (parked != 0 && keep) {
        db->forgetParkedEvent(event);
    }
    if (parked < 0) {
        RedoEvent();
        return;
    }
    if (parked == 0 && report && !IsConnectionFailureCode(code)) {
        const Registry::Entry &reg = context.root_entry;
        HealthBoard::getInstance().EventFailed(reg.sess_id, reg.conn_id, code, event.m_path,
                                               m_failure_words,
                                               HealthBoard::REPORT_SESSION_ERROR);
    }
    ClearCache();
    context.clear();
}

// Before any step of its events, the session's folder must still be the session's: it is
// opened here and its token read through that descriptor, and one that lost its guard
// token (or is gone) makes the session unavailable now. A held session's server
// events wait parked. The local events and scans of an unavailable one are dropped: what
// is missing from a folder that is away was not removed, and whatever was changed in it
// is found again by the merge scan once it is back. True when the event was disposed of.
bool Worker::HeldByFolder()
{
    const Registry::Entry &entry = context.root_entry;
    Event &event = context.current_event;
    FailureInfo hold;
    bool unavailable = false;
    bool held = HealthBoard::getInstance().IsHeld(entry.sess_id, &hold, &unavailable);
    if (!held) {
        const auto verdict = static_cast<FolderGuard::Verdict>(OpenSessionRoot());
        if (verdict != FolderGuard::GUARD_OK) {
            // A session without a token is not held as a whole, but its events wait (or
            // are dropped) all the same: nothing is made where its folder was.
            if (!entry.folder_token.empty()) {
                FolderGuardWatcher::getInstance().MarkUnavailable(entry, verdict);
            }
            held = unavailable = true;
            hold.code = ERR_FOLDER_UNAVAILABLE;
        }
    }
    if (!held) {
        return HeldBySubfolder();
    }
    if (isDirectoryWide(event) || (unavailable && event.isLocalEvent())) {
        Logger::LogMsg(Logger::L_NOTICE, kComponent,
                       "[NOTE] worker.cpp(%d): Worker (%d): session %llu is held (%s): '%s' is "
                       "dropped\n",
                       __LINE__, GetId(), static_cast<unsigned long long>(entry.sess_id),
                       GetStatusErrorText(hold.code), EscapedPath(event.m_path).c_str());
        DoneEvent();
        return true;
    }
    ParkCurrentEvent(hold.code, false);
    return true;
}

int Worker::OpenSessionRoot()
{
    const Registry::Entry &entry = context.root_entry;
    if (context.root.Open(entry.local_path) != 0) {
        return FolderGuard::GUARD_FOLDER_MISSING;
    }
    if (entry.folder_token.empty()) {
        return FolderGuard::GUARD_OK;
    }
    const FolderGuard::Verdict verdict = FolderGuard::HoldsTokenAt(context.root, entry.folder_token);
    if (verdict != FolderGuard::GUARD_OK) {
        context.root.Close();
    }
    return verdict;
}

// The same for a sub-folder whose disk is away: its server events wait parked until the
// disk is back; its local events and scans are dropped, as what is missing from an empty
// mount point was not removed, and the merge scan of the disk's return finds what changed
// on it. A scan of a folder above it runs and leaves the sub-folder out.
bool Worker::HeldBySubfolder()
{
    const Registry::Entry &entry = context.root_entry;
    Event &event = context.current_event;
    std::string top;
    if (!AvailabilityGate::getInstance().IsAway(entry.sess_id, event.m_path, &top)) {
        return false;
    }
    if (event.isServerEvent() && !isDirectoryWide(event)) {
        ParkCurrentEvent(ERR_SUBFOLDER_AWAY, false);
        return true;
    }
    Logger::LogMsg(Logger::L_NOTICE, kComponent,
                   "[NOTE] worker.cpp(%d): Worker (%d): session %llu: '%s' is in the sub-folder "
                   "'%s', which is away: dropped\n",
                   __LINE__, GetId(), static_cast<unsigned long long>(entry.sess_id),
                   EscapedPath(event.m_path).c_str(), EscapedPath(top.c_str()).c_str());
    DoneEvent();
    return true;
}

int Worker::GetEvent()
{
    if (context.current_event.m_type != Event::EV_EMPTY) {
        Logger::LogMsg(Logger::L_INFO, kComponent, "[INFO] worker.cpp(%d): current event is valid: %s\n",
                       __LINE__, context.current_event.toString().c_str_utf8());
        AdjustCurrentProcessEventInfo();
        return 0;
    }
    Event event;
    if (EventManager::getInstance().PullEvent(this, event) != 0) {
        ClearCache();
        context.clear();
        return -1;
    }
    context.current_event = event;
    ClearCache();
    AdjustCurrentProcessEventInfo();
    if (logs(Logger::L_DEBUG)) {
        Logger::LogMsg(Logger::L_DEBUG, kComponent,
                       "[DEBUG] worker.cpp(%d): Worker (%d): current event: %s\n", __LINE__,
                       GetId(), event.toString().c_str_utf8());
    }
    return 0;
}

int Worker::UpdateContext()
{
    notify_event_type = NOTIFY_NONE;
    Event &event = context.current_event;
    auto finish = [this]() {
        ClearCurrentProcessEventInfo();
        DoneEvent();
        return -1;
    };

    Registry::Entry entry;
    if (!Registry::getInstance().Find(event.m_sess_id, entry)) {
        Logger::LogMsg(Logger::L_NOTICE, kComponent,
                       "[NOTE] worker.cpp(%d): registry entry (with session %llu) is removed\n",
                       __LINE__, static_cast<unsigned long long>(event.m_sess_id));
        return finish();
    }
    Connection connection;
    if (ConnectionManager::getInstance().get(entry.conn_id, connection) != 0) {
        Logger::LogMsg(Logger::L_NOTICE, kComponent,
                       "[NOTE] worker.cpp(%d): connection (with connection id %llu) is removed\n",
                       __LINE__, static_cast<unsigned long long>(entry.conn_id));
        return finish();
    }
    context.root_entry = entry;
    context.connection = std::make_shared<Connection>(connection);
    context.sign_directory = entry.config_path + "/db/sign";
    context.full_path = GetPath() == "/" ? entry.local_path : entry.local_path + event.m_path;
    context.working_directory = entry.local_path + "/.ZentoraWorkingDirectory";
    // Now that the connection is known, abort filters by connection can see the event.
    AdjustCurrentProcessEventInfo();
    if (HeldByFolder()) {
        ClearCurrentProcessEventInfo();
        return -1;
    }

    if (!isDirectoryWide(event) && !event.isSubDirRescan() && event.isDir() && GetPath() == "/") {
        Logger::LogMsg(Logger::L_NOTICE, kComponent,
                       "[NOTE] worker.cpp(%d): Ignore root folder event: sess_id = '%llu'\n",
                       __LINE__, static_cast<unsigned long long>(event.m_sess_id));
        return finish();
    }
    if (entry.pause && !isDirectoryWide(event)) {
        Logger::LogMsg(Logger::L_DEBUG, kComponent,
                       "[DEBUG] worker.cpp(%d): Worker (%d): session %llu is paused, process this "
                       "event (%s) later\n",
                       __LINE__, GetId(), static_cast<unsigned long long>(event.m_sess_id),
                       event.toString().c_str_utf8());
        ClearCurrentProcessEventInfo();
        RedoEvent();
        return -1;
    }
    if (logs(Logger::L_INFO)) {
        Logger::LogMsg(Logger::L_INFO, kComponent,
                       "[INFO] worker.cpp(%d): Worker (%d): current event: %s\n", __LINE__,
                       GetId(), event.toString().c_str_utf8());
    }

    if (!entry.recursive) {
        const char *p = event.m_path.c_str_utf8();
        int slashes = 0;
        for (; *p != '\0'; ++p) {
            slashes += *p == '/';
        }
        if ((event.isDir() && GetPath() != "/") || slashes >= 2) {
            Logger::LogMsg(Logger::L_DEBUG, kComponent,
                           "[DEBUG] worker.cpp(%d): filter out recursive events (%s, %s)\n",
                           __LINE__, EscapedPath(event.m_path).c_str(),
                           event.isDir() ? "dir" : "file");
            return finish();
        }
    }

    context.database_record.Clear();
    FileEventDB *db = GetEventDatabase();
    if (db == nullptr || db->getEventInfo(event.m_path, context.database_record) != 1) {
        context.database_record.Clear();
    }
    return 0;
}

int Worker::ProcessEvent()
{
    const Event &event = context.current_event;
    Logger::LogMsg(Logger::L_DEBUG, kComponent, "[DEBUG] worker.cpp(%d): Worker (%d): processEvent %s...\n",
                   __LINE__, GetId(), context.full_path.c_str_utf8());
    if (event.isSubDirRescan()) {
        return ExpandDeleteEvent();
    }
    if (event.isServerEvent()) {
        return event.m_type == Event::EV_REMOVE ? RemoveLocal() : DownloadRemote();
    }
    if (event.m_type == Event::EV_REMOVE) {
        return RemoveRemote();
    }
    return event.isOverServerRemoval() ? UploadOrApplyServerRemoval() : UploadLocal();
}

// A local change that a server removal of the same path gave way to. A real change is
// uploaded (the server gets the path back); when the object is still as it was synced,
// the local event was no change at all and the server's removal is carried out instead,
// by the same code that takes any server removal (synced objects go to the recycle bin,
// changed ones below a folder stay as conflict copies).
int Worker::UploadOrApplyServerRemoval()
{
    Event &event = context.current_event;
    Event removal(event);
    removal.m_type = Event::EV_REMOVE;
    removal.m_mode = (event.m_mode & Event::F_DIR) | Event::F_SERVER;
    event.m_mode &= ~Event::F_SERVER_REMOVED;
    event.m_sync_id = 0;
    event.m_max_id = 0;

    LocalFileInfo local;
    if (GetFilesystemInfo(local) != 0) {
        return ERR_SYS;
    }
    const DBFileInfo &row = context.database_record;
    bool unchanged = row.isExist != 0;
    if (unchanged && local.isExist) {
        unchanged = !LocallyModified(local, row, ustring()) &&
                    (local.type != FT_DIR || !HasUnsyncedContent(*this, GetPath(), GetFullPath()));
        // A file seen written may have kept its size and time: its content decides.
        if (unchanged && local.type == FT_FILE && event.isWritten()) {
            transfer::PathSeen seen;
            unchanged = FileMatchesRow(*this, GetFullPath(), row, seen) == 1;
        }
    }
    // An object that cannot be synced (a pipe where the file was) sends nothing: the
    // removal applies to the synced file, and RemoveLocal leaves the object alone.
    const bool unsupported = local.isExist && local.type != FT_FILE && local.type != FT_DIR;
    if (!unchanged && !unsupported) {
        return UploadLocal();
    }
    Logger::LogMsg(Logger::L_INFO, kComponent,
                   "[INFO] worker.cpp(%d): Worker (%d): '%s' is unchanged since its sync, the "
                   "server's removal [%llu] applies\n",
                   __LINE__, GetId(), GetFullPath().c_str_utf8(),
                   static_cast<unsigned long long>(removal.m_sync_id));
    event = removal;
    return RemoveLocal();
}

void Worker::NotifyEvent(NotifyEventType type)
{
    Event event;
    switch (type) {
    case NOTIFY_SERVER_MODIFY:
    case NOTIFY_CLIENT_MODIFY:
        event.m_type = Event::EV_MODIFY;
        break;
    case NOTIFY_SERVER_REMOVE:
    case NOTIFY_CLIENT_REMOVE:
        event.m_type = Event::EV_REMOVE;
        break;
    default:
        event.m_type = Event::EV_EMPTY;
        break;
    }
    event.m_path = context.current_event.m_path;
    event.m_sess_id = context.current_event.m_sess_id;
    event.m_mode = context.current_event.m_mode;
    Logger::LogMsg(Logger::L_DEBUG, kComponent, "[DEBUG] worker.cpp(%d): event type = %d, path = %s\n",
                   __LINE__, static_cast<int>(event.m_type), event.m_path.c_str_utf8());
    if (type == NOTIFY_READ_ONLY) {
        UI_IPC::ReportFileROToUI(event);
    } else if (event.m_type != Event::EV_EMPTY) {
        UI_IPC::ReportFileEventToUI(event);
    }
}

int Worker::DoneEvent()
{
    int type = notify_event_type;
    notify_file_status = (type >= NOTIFY_NONE && type <= NOTIFY_READ_ONLY) ? kNotifyFileStatus[type] : 1;
    if (type > NOTIFY_FILTERED) {
        NotifyEvent(notify_event_type);
        notify_event_type = NOTIFY_NONE;
    }

    Event &event = context.current_event;
    const Event done = event;
    Event next = event;
    FileEventDB *db = GetEventDatabase();
    if (EventManager::getInstance().DoneEvent(this, next) != 0) {
        if (logs(Logger::L_DEBUG)) {
            Logger::LogMsg(Logger::L_DEBUG, kComponent,
                           "[DEBUG] worker.cpp(%d): Worker (%d): processing event '%s' not yet "
                           "done.\n",
                           __LINE__, GetId(), done.toString().c_str_utf8());
        }
        event = next;
        ClearCache();
        return -1;
    }
    if (logs(Logger::L_DEBUG)) {
        Logger::LogMsg(Logger::L_DEBUG, kComponent,
                       "[DEBUG] worker.cpp(%d): Worker (%d): processing event '%s': "
                       "notify_file_status = %d\n",
                       __LINE__, GetId(), done.toString().c_str_utf8(), notify_file_status);
    }
    if (notify_file_status == 4) {
        FileStatusInfo status;
        status.path = context.full_path;
        status.fileType = done.isDir() ? 1 : 0;
        status.syncStatus = 4;
        if (FileStatusDB::setFileSyncStat(status) != 0) {
            Logger::LogMsg(Logger::L_ERR, kComponent,
                           "[ERROR] worker.cpp(%d): Failed to set syncing event into FStatDB at path "
                           "[%s].\n",
                           __LINE__, context.full_path.c_str_utf8());
        }
        notify_file_status = -1;
    }
    if (notify_file_status != -1 && !isDirectoryWide(done)) {
        FileStatusDB::rmFileStatByPath(context.full_path);
        notify_file_status = -1;
    }
    if (done.isSubDirRescan()) {
        CreateDirSelfEvent();
    }
    if (done.isServerEvent() && db != nullptr && db->hasParkedEvents()) {
        db->forgetParkedEvent(done);
    }
    if (logs(Logger::L_DEBUG)) {
        Logger::LogMsg(Logger::L_DEBUG, kComponent,
                       "[DEBUG] worker.cpp(%d): Worker (%d): processing event '%s' done\n",
                       __LINE__, GetId(), done.toString().c_str_utf8());
    }
    ClearCache();
    context.clear();
    return 0;
}

int Worker::RedoEvent()
{
    if (EventManager::getInstance().RedoEvent(this, context.current_event) != 0) {
        Logger::LogMsg(Logger::L_ERR, kComponent,
                       "[ERROR] worker.cpp(%d): Worker (%d): failed to redo event\n", __LINE__,
                       GetId());
    }
    ClearCache();
    context.clear();
    Wait(redo_wait_seconds);
    return 0;
}
