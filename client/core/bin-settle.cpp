// SPDX-License-Identifier: MPL-2.0
#include "client/core/bin-settle.h"

#include "client/core/connection.h"
#include "client/core/expand-walk.h"
#include "client/core/folder-guard.h"
#include "client/core/remove.h"
#include "client/core/transfer-util.h"
#include "client/core/ui-ipc.h"
#include "client/core/worker.h"
#include "client/core/working-dir.h"

#include "conflict-rename.h"
#include "error-code.h"
#include "file-op.h"
#include "log-escape.h"
#include "log.h"

#include <cstring>
#include <ctime>
#include <string>
#include <vector>

namespace
{

const char kComponent[] = "worker_debug";

// Names in a directory of the session folder ("." and ".." left out).
std::vector<ustring> NamesIn(const ustring &dir)
{
    std::vector<ustring> names;
    DIR_HANDLE dh;
    DIR_ENTRY entry;
    // A directory that cannot be opened yields an empty list, so the caller then settles nothing
    // in it.
    if (FSOpenDir(dir, 0, dh) != 0) {
        return names;
    }
    // FSReadDir returns 1 for each entry read; any other value ends the listing.
    while (FSReadDir(dh, entry) == 1) {
        if (entry.name != "." && entry.name != "..") {
            names.push_back(entry.name);
        }
    }
    FSCloseDir(dh);
    return names;
}

bool EndsWith(const ustring &name, const char *suffix)
{
    const std::string n(name.c_str_utf8(), name.length());
    const std::string s(suffix);
    // The name must be strictly longer than the suffix. "a.txt" followed by the suffix matches and
    // leaves the item name "a.txt"; the suffix alone does not match, since it would leave an empty
    // item name.
    return n.size() > s.size() && n.compare(n.size() - s.size(), s.size(), s) == 0;
}

// Every file of a bin item has content the session knows (a row of the folder or of the
// bin names its hash), so the server holds it.
struct KnownContent {
    Worker &w;
    bool all_known = true;
    uint64_t size = 0; // of the item when it is one file
    // Holds the MD4 of the last file checked. For a one-file item that is the item's own hash,
    // which goes into its bin row.
    ustring hash;

    // Returns true only for directories; every other entry is checked and returns false.
    bool visit(const ustring &path, const DIR_ENTRY &entry)
    {
        if (entry.type == FT_DIR) {
            return true;
        }
        // Anything that is not a regular file makes the item unknown. Once all_known is false, the
        // && short-circuits, so no further file is hashed.
        all_known = all_known && entry.type == FT_FILE && Known(path);
        return false;
    }
    void leave(const ustring &) {}

    // A file is known when its MD4 can be computed and a folder row or a bin row carries that
    // hash. A failed hash counts as unknown.
    bool Known(const ustring &path)
    {
        FileEventDB *db = w.GetEventDatabase();
        ustring found;
        if (w.CalculateMD4(path, hash) != 0) {
            return false;
        }
        return db->getFilePathByHash(hash, ustring(), found) == 1 ||
               db->getFilePathByHashFromRecycle(hash, ustring(), found) == 1;
    }
};

class Settler
{
public:
    // The worker gets the session's connection, its root entry and its paths. The connection stays
    // unset when the id is not in ConnectionManager. Settling can run only when the session root
    // opens and the entry has an event database.
    explicit Settler(const Registry::Entry &entry) : m_entry(entry)
    {
        Connection connection;
        if (ConnectionManager::getInstance().get(entry.conn_id, connection) == 0) {
            m_w.context.connection = std::make_shared<Connection>(connection);
        }
        m_w.context.root_entry = entry;
        m_w.context.working_directory = entry.local_path + WORKING_DIR_PATH;
        m_w.context.full_path = entry.local_path;
        m_ready = m_w.OpenSessionRoot() == FolderGuard::GUARD_OK && entry.event_db;
    }

    // The order matters. SettlePending can move a working-directory item into the bin, or drop the
    // row of a bin item, and either leaves that item without a row. The intents then give moved
    // folders their rows. Only after that does SettleRowlessItems see every bin item still lacking
    // a row, so each such item is adopted or reported once.
    void Run()
    {
        if (!m_ready) {
            return;
        }
        SettlePendingIn(m_w.GetWorkingDirectory(), false);
        SettlePendingIn(m_w.GetRecycleBinDir(), true);
        SettleIntents();
        SettleRowlessItems();
    }

private:
    FileEventDB *db() { return m_entry.event_db.get(); }

