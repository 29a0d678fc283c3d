// SPDX-License-Identifier: MPL-2.0
// Session verbs: add-session, remove-session, pause, resume, reload-session, rescan,
// add-event, confirm-removals and discard-removals. Each builds one control message from
// its options.
#include "ctl-verbs.h"

#include "ctl-files.h"
#include "private-path.h"

#include <cstdio>
#include <utility>

namespace
{

// The header every filter file starts with; only the whitelist adds a section, white_ext = "*",
// that admits every extension.
const char kVersionSection[] = "[Version]\nmajor = 1\nminor = 0\n";

// The desktop user interface writes a session's three filter files before it adds the
// session; standing in for it, this writes filters that let everything through where a
// file is missing. Existing files are left as they are.
int ensureFilterFiles(const std::string &config_dir)
{
    std::string conf = config_dir + "/conf";
    // The filters live under conf in the session's configuration directory, created first so the
    // writes below have a place.
    if (MakePrivateDirs(conf) != 0) {
        return fail("cannot create " + conf);
    }
    const std::pair<const char *, std::string> files[] = {
        {"/blacklist.filter", kVersionSection},
        {"/whitelist.filter", std::string(kVersionSection) + "[File]\nwhite_ext = \"*\"\n"},
        {"/force-hash-check-list.filter", kVersionSection},
    };
    for (const auto &file : files) {
        std::string path = conf + file.first;
        // A file already there is kept, so filters edited since are not overwritten; the first
        // write that fails stops the loop and the later files are not written.
        if (!isFile(path) && !writePrivateFile(path, file.second)) {
            return fail("cannot write " + path);
        }
    }
    return EXIT_OK;
}

std::string number(uint64_t value)
{
    return std::to_string(static_cast<unsigned long long>(value));
}

// The three modes both add-session and reload-session accept; anything else is a usage error
// before a message is built.
bool validPermMode(const std::string &mode)
{
    return mode == "sync-all" || mode == "domain-only" || mode == "exec-bit-only";
}

// Copies the 0/1 options into the message; false (error set) for a value that is neither.
bool copyZeroOrOne(Args &args, PObject &msg,
                   const std::vector<std::pair<const char *, const char *>> &keys)
{
    for (const auto &key : keys) {
        uint64_t value = 0;
        // A false with args.error still empty is taken as the option not given and skipped; only a
        // false with an error stops the copy.
        if (args.zeroOrOne(key.first, value)) {
            msg[key.second] = value;
        } else if (!args.error.empty()) {
            return false;
        }
    }
    return true;
}

// --session-id N, --connection-id N (either or both), or --all; the message's selector.
// 0, or the exit code of a usage error.
int selection(Args &args, PObject &msg, std::string &what)
{
    uint64_t session = 0;
    uint64_t connection = 0;
    bool by_session = args.has("session-id");
    bool by_connection = args.has("connection-id");
    if ((by_session && !args.id("session-id", session)) ||
        (by_connection && !args.id("connection-id", connection))) {
        return args.usage();
    }
    bool all = args.flag("all");
    // --all and a selector exclude each other and one is required: --all with --session-id fails,
    // and so does no option at all.
    if (all == (by_session || by_connection)) {
        // remove-session selects by session only: name just the selectors this verb takes.
        const bool takes_connection = findOption(*args.verb, "connection-id") != nullptr;
        return args.usage(std::string(args.verb->name) +
                          (all ? " takes --all alone"
                               : takes_connection
                                     ? " needs --session-id N, --connection-id N or --all"
                                     : " needs --session-id N or --all"));
    }
    if (all) {
        // Session id 0 stands for every session; rememberAction's remove_session reads 0 the same
        // way.
        msg["session_id"] = 0;
        what = "every session";
        return EXIT_OK;
    }
    if (by_session) {
        msg["session_id"] = session;
        what = "session " + number(session);
    }
    if (by_connection) {
        msg["connection_id"] = connection;
        // With both selectors the text reads e.g. "session 4 and the sessions of connection 2".
        what += std::string(by_session ? " and " : "") + "the sessions of connection " +
                number(connection);
    }
    return EXIT_OK;
}

int sendSelection(const Options &opt, Args &args, const char *action, const char *done)
{
    PObject msg;
    msg["action"] = action;
    std::string what;
    int status = selection(args, msg, what);
    // A usage error's exit code is returned without anything being sent.
    return status != EXIT_OK ? status : sendMessage(opt, msg, std::string(done) + " " + what);
}

// The session's folder must exist before the daemon is asked: its own refusal does not
// say why. A session id the remembered state holds for another folder is refused too: the
// add would replace that session, and the next start would bring back only one of them.
int checkNewSession(uint64_t sess_id, const std::string &folder)
{
    if (!isDirectory(folder)) {
        return fail("the folder " + folder + " does not exist or is not a directory");
    }
    // rememberedSession gives null when the id is not remembered; the same id with the same folder
    // passes, so adding a session again is allowed.
    json known = rememberedSession(sess_id);
    std::string known_folder = known.is_object() ? known.value("sync_folder", "") : "";
    if (!known_folder.empty() && known_folder != folder) {
        return fail("session " + number(sess_id) + " is already the session of " + known_folder +
                    "; remove it first ('aerolithctl remove-session --session-id " +
                    number(sess_id) + "') or choose another --session-id");
    }
    return EXIT_OK;
}

// The add_session message from the options; 0, or the exit code of a usage error.
int buildAddSession(Args &args, PObject &msg, uint64_t &sess_id)
{
    uint64_t view = 0;
    // Without --connection-id the session goes to connection 1; a node id is sent only when given.
    uint64_t connection = 1;
    uint64_t node = 0;
    // Evaluation stops at the first missing or bad option, whose error args.usage then reports.
    if (!args.require({"session-id", "view-id", "folder"}) || !args.id("session-id", sess_id) ||
        !args.id("view-id", view) ||
        (args.has("connection-id") && !args.id("connection-id", connection)) ||
        (args.has("node-id") && !args.id("node-id", node))) {
        return args.usage();
    }
    if (args.has("perm-mode") && !validPermMode(args.text("perm-mode"))) {
        return args.usage("--perm-mode needs sync-all, domain-only or exec-bit-only");
    }
    msg["action"] = "add_session";
    msg["session_id"] = sess_id;
    msg["view_id"] = view;
    msg["connection_id"] = connection;
    // Relative paths are made absolute against this process's directory, so the daemon and the
    // remembered record get a path that does not depend on where the command ran.
    msg["sync_folder"] = ustring(absolutePath(args.text("folder")));
    // Without --config-dir each session gets its own default directory derived from its id.
    std::string config = args.has("config-dir") ? absolutePath(args.text("config-dir"))
                                                : defaultSessionConfigDir(sess_id);
    msg["config_path"] = ustring(config);
    if (args.has("node-id")) {
        msg["node_id"] = node;
    }
    // Each 0/1 option goes into the message only when given; a value other than 0 or 1 is a usage
    // error.
    if (!copyZeroOrOne(
            args, msg,
            {{"recursive", "recursive"}, {"sync-mode", "sync_mode"}, {"read-only", "read_only"}})) {
        return args.usage();
    }
    if (args.has("remote-path")) {
        msg["remote_path"] = ustring(args.text("remote-path"));
    }
    if (args.has("perm-mode")) {
        msg["perm_mode"] = ustring(args.text("perm-mode"));
    }
    // rememberAction drops "adopt" again, so it applies only to this add and not to later replays.
    if (args.flag("adopt")) {
        msg["adopt"] = 1;
    }
    return EXIT_OK;
}

int sendRemovalDecision(const Options &opt, Args &args, const char *action, const std::string &done)
{
    uint64_t sess_id = 0;
    // Both removal decisions need one explicit session; there is no --all here.
    if (!args.require({"session-id"}) || !args.id("session-id", sess_id)) {
        return args.usage();
    }
    PObject msg;
    msg["action"] = action;
    msg["session_id"] = sess_id;
    return sendMessage(opt, msg, done + " of session " + number(sess_id));
}

// The items of a reply's array member (none when it is missing).
std::vector<PObject> itemsOf(const PObject &reply, const char *member)
{
    if (reply.isMap() && reply.hasMember(member) && reply[member].isArray()) {
        // The array is copied, so callers iterate a local vector.
        return reply[member].asArray();
    }
    return std::vector<PObject>();
}

// The rescan's outcome in words: what is rescanned, and which held sessions are not (with
// their reason).
void printRescan(const PObject &reply)
{
    std::string rescanned;
    for (const PObject &id : itemsOf(reply, "rescanned")) {
        // The ids are joined with ", "; a comma in the result selects the plural, e.g. "1, 4"
        // prints "sessions 1, 4".
        rescanned += (rescanned.empty() ? "" : ", ") + number(id.asUInt64());
    }
    if (!rescanned.empty()) {
        std::printf("rescanning session%s %s: the folder is compared with what was last synced "
                    "('aerolithctl wait-idle' waits until it is done)\n",
                    rescanned.find(',') == std::string::npos ? "" : "s", rescanned.c_str());
    }
    std::vector<PObject> held = itemsOf(reply, "held");
    // Each held session is named with the text of its last_error map.
    for (const PObject &item : held) {
        std::printf("session %s is not rescanned: %s\n",
                    number(item["session_id"].asUInt64()).c_str(),
                    textOf(item["last_error"], "text").c_str());
    }
    if (rescanned.empty() && held.empty()) {
        std::printf("no sessions to rescan\n");
    }
}

} // namespace

