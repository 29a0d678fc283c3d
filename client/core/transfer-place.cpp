// SPDX-License-Identifier: MPL-2.0
#include "client/core/transfer-place.h"
#include "client/core/transfer-util.h"
#include "client/core/worker.h"

#include "conflict-rename.h"
#include "file-op.h"
#include "log-escape.h"
#include "log.h"
#include "root-dir.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <mutex>
#include <string>

namespace transfer
{

namespace
{

// Rounds of "look, then rename" before a placement gives up (each lost round means a
// program recreated the path within microseconds, again and again).
const int kPlaceAttempts = 8;

std::mutex g_hook_mutex;
std::function<void(const ustring &)> g_before_place;

void RunBeforePlaceHook(const ustring &path)
{
    std::function<void(const ustring &)> hook;
    {
        std::lock_guard<std::mutex> guard(g_hook_mutex);
        hook = g_before_place;
    }
    if (hook) {
        hook(path);
    }
}

// A user's version that could neither be kept as a conflict copy nor be put back.
void ReportVersionLeftAt(Worker &w, const ustring &path, const ustring &at)
{
    Logger::LogMsg(Logger::L_CRIT, kComponent,
                   "[CRIT] worker.cpp(%d): Worker (%d): the version of '%s' that stood there is at "
                   "'%s'\n",
                   __LINE__, w.GetId(), path.c_str_utf8(), at.c_str_utf8());
}

void LogChangedSinceChecked(Worker &w, const ustring &path)
{
    Logger::LogMsg(Logger::L_INFO, kComponent,
                   "[INFO] worker.cpp(%d): Worker (%d): '%s' changed since it was checked, keep it "
                   "as a conflict copy\n",
                   __LINE__, w.GetId(), path.c_str_utf8());
}

// Keeps the object at the worker's path under a conflict name, so that the path is free.
int KeepAside(Worker &w, const ustring &path)
{
    LogChangedSinceChecked(w, path);
    return ConflictRename(path, w.GetComputerName(), CONFLICT_REASON) == 0 ? 0 : -1;
}

// Renames `from` to `to`, where nothing is expected: never over an object that appeared
// there; where the file system cannot refuse, a look right before the plain rename.
int RenameToEmpty(Worker &w, const ustring &from, const ustring &to)
{
    const int rc = MoveInFolder(w, from, to, RENAME_NOREPLACE);
    if (rc != FS_ERR_UNSUPPORTED) {
        return rc;
    }
    PathSeen now;
    if (LookInFolder(w, to, now) != 0) {
        return -1;
    }
    return now.present ? FS_ERR_TARGET_EXISTS : MoveInFolder(w, from, to, 0);
}

// The session path of `full` for the worker's folder descriptor; logged when there is no
// descriptor or the path lies outside the folder.
bool FolderPathOf(Worker &w, const ustring &full, std::string &rel)
{
    if (w.Root().IsOpen() && PathBelowRoot(w.GetLocalWatch(), full, rel)) {
        return true;
    }
    Logger::LogMsg(Logger::L_ERR, kComponent,
                   "[ERROR] worker.cpp(%d): Worker (%d): '%s' is not reached through the session "
                   "folder\n",
                   __LINE__, w.GetId(), EscapedPath(full).c_str());
    return false;
}

// The directory holding `path` in the worker's session folder, reached through the
// folder's descriptor, and the last component of `path` in `name`. A descriptor, or -1
// with errno set (EINVAL when the path lies outside the folder).
int OpenParentInFolder(Worker &w, const ustring &path, std::string &name)
{
    std::string rel, parent;
    if (!FolderPathOf(w, path, rel)) {
        errno = EINVAL;
        return -1;
    }
    SplitBelowRoot(rel, parent, name);
    return w.Root().OpenDir(parent);
}

// After an exchange `at` holds the object that stood at the worker's path: deleted when it
// is the file the check saw (`seen`, null when the check saw nothing to replace), kept as a
// conflict copy otherwise. Should keeping it fail, the exchange is undone, so that the
// user's object is back where it was (-1).
int SettleSwappedOut(Worker &w, const ustring &at, const FileStamp *seen)
{
    const ustring &full = w.GetFullPath();
    PathSeen out;
    if (seen != nullptr && LookInFolder(w, at, out) == 0 && out.present && out.regular &&
        SameMovedObject(out.stamp, *seen)) {
        FSRemove(at);
        return 0;
    }
    LogChangedSinceChecked(w, full);
    if (ConflictRenameAs(at, full, w.GetComputerName(), CONFLICT_REASON) == 0) {
        return 0;
    }
    if (MoveInFolder(w, at, full, RENAME_EXCHANGE) != 0) {
        ReportVersionLeftAt(w, full, at);
    }
    return -1;
}

// On a file system that ignores letter case the path may lead to a file spelled otherwise:
// another file of the session, not the one the server sent. Replacing it or moving it
// aside would make its own name disappear, which the watcher reports as a removal.
bool IsCaseTwin(const ustring &full)
{
    return !IsFileExist(full, true);
}

int KeepBesideCaseTwin(Worker &w, const ustring &new_file)
{
    const ustring &full = w.GetFullPath();
    Logger::LogMsg(Logger::L_NOTICE, kComponent,
                   "[NOTE] worker.cpp(%d): Worker (%d): '%s' differs only in letter case from a "
                   "local file on a file system that ignores case; the new version is kept as a "
                   "conflict copy beside it\n",
                   __LINE__, w.GetId(), full.c_str_utf8());
    if (ConflictRenameAs(new_file, full, w.GetComputerName(), CONFLICT_REASON) != 0) {
        return -1;
    }
    return kKeptBesideCaseTwin;
}

} // namespace

int LookAt(const ustring &path, PathSeen &seen)
{
    seen = PathSeen();
    struct stat st;
    if (lstat(path.c_str_utf8(), &st) != 0) {
        return errno == ENOENT || errno == ENOTDIR ? 0 : -1;
    }
    seen.present = true;
    seen.regular = S_ISREG(st.st_mode);
    seen.stamp = StampFromStat(st);
    return 0;
}

const char kPendingSuffix[] = ".pending";

int WritePendingRecord(Worker &w, const ustring &item, const ustring &path,
                       const FileStamp *placed)
{
    std::string name;
    const int dir = OpenParentInFolder(w, item, name);
    if (dir < 0) {
        return -1;
    }
    std::string text = std::string("path=") + path.c_str_utf8() + "\n";
    if (placed != nullptr) {
        text += "placed=" + std::to_string(placed->dev) + ":" + std::to_string(placed->ino) + "\n";
    }
    const std::string record = name + kPendingSuffix;
    const int fd = openat(dir, record.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC,
                          0600);
    close(dir);
    if (fd < 0) {
        return -1;
    }
    const bool written = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    close(fd);
    return written ? 0 : -1;
}

void DropPendingRecord(Worker &w, const ustring &item)
{
    std::string name;
    const int dir = OpenParentInFolder(w, item, name);
    if (dir >= 0) {
        unlinkat(dir, (name + kPendingSuffix).c_str(), 0);
        close(dir);
    }
}

bool ParsePendingRecord(const std::string &text, PendingRecord &record)
{
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string::npos) {
            end = text.size();
        }
        const std::string line = text.substr(pos, end - pos);
        pos = end + 1;
        if (line.compare(0, 5, "path=") == 0) {
            record.path = ustring(line.substr(5).c_str());
        } else if (line.compare(0, 7, "placed=") == 0) {
            unsigned long long dev = 0, ino = 0;
            if (sscanf(line.c_str() + 7, "%llu:%llu", &dev, &ino) == 2) {
                record.placed_dev = dev;
                record.placed_ino = ino;
            }
        }
    }
    return !record.path.empty() && record.path.c_str_utf8()[0] == '/';
}

