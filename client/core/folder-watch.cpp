// SPDX-License-Identifier: MPL-2.0
#include "client/core/folder-watch.h"

#include "client/core/availability-gate.h"
#include "client/core/health-board.h"
#include "client/event-db.h"
#include "file-op.h"
#include "client/event-manager.h"
#include "client/linux/detector-linux.h"
#include "error-code.h"
#include "log-escape.h"
#include "log.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <sys/stat.h>

#include <cerrno>
#include <list>

namespace
{

const char kComponent[] = "client_debug";

// How often every session's folder is looked at, besides the mount table's changes.
const int kLookEveryMs = 3000;
// How long a folder must have been quiet before its working directory is made again.
const std::chrono::milliseconds kQuietBeforeRestore(2000);

bool heldUnavailable(uint64_t sess_id)
{
    bool unavailable = false;
    return HealthBoard::getInstance().IsHeld(sess_id, nullptr, &unavailable) && unavailable;
}

} // namespace

FolderGuardWatcher &FolderGuardWatcher::getInstance()
{
    static FolderGuardWatcher instance;
    return instance;
}

void FolderGuardWatcher::Start(Detector *detector)
{
    Stop();
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_watch_lost.clear();
        m_workdir_lost.clear();
    }
    m_detector = detector;
    m_wake_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    m_stop = false;
    m_thread = std::thread([this] { run(); });
}

void FolderGuardWatcher::Stop()
{
    if (!m_thread.joinable()) {
        return;
    }
    m_stop = true;
    wake();
    m_thread.join();
    if (m_wake_fd >= 0) {
        ::close(m_wake_fd);
        m_wake_fd = -1;
    }
    m_detector = nullptr;
}

void FolderGuardWatcher::wake()
{
    if (m_wake_fd >= 0) {
        uint64_t one = 1;
        ssize_t n = ::write(m_wake_fd, &one, sizeof(one));
        (void)n;
    }
}

void FolderGuardWatcher::Suspect(uint64_t sess_id, bool watch_lost)
{
    if (watch_lost) {
        std::lock_guard<std::mutex> guard(m_lock);
        m_watch_lost.insert(sess_id);
    }
    wake();
}

void FolderGuardWatcher::WorkingDirectoryLost(uint64_t sess_id)
{
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_workdir_lost.insert(sess_id);
    }
    wake();
}

bool FolderGuardWatcher::QuietFor(uint64_t sess_id, std::chrono::milliseconds quiet)
{
    Detector *detector = m_detector;
    if (detector == nullptr) {
        return true;
    }
    Detector::Clock::time_point last = detector->LastActivity(sess_id);
    return Detector::Clock::now() - last >= quiet;
}

// The mount table signals a change by POLLPRI on /proc/self/mountinfo; a wake, a stop or
// the timeout end the wait as well.
void FolderGuardWatcher::run()
{
    int mounts = ::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC);
    while (!m_stop) {
        struct pollfd fds[2] = {{m_wake_fd, POLLIN, 0}, {mounts, POLLPRI, 0}};
        int rc = ::poll(fds, mounts >= 0 ? 2 : 1, kLookEveryMs);
        if (rc > 0 && (fds[0].revents & POLLIN)) {
            uint64_t count;
            ssize_t n = ::read(m_wake_fd, &count, sizeof(count));
            (void)n;
        }
        if (m_stop) {
            break;
        }
        checkAll();
    }
    if (mounts >= 0) {
        ::close(mounts);
    }
}

void FolderGuardWatcher::checkAll()
{
    std::set<uint64_t> watch_lost, workdir_lost;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        watch_lost.swap(m_watch_lost);
        workdir_lost.swap(m_workdir_lost);
    }
    std::list<Registry::Entry> entries;
    Registry::getInstance().GetAll(entries);
    const std::vector<MountEntry> table = ReadMountTable();
    for (const Registry::Entry &entry : entries) {
        bool restore = workdir_lost.count(entry.sess_id) != 0;
        if (restore && !QuietFor(entry.sess_id, kQuietBeforeRestore)) {
            // Still busy (an `rm -rf` of the whole folder may be running): look later.
            std::lock_guard<std::mutex> guard(m_lock);
            m_workdir_lost.insert(entry.sess_id);
            restore = false;
        }
        checkOne(entry, watch_lost.count(entry.sess_id) != 0, restore);
        if (!heldUnavailable(entry.sess_id) && !table.empty()) {
            lookAtMounts(entry, table);
        }
    }
}

void FolderGuardWatcher::checkOne(const Registry::Entry &entry, bool watch_lost, bool workdir_lost)
{
    if (entry.folder_token.empty()) {
        return; // a session without a record is not guarded
    }
    FolderGuard::Verdict verdict = FolderGuard::HoldsToken(entry.local_path, entry.folder_token);
    bool unavailable = heldUnavailable(entry.sess_id);
    if (verdict != FolderGuard::GUARD_OK) {
        if (!unavailable) {
            MarkUnavailable(entry, verdict);
        } else {
            HealthBoard::getInstance().UpdateHoldDetail(
                entry.sess_id, FolderGuard::Words(verdict, entry.local_path, FolderGuard::Record()));
        }
        return;
    }
    if (unavailable) {
        recover(entry);
        return;
    }
    if (watch_lost) {
        rewatch(entry);
    }
    Detector *detector = m_detector;
    if (workdir_lost && detector != nullptr) {
        detector->RestoreWorkingDirectory(entry.sess_id);
    }
}

