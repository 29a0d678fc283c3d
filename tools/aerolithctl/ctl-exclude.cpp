// SPDX-License-Identifier: MPL-2.0
// aerolithctl exclude PATH and include PATH: a path of a session's folder leaves the sync,
// or comes back into it. The session is the remembered one whose folder holds the path;
// the path is written into (or taken out of) the excluded paths of the session's
// black-list file, and the daemon reloads the session's filters.
//
// An excluded path keeps its local copy and its server copy: the daemon neither uploads
// nor downloads anything below it, and removing it locally removes nothing on the server.
// Including it again pulls what the server holds below it and sends what changed locally
// meanwhile.
#include "ctl-verbs.h"

#include "ctl-files.h"
#include "ctl-history-words.h"
#include "filter-path-rules.h"
#include "lock-file.h"
#include "private-path.h"

#include <sys/stat.h>

#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

namespace
{

const char kWorkingDirName[] = ".ZentoraWorkingDirectory";
const char kVersionSection[] = "[Version]\nmajor = 1\nminor = 0\n";

// A path of a session: its folder, its configuration directory and the path inside it
// ("/docs/old").
struct SessionPath {
    uint64_t sess_id = 0;
    std::string folder;
    std::string config_dir;
    std::string rel;
};

// "." and ".." resolved and repeated or trailing slashes dropped, without looking at the
// disk: a path that no longer exists (an excluded folder removed locally) still names its
// place.
std::string normalised(const std::string &absolute)
{
    return lexicalPath("/", absolute);
}

// The path with symbolic links resolved as far as it exists; the part that does not exist
// is appended as it stands.
std::string resolved(const std::string &path)
{
    std::string head = path;
    std::string tail;
    while (!head.empty()) {
        char buffer[PATH_MAX];
        if (::realpath(head.c_str(), buffer) != nullptr) {
            std::string real = buffer;
            return tail.empty() ? real : (real == "/" ? "" : real) + tail;
        }
        size_t slash = head.rfind('/');
        if (slash == std::string::npos || head == "/") {
            break;
        }
        tail = head.substr(slash) + tail;
        head = slash == 0 ? "/" : head.substr(0, slash);
    }
    return path;
}

// The path inside `folder` ("" for the folder itself), or false when it lies outside.
bool inside(const std::string &path, const std::string &folder, std::string &rel)
{
    if (folder.empty() || path.compare(0, folder.size(), folder) != 0) {
        return false;
    }
    if (path.size() == folder.size()) {
        rel.clear();
        return true;
    }
    if (folder == "/" || path[folder.size()] == '/') {
        rel = folder == "/" ? path : path.substr(folder.size());
        return true;
    }
    return false;
}

// Finds the remembered session whose folder holds `arg` (absolute, or relative to the
// working directory). EXIT_OK, or the exit code after saying why.
int findSessionPath(const std::string &arg, SessionPath &out)
{
    std::string path = normalised(absolutePath(arg));
    json data = loadRemembered();
    std::string listed;
    // The folder as it was given first, then both sides with symbolic links resolved.
    for (int pass = 0; pass < 2; ++pass) {
        std::string wanted = pass == 0 ? path : resolved(path);
        for (auto it = data["sessions"].begin(); it != data["sessions"].end(); ++it) {
            std::string folder = normalised(it.value().value("sync_folder", std::string("/")));
            if (pass == 0) {
                listed += (listed.empty() ? "" : ", ") + homeShort(folder);
            }
            std::string rel;
            if (!inside(wanted, pass == 0 ? folder : resolved(folder), rel)) {
                continue;
            }
            out.sess_id = std::stoull(it.key());
            out.folder = folder;
            out.config_dir = it.value().value("config_path", defaultSessionConfigDir(out.sess_id));
            out.rel = rel;
            return EXIT_OK;
        }
    }
    return fail(homeShort(path) + " is not inside the folder of a session" +
                (listed.empty() ? std::string(" (there are none: add one with "
                                              "'aerolithctl add-session')")
                                : " (the session folders: " + listed + ")"));
}

// Only something below the session folder, and never the daemon's working directory.
int checkExcludable(const SessionPath &where, const std::string &arg)
{
    std::string id = std::to_string(where.sess_id);
    if (where.rel.empty()) {
        return fail(arg + " is the folder of session " + id +
                    " itself: 'aerolithctl remove-session --session-id " + id +
                    "' stops syncing it");
    }
    std::string top = where.rel.substr(1, where.rel.find('/', 1) - 1);
    if (top == kWorkingDirName) {
        return fail(arg + " is in the daemon's working directory, which is never synced");
    }
    return EXIT_OK;
}

std::string filterPath(const SessionPath &where)
{
    return where.config_dir + "/conf/blacklist.filter";
}

// The black-list file's text; a session without one has no rules yet.
int readFilter(const SessionPath &where, std::string &text)
{
    std::string path = filterPath(where);
    if (!isFile(path)) {
        text = kVersionSection;
        return EXIT_OK;
    }
    if (!readWholeFile(path, text)) {
        return fail("cannot read " + path);
    }
    std::vector<std::string> rules;
    if (ReadPathRules(text, rules) != 0) {
        return fail(path + " does not load (the line is named above); correct it, then try "
                           "again");
    }
    return EXIT_OK;
}

// What the verb did, in words or as one JSON line.
struct Outcome {
    const SessionPath *where = nullptr;
    bool excluded = false;          // the path's state afterwards
    bool changed = false;           // the filter file was rewritten
    std::vector<std::string> rules; // the rules added or removed
    PObject reply;                  // the daemon's answer to the reload (null: none)
    std::string words;              // the sentence without --json
};

void report(const Options &opt, const Outcome &outcome)
{
    if (!opt.json_output) {
        std::printf("%s\n", outcome.words.c_str());
        return;
    }
    json line{{"session_id", outcome.where->sess_id},
              {"path", outcome.where->rel},
              {"excluded", outcome.excluded},
              {"changed", outcome.changed},
              {"rules", outcome.rules},
              {"reply", objectToJson(outcome.reply)}};
    std::printf("%s\n", line.dump(-1, ' ', false, json::error_handler_t::replace).c_str());
}

// The daemon reads the session's filter files again. A daemon that is not running, or
// that does not hold the session yet, reads them when it adds the session: the change is
// in force either way. EXIT_OK or EXIT_FAILED.
int reloadFilters(const Options &opt, Outcome &outcome)
{
    PObject msg;
    msg["action"] = "reload_session";
    msg["session_id"] = outcome.where->sess_id;
    msg["do_reload_filter"] = 1;
    int status = exchangeMessage(opt, msg, outcome.reply);
    std::string error = status == EXIT_OK ? replyError(outcome.reply) : std::string();
    if (status != EXIT_OK || error == "Invalid session.") {
        outcome.words += "; the daemon applies it when it adds the session";
        return EXIT_OK;
    }
    if (!error.empty()) {
        report(opt, outcome);
        return fail("the filter file is changed, but the daemon refused to reload it: " + error +
                    " ('aerolithctl reload-session --session-id " +
                    std::to_string(outcome.where->sess_id) + " --reload-filter' tries again)");
    }
    return EXIT_OK;
}

int writeFilter(const SessionPath &where, const std::string &text)
{
    return writePrivateFile(filterPath(where), text) ? EXIT_OK
                                                     : fail("cannot write " + filterPath(where));
}

// Two verbs editing one filter file at once would each write their own rules over the
// other's: one waits for the other (a few seconds at most, the edit is quick).
int lockFilter(const SessionPath &where, LockFile &lock)
{
    std::string path = filterPath(where) + ".lock";
    if (MakePrivateDirs(parentOf(path)) != 0) {
        return fail("cannot create " + parentOf(path));
    }
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    LockFile::Result result;
    while ((result = lock.acquire(path)) == LockFile::HELD_ELSEWHERE &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (result == LockFile::LOCKED) {
        return EXIT_OK;
    }
    return fail(result == LockFile::HELD_ELSEWHERE
                    ? DescribeProcess(lock.holder()) + " edits " + filterPath(where) +
                          "; try again once it is done"
                    : "cannot lock " + path);
}

// The verb's one path, its session, the session's filter file (locked) and the excluded
// paths in it; EXIT_OK or the exit code.
int takePath(Args &args, SessionPath &where, LockFile &lock, std::string &text,
             std::vector<std::string> &rules)
{
    if (args.positional.size() != 1) {
        return args.usage(std::string(args.verb->name) + " needs the PATH of a file or folder "
                                                         "in a session folder");
    }
    int status = findSessionPath(args.positional[0], where);
    if (status != EXIT_OK || (status = checkExcludable(where, args.positional[0])) != EXIT_OK ||
        (status = lockFilter(where, lock)) != EXIT_OK ||
        (status = readFilter(where, text)) != EXIT_OK) {
        return status;
    }
    ReadPathRules(text, rules);
    return EXIT_OK;
}

} // namespace

int commandExclude(const Options &opt, Args &args)
{
    SessionPath where;
    LockFile lock;
    std::string text;
    std::vector<std::string> rules;
    int status = takePath(args, where, lock, text, rules);
    if (status != EXIT_OK) {
        return status;
    }
    std::string id = std::to_string(where.sess_id);
    Outcome outcome;
    outcome.where = &where;
    outcome.excluded = true;
    const std::string *covering = CoveringPathRule(rules, where.rel);
    if (covering != nullptr) {
        outcome.rules.push_back(*covering);
        outcome.words = where.rel + " of session " + id + " is excluded already" +
                        (*covering == where.rel ? std::string() : " (by " + *covering + ")");
        report(opt, outcome);
        return EXIT_OK;
    }
    std::string edited;
    std::string error;
    if (AddPathRule(text, where.rel, edited, error) != 0) {
        return fail("cannot exclude " + where.rel + ": " + error);
    }
    if ((status = writeFilter(where, edited)) != EXIT_OK) {
        return status;
    }
    outcome.changed = true;
    outcome.rules.push_back(where.rel);
    // A path with nothing at it is most often mistyped: say so, the rule stands all the same
    // (it may name what the server has not sent yet).
    struct stat st;
    bool present = ::lstat((where.folder + where.rel).c_str(), &st) == 0;
    outcome.words = "excluded " + where.rel + " of session " + id +
                    (present ? ": its local copy stays, nothing below it syncs any more"
                             : " (nothing is there in the folder now): nothing below it syncs");
    if ((status = reloadFilters(opt, outcome)) != EXIT_OK) {
        return status;
    }
    report(opt, outcome);
    return EXIT_OK;
}

int commandInclude(const Options &opt, Args &args)
{
    SessionPath where;
    LockFile lock;
    std::string text;
    std::vector<std::string> rules;
    int status = takePath(args, where, lock, text, rules);
    if (status != EXIT_OK) {
        return status;
    }
    std::string id = std::to_string(where.sess_id);
    const std::string *covering = CoveringPathRule(rules, where.rel);
    if (covering != nullptr && *covering != where.rel &&
        CoveringPathRule(std::vector<std::string>{where.rel}, *covering) == nullptr) {
        // Only a whole excluded folder comes back: its rule covers everything below it.
        return fail(where.rel + " lies inside " + *covering + ", which session " + id +
                    " excludes: 'aerolithctl include " + homeShort(where.folder + *covering) +
                    "' brings all of it back");
    }
    Outcome outcome;
    outcome.where = &where;
    std::string edited;
    std::string error;
    if (RemovePathRules(text, where.rel, edited, outcome.rules, error) != 0) {
        return fail("cannot include " + where.rel + ": " + error);
    }
    if (outcome.rules.empty()) {
        outcome.words = where.rel + " of session " + id + " is not excluded";
        report(opt, outcome);
        return EXIT_OK;
    }
    if ((status = writeFilter(where, edited)) != EXIT_OK) {
        return status;
    }
    outcome.changed = true;
    std::string which;
    for (const std::string &rule : outcome.rules) {
        which += (which.empty() ? "" : ", ") + rule;
    }
    outcome.words = "included " + which + " of session " + id + " again: it syncs now";
    if ((status = reloadFilters(opt, outcome)) != EXIT_OK) {
        return status;
    }
    report(opt, outcome);
    return EXIT_OK;
}