int LookInFolder(Worker &w, const ustring &path, PathSeen &seen)
{
    seen = PathSeen();
    std::string name;
    const int dir = OpenParentInFolder(w, path, name);
    if (dir < 0) {
        return errno == ENOENT || errno == ENOTDIR ? 0 : -1;
    }
    struct stat st;
    const int rc = name.empty() ? fstat(dir, &st) : fstatat(dir, name.c_str(), &st,
                                                            AT_SYMLINK_NOFOLLOW);
    const int error = errno;
    close(dir);
    if (rc != 0) {
        return error == ENOENT || error == ENOTDIR ? 0 : -1;
    }
    seen.present = true;
    seen.regular = S_ISREG(st.st_mode);
    seen.stamp = StampFromStat(st);
    return 0;
}

int MakeFolderPath(Worker &w, const ustring &path, mode_t mode, bool exact_mode)
{
    std::string rel;
    if (!FolderPathOf(w, path, rel)) {
        return -1;
    }
    const int fd = w.Root().MakeDirs(rel, mode, exact_mode);
    if (fd < 0) {
        Logger::LogMsg(Logger::L_ERR, kComponent,
                       "[ERROR] worker.cpp(%d): Worker (%d): cannot make the folder '%s' in the "
                       "session folder, error code %d\n",
                       __LINE__, w.GetId(), EscapedPath(path).c_str(), errno);
        return -1;
    }
    close(fd);
    return 0;
}