int commandAddSession(const Options &opt, Args &args)
{
    PObject msg;
    uint64_t sess_id = 0;
    int status = buildAddSession(args, msg, sess_id);
    if (status != EXIT_OK) {
        return status;
    }
    std::string folder = textOf(msg, "sync_folder");
    std::string config = textOf(msg, "config_path");
    // The folder and the remembered id are checked, and the filter files written, before anything
    // is sent: a failure there leaves the daemon untouched.
    if ((status = checkNewSession(sess_id, folder)) != EXIT_OK ||
        (status = ensureFilterFiles(config)) != EXIT_OK) {
        return status;
    }
    bool paused = args.flag("paused");
    std::string id = number(sess_id);
    std::string done = "added session " + id + ": " + homeShort(folder) + " <-> view " +
                       number(msg["view_id"].asUInt64()) + " on connection " +
                       number(msg["connection_id"].asUInt64()) +
                       (paused ? " (paused: 'aerolithctl resume --session-id " + id + "' starts it)"
                               : "; it syncs now");
    status = sendMessage(opt, msg, done);
    // A failed add sends no resume, and --paused keeps the session as the daemon added it.
    if (status != EXIT_OK || paused) {
        return status;
    }
    // A session is added paused; the user asked for one that syncs.
    Options quiet = opt;
    // The resume goes with json_output off and an empty text; its exit code becomes the command's.
    quiet.json_output = false;
    PObject resume;
    resume["action"] = "resume";
    resume["session_id"] = sess_id;
    return sendMessage(quiet, resume, std::string());
}

