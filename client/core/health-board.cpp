// SPDX-License-Identifier: MPL-2.0
#include "client/core/health-board.h"

#include "channel.h"
#include "client/core/connection.h"
#include "client/core/ui-ipc.h"
#include "error-code.h"
#include "event.h"
#include "log.h"

#include <ctime>
#include <string>
#include <vector>

namespace
{

// Component name given with every log line of the board, so its messages can be told apart from
// the rest of the daemon.
const char kComponent[] = "app_debug";

// Event conditions kept per session; past this many a new one is still reported but not
// remembered, so a folder of unreadable files cannot grow the board without end.
const size_t kMaxEventConditions = 10000;

// A notification decided under the board's lock and sent after it is released: sending
// connects to the user interface, which may take its time.
struct Report {
    // Chooses which UI_IPC call send makes; a default-built Report goes out as a session error.
    enum Kind { CONNECTION, SESSION, LOCKED_FILE } kind = SESSION;
    uint64_t conn_id = 0;
    uint64_t sess_id = 0;
    int code = 0;
    ustring text;
    ustring path;
};

// Runs after the board's lock is released, on a Report that holds its own copies. For LOCKED_FILE
// it builds an Event and sets only its path and session id.
void send(const Report &r)
{
    switch (r.kind) {
    case Report::CONNECTION:
        UI_IPC::ReportConnectionErrorToUI(r.conn_id, r.sess_id, r.code, r.text);
        break;
    case Report::SESSION:
        UI_IPC::ReportSessionErrorToUI(r.conn_id, r.sess_id, r.code, r.text, r.path);
        break;
    case Report::LOCKED_FILE: {
        Event event;
        event.m_path = r.path;
        event.m_sess_id = r.sess_id;
        UI_IPC::ReportFileLockedEventToUI(event, r.code, r.text);
        break;
    }
    }
}

// The words of a condition: its reason when known, else the code's text.
ustring wordsOf(const FailureInfo &info)
{
    // For example, a timeout recorded with an empty detail is shown as its code's text, while one
    // whose detail is "no answer" is shown as those words.
    return info.detail.empty() ? info.text : info.detail;
}

} // namespace

// The checks run in this order: an unknown certificate issuer, then any failure text the channel
// has, then the bare address. The first case adds a remedy to the channel's own text, and that
// remedy names this connection's id so the command can be copied as given.
ustring OpenFailureWords(const Channel &channel, const ConnectionInfo &info)
{
    if (channel.IssuerUnknown()) {
        // A server with a CA of its own is the usual cause; the remedy applies at once.
        const std::string remedy = "; if the server's certificate comes from a CA of its own, "
                                   "trust that CA's certificate: 'aerolithctl reconnect "
                                   "--connection-id " +
                                   std::to_string(info.conn_id) +
                                   " --cert-path CA.pem' with the connection's other options, "
                                   "or cert_path in aerolith.conf";
        return ustring(channel.FailureText() + remedy);
    }
    if (!channel.FailureText().empty()) {
        return ustring(channel.FailureText());
    }
    // Reached only when the channel recorded no words of its own; the port is turned into a string
    // before it joins the ustring.
    return ustring("cannot reach ") + info.server_ip + ":" +
           ustring(std::to_string(info.server_port));
}

// view_id appears only in the messages that name a view. Codes not listed give an empty ustring,
// so a caller can see that no wording exists and fall back to something else.
ustring RefusalWords(int code, uint64_t view_id)
{
    std::string view = std::to_string(view_id);
    switch (code) {
    case ERR_AUTH:
        return "the server does not know the session token (wrong or expired)";
    case ERR_VERSION:
        return "the server does not accept this client's version";
    case ERR_VIEW:
        return ustring("view ") + ustring(view) + " does not exist or the user may not use it";
    case ERR_PERMISS:
        return ustring("no permission for view ") + ustring(view);
    case ERR_PERMISS_READ_ONLY:
        return ustring("view ") + ustring(view) + " is read-only for this user";
    case ERR_VIEW_PATH:
        return ustring("the folder of view ") + ustring(view) + " is missing on the server";
    default:
        return ustring();
    }
}

