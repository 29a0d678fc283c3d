// SPDX-License-Identifier: MPL-2.0
// What the user interface has told the daemon, kept across daemon restarts: the daemon
// keeps no connections or sessions of its own, so whoever starts it sends them again.
// The record lives in $XDG_CONFIG_HOME/aerolithctl/remembered.json (~/.config when the
// variable is unset). It holds the connections' tokens and passwords, so it is written for
// its owner only and replaced atomically on every change.
#include "ctl.h"

#include "ctl-files.h"

#include <cstdio>
#include <set>

namespace
{

bool save(const json &data)
{
    return writePrivateFile(rememberedPath(), data.dump(2) + "\n");
}

std::string idOf(const PObject &msg, const char *member)
{
    return msg.hasMember(member) ? std::to_string(msg[member].asUInt64()) : std::string("0");
}

// Marks the sessions a pause or resume selects.
void setPaused(json &data, const PObject &msg, bool paused)
{
    bool by_session = msg.hasMember("session_id");
    bool by_connection = msg.hasMember("connection_id");
    uint64_t sess = by_session ? msg["session_id"].asUInt64() : 0;
    uint64_t conn = by_connection ? msg["connection_id"].asUInt64() : 0;
    for (auto it = data["sessions"].begin(); it != data["sessions"].end(); ++it) {
        uint64_t id = std::stoull(it.key());
        uint64_t conn_id = it.value().value("connection_id", uint64_t(0));
        if ((by_session && (sess == 0 || sess == id)) ||
            (by_connection && (conn == 0 || conn == conn_id))) {
            data["paused"][it.key()] = paused;
        }
    }
}

} // namespace

std::set<uint64_t> idsIn(const PObject &status, const char *list, const char *member)
{
    std::set<uint64_t> ids;
    if (status.isMap() && status.hasMember(list) && status[list].isArray()) {
        for (const PObject &item : status[list].asArray()) {
            ids.insert(item[member].asUInt64());
        }
    }
    return ids;
}

int daemonHolds(const Options &opt, const char *list, const char *member, uint64_t id, bool &holds)
{
    PObject request;
    request["action"] = "get_status";
    PObject status;
    int code = exchangeMessage(opt, request, status);
    holds = idsIn(status, list, member).count(id) != 0;
    return code;
}

namespace
{

bool held(const std::set<uint64_t> &ids, const std::string &key)
{
    return ids.count(std::stoull(key)) != 0;
}

// Keeps the limits of one set_limits over those remembered for the same daemon or
// connection ("0" is the daemon as a whole); a reset forgets them all.
void rememberLimits(json &data, const PObject &msg)
{
    if (msg.hasMember("reset") && msg["reset"].asBool()) {
        data["limits"] = json::object();
        return;
    }
    std::string id = idOf(msg, "connection_id");
    json &entry = data["limits"][id];
    if (!entry.is_object()) {
        entry = json{{"action", "set_limits"}};
        if (id != "0") {
            entry["connection_id"] = std::stoull(id);
        }
    }
    for (const char *member : {"limit_up", "limit_down"}) {
        if (msg.hasMember(member)) {
            entry[member] = msg[member].asUInt64();
        }
    }
}

struct Replay {
    std::vector<json> messages;
    size_t connections = 0;
    size_t sessions = 0;
    // Sessions left out because their connection is neither remembered nor held: the
    // daemon refuses a session without its connection. The session's id and its
    // connection's.
    std::vector<std::pair<std::string, uint64_t>> waiting;
};

// The messages that bring the daemon to the remembered state; with `status` (a get_status
// reply) only what the daemon does not hold yet.
Replay messagesFor(json &data, const PObject *status)
{
    std::set<uint64_t> sessions_held;
    std::set<uint64_t> connections_held;
    if (status != nullptr) {
        sessions_held = idsIn(*status, "session_list", "session_id");
        connections_held = idsIn(*status, "connection_list", "connection_id");
    }
    Replay replay;
    for (auto it = data["connections"].begin(); it != data["connections"].end(); ++it) {
        if (!held(connections_held, it.key())) {
            replay.messages.push_back(it.value());
            ++replay.connections;
        }
    }
    std::vector<std::string> added;
    for (auto it = data["sessions"].begin(); it != data["sessions"].end(); ++it) {
        if (held(sessions_held, it.key())) {
            continue;
        }
        uint64_t conn_id = it.value().value("connection_id", uint64_t(0));
        if (!data["connections"].contains(std::to_string(conn_id)) &&
            connections_held.count(conn_id) == 0) {
            replay.waiting.emplace_back(it.key(), conn_id);
            continue;
        }
        replay.messages.push_back(it.value());
        added.push_back(it.key());
        ++replay.sessions;
    }
    for (const std::string &id : added) {
        if (!data["paused"].value(id, true)) {
            replay.messages.push_back(json{{"action", "resume"}, {"session_id", std::stoull(id)}});
        }
    }
    // Limits set with "limit" are sent every time: a linked daemon may have been given
    // other ones meanwhile, and setting them again changes nothing else.
    for (auto it = data["limits"].begin(); it != data["limits"].end(); ++it) {
        replay.messages.push_back(it.value());
    }
    return replay;
}

// Sends the messages in order; the number that failed, each named on standard error.
int sendAll(const Options &opt, const std::vector<json> &messages)
{
    int failures = 0;
    for (const json &message : messages) {
        PObject request;
        PObject reply;
        std::string error;
        if (!jsonToObject(message, request, error) || exchangeMessage(opt, request, reply) != 0 ||
            !replyError(reply).empty()) {
            std::string action = message.value("action", std::string("?"));
            std::fprintf(stderr, "aerolithctl: sending the remembered %s again failed%s\n",
                         action.c_str(),
                         replyError(reply).empty() ? "" : (": " + replyError(reply)).c_str());
            ++failures;
        }
    }
    return failures;
}

} // namespace

