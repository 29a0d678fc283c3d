// SPDX-License-Identifier: MPL-2.0
#include "client/core/transfer-hash-memo.h"

#include "client/core/transfer-util.h"
#include "low-priority.h"

#include "rsapi-cpp/file-reader.h"

#include <sys/stat.h>
#include <time.h>

#include <deque>
#include <mutex>

namespace transfer
{

namespace
{

// Coarser than any file system clock the folders live on (FAT keeps two-second steps).
const int64_t kClockStepNs = 2000000000LL;

int64_t Nanoseconds(const timespec &t) { return t.tv_sec * 1000000000LL + t.tv_nsec; }

bool StampOf(const ustring &path, FileStamp &stamp)
{
    struct stat st;
    if (lstat(path.c_str_utf8(), &st) != 0 || !S_ISREG(st.st_mode)) {
        return false;
    }
    stamp = StampFromStat(st);
    return true;
}

// The last few files hashed by any worker, newest last.
const size_t kSharedEntries = 32;
std::mutex g_shared_lock;
std::deque<HashMemo> g_shared;

void RememberShared(const HashMemo &memo)
{
    std::lock_guard<std::mutex> guard(g_shared_lock);
    for (auto it = g_shared.begin(); it != g_shared.end(); ++it) {
        if (it->path == memo.path) {
            g_shared.erase(it);
            break;
        }
    }
    g_shared.push_back(memo);
    if (g_shared.size() > kSharedEntries) {
        g_shared.pop_front();
    }
}

bool RecallShared(const ustring &path, const FileStamp &now, ustring &hash)
{
    std::lock_guard<std::mutex> guard(g_shared_lock);
    for (const HashMemo &memo : g_shared) {
        if (memo.path == path && memo.stamp == now) {
            hash = memo.hash;
            return true;
        }
    }
    return false;
}

int64_t WallClockNs()
{
    timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    return Nanoseconds(now);
}

} // namespace

FileStamp StampFromStat(const struct stat &st)
{
    FileStamp stamp;
    stamp.dev = st.st_dev;
    stamp.ino = st.st_ino;
    stamp.size = static_cast<uint64_t>(st.st_size);
    stamp.mtime_ns = Nanoseconds(st.st_mtim);
    stamp.ctime_ns = Nanoseconds(st.st_ctim);
    return stamp;
}

int HashLocalFile(const ustring &path, HashMemo &memo, ustring &hash,
                  const std::atomic<bool> *abort_flag, const ustring &sign_path)
{
    FileStamp before;
    const bool stamped = StampOf(path, before);
    const int64_t started = WallClockNs();
    LowIoPriorityScope low;
    SimpleFileReader reader;
    reader.setFile(path);
    reader.setHashString(&hash);
    reader.setAbortFlag(abort_flag);
    if (!sign_path.empty()) {
        reader.setSignature(sign_path, kSignBlockLen, kSignStrongLen);
    }
    if (reader.readFile() != 0) {
        return -1;
    }
    // A write from the start of this pass on gets a change time of at least `started` less
    // one clock step: later than a change time older than two steps, so it shows.
    FileStamp after;
    if (stamped && StampOf(path, after) && after == before &&
        before.ctime_ns + 2 * kClockStepNs < started) {
        memo.path = path;
        memo.stamp = before;
        memo.hash = hash;
        RememberShared(memo);
    }
    return 0;
}

bool RecallHash(const HashMemo &memo, const ustring &path, ustring &hash)
{
    FileStamp now;
    if (!StampOf(path, now)) {
        return false;
    }
    if (!memo.path.empty() && memo.path == path && now == memo.stamp) {
        hash = memo.hash;
        return true;
    }
    return RecallShared(path, now, hash);
}

} // namespace transfer
