// SPDX-License-Identifier: MPL-2.0
// "status": the daemon's state in words (the raw answer with --json), once or redrawn every
// second with --watch; "wait-idle": returns once every session has nothing left to sync and
// its puller has asked the server since, and ends at once when a session cannot get there
// by itself. Both follow the table of states (status-table.h) for exit codes and verdicts.
#include "ctl-signals.h"
#include "ctl-status-text.h"
#include "ctl-verbs.h"

#include "status-table.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <map>
#include <set>
#include <thread>

namespace
{

using Clock = std::chrono::steady_clock;

// A session of wait-idle whose pull is held at the server counts as settled once it has
// been held this long after wait-idle began: a change committed before then ends the hold
// within a few milliseconds, and its events would show as pending.
const std::chrono::milliseconds kHeldPullSettles(300);
const std::chrono::milliseconds kWaitIdlePoll(100);

// Waits `ms` unless interrupted first.
void restFor(int ms)
{
    auto end = Clock::now() + std::chrono::milliseconds(ms);
    while (!stopSignal() && Clock::now() < end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

// Compares the answer with what aerolithctl remembers, when it talks to the daemon of a
// running "aerolithctl start" (not with --port). While "start" is still giving the daemon
// its remembered sessions, the answer says so ("starting": true, "readding_sessions": N),
// and the remembered sessions that are not added yet, or not yet resumed as the user left
// them, are shown as "starting". Afterwards a remembered session the linked daemon lacks is
// shown in "error": nothing syncs it, and "aerolithctl link" sends it again.
void markRemembered(const Options &opt, PObject &reply)
{
    DaemonState state;
    if (opt.port > 0 || !readState(opt.state_path, state)) {
        return;
    }
    json remembered = loadRemembered();
    if (!state.replaying && !remembered.value("linked", true)) {
        return; // unlinked on purpose: the daemon holds no sessions
    }
    const SessionState missing_state = state.replaying ? STATE_STARTING : STATE_ERROR;
    std::set<uint64_t> listed;
    PObject &sessions = reply["session_list"];
    if (sessions.isArray()) {
        for (PObject &s : sessions.asArray()) {
            std::string id = std::to_string(s["session_id"].asUInt64());
            listed.insert(s["session_id"].asUInt64());
            bool user_paused = remembered["paused"].value(id, true);
            if (state.replaying && remembered["sessions"].contains(id) && !user_paused &&
                textOf(s, "state") == "paused") {
                s["state"] = StateRowOf(STATE_STARTING).name;
            }
        }
    }
    for (auto it = remembered["sessions"].begin(); it != remembered["sessions"].end(); ++it) {
        uint64_t id = std::stoull(it.key());
        if (listed.count(id) != 0) {
            continue;
        }
        PObject item;
        item["session_id"] = id;
        item["connection_id"] = it.value().value("connection_id", uint64_t(0));
        item["unfinished_files"] = uint64_t(0);
        item["state"] = StateRowOf(missing_state).name;
        // Known to aerolithctl only: the daemon does not hold it.
        item["remembered_only"] = true;
        const uint64_t conn = it.value().value("connection_id", uint64_t(0));
        const bool conn_known = remembered["connections"].contains(std::to_string(conn));
        if (!state.replaying && !conn_known) {
            // Its connection was removed: connecting that id again brings the session back.
            item["last_error"]["text"] = "waits for its connection";
            item["last_error"]["detail"] =
                "connection " + std::to_string(conn) + " is not added; 'aerolithctl connect "
                "--connection-id " + std::to_string(conn) + " ...' brings the session back";
        } else if (!state.replaying) {
            item["last_error"]["text"] = "not added to the daemon";
            item["last_error"]["detail"] =
                "remembered but not held by the daemon (see the output of 'aerolithctl "
                "start'); 'aerolithctl link' sends it again";
        }
        sessions.asArray().push_back(item);
    }
    if (state.replaying) {
        reply["starting"] = true;
        reply["readding_sessions"] = static_cast<uint64_t>(remembered["sessions"].size());
    }
}

int askStatus(const Options &opt, PObject &reply, bool pull_now = false,
              std::string *why = nullptr)
{
    PObject request;
    request["action"] = "get_status";
    if (pull_now) {
        request["pull_now"] = true;
    }
    int status = exchangeMessage(opt, request, reply, why);
    if (status == EXIT_OK) {
        markRemembered(opt, reply);
    }
    return status;
}

// The row of a session's state; an unknown state counts as syncing.
const StateRow &rowOf(const PObject &session)
{
    std::string name = textOf(session, "state");
    const StateRow *row = FindStateRow(name.empty() ? textOf(session, "status") : name);
    return row != nullptr ? *row : StateRowOf(STATE_SYNCING);
}

// 1 when a session is in error or unavailable or a connection failed; else 0.
int statusExitCode(const PObject &reply)
{
    int code = EXIT_OK;
    const PObject &sessions = reply["session_list"];
    if (sessions.isArray()) {
        for (const PObject &s : sessions.asArray()) {
            code = std::max(code, rowOf(s).status_exit);
        }
    }
    const PObject &connections = reply["connection_list"];
    if (connections.isArray()) {
        for (const PObject &c : connections.asArray()) {
            if (textOf(c, "state") == "failed") {
                code = std::max(code, kStatusExitNeedsUser);
            }
        }
    }
    return code;
}

std::string snapshotText(const Options &opt, const PObject &reply)
{
    return opt.json_output ? objectToJson(reply).dump() + "\n" : statusText(reply);
}

// Redraws the status every second until interrupted; a daemon that does not answer (it is
// restarting) is waited for instead of ending the watch.
int watchStatus(const Options &opt)
{
    catchStopSignals();
    bool terminal = ::isatty(STDOUT_FILENO) == 1;
    while (!stopSignal()) {
        PObject reply;
        std::string why;
        std::string text;
        if (askStatus(opt, reply, false, &why) == EXIT_OK) {
            text = snapshotText(opt, reply);
        } else {
            text = why + "; waiting for the daemon (Ctrl-C ends)\n";
        }
        // On a terminal the screen is redrawn; elsewhere each snapshot follows the last.
        std::printf("%s%s%s", terminal ? "\033[H\033[2J" : "", text.c_str(), terminal ? "" : "\n");
        std::fflush(stdout);
        restFor(1000);
    }
    return EXIT_OK;
}

// What wait-idle knows of one session: the number of pulls begun when it was last seen
// busy (only a pull begun later can tell that nothing is left), and whether it was seen.
struct SessionWatch {
    uint64_t busy_mark = 0;
    bool seen = false;
};

struct IdleVerdict {
    bool idle = true;
    bool new_sessions = false; // sessions seen for the first time (worth a fresh pull)
    std::string stuck;         // the sessions that cannot become idle by themselves, why
    std::string paused;        // paused sessions with nothing pending, left as they are
};

std::string sessionWords(const PObject &s)
{
    std::string words = "session " + std::to_string(s["session_id"].asUInt64()) + " " +
                        sessionStateText(s);
    if (s.hasMember("last_error")) {
        words += ": " + lastErrorText(s["last_error"]);
    } else if (s["unfinished_files"].asUInt64() > 0) {
        words += " with " + std::to_string(s["unfinished_files"].asUInt64()) + " pending";
    }
    return words;
}

void addTo(std::string &list, const std::string &item)
{
    list += (list.empty() ? "" : "; ") + item;
}

// A failure that passes by itself (the server restarting) and began only a moment ago.
bool passingFailure(const PObject &s)
{
    if (!s.hasMember("last_error") || !s["last_error"].hasMember("code")) {
        return false;
    }
    const PObject &error = s["last_error"];
    const auto code = static_cast<int>(static_cast<int64_t>(error["code"].asUInt64()));
    const uint64_t now = static_cast<uint64_t>(std::time(nullptr));
    const uint64_t since = error.hasMember("since") ? error["since"].asUInt64() : 0;
    return IsPassingFailure(code) && since + kPassingFailureGraceSeconds > now;
}

IdleVerdict judge(const PObject &status, std::map<uint64_t, SessionWatch> &watch,
                  Clock::duration waited)
{
    IdleVerdict verdict;
    const PObject &list = status["session_list"];
    if (!list.isArray()) {
        return verdict;
    }
    for (const PObject &s : list.asArray()) {
        SessionWatch &w = watch[s["session_id"].asUInt64()];
        const uint64_t pending = s["unfinished_files"].asUInt64();
        switch (rowOf(s).wait_idle) {
        case WAIT_ENDS:
            if (!passingFailure(s)) {
                addTo(verdict.stuck, sessionWords(s));
                verdict.idle = false;
                continue;
            }
            break;
        case WAIT_ENDS_IF_PENDING:
            if (pending > 0) {
                addTo(verdict.stuck, sessionWords(s));
                verdict.idle = false;
            } else {
                addTo(verdict.paused, "session " + std::to_string(s["session_id"].asUInt64()));
            }
            continue;
        case WAIT_GOES_ON:
        case WAIT_SETTLED:
            break;
        }
        const bool settled_state = rowOf(s).wait_idle == WAIT_SETTLED && pending == 0;
        if (!w.seen || !settled_state) {
            verdict.new_sessions = verdict.new_sessions || !w.seen;
            w.busy_mark = s["pulls_begun"].asUInt64();
            w.seen = true;
            verdict.idle = false;
            continue;
        }
        const bool pulled_since = s["last_idle_pull"].asUInt64() > w.busy_mark;
        const bool held_since = s.hasMember("pull_waiting") && s["pull_waiting"].asBool() &&
                                waited >= kHeldPullSettles;
        if (!pulled_since && !held_since) {
            verdict.idle = false;
        }
    }
    return verdict;
}

// What keeps the sessions from being idle, for the timeout's message.
std::string busyText(const PObject &status)
{
    std::string text;
    const PObject &list = status["session_list"];
    if (!list.isArray()) {
        return text;
    }
    for (const PObject &s : list.asArray()) {
        if (rowOf(s).state == STATE_PAUSED) {
            continue;
        }
        std::string one = "session " + std::to_string(s["session_id"].asUInt64()) + " " +
                          sessionStateText(s) + ", " +
                          std::to_string(s["unfinished_files"].asUInt64()) + " pending";
        if (s.hasMember("last_error")) {
            one += " (" + lastErrorText(s["last_error"]) + ")";
        }
        text += (text.empty() ? "" : "; ") + one;
    }
    return text;
}

// The progress line on standard error, rewritten in place; only on a terminal.
class ProgressLine
{
public:
    ProgressLine() : m_terminal(::isatty(STDERR_FILENO) == 1) {}
    ~ProgressLine() { clear(); }
    void show(const std::string &line)
    {
        if (!m_terminal || line == m_shown) {
            return;
        }
        std::fprintf(stderr, "\r\033[K%s", line.c_str());
        std::fflush(stderr);
        m_shown = line;
    }
    void clear()
    {
        if (m_terminal && !m_shown.empty()) {
            std::fprintf(stderr, "\r\033[K");
            std::fflush(stderr);
            m_shown.clear();
        }
    }

private:
    bool m_terminal;
    std::string m_shown;
};

} // namespace

int commandStatus(const Options &opt, Args &args)
{
    if (args.flag("watch")) {
        return watchStatus(opt);
    }
    PObject reply;
    int status = askStatus(opt, reply);
    if (status != EXIT_OK) {
        return status;
    }
    if (opt.json_output) {
        printLine(reply);
    } else {
        std::printf("%s", statusText(reply).c_str());
    }
    return statusExitCode(reply);
}

int commandWaitIdle(const Options &opt, Args &args)
{
    uint64_t timeout = 300;
    if (args.has("timeout") && !args.number("timeout", 1, 86400 * 365, timeout)) {
        return args.usage();
    }
    const auto begun = Clock::now();
    const auto deadline = begun + std::chrono::seconds(timeout);
    std::map<uint64_t, SessionWatch> watch;
    ProgressLine progress;
    PObject reply;
    // The first question has every session pulled at once, and so does one after new
    // sessions appeared (the daemon is being given them): idle is then known within a pull
    // instead of the pull interval.
    bool pull_now = true;
    while (Clock::now() < deadline) {
        int status = askStatus(opt, reply, pull_now);
        if (status != EXIT_OK) {
            return status;
        }
        IdleVerdict verdict = judge(reply, watch, Clock::now() - begun);
        if (!verdict.stuck.empty()) {
            progress.clear();
            return fail("cannot become idle: " + verdict.stuck, EXIT_STUCK);
        }
        if (verdict.idle) {
            progress.clear();
            if (!opt.json_output) {
                std::printf("idle: nothing left to sync%s\n",
                            verdict.paused.empty() ? ""
                                                   : (" (paused: " + verdict.paused + ")").c_str());
            }
            return EXIT_OK;
        }
        pull_now = verdict.new_sessions && Clock::now() - begun > kWaitIdlePoll;
        progress.show(progressLine(reply));
        std::this_thread::sleep_for(kWaitIdlePoll);
    }
    progress.clear();
    return fail("not idle after " + durationText(timeout) + ": " + busyText(reply), EXIT_TIMEOUT);
}
