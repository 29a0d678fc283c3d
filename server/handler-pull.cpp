// SPDX-License-Identifier: MPL-2.0
// pull_event: the changes of a view folder after a position, one entry per path.
#include "server/handler.h"

#include "server/codes.h"

#include <algorithm>
#include <chrono>
#include <thread>

namespace srv
{

namespace
{

const std::chrono::milliseconds kHoldLinger(100);

bool EqualNoCase(const std::string &a, const std::string &b)
{
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i) {
        unsigned char x = static_cast<unsigned char>(a[i]);
        unsigned char y = static_cast<unsigned char>(b[i]);
        if (x >= 'A' && x <= 'Z')
            x = static_cast<unsigned char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z')
            y = static_cast<unsigned char>(y - 'A' + 'a');
        if (x != y)
            return false;
    }
    return true;
}

std::string BaseName(const std::string &path)
{
    return path.substr(path.rfind('/') + 1);
}

// The text after the name's last "." when that "." is not its first character.
std::string Extension(const std::string &name)
{
    size_t dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0)
        return std::string();
    return name.substr(dot + 1);
}

// A resume condition: which kinds it holds and their values.
struct Condition {
    bool has_name = false, has_ext = false, has_prefix = false, has_size = false;
    std::string name, ext, prefix;
    uint64_t min_size = 0, max_size = 0;

    bool any() const { return has_name || has_ext || has_prefix || has_size; }

    void parse(const PObject &c)
    {
        if (!c.isMap())
            return;
        if (c["name"].isString()) {
            has_name = true;
            name = Str(c["name"]);
        }
        if (c["extension"].isString()) {
            has_ext = true;
            ext = Str(c["extension"]);
        }
        if (c["prefix"].isString()) {
            has_prefix = true;
            prefix = Str(c["prefix"]);
        }
        if (c["min_size"].isInteger() && c["max_size"].isInteger()) {
            has_size = true;
            min_size = c["min_size"].asUInt64();
            max_size = c["max_size"].asUInt64();
        }
    }

    // rel is the session-relative path.
    bool matches(const Entry &e, const std::string &rel) const
    {
        if ((has_name || has_ext || has_size) && e.is_dir)
            return false;
        if (has_name && !EqualNoCase(BaseName(rel), name))
            return false;
        if (has_ext && ext != "*" && !EqualNoCase(Extension(BaseName(rel)), ext))
            return false;
        if (has_prefix) {
            bool at = EqualNoCase(rel, prefix);
            bool below = rel.size() > prefix.size() && rel[prefix.size()] == '/' &&
                         EqualNoCase(rel.substr(0, prefix.size()), prefix);
            if (!at && !below)
                return false;
        }
        if (has_size && (e.is_removed || e.size < min_size || e.size > max_size))
            return false;
        return true;
    }
};

} // namespace

// A pull with "hold_ms" that finds nothing new waits (the connection sends keep-alives
// meanwhile) until an upload or removal of its view commits or the bound passes, and then
// answers what it finds; "held" in the answer tells the client that it waited.
void RequestHandler::doPull(Prepared &p, Answer &out)
{
    const PObject &hold = p.body["hold_ms"];
    uint64_t hold_ms = hold.isInteger() ? hold.asUInt64() : 0;
    hold_ms = std::min<uint64_t>(hold_ms, m_ctx.opt.max_pull_hold_ms);
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(hold_ms);
    for (;;) {
        // Read before the listing, so that a change committed while it runs still ends
        // the wait below.
        uint64_t seen = m_ctx.changes.count(p.view_id);
        out.body.clear();
        if (!listChanges(p, out)) {
            out.send = false;
            return;
        }
        if (hold_ms == 0 || !out.body["event_list"].asArray().empty() || out.code() != 0)
            break;
        if (!m_ctx.changes.waitPast(p.view_id, seen, until, m_ctx.stop))
            break;
        // A change seldom comes alone (a copied folder, a client's batch of uploads): the
        // answer waits a moment for the ones that follow, so that a burst costs a few
        // answers rather than one per change.
        std::this_thread::sleep_until(
            std::min(until, std::chrono::steady_clock::now() + kHoldLinger));
    }
    if (hold_ms > 0 && out.code() == 0)
        out.body["held"] = true;
}