int commandRemoveSession(const Options &opt, Args &args)
{
    const char done[] = "removed (folders and files stay):";
    PObject msg;
    msg["action"] = "remove_session";
    std::string what;
    int status = selection(args, msg, what);
    if (status != EXIT_OK) {
        return status;
    }
    // With --all the id is 0 and the message goes straight to the daemon.
    const uint64_t sess_id = msg["session_id"].asUInt64();
    if (sess_id != 0 && !rememberedSession(sess_id).is_null()) {
        // A remembered session that waits for its removed connection is not in the daemon:
        // removing it is forgetting it.
        bool holds = true;
        // Only a remembered session needs this question; a failed status request ends the command
        // with its code.
        status = daemonHolds(opt, "session_list", "session_id", sess_id, holds);
        if (status != EXIT_OK) {
            return status;
        }
        if (!holds) {
            // The session is dropped from the record without the daemon, and the output mimics an
            // acknowledged removal: an ack object in JSON mode, else the usual text.
            rememberAction(msg);
            std::printf("%s\n", opt.json_output ? "{\"ack\":\"ok\"}"
                                                : (std::string(done) + " " + what).c_str());
            return EXIT_OK;
        }
    }
    return sendMessage(opt, msg, std::string(done) + " " + what);
}

int commandPause(const Options &opt, Args &args)
{
    return sendSelection(opt, args, "pause", "paused");
}

