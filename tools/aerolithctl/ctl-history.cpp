// SPDX-License-Identifier: MPL-2.0
// aerolithctl history and removed: what the server keeps of a session's past. Both take
// local paths (absolute, or relative to the current folder) and find their session from
// the folders that "get_status" lists; the daemon asks the server.
#include "ctl-verbs.h"

#include "ctl-files.h"
#include "ctl-history-words.h"
#include "ctl-status-text.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <set>

namespace
{

using Folders = std::vector<std::pair<uint64_t, std::string>>;

// Each session's folder as written, and where it leads on disk when that differs (the
// current folder a relative path starts from is the one on disk).
int sessionFolders(const Options &opt, Folders &folders)
{
    PObject request;
    request["action"] = "get_status";
    PObject reply;
    // A failed exchange returns its exit code as it is, and `folders` stays unchanged.
    int status = exchangeMessage(opt, request, reply);
    if (status != EXIT_OK) {
        return status;
    }
    const PObject &sessions = reply["session_list"];
    // A reply without a session list yields no folders but still succeeds; callers then find no
    // session.
    if (!sessions.isArray()) {
        return EXIT_OK;
    }
    for (const PObject &session : sessions.asArray()) {
        std::string folder = textOf(session, "folder");
        // Sessions without a folder cannot hold a local path, so they are skipped.
        if (folder.empty()) {
            continue;
        }
        const uint64_t id = session["session_id"].asUInt64();
        // The folder is normalised with "/" as the base, in the same form that `locate` gives the
        // local path.
        folders.emplace_back(id, lexicalPath("/", folder));
        char real[PATH_MAX];
        // The working directory that a relative path starts from is resolved on disk, so a folder
        // behind a symlink is also listed under its real path with the same id. If realpath fails,
        // for instance because the folder is gone, only the written form is kept.
        if (::realpath(folder.c_str(), real) != nullptr && folders.back().second != real) {
            folders.emplace_back(id, real);
        }
    }
    return EXIT_OK;
}

// The session and the path inside it of a local path. `wanted` (0: any) is the session
// the user named. The exit code.
int locate(const Options &opt, const Args &args, const std::string &local, uint64_t wanted,
           uint64_t &session, std::string &inside)
{
    Folders folders;
    int status = sessionFolders(opt, folders);
    if (status != EXIT_OK) {
        return status;
    }
    // The path is made absolute and then normalised by its words alone, so a removed file can
    // still be located.
    const std::string path = lexicalPath("/", absolutePath(local));
    // A named session narrows the folders to its own one or two entries; an id with none fails
    // before the path is checked.
    if (wanted != 0) {
        Folders only;
        for (const auto &folder : folders) {
            if (folder.first == wanted) {
                only.push_back(folder);
            }
        }
        if (only.empty()) {
            return fail("no session " + std::to_string(static_cast<unsigned long long>(wanted)));
        }
        folders.swap(only);
    }
    // When folders nest, sessionOfPath chooses the deepest one.
    if (!sessionOfPath(path, folders, session, inside)) {
        return args.usage(path + " is not inside " +
                          (wanted != 0 ? "that session's folder" : "a session folder"));
    }
    return EXIT_OK;
}

// Sends one history request. The reply, or the exit code after saying why: the daemon's
// own words ("the server keeps no history").
int ask(const Options &opt, const PObject &request, PObject &reply)
{
    int status = exchangeMessage(opt, request, reply);
    if (status != EXIT_OK) {
        return status;
    }
    // A transport failure is returned first; otherwise a non-empty error text from the reply
    // becomes the failure message.
    std::string error = replyError(reply);
    return error.empty() ? EXIT_OK : fail(error);
}

std::string timeText(uint64_t seconds)
{
    std::time_t t = static_cast<std::time_t>(seconds);
    struct tm parts;
    char text[32];
    // If the time cannot be converted or formatted, the raw second count is printed instead.
    if (::localtime_r(&t, &parts) == nullptr ||
        std::strftime(text, sizeof(text), "%Y-%m-%d %H:%M:%S", &parts) == 0) {
        return std::to_string(static_cast<unsigned long long>(seconds));
    }
    return text;
}

void printVersions(const PObject &versions)
{
    std::printf("%-10s  %-19s  %10s  %s\n", "VERSION", "TIME", "SIZE", "COMPUTER");
    for (const PObject &v : versions.asArray()) {
        // A removed entry shows "removed" even when it was a folder.
        std::string size = v["removed"].asBool() ? "removed"
                           : v["is_dir"].asBool() ? "folder"
                                                  : bytesText(v["size"].asUInt64());
        std::string computer = textOf(v, "computer_name");
        std::printf("%-10llu  %-19s  %10s  %s\n",
                    static_cast<unsigned long long>(v["sync_id"].asUInt64()),
                    timeText(v["time"].asUInt64()).c_str(), size.c_str(),
                    computer.empty() ? "-" : computer.c_str());
    }
}

json versionsJson(const PObject &versions)
{
    // The keys are renamed (sync_id to version, computer_name to computer); unlike the table, size
    // is always a number and there is no folder flag.
    json list = json::array();
    for (const PObject &v : versions.asArray()) {
        list.push_back({{"version", v["sync_id"].asUInt64()},
                        {"time", v["time"].asUInt64()},
                        {"size", v["size"].asUInt64()},
                        {"mtime", v["mtime"].asUInt64()},
                        {"hash", textOf(v, "hash")},
                        {"removed", v["removed"].asBool()},
                        {"computer", textOf(v, "computer_name")}});
    }
    return {{"versions", list}};
}

void printRemoved(const PObject &removed)
{
    std::printf("%-19s  %10s  %-10s  %s\n", "REMOVED", "SIZE", "VERSION", "PATH");
    for (const PObject &r : removed.asArray()) {
        // Folders get a trailing "/" so they stand apart from files in the PATH column.
        std::string path = textOf(r, "path") + (r["is_dir"].asBool() ? "/" : "");
        std::string moved = textOf(r, "moved_to");
        if (!moved.empty()) {
            path += " (moved to " + moved + ")";
        }
        std::printf("%-19s  %10s  %-10llu  %s\n", timeText(r["time"].asUInt64()).c_str(),
                    r["is_dir"].asBool() ? "folder" : bytesText(r["size"].asUInt64()).c_str(),
                    static_cast<unsigned long long>(r["sync_id"].asUInt64()), path.c_str());
    }
}

json removedJson(const PObject &removed)
{
    json list = json::array();
    for (const PObject &r : removed.asArray()) {
        // "moved_to" is added only when the server sent one.
        json item = {{"path", textOf(r, "path")},
                     {"version", r["sync_id"].asUInt64()},
                     {"time", r["time"].asUInt64()},
                     {"size", r["size"].asUInt64()},
                     {"dir", r["is_dir"].asBool()}};
        std::string moved = textOf(r, "moved_to");
        if (!moved.empty()) {
            item["moved_to"] = moved;
        }
        list.push_back(item);
    }
    return {{"removed", list}};
}

// removed's session and folder: PATH, or the root of --session-id, or of the one session.
int removedTarget(const Options &opt, Args &args, uint64_t &session, std::string &inside)
{
    uint64_t wanted = 0;
    // `wanted` stays 0 when no --session-id is given; an option given but not accepted by args.id
    // ends in usage.
    if (args.has("session-id") && !args.id("session-id", wanted)) {
        return args.usage();
    }
    if (!args.positional.empty()) {
        return locate(opt, args, args.positional[0], wanted, session, inside);
    }
    // Without a PATH the whole session is listed, starting from its root.
    inside = "/";
    if (wanted != 0) {
        // An id given without a PATH is sent as is, without being checked against the session
        // list.
        session = wanted;
        return EXIT_OK;
    }
    Folders folders;
    int status = sessionFolders(opt, folders);
    if (status != EXIT_OK) {
        return status;
    }
    // A set of ids is built because one session can appear twice, once written and once resolved;
    // zero sessions or several leave the choice unclear.
    std::set<uint64_t> ids;
    for (const auto &folder : folders) {
        ids.insert(folder.first);
    }
    if (ids.size() != 1) {
        return args.usage("name a folder or --session-id");
    }
    session = *ids.begin();
    return EXIT_OK;
}

} // namespace

