// SPDX-License-Identifier: MPL-2.0
// Tree changes of a view.
#include "server/tree.h"

#include "server/codes.h"

#include <ctime>
#include <map>

namespace srv
{

namespace
{

// Live paths below a removed directory in post-order: the contents of a directory in byte
// order of their paths, each directory after its contents. below is in byte order.
void PostOrder(const std::string &dir, const std::map<std::string, std::vector<const Entry *>> &kids,
               std::vector<const Entry *> &out)
{
    // A path with no live children, such as an empty directory or a file, is never a key in kids,
    // so the recursion ends there and adds nothing.
    auto it = kids.find(dir);
    if (it == kids.end())
        return;
    // Each child directory is walked before it is appended. For example, /a holding directory /a/b
    // with file /a/b/c gives /a/b/c and then /a/b. The pointers in out point into the caller's
    // storage.
    for (const Entry *e : it->second) {
        if (e->is_dir)
            PostOrder(e->path, kids, out);
        out.push_back(e);
    }
}

} // namespace

uint32_t NowMtime()
{
    // time_t is narrowed to 32 bits by a plain cast, so values past 2^32 wrap around.
    return static_cast<uint32_t>(time(nullptr));
}

int Tree::ensureParents(uint64_t view_id, const std::string &path, const std::string &origin)
{
    // Going outermost first means each directory written already has a live parent. This keeps the
    // tree's invariant after every single row.
    for (const std::string &a : Ancestors(path)) {
        Entry cur;
        bool have = m_store.current(view_id, a, cur);
        // An ancestor that is already a live directory is left untouched: its mtime and origin do
        // not change.
        if (have && cur.liveDir())
            continue;
        // This stops at the first live file. Directories already written for outer ancestors in
        // this call stay written.
        if (have && cur.liveFile())
            return CODE_BELOW_FILE;
        // A missing ancestor, or one whose last row is a tombstone, gets a fresh directory row. It
        // is stamped with the current time, not the request's mtime.
        Entry dir;
        dir.path = a;
        dir.is_dir = true;
        dir.mtime = NowMtime();
        dir.origin = origin;
        dir.computer_name = m_computer_name;
        // A writeRow result of 0 is taken as failure. remove() uses any nonzero result as the
        // row's sync id.
        if (m_store.writeRow(view_id, dir) == 0)
            return INTERNAL_FAILURE;
    }
    return 0;
}

int Tree::makeDir(uint64_t view_id, const std::string &path, uint32_t mtime,
                  const std::string &origin, Entry &out)
{
    Entry cur;
    // An existing live directory makes the call succeed without writing anything, and out keeps
    // its old mtime and origin. A tombstoned path counts as absent and is created again.
    if (m_store.current(view_id, path, cur) && cur.live()) {
        if (!cur.is_dir)
            return CODE_TYPE_CONFLICT;
        out = cur;
        return 0;
    }
    // Parents are made before the directory itself, so the new row never has a missing parent.
    int rc = ensureParents(view_id, path, origin);
    if (rc != 0)
        return rc;
    Entry dir;
    dir.path = path;
    dir.is_dir = true;
    dir.mtime = mtime;
    dir.origin = origin;
    dir.computer_name = m_computer_name;
    // out is read back from the store after the write, not copied from dir.
    if (m_store.writeRow(view_id, dir) == 0 || !m_store.current(view_id, path, out))
        return INTERNAL_FAILURE;
    return 0;
}

int Tree::putFile(uint64_t view_id, const std::string &path, uint64_t content_id, uint32_t mtime,
                  const std::string &origin, Entry &out)
{
    Entry cur;
    // Only a live directory blocks the write. A live file gets a new version row, and a missing or
    // removed path gets a first row.
    if (m_store.current(view_id, path, cur) && cur.liveDir())
        return CODE_TYPE_CONFLICT;
    int rc = ensureParents(view_id, path, origin);
    if (rc != 0)
        return rc;
    Entry file;
    file.path = path;
    file.content_id = content_id;
    file.mtime = mtime;
    file.origin = origin;
    file.computer_name = m_computer_name;
    if (m_store.writeRow(view_id, file) == 0 || !m_store.current(view_id, path, out))
        return INTERNAL_FAILURE;
    return 0;
}

int Tree::remove(uint64_t view_id, const std::string &path, const std::string &origin,
                 uint64_t &sync_id)
{
    // A path whose latest row is a tombstone is reported missing, so no second tombstone is
    // written.
    Entry cur;
    if (!m_store.current(view_id, path, cur) || !cur.live())
        return CODE_REMOVE_MISSING;
    std::vector<const Entry *> order;
    std::vector<Entry> below;
    std::map<std::string, std::vector<const Entry *>> kids;
    if (cur.is_dir) {
        if (m_store.liveBelow(view_id, path, below) < 0)
            return INTERNAL_FAILURE;
        // Grouping the live rows by parent lets PostOrder walk the tree from path down. The
        // pointers refer to elements of below, which is not changed afterwards.
        for (const Entry &e : below)
            kids[ParentPath(e.path)].push_back(&e);
        PostOrder(path, kids, order);
    }
    // The path itself goes last, so every descendant is removed before its directory.
    order.push_back(&cur);
    for (const Entry *e : order) {
        Entry tomb;
        tomb.path = e->path;
        tomb.is_dir = e->is_dir;
        tomb.is_removed = true;
        tomb.content_id = e->content_id;
        // A tombstone keeps the removed row's type, content_id and mtime, but takes the remover's
        // origin and computer name.
        tomb.mtime = e->mtime;
        tomb.origin = origin;
        tomb.computer_name = m_computer_name;
        // Each write overwrites sync_id, so on success it holds the id of the last tombstone,
        // which is path's own. A failure partway leaves the earlier tombstones written.
        sync_id = m_store.writeRow(view_id, tomb);
        if (sync_id == 0)
            return INTERNAL_FAILURE;
    }
    return 0;
}

} // namespace srv