int commandResume(const Options &opt, Args &args)
{
    return sendSelection(opt, args, "resume", "resumed");
}

int commandReloadSession(const Options &opt, Args &args)
{
    uint64_t sess_id = 0;
    if (!args.require({"session-id"}) || !args.id("session-id", sess_id)) {
        return args.usage();
    }
    if (args.has("perm-mode") && !validPermMode(args.text("perm-mode"))) {
        return args.usage("--perm-mode needs sync-all, domain-only or exec-bit-only");
    }
    PObject msg;
    msg["action"] = "reload_session";
    msg["session_id"] = sess_id;
    // Only the options given are sent, so the session's other settings stay as the daemon holds
    // them.
    if (!copyZeroOrOne(args, msg, {{"read-only", "read_only"}, {"recursive", "recursive"}})) {
        return args.usage();
    }
    if (args.has("perm-mode")) {
        msg["perm_mode"] = ustring(args.text("perm-mode"));
    }
    if (args.flag("reload-filter")) {
        // The filter files are read again only when --reload-filter asks for it.
        msg["do_reload_filter"] = 1;
    }
    return sendMessage(opt, msg, "reloaded session " + number(sess_id));
}

int commandAddEvent(const Options &opt, Args &args)
{
    uint64_t sess_id = 0;
    if (!args.require({"session-id", "type", "path"}) || !args.id("session-id", sess_id)) {
        return args.usage();
    }
    std::string type = args.text("type");
    std::string path = args.text("path");
    if (type != "upload" && type != "remove") {
        return args.usage("--type needs upload or remove, not '" + type + "'");
    }
    // The path is relative to the session's root and must start with '/', e.g. "/docs/a.txt"; an
    // empty path is refused too.
    if (path.empty() || path[0] != '/') {
        return args.usage("--path needs a path inside the session that starts with '/', not '" +
                          path + "'");
    }
    PObject msg;
    msg["action"] = "add_event";
    msg["session_id"] = sess_id;
    msg["type"] = ustring(type);
    msg["path"] = ustring(path);
    // The daemon gets is_dir as 0 or 1 from the --dir flag.
    msg["is_dir"] = args.flag("dir") ? 1 : 0;
    return sendMessage(opt, msg,
                       "queued the " + type + " of " + path + " in session " + number(sess_id));
}

int commandConfirmRemovals(const Options &opt, Args &args)
{
    return sendRemovalDecision(opt, args, "confirm_removals", "confirmed the held removals");
}

int commandDiscardRemovals(const Options &opt, Args &args)
{
    return sendRemovalDecision(opt, args, "discard_removals", "discarded the held removals");
}

int commandRescan(const Options &opt, Args &args)
{
    PObject msg;
    msg["action"] = "rescan_session";
    uint64_t sess_id = 0;
    if (args.has("session-id") && !args.id("session-id", sess_id)) {
        return args.usage();
    }
    bool all = args.flag("all");
    if (all && args.has("session-id")) {
        return args.usage("rescan takes --all alone");
    }
    // Neither --all nor --session-id: exactly one remembered session is used; none or several is a
    // usage error that reports the count.
    if (!all && !args.has("session-id")) {
        // The one session needs no naming; with several, which one is asked.
        json sessions = loadRemembered()["sessions"];
        if (!sessions.is_object() || sessions.size() != 1) {
            return args.usage("rescan needs --session-id N or --all (aerolithctl remembers " +
                              std::to_string(sessions.is_object() ? sessions.size() : 0) +
                              " sessions)");
        }
        // The record keys sessions by their id as a decimal string.
        sess_id = std::stoull(sessions.begin().key());
    }
    // With --all the id stays 0, which asks for every session.
    msg["session_id"] = sess_id;
    PObject reply;
    int status = exchangeMessage(opt, msg, reply);
    if (status != EXIT_OK) {
        return status;
    }
    std::string error = replyError(reply);
    if (opt.json_output) {
        // In JSON mode the reply is printed even when it carries an error; the exit code still
        // reports the refusal.
        printLine(reply);
    } else if (error.empty()) {
        printRescan(reply);
    }
    return error.empty() ? EXIT_OK : fail("the daemon refused: " + error);
}
