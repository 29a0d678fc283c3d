// SPDX-License-Identifier: MPL-2.0
// RemovalGuard: local removals go to the server (and from there into every other client's
// recycle bin) only when they are plainly the user's. A removal waits until no removal of
// the user's files was seen for a moment, so that an `rm -rf` of the whole folder ends
// with the folder missing (and the session unavailable) before anything is sent; and a
// burst of removals that would take most of a session's files is held and reported until
// the user confirms it ("confirm_removals") or has the files brought back from the server
// ("discard_removals").
//
// A burst is measured whole: when it starts the folder is walked once (the session's
// files then are its base, the files missing then are its first count); after that the
// detector's removals add to it as they are seen, the removals sent stay counted, and the
// folder is walked again at most every 10 seconds to correct the count (files put back).
// It lasts while files of the session are missing and ends a minute after its last
// removal once nothing is missing.
#pragma once

#include "client/core/removal-hold-limits.h"
#include "client/event-db.h"
#include "ustring/ustring.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <unordered_set>
#include <utility>
#include <vector>

class RemovalGuard
{
public:
    static RemovalGuard &getInstance();

    enum Admission { REMOVAL_GOES, REMOVAL_WAITS, REMOVAL_HELD };

    // Whether the local removal of `path` (a directory with its rows when `is_dir`) in the
    // session folder `root` may be sent now. REMOVAL_WAITS: removals are still being made,
    // ask again later. REMOVAL_HELD: the burst it belongs to waits for the user. `words`
    // says why it waits or how many files the burst would take.
    Admission Admit(uint64_t sess_id, FileEventDB &db, const ustring &root, const ustring &path,
                    bool is_dir, ustring &words);
    // The detector saw a removal notification of the user's files in the session (any
    // name outside the working directory): removals wait until these stop.
    void SawRemoval(uint64_t sess_id);
    // The detector reports the removal of `path` (with its rows when `is_dir`): it counts
    // in the session's open burst.
    void NoteRemoval(uint64_t sess_id, const ustring &path, bool is_dir);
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

    void SetLimits(const RemovalHoldLimits &limits);

    // Calls `row` (when set) for every row of `db` whose object is gone from the folder
    // `root`, in one walk of the rows that also counts the files of all of them
    // (`all_files`, when set). The number of missing files; 0 when the folder itself cannot
    // be found (a folder that is away removed nothing).
    static uint64_t MissingRows(FileEventDB &db, const ustring &root,
                                const std::function<void(const ustring &, bool)> &row,
                                uint64_t *all_files = nullptr);
    // Calls `file` for every file the removal of `path` takes: the path itself, or the
    // files among a directory's rows.
    static void FilesOf(FileEventDB &db, const ustring &path, bool is_dir,
                        const std::function<void(const ustring &)> &file);

    // Timings; tests shorten them.
    std::chrono::milliseconds quiet{2000};
    // A burst ends this long after its last removal, once nothing is missing.
    std::chrono::seconds burst_gap{60};
    // The folder is walked again at most this often while a burst is open.
    std::chrono::seconds walk_every{10};
    // After a discard, removals of the burst that were already with a worker wait this long
    // (their paths are being brought back) instead of starting a burst of their own.
    std::chrono::seconds discard_grace{5};

private:
    RemovalGuard() = default;
    using Clock = std::chrono::steady_clock;
    using PathSet = std::unordered_set<uint64_t>; // hashes of session paths

    struct Burst {
        bool open = false;
        bool held = false;
        bool confirmed = false;
        bool discarded = false;
        bool walking = false;
        bool counted = false; // the walk that opened the burst has ended
        Clock::time_point last;   // the burst's latest removal, seen or sent
        Clock::time_point walked; // when the latest walk began
        // The session's files when the burst began: the base its share is measured on.
        // A synced file the session gained during the burst joins both the base and the
        // count once it goes: a burst that began with a small removal must not let a
        // large folder synced afterwards go unseen. Files made and removed before they
        // were synced (a build's output, an editor's backups) have no row and never count.
        uint64_t base = 0;
        std::vector<uint64_t> at_start; // sorted
        PathSet joined; // files counted that the session did not have at the start
        // The files the burst takes: those sent, those the latest walk found missing, and
        // those the detector reported since that walk began.
        PathSet gone;
        PathSet sent;
        PathSet seen_since_walk;
        std::set<std::pair<ustring, bool>> waiting; // held removals
        ustring words;                              // why they are held
    };
    struct Session {
        Clock::time_point last_seen; // latest removal notification
        Burst burst;
    };

    static uint64_t key(const ustring &path);
    // Adds `files` to `into`; those the session did not have when the burst began join it.
    static void addCounted(Burst &burst, const std::vector<uint64_t> &files, PathSet &into);
    // The files the burst's share is measured on.
    static uint64_t baseOf(const Burst &burst) { return burst.base + burst.joined.size(); }
    // Ends the burst when its last removal is `burst_gap` old and nothing it counted is
    // still missing. Under m_lock.
    void closeIfOver(Burst &burst, Clock::time_point now);
    // Walks the folder for the burst: a new one when `fresh`, else a correction.
    void walk(uint64_t sess_id, FileEventDB &db, const ustring &root, bool fresh);
    Admission holdOrGo(uint64_t sess_id, Burst &burst, const std::pair<ustring, bool> &removal,
                       ustring &words);
    // Whether the burst's removals wait for the user's decision.
    static bool waitsForUser(const Burst &burst);

    std::mutex m_lock;
    std::map<uint64_t, Session> m_sessions;
    RemovalHoldLimits m_limits;
};
