// SPDX-License-Identifier: MPL-2.0
#include "client/core/expand.h"

#include "client/core/expand-walk.h"
#include "client/core/event-generator.h"
#include "client/core/working-dir.h"
#include "client/event-db.h"
#include "client/event-manager.h"
#include "file-op.h"
#include "log.h"

#include <cstring>

namespace
{

const char kComponent[] = "worker_debug";

// Lists a new directory into upload events, directories before their contents. The
// working directory at the top of the session is not part of the synced tree.
struct ExpandHandler {
    // The expander whose PushUploadEvent queues each accepted entry; the handler lives only for
    // one Walk and keeps no state of its own between entries.
    Expander &expander;
    size_t root_len; // length of the session's local_path
    // Full local path of the session's working directory, compared with the full path of each
    // visited directory.
    ustring working_dir;

    // Walk calls this once per entry, a directory before its contents; returning false for a
    // directory keeps Walk out of it, while for any other entry the answer is ignored.
    bool visit(const ustring &path, const DIR_ENTRY &entry)
    {
        // Entries that are neither regular files nor directories queue nothing.
        if (entry.type != FT_FILE && entry.type != FT_DIR) {
            return false;
        }
        // The working directory and the top-level trash are neither uploaded nor descended into.
        if (entry.type == FT_DIR && (path == working_dir || isTopTrash(path, entry))) {
            return false;
        }
        Logger::LogMsg(Logger::L_DEBUG, kComponent,
                       "[DEBUG] worker.cpp(%d): ExpandHandler push local event: %s\n", __LINE__,
                       path.c_str_utf8());
        // Cutting root_len characters off a full path gives the session path: with local_path
        // "/vol/s" (6 characters), "/vol/s/a/b" becomes "/a/b".
        expander.PushUploadEvent(path.substr(root_len), entry.type == FT_DIR);
        return true;
    }
    void leave(const ustring &) {}

    // The trash the folder's file system keeps at its top, when the folder is that top.
    bool isTopTrash(const ustring &path, const DIR_ENTRY &entry) const
    {
        // An entry lies directly below the session root only when its path is the root, one '/'
        // and the name: with root_len 6 and a 5-character name, only a 12-character path
        // qualifies, so a same-named directory deeper down is still uploaded.
        return path.length() == root_len + 1 + entry.name.length() &&
               IsTopTrashName(entry.name.c_str_utf8());
    }
};

} // namespace

// The registry entry is held by value, so the expander keeps its own copy rather than a reference
// to the caller's entry.
Expander::Expander(const Registry::Entry &reg, int worker_id, const std::atomic<int> *abort_flag)
    : m_reg(reg), m_worker_id(worker_id), m_abort(abort_flag)
{
}

ustring Expander::FullPath(const ustring &path) const
{
    // Session paths are appended to local_path as they stand, so they are expected to begin with
    // '/'; "" and "/" both name the session root, which gives local_path with no trailing slash.
    if (path.empty() || path == "/") {
        return m_reg.local_path;
    }
    return m_reg.local_path + path;
}

int Expander::Expand(const Event &ev)
{
    ustring full = FullPath(ev.m_path);
    Logger::LogMsg(Logger::L_INFO, kComponent,
                   "[INFO] worker.cpp(%d): Worker (%d): expanding directory '%s'\n", __LINE__,
                   m_worker_id, full.c_str_utf8());
    // root_len is the length of the session root, not of the event's directory, so every upload
    // carries a path relative to the session even when the walk starts deeper down.
    ExpandHandler handler{*this, m_reg.local_path.length(), m_reg.local_path + WORKING_DIR_PATH};
    // Walk returns non-zero only after it has seen the abort flag; an unreadable directory counts
    // as empty and still yields 0.
    if (expand_walk::Walk(full, handler, m_abort) != 0) {
        Logger::LogMsg(Logger::L_NOTICE, kComponent,
                       "[NOTE] worker.cpp(%d): interrupted while expanding '%s'\n", __LINE__,
                       full.c_str_utf8());
        return -1;
    }
    return 0;
}

int Expander::ExpandDeleteEvent(const Event &ev)
{
    // Local sub-directory rescans, with or without stat, take the local direction and server ones
    // the server direction; any other event does nothing and reports 0.
    if (ev.isLocalSubDirRescan() || ev.isLocalSubDirRescanWithStat()) {
        Logger::LogMsg(Logger::L_DEBUG, kComponent,
                       "[DEBUG] worker.cpp(%d): ExpandLocalDeleteEvent event: %s\n", __LINE__,
                       ev.toString().c_str_utf8());
        return ExpandLocalDeleteEvent(ev.m_path) != 0 ? -1 : 0;
    }
    if (ev.isServerSubDirRescan() || ev.isServerSubDirRescanWithStat()) {
        Logger::LogMsg(Logger::L_DEBUG, kComponent,
                       "[DEBUG] worker.cpp(%d): ExpandServerDeleteEvent event: %s\n", __LINE__,
                       ev.toString().c_str_utf8());
        return ExpandServerDeleteEvent(ev.m_path, ev.m_sess_id, ev.m_sync_id) != 0 ? -1 : 0;
    }
    return 0;
}

