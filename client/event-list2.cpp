// SPDX-License-Identifier: MPL-2.0
// Push, pruning, completion, redo and the counters of the per-session event tree.
#include "client/event-list2.h"

#include "fstat-db.h"
#include "log-escape.h"
#include "log.h"

#include <cinttypes>

using event_tree::DirNode;
using event_tree::TreeNode;

namespace
{

const ustring COMPONENT("event_list_debug");
// Byte limits for a whole path and for each component. splitPath refuses longer ones, which also
// keeps a name within the node's 16-bit name_len.
const size_t MAX_PATH_BYTES = 4095;
const size_t MAX_NAME_BYTES = 1023;

bool sameOrigin(const TreeNode *node, bool server)
{
    return node->isServer() == server;
}

} // namespace

const char *EventList2::StatusName(int status)
{
    static const char *const names[] = {"WAITING", "PROCESSING", "DONE", "RETRY", "PARKED"};
    // Any value outside 0 to 4, such as 7, gives UNKNOWN.
    return status >= 0 && status < 5 ? names[status] : "UNKNOWN";
}

// The root starts DONE and without an event, as every TreeNode does; only pushRoot gives it one.
EventList2::EventList2()
    : root(new DirNode("/", nullptr)), server_event_count(0), local_event_count(0)
{
}

EventList2::~EventList2() = default;

// Splits an event path at its last '/'. Trailing '/', empty names and paths or names
// beyond the size limits are refused rather than cut short, which could make two paths
// share one node.
bool EventList2::splitPath(const ustring &path, SplitPath &out)
{
    // The views made here point into the text of path, which must outlive out.
    std::string_view text(path.c_str_utf8(), path.size());
    if (text.empty() || text.back() == '/' || text.size() > MAX_PATH_BYTES) {
        Logger::LogMsg(Logger::L_WARNING, COMPONENT,
                       "[WARNING] event-list2.cpp(%d): Refused event path [%s].\n", __LINE__,
                       EscapedPath(path).c_str());
        return false;
    }
    // Example: "a/b//c/d.txt" gives the name "d.txt" and the parents a, b and c, with the empty
    // piece between the slashes skipped. "x" has no slash and gives the name alone.
    size_t slash = text.rfind('/');
    out.name = slash == std::string_view::npos ? text : text.substr(slash + 1);
    std::string_view parent =
        slash == std::string_view::npos ? std::string_view() : text.substr(0, slash);
    out.parents.clear();
    size_t pos = 0;
    while (pos < parent.size()) {
        size_t end = parent.find('/', pos);
        if (end == std::string_view::npos)
            end = parent.size();
        if (end > pos)
            out.parents.push_back(parent.substr(pos, end - pos));
        pos = end + 1;
    }
    bool names_fit = out.name.size() <= MAX_NAME_BYTES;
    for (std::string_view component : out.parents)
        names_fit = names_fit && component.size() <= MAX_NAME_BYTES;
    if (!names_fit) {
        Logger::LogMsg(Logger::L_WARNING, COMPONENT,
                       "[WARNING] event-list2.cpp(%d): Refused event path [%s].\n", __LINE__,
                       EscapedPath(path).c_str());
    }
    return names_fit;
}

// Walks the parent components from the root. With `create`, missing directories are
// appended as DONE nodes; otherwise a missing one ends the walk with nullptr. `chain`
// collects the directories passed, top first.
DirNode *EventList2::walk(const SplitPath &split, bool create, std::vector<DirNode *> *chain)
{
    DirNode *dir = root.get();
    // Each walk starts at the root. Directories created here hold no event and no count, so prune
    // or freeEmptyAncestors can remove them later.
    for (std::string_view component : split.parents) {
        DirNode *child = dir->findDir(component);
        if (!child) {
            if (!create)
                return nullptr;
            child = new DirNode(component, dir);
            child->status = DONE;
            dir->adopt(child);
        }
        if (chain)
            chain->push_back(child);
        dir = child;
    }
    return dir;
}

int EventList2::Push(const Event &e)
{
    // Logs before the other overload takes the lock. The merged-over event returned in old is
    // dropped.
    if (Logger::IsEnabled(Logger::L_INFO, COMPONENT)) {
        Logger::LogMsg(Logger::L_INFO, COMPONENT,
                       "[INFO] event-list2.cpp(%d): [Push Event] = [%s]\n", __LINE__,
                       e.toString().c_str_utf8());
    }
    Event old;
    return Push(e, old);
}

