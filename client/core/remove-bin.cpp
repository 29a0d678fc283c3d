// SPDX-License-Identifier: MPL-2.0
// The session's recycle bin: objects a server removal takes away, and downloaded files that
// could not be put in place, wait there (with their rows) so that a later download of the
// same content can take them back; the cleaner deletes them after 30 minutes.
#include "client/core/connection.h"
#include "client/core/expand-walk.h"
#include "client/core/remove.h"
#include "client/core/transfer-util.h"
#include "client/core/worker.h"

#include "conflict-rename.h"
#include "file-op.h"
#include "log.h"
#include "private-path.h"

using transfer::kComponent;

namespace
{

// The bin, made when missing, only below the session folder held by the worker.
int MakeBin(Worker &w)
{
    return transfer::MakeFolderPath(w, w.GetRecycleBinDir(), kPrivateDirMode, true);
}

// A fresh item name in the bin ("/" + `label` + 8 characters), the bin made when missing.
int NewBinItem(Worker &w, ustring &name, const char *label = "")
{
    if (MakeBin(w) != 0 || FSCreateTempPath(ustring(), name) != 0) {
        return -1;
    }
    name = ustring("/") + label + name.substr(1);
    return 0;
}

// The move of `full_path` to the bin item `name`.
int MoveToBinItem(Worker &w, const ustring &full_path, const ustring &name)
{
    const ustring item = w.GetRecycleBinDir() + name;
    int rc = transfer::MoveInFolder(w, full_path, item, RENAME_NOREPLACE);
    if (rc == FS_ERR_UNSUPPORTED) {
        rc = transfer::MoveInFolder(w, full_path, item, 0); // a fresh name: nothing is there
    }
    return rc == 0 ? 0 : -1;
}

// The rows have moved to the bin's table: forget the context's copy and any record of the
// path as a filtered event.
int ForgetPath(Worker &w, bool is_dir)
{
    w.GetDatabaseRecord().Clear();
    return w.ForgetFilteredRecord(is_dir ? Worker::FilteredRecordStep::RENAME_REMOVE_DIRECTORY
                                         : Worker::FilteredRecordStep::RENAME_REMOVE_FILE);
}

// Walks a tree just moved into the bin: a file that is not its synced version (no row, or
// another size, time or content) goes back to where it was, as a conflict copy, and its row
// is forgotten so that it stays out of the bin's table; so does anything that is neither a
// file nor a directory.
struct BinTreeCheck {
    Worker &w;
    size_t bin_len;          // length of the bin item's full path
    const ustring &top_path; // session path the tree had

    bool visit(const ustring &child, const DIR_ENTRY &entry)
    {
        if (entry.type == FT_DIR) {
            return true;
        }
        const ustring path = top_path + child.substr(bin_len);
        if (entry.type == FT_FILE && IsSyncedVersion(child, path)) {
            return false;
        }
        const ustring origin = w.GetLocalWatch() + path;
        transfer::MakeFolderPath(w, transfer::ParentOf(origin));
        if (ConflictRenameAs(child, origin, w.GetComputerName(), CONFLICT_REASON) == 0) {
            w.GetEventDatabase()->rmEventInfo(path);
        }
        return false;
    }
    void leave(const ustring &) {}

    bool IsSyncedVersion(const ustring &child, const ustring &path)
    {
        DBFileInfo row;
        transfer::PathSeen seen;
        if (w.GetEventDatabase()->getEventInfo(path, row) != 1 || !row.IsFile() ||
            transfer::LookAt(child, seen) != 0 || !seen.present || !seen.regular) {
            return false;
        }
        uint32_t mtime = static_cast<uint32_t>(seen.stamp.mtime_ns / 1000000000LL);
        if (w.GetEntry().isMSDOS) {
            mtime &= ~1u;
        }
        if (seen.stamp.size != row.fileSize || mtime != row.fileModTime) {
            return false;
        }
        return FileMatchesRow(w, child, row, seen) == 1;
    }
};

} // namespace

void KeepChangedFilesOfBinTree(Worker &w, const ustring &item, const ustring &path)
{
    BinTreeCheck check{w, item.length(), path};
    expand_walk::Walk(item, check, nullptr);
}

int FileMatchesRow(Worker &w, const ustring &full_path, const DBFileInfo &row,
                   transfer::PathSeen &seen)
{
    ustring hash;
    if (transfer::LookAt(full_path, seen) != 0 || !seen.present || !seen.regular ||
        w.CalculateMD4(full_path, hash) != 0) {
        return -1;
    }
    if (hash == row.fileCheckSum) {
        return 1;
    }
    Logger::LogMsg(Logger::L_INFO, kComponent,
                   "[INFO] worker.cpp(%d): ModificationCheck: '%s' is modified (hash does not "
                   "match)\n",
                   __LINE__, full_path.c_str_utf8());
    return 0;
}