    void SettlePendingIn(const ustring &dir, bool in_bin)
    {
        for (const ustring &name : NamesIn(dir)) {
            if (!EndsWith(name, transfer::kPendingSuffix)) {
                continue;
            }
            const ustring record = dir + "/" + name;
            const ustring item_name = name.substr(0, name.length() - strlen(transfer::kPendingSuffix));
            // Example: a record named "a.txt" plus the suffix, lying in the bin, settles the item
            // bin/a.txt under the bin name "/a.txt". In the working directory the bin name is
            // empty.
            SettlePending(dir + "/" + item_name, record, in_bin ? "/" + item_name : ustring());
            // The record is removed whatever the outcome, even when its item was missing, so it is
            // never settled twice.
            FSRemove(record);
        }
    }

    // `bin_name` is the item's name in the bin's table when it lies in the bin.
    void SettlePending(const ustring &item, const ustring &record_path, const ustring &bin_name)
    {
        std::string rel, text;
        transfer::PendingRecord record;
        transfer::PathSeen seen;
        if (transfer::LookInFolder(m_w, item, seen) != 0 || !seen.present) {
            return;
        }
        // The record must lie below the session root, be readable and parse. When it fails any of
        // these, the identity check, the synced check and the conflict copy are all skipped, and
        // only the last branch runs.
        const bool readable = PathBelowRoot(m_entry.local_path, record_path, rel) &&
                              m_w.Root().ReadSmallFile(rel, text) == 0 &&
                              transfer::ParsePendingRecord(text, record);
        // The same device and inode as recorded at placement mean this object is the new version.
        // In the bin it is left as it is.
        if (readable && seen.stamp.dev == record.placed_dev && seen.stamp.ino == record.placed_ino) {
            // The new version, never put in place: its event runs again.
            if (bin_name.empty()) {
                FSRemove(item);
            }
            return;
        }
        DBFileInfo row;
        ustring hash;
        // The item counts as synced when it is a regular file whose MD4 equals the checksum of the
        // file row at the recorded path.
        if (readable && seen.regular && db()->getEventInfo(record.path, row) == 1 &&
            row.IsFile() && m_w.CalculateMD4(item, hash) == 0 && hash == row.fileCheckSum) {
            // The synced version: the server holds it.
            FSRemove(item);
            if (!bin_name.empty()) {
                db()->rmRecycleByPath(bin_name);
            }
            return;
        }
        // Otherwise the item goes back beside its original path under a conflict name. Its bin row
        // is dropped, since the item has left the bin.
        if (readable && ConflictRenameAs(item, m_entry.local_path + record.path,
                                         m_w.GetComputerName(), CONFLICT_REASON) == 0) {
            Logger::LogMsg(Logger::L_NOTICE, kComponent,
                           "[NOTE] worker.cpp(%d): session %llu: the version of '%s' that was "
                           "moved aside before a stop is kept as a conflict copy\n",
                           __LINE__, static_cast<unsigned long long>(m_entry.sess_id),
                           EscapedPath(record.path).c_str());
            if (!bin_name.empty()) {
                db()->rmRecycleByPath(bin_name);
            }
            return;
        }
        // None of the checks held. A working-directory item moves into the bin under a temporary
        // name with no row, and a bin item loses its row. Either way, SettleRowlessItems then
        // adopts or reports it.
        if (bin_name.empty()) {
            // Kept in the bin without a row: reported below, never deleted.
            ustring name;
            if (FSCreateTempPath(ustring(), name) == 0) {
                // RENAME_NOREPLACE keeps the move from overwriting an existing bin item. If no
                // temporary name can be made, the item stays where it is.
                transfer::MoveInFolder(m_w, item, m_w.GetRecycleBinDir() + name, RENAME_NOREPLACE);
            }
        } else {
            db()->rmRecycleByPath(bin_name);
        }
    }

