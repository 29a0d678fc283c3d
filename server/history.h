// SPDX-License-Identifier: MPL-2.0
// What the server keeps of the past: its clock for history (with the test hook), and the
// pruning of contents that no kept version needs any more. Journal rows are never removed;
// a pruned version keeps its row and answers "pruned" when asked for.
#pragma once

#include "server/handler.h"

#include <chrono>
#include <cstdint>

namespace srv
{

// Seconds since 1970 as history counts them: the wall clock moved by the argument of a
// "clock" fault, when one is set (tests age the history without waiting for it).
int64_t HistoryNow(Store &store);

// Superseded contents stay at least this long, whatever the history kept, so that a
// download that has just begun sending one is not cut off.
const int64_t kPruneGraceSeconds = 600;

class HistoryPruner
{
public:
    explicit HistoryPruner(ServerContext &ctx) : m_ctx(ctx) {}
    // Runs a pass when the interval has passed since the last one (the first call runs
    // one). Called from the listener's loop.
    void tick(Store &store);
    // One pass at the time `now`: the number of contents pruned, or -1 (nothing changed,
    // for instance while uploads held the contents).
    int pass(Store &store, int64_t now);

private:
    ServerContext &m_ctx;
    bool m_ran = false;
    std::chrono::steady_clock::time_point m_next;
};

} // namespace srv