int Expander::ExpandLocalDeleteEvent(const ustring &path)
{
    // The whole tree, not one level: a sub-folder that is still there may have lost its
    // files. The tree walk also leaves alone a directory it cannot read, whose rows a
    // one-level listing would have taken for removals.
    if (RescanTree(path, false) != 0) {
        Logger::LogMsg(Logger::L_NOTICE, kComponent,
                       "[NOTE] worker.cpp(%d): interrupted while expanding local delete event "
                       "(%s)\n",
                       __LINE__, path.c_str_utf8());
        return -1;
    }
    return 0;
}

int Expander::ExpandServerDeleteEvent(const ustring &path, uint64_t sess_id, uint64_t sync_id)
{
    // The removals are generated into this expander's session; another session's id
    // would attribute them to the wrong folder.
    if (sess_id != m_reg.sess_id || !m_reg.event_db) {
        return -1;
    }
    StringBuffer names;
    FileList db_list(names);
    // A failed database listing queues nothing and is reported as -1.
    if (m_reg.event_db->getFileListWithoutRecursive(db_list, path, sync_id) != 0) {
        return -1;
    }
    // For the root the prefix is empty, so row paths are queued as they stand; otherwise each row
    // path is appended to path.
    ustring prefix = path == "/" ? ustring() : path;
    // Reading the list backwards queues the rows greatest name first; the abort flag is checked
    // before each push, so an interrupt leaves the rows already queued in place.
    for (auto it = db_list.rbegin(); it != db_list.rend(); ++it) {
        if (aborted()) {
            Logger::LogMsg(Logger::L_NOTICE, kComponent,
                           "[NOTE] worker.cpp(%d): interrupted while expanding server delete "
                           "event (%s)\n",
                           __LINE__, path.c_str_utf8());
            return -1;
        }
        Logger::LogMsg(Logger::L_DEBUG, kComponent,
                       "[DEBUG] worker.cpp(%d): ExpandServerDeleteEvent: [%s] db_path [%s].\n",
                       __LINE__, path.c_str_utf8(), it->path.c_str_utf8());
        ::PushServerRemoveEvent(m_reg, prefix + it->path, it->is_dir(), sync_id, sync_id);
    }
    return 0;
}

void Expander::CreateDirSelfEvent(const Event &ev)
{
    Logger::LogMsg(Logger::L_DEBUG, kComponent,
                   "[DEBUG] worker.cpp(%d): CreateDirSelfEvent event: %s\n", __LINE__,
                   ev.toString().c_str_utf8());
    // The stat variants decide from the disk: an existing directory is uploaded, a missing one
    // downloaded, and a failed stat queues nothing at all.
    if (ev.isLocalSubDirRescanWithStat() || ev.isServerSubDirRescanWithStat()) {
        FILE_INFO info;
        if (FSStat(FullPath(ev.m_path), info) != 0) {
            Logger::LogMsg(Logger::L_ERR, kComponent,
                           "[ERROR] worker.cpp(%d): CreateDirSelfEvent: failed to get local file "
                           "system info of '%s'\n",
                           __LINE__, ev.m_path.c_str_utf8());
            return;
        }
        if (info.isExist && ev.isServerSubDirRescanWithStat()) {
            // The server removed the folder: it goes up again only when something below it
            // changed here; otherwise the removal still applies (see UploadOrApplyServerRemoval).
            ::PushUploadOverServerRemoval(m_reg, ev.m_path, true, ev.m_sync_id, ev.m_max_id);
            Logger::LogMsg(Logger::L_INFO, kComponent,
                           "[INFO] worker.cpp(%d): CreateDirSelfEvent: upload [%s].\n", __LINE__,
                           ev.m_path.c_str_utf8());
        } else if (info.isExist) {
            PushUploadEvent(ev.m_path, true);
            Logger::LogMsg(Logger::L_INFO, kComponent,
                           "[INFO] worker.cpp(%d): CreateDirSelfEvent: upload [%s].\n", __LINE__,
                           ev.m_path.c_str_utf8());
        } else {
            PushDownloadEvent(ev.m_path, true);
            Logger::LogMsg(Logger::L_INFO, kComponent,
                           "[INFO] worker.cpp(%d): CreateDirSelfEvent: download [%s].\n", __LINE__,
                           ev.m_path.c_str_utf8());
        }
        return;
    }
    // Any other variant re-queues a copy of the event with its mode set to F_DIR alone, into the
    // server or local queue according to the event's own origin.
    Event self(ev);
    self.m_mode = Event::F_DIR;
    if (ev.isServerEvent()) {
        EventManager::getInstance().PushServerEvent(self);
    } else {
        EventManager::getInstance().PushLocalEvent(self);
    }
    Logger::LogMsg(Logger::L_INFO, kComponent,
                   "[INFO] worker.cpp(%d): CreateDirSelfEvent: create self event [%s].\n", __LINE__,
                   self.toString().c_str_utf8());
}

