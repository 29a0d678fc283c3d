// SPDX-License-Identifier: MPL-2.0
// The control actions that bring a session into the daemon and take it out again:
// "add_session", "remove_session", "pause", "resume" and "add_event".
#include "client/core/app.h"

#include "black-list-v2.h"
#include "client/core/app-session-checks.h"
#include "client/core/bin-settle.h"
#include "client/core/app-session-env.h"
#include "client/core/availability-gate.h"
#include "client/core/event-generator.h"
#include "client/core/filter-db.h"
#include "client/core/folder-guard.h"
#include "client/core/folder-watch.h"
#include "client/core/health-board.h"
#include "client/core/progress-cache.h"
#include "client/core/registry.h"
#include "client/core/removal-guard.h"
#include "client/core/syncer.h"
#include "client/event-db.h"
#include "client/event-manager.h"
#include "client/linux/detector-linux.h"
#include "file-op.h"
#include "force-hash-check-list.h"
#include "log-escape.h"
#include "log.h"
#include "server-path.h"
#include "white-list.h"

#include <new>
#include <vector>

namespace
{

const char kComponent[] = "client_debug";

const char *const kRequiredAddMembers[] = {"connection_id", "session_id", "view_id", "config_path",
                                           "sync_folder"};

bool hasRequiredAddMembers(const PObject &msg)
{
    for (const char *key : kRequiredAddMembers) {
        if (!msg.hasMember(key)) {
            return false;
        }
    }
    return true;
}

// The creation record: required values, then defaults, then the optional members given.
PObject buildCreateInfo(const PObject &msg)
{
    PObject info;
    info["conn_id"] = msg["connection_id"].asUInt64();
    info["sess_id"] = msg["session_id"].asUInt64();
    info["view_id"] = msg["view_id"].asUInt64();
    info["config_path"] = msg["config_path"].asString();
    info["local_path"] = msg["sync_folder"].asString();
    info["node_id"] = msg["view_id"].asUInt64();
    info["recursive"] = 1;
    info["remote_path"] = "/";
    info["sync_mode"] = 0;
    info["read_only"] = 0;
    info["perm_mode"] = "sync-all";
    if (msg.hasMember("node_id")) {
        info["node_id"] = msg["node_id"].asUInt64();
    }
    for (const char *flag : {"recursive", "sync_mode", "read_only", "adopt"}) {
        if (msg.hasMember(flag)) {
            info[flag] = msg[flag].asBool() ? 1 : 0;
        }
    }
    for (const char *text : {"remote_path", "perm_mode"}) {
        if (msg.hasMember(text)) {
            info[text] = msg[text].asString();
        }
    }
    return info;
}

// A session is selected when either selector that the message holds matches it; 0
// selects every session.
struct SessionSelector {
    bool has_session = false;
    bool has_connection = false;
    uint64_t session_id = 0;
    uint64_t connection_id = 0;

    explicit SessionSelector(const PObject &msg)
    {
        has_session = msg.hasMember("session_id");
        has_connection = msg.hasMember("connection_id");
        if (has_session) {
            session_id = msg["session_id"].asUInt64();
        }
        if (has_connection) {
            connection_id = msg["connection_id"].asUInt64();
        }
    }

    bool matches(const Registry::Entry &entry) const
    {
        if (has_session && (session_id == 0 || session_id == entry.sess_id)) {
            return true;
        }
        return has_connection && (connection_id == 0 || connection_id == entry.conn_id);
    }

    Worker::AbortFilter abortFilter() const
    {
        Worker::AbortFilter filter;
        if (has_session) {
            filter.setSession(session_id);
        }
        if (has_connection) {
            filter.setConnection(connection_id);
        }
        return filter;
    }
};

void setPauseOfSelected(const SessionSelector &selector, bool pause)
{
    std::list<Registry::Entry> entries;
    Registry::getInstance().GetAll(entries);
    for (Registry::Entry &entry : entries) {
        if (selector.matches(entry)) {
            entry.pause = pause;
            Registry::getInstance().Set(entry);
        }
    }
}

void releaseParkedOfSelected(const SessionSelector &selector)
{
    std::list<Registry::Entry> entries;
    Registry::getInstance().GetAll(entries);
    for (const Registry::Entry &entry : entries) {
        if (selector.matches(entry)) {
            EventManager::getInstance().ReleaseParked(entry.sess_id, false);
        }
    }
}

// Server events that waited out a back-off when the daemon last ran: the session's position
// moved on past them, so they are queued again from the event database.
void requeueParkedEvents(const Registry::Entry &entry)
{
    std::vector<Event> parked;
    if (entry.event_db->listParkedEvents(parked) != 0 || parked.empty()) {
        return;
    }
    for (Event &e : parked) {
        e.m_sess_id = entry.sess_id;
    }
    size_t queued = EventManager::getInstance().PushServerEvents(parked);
    Logger::LogMsg(Logger::L_INFO, kComponent,
                   "[INFO] app.cpp(%d): %zu server events of session %llu that waited in "
                   "back-off are queued again\n",
                   __LINE__, queued, static_cast<unsigned long long>(entry.sess_id));
}

} // namespace