int MoveInFolder(Worker &w, const ustring &from, const ustring &to, unsigned flags)
{
    std::string rel_from, rel_to;
    if (!FolderPathOf(w, from, rel_from) || !FolderPathOf(w, to, rel_to)) {
        return -1;
    }
    const int error = w.Root().Rename(rel_from, rel_to, flags);
    if (error == 0) {
        return 0;
    }
    if (flags == RENAME_NOREPLACE && error == EEXIST) {
        return FS_ERR_TARGET_EXISTS;
    }
    if (flags == RENAME_EXCHANGE && error == ENOENT) {
        return FS_ERR_NO_TARGET;
    }
    if (flags != 0 && (error == EINVAL || error == ENOSYS)) {
        return FS_ERR_UNSUPPORTED; // a file system without renameat2 or this flag
    }
    Logger::LogMsg(Logger::L_ERR, kComponent,
                   "[ERROR] worker.cpp(%d): Worker (%d): moving '%s' to '%s' failed, error code "
                   "%d\n",
                   __LINE__, w.GetId(), EscapedPath(from).c_str(), EscapedPath(to).c_str(), error);
    return error == ENAMETOOLONG ? FS_ERR_PATH_TOO_LONG : -1;
}

bool SameObject(const FileStamp &a, const FileStamp &b) { return a == b; }

bool SameMovedObject(const FileStamp &a, const FileStamp &b)
{
    return a.dev == b.dev && a.ino == b.ino && a.size == b.size && a.mtime_ns == b.mtime_ns;
}