int EventList2::Push(const Event &e, Event &old)
{
    std::lock_guard<std::mutex> lock(mutex);
    // old is cleared first, so a refused event leaves the caller an empty one.
    old.clear();
    // An empty (or unknown) type is no event: queueing it would count a node that holds
    // nothing.
    if (e.m_type <= Event::EV_EMPTY || e.m_type > Event::EV_RENAME) {
        Logger::LogMsg(Logger::L_WARNING, COMPONENT,
                       "[WARNING] event-list2.cpp(%d): Refused event without a type [%s].\n",
                       __LINE__, EscapedPath(e.m_path).c_str());
        return -1;
    }
    // The root takes its own route, since splitPath refuses "/" for its trailing slash.
    if (e.m_path == "/")
        return pushRoot(e, old);
    SplitPath split;
    if (!splitPath(e.m_path, split))
        return -1;
    return pushNode(walk(split, true, nullptr), split.name, e, old);
}

int EventList2::pushRoot(const Event &e, Event &old)
{
    DirNode *node = root.get();
    if (!node->hasEvent()) {
        node->assign(e);
        node->status = WAITING;
        countEvent(e.isServerEvent(), +1);
        return 0;
    }
    node->toEvent(old);
    Event result = Merge(old, e);
    // The old event leaves every counter it sat in before the merged one is counted. That covers
    // refs if a worker held it, and the parked totals if it was parked. It passes nullptr there
    // because refParkedCount only counts events strictly inside a directory. The totals then move
    // by one between origins, or not at all.
    if (node->status == PROCESSING)
        countRefs(node, old.isServerEvent(), -1);
    if (node->status == PARKED)
        countParked(nullptr, old.isServerEvent(), -1);
    countEvent(old.isServerEvent(), -1);
    countEvent(result.isServerEvent(), +1);
    node->assign(result);
    // A held root becomes RETRY, so Pop no longer hands it out and only a pop by path does. A
    // parked or waiting root becomes WAITING, so a merge ends the back-off.
    bool held = node->status == PROCESSING || node->status == RETRY;
    node->status = held ? RETRY : WAITING;
    return 0;
}

int EventList2::pushNode(DirNode *parent, std::string_view name, const Event &e, Event &old)
{
    bool is_dir = e.isDir();
    TreeNode *node = is_dir ? parent->findDir(name) : parent->findFile(name);
    if (!node) {
        // A new node goes to the end of its list and waits there.
        node = is_dir ? new DirNode(name, parent) : new TreeNode(name, false);
        node->assign(e);
        node->status = WAITING;
        parent->adopt(node);
        countEvent(e.isServerEvent(), +1);
        return 0;
    }

    node->toEvent(old);
    bool held = node->status == PROCESSING || node->status == RETRY;
    // A DONE node holds no counted event, so its attribute is simply replaced.
    if (node->status == DONE) {
        node->assign(e);
    } else {
        // A PROCESSING node's refs are dropped here. The node then turns RETRY, so the worker's
        // later DoneEvent fails its PROCESSING check.
        if (node->status == PROCESSING)
            countRefs(parent, old.isServerEvent(), -1);
        if (node->status == PARKED)
            countParked(parent, old.isServerEvent(), -1);
        countEvent(old.isServerEvent(), -1);
        node->assign(Merge(old, e));
    }
    node->status = held ? RETRY : WAITING;
    // Counted once for the origin the node has now, which after a merge may differ from the old
    // event's origin.
    countEvent(node->isServer(), +1);

    // A directory removal prunes what it makes obsolete below it, using the merged node's origin
    // and sync id as the base. It then drops the queued syncing rows in one batch.
    if (is_dir && node->type == Event::EV_REMOVE) {
        prune(static_cast<DirNode *>(node), node->isServer(), node->syncID);
        removeStaleRows();
    }
    return 0;
}

