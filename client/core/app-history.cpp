// SPDX-License-Identifier: MPL-2.0
// Control actions that read the server's history of a session: "list_versions" (the
// versions of one path, newest first) and "list_removed" (what was removed below a folder in
// a recent span). They run on the message thread, which serves every control message, so
// each asks on a channel borrowed from the session's connection within short deadlines: a
// connection whose channels are all busy, or a server that does not answer, gives an error
// instead of stalling "status", "pause" or "stop".
#include "client/core/app.h"

#include "client/core/history-answer.h"
#include "client/core/puller-channel.h"
#include "client/core/registry.h"
#include "client/core/server-abilities.h"
#include "client/core/transfer-util.h"
#include "local-path-guard.h"
#include "log.h"
#include "proto-common.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <string>

namespace
{

const char kComponent[] = "client_debug";

// How long the message thread waits for a free channel of the connection.
const std::chrono::milliseconds kBorrowWait(3000);
// Longest time one exchange (a login or one page) may take.
const unsigned int kAnswerDeadline = 15;
// Longest time all pages of one answer may take together.
const std::chrono::seconds kListDeadline(30);

const char kNoHistory[] = "the server keeps no history";

bool findSession(const PObject &msg, PObject &response, Registry::Entry &entry)
{
    uint64_t sess_id = msg.hasMember("session_id") ? msg["session_id"].asUInt64() : 0;
    if (sess_id != 0 && Registry::getInstance().Find(sess_id, entry)) {
        return true;
    }
    response["error"] = "Invalid session.";
    return false;
}

// The request's path inside the session: "/" or an absolute path without empty, "." or
// ".." components, outside the working directory. false (the error set) otherwise.
bool sessionPath(const PObject &msg, const Registry::Entry &entry, PObject &response,
                 ustring &path)
{
    path = msg.hasMember("path") ? msg["path"].asString() : ustring();
    int check = path.empty() ? LPC_MALFORMED
                             : CheckLocalPath(entry.local_path, path, LPC_ALLOW_ROOT);
    if (check == LPC_MALFORMED || check == LPC_WORKING_DIR) {
        response["error"] = ustring("Invalid path: ") + path + ".";
        return false;
    }
    return true;
}

// A view path of the session back to a path inside the session folder ("" when it lies
// outside the session's remote folder).
ustring sessionPathOf(const Registry::Entry &entry, const ustring &view_path)
{
    const std::string remote = entry.remote_path.c_str_utf8();
    const std::string path = view_path.c_str_utf8();
    if (remote.empty() || remote == "/") {
        return view_path;
    }
    if (path == remote) {
        return "/";
    }
    if (path.size() > remote.size() && path.compare(0, remote.size(), remote) == 0 &&
        path[remote.size()] == '/') {
        return ustring(path.substr(remote.size()).c_str());
    }
    return ustring();
}

// One history request after another on one borrowed channel, within the deadlines above.
// The channel goes back to the pool when this ends.
class HistoryAsker
{
public:
    explicit HistoryAsker(const Registry::Entry &entry) : m_entry(entry), m_puller(false, &m_abort)
    {
        m_puller.SetAnswerDeadline(kAnswerDeadline);
    }
    ~HistoryAsker()
    {
        if (m_stat.channel != nullptr) {
            m_stat.getChannel().SetFlag(nullptr);
            m_connection.push(m_stat);
        }
    }
    HistoryAsker(const HistoryAsker &) = delete;
    HistoryAsker &operator=(const HistoryAsker &) = delete;

    // Borrows and, when needed, logs in. "" or the reason it could not.
    std::string Open()
    {
        if (ConnectionManager::getInstance().get(m_entry.conn_id, m_connection) != 0) {
            return "The session's connection is gone.";
        }
        m_stat = m_connection.popFor(kBorrowWait);
        if (m_stat.channel == nullptr) {
            return "The connection is busy; try again.";
        }
        m_puller.SetTarget(m_connection, m_entry.view_id);
        // A "no history" learnt at an earlier login may be stale (the server was restarted
        // with history since): only a login of this asker's own says it for sure.
        return m_stat.isExpired() || !historyKept().empty() ? login() : std::string();
    }

    // One exchange; "" or the reason it failed. A channel taken from the pool logged in may
    // have lost its server meanwhile (a restart): it is logged in again and asked once more.
    std::string Ask(uint8_t command, PObject &request, PObject &answer)
    {
        request["session"] = m_connection.getConnectionInfo().session;
        request["view_id"] = m_entry.view_id;
        int ret = m_puller.RunProtocol(m_stat.getChannel(), command, request, answer);
        if (ret != 0 && !m_fresh) {
            std::string error = login();
            if (!error.empty()) {
                return error;
            }
            answer = PObject();
            ret = m_puller.RunProtocol(m_stat.getChannel(), command, request, answer);
        }
        if (ret != 0) {
            m_stat.setExpired();
            return "The server did not answer.";
        }
        m_stat.setAliveInterval(answer["alive"].asUInt32());
        return std::string();
    }

    bool PastDeadline() const { return std::chrono::steady_clock::now() > m_deadline; }

private:
    std::string login()
    {
        m_fresh = true;
        if (m_puller.RequestChannel(m_stat.getChannel()) != 0) {
            m_stat.setExpired();
            std::string why = m_puller.LastFailureDetail().c_str_utf8();
            return "Cannot reach the server" + (why.empty() ? std::string() : ": " + why) + ".";
        }
        m_stat.setConnected();
        m_connection.update(m_stat);
        return historyKept();
    }

