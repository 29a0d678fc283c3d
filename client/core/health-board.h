// SPDX-License-Identifier: MPL-2.0
// HealthBoard: what the daemon knows about why a session or a connection does not sync,
// for the status answer and for notifications. Pullers and workers tell it the outcome of
// every attempt; it keeps the condition each is in and sends a notification when a
// condition begins (and, for a connection, once more when it ends) instead of at every
// retry, so that a server that is down or a wrong token gives one message, not one every
// few seconds.
#pragma once

#include "protocol/object.h"
#include "ustring/ustring.h"

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

// One condition: the error code, the code's text, the reason in words, the session path
// when one file is the cause, and when it began.
struct FailureInfo {
    int code = 0;
    ustring text;
    ustring detail;
    ustring path;
    uint64_t since = 0;

    bool isSet() const { return code != 0; }
    // {code, text, detail (when known), path (when one file is the cause), since}.
    PObject toObject() const;
};

class Channel;
struct ConnectionInfo;

// Why opening `channel` to the server of `info` failed, in words: what the channel knows
// (the address it could not reach, the proxy's refusal, the refused certificate), else
// the server's address.
ustring OpenFailureWords(const Channel &channel, const ConnectionInfo &info);
// Why the server refused a "connect" for `view_id`, in words, for the code it mapped to.
ustring RefusalWords(int code, uint64_t view_id);
// True for the codes that mean the connection (server, token, certificate, proxy) fails,
// as opposed to a refusal of one session's view or a local problem.
bool IsConnectionFailureCode(int code);

class HealthBoard
{
public:
    enum ConnectionState { CONN_UNUSED, CONN_CONNECTED, CONN_FAILED };
    // How a failed event is reported when its condition begins.
    enum EventReport { REPORT_SESSION_ERROR, REPORT_LOCKED_FILE, REPORT_NOTHING };

    static HealthBoard &getInstance();

    // ---- connections ----------------------------------------------------------------
    // A request through the connection was answered. A connection that was failing is
    // reported as working again (one notification) and the recovery hook runs.
    void ConnectionAnswered(uint64_t conn_id, uint64_t sess_id);
    // Reaching the server through the connection failed; `detail` says why in words.
    // Notifies when the connection was not failing, or failed for another reason.
    void ConnectionFailed(uint64_t conn_id, uint64_t sess_id, int code, const ustring &detail);
    ConnectionState GetConnection(uint64_t conn_id, FailureInfo *last_error);
    // Runs (outside the board's lock) when a failing connection is answered again.
    void SetRecoveryHook(std::function<void(uint64_t conn_id)> hook);

    // ---- pulls ------------------------------------------------------------------------
    void PullSucceeded(uint64_t sess_id);
    // A pull failed. With `report` (a reason of the session: the connection answered),
    // notifies when the condition begins; a failure of the connection is reported by the
    // connection's own condition instead.
    void PullFailed(uint64_t sess_id, uint64_t conn_id, int code, const ustring &detail,
                    bool report);
    // Whether the session's last pull succeeded (false before the first one).
    bool LastPullSucceeded(uint64_t sess_id);
    FailureInfo PullFailure(uint64_t sess_id);

    // ---- conditions that hold the whole session ---------------------------------------
    // Notifies when the hold begins or its code changes; `unavailable` marks the folder
    // guard's hold (the session's state is then "unavailable" instead of "error").
    void HoldSession(uint64_t sess_id, uint64_t conn_id, int code, const ustring &detail,
                     bool unavailable);
    void ReleaseSession(uint64_t sess_id);
    // The reason of a hold in words changed while its code did not (a missing folder made
    // again but empty): the status shows the new words; nothing is notified again.
    void UpdateHoldDetail(uint64_t sess_id, const ustring &detail);
    // True while held; `info` and `unavailable` describe the hold.
    bool IsHeld(uint64_t sess_id, FailureInfo *info = nullptr, bool *unavailable = nullptr);

    // ---- sub-folders that are away (told by the AvailabilityGate) ---------------------
    // The sub-folder at session path `path` is away; `detail` says why. Notifies when it
    // begins or its reason changes. The session's state is not changed by it.
    void SubfolderAway(uint64_t sess_id, uint64_t conn_id, const ustring &path,
                       const ustring &detail);
    void SubfolderBack(uint64_t sess_id, const ustring &path);
    // The away sub-folders of the session (code ERR_SUBFOLDER_AWAY, path, detail), by path.
    std::vector<FailureInfo> AwaySubfolders(uint64_t sess_id);

    // ---- events -------------------------------------------------------------------------
    // An event of the session failed with `code` at `path` ("" for a condition of the
    // whole session, such as a full disk). Reported when the condition begins: once per
    // path and code until the path syncs again.
    void EventFailed(uint64_t sess_id, uint64_t conn_id, int code, const ustring &path,
                     const ustring &detail, EventReport report);
    // The path synced: its conditions end, and so do the session-wide event conditions
    // (but for held removals, which end only by the user's word: EndEventCondition).
    void EventSucceeded(uint64_t sess_id, const ustring &path);
    void EndEventCondition(uint64_t sess_id, int code);
    // The most recent event condition of the session (none: code 0).
    FailureInfo LatestEventFailure(uint64_t sess_id);
    // The session's event conditions, at most `limit` of them, ordered by code and path.
    std::vector<FailureInfo> EventConditions(uint64_t sess_id, size_t limit);

    // ---- lifecycle ------------------------------------------------------------------------
    void ForgetSession(uint64_t sess_id);
    void ForgetConnection(uint64_t conn_id);
    void ForgetConnections();
    void Clear();

    HealthBoard(const HealthBoard &) = delete;
    HealthBoard &operator=(const HealthBoard &) = delete;

private:
    HealthBoard() = default;

    struct ConnectionHealth {
        ConnectionState state = CONN_UNUSED;
        FailureInfo error;
    };
    struct SessionHealth {
        bool pulled = false;
        bool pull_ok = false;
        FailureInfo pull_error;
        bool held = false;
        bool unavailable = false;
        FailureInfo hold;
        // Keyed by (code, path); bounded so that a folder of unreadable files cannot
        // grow it without end.
        std::map<std::pair<int, ustring>, FailureInfo> events;
        FailureInfo latest_event;
        std::map<ustring, FailureInfo> away; // by session path
    };
    static FailureInfo makeFailure(int code, const ustring &detail, const ustring &path);

    std::mutex m_lock;
    std::map<uint64_t, ConnectionHealth> m_connections;
    std::map<uint64_t, SessionHealth> m_sessions;
    std::function<void(uint64_t)> m_recovery_hook;
};