int RecycleSyncedFile(Worker &w, const ustring &path, const ustring &full_path,
                      const transfer::PathSeen &seen)
{
    ustring name;
    const ustring bin = w.GetRecycleBinDir();
    transfer::MoveAwayResult moved = transfer::MOVE_FAILED;
    if (seen.present && MakeBin(w) == 0 && FSCreateTempPath(ustring(), name) == 0) {
        moved = transfer::MoveAwayIfUnchanged(w, full_path, bin + name, seen.stamp);
    }
    FileEventDB *db = w.GetEventDatabase();
    if (moved == transfer::MOVE_FAILED || db == nullptr) {
        Logger::LogMsg(Logger::L_ERR, kComponent,
                       "[ERROR] worker.cpp(%d): RenameRemoveFile: failed to remove directory "
                       "'%s'.\n",
                       __LINE__, full_path.c_str_utf8());
        return -1;
    }
    if (moved != transfer::MOVE_DONE) {
        // Changed (kept as a conflict copy) or gone meanwhile: no synced version is left.
        return db->rmEventInfo(path) == 0 ? 1 : -1;
    }
    if (db->dumpFileToRecycleBin(name, path) != 0) {
        Logger::LogMsg(Logger::L_ERR, kComponent,
                       "[ERROR] worker.cpp(%d): RenameRemoveFile: failed to dumpDirToRecycleBin "
                       "'%s'.\n",
                       __LINE__, full_path.c_str_utf8());
        return -1;
    }
    return 0;
}

int Worker::RenameRemoveFile()
{
    if (GetEventDatabase() == nullptr) {
        Logger::LogMsg(Logger::L_ERR, kComponent,
                       "[ERROR] worker.cpp(%d): RenameRemoveFile: missing databasehandle\n",
                       __LINE__);
        return -1;
    }
    // `examined` is the file as the removal looked at it before comparing its content.
    if (RecycleSyncedFile(*this, GetPath(), GetFullPath(), context.examined) < 0) {
        return -1;
    }
    return ForgetPath(*this, false);
}

int Worker::RenameRemoveDirectory()
{
    const ustring &full_path = GetFullPath();
    FileEventDB *db = GetEventDatabase();
    if (db == nullptr) {
        Logger::LogMsg(Logger::L_ERR, kComponent,
                       "[ERROR] worker.cpp(%d): RenameRemoveDirectory: missing databasehandle\n",
                       __LINE__);
        return -1;
    }
    // The intent is written before the move: a stop while the tree is checked in the bin
    // leaves it to be checked at the next start, never unrecorded there.
    ustring name;
    bool moved = NewBinItem(*this, name) == 0 && db->addRecycleIntent(name, GetPath()) == 0;
    if (moved && MoveToBinItem(*this, full_path, name) != 0) {
        db->rmRecycleIntent(name);
        moved = false;
    }
    if (!moved) {
        Logger::LogMsg(Logger::L_ERR, kComponent,
                       "[ERROR] worker.cpp(%d): RenameRemoveDirectory: failed remove directory "
                       "from '%s' to '%s'.\n",
                       __LINE__, full_path.c_str_utf8(), (GetRecycleBinDir() + name).c_str_utf8());
        return -1;
    }
    // The tree was compared with its rows by size and time before the move; now that
    // nothing can change it in the folder, each file is compared by content as well.
    KeepChangedFilesOfBinTree(*this, GetRecycleBinDir() + name, GetPath());
    if (db->dumpDirToRecycleBin(name, GetPath()) != 0) {
        Logger::LogMsg(Logger::L_ERR, kComponent,
                       "[ERROR] worker.cpp(%d): RenameRemoveDirectory: failed to "
                       "dumpDirToRecycleBin '%s'.\n",
                       __LINE__, full_path.c_str_utf8());
        return -1;
    }
    return ForgetPath(*this, true);
}

int Worker::moveFileToRecycleBin(const ustring &src_file, uint64_t size, const ustring &hash,
                                 const ustring &mac_hash)
{
    FileEventDB *db = GetEventDatabase();
    if (db == nullptr) {
        Logger::LogMsg(Logger::L_ERR, kComponent,
                       "[ERROR] worker.cpp(%d): moveFileToRecycleBin: missing databasehandle\n",
                       __LINE__);
        FSRemove(src_file);
        return -1;
    }
    // One item per content: every retry of a download that cannot be placed brings the same
    // file, and the first copy kept serves a later download as well as any other would.
    ustring kept;
    if (!hash.empty() && db->getFilePathByHashFromRecycle(hash, mac_hash, kept) == 1 &&
        IsFileExist(GetRecycleBinDir() + kept, false)) {
        FSRemove(src_file);
        return 0;
    }
    // Named apart from the items of removed files: it is a download waiting, not something
    // the user removed. The row first: a stop right after the move leaves no item in the
    // bin without one.
    ustring name;
    if (NewBinItem(*this, name, "download-") != 0) {
        Logger::LogMsg(Logger::L_ERR, kComponent,
                       "[ERROR] worker.cpp(%d): moveFileToRecycleBin: failed to move from '%s' to "
                       "'%s'.\n",
                       __LINE__, src_file.c_str_utf8(), GetRecycleBinDir().c_str_utf8());
        FSRemove(src_file);
        return -1;
    }
    if (db->addFileToRecycleBin(name, size, hash, mac_hash) != 0) {
        Logger::LogMsg(Logger::L_ERR, kComponent,
                       "[ERROR] worker.cpp(%d): moveFileToRecycleBin: failed to "
                       "addFileToRecycleBin '%s'.\n",
                       __LINE__, name.c_str_utf8());
        FSRemove(src_file);
        return -1;
    }
    if (MoveToBinItem(*this, src_file, name) != 0) {
        Logger::LogMsg(Logger::L_ERR, kComponent,
                       "[ERROR] worker.cpp(%d): moveFileToRecycleBin: failed to move from '%s' to "
                       "'%s'.\n",
                       __LINE__, src_file.c_str_utf8(), (GetRecycleBinDir() + name).c_str_utf8());
        db->rmRecycleByPath(name);
        FSRemove(src_file);
        return -1;
    }
    Registry::getInstance().InitRecycleTime(GetEntry(), static_cast<uint32_t>(time(nullptr)));
    return 0;
}