// Drops the events below a removed directory that the removal makes obsolete: events of
// the removal's origin that no worker holds and, for a server removal, that are older
// than it. Returns how many nodes were kept.
int EventList2::prune(DirNode *dir, bool server, uint64_t base)
{
    int kept = 0;
    for (DirNode *child = DirNode::firstDir(dir); child;) {
        // The next sibling is read first because pruneDir may free child.
        DirNode *following = DirNode::nextDir(child);
        pruneDir(dir, child, server, base, kept);
        child = following;
    }
    for (TreeNode *file = dir->files.head; file;) {
        TreeNode *following = file->next;
        // A file stays when a worker holds it or it waits to be retried, when it comes from the
        // other origin, or when it is a server event not older than the base. Example, a server
        // removal at sync id 100: a waiting server file at 120 stays, and one at 90 goes.
        bool stays = file->status == PROCESSING || file->status == RETRY ||
                     !sameOrigin(file, server) || (file->isServer() && file->syncID >= base);
        if (stays) {
            ++kept;
            Logger::LogMsg(Logger::L_DEBUG, COMPONENT,
                           "[DEBUG] event-list2.cpp(%d): [Cannot Remove File Node] = [%s]\n",
                           __LINE__, file->label());
        } else {
            Logger::LogMsg(Logger::L_DEBUG, COMPONENT,
                           "[DEBUG] event-list2.cpp(%d): [Remove File Node] = [%s]\n", __LINE__,
                           file->label());
            // Only waiting and parked events were counted, so only they are uncounted.
            if (file->status == WAITING || file->status == PARKED)
                countEvent(server, -1);
            if (file->status == PARKED)
                countParked(dir, server, -1);
            // The row is queued before release frees the node and its path.
            removeFStat(file);
            dir->release(file);
        }
        file = following;
    }
    return kept;
}

// Prunes one child directory; returns true when it was removed.
bool EventList2::pruneDir(DirNode *dir, DirNode *child, bool server, uint64_t base, int &kept)
{
    // Children are pruned first, so inside tells whether anything below this directory survived.
    int inside = prune(child, server, base);
    bool same_origin = sameOrigin(child, server);
    bool pending = child->status == WAITING || child->status == PARKED;
    // For a local removal, any waiting or parked local directory is obsolete. For a server
    // removal, only one with a smaller sync id is, as with files.
    bool obsolete = pending && same_origin && (!server || child->syncID < base);
    // The parked count goes as soon as the event is found obsolete, whether the node is then freed
    // or cleared.
    if (obsolete && child->status == PARKED)
        countParked(dir, server, -1);
    // The node is freed only when nothing below it survived and it holds either no event or an
    // obsolete one. In that branch, pending always means obsolete.
    if (inside == 0 && (child->status == DONE || obsolete)) {
        Logger::LogMsg(Logger::L_DEBUG, COMPONENT,
                       "[DEBUG] event-list2.cpp(%d): [Remove Dir Node] = [%s]\n", __LINE__,
                       child->label());
        if (pending)
            countEvent(server, -1);
        removeFStat(child);
        dir->release(child);
        return true;
    }
    Logger::LogMsg(Logger::L_DEBUG, COMPONENT,
                   "[DEBUG] event-list2.cpp(%d): [Cannot Remove Dir Node] = [%s],refTemp = "
                   "[%d],status = [%d], event_mode_equal[%d]\n",
                   __LINE__, child->label(), inside, static_cast<int>(child->status),
                   same_origin ? 1 : 0);
    // Descendants survive, so the node stays as an eventless DONE directory that keeps them
    // attached.
    if (obsolete) {
        countEvent(server, -1);
        child->status = DONE;
        removeFStat(child);
        child->clearAttr();
    }
    // The directory counts as kept too: two surviving files inside add 3, which keeps every
    // ancestor from being freed.
    kept += inside + 1;
    return false;
}

// Queues the syncing row of a pruned event for removal. A node without an event of its own
// has no row; its empty path would name the session folder, whose row is not ours to drop.
void EventList2::removeFStat(const TreeNode *node)
{
    if (!node->hasEvent())
        return;
    stale_rows.push_back(watch_path + node->path());
}

// One transaction for every row a removal made obsolete, instead of a connection and a
// commit each: a removal of a directory with thousands of queued files below it holds
// the event manager's lock meanwhile.
void EventList2::removeStaleRows()
{
    // One call covers the whole batch and reports one result, so on failure every queued path is
    // logged.
    if (!stale_rows.empty() && FileStatusDB::rmFileStatByPaths(stale_rows) != 0) {
        for (const ustring &full : stale_rows) {
            Logger::LogMsg(Logger::L_ERR, COMPONENT,
                           "[ERROR] event-list2.cpp(%d): Failed to rm synced event from FStatDB "
                           "[%s].\n",
                           __LINE__, full.c_str_utf8());
        }
    }
    // A large removal's list is not kept at its size between removals.
    std::vector<ustring>().swap(stale_rows);
}