int AerolithApp::add_session(const PObject &msg, PObject &response)
{
    if (!hasRequiredAddMembers(msg)) {
        Logger::LogMsg(Logger::L_ERR, kComponent, "[ERROR] app.cpp(%d): Invalid parameters.\n",
                       __LINE__);
        response["error"] = "Invalid parameters.";
        return -1;
    }
    uint64_t sess_id = msg["session_id"].asUInt64();
    Logger::LogMsg(Logger::L_INFO, kComponent,
                   "[INFO] app.cpp(%d): session #%llu is added, info = %s\n", __LINE__,
                   static_cast<unsigned long long>(sess_id), msg.toString().c_str_utf8());
    PObject create_info = buildCreateInfo(msg);
    // Whether the folder is the session's folder, and whether the configuration directory
    // is this session's: one that names another folder or view is refused.
    FolderGuard::Record record;
    FolderGuard::Verdict verdict =
        FolderGuard::Check(create_info["local_path"].asString(), create_info["config_path"].asString(),
                           create_info["view_id"].asUInt64(), &record);
    if (verdict == FolderGuard::GUARD_RECORD_OTHER) {
        ustring words = FolderGuard::Words(verdict, create_info["local_path"].asString(), record);
        Logger::LogMsg(Logger::L_ERR, kComponent,
                       "[ERROR] app.cpp(%d): session %llu is not added: %s\n", __LINE__,
                       static_cast<unsigned long long>(sess_id), words.c_str_utf8());
        response["error"] = ustring("This configuration directory is taken: ") + words + ".";
        return -1;
    }
    if (CheckNewSession(msg, response) != 0) {
        return -1;
    }
    create_info["guard"] = static_cast<uint64_t>(verdict);
    // Adding a session that runs already (a re-add, an adoption) empties its working
    // directory, where its workers write the files they transfer: they are paused and their
    // work on it interrupted first, and resumed once the session is set up again.
    Registry::Entry running;
    const bool was_running = Registry::getInstance().Find(sess_id, running);
    Worker::AbortFilter filter;
    filter.setSession(sess_id);
    if (was_running && !pause_and_interrupt(filter, response)) {
        return -1;
    }
    const int created = create_registry_entry(create_info);
    if (was_running) {
        resume_worker();
    }
    if (created != 0) {
        Logger::LogMsg(Logger::L_WARNING, kComponent,
                       "[WARNING] app.cpp(%d): session %llu is not added, failed to create "
                       "registry entry\n",
                       __LINE__, static_cast<unsigned long long>(sess_id));
        response["error"] = "Failed to create registry entry.";
        return -1;
    }
    return 0;
}

Detector *AerolithApp::detector()
{
    return task.size() > TASK_DETECTOR ? static_cast<Detector *>(task[TASK_DETECTOR].get())
                                       : nullptr;
}

Syncer *AerolithApp::syncer()
{
    return task.size() > TASK_SYNCER ? static_cast<Syncer *>(task[TASK_SYNCER].get()) : nullptr;
}

