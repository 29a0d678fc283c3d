#include "client/core/removal-guard.h"

#include "client/core/folder-watch.h"
#include "log.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <string>

namespace
{

const char kComponent[] = "worker_debug";

} // namespace

RemovalGuard &RemovalGuard::getInstance()
{
    static RemovalGuard instance;
    return instance;
}

uint64_t RemovalGuard::filesBelow(FileEventDB &db, const ustring &path, bool is_dir)
{
    if (!is_dir) {
        return 1;
    }
    uint64_t files = 0;
    db.forEachRowBelow(path, [&files](const char *, bool dir, uint32_t, uint64_t, const char *) {
        files += dir ? 0 : 1;
    });
    return files;
}

uint64_t RemovalGuard::MissingRows(FileEventDB &db, const ustring &root,
                                   const std::function<void(const ustring &, bool)> &row,
                                   uint64_t *all_files)
{
    struct stat st;
    const std::string base = root.c_str_utf8();
    const bool folder_there = lstat(base.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    uint64_t files = 0;
    uint64_t total = 0;
    db.forEachRowBelow("/", [&](const char *path, bool dir, uint32_t, uint64_t, const char *) {
        total += dir ? 0 : 1;
        if (!folder_there || lstat((base + path).c_str(), &st) == 0 || errno != ENOENT) {
            return;
        }
        files += dir ? 0 : 1;
        if (row) {
            row(ustring(path), dir);
        }
    });
    if (all_files != nullptr) {
        *all_files = total;
    }
    return files;
}

RemovalGuard::Admission RemovalGuard::Admit(uint64_t sess_id, FileEventDB &db, const ustring &root,
                                            const ustring &path, bool is_dir, ustring &words)
{
    if (!FolderGuardWatcher::getInstance().QuietFor(sess_id, quiet)) {
        return REMOVAL_WAITS;
    }
    const std::pair<ustring, bool> key(path, is_dir);
    Clock::time_point now = Clock::now();
    bool need_total = false;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        Burst &burst = m_bursts[sess_id];
        if (burst.discarded && now - burst.last < discard_grace) {
            return REMOVAL_WAITS;
        }
        if (burst.confirmed && burst.waiting.erase(key) != 0) {
            burst.last = now;
            return REMOVAL_GOES;
        }
        if (burst.held && !burst.confirmed) {
            burst.waiting.insert(key);
            return REMOVAL_HELD;
        }
        if (burst.discarded || ((!burst.held || burst.confirmed) && now - burst.last > burst_gap)) {
            // A new burst: what it would take is measured against the files there are now.
            burst = Burst();
            need_total = true;
        }
    }
    uint64_t affected = filesBelow(db, path, is_dir);
    uint64_t total = 0;
    uint64_t missing = 0;
    if (need_total) {
        missing = MissingRows(db, root, nullptr, &total);
    }
    std::lock_guard<std::mutex> guard(m_lock);
    Burst &burst = m_bursts[sess_id];
    if (need_total) {
        burst.total = total;
        burst.missing = missing;
    }
    burst.files += affected;
    burst.last = now;
    const uint64_t takes = std::max(burst.files, burst.missing);
    if (burst.confirmed || takes < min_files || takes * 2 <= burst.total) {
        return REMOVAL_GOES;
    }
    burst.held = true;
    burst.waiting.insert(key);
    words = ustring(std::to_string(takes).c_str()) + " of the session's " +
            ustring(std::to_string(burst.total).c_str()) +
            " files would be removed on the server; 'aerolithctl confirm-removals --session-id " +
            ustring(std::to_string(sess_id).c_str()) +
            "' sends the removals, 'aerolithctl discard-removals --session-id " +
            ustring(std::to_string(sess_id).c_str()) + "' brings the files back";
    Logger::LogMsg(Logger::L_WARNING, kComponent,
                   "[WARNING] removal-guard.cpp(%d): session %llu: removals held: %s\n", __LINE__,
                   static_cast<unsigned long long>(sess_id), words.c_str_utf8());
    return REMOVAL_HELD;
}

bool RemovalGuard::Confirm(uint64_t sess_id)
{
    std::lock_guard<std::mutex> guard(m_lock);
    auto it = m_bursts.find(sess_id);
    if (it == m_bursts.end() || !it->second.held) {
        return false;
    }
    it->second.confirmed = true;
    return true;
}

size_t RemovalGuard::Discard(uint64_t sess_id)
{
    std::lock_guard<std::mutex> guard(m_lock);
    auto it = m_bursts.find(sess_id);
    if (it == m_bursts.end() || !it->second.held) {
        return 0;
    }
    const size_t held = it->second.waiting.size();
    it->second = Burst();
    it->second.discarded = true;
    it->second.last = Clock::now();
    return held;
}

size_t RemovalGuard::HeldCount(uint64_t sess_id)
{
    std::lock_guard<std::mutex> guard(m_lock);
    auto it = m_bursts.find(sess_id);
    return it == m_bursts.end() || it->second.confirmed ? 0 : it->second.waiting.size();
}

void RemovalGuard::ForgetSession(uint64_t sess_id)
{
    std::lock_guard<std::mutex> guard(m_lock);
    m_bursts.erase(sess_id);
}