// Adds `delta` to the reference count of the origin in `from` and every ancestor.
void EventList2::countRefs(DirNode *from, bool server, int delta)
{
    // Runs up to and including the root. handOut passes the parent, so handing out a/b/c.txt adds
    // one to b, a and the root. Done, redo, park or merge must subtract along the same chain.
    for (DirNode *dir = from; dir; dir = dir->parent) {
        if (server)
            dir->refServerCount += delta;
        else
            dir->refLocalCount += delta;
    }
}

void EventList2::countParked(DirNode *from, bool server, int delta)
{
    // Directory counters rely on the tree mutex that callers hold. The totals take mutex_count
    // after it, the same order Clear uses. With nullptr, only the totals change.
    for (DirNode *dir = from; dir; dir = dir->parent)
        dir->refParkedCount += delta;
    std::lock_guard<std::mutex> lock(mutex_count);
    if (server)
        parked_server_count += delta;
    else
        parked_local_count += delta;
}

void EventList2::countEvent(bool server, int delta)
{
    // A mutex of its own lets the getters read the totals without the tree lock, and lets popRetry
    // call them while holding it.
    std::lock_guard<std::mutex> lock(mutex_count);
    if (server)
        server_event_count += delta;
    else
        local_event_count += delta;
}

// Frees `dir` and its ancestors below the root while they are DONE and empty.
void EventList2::freeEmptyAncestors(DirNode *dir)
{
    // Stops at the root, at a directory with an event of its own, or at one with children.
    // Example: when a/b/c.txt was the last node below the DONE directories a and b, both are
    // freed.
    while (dir != root.get() && dir->status == DONE && !dir->hasChildren()) {
        DirNode *parent = dir->parent;
        parent->release(dir);
        dir = parent;
    }
}

int EventList2::DoneEvent(const Event &e)
{
    std::lock_guard<std::mutex> lock(mutex);
    int ret;
    SplitPath split;
    if (e.m_path == "/")
        ret = doneRoot(e);
    else if (!splitPath(e.m_path, split))
        ret = -1;
    else
        ret = e.isDir() ? doneDir(e, split) : doneFile(e, split);
    // Every failure returns -1 and is logged like a success.
    logDone(ret, e);
    return ret;
}

void EventList2::logDone(int ret, const Event &e)
{
    if (!Logger::IsEnabled(Logger::L_DEBUG, COMPONENT))
        return;
    Logger::LogMsg(Logger::L_DEBUG, COMPONENT,
                   "[DEBUG] event-list2.cpp(%d): DoneEvent ret = [%d], %s.\n", __LINE__, ret,
                   e.toString().c_str_utf8());
    Logger::LogMsg(Logger::L_DEBUG, COMPONENT,
                   "[DEBUG] event-list2.cpp(%d): DoneEvent local event = [%d], server event = "
                   "[%d]\n",
                   __LINE__, GetLocalEventCount(), GetServerEventCount());
}

int EventList2::doneRoot(const Event &e)
{
    DirNode *node = root.get();
    // A done event of the other origin is refused and leaves the root as it is. So is one for a
    // root that became RETRY when a newer event merged in.
    if (!sameOrigin(node, e.isServerEvent())) {
        Logger::LogMsg(Logger::L_WARNING, COMPONENT,
                       "[WARNING] event-list2.cpp(%d): Failed to UpdateRoot(attr mode is "
                       "different) [%s].\n",
                       __LINE__, e.m_path.c_str_utf8());
        return -1;
    }
    if (node->status != PROCESSING) {
        Logger::LogMsg(Logger::L_WARNING, COMPONENT,
                       "[WARNING] event-list2.cpp(%d): Failed to UpdateRoot (NOT PROCESSING) "
                       "[%s] in status[%d].\n",
                       __LINE__, e.m_path.c_str_utf8(), static_cast<int>(node->status));
        return -1;
    }
    node->status = DONE;
    // The root's refs were counted starting at the root itself, so they are undone from there.
    countRefs(node, node->isServer(), -1);
    node->clearAttr();
    countEvent(e.isServerEvent(), -1);
    return 0;
}