std::string rememberedPath()
{
    return configHome() + "/aerolithctl/remembered.json";
}

json loadRemembered()
{
    std::string text;
    json data =
        readWholeFile(rememberedPath(), text) ? json::parse(text, nullptr, false) : json::object();
    if (!data.is_object()) {
        data = json::object();
    }
    for (const char *key : {"connections", "sessions", "paused", "limits"}) {
        if (!data.contains(key) || !data[key].is_object()) {
            data[key] = json::object();
        }
    }
    // Earlier versions stored a changed connection as its "reload_connection", which a
    // freshly started daemon does not hold and so ignores: what a start needs is the link.
    for (auto &connection : data["connections"]) {
        if (connection.is_object()) {
            connection["action"] = "link_connection";
        }
    }
    return data;
}

namespace
{

json rememberedEntry(const char *kind, uint64_t id)
{
    json data = loadRemembered();
    std::string key = std::to_string(id);
    return data[kind].contains(key) ? data[kind][key] : json();
}

} // namespace

json rememberedSession(uint64_t sess_id)
{
    return rememberedEntry("sessions", sess_id);
}

json rememberedConnection(uint64_t conn_id)
{
    return rememberedEntry("connections", conn_id);
}

bool remembersSessionsOf(uint64_t conn_id)
{
    json data = loadRemembered();
    for (const json &session : data["sessions"]) {
        if (session.value("connection_id", uint64_t(0)) == conn_id) {
            return true;
        }
    }
    return false;
}

void rememberAction(const PObject &request)
{
    ustring action = request["action"].asString();
    json data = loadRemembered();
    if (action == "link") {
        data["linked"] = true;
    } else if (action == "unlink") {
        data["linked"] = false;
    } else if (action == "link_connection" || action == "reload_connection") {
        // Kept as the link a freshly started daemon needs, whichever way it was made.
        json connection = objectToJson(request);
        connection["action"] = "link_connection";
        data["connections"][idOf(request, "connection_id")] = connection;
    } else if (action == "unlink_connection") {
        if (idOf(request, "connection_id") == "0") {
            data["connections"] = json::object();
            json daemon_wide = data["limits"].value("0", json());
            data["limits"] = json::object();
            if (!daemon_wide.is_null()) {
                data["limits"]["0"] = daemon_wide;
            }
        } else {
            data["connections"].erase(idOf(request, "connection_id"));
            data["limits"].erase(idOf(request, "connection_id"));
        }
    } else if (action == "add_session") {
        std::string id = idOf(request, "session_id");
        json session = objectToJson(request);
        // Adopting the folder's content is a decision made once, not at every replay.
        session.erase("adopt");
        data["sessions"][id] = session;
        data["paused"][id] = true; // a new session starts paused until "resume"
    } else if (action == "remove_session") {
        std::string id = idOf(request, "session_id");
        if (id == "0") {
            data["sessions"] = json::object();
            data["paused"] = json::object();
        } else {
            data["sessions"].erase(id);
            data["paused"].erase(id);
        }
    } else if (action == "pause" || action == "resume") {
        setPaused(data, request, action == "pause");
    } else if (action == "set_limits") {
        rememberLimits(data, request);
    } else {
        return;
    }
    if (!save(data)) {
        std::fprintf(stderr, "aerolithctl: cannot write %s\n", rememberedPath().c_str());
    }
}

int replayRemembered(const Options &opt, bool only_missing)
{
    json data = loadRemembered();
    PObject status;
    if (only_missing) {
        PObject request;
        request["action"] = "get_status";
        if (exchangeMessage(opt, request, status) != 0) {
            return 1;
        }
    }
    Replay replay = messagesFor(data, only_missing ? &status : nullptr);
    if (!only_missing) {
        // The notification reader of `aerolithctl start` reads every notification a
        // connection carries.
        replay.messages.insert(replay.messages.begin(),
                               json{{"action", "link"}, {"notify_batch", true}});
    }
    int failures = sendAll(opt, replay.messages);
    if (opt.json_output && !only_missing) {
        std::printf("aerolithctl: sent %zu remembered messages to the daemon (%d failed)\n",
                    replay.messages.size(), failures);
    } else if (!opt.json_output && (replay.connections > 0 || replay.sessions > 0)) {
        std::printf("sent the remembered connections (%zu) and sessions (%zu) to the daemon%s\n",
                    replay.connections, replay.sessions,
                    failures == 0 ? "" : (", " + std::to_string(failures) + " failed").c_str());
    }
    for (const auto &waiting : replay.waiting) {
        std::printf("%ssession %s waits for connection %llu: 'aerolithctl connect "
                    "--connection-id %llu ...' brings it back\n",
                    opt.json_output ? "aerolithctl: " : "", waiting.first.c_str(),
                    static_cast<unsigned long long>(waiting.second),
                    static_cast<unsigned long long>(waiting.second));
    }
    std::fflush(stdout);
    return failures;
}