// Opens the session's database and filters and starts watching its folder. 0, or -1 with
// the step's error logged (nothing registered then).
int AerolithApp::prepare_session_objects(const SessionPaths &paths, uint64_t sess_id,
                                         Registry::Entry &entry, bool folder_ready)
{
    unsigned long long id = static_cast<unsigned long long>(sess_id);
    try {
        entry.event_db = shared_pointer<FileEventDB>(new FileEventDB());
        entry.black_list = shared_pointer<BlackList2>(new BlackList2());
        entry.white_list = shared_pointer<WhiteListCpp>(new WhiteListCpp());
        entry.force_hash_check_list =
            shared_pointer<ForceHashCheckListCpp>(new ForceHashCheckListCpp());
    } catch (const std::bad_alloc &) {
        return -1;
    }
    // A folder that is not the session's is neither emptied nor filled: only the session's
    // own configuration directory is prepared.
    int env = folder_ready ? create_session_environment(paths.local_path, paths.config_path)
                           : CreateConfigEnvironment(paths.config_path);
    if (env != 0) {
        Logger::LogMsg(Logger::L_ERR, kComponent,
                       "[ERROR] app.cpp(%d): Failed to initiailize session environment for "
                       "sesion %llu\n",
                       __LINE__, id);
        return -1;
    }
    Logger::LogMsg(Logger::L_DEBUG, kComponent,
                   "[DEBUG] app.cpp(%d): session environment of session %llu is done\n", __LINE__,
                   id);
    if (entry.event_db->initialize(paths.event_db_path) != 0) {
        Logger::LogMsg(Logger::L_ERR, kComponent,
                       "[ERROR] app.cpp(%d): Failed to initiailize event database for session "
                       "%llu\n",
                       __LINE__, id);
        return -1;
    }
    // The recycle bin and its table outlive a restart (every start adds the session
    // again); the cleaner ages the items out from the oldest one's time.
    uint64_t oldest = 0;
    if (entry.event_db->getOldestRecyleTime(oldest) != 0) {
        Logger::LogMsg(Logger::L_ERR, kComponent,
                       "[ERROR] app.cpp(%d): Failed to read the recycle bin table for session "
                       "%llu\n",
                       __LINE__, id);
        return -1;
    }
    entry.recycle_time = static_cast<uint32_t>(oldest);
    if (entry.black_list->Load(paths.black_list_path) != 0) {
        Logger::LogMsg(Logger::L_ERR, kComponent,
                       "[ERROR] app.cpp(%d): Failed to load black list filter for session %llu "
                       "'%s'\n",
                       __LINE__, id, paths.black_list_path.c_str_utf8());
        return -1;
    }
    if (entry.white_list->Load(paths.white_list_path) != 0) {
        Logger::LogMsg(Logger::L_ERR, kComponent,
                       "[ERROR] app.cpp(%d): Failed to load white list filter for session %llu "
                       "'%s'\n",
                       __LINE__, id, paths.white_list_path.c_str_utf8());
        return -1;
    }
    if (entry.force_hash_check_list->Load(paths.force_hash_check_path) != 0) {
        Logger::LogMsg(Logger::L_ERR, kComponent,
                       "[ERROR] app.cpp(%d): Failed to load force hash check filter for session "
                       "%llu\n",
                       __LINE__, id);
        return -1;
    }
    if (!folder_ready) {
        return 0; // watched once the folder is back
    }
    Detector *watcher = detector();
    if (watcher == nullptr || watcher->AddWatch(paths.local_path, sess_id) != 0) {
        Logger::LogMsg(Logger::L_ERR, kComponent,
                       "[ERROR] app.cpp(%d): Failed to add watch for session %llu at '%s'\n",
                       __LINE__, id, paths.local_path.c_str_utf8());
        return -1;
    }
    return 0;
}

