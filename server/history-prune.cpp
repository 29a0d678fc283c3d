// SPDX-License-Identifier: MPL-2.0
// Pruning: contents that no version of the kept history, no stored delta and no resume
// token uses lose their bytes (blob, delta, signature, small copy); their rows stay.
#include "server/history.h"

#include "log.h"

#include <unistd.h>

#include <ctime>
#include <mutex>

namespace srv
{

namespace
{

const char *kComponent = "aerolith_server";

// A pass that found the contents held by uploads tries again this much later.
const std::chrono::seconds kRetryAfterBusy(10);

} // namespace

int64_t HistoryNow(Store &store)
{
    FaultRow f;
    int64_t skew = store.peekFault("clock", -1, f) ? f.arg : 0;
    return static_cast<int64_t>(time(nullptr)) + skew;
}

void HistoryPruner::tick(Store &store)
{
    auto now = std::chrono::steady_clock::now();
    if (m_ran && now < m_next)
        return;
    m_ran = true;
    int rc = pass(store, HistoryNow(store));
    m_next = now + (rc < 0 ? std::chrono::seconds(kRetryAfterBusy)
                           : std::chrono::seconds(m_ctx.opt.prune_interval));
}

int HistoryPruner::pass(Store &store, int64_t now)
{
    std::unique_lock<std::shared_timed_mutex> hold(m_ctx.content_lock, std::defer_lock);
    if (!hold.try_lock_for(std::chrono::seconds(1)))
        return -1;
    const int64_t cutoff =
        now - static_cast<int64_t>(m_ctx.opt.history_days) * 86400 - kPruneGraceSeconds;
    std::vector<ContentRow> doomed;
    {
        // Read from a snapshot, so that commits go on meanwhile: holding the contents
        // alone, no upload can start naming one of them again, and the other writes only
        // ever use fewer contents.
        SqlReadTxn snapshot(store.db());
        if (store.unusedContents(cutoff, doomed) < 0)
            return -1;
    }
    if (doomed.empty())
        return 0;
    {
        SqlWriteTxn txn(store.db());
        if (!txn.ok() || store.markPruned(doomed) < 0 || txn.commit() < 0)
            return -1;
    }
    uint64_t bytes = 0;
    for (const ContentRow &c : doomed) {
        unlink(m_ctx.content.blobPath(c.sha256).c_str());
        unlink(m_ctx.content.deltaPath(c.sha256).c_str());
        unlink(m_ctx.content.sigPath(c.sha256).c_str());
        bytes += c.size;
    }
    Logger::LogMsg(Logger::L_INFO, kComponent,
                   "[INFO] history-prune.cpp(%d): pruned %zu contents (%llu bytes) older than "
                   "%u days\n",
                   __LINE__, doomed.size(), static_cast<unsigned long long>(bytes),
                   m_ctx.opt.history_days);
    return static_cast<int>(doomed.size());
}

} // namespace srv
