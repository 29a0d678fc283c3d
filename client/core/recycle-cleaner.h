// SPDX-License-Identifier: MPL-2.0
// RecycleCleaner: the task that empties the recycle bins. Items that server removals and
// rejected downloads take away wait in the session's bin: it is the only copy this client
// keeps of a file another client removed. Once a second the cleaner visits the next
// session, adds the time that passed since its last visit to the age of each item, and
// deletes the items kept long enough (recycle_keep_hours), then, while the bin takes more
// than recycle_max_percent of the file system, the oldest items older than a day.
//
// Ages are counted with the boot-time clock, which never steps, and are stored with the
// items, so that a step of the wall clock (an NTP correction, a clock set to local time)
// purges nothing and a restart keeps the time already spent.
#pragma once

#include "client/core/registry.h"
#include "client/task.h"
#include "ustring/ustring.h"

#include <atomic>
#include <cstdint>
#include <map>

class RecycleCleaner : public Task
{
public:
    struct Context {
        Registry::Entry entry; // the session being visited
    };

    // What the bin may keep: items whose age reaches `keep_seconds` go; while the bin
    // holds more than `max_bytes`, items older than kMinAgeForSize go, oldest first.
    struct Limits {
        uint64_t keep_seconds = 0;
        uint64_t max_bytes = 0;
    };

    // No item younger than this is ever purged to make room.
    static const uint64_t kMinAgeForSize = 24 * 3600;
    // Ages are written to the database at most this often (seconds); a stop loses less.
    static const uint64_t kAgeStoreStep = 60;

    explicit RecycleCleaner(TaskManager *owner = nullptr);
    ~RecycleCleaner() override;

    int Pause() override;
    int Resume() override;
    int Stop() override;
    void DoTask() override;

    // Moves on to the session after the current one. 0, or -1 when there is none.
    int UpdateContext();
    // Ages and purges the current session's bin. `clock_now` is a reading in seconds of a
    // clock that does not jump; the limits come from the settings and the file system.
    // 0, or -1 on failure.
    int Rotate(uint64_t clock_now, const Limits &limits);
    int Rotate();
    // The current session's recycle bin.
    ustring GetRecycleBinDir() const;
    // The limits of the current session's bin from the settings and its file system.
    Limits CurrentLimits() const;

    uint64_t CurrentSession() const { return context.entry.sess_id; }

private:
    // Adds the time since the session's last visit to its items' ages.
    int AdvanceAges(uint64_t clock_now);
    int Purge(const ustring &name, const ustring &origin, uint64_t size, uint64_t elapsed,
              const char *reason);

    Context context;
    std::atomic<int> abort_flag;
    // Per session: the clock reading up to which its items' ages are stored. Only the
    // cleaner's thread touches it.
    std::map<uint64_t, uint64_t> aged_until;
};
