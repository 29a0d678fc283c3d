// SPDX-License-Identifier: MPL-2.0
// FolderGuardWatcher: keeps the folder guard of every running session. A session whose
// folder stops being its folder (unmounted, deleted, moved away, replaced by one without
// its token) is made "unavailable" at once: its watches go, its pulls and events are held,
// and the user is told once. The watcher looks again every few seconds and whenever the
// mount table changes; once the folder holds its token again the watches are set up anew
// and the folder is rescanned in merge mode, so that changes made meanwhile are uploaded
// and nothing missing is removed. It also recreates a deleted working directory, but only
// after the folder has been quiet for a moment and while the guard holds: while `rm -rf`
// of the whole folder runs, recreating it would make the removal fail. At every look it
// also has the AvailabilityGate compare the disks mounted inside the folder with the mount
// table.
#pragma once

#include "client/core/folder-guard.h"
#include "client/core/mount-table.h"
#include "client/core/registry.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

class Detector;

class FolderGuardWatcher
{
public:
    static FolderGuardWatcher &getInstance();

    // Starts the watching thread; `detector` sets up and drops the sessions' watches.
    void Start(Detector *detector);
    void Stop();

    // A reason to look at the session's folder now: its root was deleted, moved or
    // unmounted (`watch_lost`: its watches are gone and must be set up again), or its token
    // file went.
    void Suspect(uint64_t sess_id, bool watch_lost);
    // The working directory (or its recycle bin) was deleted.
    void WorkingDirectoryLost(uint64_t sess_id);
    // The folder is not the session's: hold the session now (one log line, one
    // notification). Any thread.
    void MarkUnavailable(const Registry::Entry &entry, FolderGuard::Verdict verdict);
    // True while nothing changed in the session's folder for `quiet` (or the detector does
    // not know the session).
    bool QuietFor(uint64_t sess_id, std::chrono::milliseconds quiet);
    // Compares the disks mounted inside the session's folder with what the gate knows
    // and acts on it: a disk that is back (or new) is watched anew and merged, the time
    // rounding is decided again. Any thread; looks are one at a time.
    void LookAtMounts(const Registry::Entry &entry);

    FolderGuardWatcher(const FolderGuardWatcher &) = delete;
    FolderGuardWatcher &operator=(const FolderGuardWatcher &) = delete;

private:
    FolderGuardWatcher() = default;

    void run();
    void wake();
    void checkAll();
    void checkOne(const Registry::Entry &entry, bool watch_lost, bool workdir_lost);
    void recover(const Registry::Entry &entry);
    void rewatch(const Registry::Entry &entry);
    void lookAtMounts(const Registry::Entry &entry, const std::vector<MountEntry> &table);
    void decideFatTime(const Registry::Entry &entry);

    // Guards the two sets only: the detector calls in here with its own lock held, so the
    // detector is never called with this one held.
    std::mutex m_lock;
    std::atomic<Detector *> m_detector{nullptr};
    std::thread m_thread;
    std::atomic<bool> m_stop{false};
    int m_wake_fd = -1;
    std::set<uint64_t> m_watch_lost;
    std::set<uint64_t> m_workdir_lost;
    // One look at the mounts at a time (the watching thread, a session being added).
    std::mutex m_mount_lock;
};