// ERR_VIEW and the permission codes are not in this list, so a refusal of one view stays on its
// session instead of marking the whole connection as failed.
bool IsConnectionFailureCode(int code)
{
    switch (code) {
    case ERR_IO:
    case ERR_AUTH:
    case ERR_TIMEOUT:
    case ERR_VERSION:
    case ERR_SSL_VERIFY_FAIL:
        return true;
    default:
        return false;
    }
}

// code is stored as int32_t. detail and path are left out when empty, so a reader finds them only
// when they carry words.
PObject FailureInfo::toObject() const
{
    PObject item;
    item["code"] = static_cast<int32_t>(code);
    item["text"] = text;
    if (!detail.empty()) {
        item["detail"] = detail;
    }
    if (!path.empty()) {
        item["path"] = path;
    }
    item["since"] = since;
    return item;
}

HealthBoard &HealthBoard::getInstance()
{
    // A function-local static is built once on first use, and that construction is thread-safe
    // from C++11 on.
    static HealthBoard instance;
    return instance;
}

// since is wall-clock seconds from time(). Callers put the old value back when a condition goes
// on, so since records when the condition began, not the latest attempt.
FailureInfo HealthBoard::makeFailure(int code, const ustring &detail, const ustring &path)
{
    FailureInfo info;
    info.code = code;
    info.text = GetStatusErrorText(code);
    info.detail = detail;
    info.path = path;
    info.since = static_cast<uint64_t>(time(nullptr));
    return info;
}

void HealthBoard::ConnectionAnswered(uint64_t conn_id, uint64_t sess_id)
{
    std::function<void(uint64_t)> hook;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        // operator[] adds a default entry (CONN_UNUSED, no error) for an id never seen, so the
        // first answer on a new connection only records CONN_CONNECTED.
        ConnectionHealth &conn = m_connections[conn_id];
        bool was_failed = conn.state == CONN_FAILED;
        conn.state = CONN_CONNECTED;
        conn.error = FailureInfo();
        // Only a change from CONN_FAILED is news. A connection that was unused or already working
        // is updated without a log line, a notification or the hook.
        if (!was_failed) {
            return;
        }
        // The hook is copied under the lock and called after the lock is released. std::mutex is
        // not recursive, so a hook that calls back into the board would deadlock if it ran while
        // the lock was held.
        hook = m_recovery_hook;
    }
    Logger::LogMsg(Logger::L_NOTICE, kComponent,
                   "[NOTE] health-board.cpp(%d): connection #%llu answers again\n", __LINE__,
                   static_cast<unsigned long long>(conn_id));
    // ERR_OK with "connected again" tells the user interface that the earlier connection error is
    // over.
    UI_IPC::ReportConnectionErrorToUI(conn_id, sess_id, ERR_OK, "connected again");
    if (hook) {
        hook(conn_id);
    }
}

void HealthBoard::ConnectionFailed(uint64_t conn_id, uint64_t sess_id, int code,
                                   const ustring &detail)
{
    // Built before the lock is taken, so the code's text is looked up outside it.
    FailureInfo info = makeFailure(code, detail, ustring());
    {
        std::lock_guard<std::mutex> guard(m_lock);
        ConnectionHealth &conn = m_connections[conn_id];
        // The same code is the same condition, whatever words the attempt found for it
        // (the puller cannot reach the server, a worker got no answer): it goes on, and
        // keeps the time it began.
        bool same = conn.state == CONN_FAILED && conn.error.code == code;
        // Example: ERR_TIMEOUT at time 100 and again at 130 keeps since at 100 and sends nothing.
        // ERR_AUTH at 160 then starts a new condition with since 160 and notifies.
        if (same) {
            info.since = conn.error.since;
        }
        conn.state = CONN_FAILED;
        // The new detail replaces the old one even when the condition goes on, so the status shows
        // the latest words although no notification says so.
        conn.error = info;
        if (same) {
            return;
        }
    }
    Logger::LogMsg(Logger::L_ERR, kComponent,
                   "[ERROR] health-board.cpp(%d): connection #%llu fails: %s (%s)\n", __LINE__,
                   static_cast<unsigned long long>(conn_id), wordsOf(info).c_str_utf8(),
                   info.text.c_str_utf8());
    UI_IPC::ReportConnectionErrorToUI(conn_id, sess_id, code, wordsOf(info));
}

