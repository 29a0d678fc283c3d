// SPDX-License-Identifier: MPL-2.0
// Queries of the history requests and of pruning: versions of a path, removals below a
// folder, and the contents that no kept version needs any more.
#include "server/store.h"

#include <cstdint>
#include <map>
#include <set>

namespace srv
{

namespace
{

// Bounds of the paths strictly below dir: between dir + "/" and dir + "0" ('0' follows '/').
void BelowBounds(const std::string &dir, std::string &lo, std::string &hi)
{
    lo = dir == "/" ? "/" : dir + "/";
    hi = dir == "/" ? "0" : dir + "0";
}

} // namespace

int Store::versions(uint64_t view_id, const std::string &path, uint64_t before_id, size_t limit,
                    std::vector<Version> &out)
{
    SqlStmt s(m_db, "SELECT j.sync_id, j.is_dir, j.is_removed, k.size, j.mtime, k.md4, j.time, "
                    "j.computer_name, k.pruned FROM journal j "
                    "LEFT JOIN content k ON k.id = j.content_id "
                    "WHERE j.view_id = ? AND j.path = ? AND j.sync_id < ? "
                    "ORDER BY j.sync_id DESC LIMIT ?");
    s.bind(1, static_cast<int64_t>(view_id))
        .bind(2, path)
        .bind(3, before_id == 0 ? INT64_MAX : static_cast<int64_t>(before_id))
        .bind(4, static_cast<int64_t>(limit));
    int rc;
    while ((rc = s.step()) == SQLITE_ROW) {
        Version v;
        v.sync_id = s.u64(0);
        v.is_dir = s.i64(1) != 0;
        v.removed = s.i64(2) != 0;
        // A removal row names the content it took away; it has none of its own.
        if (!v.removed && !v.is_dir) {
            v.size = s.u64(3);
            v.md4 = s.text(5);
            v.pruned = s.i64(8) != 0;
        }
        v.mtime = v.removed ? 0 : static_cast<uint32_t>(s.u64(4));
        v.time = s.i64(6);
        v.computer_name = s.text(7);
        out.push_back(std::move(v));
    }
    return rc == SQLITE_DONE ? 0 : -1;
}

bool Store::hasJournal(uint64_t view_id, const std::string &path, bool dir_only)
{
    SqlStmt s(m_db, "SELECT 1 FROM journal WHERE view_id = ? AND path = ? AND (? OR is_dir = 1) "
                    "LIMIT 1");
    s.bind(1, static_cast<int64_t>(view_id)).bind(2, path).bind(3, dir_only ? 0 : 1);
    return s.step() == SQLITE_ROW;
}

int Store::removedBelow(uint64_t view_id, const std::string &dir, int64_t since_time,
                        const std::string &after, size_t limit, std::vector<RemovedEntry> &out)
{
    std::string lo, hi;
    BelowBounds(dir, lo, hi);
    if (after > lo)
        lo = after;
    SqlStmt s(m_db, "SELECT c.path, c.is_dir, c.content_id, k.size, j.time, c.sync_id "
                    "FROM current c JOIN journal j ON j.sync_id = c.sync_id "
                    "LEFT JOIN content k ON k.id = c.content_id "
                    "WHERE c.view_id = ? AND c.path > ? AND c.path < ? AND c.is_removed = 1 "
                    "AND j.time >= ? ORDER BY c.path LIMIT ?");
    s.bind(1, static_cast<int64_t>(view_id))
        .bind(2, lo)
        .bind(3, hi)
        .bind(4, since_time)
        .bind(5, static_cast<int64_t>(limit));
    const size_t first = out.size();
    std::vector<uint64_t> tombs;
    int rc;
    while ((rc = s.step()) == SQLITE_ROW) {
        RemovedEntry e;
        e.path = s.text(0);
        e.is_dir = s.i64(1) != 0;
        e.content_id = s.u64(2);
        e.size = e.is_dir ? 0 : s.u64(3);
        e.time = s.i64(4);
        tombs.push_back(s.u64(5));
        out.push_back(std::move(e));
    }
    if (rc != SQLITE_DONE)
        return -1;
    SqlStmt last(m_db, "SELECT max(sync_id) FROM journal WHERE view_id = ? AND path = ? "
                       "AND sync_id < ? AND is_removed = 0");
    for (size_t i = 0; i < tombs.size(); ++i) {
        RemovedEntry &e = out[first + i];
        last.reset();
        last.bind(1, static_cast<int64_t>(view_id))
            .bind(2, e.path)
            .bind(3, static_cast<int64_t>(tombs[i]));
        if (last.step() == SQLITE_ROW)
            e.last_sync_id = last.u64(0);
    }
    return 0;
}

std::string Store::liveWithContent(uint64_t view_id, uint64_t content_id)
{
    SqlStmt s(m_db, "SELECT path FROM current WHERE view_id = ? AND content_id = ? "
                    "AND is_removed = 0 AND is_dir = 0 ORDER BY path LIMIT 1");
    s.bind(1, static_cast<int64_t>(view_id)).bind(2, static_cast<int64_t>(content_id));
    return content_id != 0 && s.step() == SQLITE_ROW ? s.text(0) : std::string();
}

bool Store::contentPruned(uint64_t content_id)
{
    SqlStmt s(m_db, "SELECT pruned FROM content WHERE id = ?");
    s.bind(1, static_cast<int64_t>(content_id));
    return s.step() == SQLITE_ROW && s.i64(0) != 0;
}

int Store::unusedContents(int64_t cutoff, std::vector<ContentRow> &out)
{
    std::set<uint64_t> used;
    {
        SqlStmt live(m_db, "SELECT content_id FROM current WHERE is_removed = 0 AND content_id != 0");
        while (live.step() == SQLITE_ROW)
            used.insert(live.u64(0));
    }
    {
        // A version is kept while it was taken, or still the path's version, at or after the
        // cutoff: its own row's time, or the time of the row that replaced it. A removal
        // row names the content it took away, so a removal keeps that content too.
        SqlStmt recent(m_db,
                       "SELECT j.content_id FROM journal j WHERE j.content_id != 0 AND "
                       "(j.time >= ?1 OR (SELECT n.time FROM journal n WHERE n.view_id = "
                       "j.view_id AND n.path = j.path AND n.sync_id > j.sync_id ORDER BY "
                       "n.sync_id LIMIT 1) >= ?1)");
        recent.bind(1, cutoff);
        int rc;
        while ((rc = recent.step()) == SQLITE_ROW)
            used.insert(recent.u64(0));
        if (rc != SQLITE_DONE)
            return -1;
    }
    std::map<std::string, ContentRow> unused; // by sha
    {
        SqlStmt all(m_db, "SELECT id, md4, sha256, size FROM content WHERE pruned = 0");
        while (all.step() == SQLITE_ROW) {
            if (used.count(all.u64(0)) != 0)
                continue;
            ContentRow row{all.u64(0), all.text(1), all.text(2), all.u64(3)};
            unused[row.sha256] = row;
        }
    }
    {
        // A resume token's recorded answer may be a blob, named by its SHA-256.
        SqlStmt tokens(m_db, "SELECT ans_data FROM tokens WHERE has_answer != 0");
        while (tokens.step() == SQLITE_ROW) {
            std::string file = tokens.text(0);
            unused.erase(file.substr(file.rfind('/') + 1));
        }
    }
    // A content kept as a delta needs its basis: keep bases until nothing changes (a basis
    // may itself be a delta over another).
    std::map<std::string, std::string> basis_of;
    {
        SqlStmt d(m_db, "SELECT sha256, basis FROM delta_blobs");
        while (d.step() == SQLITE_ROW)
            basis_of[d.text(0)] = d.text(1);
    }
    for (bool changed = true; changed;) {
        changed = false;
        for (const auto &kv : basis_of)
            if (unused.count(kv.first) == 0 && unused.erase(kv.second) != 0)
                changed = true;
    }
    for (auto &kv : unused)
        out.push_back(std::move(kv.second));
    return 0;
}

int Store::markPruned(const std::vector<ContentRow> &contents)
{
    SqlStmt mark(m_db, "UPDATE content SET pruned = 1 WHERE id = ?");
    SqlStmt small(m_db, "DELETE FROM small_blobs WHERE sha256 = ?");
    SqlStmt delta(m_db, "DELETE FROM delta_blobs WHERE sha256 = ?");
    for (const ContentRow &c : contents) {
        mark.reset();
        small.reset();
        delta.reset();
        if (mark.bind(1, static_cast<int64_t>(c.id)).run() < 0 ||
            small.bind(1, c.sha256).run() < 0 || delta.bind(1, c.sha256).run() < 0)
            return -1;
    }
    return 0;
}

} // namespace srv
