// SPDX-License-Identifier: MPL-2.0
#include "client/core/recycle-cleaner.h"

#include "client/core/settings.h"
#include "client/core/working-dir.h"
#include "client/event-db.h"
#include "file-op.h"
#include "log.h"

#include <sys/statvfs.h>

#include <cstdint>
#include <ctime>
#include <vector>

namespace
{

const char kComponent[] = "recycle_cleaner_debug";

// A bin item names a path below the bin ("/name"); anything that could lead out of the
// bin is never deleted.
bool IsBinItem(const ustring &item)
{
    const std::string path = item.c_str_utf8();
    if (path.size() < 2 || path[0] != '/') {
        return false;
    }
    size_t start = 1;
    while (start <= path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string::npos) {
            end = path.size();
        }
        std::string part = path.substr(start, end - start);
        if (part.empty() || part == "." || part == "..") {
            return false;
        }
        start = end + 1;
    }
    return true;
}

} // namespace

RecycleCleaner::RecycleCleaner(TaskManager *owner) : Task(owner), abort_flag(0) {}

RecycleCleaner::~RecycleCleaner()
{
    Stop();
    Join();
}

int RecycleCleaner::Pause()
{
    abort_flag = 1;
    return Task::Pause();
}

int RecycleCleaner::Resume()
{
    abort_flag = 0;
    return Task::Resume();
}

int RecycleCleaner::Stop()
{
    abort_flag = 1;
    return Task::Stop();
}

void RecycleCleaner::DoTask()
{
    Logger::LogMsg(Logger::L_DEBUG, kComponent,
                   "[DEBUG] recycle-cleaner.cpp(%d): RecycleCleaner START.\n", __LINE__);
    for (;;) {
        State state = GetState();
        if (state == STOP) {
            Logger::LogMsg(Logger::L_DEBUG, kComponent,
                           "[DEBUG] recycle-cleaner.cpp(%d): RecycleCleaner : stop working\n",
                           __LINE__);
            return;
        }
        if (state == PAUSE) {
            WaitPaused(1);
            continue;
        }
        bool ok = UpdateContext() == 0 && Rotate() == 0;
        Wait(ok ? 1 : 3);
    }
}

int RecycleCleaner::UpdateContext()
{
    Registry::Entry next;
    if (!Registry::getInstance().FindNext(context.entry.sess_id, next)) {
        context.entry.clear();
        return -1;
    }
    context.entry = next;
    return 0;
}

ustring RecycleCleaner::GetRecycleBinDir() const
{
    return context.entry.local_path + RECYCLE_BIN_PATH;
}

RecycleCleaner::Limits RecycleCleaner::CurrentLimits() const
{
    Settings &settings = Settings::getInstance();
    Limits limits;
    limits.keep_seconds = static_cast<uint64_t>(settings.getRecycleKeepHours()) * 3600;
    struct statvfs fs;
    if (statvfs(context.entry.local_path.c_str_utf8(), &fs) == 0) {
        const uint64_t total = static_cast<uint64_t>(fs.f_blocks) * fs.f_frsize;
        limits.max_bytes = total / 100 * settings.getRecycleMaxPercent();
    } else {
        limits.max_bytes = UINT64_MAX; // size unknown: nothing goes early
    }
    return limits;
}

int RecycleCleaner::Rotate()
{
    struct timespec ts;
    if (clock_gettime(CLOCK_BOOTTIME, &ts) != 0) {
        return -1;
    }
    return Rotate(static_cast<uint64_t>(ts.tv_sec), CurrentLimits());
}

int RecycleCleaner::AdvanceAges(uint64_t clock_now)
{
    const uint64_t sess = context.entry.sess_id;
    auto it = aged_until.find(sess);
    if (it == aged_until.end() || clock_now < it->second) {
        // First visit since the start: the time the daemon was down is not counted, so an
        // item never ages by more than it spent under watch.
        aged_until[sess] = clock_now;
        return 0;
    }
    const uint64_t passed = clock_now - it->second;
    if (passed < kAgeStoreStep) {
        return 0;
    }
    if (context.entry.event_db->ageBinItems(passed) != 0) {
        return -1;
    }
    it->second = clock_now;
    return 0;
}

int RecycleCleaner::Purge(const ustring &name, const ustring &origin, uint64_t size,
                          uint64_t elapsed, const char *reason)
{
    const ustring full = GetRecycleBinDir() + name;
    // A name that could lead out of the bin loses its rows only: nothing outside the bin
    // is ever touched.
    if (!IsBinItem(name)) {
        Logger::LogMsg(Logger::L_WARNING, kComponent,
                       "[WARNING] recycle-cleaner.cpp(%d): not a recycle bin item: '%s'\n",
                       __LINE__, full.c_str_utf8());
        return context.entry.event_db->rmBinItem(name) == 0 ? 0 : -1;
    }
    if (FSRemove(full) != 0 && IsFileExist(full, false)) {
        Logger::LogMsg(Logger::L_ERR, kComponent,
                       "[ERROR] recycle-cleaner.cpp(%d): Failed to remove file. at '%s'\n",
                       __LINE__, full.c_str_utf8());
        return -1;
    }
    if (context.entry.event_db->rmBinItem(name) != 0) {
        return -1;
    }
    // Logged at the level shown by default: this was the last copy this computer had.
    Logger::LogMsg(Logger::L_WARNING, kComponent,
                   "[WARNING] recycle-cleaner.cpp(%d): purged '%s' from the recycle bin of session "
                   "%llu (was '%s', %llu bytes, %llu hours in the bin): %s\n",
                   __LINE__, name.c_str_utf8(),
                   static_cast<unsigned long long>(context.entry.sess_id), origin.c_str_utf8(),
                   static_cast<unsigned long long>(size),
                   static_cast<unsigned long long>(elapsed / 3600), reason);
    return 0;
}

int RecycleCleaner::Rotate(uint64_t clock_now, const Limits &limits)
{
    FileEventDB *db = context.entry.event_db.get();
    if (db == nullptr) {
        return 0;
    }
    std::vector<FileEventDB::BinItem> items;
    if (AdvanceAges(clock_now) != 0 || db->getBinItems(items) != 0) {
        Logger::LogMsg(Logger::L_ERR, kComponent,
                       "[ERROR] recycle-cleaner.cpp(%d): Failed to read the recycle bin of "
                       "session %llu.\n",
                       __LINE__, static_cast<unsigned long long>(context.entry.sess_id));
        return -1;
    }
    // Oldest first. Expired items go whatever their size; then, while the bin is over its
    // share of the file system, the oldest of those older than a day.
    uint64_t total = 0;
    for (const FileEventDB::BinItem &item : items) {
        total += item.size;
    }
    int rc = 0;
    for (const FileEventDB::BinItem &item : items) {
        const char *reason = nullptr;
        if (item.elapsed >= limits.keep_seconds) {
            reason = "kept for its time";
        } else if (total > limits.max_bytes && item.elapsed >= kMinAgeForSize) {
            reason = "the bin is over its share of the file system";
        } else {
            continue;
        }
        if (Purge(item.name, item.origin, item.size, item.elapsed, reason) != 0) {
            rc = -1;
            continue;
        }
        total -= item.size;
    }
    return rc;
}