HealthBoard::ConnectionState HealthBoard::GetConnection(uint64_t conn_id, FailureInfo *last_error)
{
    std::lock_guard<std::mutex> guard(m_lock);
    // find rather than operator[] keeps a query from creating entries.
    auto it = m_connections.find(conn_id);
    // An id never seen reads as CONN_UNUSED with a cleared last_error, the same as a connection
    // that was forgotten.
    if (it == m_connections.end()) {
        if (last_error != nullptr) {
            *last_error = FailureInfo();
        }
        return CONN_UNUSED;
    }
    if (last_error != nullptr) {
        *last_error = it->second.error;
    }
    return it->second.state;
}

void HealthBoard::SetRecoveryHook(std::function<void(uint64_t)> hook)
{
    std::lock_guard<std::mutex> guard(m_lock);
    m_recovery_hook = std::move(hook);
}

void HealthBoard::PullSucceeded(uint64_t sess_id)
{
    std::lock_guard<std::mutex> guard(m_lock);
    // Creates the session's entry when needed. A success also ends any pull condition, so the next
    // failure, whatever its code, is reported as new.
    SessionHealth &session = m_sessions[sess_id];
    session.pulled = true;
    session.pull_ok = true;
    session.pull_error = FailureInfo();
}

void HealthBoard::PullFailed(uint64_t sess_id, uint64_t conn_id, int code, const ustring &detail,
                             bool report)
{
    FailureInfo info = makeFailure(code, detail, ustring());
    {
        std::lock_guard<std::mutex> guard(m_lock);
        SessionHealth &session = m_sessions[sess_id];
        // A condition goes on only when the previous pull also failed with the same code. A
        // success in between, or the first pull ever, makes this failure new.
        bool same = session.pulled && !session.pull_ok && session.pull_error.code == code;
        session.pulled = true;
        session.pull_ok = false;
        if (same) {
            info.since = session.pull_error.since;
        }
        session.pull_error = info;
        // With report false the failure is still recorded, so status answers show it, but the user
        // interface is not told.
        if (same || !report) {
            return;
        }
    }
    UI_IPC::ReportSessionErrorToUI(conn_id, sess_id, code, wordsOf(info));
}

bool HealthBoard::LastPullSucceeded(uint64_t sess_id)
{
    std::lock_guard<std::mutex> guard(m_lock);
    auto it = m_sessions.find(sess_id);
    // An unknown session reads as false. So does a known session that has not pulled yet, because
    // pull_ok starts false.
    return it != m_sessions.end() && it->second.pull_ok;
}

FailureInfo HealthBoard::PullFailure(uint64_t sess_id)
{
    std::lock_guard<std::mutex> guard(m_lock);
    auto it = m_sessions.find(sess_id);
    return it == m_sessions.end() ? FailureInfo() : it->second.pull_error;
}

void HealthBoard::HoldSession(uint64_t sess_id, uint64_t conn_id, int code, const ustring &detail,
                              bool unavailable)
{
    FailureInfo info = makeFailure(code, detail, ustring());
    {
        std::lock_guard<std::mutex> guard(m_lock);
        SessionHealth &session = m_sessions[sess_id];
        // The hold is the same only when both code and detail match, so a new detail with the same
        // code notifies again. After UpdateHoldDetail the stored detail is the new one, so a later
        // hold with those words stays silent.
        bool same = session.held && session.hold.code == code && session.hold.detail == detail;
        // Returning here keeps the unavailable flag as it was first set, even when this call
        // passes another value.
        if (same) {
            return;
        }
        session.held = true;
        session.unavailable = unavailable;
        session.hold = info;
    }
    Logger::LogMsg(Logger::L_ERR, kComponent,
                   "[ERROR] health-board.cpp(%d): session %llu is held: %s\n", __LINE__,
                   static_cast<unsigned long long>(sess_id), wordsOf(info).c_str_utf8());
    UI_IPC::ReportSessionErrorToUI(conn_id, sess_id, code, wordsOf(info));
}