    void SettleIntents()
    {
        std::vector<std::pair<ustring, ustring>> intents;
        // Each intent pairs the folder's name in the bin with the path that is logged for it. If
        // the intents cannot be read, nothing is done.
        if (db()->getRecycleIntents(intents) != 0) {
            return;
        }
        for (const auto &intent : intents) {
            const ustring item = m_w.GetRecycleBinDir() + intent.first;
            transfer::PathSeen seen;
            if (transfer::LookInFolder(m_w, item, seen) != 0 || !seen.present) {
                db()->rmRecycleIntent(intent.first); // the folder was never moved
                continue;
            }
            Logger::LogMsg(Logger::L_NOTICE, kComponent,
                           "[NOTE] worker.cpp(%d): session %llu: the folder '%s' was moved into "
                           "the recycle bin before a stop; its files are checked now\n",
                           __LINE__, static_cast<unsigned long long>(m_entry.sess_id),
                           EscapedPath(intent.second).c_str());
            // The files are checked before the folder gets its rows in the bin's table. The
            // recycle time restarts only when writing those rows succeeds.
            KeepChangedFilesOfBinTree(m_w, item, intent.second);
            if (db()->dumpDirToRecycleBin(intent.first, intent.second) == 0) {
                Registry::getInstance().InitRecycleTime(m_entry,
                                                        static_cast<uint32_t>(time(nullptr)));
            }
        }
    }

    void SettleRowlessItems()
    {
        const ustring bin = m_w.GetRecycleBinDir();
        for (const ustring &name : NamesIn(bin)) {
            const ustring item_name = "/" + name;
            // Items that have a row are left to the usual ageing.
            if (db()->hasRecycleItem(item_name) != 0) {
                continue;
            }
            const ustring item = bin + item_name;
            KnownContent known{m_w, true, 0, ustring()};
            FILE_INFO info;
            // An item that is gone or cannot be stat'ed is skipped, not reported.
            if (FSStat(item, info, false) != 0 || !info.isExist) {
                continue;
            }
            if (info.type == FT_DIR) {
                expand_walk::Walk(item, known, nullptr);
                // A folder's row carries size 0 and no hash. The walk leaves the last file's hash
                // in `hash`, so it is cleared here.
                known.hash = ustring();
            } else {
                // A single file gets a row with its own size and the MD4 that Known left in
                // `hash`. A non-regular item is unknown.
                known.all_known = info.type == FT_FILE && known.Known(item);
                known.size = info.size;
            }
            // Example: bin/x.txt of 12 bytes whose MD4 matches some folder row gets the row
            // ("/x.txt", 12, that hash). If the insert fails, the item is reported just like
            // unknown content.
            if (known.all_known &&
                db()->addFileToRecycleBin(item_name, known.size, known.hash, ustring()) == 0) {
                Registry::getInstance().InitRecycleTime(m_entry,
                                                        static_cast<uint32_t>(time(nullptr)));
                Logger::LogMsg(Logger::L_INFO, kComponent,
                               "[INFO] worker.cpp(%d): session %llu: '%s' in the recycle bin had "
                               "no record; its content is on the server, it ages out as usual\n",
                               __LINE__, static_cast<unsigned long long>(m_entry.sess_id),
                               EscapedPath(item).c_str());
                continue;
            }
            // Unknown content is never deleted here; it is only logged and shown to the user.
            ReportKept(item);
        }
    }

    void ReportKept(const ustring &item)
    {
        // The same words go to the log and to the UI, which shows them with ERR_SYS against the
        // recycle bin path.
        const ustring words =
            ustring("'") + EscapedPath(item).c_str() +
            "' was left in the recycle bin by a stop and holds content the server may not have; "
            "it is kept there: move what you need out of it";
        Logger::LogMsg(Logger::L_WARNING, kComponent,
                       "[WARNING] worker.cpp(%d): session %llu: %s\n", __LINE__,
                       static_cast<unsigned long long>(m_entry.sess_id), words.c_str_utf8());
        UI_IPC::ReportSessionErrorToUI(m_entry.conn_id, m_entry.sess_id, ERR_SYS, words,
                                       ustring(RECYCLE_BIN_PATH));
    }

    // A copy of the entry; it holds the event database that db() returns.
    Registry::Entry m_entry;
    Worker m_w;
    bool m_ready = false;
};

} // namespace

// Settles everything once, in the calling thread. The Settler and its worker are dropped on
// return.
void SettleLeftoversAtStart(const Registry::Entry &entry)
{
    Settler settler(entry);
    settler.Run();
}