bool RequestHandler::listChanges(Prepared &p, Answer &out)
{
    uint64_t since = p.body["sync_id"].asUInt64();
    bool recursive = p.body["recursive"].asBool();
    Condition cond;
    cond.parse(p.body["condition"]);
    const std::string &top = p.path;

    // One snapshot for the folder check and the listing.
    SqlReadTxn snapshot(m_store.db());
    if (top != "/") {
        Entry dir;
        if (!m_store.current(p.view_id, top, dir) || !dir.liveDir()) {
            SetError(out, CODE_BAD_PATH, "pulled folder missing or not a directory");
            return true;
        }
    }
    std::string sql =
        "SELECT c.sync_id, c.max_id, c.path, c.is_dir, c.is_removed, c.content_id, c.mtime, "
        "c.origin, k.md4, k.sha256, k.size FROM current c LEFT JOIN content k "
        "ON k.id = c.content_id WHERE c.view_id = ? AND c.sync_id > ? ";
    if (since == 0)
        sql += "AND c.is_removed = 0 ";
    if (!recursive)
        sql += "AND c.parent = ? ";
    else if (top != "/")
        sql += "AND c.path > ? AND c.path < ? ";
    sql += "ORDER BY c.sync_id";
    if (!cond.any())
        sql += " LIMIT " + std::to_string(m_ctx.opt.page);
    SqlStmt s(m_store.db(), sql.c_str());
    s.bind(1, static_cast<int64_t>(p.view_id)).bind(2, static_cast<int64_t>(since));
    if (!recursive)
        s.bind(3, top);
    else if (top != "/")
        s.bind(3, top + "/").bind(4, top + "0");

    PObject::array_type &list = out.body["event_list"].asArray();
    uint64_t next = since;
    int rc = SQLITE_ROW;
    while (list.size() < m_ctx.opt.page && (rc = s.step()) == SQLITE_ROW) {
        Entry e;
        e.sync_id = s.u64(0);
        e.max_id = s.u64(1);
        e.path = s.text(2);
        e.is_dir = s.i64(3) != 0;
        e.is_removed = s.i64(4) != 0;
        e.mtime = static_cast<uint32_t>(s.u64(6));
        e.md4 = s.text(8);
        e.size = s.u64(10);
        std::string rel = top == "/" ? e.path : e.path.substr(top.size());
        if (cond.any() && !cond.matches(e, rel))
            continue;
        PObject item;
        item["path"] = rel;
        item["is_dir"] = e.is_dir;
        item["is_removed"] = e.is_removed;
        item["sync_id"] = e.sync_id;
        item["max_id"] = e.max_id;
        if (!e.is_removed) {
            if (!e.is_dir) {
                item["file"]["hash"] = e.md4;
                item["file"]["size"] = e.size;
            }
            item["mtime"]["mtime"] = static_cast<uint64_t>(e.mtime);
        }
        list.push_back(std::move(item));
        next = e.sync_id;
    }
    if (rc != SQLITE_ROW && rc != SQLITE_DONE)
        return false;
    if (list.empty() && since > 0) {
        // A position beyond any this server issued (its journal was restored or reset):
        // the answer says where the journal really is, for the client to notice.
        SqlStmt latest(m_store.db(), "SELECT coalesce(max(sync_id), 0) FROM current");
        if (latest.step() == SQLITE_ROW && latest.u64(0) < since)
            next = latest.u64(0);
    }
    out.body["next_sync_id"] = next;
    return true;
}

} // namespace srv