int AerolithApp::create_registry_entry(const PObject &create_info)
{
    uint64_t sess_id = create_info["sess_id"].asUInt64();
    unsigned long long id = static_cast<unsigned long long>(sess_id);
    SessionPaths paths(create_info["local_path"].asString(), create_info["config_path"].asString());
    const auto verdict = static_cast<FolderGuard::Verdict>(create_info["guard"].asUInt64());
    const bool adopt = create_info["adopt"].asBool();
    // A first add, or an adoption of a folder that exists, makes the folder the session's.
    const bool folder_exists = verdict != FolderGuard::GUARD_FOLDER_MISSING;
    const bool take_folder = verdict == FolderGuard::GUARD_NO_RECORD || (adopt && folder_exists);
    const bool folder_ready = take_folder || verdict == FolderGuard::GUARD_OK;
    Registry::Entry entry;
    if (prepare_session_objects(paths, sess_id, entry, folder_ready) != 0) {
        // The handles release the objects; the watch was the last step, so none is left.
        return -1;
    }
    if (take_folder &&
        FolderGuard::Establish(paths.local_path, paths.config_path,
                               create_info["view_id"].asUInt64()) != 0) {
        Detector *watcher = detector();
        if (watcher != nullptr) {
            watcher->RemoveWatch(sess_id);
        }
        return -1;
    }
    entry.folder_token = FolderGuard::TokenOf(paths.config_path);
    entry.sess_id = sess_id;
    entry.conn_id = create_info["conn_id"].asUInt64();
    entry.view_id = create_info["view_id"].asUInt64();
    entry.node_id = create_info["node_id"].asUInt64();
    entry.recursive = create_info["recursive"].asBool();
    entry.local_path = paths.local_path;
    entry.remote_path = create_info["remote_path"].asString();
    entry.config_path = paths.config_path;
    entry.pause = true;
    entry.isMSDOS = IsMSDOS(paths.local_path);
    entry.read_only = create_info["read_only"].asBool();
    entry.perm_mode = PermissionModeFromText(create_info["perm_mode"].asString());
    if (folder_ready) {
        // Before any worker can take the session's events: what a stop left half done in
        // its working directory and bin.
        SettleLeftoversAtStart(entry);
        uint64_t oldest = 0;
        if (entry.event_db->getOldestRecyleTime(oldest) == 0) {
            entry.recycle_time = static_cast<uint32_t>(oldest);
        }
    }
    Registry::getInstance().Set(entry);
    // The disks mounted inside the folder are known before its first scan: one that is
    // away now must not read as the removal of its files, nor be downloaded onto.
    AvailabilityGate::getInstance().AddSession(sess_id, entry.conn_id, entry.local_path,
                                               entry.config_path);
    requeueParkedEvents(entry);
    if (!folder_ready) {
        // Registered, but held: no scan, no event in either direction until the folder
        // holds its token again (or is adopted).
        FolderGuardWatcher::getInstance().MarkUnavailable(entry, verdict);
    } else {
        HealthBoard::getInstance().ReleaseSession(sess_id);
        FolderGuardWatcher::getInstance().LookAtMounts(entry);
    }

    // The session exists from here on: later failures are logged and leave it paused.
    uint64_t sync_id = 0;
    if (entry.event_db->getSyncId(sync_id) != 0) {
        Logger::LogMsg(Logger::L_ERR, kComponent,
                       "[ERROR] app.cpp(%d): Failed to get sync_id for session %llu\n", __LINE__,
                       id);
        return 0;
    }
    Logger::LogMsg(Logger::L_DEBUG, kComponent,
                   "[DEBUG] app.cpp(%d): reload_filter for session '%llu', current sync_id "
                   "[%llu]\n",
                   __LINE__, id, static_cast<unsigned long long>(sync_id));
    if (reload_filter(sess_id, sync_id, paths.black_list_path, paths.white_list_path,
                      paths.local_path) != 0) {
        Logger::LogMsg(Logger::L_ERR, kComponent,
                       "[ERROR] app.cpp(%d): failed to reload_filter for session '%llu'.\n",
                       __LINE__, id);
        return 0;
    }
    if (load_resume_condition(sess_id) != 0) {
        Logger::LogMsg(Logger::L_ERR, kComponent,
                       "[ERROR] app.cpp(%d): Failed to load_resume_condition for session "
                       "'%llu'.\n",
                       __LINE__, id);
        return 0;
    }
    Syncer *puller = syncer();
    if (puller != nullptr) {
        // An adopted folder, or one that is away now, is merged with the view: what is
        // missing in it is never taken for a removal.
        bool merge = !create_info["sync_mode"].asBool() || adopt || !folder_ready;
        puller->AddRescanEvent(sess_id, merge);
    }
    Logger::LogMsg(Logger::L_INFO, kComponent,
                   "[INFO] app.cpp(%d): Folder '%s' is ready (setting: %s)\n", __LINE__,
                   paths.local_path.c_str_utf8(), create_info.toString().c_str_utf8());
    return 0;
}

int AerolithApp::create_session_environment(const ustring &local_path, const ustring &config_path)
{
    return CreateSessionEnvironment(local_path, config_path);
}

int AerolithApp::load_resume_condition(uint64_t sess_id)
{
    ResumeConditionList conditions;
    if (FilterDB::getInstance().getResumeConditionsBySession(sess_id, conditions) != 0) {
        Logger::LogMsg(Logger::L_ERR, kComponent,
                       "[ERROR] app.cpp(%d): Failed to get resume condition for session '%llu'\n",
                       __LINE__, static_cast<unsigned long long>(sess_id));
        return -1;
    }
    for (const auto &row : conditions) {
        Logger::LogMsg(Logger::L_INFO, kComponent,
                       "[INFO] app.cpp(%d): Add row_id '%llu' to progress_cache.\n", __LINE__,
                       static_cast<unsigned long long>(row.first));
        ProgressCache::getInstance().addProgressEntry(row.first, row.second);
    }
    return 0;
}

int AerolithApp::remove_session(const PObject &msg, PObject &response)
{
    uint64_t sess_id = msg.hasMember("session_id") ? msg["session_id"].asUInt64() : 0;
    Logger::LogMsg(Logger::L_INFO, kComponent, "[INFO] app.cpp(%d): session #%llu is removed\n",
                   __LINE__, static_cast<unsigned long long>(sess_id));
    Worker::AbortFilter filter;
    filter.setSession(sess_id);
    if (!pause_and_interrupt(filter, response)) {
        return -1;
    }
    int result = 0;
    if (sess_id != 0) {
        result = remove_one_session(sess_id, response);
    } else {
        Registry::Entry first;
        while (Registry::getInstance().FindNext(0, first)) {
            if (remove_one_session(first.sess_id, response) != 0) {
                result = -1;
                break;
            }
        }
    }
    resume_worker();
    return result;
}