void HealthBoard::UpdateHoldDetail(uint64_t sess_id, const ustring &detail)
{
    std::lock_guard<std::mutex> guard(m_lock);
    auto it = m_sessions.find(sess_id);
    // A session that is not held is left alone, so this call never starts a hold by itself.
    if (it != m_sessions.end() && it->second.held) {
        it->second.hold.detail = detail;
    }
}

void HealthBoard::ReleaseSession(uint64_t sess_id)
{
    std::lock_guard<std::mutex> guard(m_lock);
    auto it = m_sessions.find(sess_id);
    // Only the hold is cleared; the session's pull, sub-folder and event conditions stay.
    if (it != m_sessions.end()) {
        it->second.held = false;
        it->second.unavailable = false;
        it->second.hold = FailureInfo();
    }
}

bool HealthBoard::IsHeld(uint64_t sess_id, FailureInfo *info, bool *unavailable)
{
    std::lock_guard<std::mutex> guard(m_lock);
    auto it = m_sessions.find(sess_id);
    // An unknown session, or one without a hold, returns false and leaves info and unavailable
    // untouched.
    if (it == m_sessions.end() || !it->second.held) {
        return false;
    }
    if (info != nullptr) {
        *info = it->second.hold;
    }
    if (unavailable != nullptr) {
        *unavailable = it->second.unavailable;
    }
    return true;
}

void HealthBoard::SubfolderAway(uint64_t sess_id, uint64_t conn_id, const ustring &path,
                                const ustring &detail)
{
    FailureInfo info = makeFailure(ERR_SUBFOLDER_AWAY, detail, path);
    {
        std::lock_guard<std::mutex> guard(m_lock);
        SessionHealth &session = m_sessions[sess_id];
        auto it = session.away.find(path);
        // A repeat with the same path and detail is silent. A different detail replaces the entry,
        // with since reset to now, and is notified again.
        if (it != session.away.end() && it->second.detail == detail) {
            return;
        }
        session.away[path] = info;
    }
    Logger::LogMsg(Logger::L_WARNING, kComponent,
                   "[WARNING] health-board.cpp(%d): session %llu: sub-folder '%s' is away: %s\n",
                   __LINE__, static_cast<unsigned long long>(sess_id), path.c_str_utf8(),
                   detail.c_str_utf8());
    UI_IPC::ReportSessionErrorToUI(conn_id, sess_id, ERR_SUBFOLDER_AWAY, detail, path);
}

void HealthBoard::SubfolderBack(uint64_t sess_id, const ustring &path)
{
    std::lock_guard<std::mutex> guard(m_lock);
    auto it = m_sessions.find(sess_id);
    if (it != m_sessions.end()) {
        // Erasing a path that is not away does nothing.
        it->second.away.erase(path);
    }
}

std::vector<FailureInfo> HealthBoard::AwaySubfolders(uint64_t sess_id)
{
    std::vector<FailureInfo> away;
    std::lock_guard<std::mutex> guard(m_lock);
    auto it = m_sessions.find(sess_id);
    if (it != m_sessions.end()) {
        // The map is ordered by session path, so the list comes out sorted by path.
        for (const auto &item : it->second.away) {
            away.push_back(item.second);
        }
    }
    return away;
}

void HealthBoard::EventFailed(uint64_t sess_id, uint64_t conn_id, int code, const ustring &path,
                              const ustring &detail, EventReport report)
{
    FailureInfo info = makeFailure(code, detail, path);
    {
        std::lock_guard<std::mutex> guard(m_lock);
        SessionHealth &session = m_sessions[sess_id];
        // The key pairs the code with the path. The same path failing with two codes therefore
        // holds two conditions, and "" keys a condition of the whole session.
        auto key = std::make_pair(code, path);
        auto it = session.events.find(key);
        if (it != session.events.end()) {
            // The condition goes on: it keeps the time it began, and its words when this
            // attempt found none (a removal joining a burst already held).
            info.since = it->second.since;
            if (info.detail.empty()) {
                info.detail = it->second.detail;
            }
            // latest_event follows every failure, repeats included, so it names the newest failure
            // even when nothing new is sent.
            it->second = info;
            session.latest_event = info;
            return;
        }
        // Past the limit the condition is not stored, so a later failure at that path finds no
        // entry and is reported again. latest_event is still updated.
        if (session.events.size() < kMaxEventConditions) {
            session.events.emplace(key, info);
        }
        session.latest_event = info;
    }
    // The report is built from local copies after the lock is released, so the slow send holds no
    // lock.
    Report r;
    r.conn_id = conn_id;
    r.sess_id = sess_id;
    r.code = code;
    r.text = wordsOf(info);
    r.path = path;
    switch (report) {
    case REPORT_SESSION_ERROR:
        r.kind = Report::SESSION;
        break;
    case REPORT_LOCKED_FILE:
        r.kind = Report::LOCKED_FILE;
        break;
    // The condition was recorded above; only the notification is skipped.
    case REPORT_NOTHING:
        return;
    }
    send(r);
}