int EventList2::doneDir(const Event &e, const SplitPath &split)
{
    const char *path = e.m_path.c_str_utf8();
    DirNode *parent = walk(split, false, nullptr);
    if (!parent) {
        Logger::LogMsg(Logger::L_DEBUG, COMPONENT,
                       "[DEBUG] event-list2.cpp(%d): Failed to UpdateDirDoneEvent(parent not "
                       "found) [%s].\n",
                       __LINE__, path);
        return -1;
    }
    DirNode *node = parent->findDir(split.name);
    if (!node) {
        Logger::LogMsg(Logger::L_DEBUG, COMPONENT,
                       "[DEBUG] event-list2.cpp(%d): Failed to UpdateDirDoneEvent(DirNode not "
                       "found) [%s].\n",
                       __LINE__, path);
        return -1;
    }
    if (!sameOrigin(node, e.isServerEvent())) {
        Logger::LogMsg(Logger::L_DEBUG, COMPONENT,
                       "[DEBUG] event-list2.cpp(%d): Failed to UpdateDirDoneEvent(attr mode is "
                       "diff) [%s].\n",
                       __LINE__, path);
        return -1;
    }
    if (node->status != PROCESSING) {
        Logger::LogMsg(Logger::L_DEBUG, COMPONENT,
                       "[DEBUG] event-list2.cpp(%d): Failed to UpdateDirDoneEvent(NOT "
                       "PROCESSING) [%s] in status[%d].\n",
                       __LINE__, path, static_cast<int>(node->status));
        return -1;
    }
    // Undone from the parent, the same chain handOut counted.
    countRefs(parent, node->isServer(), -1);
    // A directory with children stays as an eventless DONE node, so the children keep their
    // parent. An empty one is freed along with its empty DONE ancestors.
    if (node->hasChildren()) {
        node->status = DONE;
        node->clearAttr();
    } else {
        parent->release(node);
        freeEmptyAncestors(parent);
    }
    countEvent(e.isServerEvent(), -1);
    return 0;
}

int EventList2::doneFile(const Event &e, const SplitPath &split)
{
    const char *path = e.m_path.c_str_utf8();
    DirNode *parent = walk(split, false, nullptr);
    if (!parent) {
        Logger::LogMsg(Logger::L_ERR, COMPONENT,
                       "[ERROR] event-list2.cpp(%d): Failed to UpdateFileDoneEvent(parent not "
                       "found) [%s]\n",
                       __LINE__, path);
        return -1;
    }
    TreeNode *node = parent->findFile(split.name);
    if (!node) {
        Logger::LogMsg(Logger::L_DEBUG, COMPONENT,
                       "[DEBUG] event-list2.cpp(%d): Failed to UpdateFileDoneEvent(FileNode not "
                       "found) [%s].\n",
                       __LINE__, path);
        return -1;
    }
    if (!sameOrigin(node, e.isServerEvent())) {
        Logger::LogMsg(Logger::L_DEBUG, COMPONENT,
                       "[DEBUG] event-list2.cpp(%d): Failed to UpdateFileDoneEvent(attr mode is "
                       "diff) [%s].\n",
                       __LINE__, path);
        return -1;
    }
    if (node->status != PROCESSING) {
        Logger::LogMsg(Logger::L_DEBUG, COMPONENT,
                       "[DEBUG] event-list2.cpp(%d): Failed to UpdateFileDoneEvent(NOT "
                       "PROCESSING) [%s] in status[%d].\n",
                       __LINE__, path, static_cast<int>(node->status));
        return -1;
    }
    countRefs(parent, node->isServer(), -1);
    countEvent(node->isServer(), -1);
    // A done file is always freed, and its directories go too once they are DONE and empty.
    parent->release(node);
    freeEmptyAncestors(parent);
    return 0;
}

// Gives a handed-out event back. The node and every directory above it move to the end
// of their lists, so the retried event comes after the others still waiting.
int EventList2::Redo(const Event &e)
{
    std::lock_guard<std::mutex> lock(mutex);
    if (e.m_path == "/") {
        // A RETRY root goes back to WAITING like any other node; refusing it would leave
        // the whole session blocked behind an event nobody takes.
        DirNode *node = root.get();
        if (node->status != PROCESSING && node->status != RETRY)
            return -1;
        // Only a PROCESSING node still holds refs; a RETRY one lost them when the newer event
        // merged in.
        if (node->status == PROCESSING)
            countRefs(node, node->isServer(), -1);
        node->status = WAITING;
        return 0;
    }
    SplitPath split;
    if (!splitPath(e.m_path, split))
        return -1;
    std::vector<DirNode *> chain;
    DirNode *parent = walk(split, false, &chain);
    if (!parent)
        return -1;
    TreeNode *node = e.isDir() ? parent->findDir(split.name) : parent->findFile(split.name);
    // A DONE node holds no event: making it WAITING would hand out an empty event.
    if (!node || node->status == DONE)
        return -1;
    // chain is top first, so each directory on the path, and then the node, moves behind its
    // siblings. Pop descends only into the first DONE directory, so it reaches the others first.
    for (DirNode *dir : chain)
        dir->parent->moveToEnd(dir);
    if (node->status == PROCESSING)
        countRefs(parent, node->isServer(), -1);
    // A parked node can be redone too, and its parked counts are dropped with the status.
    if (node->status == PARKED)
        countParked(parent, node->isServer(), -1);
    parent->moveToEnd(node);
    node->status = WAITING;
    return 0;
}

