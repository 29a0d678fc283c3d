// SPDX-License-Identifier: MPL-2.0
#include "ctl-notify-text.h"

#include "error-code.h"

namespace
{

std::string number(uint64_t value)
{
    return std::to_string(static_cast<unsigned long long>(value));
}

// A signed error code and its text: the daemon's own words when it sends them.
std::string errorText(const PObject &msg, const char *code_member)
{
    // The code comes as an unsigned 64-bit value; casting it to long long makes a negative code
    // readable again, e.g. 18446744073709551615 prints as -1.
    long long code = static_cast<long long>(msg[code_member].asUInt64());
    std::string text = textOf(msg, "text");
    // An empty "text" from the daemon falls back to GetErrorString for the same code.
    if (text.empty()) {
        text = GetErrorString(static_cast<int>(code));
    }
    return text + " (code " + std::to_string(code) + ")";
}

// Event types 1 to 4 name the change; any other number, 0 included, reads as "synced".
std::string changeText(uint64_t type)
{
    switch (type) {
    case 1:
        return "added";
    case 2:
        return "removed";
    case 3:
        return "changed";
    case 4:
        return "renamed";
    default:
        return "synced";
    }
}

std::string fileOf(const PObject &msg)
{
    std::string path = textOf(msg, "path");
    bool dir = msg.hasMember("is_dir") && msg["is_dir"].asBool();
    // E.g. session 3, path "/docs", is_dir 1 gives "session 3: /docs/".
    return "session " + number(msg["session_id"].asUInt64()) + ": " + path + (dir ? "/" : "");
}

} // namespace

std::string notificationText(const PObject &msg, pid_t daemon_pid)
{
    // A message with "daemon_port" is the daemon's start notice and is tested before "notify".
    if (msg.hasMember("daemon_port")) {
        return "the daemon runs (process " + std::to_string(static_cast<long>(daemon_pid)) +
               "), control port " + number(msg["daemon_port"].asUInt64());
    }
    std::string kind = textOf(msg, "notify");
    if (kind == "error") {
        // A connection id, when present, names the place of the error over the session id.
        std::string where = msg.hasMember("connection_id")
                                ? "connection " + number(msg["connection_id"].asUInt64())
                                : "session " + number(msg["session_id"].asUInt64());
        // Error type 0 reports that an earlier error is over.
        if (msg["error_type"].asUInt64() == 0) {
            return where + " works again";
        }
        std::string path = textOf(msg, "path");
        return "error: " + where + ": " + errorText(msg, "error_type") +
               (path.empty() ? "" : " at " + path);
    }
    if (kind == "locked_file") {
        const PObject &error = msg["error"];
        // The locked file's code is shown only when the nested "error" map has one.
        std::string code =
            error.hasMember("code")
                ? " (code " + std::to_string(static_cast<long long>(error["code"].asUInt64())) + ")"
                : "";
        return "locked, tried again later: " + fileOf(msg) + code;
    }
    if (kind == "readonly_file") {
        return "read-only, not uploaded: " + fileOf(msg);
    }
    if (kind == "recent_file") {
        return changeText(msg["event_type"].asUInt64()) + ": " + fileOf(msg);
    }
    if (kind == "syncing_file") {
        return std::string();
    }
    // A kind not known here is printed whole as JSON.
    return objectToJson(msg).dump();
}
