#include "client/core/transfer-place.h"
#include "client/core/transfer-util.h"
#include "client/core/worker.h"

#include "conflict-rename.h"
#include "file-op.h"
#include "log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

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
int RenameToEmpty(const ustring &from, const ustring &to)
{
    const int rc = FSRenameNoReplace(from, to);
    if (rc != FS_ERR_UNSUPPORTED) {
        return rc;
    }
    PathSeen now;
    if (LookAt(to, now) != 0) {
        return -1;
    }
    return now.present ? FS_ERR_TARGET_EXISTS : FSRename(from, to);
}

// After an exchange `at` holds the object that stood at the worker's path: deleted when it
// is the file the check saw (`seen`, null when the check saw nothing to replace), kept as a
// conflict copy otherwise. Should keeping it fail, the exchange is undone, so that the
// user's object is back where it was (-1).
int SettleSwappedOut(Worker &w, const ustring &at, const FileStamp *seen)
{
    const ustring &full = w.GetFullPath();
    PathSeen out;
    if (seen != nullptr && LookAt(at, out) == 0 && out.present && out.regular &&
        SameMovedObject(out.stamp, *seen)) {
        FSRemove(at);
        return 0;
    }
    LogChangedSinceChecked(w, full);
    if (ConflictRenameAs(at, full, w.GetComputerName(), CONFLICT_REASON) == 0) {
        return 0;
    }
    if (FSRenameExchange(at, full) != 0) {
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

bool SameObject(const FileStamp &a, const FileStamp &b) { return a == b; }

bool SameMovedObject(const FileStamp &a, const FileStamp &b)
{
    return a.dev == b.dev && a.ino == b.ino && a.size == b.size && a.mtime_ns == b.mtime_ns;
}

int PlaceNewVersion(Worker &w, const ustring &new_file, PathSeen seen)
{
    const ustring &full = w.GetFullPath();
    RunBeforePlaceHook(full);
    for (int attempt = 0; attempt < kPlaceAttempts; ++attempt) {
        PathSeen now;
        if (LookAt(full, now) != 0) {
            return -1;
        }
        if (!now.present) {
            const int rc = RenameToEmpty(new_file, full);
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
        const int rc = FSRenameExchange(new_file, full);
        if (rc == FS_ERR_UNSUPPORTED) {
            if (replaceable) {
                return FSRename(new_file, full); // looked at right before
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
        return rc != 0 ? rc : SettleSwappedOut(w, new_file, replaceable ? &seen.stamp : nullptr);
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
    if (LookAt(path, now) != 0) {
        return MOVE_FAILED;
    }
    if (!now.present) {
        return MOVE_GONE;
    }
    if (!SameObject(now.stamp, seen)) {
        return KeepAside(w, path) == 0 ? MOVE_KEPT : MOVE_FAILED;
    }
    if (RenameToEmpty(path, dest) != 0) {
        return MOVE_FAILED;
    }
    PathSeen moved;
    if (LookAt(dest, moved) == 0 && moved.present && SameMovedObject(moved.stamp, seen)) {
        return MOVE_DONE;
    }
    Logger::LogMsg(Logger::L_INFO, kComponent,
                   "[INFO] worker.cpp(%d): Worker (%d): '%s' changed while it was moved away, keep "
                   "it as a conflict copy\n",
                   __LINE__, w.GetId(), path.c_str_utf8());
    if (ConflictRenameAs(dest, path, w.GetComputerName(), CONFLICT_REASON) == 0) {
        return MOVE_KEPT;
    }
    if (RenameToEmpty(dest, path) != 0) {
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
