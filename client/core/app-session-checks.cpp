// SPDX-License-Identifier: MPL-2.0
#include "client/core/app-session-checks.h"

#include "client/core/app-session-env.h"
#include "client/core/connection.h"
#include "client/core/registry.h"
#include "client/event-db.h"
#include "lock-file.h"
#include "log.h"

#include <climits>
#include <cstdlib>
#include <list>
#include <string>

namespace
{

const char kComponent[] = "client_debug";

// The path with symbolic links and "." or ".." resolved when it exists; otherwise as given,
// without trailing slashes.
std::string Canonical(const ustring &path)
{
    std::string text = path.c_str_utf8();
    char resolved[PATH_MAX];
    if (::realpath(text.c_str(), resolved) != nullptr) {
        return resolved;
    }
    while (text.size() > 1 && text.back() == '/') {
        text.pop_back();
    }
    return text;
}

// Whether `inner` lies strictly below `outer`.
bool IsBelow(const std::string &inner, const std::string &outer)
{
    std::string prefix = outer == "/" ? outer : outer + "/";
    return inner.size() > prefix.size() && inner.compare(0, prefix.size(), prefix) == 0;
}

std::string Id(uint64_t id)
{
    return std::to_string(static_cast<unsigned long long>(id));
}

// The reason the folder clashes with another session's, or empty.
std::string FolderClash(const std::string &folder, const Registry::Entry &other)
{
    std::string theirs = Canonical(other.local_path);
    if (folder == theirs) {
        return "The folder " + folder + " is already the folder of session " + Id(other.sess_id) +
               ".";
    }
    if (IsBelow(folder, theirs)) {
        return "The folder " + folder + " lies inside the folder of session " + Id(other.sess_id) +
               " (" + theirs + ").";
    }
    if (IsBelow(theirs, folder)) {
        return "The folder " + folder + " contains the folder of session " + Id(other.sess_id) +
               " (" + theirs + ").";
    }
    return std::string();
}

// Why the new session may not use its folder next to the sessions already registered (a
// session of the same id is being replaced: not compared). A configuration directory of
// another folder is refused before, by the folder guard's record.
std::string RegistryClash(uint64_t sess_id, const std::string &folder)
{
    std::list<Registry::Entry> entries;
    Registry::getInstance().GetAll(entries);
    for (const Registry::Entry &other : entries) {
        if (other.sess_id == sess_id) {
            continue;
        }
        std::string clash = FolderClash(folder, other);
        if (!clash.empty()) {
            return clash;
        }
    }
    return std::string();
}

// Why the session's databases cannot be ours: another process holds their lock. Only a
// directory that holds the database folder can be locked already.
std::string LockClash(const ustring &local_path, const ustring &config_path)
{
    SessionPaths paths(local_path, config_path);
    if (!IsDirectoryPath(config_path + "/db")) {
        return std::string();
    }
    LockFile::Result result = LockFile::UNAVAILABLE;
    pid_t holder = 0;
    AcquireSharedLock(FileEventDB::LockPathOf(paths.event_db_path), result, holder);
    if (result != LockFile::HELD_ELSEWHERE) {
        return std::string();
    }
    return "The configuration directory " + std::string(config_path.c_str_utf8()) +
           " is in use by " + DescribeProcess(holder) + ".";
}

std::string Refusal(const PObject &msg)
{
    uint64_t sess_id = msg["session_id"].asUInt64();
    uint64_t conn_id = msg["connection_id"].asUInt64();
    if (sess_id == 0) {
        return "Session id 0 is not allowed: it stands for every session.";
    }
    Connection connection;
    if (ConnectionManager::getInstance().get(conn_id, connection) != 0) {
        return "Connection " + Id(conn_id) + " is not linked.";
    }
    ustring local_path = msg["sync_folder"].asString();
    ustring config_path = msg["config_path"].asString();
    std::string folder = Canonical(local_path);
    std::string config = Canonical(config_path);
    if (config == folder || IsBelow(config, folder)) {
        return "The configuration directory " + config + " lies inside the folder " + folder +
               ", which would sync it.";
    }
    std::string clash = RegistryClash(sess_id, folder);
    return clash.empty() ? LockClash(local_path, config_path) : clash;
}

} // namespace

int CheckNewSession(const PObject &msg, PObject &response)
{
    std::string refusal = Refusal(msg);
    if (refusal.empty()) {
        return 0;
    }
    Logger::LogMsg(Logger::L_ERR, kComponent, "[ERROR] app.cpp(%d): session %llu is refused: %s\n",
                   __LINE__, static_cast<unsigned long long>(msg["session_id"].asUInt64()),
                   refusal.c_str());
    response["error"] = ustring(refusal);
    return -1;
}
