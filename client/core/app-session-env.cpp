// SPDX-License-Identifier: MPL-2.0
#include "client/core/app-session-env.h"

#include "client/core/transfer-place.h"
#include "client/core/ui-ipc.h"
#include "error-code.h"
#include "file-op.h"
#include "log.h"
#include "private-path.h"

const char kWorkingDirName[] = ".ZentoraWorkingDirectory";
const char kRecycleBinName[] = "#ZentRecycle";
const char kGuardTokenName[] = "folder-token";

namespace
{

const char kComponent[] = "client_debug";

// A user's object that a worker had moved here for a moment, or its record: both stay for
// the settling at start.
bool IsPendingMove(const ustring &working_dir, const ustring &name)
{
    const std::string n(name.c_str_utf8(), name.length());
    const std::string suffix = transfer::kPendingSuffix;
    if (n.size() > suffix.size() && n.compare(n.size() - suffix.size(), suffix.size(), suffix) == 0) {
        return true;
    }
    return IsFileExist(working_dir + "/" + name + suffix.c_str(), false);
}

// Deletes everything in the working directory but the recycle bin, the guard token and
// what waits to be settled. 0, or -1.
int EmptyWorkingDirectory(const SessionPaths &paths)
{
    FILE_INFO info;
    if (FSStat(paths.working_dir, info, false) != 0) {
        return -1;
    }
    if (info.isExist && info.type != FT_DIR) {
        return FSRemove(paths.working_dir, false); // a link or a file in its place
    }
    DIR_HANDLE dir;
    DIR_ENTRY entry;
    int read = FSOpenDir(paths.working_dir, 0, dir) == 0 ? FSReadDir(dir, entry) : -1;
    if (read < 0) {
        return IsFileExist(paths.working_dir, false) ? -1 : 0;
    }
    int result = 0;
    for (; read == 1; read = FSReadDir(dir, entry)) {
        if (entry.name == "." || entry.name == ".." ||
            (entry.name == kRecycleBinName && entry.type == FT_DIR) ||
            entry.name == kGuardTokenName || IsPendingMove(paths.working_dir, entry.name)) {
            continue;
        }
        if (FSRemove(paths.working_dir + "/" + entry.name, false) != 0) {
            result = -1;
        }
    }
    return read < 0 ? -1 : result;
}

// A sub-folder that no trash could take stays where it is; the user is told.
void ReportFolderKept(const ustring &path, const ustring &name, uint64_t conn_id,
                      uint64_t sess_id)
{
    const ustring folder = path + "/" + name;
    Logger::LogMsg(Logger::L_WARNING, kComponent,
                   "[WARNING] app.cpp(%d): folders under %s is not removed\n", __LINE__,
                   folder.c_str_utf8());
    UI_IPC::ReportSessionErrorToUI(
        conn_id, sess_id, ERR_SYS,
        ustring("the folder stays in place: no trash of its file system can take it"),
        ustring("/") + name);
}

} // namespace

SessionPaths::SessionPaths(const ustring &local, const ustring &config)
    : local_path(local), config_path(config)
{
    sign_dir = config + "/db/sign";
    event_db_path = config + "/db" + "/event-db.sqlite";
    filter_dir = config + "/conf";
    black_list_path = filter_dir + "/blacklist.filter";
    white_list_path = filter_dir + "/whitelist.filter";
    force_hash_check_path = filter_dir + "/force-hash-check-list.filter";
    working_dir = local + "/" + kWorkingDirName;
    recycle_bin = working_dir + "/" + kRecycleBinName;
}

bool IsDirectoryPath(const ustring &path)
{
    FILE_INFO info;
    return FSStat(path, info, false) == 0 && info.isExist && info.type == FT_DIR;
}

int CreateConfigEnvironment(const ustring &config_path)
{
    SessionPaths paths(ustring(), config_path);
    if (!IsDirectoryPath(config_path)) {
        Logger::LogMsg(Logger::L_ERR, kComponent,
                       "[ERROR] app.cpp(%d): local config folder (%s) is not a directory\n",
                       __LINE__, config_path.c_str_utf8());
        return -1;
    }
    if (MakePrivateDirs(config_path + "/db") != 0 || MakePrivateDirs(paths.sign_dir) != 0) {
        Logger::LogMsg(Logger::L_ERR, kComponent,
                       "[ERROR] app.cpp(%d): Failed to create signature directory at %s.\n",
                       __LINE__, paths.sign_dir.c_str_utf8());
        return -1;
    }
    return 0;
}

int CreateSessionEnvironment(const ustring &local_path, const ustring &config_path)
{
    SessionPaths paths(local_path, config_path);
    if (!IsValidSyncFolder(local_path)) {
        Logger::LogMsg(Logger::L_ERR, kComponent,
                       "[ERROR] app.cpp(%d): local watch folder (%s) is not a directory\n",
                       __LINE__, local_path.c_str_utf8());
        return -1;
    }
    if (CreateConfigEnvironment(config_path) != 0) {
        return -1;
    }
    // The working directory holds temporary files of transfers, stale by now, the recycle
    // bin, which is kept (with its table) for the cleaner to age out, and the folder's
    // guard token, which only the guard ever writes. Only the working directory itself is
    // made: the folder was checked just now, and is never made here.
    if (EmptyWorkingDirectory(paths) != 0 || MakePrivateDir(paths.working_dir) != 0) {
        Logger::LogMsg(Logger::L_ERR, kComponent,
                       "[ERROR] app.cpp(%d): Failed to create working directory at %s.\n", __LINE__,
                       paths.working_dir.c_str_utf8());
        return -1;
    }
    if (MakePrivateDir(paths.recycle_bin) != 0) {
        Logger::LogMsg(Logger::L_ERR, kComponent,
                       "[ERROR] app.cpp(%d): Failed to create recycle bin directory at %s.\n",
                       __LINE__, paths.recycle_bin.c_str_utf8());
        return -1;
    }
    return 0;
}

int MoveAllSubFoldersToTrash(const ustring &path, uint64_t conn_id, uint64_t sess_id)
{
    Logger::LogMsg(Logger::L_DEBUG, kComponent,
                   "[DEBUG] app.cpp(%d): removing all folders under %s\n", __LINE__,
                   path.c_str_utf8());
    DIR_HANDLE dir;
    DIR_ENTRY entry;
    int read = -1;
    if (FSOpenDir(path, 0, dir) == 0) {
        read = FSReadDir(dir, entry);
    }
    if (read < 0) {
        Logger::LogMsg(Logger::L_WARNING, kComponent,
                       "[WARNING] app.cpp(%d): folders under %s is not removed\n", __LINE__,
                       path.c_str_utf8());
        return -1;
    }
    for (; read == 1; read = FSReadDir(dir, entry)) {
        if (entry.type != FT_DIR || entry.name == "." || entry.name == ".." ||
            entry.name == kWorkingDirName || IsTopTrashName(entry.name.c_str_utf8())) {
            continue;
        }
        Logger::LogMsg(Logger::L_DEBUG, kComponent, "[DEBUG] app.cpp(%d): removing %s/%s\n",
                       __LINE__, path.c_str_utf8(), entry.name.c_str_utf8());
        // To a trash, never deleted: the folders may hold files that were never synced.
        if (FSMoveToTrash(path + "/" + entry.name) != 0) {
            ReportFolderKept(path, entry.name, conn_id, sess_id);
        }
    }
    FSCloseDir(dir);
    return 0;
}