int Expander::BuildLocalFileListWithoutResursive(const ustring &path, FileList &list)
{
    ustring full = FullPath(path);
    Logger::LogMsg(Logger::L_DEBUG, kComponent,
                   "[DEBUG] worker.cpp(%d): BuildLocalFileListWithoutResursive: path '%s'\n",
                   __LINE__, full.c_str_utf8());
    DIR_HANDLE dh;
    DIR_ENTRY entry;
    // Opening and reading the first entry share one failure path: either failing gives an empty
    // list and 0, not an error.
    int rc = FSOpenDir(full, 1, dh);
    if (rc == 0) {
        rc = FSReadDir(dh, entry);
    }
    if (rc < 0) {
        Logger::LogMsg(Logger::L_DEBUG, kComponent,
                       "[DEBUG] worker.cpp(%d): BuildLocalFileListWithoutResursive: Failed to open "
                       "directory '%s'\n",
                       __LINE__, full.c_str_utf8());
        return 0;
    }
    // rc already holds the result for the first entry, so an empty directory (rc 0) skips the loop
    // entirely.
    for (; rc == 1; rc = FSReadDir(dh, entry)) {
        // The working directory is skipped by name at every level, while the trash is skipped only
        // when listing the session root itself.
        if (entry.name == "." || entry.name == ".." || entry.name == AEROLITH_WORKING_DIR ||
            (path == "/" && entry.type == FT_DIR && IsTopTrashName(entry.name.c_str_utf8()))) {
            continue;
        }
        // The abort flag is checked only for entries that survive the name filter above.
        if (aborted()) {
            Logger::LogMsg(Logger::L_INFO, kComponent,
                           "[INFO] worker.cpp(%d): BuildLocalFileListWithoutResursive: user "
                           "stopped\n",
                           __LINE__);
            return -1;
        }
        if (m_reg.isMSDOS) {
            // Clearing the lowest bit of mtime makes, for example, 1001 and 1000 compare equal
            // when the listing is matched against database rows.
            entry.mtime &= ~1u;
        }
        if (entry.type == FT_FILE) {
            Logger::LogMsg(Logger::L_DEBUG, kComponent,
                           "[DEBUG] worker.cpp(%d): BuildLocalFileList: add file '%s' (%u, %llu, "
                           "%s)\n",
                           __LINE__, entry.name.c_str_utf8(), entry.mtime,
                           static_cast<unsigned long long>(entry.size), "");
            // Entries are added with 0 and an empty string for the fields a plain disk listing
            // does not supply; entries of other types are left out of the list.
            list.AddFile(0, entry.name, entry.mtime, entry.size, ustring());
        } else if (entry.type == FT_DIR) {
            Logger::LogMsg(Logger::L_DEBUG, kComponent,
                           "[DEBUG] worker.cpp(%d): BuildLocalFileList: add dir '%s' (%u, %s)\n",
                           __LINE__, entry.name.c_str_utf8(), entry.mtime, "");
            list.AddDirectory(0, entry.name, entry.mtime, ustring());
        }
    }
    return 0;
}

void Expander::PushUploadEvent(const ustring &path, bool is_dir)
{
    Logger::LogMsg(Logger::L_DEBUG, kComponent, "[DEBUG] worker.cpp(%d): PushUploadEvent: %s\n",
                   __LINE__, path.c_str_utf8());
    ::PushUploadEvent(m_reg, path, is_dir);
}

void Expander::PushRemoveEvent(const ustring &path, bool is_dir)
{
    Logger::LogMsg(Logger::L_DEBUG, kComponent, "[DEBUG] worker.cpp(%d): PushRemoveEvent: %s\n",
                   __LINE__, path.c_str_utf8());
    ::PushLocalRemoveEvent(m_reg, path, is_dir);
}

void Expander::PushDownloadEvent(const ustring &path, bool is_dir)
{
    ::PushDownloadEvent(m_reg, path, is_dir);
}
