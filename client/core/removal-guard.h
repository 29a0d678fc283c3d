// RemovalGuard: local removals go to the server (and from there into every other client's
// recycle bin) only when they are plainly the user's. A removal waits until the folder has
// been quiet for a moment, so that an `rm -rf` of the whole folder ends with the folder
// missing (and the session unavailable) before anything is sent; and a burst of removals
// that would take more than half of a session's files (and at least 100) is held and
// reported until the user confirms it ("confirm_removals") or has the files brought back
// from the server ("discard_removals").
#pragma once

#include "client/event-db.h"
#include "ustring/ustring.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

class RemovalGuard
{
public:
    static RemovalGuard &getInstance();

    enum Admission { REMOVAL_GOES, REMOVAL_WAITS, REMOVAL_HELD };

    // Whether the local removal of `path` (a directory with its rows when `is_dir`) in the
    // session folder `root` may be sent now. REMOVAL_WAITS: the folder is still busy, ask
    // again later. REMOVAL_HELD: the burst it belongs to waits for the user; `words` says
    // how many files it would take.
    Admission Admit(uint64_t sess_id, FileEventDB &db, const ustring &root, const ustring &path,
                    bool is_dir, ustring &words);
    // The user confirmed the session's held burst: its removals go. false when no
    // removals wait for the user (none were held, or they were confirmed already).
    bool Confirm(uint64_t sess_id);
    // The user refused it: the held removals are forgotten (how many; 0 when none was
    // held, or the burst was confirmed already). The caller undoes the whole burst, held or
    // not yet asked for, from what the folder is missing (MissingRows).
    size_t Discard(uint64_t sess_id);
    // Removals of the session that wait for the user.
    size_t HeldCount(uint64_t sess_id);
    void ForgetSession(uint64_t sess_id);

    // Calls `row` (when set) for every row of `db` whose object is gone from the folder
    // `root`, in one walk of the rows that also counts the files of all of them
    // (`all_files`, when set). The number of missing files; 0 when the folder itself cannot
    // be found (a folder that is away removed nothing).
    static uint64_t MissingRows(FileEventDB &db, const ustring &root,
                                const std::function<void(const ustring &, bool)> &row,
                                uint64_t *all_files = nullptr);

    // Burst limits; tests lower them.
    size_t min_files = 100;
    std::chrono::milliseconds quiet{2000};
    // A burst ends when no removal was asked for this long.
    std::chrono::seconds burst_gap{60};
    // After a discard, removals of the burst that were already with a worker wait this long
    // (their paths are being brought back) instead of starting a burst of their own.
    std::chrono::seconds discard_grace{5};

private:
    RemovalGuard() = default;
    using Clock = std::chrono::steady_clock;

    struct Burst {
        uint64_t files = 0;
        Clock::time_point last;
        bool held = false;
        bool confirmed = false;
        bool discarded = false;
        std::set<std::pair<ustring, bool>> waiting; // held removals
        // The session's file count when the burst began, and how many of those files were
        // gone from the folder then: a burst of removals sent one by one is measured whole
        // from its first removal on, not only by the removals asked for so far.
        uint64_t total = 0;
        uint64_t missing = 0;
    };
    static uint64_t filesBelow(FileEventDB &db, const ustring &path, bool is_dir);
    // Whether the burst's removals wait for the user's decision.
    static bool waitsForUser(const Burst &burst);

    std::mutex m_lock;
    std::map<uint64_t, Burst> m_bursts;
};
