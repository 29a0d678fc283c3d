// SPDX-License-Identifier: MPL-2.0
// Destructive steps on a local path that a check looked at a moment before: putting a new
// version in place, taking an object away, setting a modification time. The user (or a
// program of theirs) may change or recreate the path between the check and the step, so
// each step looks again when it acts, and whatever is not what the check saw is kept as a
// conflict copy (or left alone) instead of being destroyed or hidden.
#pragma once

#include "client/core/transfer-hash-memo.h"
#include "ustring/ustring.h"

#include <sys/types.h>

#include <ctime>
#include <functional>

class Worker;

namespace transfer
{

// What a step saw at a local path: nothing, or an object and its stamp.
struct PathSeen {
    bool present = false;
    bool regular = false; // a regular file
    FileStamp stamp;
};

// Looks at the object at `path` itself (links are not followed). 0, or -1 when it cannot
// be examined.
int LookAt(const ustring &path, PathSeen &seen);
// The same for a path in the worker's session folder, looked at through the folder's
// descriptor (so in the folder wherever it is now).
int LookInFolder(Worker &w, const ustring &path, PathSeen &seen);

// Makes the directory `path` of the worker's session folder and every missing one above it
// up to the folder, through the folder's descriptor; the folder itself, or anything above
// it, is never made. 0, or -1 (logged).
int MakeFolderPath(Worker &w, const ustring &path, mode_t mode = 0777,
                   bool exact_mode = false);

// Moves `from` to `to`, both in the worker's session folder, through the folder's
// descriptor (renameat2 with `flags`: 0, RENAME_NOREPLACE or RENAME_EXCHANGE). 0,
// FS_ERR_TARGET_EXISTS, FS_ERR_NO_TARGET, FS_ERR_UNSUPPORTED, FS_ERR_PATH_TOO_LONG or -1.
int MoveInFolder(Worker &w, const ustring &from, const ustring &to, unsigned flags);

// The same object, unchanged: identity, size and both times to the nanosecond.
bool SameObject(const FileStamp &a, const FileStamp &b);
// The same for an object that has been renamed since `b` was taken: a rename sets the
// change time, so only identity, size and modification time can tell.
bool SameMovedObject(const FileStamp &a, const FileStamp &b);

// PlaceNewVersion's result when the path leads to a local file whose name differs from it
// only in letter case (a case twin, on a file system that ignores case): the twin stays
// as it is, and the new version is kept beside it as a conflict copy of the path.
const int kKeptBesideCaseTwin = 1;

// Puts `new_file` at the worker's full path, making the missing folders above it (below
// the session folder only). `seen` is what the conflict check left at the
// path: nothing (a new file, or the local object was kept aside), or the regular file it
// found to be the synced or the new version. An empty path is taken without replacing
// anything that appears meanwhile; an object at the path is swapped out in one step and
// deleted only when it is that very file, else kept as a conflict copy. 0,
// kKeptBesideCaseTwin, FS_ERR_PATH_TOO_LONG or -1; on failure `new_file` still holds the
// new version.
int PlaceNewVersion(Worker &w, const ustring &new_file, PathSeen seen);

// Results of MoveAwayIfUnchanged.
enum MoveAwayResult {
    MOVE_FAILED = -1, // nothing was moved
    MOVE_DONE = 0,    // the object is at `dest`
    MOVE_KEPT = 1,    // it had changed: it is kept as a conflict copy of its path
    MOVE_GONE = 2,    // nothing was at the path any more
};

// Moves the object at `path` to `dest` (a fresh name) when it is still what `seen`
// describes, and compares it again once moved.
MoveAwayResult MoveAwayIfUnchanged(Worker &w, const ustring &path, const ustring &dest,
                                   const FileStamp &seen);

// Sets the modification time of the regular file `path` when it is still what `seen`
// describes: 0 set, 1 it changed meanwhile (nothing set), -1 failure.
int SetTimeIfUnchanged(const ustring &path, const FileStamp &seen, time_t mtime);

// An object of the user that a step moves into the working directory (or the bin) for a
// moment, such as the object a placement swaps out or one taken away for a type change,
// has a record beside it ("<item>.pending") naming its session path, so that a stop in
// that moment leaves it to be settled at the next start instead of being wiped with the
// temporary files. For a placement the record also holds the new version's identity: that
// file, found at the item's name, was never put in place.
extern const char kPendingSuffix[];
int WritePendingRecord(Worker &w, const ustring &item, const ustring &path,
                       const FileStamp *placed);
void DropPendingRecord(Worker &w, const ustring &item);
// What a record says: the session path, and the identity of a new version (0 when none).
struct PendingRecord {
    ustring path;
    uint64_t placed_dev = 0;
    uint64_t placed_ino = 0;
};
bool ParsePendingRecord(const std::string &text, PendingRecord &record);

// Called right before a new version is put in place; tests widen the window between the
// conflict check and the placement with it. Empty in the daemon.
void SetBeforePlaceHook(std::function<void(const ustring &path)> hook);

} // namespace transfer
