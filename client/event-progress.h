// SPDX-License-Identifier: MPL-2.0
// EventProgress: what each session's events amount to over its current run, a run being
// the time from the moment its event tree stops being empty until it is empty again. An
// event that comes soon after the tree emptied (within kRunJoin of the last finished event:
// the local echo of a download, the follow-up of a rescan) still belongs to the run; a later
// one starts a new run. So the totals of a sync stay in view when it ends, instead of being
// replaced at once by a run of its echoes. It counts the events and bytes finished and the
// bytes queued. A server change of a file carries the file's size; a local change carries the
// size the file had when it was seen, or none (an event of unknown size) when that was not
// known. Directories,
// removals and renames move no file data: known sizes of 0. Expand and rescan requests are
// not events of the tree and are not counted.
//
// An event merged into one queued for its path replaces that one's part in the counts by
// the merge's result, so that a change seen twice (a download's own echo from the local
// folder) is counted once. Events dropped from the tree without a worker (those below a
// removed directory) stay counted as queued: the bytes left are an upper bound during a
// run, exact once it ends.
#pragma once

#include "event.h"

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>

class EventProgress
{
public:
    struct Counts {
        uint64_t run = 0; // a new number with every new run of the session
        std::chrono::steady_clock::time_point started;
        uint64_t files_done = 0;
        uint64_t bytes_done = 0;     // of the finished events with a known size
        uint64_t bytes_queued = 0;   // of the events queued with a known size
        uint64_t unsized_queued = 0; // events queued without a known size
        uint64_t unsized_done = 0;
        std::chrono::steady_clock::time_point last_done; // when an event last finished
    };

    static constexpr std::chrono::milliseconds kRunJoin{2000};

    // An event went into the session's tree; `merged` is the event of the tree it was merged
    // with (empty when none); `tree_was_empty`: nothing was pending before it.
    void Queued(const Event &e, const Event &merged, bool tree_was_empty);
    // A worker finished an event of the tree.
    void Done(const Event &e);
    // A copy of the session's counts (all 0 for a session without events).
    Counts Get(uint64_t sess_id) const;
    void Clear();

    static bool Counted(const Event &e) { return e.isValid() && !e.isExpand(); }
    static bool HasSize(const Event &e);
    // The file data the event moves: the file's size for a changed file, else 0.
    static uint64_t Bytes(const Event &e);

private:
    // Adds the event's part to the queued counts, or takes it away (`queued` false).
    static void tally(Counts &counts, const Event &e, bool queued);

    mutable std::mutex m_lock;
    std::map<uint64_t, Counts> m_sessions;
    uint64_t m_runs = 0;
};
