// SPDX-License-Identifier: MPL-2.0
#include "ctl.h"

#include "config.h"
#include "ctl-files.h"
#include "ipc.h"
#include "lock-file.h"

#include <chrono>
#include <cstdio>
#include <thread>

namespace
{

// Seconds to wait for a reply; linking opens databases and may take a moment.
const unsigned int kReplyTimeout = 60;
// How long a command waits for a daemon that is being started.
const std::chrono::seconds kStartWait(20);

// The quote that can enclose `text` in a configuration value, or 0 when neither can.
char quoteFor(const std::string &text)
{
    // Prefers the double quote. Text containing `"` gets the single quote. Text containing both
    // gets 0, and writeState then leaves config out.
    if (text.find('"') == std::string::npos) {
        return '"';
    }
    return text.find('\'') == std::string::npos ? '\'' : 0;
}

// Whether an "aerolithctl start" for this state file runs (it may not have written the
// state yet: a command typed right after "aerolithctl start &" waits for it).
bool startInProgress(const std::string &state_path)
{
    // The live holder of the ".lock" file beside the state file is taken as a start still running.
    return ProcessAlive(LockFile::ReadHolder(state_path + ".lock"));
}

void waitForState(const std::string &state_path, DaemonState &state)
{
    // Polls every 50 ms and stops on whichever comes first: the state becomes readable, the
    // starter exits, or 20 seconds pass. The caller reads the state again afterwards.
    auto deadline = std::chrono::steady_clock::now() + kStartWait;
    while (!readState(state_path, state) && startInProgress(state_path) &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

} // namespace

int fail(const std::string &text, int code)
{
    std::fprintf(stderr, "aerolithctl: %s\n", text.c_str());
    return code;
}

// ---- JSON and control messages ----

bool jsonToObject(const json &in, PObject &out, std::string &error)
{
    // Booleans become the integers 0 and 1. Floating-point numbers reach the default case and are
    // refused. Conversion stops at the first element that fails, leaving out partly filled.
    switch (in.type()) {
    case json::value_t::null:
        out.clear();
        return true;
    case json::value_t::boolean:
        out = static_cast<uint64_t>(in.get<bool>() ? 1 : 0);
        return true;
    case json::value_t::number_unsigned:
        out = in.get<uint64_t>();
        return true;
    case json::value_t::number_integer:
        // Negative integers are cast to uint64_t, so -1 becomes 18446744073709551615.
        out = static_cast<uint64_t>(in.get<int64_t>());
        return true;
    case json::value_t::string:
        out = ustring(in.get_ref<const std::string &>());
        return true;
    case json::value_t::array: {
        out = PObject::array_type();
        for (const json &item : in) {
            PObject element;
            if (!jsonToObject(item, element, error)) {
                return false;
            }
            out.asArray().push_back(element);
        }
        return true;
    }
    case json::value_t::object: {
        out = PObject::map_type();
        for (auto it = in.begin(); it != in.end(); ++it) {
            if (!jsonToObject(it.value(), out[ustring(it.key())], error)) {
                return false;
            }
        }
        return true;
    }
    default:
        error = "only objects, arrays, strings, integers, true, false and null can be sent";
        return false;
    }
}

json objectToJson(const PObject &in)
{
    switch (in.getType()) {
    case PObject::TYPE_INTEGER: {
        uint64_t value = in.asUInt64();
        // Values above INT64_MAX come out as the signed int64_t. That mirrors jsonToObject:
        // 18446744073709551615 prints as -1 and converts back to the same value.
        if (value > static_cast<uint64_t>(INT64_MAX)) {
            return json(static_cast<int64_t>(value));
        }
        return json(value);
    }
    case PObject::TYPE_STRING:
        return json(std::string(in.asString().c_str_utf8()));
    case PObject::TYPE_BINARY: {
        const PObject::binary_type &b = in.asBinary();
        // A binary value is shown by its path, offset and length, not by its bytes.
        return json{{"binary", std::string(b.path.c_str_utf8())},
                    {"offset", b.offset},
                    {"length", b.length}};
    }
    case PObject::TYPE_ARRAY: {
        json out = json::array();
        for (const PObject &item : in.asArray()) {
            out.push_back(objectToJson(item));
        }
        return out;
    }
    case PObject::TYPE_MAP: {
        json out = json::object();
        for (const auto &item : in.asMap()) {
            out[std::string(item.first.c_str_utf8())] = objectToJson(item.second);
        }
        return out;
    }
    default:
        return json(nullptr);
    }
}

void printLine(const PObject &obj)
{
    // The replace handler substitutes invalid UTF-8 instead of throwing. Flushing makes each line
    // reach a pipe as soon as it is printed.
    std::string text = objectToJson(obj).dump(-1, ' ', false, json::error_handler_t::replace);
    std::fprintf(stdout, "%s\n", text.c_str());
    std::fflush(stdout);
}

std::string textOf(const PObject &obj, const char *member)
{
    // Returns "" when obj is not a map, lacks the member, or holds a non-string there.
    if (!obj.isMap() || !obj.hasMember(member) || !obj[member].isString()) {
        return std::string();
    }
    return obj[member].asString().c_str_utf8();
}

// ---- state file ----

bool writeState(const std::string &path, const DaemonState &state)
{
    std::string text = "daemon_port = " + std::to_string(state.port) +
                       "\npid = " + std::to_string(static_cast<long>(state.pid)) + "\n";
    char quote = quoteFor(state.config);
    if (!state.config.empty() && quote != 0) {
        text += std::string("config = ") + quote + state.config + quote + "\n";
    }
    // The line is written only when true; readState treats a missing line as false.
    if (state.replaying) {
        text += "replaying = 1\n";
    }
    return writePrivateFile(path, text);
}

bool readState(const std::string &path, DaemonState &state)
{
    Config file;
    // An unreadable file, or one without daemon_port, counts as no state. A port outside 1..65535
    // also makes the result false. A missing pid reads as 0, which skips the liveness check in
    // exchangeMessage.
    if (file.read(ustring(path)) != 0 || !file.has("daemon_port")) {
        return false;
    }
    state.port = file.get_int("daemon_port");
    state.pid = file.has("pid") ? file.get_int("pid") : 0;
    state.config = file.has("config") ? file["config"].c_str_utf8() : "";
    state.replaying = file.has("replaying") && file.get_int("replaying") != 0;
    return state.port >= 1 && state.port <= 65535;
}

// ---- send ----

int exchangeMessage(const Options &opt, const PObject &request, PObject &reply, std::string *why)
{
    // Says why no daemon answered: on standard error, or to a caller that shows it itself.
    auto fail = [why](const std::string &text, int code) {
        // Inside this function, fail means this lambda; ::fail is the version that prints.
        if (why == nullptr) {
            return ::fail(text, code);
        }
        *why = text;
        return code;
    };
    int port = opt.port;
    // A port given with --port (a value above 0) bypasses the state file entirely.
    if (port <= 0) {
        DaemonState state;
        // Waits only when the state cannot yet be read and a start is still holding the lock.
        if (!readState(opt.state_path, state) && startInProgress(opt.state_path)) {
            waitForState(opt.state_path, state);
        }
        if (!readState(opt.state_path, state)) {
            return fail("no daemon is running: no control port in " + opt.state_path +
                            " (start one with 'aerolithctl start', or give --port)",
                        EXIT_NO_DAEMON);
        }
        // A pid of 0 is not checked, so a state file without a pid is trusted by its port alone.
        if (state.pid > 0 && !ProcessAlive(state.pid)) {
            return fail("no daemon is running: " + opt.state_path + " is left from " +
                            DescribeProcess(state.pid) + " (start one with 'aerolithctl start')",
                        EXIT_NO_DAEMON);
        }
        port = state.port;
    }
    std::string where = "127.0.0.1:" + std::to_string(port);
    IPCSender sender;
    sender.setTimeout(kReplyTimeout);
    if (sender.connect(port) != 0) {
        return fail("cannot reach the daemon at " + where, EXIT_NO_DAEMON);
    }
    // Read before sending, because a stop is answered by closing the connection rather than by a
    // reply.
    bool is_stop = request["action"].asString() == "stop";
    if (sender.send(request) != 0) {
        return fail("cannot send the message to the daemon at " + where, EXIT_NO_DAEMON);
    }
    if (is_stop) {
        // No reply to a stop: the daemon closes the connection once it has unlinked.
        sender.recv(reply);
        return EXIT_OK;
    }
    if (sender.recv(reply) != 0) {
        return fail("no reply from the daemon at " + where, EXIT_NO_DAEMON);
    }
    return EXIT_OK;
}

std::string replyError(const PObject &reply)
{
    if (!reply.isMap() || !reply.hasMember("error")) {
        return std::string();
    }
    std::string text = textOf(reply, "error");
    // An error whose value is not a string, or is an empty string, is shown as its JSON, for
    // example {"code":3}.
    return text.empty() ? objectToJson(reply["error"]).dump() : text;
}

int sendMessage(const Options &opt, const PObject &request, const std::string &done)
{
    PObject reply;
    int status = exchangeMessage(opt, request, reply);
    // For a stop, or when no daemon answered, the reply is not inspected and rememberAction is
    // skipped.
    if (status != EXIT_OK || request["action"].asString() == "stop") {
        if (status == EXIT_OK && !opt.json_output && !done.empty()) {
            std::printf("%s\n", done.c_str());
        }
        return status;
    }
    std::string error = replyError(reply);
    if (opt.json_output) {
        // In JSON mode the whole reply is printed even when it is a refusal; the refusal still
        // makes the exit status a failure.
        printLine(reply);
    } else if (error.empty() && !done.empty()) {
        std::printf("%s\n", done.c_str());
    }
    if (!error.empty()) {
        return fail("the daemon refused: " + error);
    }
    // Reached only for a successful, non-stop request.
    rememberAction(request);
    return EXIT_OK;
}