void FolderGuardWatcher::MarkUnavailable(const Registry::Entry &entry, FolderGuard::Verdict verdict)
{
    if (heldUnavailable(entry.sess_id)) {
        return;
    }
    ustring words = FolderGuard::Words(verdict, entry.local_path, FolderGuard::Record());
    Logger::LogMsg(Logger::L_ERR, kComponent,
                   "[ERROR] folder-watch.cpp(%d): session %llu is unavailable: %s\n", __LINE__,
                   static_cast<unsigned long long>(entry.sess_id), words.c_str_utf8());
    HealthBoard::getInstance().HoldSession(entry.sess_id, entry.conn_id, ERR_FOLDER_UNAVAILABLE,
                                           words, true);
    Detector *detector = m_detector;
    if (detector != nullptr) {
        detector->RemoveWatch(entry.sess_id);
    }
}

// The folder holds its token again: its watches are set up anew (they were dropped, or
// follow a tree that is gone), and it is compared with the database in merge mode.
void FolderGuardWatcher::recover(const Registry::Entry &entry)
{
    Logger::LogMsg(Logger::L_NOTICE, kComponent,
                   "[NOTE] folder-watch.cpp(%d): session %llu: the folder '%s' is back\n",
                   __LINE__, static_cast<unsigned long long>(entry.sess_id),
                   EscapedPath(entry.local_path).c_str());
    // Released before the catch-up scan is issued: a worker that found the session still
    // held would drop the scan, and the changes made while the folder was away with it.
    HealthBoard::getInstance().ReleaseSession(entry.sess_id);
    rewatch(entry);
    EventManager::getInstance().ReleaseParked(entry.sess_id, false);
    decideFatTime(entry);
}

// The scan runs even when the watches could not be set up: the local events of the time
// away were dropped, and the scan is what finds those changes again.
void FolderGuardWatcher::rewatch(const Registry::Entry &entry)
{
    Detector *detector = m_detector;
    if (detector == nullptr) {
        return;
    }
    detector->AddWatch(entry.local_path, entry.sess_id);
    EventManager::getInstance().IssueRescan(entry.sess_id, "/", true);
}

void FolderGuardWatcher::LookAtMounts(const Registry::Entry &entry)
{
    const std::vector<MountEntry> table = ReadMountTable();
    if (!table.empty()) {
        lookAtMounts(entry, table);
    }
}

namespace
{

// Whether the disk mounted at the session path `top` holds any of the files synced below
// it: one that holds none is another disk, and merging it would bring the view's files
// onto it and its files into the view. True when nothing below `top` is synced.
bool holdsSyncedRows(const Registry::Entry &entry, const std::string &top)
{
    if (!entry.event_db) {
        return false;
    }
    bool any = false;
    bool found = false;
    const std::string base = std::string(entry.local_path.c_str_utf8()) + top;
    int rc = entry.event_db->forEachRowBelow(
        top.c_str(), [&](const char *path, bool, uint32_t, uint64_t, const char *) {
            if (found) {
                return;
            }
            any = true;
            struct stat st;
            found = lstat((base + path).c_str(), &st) == 0;
        });
    return rc == 0 && (found || !any);
}

} // namespace

void FolderGuardWatcher::lookAtMounts(const Registry::Entry &entry,
                                      const std::vector<MountEntry> &table)
{
    std::lock_guard<std::mutex> guard(m_mount_lock);
    std::vector<AvailabilityGate::Change> changes = AvailabilityGate::getInstance().Look(
        entry.sess_id, table, [&entry](const std::string &top) {
            return holdsSyncedRows(entry, top);
        });
    if (changes.empty()) {
        return;
    }
    bool back = false;
    Detector *detector = m_detector;
    for (const AvailabilityGate::Change &change : changes) {
        if (change.kind != AvailabilityGate::Change::CAME_BACK) {
            continue;
        }
        // The old watches follow the directories the disk now hides; the merge scan finds
        // what changed on the disk meanwhile and never takes what it lacks for a removal.
        if (detector != nullptr) {
            detector->WatchTree(entry.sess_id, change.path.c_str());
        }
        EventManager::getInstance().IssueRescan(entry.sess_id, change.path.c_str(), true);
        back = true;
    }
    if (back) {
        EventManager::getInstance().ReleaseParked(entry.sess_id, false);
    }
    decideFatTime(entry);
}

// A FAT or exFAT disk keeps times in two-second steps: once one is the folder's or is
// mounted inside it, times are compared in those steps, or every file with an odd-second
// time would look modified.
void FolderGuardWatcher::decideFatTime(const Registry::Entry &entry)
{
    Registry::Entry now;
    if (!Registry::getInstance().Find(entry.sess_id, now)) {
        return;
    }
    const bool fat =
        IsMSDOS(now.local_path) || AvailabilityGate::getInstance().HasFatMount(entry.sess_id);
    if (fat == now.isMSDOS) {
        return;
    }
    Registry::getInstance().UpdateFatTime(entry.sess_id, fat);
    Logger::LogMsg(Logger::L_NOTICE, kComponent,
                   "[NOTE] folder-watch.cpp(%d): session %llu: times are compared %s\n",
                   __LINE__, static_cast<unsigned long long>(entry.sess_id),
                   fat ? "in two-second steps (a FAT disk)" : "to the second");
}