int PlaceNewVersion(Worker &w, const ustring &new_file, PathSeen seen)
{
    const ustring &full = w.GetFullPath();
    RunBeforePlaceHook(full);
    // Made through the session folder's descriptor: a folder moved away meanwhile gets the
    // file where it is now, and nothing is made at its old path.
    if (MakeFolderPath(w, ParentOf(full)) != 0) {
        Logger::LogMsg(Logger::L_ERR, kComponent,
                       "[ERROR] worker.cpp(%d): DownloadRemote: Cannot create parent directory of "
                       "'%s'\n",
                       __LINE__, full.c_str_utf8());
        return -1;
    }
    for (int attempt = 0; attempt < kPlaceAttempts; ++attempt) {
        PathSeen now;
        if (LookInFolder(w, full, now) != 0) {
            return -1;
        }
        if (!now.present) {
            const int rc = RenameToEmpty(w, new_file, full);
            if (rc == FS_ERR_TARGET_EXISTS) {
                continue; // made just now: the next round swaps it out
            }
            return rc;
        }
        if (!seen.present && IsCaseTwin(full)) {
            return KeepBesideCaseTwin(w, new_file);
        }
        // Whatever stands at the path is swapped out in the same step that puts the new
        // version in, so that a program recreating the path finds the new version; only
        // the regular file the check compared may then be deleted.
        const bool replaceable = seen.present && seen.regular && now.regular &&
                                 SameObject(now.stamp, seen.stamp);
        // The object swapped out waits at the new version's name until it is settled.
        PathSeen placed;
        if (LookInFolder(w, new_file, placed) != 0 || !placed.present ||
            WritePendingRecord(w, new_file, w.GetPath(), &placed.stamp) != 0) {
            return -1;
        }
        const int rc = MoveInFolder(w, new_file, full, RENAME_EXCHANGE);
        if (rc != 0) {
            DropPendingRecord(w, new_file); // nothing was swapped
        }
        if (rc == FS_ERR_UNSUPPORTED) {
            if (replaceable) {
                return MoveInFolder(w, new_file, full, 0); // looked at right before
            }
            if (KeepAside(w, full) != 0) {
                return -1;
            }
            seen.present = false;
            continue;
        }
        if (rc == FS_ERR_NO_TARGET) {
            continue; // removed just now
        }
        if (rc != 0) {
            return rc;
        }
        // A failed settling keeps the record: whatever is left there is settled at start.
        const int settled = SettleSwappedOut(w, new_file, replaceable ? &seen.stamp : nullptr);
        if (settled == 0) {
            DropPendingRecord(w, new_file);
        }
        return settled;
    }
    Logger::LogMsg(Logger::L_ERR, kComponent,
                   "[ERROR] worker.cpp(%d): Worker (%d): '%s' keeps being recreated, the new "
                   "version is not put in place\n",
                   __LINE__, w.GetId(), full.c_str_utf8());
    return -1;
}

MoveAwayResult MoveAwayIfUnchanged(Worker &w, const ustring &path, const ustring &dest,
                                   const FileStamp &seen)
{
    PathSeen now;
    if (LookInFolder(w, path, now) != 0) {
        return MOVE_FAILED;
    }
    if (!now.present) {
        return MOVE_GONE;
    }
    if (!SameObject(now.stamp, seen)) {
        return KeepAside(w, path) == 0 ? MOVE_KEPT : MOVE_FAILED;
    }
    if (RenameToEmpty(w, path, dest) != 0) {
        return MOVE_FAILED;
    }
    PathSeen moved;
    if (LookInFolder(w, dest, moved) == 0 && moved.present && SameMovedObject(moved.stamp, seen)) {
        return MOVE_DONE;
    }
    Logger::LogMsg(Logger::L_INFO, kComponent,
                   "[INFO] worker.cpp(%d): Worker (%d): '%s' changed while it was moved away, keep "
                   "it as a conflict copy\n",
                   __LINE__, w.GetId(), path.c_str_utf8());
    if (ConflictRenameAs(dest, path, w.GetComputerName(), CONFLICT_REASON) == 0) {
        return MOVE_KEPT;
    }
    if (RenameToEmpty(w, dest, path) != 0) {
        ReportVersionLeftAt(w, path, dest);
    }
    return MOVE_FAILED;
}

int SetTimeIfUnchanged(const ustring &path, const FileStamp &seen, time_t mtime)
{
    // The descriptor holds the inode that was compared, so the time lands on it alone.
    const int fd =
        open(path.c_str_utf8(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        return errno == ENOENT ? 1 : -1;
    }
    struct stat st;
    int rc = -1;
    if (fstat(fd, &st) == 0) {
        rc = 1;
        if (S_ISREG(st.st_mode) && SameObject(StampFromStat(st), seen)) {
            const struct timespec times[2] = {{0, UTIME_OMIT}, {mtime, 0}};
            rc = futimens(fd, times) == 0 ? 0 : -1;
        }
    }
    close(fd);
    return rc;
}

void SetBeforePlaceHook(std::function<void(const ustring &path)> hook)
{
    std::lock_guard<std::mutex> guard(g_hook_mutex);
    g_before_place = std::move(hook);
}

} // namespace transfer