int commandHistory(const Options &opt, Args &args)
{
    if (args.positional.size() != 1) {
        return args.usage("history needs the PATH of a file inside a session folder");
    }
    uint64_t session = 0;
    std::string inside;
    // Passing 0 means any session whose folder holds the path.
    int status = locate(opt, args, args.positional[0], 0, session, inside);
    if (status != EXIT_OK) {
        return status;
    }
    PObject request;
    request["action"] = "list_versions";
    request["session_id"] = session;
    request["path"] = ustring(inside.c_str());
    PObject reply;
    status = ask(opt, request, reply);
    if (status != EXIT_OK) {
        return status;
    }
    const PObject &versions = reply["versions"];
    // JSON output prints the list even when it is empty.
    if (opt.json_output) {
        std::printf("%s\n", versionsJson(versions).dump().c_str());
    } else if (!versions.isArray() || versions.asArray().empty()) {
        std::printf("the server holds no version of %s\n", inside.c_str());
    } else {
        printVersions(versions);
    }
    return EXIT_OK;
}

int commandRemoved(const Options &opt, Args &args)
{
    uint64_t since = 0;
    if (!args.has("since")) {
        return args.usage("removed needs --since DURATION (30s, 10m, 2h, 7d)");
    }
    // "2h" becomes 7200, and the request sends that span in seconds.
    if (!parseDuration(args.text("since"), since)) {
        return args.usage("not a duration: " + args.text("since") + " (30s, 10m, 2h, 7d)");
    }
    uint64_t session = 0;
    std::string inside;
    int status = removedTarget(opt, args, session, inside);
    if (status != EXIT_OK) {
        return status;
    }
    PObject request;
    request["action"] = "list_removed";
    request["session_id"] = session;
    request["path"] = ustring(inside.c_str());
    request["since"] = since;
    PObject reply;
    status = ask(opt, request, reply);
    if (status != EXIT_OK) {
        return status;
    }
    const PObject &removed = reply["removed"];
    if (opt.json_output) {
        std::printf("%s\n", removedJson(removed).dump().c_str());
    } else if (!removed.isArray() || removed.asArray().empty()) {
        std::printf("nothing was removed below %s in that time\n", inside.c_str());
    } else {
        printRemoved(removed);
    }
    return EXIT_OK;
}
