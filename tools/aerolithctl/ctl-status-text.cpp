// SPDX-License-Identifier: MPL-2.0
#include "ctl-status-text.h"

#include "ctl-limit.h"

#include "ctl-files.h"

#include <cstdio>
#include <ctime>
#include <map>

namespace
{

// False for a non-map, a missing member or a null one, so callers treat an explicit null like an
// absent field.
bool has(const PObject &obj, const char *member)
{
    return obj.isMap() && obj.hasMember(member) && !obj[member].isNull();
}

// Absent or null members read as 0, which lets the sums and the "> 0" tests below skip missing
// fields without special cases.
uint64_t count(const PObject &obj, const char *member)
{
    return has(obj, member) ? obj[member].asUInt64() : 0;
}

std::string number(uint64_t value)
{
    return std::to_string(static_cast<unsigned long long>(value));
}

// "14:03:05" for a time of today, else "2026-12-08 14:03:05".
std::string clockText(uint64_t since)
{
    // Today is judged in local time by year and day of year, so a time from yesterday at 23:59
    // gets the date form.
    time_t when = static_cast<time_t>(since);
    time_t now = std::time(nullptr);
    struct tm then_tm;
    struct tm now_tm;
    localtime_r(&when, &then_tm);
    localtime_r(&now, &now_tm);
    bool today = then_tm.tm_year == now_tm.tm_year && then_tm.tm_yday == now_tm.tm_yday;
    char text[64];
    std::strftime(text, sizeof(text), today ? "%H:%M:%S" : "%Y-%m-%d %H:%M:%S", &then_tm);
    return text;
}

// Sums over one or more sessions; has_progress turns true once any added session reports
// files_done, and progressText then switches from the short "pending" form.
struct Totals {
    uint64_t files_done = 0;
    uint64_t files_left = 0;
    uint64_t bytes_done = 0;
    uint64_t bytes_left = 0;
    uint64_t unsized = 0;
    uint64_t rate = 0;
    bool has_progress = false;

