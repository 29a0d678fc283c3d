// SPDX-License-Identifier: MPL-2.0
// Shared pieces of aerolithctl, the command-line stand-in for the desktop user interface:
// exit codes, global options, JSON <-> control messages, the state file and sending one
// control message.
#pragma once

#include "protocol/object.h"

#include <nlohmann/json.hpp>

#include <set>
#include <string>
#include <sys/types.h>
#include <vector>

using json = nlohmann::json;

// What every verb exits with.
enum ExitCode {
    EXIT_OK = 0,
    EXIT_FAILED = 1,    // the daemon answered with an error, or a local step failed
    EXIT_USAGE = 2,     // the command line is wrong
    EXIT_NO_DAEMON = 3, // no daemon is reachable
    EXIT_TIMEOUT = 4,   // wait-idle: not idle in time
    EXIT_STUCK = 5,     // wait-idle: a session cannot become idle by itself
};

// The options every verb understands, wherever they stand on the command line.
struct Options {
    std::string state_path;
    int port = -1;
    bool json_output = false;
    std::string verb;
    // The verb's own words, the global options taken out.
    std::vector<std::string> args;
};

// Prints "aerolithctl: TEXT" to standard error; returns `code`.
int fail(const std::string &text, int code = EXIT_FAILED);

bool jsonToObject(const json &in, PObject &out, std::string &error);
json objectToJson(const PObject &in);
// One JSON line on standard output.
void printLine(const PObject &obj);
// The text of a string member, empty when absent.
std::string textOf(const PObject &obj, const char *member);

// The state file of a running "aerolithctl start": the daemon's control port, its process
// and the configuration it runs with.
struct DaemonState {
    int port = -1;
    pid_t pid = 0;
    std::string config;
    // "start" is still sending the daemon its remembered connections and sessions.
    bool replaying = false;
};
bool writeState(const std::string &path, const DaemonState &state);
// false when the file is missing or holds no valid port.
bool readState(const std::string &path, DaemonState &state);

// Sends one control message and reads its reply. EXIT_OK, or EXIT_NO_DAEMON after saying
// why on standard error (in `why` instead, when given).
int exchangeMessage(const Options &opt, const PObject &request, PObject &reply,
                    std::string *why = nullptr);
// The daemon's error text of a reply, empty when it reports none.
std::string replyError(const PObject &reply);
// Sends one control message and reports the outcome: with --json the reply as one JSON
// line, else `done` (when not empty) on success; a refusal's text goes to standard error.
// Remembers what the daemon accepted. The exit code.
int sendMessage(const Options &opt, const PObject &request, const std::string &done);

// What the user interface has told the daemon (connections, sessions, pause state), sent
// again whenever "start" starts it.
std::string rememberedPath();
json loadRemembered();
// Records a request the daemon accepted (connections, sessions, pause and resume).
void rememberAction(const PObject &request);
// The remembered session of that id (null when none).
json rememberedSession(uint64_t sess_id);
// The remembered connection of that id, as its "link_connection" (null when none).
json rememberedConnection(uint64_t conn_id);
// The ids of a get_status list ("session_list" by "session_id", "connection_list" by
// "connection_id"); empty when the list is null.
std::set<uint64_t> idsIn(const PObject &status, const char *list, const char *member);
// Whether the daemon's get_status lists `id` in `list` (by `member`); EXIT_OK, or the exit
// code when the daemon cannot be asked.
int daemonHolds(const Options &opt, const char *list, const char *member, uint64_t id, bool &holds);
// Whether any remembered session belongs to that connection.
bool remembersSessionsOf(uint64_t conn_id);
// Sends link, then every remembered connection and session and the resumes (only those
// the daemon does not hold yet when `only_missing`). A session whose connection is neither
// remembered nor held is left out and named as waiting for it. Prints what it sent; the
// number of messages that failed.
int replayRemembered(const Options &opt, bool only_missing);
