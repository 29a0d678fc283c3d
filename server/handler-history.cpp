// SPDX-License-Identifier: MPL-2.0
// The history requests: list_versions (a path's journal rows, newest first), list_removed
// (paths below a folder removed lately, with their last live version) and
// download_version (an older version, whole). Long answers come in pages of the server's
// page size; the answer says where the next page starts.
#include "server/handler.h"

#include "server/codes.h"
#include "server/history.h"

#include <sys/stat.h>

#include <mutex>

namespace srv
{

namespace
{

// How long a version download waits for a pruning pass to finish.
const std::chrono::seconds kContentWait(30);

bool HistoryOff(const ServerOptions &opt, Answer &out)
{
    if (opt.history_days != 0)
        return false;
    SetError(out, CODE_NO_HISTORY, "the server keeps no history");
    return true;
}

PObject VersionItem(const Version &v)
{
    PObject item;
    item["sync_id"] = v.sync_id;
    item["is_dir"] = v.is_dir;
    item["removed"] = v.removed;
    item["size"] = v.size;
    item["mtime"] = static_cast<uint64_t>(v.mtime);
    item["hash"] = v.md4;
    item["time"] = static_cast<uint64_t>(v.time < 0 ? 0 : v.time);
    item["computer_name"] = v.computer_name;
    item["pruned"] = v.pruned;
    return item;
}

} // namespace

void RequestHandler::doListVersions(Prepared &p, Answer &out)
{
    if (HistoryOff(m_ctx.opt, out))
        return;
    const size_t page = m_ctx.opt.page;
    std::vector<Version> rows;
    SqlReadTxn snapshot(m_store.db());
    if (m_store.versions(p.view_id, p.path, p.body["before_id"].asUInt64(), page + 1, rows) < 0) {
        out.send = false;
        return;
    }
    if (rows.empty() && !m_store.hasJournal(p.view_id, p.path, false)) {
        SetError(out, CODE_NO_SUCH_PATH, "no such path");
        return;
    }
    const bool more = rows.size() > page;
    if (more)
        rows.resize(page);
    PObject::array_type &list = out.body["versions"].asArray();
    for (const Version &v : rows)
        list.push_back(VersionItem(v));
    out.body["more"] = more;
    if (more)
        out.body["next_before_id"] = rows.back().sync_id;
}

void RequestHandler::doListRemoved(Prepared &p, Answer &out)
{
    if (HistoryOff(m_ctx.opt, out))
        return;
    // Without `since` every removal still listed in the journal counts.
    const PObject &since_item = p.body["since"];
    const uint64_t since = since_item.isInteger() ? since_item.asUInt64() : UINT64_MAX;
    const int64_t now = HistoryNow(m_store);
    const int64_t from = since >= static_cast<uint64_t>(now) ? INT64_MIN
                                                             : now - static_cast<int64_t>(since);
    const size_t page = m_ctx.opt.page;
    std::vector<RemovedEntry> rows;
    SqlReadTxn snapshot(m_store.db());
    if (p.path != "/" && !m_store.hasJournal(p.view_id, p.path, true)) {
        SetError(out, CODE_NO_SUCH_PATH, "no such path");
        return;
    }
    if (m_store.removedBelow(p.view_id, p.path, from, Str(p.body["after"]), page + 1, rows) < 0) {
        out.send = false;
        return;
    }
    const bool more = rows.size() > page;
    if (more)
        rows.resize(page);
    PObject::array_type &list = out.body["removed"].asArray();
    for (const RemovedEntry &e : rows) {
        PObject item;
        item["path"] = e.path;
        item["is_dir"] = e.is_dir;
        item["sync_id"] = e.last_sync_id;
        item["size"] = e.size;
        item["time"] = static_cast<uint64_t>(e.time < 0 ? 0 : e.time);
        // The protocol has no rename: a move is an upload and a removal, so a removed
        // file whose content lives on elsewhere in the view was most likely moved there.
        std::string moved_to = e.is_dir ? std::string() : m_store.liveWithContent(p.view_id,
                                                                                e.content_id);
        if (!moved_to.empty())
            item["moved_to"] = moved_to;
        list.push_back(std::move(item));
    }
    out.body["more"] = more;
    if (more)
        out.body["next_after"] = rows.back().path;
}

void RequestHandler::doDownloadVersion(Prepared &p, Answer &out)
{
    if (HistoryOff(m_ctx.opt, out))
        return;
    const PObject &id = p.body["version_sync_id"];
    Entry e;
    uint64_t view_id = 0;
    if (!id.isInteger() || !m_store.journalRow(id.asUInt64(), view_id, e) ||
        view_id != p.view_id || e.is_dir || e.is_removed || e.sha256.empty()) {
        SetError(out, CODE_NO_SUCH_VERSION, "no such version");
        return;
    }
    // The bytes are taken (linked or copied into the spool) while no pruning runs, so
    // that a pass starting afterwards cannot take them from the answer.
    std::shared_lock<std::shared_timed_mutex> hold(m_ctx.content_lock, std::defer_lock);
    if (!hold.try_lock_for(kContentWait)) {
        out.send = false;
        return;
    }
    if (m_store.contentPruned(e.content_id)) {
        SetError(out, CODE_PRUNED, "version pruned");
        return;
    }
    std::string file;
    std::shared_ptr<const std::string> memory;
    if (!versionBytes(e, out, file, memory)) {
        out.send = false;
        return;
    }
    FileAnswer(out, e.sync_id, e.sync_id, false, false, e.md4, e.size, e.mtime, file, e.size, 0,
               memory);
    out.body["path"] = e.path;
}

bool RequestHandler::versionBytes(const Entry &e, Answer &out, std::string &file,
                                  std::shared_ptr<const std::string> &memory)
{
    auto small = std::make_shared<std::string>();
    if (m_store.smallBlob(e.sha256, *small)) {
        memory = std::move(small);
        return true;
    }
    struct stat st;
    std::string basis;
    if (stat(m_ctx.content.blobPath(e.sha256).c_str(), &st) == 0) {
        file = m_ctx.content.linkIntoSpool(m_ctx.content.blobPath(e.sha256));
    } else if (m_store.deltaBlob(e.sha256, basis)) {
        file = m_ctx.content.newSpoolFile();
        if (!file.empty() && m_ctx.content.rebuild(e.sha256, basis, file) < 0)
            file.clear(); // rebuild removed it
    }
    if (file.empty())
        return false;
    out.remove_after.push_back(file);
    return true;
}

} // namespace srv
