// SPDX-License-Identifier: MPL-2.0
// Control actions on a session's recycle bin: "list_bin" names its items, "restore_bin"
// puts one back where it came from. A restore is one rename inside the session folder,
// quick enough for the message thread; the item then goes to the server like any file
// the user put there.
#include "client/core/app.h"

#include "client/core/event-generator.h"
#include "client/core/registry.h"
#include "client/core/working-dir.h"
#include "client/event-db.h"
#include "conflict-rename.h"
#include "log.h"
#include "root-dir.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

namespace
{

const char kComponent[] = "client_debug";

bool findBinSession(const PObject &msg, PObject &response, Registry::Entry &entry)
{
    uint64_t sess_id = msg.hasMember("session_id") ? msg["session_id"].asUInt64() : 0;
    if (sess_id != 0 && Registry::getInstance().Find(sess_id, entry) && entry.event_db) {
        return true;
    }
    response["error"] = "Invalid session.";
    return false;
}

// Items are named to the user without the bin's leading '/'.
ustring itemId(const ustring &name)
{
    const std::string n = name.c_str_utf8();
    return ustring(n.empty() || n[0] != '/' ? n : n.substr(1));
}

// The item's original path, or beside it under a conflict name when something took that
// path meanwhile. 0 with `placed` and `conflict`, or an errno.
int placeItem(const RootDir &root, const ustring &folder, const std::string &from,
              const std::string &to, std::string &placed, bool &conflict)
{
    std::string parent;
    std::string name;
    SplitBelowRoot(to, parent, name);
    int dir = root.MakeDirs(parent, 0755);
    if (dir < 0) {
        return errno;
    }
    close(dir);
    conflict = false;
    placed = to;
    int rc = root.Rename(from, to, RENAME_NOREPLACE);
    if (rc != EEXIST) {
        return rc;
    }
    const ustring free_name =
        GenerateNewFileName(folder + ustring(to), DefaultComputerName(), CONFLICT_REASON);
    if (free_name.empty() || !PathBelowRoot(folder, free_name, placed)) {
        return EEXIST;
    }
    conflict = true;
    return root.Rename(from, placed, RENAME_NOREPLACE);
}

} // namespace

int AerolithApp::list_bin(const PObject &msg, PObject &response)
{
    Registry::Entry entry;
    if (!findBinSession(msg, response, entry)) {
        return -1;
    }
    std::vector<FileEventDB::BinItem> items;
    if (entry.event_db->getBinItems(items) != 0) {
        response["error"] = "The recycle bin cannot be read.";
        return -1;
    }
    PObject list;
    list.asArray();
    for (const FileEventDB::BinItem &it : items) {
        PObject item;
        item["item"] = itemId(it.name);
        item["path"] = it.origin;
        item["size"] = it.size;
        item["time"] = it.time;
        item["dir"] = it.is_dir;
        list.asArray().push_back(item);
    }
    response["items"] = list;
    return 0;
}

int AerolithApp::restore_bin(const PObject &msg, PObject &response)
{
    Registry::Entry entry;
    if (!findBinSession(msg, response, entry)) {
        return -1;
    }
    // Nothing placed in a read-only session goes to the server: a restore there would
    // leave a file that only this computer has, and that looks synced.
    if (entry.read_only) {
        response["error"] = "The session is read-only: restores are refused.";
        return -1;
    }
    const ustring wanted = msg.hasMember("item") ? msg["item"].asString() : ustring();
    std::vector<FileEventDB::BinItem> items;
    if (entry.event_db->getBinItems(items) != 0) {
        response["error"] = "The recycle bin cannot be read.";
        return -1;
    }
    const FileEventDB::BinItem *found = nullptr;
    for (const FileEventDB::BinItem &it : items) {
        if (!wanted.empty() && (itemId(it.name) == itemId(wanted))) {
            found = &it;
        }
    }
    if (found == nullptr) {
        response["error"] = "No such item in the recycle bin.";
        return -1;
    }
    const std::string origin = found->origin.c_str_utf8();
    if (origin.size() < 2 || origin[0] != '/') {
        response["error"] = "The item has no original path.";
        return -1;
    }
    RootDir root;
    if (root.Open(entry.local_path) != 0) {
        response["error"] = std::string("The session folder cannot be opened: ") +
                            std::strerror(errno);
        return -1;
    }
    std::string placed;
    bool conflict = false;
    const std::string from = std::string(RECYCLE_BIN_PATH) + found->name.c_str_utf8();
    int rc = placeItem(root, entry.local_path, from, origin, placed, conflict);
    if (rc != 0) {
        Logger::LogMsg(Logger::L_ERR, kComponent,
                       "[ERROR] app.cpp(%d): session %llu: recycle bin item '%s' cannot be put "
                       "back at '%s': %s\n",
                       __LINE__, static_cast<unsigned long long>(entry.sess_id),
                       found->name.c_str_utf8(), origin.c_str(), std::strerror(rc));
        response["error"] = std::string("The item cannot be put back: ") + std::strerror(rc);
        return -1;
    }
    entry.event_db->rmBinItem(found->name);
    Logger::LogMsg(Logger::L_NOTICE, kComponent,
                   "[NOTE] app.cpp(%d): session %llu: recycle bin item '%s' put back at '%s'\n",
                   __LINE__, static_cast<unsigned long long>(entry.sess_id),
                   found->name.c_str_utf8(), placed.c_str());
    PushUploadEvent(entry, ustring(placed), found->is_dir);
    response["path"] = ustring(placed);
    response["conflict"] = conflict;
    return 0;
}