int AerolithApp::remove_one_session(uint64_t sess_id, PObject &response)
{
    unsigned long long id = static_cast<unsigned long long>(sess_id);
    Logger::LogMsg(Logger::L_INFO, kComponent, "[INFO] app.cpp(%d): remove_one_session '%llu'.\n",
                   __LINE__, id);
    Registry::Entry entry;
    if (!Registry::getInstance().Find(sess_id, entry)) {
        Logger::LogMsg(Logger::L_ERR, kComponent,
                       "[ERROR] app.cpp(%d): invalid session %llu, stop remove\n", __LINE__, id);
        response["error"] = "Invalid session.";
        return -1;
    }
    Registry::getInstance().Remove(sess_id);
    HealthBoard::getInstance().ForgetSession(sess_id);
    RemovalGuard::getInstance().ForgetSession(sess_id);
    AvailabilityGate::getInstance().ForgetSession(sess_id);
    if (syncer() != nullptr) {
        syncer()->ForgetSession(sess_id);
    }
    Detector *watcher = detector();
    if (watcher != nullptr) {
        watcher->RemoveWatch(sess_id);
    }
    // Every queued resume condition of the session goes: a condition left behind would hold
    // the resume puller on a session that no longer exists.
    if (ProgressCache::getInstance().rmProgressEntriesBySessionId(sess_id) > 0) {
        Logger::LogMsg(Logger::L_INFO, kComponent,
                       "[INFO] app.cpp(%d): Remove session %d from Progress Cache\n", __LINE__,
                       static_cast<int>(sess_id));
    }
    Logger::LogMsg(Logger::L_INFO, kComponent, "[INFO] app.cpp(%d): session '%llu' is removed.\n",
                   __LINE__, id);
    return 0;
}

int AerolithApp::pause_session(const PObject &msg, PObject &response)
{
    SessionSelector selector(msg);
    if (!pause_and_interrupt(selector.abortFilter(), response)) {
        return -1;
    }
    setPauseOfSelected(selector, true);
    resume_worker();
    return 0;
}

int AerolithApp::resume_session(const PObject &msg, PObject &response)
{
    (void)response;
    SessionSelector selector(msg);
    setPauseOfSelected(selector, false);
    // A resume is the user asking for another try: what waits out a back-off goes now, and
    // the resumed sessions are pulled without waiting out the puller's rest.
    releaseParkedOfSelected(selector);
    if (syncer() != nullptr) {
        syncer()->PullSoon(false);
    }
    return 0;
}

int AerolithApp::add_event(const PObject &msg, PObject &response)
{
    uint64_t sess_id = msg.hasMember("session_id") ? msg["session_id"].asUInt64() : 0;
    Registry::Entry entry;
    if (!Registry::getInstance().Find(sess_id, entry)) {
        Logger::LogMsg(Logger::L_ERR, kComponent, "[ERROR] app.cpp(%d): invalid session id %llu\n",
                       __LINE__, static_cast<unsigned long long>(sess_id));
        return -1;
    }
    ustring type = msg["type"].asString();
    ustring path = msg["path"].asString();
    bool is_dir = msg.hasMember("is_dir") && msg["is_dir"].asBool();
    // The path names something inside the session folder; anything that could reach
    // outside it (or into the working directory) is refused before it becomes an event.
    const char *problem = ServerPathProblem(path);
    if (problem != nullptr) {
        Logger::LogMsg(Logger::L_ERR, kComponent,
                       "[ERROR] app.cpp(%d): add_event: refused path '%s': %s\n", __LINE__,
                       EscapedPath(path).c_str(), problem);
        response["error"] = "Invalid parameters.";
        return -1;
    }
    if (type == "upload") {
        Logger::LogMsg(Logger::L_INFO, kComponent, "[INFO] app.cpp(%d): add upload event '%s'\n",
                       __LINE__, path.c_str_utf8());
        PushUploadEvent(entry, path, is_dir);
    } else if (type == "remove") {
        Logger::LogMsg(Logger::L_INFO, kComponent, "[INFO] app.cpp(%d): add remove event '%s'\n",
                       __LINE__, path.c_str_utf8());
        PushLocalRemoveEvent(entry, path, is_dir);
    }
    return 0;
}