    // Known from a login of the connection, this one's or an earlier one.
    std::string historyKept() const
    {
        return ServerAbilities::getInstance().HistoryDays(m_entry.conn_id) == 0 ? kNoHistory
                                                                                 : std::string();
    }

    const Registry::Entry &m_entry;
    bool m_fresh = false; // logged in by this asker
    std::atomic<int> m_abort{0};
    PullerChannel m_puller;
    Connection m_connection;
    Connection::ChannelStat m_stat;
    const std::chrono::steady_clock::time_point m_deadline =
        std::chrono::steady_clock::now() + kListDeadline;
};

// The words of a history answer that is not OK.
std::string refusalWords(const HistoryResult &result)
{
    if (result.status == HistoryStatus::NO_HISTORY) {
        return kNoHistory;
    }
    return result.message;
}

// Asks page after page until the server says there is no more. `page` sends one page's
// request (with the cursor of the last) and decodes it; it returns whether there is more.
std::string followPages(HistoryAsker &asker,
                        const std::function<std::string(bool &more)> &page)
{
    std::string error = asker.Open();
    bool more = true;
    while (error.empty() && more) {
        if (asker.PastDeadline()) {
            return "The server's answer took too long.";
        }
        error = page(more);
    }
    return error;
}

PObject versionObject(const HistoryVersion &v)
{
    PObject item;
    item["sync_id"] = v.sync_id;
    item["time"] = v.time;
    item["size"] = v.size;
    item["mtime"] = v.mtime;
    item["hash"] = ustring(v.hash.c_str());
    item["removed"] = v.removed;
    item["is_dir"] = v.is_dir;
    item["computer_name"] = v.computer_name;
    item["pruned"] = v.pruned;
    return item;
}

void logRefusal(const char *action, uint64_t sess_id, const ustring &path, const std::string &why)
{
    Logger::LogMsg(Logger::L_NOTICE, kComponent, "[NOTE] app.cpp(%d): %s of session %llu, %s: %s\n",
                   __LINE__, action, static_cast<unsigned long long>(sess_id), path.c_str_utf8(),
                   why.c_str());
}

} // namespace

int AerolithApp::list_versions(const PObject &msg, PObject &response)
{
    Registry::Entry entry;
    ustring path;
    if (!findSession(msg, response, entry) || !sessionPath(msg, entry, response, path)) {
        return -1;
    }
    HistoryAsker asker(entry);
    PObject list;
    list.asArray();
    uint64_t before_id = 0;
    std::string error = followPages(asker, [&](bool &more) {
        PObject request;
        PObject answer;
        InitRequest(request, "list_versions");
        request["path"] = transfer::ServerPathOf(entry, path);
        if (before_id != 0) {
            request["before_id"] = before_id;
        }
        std::string failed = asker.Ask(SCMD_LIST_VERSIONS, request, answer);
        if (!failed.empty()) {
            return failed;
        }
        HistoryVersionPage page;
        HistoryResult result = DecodeVersionList(answer, page);
        if (!result.ok()) {
            return refusalWords(result);
        }
        for (const HistoryVersion &v : page.versions) {
            list.asArray().push_back(versionObject(v));
        }
        more = page.more;
        before_id = page.next_before_id;
        return std::string();
    });
    if (!error.empty()) {
        logRefusal("list_versions", entry.sess_id, path, error);
        response["error"] = ustring(error.c_str());
        return -1;
    }
    response["path"] = path;
    response["versions"] = list;
    return 0;
}

int AerolithApp::list_removed(const PObject &msg, PObject &response)
{
    Registry::Entry entry;
    ustring path;
    if (!findSession(msg, response, entry) || !sessionPath(msg, entry, response, path)) {
        return -1;
    }
    if (!msg.hasMember("since") || msg["since"].asUInt64() == 0) {
        response["error"] = "Invalid parameters: since (seconds, 1 or more) is needed.";
        return -1;
    }
    const uint64_t since = msg["since"].asUInt64();
    HistoryAsker asker(entry);
    PObject list;
    list.asArray();
    ustring after;
    std::string error = followPages(asker, [&](bool &more) {
        PObject request;
        PObject answer;
        InitRequest(request, "list_removed");
        request["path"] = transfer::ServerPathOf(entry, path);
        request["since"] = since;
        if (!after.empty()) {
            request["after"] = after;
        }
        std::string failed = asker.Ask(SCMD_LIST_REMOVED, request, answer);
        if (!failed.empty()) {
            return failed;
        }
        HistoryRemovedPage page;
        HistoryResult result = DecodeRemovedList(answer, page);
        if (!result.ok()) {
            return refusalWords(result);
        }
        for (const HistoryRemoved &r : page.removed) {
            ustring inside = sessionPathOf(entry, r.path);
            if (inside.empty()) {
                continue;
            }
            PObject item;
            item["path"] = inside;
            item["is_dir"] = r.is_dir;
            item["sync_id"] = r.sync_id;
            item["size"] = r.size;
            item["time"] = r.time;
            if (!r.moved_to.empty()) {
                item["moved_to"] = sessionPathOf(entry, r.moved_to);
            }
            list.asArray().push_back(item);
        }
        more = page.more;
        after = page.next_after;
        return std::string();
    });
    if (!error.empty()) {
        logRefusal("list_removed", entry.sess_id, path, error);
        response["error"] = ustring(error.c_str());
        return -1;
    }
    response["path"] = path;
    response["removed"] = list;
    return 0;
}