TreeNode *EventList2::findNode(const ustring &path, bool is_dir, std::vector<DirNode *> *chain,
                               DirNode **parent)
{
    // The root has no parent: parent becomes nullptr and chain stays untouched, which callers take
    // to mean the root.
    if (path == "/") {
        *parent = nullptr;
        return root.get();
    }
    SplitPath split;
    if (!splitPath(path, split))
        return nullptr;
    *parent = walk(split, false, chain);
    if (!*parent)
        return nullptr;
    return is_dir ? (*parent)->findDir(split.name) : (*parent)->findFile(split.name);
}

// Like a redo, the node and the directories above it move to the end of their lists, so
// that what waits beside them goes first.
int EventList2::Park(const Event &e)
{
    std::lock_guard<std::mutex> lock(mutex);
    std::vector<DirNode *> chain;
    DirNode *parent = nullptr;
    TreeNode *node = findNode(e.m_path, e.isDir(), &chain, &parent);
    // Only an event a worker holds, or one pending retry, can be parked.
    if (!node || (node->status != PROCESSING && node->status != RETRY))
        return -1;
    if (parent) {
        for (DirNode *dir : chain)
            dir->parent->moveToEnd(dir);
        parent->moveToEnd(node);
    }
    if (node->status == RETRY) {
        // A newer event for the path came meanwhile: it is no repetition of the failure.
        node->status = WAITING;
        // Returns 1 with the node WAITING; its refs already went at the merge.
        return 1;
    }
    DirNode *ref_chain = parent ? parent : root.get();
    // Refs leave the chain handOut counted: the parent, or the root itself for the root's own
    // event.
    countRefs(ref_chain, node->isServer(), -1);
    node->status = PARKED;
    // Parking leaves the event totals as they are, so IsEmpty stays false while any event is
    // parked.
    countParked(parent, node->isServer(), +1);
    return 0;
}

int EventList2::Unpark(const ustring &path, bool is_dir)
{
    std::lock_guard<std::mutex> lock(mutex);
    DirNode *parent = nullptr;
    TreeNode *node = findNode(path, is_dir, nullptr, &parent);
    if (!node || node->status != PARKED)
        return -1;
    // Unparking keeps the list place Park gave the node, behind its siblings.
    countParked(parent, node->isServer(), -1);
    node->status = WAITING;
    return 0;
}

void EventList2::Clear()
{
    std::lock_guard<std::mutex> lock(mutex);
    Logger::LogMsg(Logger::L_INFO, COMPONENT,
                   "[INFO] event-list2.cpp(%d): ========Clear=========\n", __LINE__);
    // Resetting the root frees the whole tree through the DirNode destructors. The counters are
    // zeroed while the tree lock is still held.
    root.reset(new DirNode("/", nullptr));
    std::lock_guard<std::mutex> count_lock(mutex_count);
    server_event_count = 0;
    local_event_count = 0;
    parked_server_count = 0;
    parked_local_count = 0;
}

bool EventList2::IsEmpty()
{
    std::lock_guard<std::mutex> lock(mutex_count);
    return server_event_count == 0 && local_event_count == 0;
}

int EventList2::GetServerEventCount()
{
    std::lock_guard<std::mutex> lock(mutex_count);
    return server_event_count;
}

int EventList2::GetLocalEventCount()
{
    std::lock_guard<std::mutex> lock(mutex_count);
    return local_event_count;
}

int EventList2::GetParkedServerEventCount()
{
    std::lock_guard<std::mutex> lock(mutex_count);
    return parked_server_count;
}

int EventList2::GetParkedLocalEventCount()
{
    std::lock_guard<std::mutex> lock(mutex_count);
    return parked_local_count;
}

void EventList2::SetWatchPath(const ustring &path)
{
    std::lock_guard<std::mutex> lock(mutex);
    // Set under the tree lock, since removeFStat reads it while a push prunes.
    watch_path = path;
}