void HealthBoard::EventSucceeded(uint64_t sess_id, const ustring &path)
{
    std::lock_guard<std::mutex> guard(m_lock);
    auto it = m_sessions.find(sess_id);
    if (it == m_sessions.end() || it->second.events.empty()) {
        return;
    }
    auto &events = it->second.events;
    for (auto e = events.begin(); e != events.end();) {
        const ustring &where = e->first.second;
        // A success at one path also ends every session-wide condition (empty path), except held
        // removals. Example: given (disk full, ""), (locked, "/a") and (removals held, ""), a
        // success at "/a" leaves only the removals-held one.
        if (where == path || (where.empty() && e->first.first != ERR_REMOVALS_HELD)) {
            // erase returns the next iterator, which keeps the loop valid while it removes
            // entries.
            e = events.erase(e);
        } else {
            ++e;
        }
    }
    // latest_event is cleared only when no condition is left; while others remain it keeps its
    // last value.
    if (events.empty()) {
        it->second.latest_event = FailureInfo();
    }
}

void HealthBoard::EndEventCondition(uint64_t sess_id, int code)
{
    std::lock_guard<std::mutex> guard(m_lock);
    auto it = m_sessions.find(sess_id);
    if (it == m_sessions.end()) {
        return;
    }
    auto &events = it->second.events;
    for (auto e = events.begin(); e != events.end();) {
        // Removes every condition with this code, whether session-wide or tied to a path.
        e = e->first.first == code ? events.erase(e) : std::next(e);
    }
    // latest_event is cleared only when it has this code, so a newer condition with another code
    // stays visible.
    if (it->second.latest_event.code == code) {
        it->second.latest_event = FailureInfo();
    }
}

FailureInfo HealthBoard::LatestEventFailure(uint64_t sess_id)
{
    std::lock_guard<std::mutex> guard(m_lock);
    auto it = m_sessions.find(sess_id);
    return it == m_sessions.end() ? FailureInfo() : it->second.latest_event;
}

std::vector<FailureInfo> HealthBoard::EventConditions(uint64_t sess_id, size_t limit)
{
    std::vector<FailureInfo> out;
    std::lock_guard<std::mutex> guard(m_lock);
    auto it = m_sessions.find(sess_id);
    if (it == m_sessions.end()) {
        return out;
    }
    // Entries come in map order, by code and then by path; a limit of 0 gives an empty result.
    for (const auto &condition : it->second.events) {
        if (out.size() >= limit) {
            break;
        }
        out.push_back(condition.second);
    }
    return out;
}

void HealthBoard::ForgetSession(uint64_t sess_id)
{
    std::lock_guard<std::mutex> guard(m_lock);
    // Drops everything the board holds about the session: pull, hold, sub-folders and events.
    m_sessions.erase(sess_id);
}

void HealthBoard::ForgetConnection(uint64_t conn_id)
{
    std::lock_guard<std::mutex> guard(m_lock);
    m_connections.erase(conn_id);
}

void HealthBoard::ForgetConnections()
{
    std::lock_guard<std::mutex> guard(m_lock);
    // Sessions stay, so each session's own conditions survive a reset of the connections.
    m_connections.clear();
}

void HealthBoard::Clear()
{
    std::lock_guard<std::mutex> guard(m_lock);
    // The recovery hook is kept; only the recorded conditions are dropped.
    m_connections.clear();
    m_sessions.clear();
}