    void add(const PObject &s)
    {
        has_progress = has_progress || has(s, "files_done");
        files_done += count(s, "files_done");
        // files_left wins when present and not null; only then does the older unfinished_files
        // count stand in, so the two are never added together for one session.
        files_left += has(s, "files_left") ? count(s, "files_left") : count(s, "unfinished_files");
        bytes_done += count(s, "bytes_done");
        bytes_left += count(s, "bytes_left");
        unsized += count(s, "files_unsized");
        rate += count(s, "bytes_per_second");
    }
};

// "12 of 40 files, 3.2 MiB of 10.0 MiB, 1.1 MiB/s, about 7 s left (5 files of unknown size)".
std::string progressText(const Totals &t)
{
    // Without any files_done there is nothing to compare against, so only the count of pending
    // files is shown, e.g. "7 pending".
    if (!t.has_progress) {
        return number(t.files_left) + " pending";
    }
    std::string text =
        number(t.files_done) + " of " + number(t.files_done + t.files_left) + " files";
    // The byte part is left out when no session reports sizes at all.
    if (t.bytes_done + t.bytes_left > 0) {
        text += ", " + bytesText(t.bytes_done) + " of " + bytesText(t.bytes_done + t.bytes_left);
    }
    if (t.rate > 0) {
        text += ", " + bytesText(t.rate) + "/s";
        if (t.bytes_left > 0) {
            // Rounds the seconds up: 10 bytes left at 3 bytes/s gives (10 + 2) / 3 = 4 s, never 0
            // while bytes remain.
            text += ", about " + durationText((t.bytes_left + t.rate - 1) / t.rate) + " left";
        }
    } else if (t.bytes_left > 0) {
        text += ", measuring the rate";
    }
    if (t.unsized > 0) {
        text +=
            " (" + number(t.unsized) + (t.unsized == 1 ? " file" : " files") + " of unknown size)";
    }
    return text;
}

// Folder and view of the sessions this tool added, keyed by session id.
std::map<uint64_t, json> rememberedSessions()
{
    std::map<uint64_t, json> out;
    json data = loadRemembered();
    for (auto it = data["sessions"].begin(); it != data["sessions"].end(); ++it) {
        // Keys of the "sessions" object are session ids written as decimal text; each value keeps
        // its folder and view.
        out[std::stoull(it.key())] = it.value();
    }
    return out;
}

void appendLine(std::string &out, const std::string &line)
{
    out += line + "\n";
}

void appendWorkers(std::string &out, const PObject &workers, uint64_t sess_id)
{
    if (!workers.isArray()) {
        return;
    }
    for (const PObject &w : workers.asArray()) {
        // The worker list covers every session, so each worker is matched by its session_id; a
        // worker without one counts as session 0.
        if (count(w, "session_id") != sess_id) {
            continue;
        }
        std::string line = "  " + textOf(w, "status") + " " + textOf(w, "path");
        if (count(w, "total_size") > 0) {
            line +=
                ": " + bytesText(count(w, "progress")) + " of " + bytesText(count(w, "total_size"));
        }
        appendLine(out, line);
    }
}

// The first few events that wait out a back-off, each with why it failed last.
void appendParked(std::string &out, const PObject &s)
{
    // Example: with four or more entries, the first three are printed and the fourth pass prints
    // the pointer to the full list instead; with exactly three, no pointer line appears.
    const size_t kShown = 3;
    if (!has(s, "parked_paths") || !s["parked_paths"].isArray()) {
        return;
    }
    size_t shown = 0;
    for (const PObject &p : s["parked_paths"].asArray()) {
        if (shown++ == kShown) {
            appendLine(out, "    ... ('aerolithctl --json status' lists them all)");
            break;
        }
        std::string line = "    " + textOf(p, "path") + ": " + textOf(p, "text");
        if (!textOf(p, "detail").empty()) {
            line += " (" + textOf(p, "detail") + ")";
        }
        appendLine(out, line + ", again in " + durationText(count(p, "retry_in")));
    }
}

void appendSession(std::string &out, const PObject &s, const PObject &workers,
                   const std::map<uint64_t, json> &known)
{
    uint64_t id = count(s, "session_id");
    std::string line = "session " + number(id) + ": " + sessionStateText(s);
    // Sessions this tool never recorded still get a line, only without the folder and view part.
    auto it = known.find(id);
    if (it != known.end()) {
        line += " - " + homeShort(it->second.value("sync_folder", "?")) + " <-> view " +
                number(it->second.value("view_id", uint64_t(0)));
    }
    appendLine(out, line + " on connection " + number(count(s, "connection_id")));
    Totals totals;
    totals.add(s);
    // A session with nothing left to transfer gets no progress line.
    if (totals.files_left > 0) {
        appendLine(out, "  " + progressText(totals));
    }
    appendWorkers(out, workers, id);
    if (count(s, "parked") > 0) {
        appendLine(out, "  " + number(count(s, "parked")) +
                            (count(s, "parked") == 1 ? " event waits" : " events wait") +
                            " to be tried again");
    }
    appendParked(out, s);
    if (has(s, "last_error")) {
        appendLine(out, "  error: " + lastErrorText(s["last_error"]));
    }
    if (has(s, "away") && s["away"].isArray()) {
        for (const PObject &away : s["away"].asArray()) {
            appendLine(out, "  away: " + lastErrorText(away));
        }
    }
    if (s.hasMember("conditions") && s["conditions"].isArray()) {
        for (const PObject &c : s["conditions"].asArray()) {
            appendLine(out, "  note: " + lastErrorText(c));
        }
    }
}

// The "state" field wins; only when it is empty does the "status" field decide between connected
// and not connected.
std::string connectionStateText(const PObject &c)
{
    std::string state = textOf(c, "state");
    if (state == "unused") {
        return "not used by any session";
    }
    if (!state.empty()) {
        return state;
    }
    return textOf(c, "status") == "connected" ? "connected" : "not connected";
}

} // namespace

std::string bytesText(uint64_t bytes)
{
    const char *units[] = {"KiB", "MiB", "GiB", "TiB"};
    if (bytes < 1024) {
        return number(bytes) + " B";
    }
    // Example: 1536 bytes gives 1.5 KiB; 5000000 bytes divides twice to about 4.77, printed as
    // "4.8 MiB".
    double value = static_cast<double>(bytes) / 1024.0;
    size_t unit = 0;
    // Stops at TiB, the last unit, so larger sizes keep growing in TiB rather than running past
    // the table.
    while (value >= 1024.0 && unit + 1 < sizeof(units) / sizeof(units[0])) {
        value /= 1024.0;
        ++unit;
    }
    char text[32];
    std::snprintf(text, sizeof(text), "%.1f %s", value, units[unit]);
    return text;
}

