// SPDX-License-Identifier: MPL-2.0
#include "client/event-progress.h"

#include "client/event-list2.h"

#include <algorithm>

namespace
{

bool ChangesFile(const Event &e)
{
    return e.isFile() && (e.m_type == Event::EV_CREATE || e.m_type == Event::EV_MODIFY);
}

} // namespace

bool EventProgress::HasSize(const Event &e)
{
    // A local create or modify of a file with size 0 counts as unsized, because there 0 means the
    // size was not known. A server change of a file always has a known size, even 0. Removals,
    // renames and directories count as sized with 0 bytes.
    return !ChangesFile(e) || e.isServerEvent() || e.m_data_size > 0;
}

uint64_t EventProgress::Bytes(const Event &e)
{
    return ChangesFile(e) ? e.m_data_size : 0;
}

void EventProgress::Queued(const Event &e, const Event &merged, bool tree_was_empty)
{
    if (!Counted(e)) {
        return;
    }
    std::lock_guard<std::mutex> guard(m_lock);
    Counts &counts = m_sessions[e.m_sess_id];
    std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now();
    // A new run starts when the session has none yet, or when its tree was empty and the last
    // finished event is at least kRunJoin old. Example: the last event finished at 10.0 s; an
    // event queued at 11.5 s joins the run, one at 12.0 s starts a new one. A session with nothing
    // finished yet has an epoch last_done, so its next event on an empty tree starts a run.
    if (counts.run == 0 || (tree_was_empty && now - counts.last_done >= kRunJoin)) {
        counts = Counts();
        // m_runs is shared by all sessions, so every run gets a number no other run has had.
        counts.run = ++m_runs;
        counts.started = now;
    }
    // The old queued event's part is taken away and the merge's result is added. Example: a local
    // modify of 100 bytes is queued, then its 100-byte server echo merges with it; the count goes
    // 100, then 0, then the merge's bytes, not 200.
    if (merged.isValid()) {
        tally(counts, merged, false);
        tally(counts, EventList2::Merge(merged, e), true);
    } else {
        tally(counts, e, true);
    }
}

void EventProgress::tally(Counts &counts, const Event &e, bool queued)
{
    if (HasSize(e)) {
        // Removal clamps at 0 with min, so the unsigned totals never wrap when an event is taken
        // away after its count was reset by a new run.
        counts.bytes_queued = queued
                                  ? counts.bytes_queued + Bytes(e)
                                  : counts.bytes_queued - std::min(counts.bytes_queued, Bytes(e));
    } else {
        counts.unsized_queued =
            queued ? counts.unsized_queued + 1
                   : counts.unsized_queued - std::min<uint64_t>(counts.unsized_queued, 1);
    }
}

void EventProgress::Done(const Event &e)
{
    if (!Counted(e)) {
        return;
    }
    std::lock_guard<std::mutex> guard(m_lock);
    auto it = m_sessions.find(e.m_sess_id);
    // A finished event of a session with no counts (none queued since Clear) is not recorded.
    if (it == m_sessions.end()) {
        return;
    }
    Counts &counts = it->second;
    ++counts.files_done;
    counts.last_done = std::chrono::steady_clock::now();
    if (HasSize(e)) {
        counts.bytes_done += Bytes(e);
    } else {
        ++counts.unsized_done;
    }
}

EventProgress::Counts EventProgress::Get(uint64_t sess_id) const
{
    std::lock_guard<std::mutex> guard(m_lock);
    auto it = m_sessions.find(sess_id);
    return it == m_sessions.end() ? Counts() : it->second;
}

void EventProgress::Clear()
{
    std::lock_guard<std::mutex> guard(m_lock);
    m_sessions.clear();
}
