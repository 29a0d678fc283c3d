// SPDX-License-Identifier: MPL-2.0
#include "client/core/removal-guard.h"

#include "client/core/availability-gate.h"
#include "client/core/folder-watch.h"
#include "client/core/registry.h"
#include "log.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <string>

namespace
{

const char kComponent[] = "worker_debug";

ustring number(uint64_t n)
{
    return ustring(std::to_string(n).c_str());
}

} // namespace

RemovalGuard &RemovalGuard::getInstance()
{
    static RemovalGuard instance;
    return instance;
}

uint64_t RemovalGuard::key(const ustring &path)
{
    return std::hash<std::string>()(path.c_str_utf8());
}

// What the hold counts is decided here and in MissingRows only: files known to the event
// database, never folders.
void RemovalGuard::FilesOf(FileEventDB &db, const ustring &path, bool is_dir,
                           const std::function<void(const ustring &)> &file)
{
    if (!is_dir) {
        DBFileInfo row;
        if (db.getEventInfo(path, row) == 1 && !row.IsDir()) {
            file(path);
        }
        return;
    }
    std::vector<ustring> files;
    db.forEachRowBelow(path, [&](const char *below, bool dir, uint32_t, uint64_t, const char *) {
        if (!dir) {
            files.push_back(path + below);
        }
    });
    for (const ustring &f : files) {
        file(f);
    }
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
    // Rows on a disk that is not mounted are not missing: nobody removed them.
    const std::vector<std::string> away = AvailabilityGate::getInstance().AwayTopsOfFolder(root);
    db.forEachRowBelow("/", [&](const char *path, bool dir, uint32_t, uint64_t, const char *) {
        total += dir ? 0 : 1;
        if (!folder_there || lstat((base + path).c_str(), &st) == 0 || errno != ENOENT ||
            (!away.empty() && AvailabilityGate::IsBelowAny(path, away))) {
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

void RemovalGuard::addCounted(Burst &burst, const std::vector<uint64_t> &files, PathSet &into)
{
    for (uint64_t f : files) {
        if (!std::binary_search(burst.at_start.begin(), burst.at_start.end(), f)) {
            burst.joined.insert(f);
        }
        into.insert(f);
    }
}

void RemovalGuard::SetLimits(const RemovalHoldLimits &limits)
{
    std::lock_guard<std::mutex> guard(m_lock);
    m_limits = limits;
}

void RemovalGuard::SawRemoval(uint64_t sess_id)
{
    std::lock_guard<std::mutex> guard(m_lock);
    m_sessions[sess_id].last_seen = Clock::now();
}

void RemovalGuard::closeIfOver(Burst &burst, Clock::time_point now)
{
    if (!burst.open || burst.walking || (burst.held && !burst.confirmed) || now - burst.last <= burst_gap) {
        return;
    }
    // Every file sent is among those gone, so what is gone and not sent is still missing.
    if (burst.gone.size() <= burst.sent.size()) {
        burst = Burst();
    }
}

void RemovalGuard::NoteRemoval(uint64_t sess_id, const ustring &path, bool is_dir)
{
    {
        std::lock_guard<std::mutex> guard(m_lock);
        auto it = m_sessions.find(sess_id);
        if (it == m_sessions.end()) {
            return;
        }
        Burst &burst = it->second.burst;
        closeIfOver(burst, Clock::now());
        // Without an open burst the walk that opens the next one finds this removal; a
        // held one waits for the user whatever else goes.
        if (!burst.open || (burst.held && !burst.confirmed)) {
            return;
        }
    }
    Registry::Entry entry;
    if (!Registry::getInstance().Find(sess_id, entry) || !entry.event_db) {
        return;
    }
    std::vector<uint64_t> files;
    FilesOf(*entry.event_db, path, is_dir, [&files](const ustring &f) { files.push_back(key(f)); });
    std::lock_guard<std::mutex> guard(m_lock);
    Burst &burst = m_sessions[sess_id].burst;
    if (!burst.open) {
        return;
    }
    addCounted(burst, files, burst.gone);
    addCounted(burst, files, burst.seen_since_walk);
    burst.last = Clock::now();
}

void RemovalGuard::walk(uint64_t sess_id, FileEventDB &db, const ustring &root, bool fresh)
{
    std::vector<uint64_t> files;
    if (fresh) {
        db.forEachRowBelow("/", [&files](const char *path, bool dir, uint32_t, uint64_t, const char *) {
            if (!dir) {
                files.push_back(key(ustring(path)));
            }
        });
        std::sort(files.begin(), files.end());
    }
    std::vector<uint64_t> missing;
    MissingRows(db, root, [&missing](const ustring &path, bool dir) {
        if (!dir) {
            missing.push_back(key(path));
        }
    });
    std::lock_guard<std::mutex> guard(m_lock);
    Burst &burst = m_sessions[sess_id].burst;
    burst.walking = false;
    if (!burst.open) {
        return; // forgotten or discarded meanwhile
    }
    if (fresh) {
        burst.base = files.size();
        burst.at_start.swap(files);
        burst.counted = true;
    }
    // Files put back since are no longer counted; those sent stay counted, and so do the
    // removals reported while the walk ran (it may have passed them before they went).
    burst.gone.clear();
    addCounted(burst, missing, burst.gone);
    burst.gone.insert(burst.sent.begin(), burst.sent.end());
    burst.gone.insert(burst.seen_since_walk.begin(), burst.seen_since_walk.end());
}

RemovalGuard::Admission RemovalGuard::Admit(uint64_t sess_id, FileEventDB &db, const ustring &root,
                                            const ustring &path, bool is_dir, ustring &words)
{
    const std::pair<ustring, bool> removal(path, is_dir);
    const Clock::time_point now = Clock::now();
    bool need_walk = false;
    bool fresh = false;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        Session &session = m_sessions[sess_id];
        Burst &burst = session.burst;
        // A held burst takes every removal that comes while it waits for the user, quiet
        // folder or not: they wait for the same word.
        if (burst.held && !burst.confirmed) {
            burst.waiting.insert(removal);
            words = burst.words;
            return REMOVAL_HELD;
        }
        if (now - session.last_seen < quiet) {
            words = "files are still being removed in the folder; removals go once that stops";
            return REMOVAL_WAITS;
        }
        if (burst.discarded && now - burst.last < discard_grace) {
            words = "the files of discarded removals are being brought back";
            return REMOVAL_WAITS;
        }
        if (burst.discarded) {
            burst = Burst();
        }
        closeIfOver(burst, now);
        if (!burst.open) {
            // A new burst: it is measured against the files there are now.
            burst = Burst();
            burst.open = true;
            need_walk = fresh = true;
        } else if (!burst.counted) {
            words = "the removals of the folder are being counted";
            return REMOVAL_WAITS; // the walk that opens the burst has not ended yet
        } else if (!burst.walking && now - burst.walked >= walk_every) {
            need_walk = true;
        }
        if (need_walk) {
            burst.walking = true;
            burst.walked = now;
            burst.seen_since_walk.clear();
        }
    }
    if (need_walk) {
        walk(sess_id, db, root, fresh);
    }
    std::vector<uint64_t> files;
    FilesOf(db, path, is_dir, [&files](const ustring &f) { files.push_back(key(f)); });

    std::lock_guard<std::mutex> guard(m_lock);
    Burst &burst = m_sessions[sess_id].burst;
    if (!burst.open || !burst.counted) {
        words = "the removals of the folder are being counted";
        return REMOVAL_WAITS; // discarded or forgotten while the folder was walked
    }
    burst.last = now;
    addCounted(burst, files, burst.gone);
    if (burst.held && !burst.confirmed) {
        burst.waiting.insert(removal);
        words = burst.words;
        return REMOVAL_HELD;
    }
    if (!burst.confirmed && m_limits.Holds(burst.gone.size(), baseOf(burst))) {
        burst.held = true;
        burst.waiting.insert(removal);
        burst.words = number(burst.gone.size()) + " of the session's " + number(baseOf(burst)) +
                      " files would be removed on the server; 'aerolithctl confirm-removals "
                      "--session-id " + number(sess_id) +
                      "' sends the removals, 'aerolithctl discard-removals --session-id " +
                      number(sess_id) + "' brings the files back";
        words = burst.words;
        Logger::LogMsg(Logger::L_WARNING, kComponent,
                       "[WARNING] removal-guard.cpp(%d): session %llu: removals held: %s\n",
                       __LINE__, static_cast<unsigned long long>(sess_id), words.c_str_utf8());
        return REMOVAL_HELD;
    }
    burst.waiting.erase(removal);
    addCounted(burst, files, burst.sent);
    return REMOVAL_GOES;
}

bool RemovalGuard::waitsForUser(const Burst &burst)
{
    // A confirmed burst stays marked held while its removals go out: nothing waits then.
    return burst.held && !burst.confirmed && !burst.waiting.empty();
}

bool RemovalGuard::Confirm(uint64_t sess_id)
{
    std::lock_guard<std::mutex> guard(m_lock);
    auto it = m_sessions.find(sess_id);
    if (it == m_sessions.end() || !waitsForUser(it->second.burst)) {
        return false;
    }
    it->second.burst.confirmed = true;
    return true;
}

size_t RemovalGuard::Discard(uint64_t sess_id)
{
    std::lock_guard<std::mutex> guard(m_lock);
    auto it = m_sessions.find(sess_id);
    if (it == m_sessions.end() || !waitsForUser(it->second.burst)) {
        return 0;
    }
    Burst &burst = it->second.burst;
    const size_t held = burst.waiting.size();
    burst = Burst();
    burst.discarded = true;
    burst.last = Clock::now();
    return held;
}

size_t RemovalGuard::HeldCount(uint64_t sess_id)
{
    std::lock_guard<std::mutex> guard(m_lock);
    auto it = m_sessions.find(sess_id);
    if (it == m_sessions.end() || it->second.burst.confirmed) {
        return 0;
    }
    return it->second.burst.waiting.size();
}

void RemovalGuard::ForgetSession(uint64_t sess_id)
{
    std::lock_guard<std::mutex> guard(m_lock);
    m_sessions.erase(sess_id);
}