std::string durationText(uint64_t seconds)
{
    if (seconds < 60) {
        return number(seconds) + " s";
    }
    if (seconds < 3600) {
        uint64_t rest = seconds % 60;
        return number(seconds / 60) + " min" + (rest > 0 ? " " + number(rest) + " s" : "");
    }
    // Seconds are dropped from hour values: 3725 s gives "1 h 2 min", and 3600 s gives just "1 h".
    uint64_t minutes = (seconds % 3600) / 60;
    return number(seconds / 3600) + " h" + (minutes > 0 ? " " + number(minutes) + " min" : "");
}

// Folds the different spellings into one word each; progressLine relies on the folded "paused" to
// skip paused sessions.
std::string sessionStateText(const PObject &session)
{
    std::string state = textOf(session, "state");
    if (state.empty()) {
        state = textOf(session, "status");
    }
    if (state == "idle" || state == "uptodate") {
        return "idle";
    }
    if (state == "pause" || state == "paused") {
        return "paused";
    }
    if (state == "unavailable") {
        return "unavailable";
    }
    if (state == "starting") {
        return "starting (being added again)";
    }
    return state.empty() ? "unknown" : state;
}

std::string lastErrorText(const PObject &error)
{
    // Anything that is not a map is shown as its JSON text rather than dropped.
    if (!error.isMap()) {
        return objectToJson(error).dump();
    }
    std::string text = textOf(error, "text");
    if (text.empty()) {
        text = "error";
    }
    // Pieces join in a fixed order, e.g. "timeout (code 5): no reply at /a/b since 14:03:05"; a
    // missing text becomes "error".
    if (has(error, "code")) {
        text += " (code " + std::to_string(static_cast<long long>(error["code"].asUInt64())) + ")";
    }
    if (!textOf(error, "detail").empty()) {
        text += ": " + textOf(error, "detail");
    }
    if (!textOf(error, "path").empty()) {
        text += " at " + textOf(error, "path");
    }
    if (count(error, "since") > 0) {
        text += " since " + clockText(count(error, "since"));
    }
    return text;
}

std::string statusText(const PObject &status)
{
    std::string out;
    const PObject &sessions = status["session_list"];
    const PObject &connections = status["connection_list"];
    // While the daemon is starting, sessions and connections are still being re-added, so the "no
    // sessions" and "no connections" hints are held back.
    const bool starting = has(status, "starting") && status["starting"].asBool();
    if (starting) {
        uint64_t n = count(status, "readding_sessions");
        appendLine(out, "the daemon is starting: re-adding " + number(n) +
                            (n == 1 ? " session" : " sessions"));
    }
    if (!sessions.isArray() || sessions.asArray().empty()) {
        if (!starting) {
            appendLine(out, "no sessions (add one with 'aerolithctl add-session')");
        }
    } else {
        // The remembered sessions are read from disk only when there is at least one session to
        // show.
        std::map<uint64_t, json> known = rememberedSessions();
        for (const PObject &s : sessions.asArray()) {
            appendSession(out, s, status["worker_list"], known);
        }
    }
    if (!connections.isArray() || connections.asArray().empty()) {
        if (!starting) {
            appendLine(out, "no connections (add one with 'aerolithctl connect')");
        }
        return out;
    }
    for (const PObject &c : connections.asArray()) {
        std::string line =
            "connection " + number(count(c, "connection_id")) + ": " + connectionStateText(c);
        if (has(c, "last_error")) {
            line += " - " + lastErrorText(c["last_error"]);
        }
        appendLine(out, line);
        if (has(c, "limits")) {
            appendLine(out, "  limits: " + limitsText(c["limits"]));
        }
    }
    if (has(status, "limits")) {
        appendLine(out, "limits: " + limitsText(status["limits"]));
    }
    return out;
}

// Returns an empty string when nothing is transferring, so a caller can print nothing in that
// case.
std::string progressLine(const PObject &status)
{
    const PObject &sessions = status["session_list"];
    if (!sessions.isArray()) {
        return std::string();
    }
    Totals totals;
    size_t syncing = 0;
    for (const PObject &s : sessions.asArray()) {
        if (sessionStateText(s) == "paused") {
            continue;
        }
        Totals one;
        one.add(s);
        // A separate Totals per session tests whether it has files left, so idle sessions add none
        // of their counts to the shared sum.
        if (one.files_left > 0) {
            totals.add(s);
            ++syncing;
        }
    }
    if (syncing == 0) {
        return std::string();
    }
    // One session gives "syncing: ..."; two or more give "syncing 2 sessions: ...".
    return "syncing" + (syncing > 1 ? " " + number(syncing) + " sessions" : std::string()) + ": " +
           progressText(totals);
}
