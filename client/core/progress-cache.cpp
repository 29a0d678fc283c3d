// SPDX-License-Identifier: MPL-2.0
#include "client/core/progress-cache.h"

#include "log.h"

#include <algorithm>

namespace
{

// A function-local static is built on its first call, so no order of static initialisation between
// files matters.
const ustring &component()
{
    static const ustring name("progress_cache_debug");
    return name;
}

// Every uint64_t is cast to this before being printed with %llu.
typedef unsigned long long ull;

} // namespace

// The one shared cache; since C++11 a local static is initialised once, even when several threads
// call this first.
ProgressCache &ProgressCache::getInstance()
{
    static ProgressCache instance;
    return instance;
}

// Appends at the back, so the front is always the oldest entry. A row id that is already present
// is not looked for: a second entry is added.
void ProgressCache::addProgressEntry(uint64_t row_id, const ResumeCondition &condition)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    Entry entry;
    entry.row_id = row_id;
    entry.condition = condition;
    cache_list.push_back(entry);
    Logger::LogMsg(Logger::L_DEBUG, component(),
                   "[DEBUG] progress-cache.cpp(%d): addProgressEntry row_id = '%llu', sess_id = "
                   "'%llu', sync_id = '%llu', type = '%d', desc= '%s'.\n",
                   __LINE__, ull(row_id), ull(condition.sess_id), ull(condition.sync_id),
                   condition.filter_type, condition.filter_desc.c_str_utf8());
}

// The front is copied, not removed; the same entry comes back until an rm call takes it out.
bool ProgressCache::getProgressEntry(Entry &entry)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (cache_list.empty()) {
        Logger::LogMsg(Logger::L_DEBUG, component(),
                       "[DEBUG] progress-cache.cpp(%d): cache_list is empty. \n", __LINE__);
        return false;
    }
    entry = cache_list.front();
    return true;
}

// Only the first entry with that row id is changed; when none matches, nothing happens and nothing
// is logged.
void ProgressCache::updateProgressSyncId(uint64_t row_id, uint64_t sync_id)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    for (Entry &entry : cache_list) {
        if (entry.row_id == row_id) {
            entry.condition.sync_id = sync_id;
            Logger::LogMsg(
                Logger::L_DEBUG, component(),
                "[DEBUG] progress-cache.cpp(%d): updateProgressSyncId to %llu for row_id = %llu.\n",
                __LINE__, ull(sync_id), ull(row_id));
            return;
        }
    }
}

// Erases only the first entry with that row id.
int ProgressCache::rmProgressEntry(uint64_t row_id)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = std::find_if(cache_list.begin(), cache_list.end(),
                           [row_id](const Entry &entry) { return entry.row_id == row_id; });
    if (it == cache_list.end()) {
        return -1;
    }
    cache_list.erase(it);
    return 0;
}

// The list is oldest first, so the first match found is the session's oldest entry, and only that
// one is erased.
int ProgressCache::rmProgressEntryBySessionId(uint64_t sess_id)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = std::find_if(cache_list.begin(), cache_list.end(), [sess_id](const Entry &entry) {
        return entry.condition.sess_id == sess_id;
    });
    if (it == cache_list.end()) {
        return -1;
    }
    cache_list.erase(it);
    return 0;
}

// The count is the difference in size: with 5 entries, 2 of them for the session, 2 is returned
// and 3 remain.
int ProgressCache::rmProgressEntriesBySessionId(uint64_t sess_id)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    size_t before = cache_list.size();
    cache_list.remove_if([sess_id](const Entry &entry) { return entry.condition.sess_id == sess_id; });
    return static_cast<int>(before - cache_list.size());
}

// The whole list is copied under the lock, so the caller can walk the copy while other threads go
// on changing the cache.
void ProgressCache::getProgressEntries(std::list<Entry> &entries)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    entries = cache_list;
}

// True when at least one entry belongs to the session.
bool ProgressCache::isInProgrssCache(uint64_t sess_id)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return std::any_of(cache_list.begin(), cache_list.end(), [sess_id](const Entry &entry) {
        return entry.condition.sess_id == sess_id;
    });
}

void ProgressCache::clear()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    cache_list.clear();
}
