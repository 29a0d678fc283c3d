// SPDX-License-Identifier: MPL-2.0
// aerolithctl: the command-line stand-in for the desktop user interface. "aerolithctl
// --help" lists the verbs, "aerolithctl VERB --help" tells one verb's options. Every verb
// takes only its own options; what the daemon answers is printed in words, or with --json
// as the raw answer (one JSON line), for scripts.
//
// JSON maps to control messages as: object -> map, array -> array, string -> string,
// integer -> integer (negative ones sign-extended to 64 bits), true/false -> 1/0,
// null -> null. Replies print integers above 2^63 - 1 as negative numbers, which is how
// the daemon's error codes travel.
#include "aerolith-version.h"
#include "ctl-files.h"
#include "ctl-verbs.h"

#include "log.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace
{

// The one positional word must be a JSON text; it goes through jsonToObject, so true and false
// reach the daemon as 1 and 0. The reply is always printed as one JSON line, with or without
// --json, and nothing else is printed on success because `done` is empty.
int commandSend(const Options &opt, Args &args)
{
    if (args.positional.size() != 1) {
        return args.usage("send needs one JSON message, e.g. '{\"action\":\"get_status\"}'");
    }
    // With the null callback and exceptions turned off, bad JSON yields a discarded value instead
    // of throwing, which is tested next.
    json parsed = json::parse(args.positional[0], nullptr, false);
    if (parsed.is_discarded()) {
        return args.usage("not valid JSON: " + args.positional[0]);
    }
    PObject request;
    std::string error;
    if (!jsonToObject(parsed, request, error)) {
        return args.usage(error);
    }
    if (opt.json_output) {
        return sendMessage(opt, request, std::string());
    }
    // In words there is nothing to say about an arbitrary message but its answer.
    Options raw = opt;
    raw.json_output = true;
    return sendMessage(raw, request, std::string());
}

// A request that holds only the action; `done` is printed on success when the output is in words.
int sendAction(const Options &opt, const char *action, const std::string &done)
{
    PObject request;
    request["action"] = action;
    return sendMessage(opt, request, done);
}

// Link asks for batched notifications, then sends again only what the daemon does not hold yet.
int commandLink(const Options &opt, Args &)
{
    PObject request;
    request["action"] = "link";
    // `aerolithctl start` reads every notification a connection carries.
    request["notify_batch"] = true;
    // A refused link ends here: nothing is replayed.
    int status = sendMessage(opt, request, "linked");
    if (status != EXIT_OK) {
        return status;
    }
    // After an unlink the daemon holds no connections or sessions: send them again.
    return replayRemembered(opt, true) == 0 ? EXIT_OK : EXIT_FAILED;
}

int commandUnlink(const Options &opt, Args &)
{
    // The reply itself carries nothing to show in words, so the fixed text is what the user sees
    // on success.
    return sendAction(opt, "unlink", "unlinked: the daemon stopped syncing and holds no sessions");
}

int commandStop(const Options &opt, Args &)
{
    return sendAction(opt, "stop", "stopped the daemon");
}

// The extra help text of pause and resume, and below it their synopsis: both verbs need exactly
// one way of choosing sessions.
const char kSelection[] = "select with --session-id N, --connection-id N or --all";
const char kSelectionSynopsis[] = "(--session-id N | --connection-id N | --all)";

// The options of pause and resume, which select sessions alike.
std::vector<OptionDef> selectionOptions()
{
    // Per option: its name, the placeholder of its value (nullptr for a flag that takes none), its
    // description, and a short spelling (nullptr when there is none; log uses "-f" and "-n").
    return {{"session-id", "N", "the session", nullptr},
            {"connection-id", "N", "every session of the connection", nullptr},
            {"all", nullptr, "every session", nullptr}};
}

// Every verb, in the order --help lists them.
const std::vector<VerbDef> &verbTable()
{
    // Built once, on the first call; findVerb returns pointers into it, which stay valid until the
    // program ends. Each entry is the name, the function that runs it, the synopsis, the one-line
    // summary that --help lists, the options, the placeholder of the positional words (nullptr
    // when there are none) and the extra help text (nullptr when there is none). The order here is
    // the order of the --help listing.
    static const std::vector<VerbDef> verbs = {
        {"init",
         commandInit,
         "[--force] [--ui-port N]",
         "write a working configuration, the state directory and a system filter",
         {{"force", nullptr, "write the files again even where they exist", nullptr},
          {"ui-port", "N", "the user-interface port (default: a free one of this user's)",
           nullptr}},
         nullptr,
         "Files: $XDG_CONFIG_HOME/aerolith/{aerolith.conf,log-level,system.filter} (default\n"
         "~/.config) and the state directory $XDG_STATE_HOME/aerolith (default ~/.local/state)\n"
         "for the log, the databases and the sessions."},
        {"start",
         commandStart,
         "[--config FILE] [--daemon PATH]",
         "start the daemon, send it the remembered connections and sessions, and print what it "
         "reports until it ends",
         {{"config", "FILE", "the daemon's configuration (default: the one 'init' writes)",
           nullptr},
          {"daemon", "PATH", "the daemon to run (default: aerolith-daemon beside aerolithctl)",
           nullptr}},
         nullptr,
         "Exits with the daemon's exit status. One start runs per state file; SIGTERM and\n"
         "SIGINT stop the daemon the orderly way."},
        {"status",
         commandStatus,
         "[--watch]",
         "show the sessions with their progress, the transfers and the connections (exit 1 "
         "when a session is in error or unavailable or a connection failed)",
         {{"watch", nullptr, "redraw every second until Ctrl-C", nullptr}},
         nullptr,
         nullptr},
        {"wait-idle",
         commandWaitIdle,
         "[--timeout SECONDS]",
         "wait until every session has nothing left to sync (exit 4 on the timeout, 5 at "
         "once when a session cannot become idle by itself)",
         {{"timeout", "SECONDS", "how long to wait (default 300)", nullptr}},
         nullptr,
         nullptr},
        {"connect", commandConnect,
         "--server-ip HOST --server-port N (--session-file FILE | --session -) [OPTIONS]",
         "add a server connection", connectionOptions(true), nullptr,
         "The token can also come from $AEROLITH_SESSION, the proxy password from\n"
         "$AEROLITH_PROXY_PASSWORD. A flag takes --no-FLAG or --FLAG=0 to be off."},
        {"reconnect", commandReconnect, "(the options of connect)",
         "change the settings of a connection", connectionOptions(false), nullptr,
         "Give every option again: the options given replace the connection's settings\n"
         "(a changed token or --cert-path applies at once)."},
        {"disconnect",
         commandDisconnect,
         "(--connection-id N | --all)",
         "remove a connection",
         {{"connection-id", "N", "the connection to remove", nullptr},
          {"all", nullptr, "remove every connection", nullptr}},
         nullptr,
         nullptr},
        {"add-session",
         commandAddSession,
         "--session-id N --view-id N --folder DIR [OPTIONS]",
         "sync a local folder with a server view (it starts syncing at once)",
         {{"session-id", "N", "the new session's id (1 or more)", nullptr},
          {"view-id", "N", "the server view to sync with", nullptr},
          {"folder", "DIR", "the local folder (it must exist)", nullptr},
          {"config-dir", "DIR",
           "the session's own directory (default: sessions/N in the state directory)", nullptr},
          {"connection-id", "N", "the connection to use (default 1)", nullptr},
          {"node-id", "N", "the view's node (default: the view id)", nullptr},
          {"remote-path", "PATH", "the folder of the view to sync (default /)", nullptr},
          {"recursive", "0|1", "sync sub-folders (default 1)", nullptr},
          {"sync-mode", "0|1",
           "1: files missing at the first scan are removed on the server (default 0)", nullptr},
          {"read-only", "0|1", "only download (default 0)", nullptr},
          {"perm-mode", "MODE", "sync-all (default), domain-only or exec-bit-only", nullptr},
          {"adopt", nullptr, "take the folder's present content as the session's own", nullptr},
          {"paused", nullptr, "add the session paused", nullptr}},
         nullptr,
         nullptr},
        {"remove-session",
         commandRemoveSession,
         "(--session-id N | --all)",
         "stop syncing a session (its folder and files stay)",
         {{"session-id", "N", "the session to remove", nullptr},
          {"all", nullptr, "remove every session", nullptr}},
         nullptr,
         nullptr},
        {"pause", commandPause, kSelectionSynopsis, "pause sessions", selectionOptions(), nullptr,
         kSelection},
        {"resume", commandResume, kSelectionSynopsis, "resume paused sessions", selectionOptions(),
         nullptr, kSelection},
        {"reload-session",
         commandReloadSession,
         "--session-id N [--reload-filter] [--recursive 0|1] [--read-only 0|1] [--perm-mode M]",
         "apply changed settings or filter files of a session",
         {{"session-id", "N", "the session", nullptr},
          {"reload-filter", nullptr, "read the session's filter files again", nullptr},
          {"recursive", "0|1", "sync sub-folders", nullptr},
          {"read-only", "0|1", "only download", nullptr},
          {"perm-mode", "MODE", "sync-all, domain-only or exec-bit-only", nullptr}},
         nullptr,
         nullptr},
        {"exclude",
         commandExclude,
         "PATH",
         "stop syncing a file or folder of a session; its local and server copies stay",
         {},
         "PATH",
         "PATH is absolute or relative to the working directory; the session is the one\n"
         "whose folder holds it. Nothing below PATH is uploaded, downloaded or removed any\n"
         "more: removing it locally removes nothing on the server. The path goes into the\n"
         "session's filter file (black_path_prefix_selective_sync in conf/blacklist.filter\n"
         "of its configuration directory) and the daemon reloads it. 'aerolithctl include\n"
         "PATH' undoes it."},
        {"include",
         commandInclude,
         "PATH",
         "sync an excluded file or folder again",
         {},
         "PATH",
         "Takes PATH, and every path below it, out of the session's excluded paths and has\n"
         "the daemon reload them: what the server holds there is downloaded, and what changed\n"
         "locally meanwhile is uploaded. A path inside an excluded folder comes back only\n"
         "with the whole folder."},
        {"rescan",
         commandRescan,
         "[--session-id N | --all]",
         "compare a session's whole folder with what was last synced, and sync what differs",
         {{"session-id", "N", "the session (needed when there are several)", nullptr},
          {"all", nullptr, "every session", nullptr}},
         nullptr,
         "Finds changes the daemon did not see. It is the daemon's own rescan: a folder that\n"
         "is away is not rescanned, and a burst of removals it finds is held for\n"
         "confirmation like any other."},
        {"add-event",
         commandAddEvent,
         "--session-id N --type upload|remove --path /P [--dir]",
         "queue an upload or a removal of one path of a session",
         {{"session-id", "N", "the session", nullptr},
          {"type", "upload|remove", "what to do", nullptr},
          {"path", "/P", "the path inside the session folder", nullptr},
          {"dir", nullptr, "the path is a folder", nullptr}},
         nullptr,
         nullptr},
        {"confirm-removals",
         commandConfirmRemovals,
         "--session-id N",
         "carry out the removals the daemon holds back for confirmation",
         {{"session-id", "N", "the session", nullptr}},
         nullptr,
         nullptr},
        {"discard-removals",
         commandDiscardRemovals,
         "--session-id N",
         "drop the removals the daemon holds back (the files come back)",
         {{"session-id", "N", "the session", nullptr}},
         nullptr,
         nullptr},
        {"metered",
         commandMetered,
         "[allow|deny|auto]",
         "whether transfers go on over a metered network connection; alone: what is in force",
         {},
         "allow|deny|auto",
         "allow: sync over metered networks; deny: pause transfers there; auto: as the\n"
         "on_metered setting says (default: pause). The choice lasts until the daemon ends."},
        {"history",
         commandHistory,
         "PATH",
         "list the versions the server keeps of a file, newest first",
         {},
         "PATH",
         "PATH is a local path (absolute, or relative to the current folder) inside a session "
         "folder; it need not exist any more."},
        {"removed",
         commandRemoved,
         "[PATH] [--session-id N] --since DURATION",
         "list the files and folders removed below a folder of a session",
         {{"session-id", "N", "the session (PATH, when given, must lie in its folder)", nullptr},
          {"since", "DURATION", "how far back: 30s, 10m, 2h or 7d", nullptr}},
         "PATH",
         "PATH is a folder inside a session folder (default: the session's folder); it need "
         "not exist any more."},
        {"conflicts",
         commandConflicts,
         "[--session-id N]",
         "list the conflict copies in the session folders beside the file each belongs to",
         {{"session-id", "N", "only this session", nullptr}},
         nullptr,
         nullptr},
        {"bin",
         commandBin,
         "--session-id N [restore ITEM...]",
         "list the recycle bin of a session, or put items of it back",
         {{"session-id", "N", "the session", nullptr}},
         "[restore ITEM...]",
         "Without a word: the bin's items (files and folders removed by other computers,\n"
         "kept for recycle_keep_hours). \"restore ITEM...\" puts each item back at its\n"
         "path, or beside it under a conflict name when the path is taken; it is then\n"
         "uploaded like any file. Exits 0 when every item is back."},
        {"log",
         commandLog,
         "[-f] [-n N] [--config FILE]",
         "show the daemon's log",
         {{"follow", nullptr, "keep printing what the daemon logs", "-f"},
          {"lines", "N", "how many of the last lines (default 50)", "-n"},
          {"config", "FILE", "the configuration (default: the running daemon's)", nullptr}},
         nullptr,
         nullptr},
        {"limit",
         commandLimit,
         "[--up RATE] [--down RATE] [--connection-id N] | --reset",
         "set the bandwidth limits, or show those in force",
         {{"up", "RATE", "upload limit, e.g. 512KiB or 2MiB (0: none)", nullptr},
          {"down", "RATE", "download limit (0: none)", nullptr},
          {"connection-id", "N", "limit this connection only (default: the whole daemon)",
           nullptr},
          {"reset", nullptr, "drop the limits set here: the configured ones hold again", nullptr}},
         nullptr,
         "RATE is a whole number with B, KiB, MiB or GiB. Limits set here are remembered,\n"
         "sent again whenever the daemon starts or links, and win over the configuration\n"
         "(limit_up, limit_down, limit_schedule) until 'limit --reset'. Where the daemon's\n"
         "and a connection's limit both apply, the lower holds. Without options: the\n"
         "limits in force and the rates measured over the last two seconds."},
        {"link",
         commandLink,
         "",
         "start syncing (and send the remembered sessions again)",
         {},
         nullptr,
         nullptr},
        {"unlink",
         commandUnlink,
         "",
         "stop syncing and drop the connections and sessions",
         {},
         nullptr,
         nullptr},
        {"stop", commandStop, "", "stop the daemon", {}, nullptr, nullptr},
        {"send",
         commandSend,
         "'JSON'",
         "send one raw control message and print the answer",
         {},
         "JSON",
         nullptr},
    };
    // findVerb searches this same table in this same order, so the first entry with a given name
    // wins.
    return verbs;
}

// The names are padded to 17 columns so the summaries line up: "discard-removals", 16 characters,
// is followed by two spaces.
void printHelp(FILE *out)
{
    std::fprintf(out, "usage: aerolithctl [--state FILE] [--port N] [--json] VERB [OPTIONS]\n\n"
                      "verbs:\n");
    for (const VerbDef &verb : verbTable()) {
        std::fprintf(out, "  %-17s %s\n", verb.name, verb.summary);
    }
    // The default state path shown is the one main starts from, before any --state replaces it.
    std::fprintf(out,
                 "\nglobal options:\n"
                 "  --json            print the daemon's answers as JSON\n"
                 "  --state FILE      the state file of 'aerolithctl start' (default %s,\n"
                 "                    or $AEROLITHCTL_STATE)\n"
                 "  --port N          the daemon's control port, instead of the state file's\n"
                 "  --version         print the version\n"
                 "\nRun 'aerolithctl VERB --help' for a verb's options.\n"
                 "Exit status: 0 done, 1 the daemon refused (its reason on standard error) or a\n"
                 "step failed (status: a session in error or unavailable, a connection\n"
                 "failed), 2 wrong command line, 3 no daemon reachable, 4 wait-idle timed out,\n"
                 "5 wait-idle ended: a session cannot become idle by itself; start exits with\n"
                 "the daemon's status.\n",
                 defaultStatePath().c_str());
}

// strtol in base 10 with errno cleared first, so an overflow shows as ERANGE. "8080x" fails
// because end stops at 'x', "" fails because end never moves, and "0" and "70000" fail the range
// check. strtol skips leading white space and takes a sign, so " 80" and "+80" both give 80.
// `port` is written only on success.
bool parsePort(const std::string &text, int &port)
{
    char *end = nullptr;
    errno = 0;
    long value = std::strtol(text.c_str(), &end, 10);
    if (errno != 0 || end == text.c_str() || *end != '\0' || value < 1 || value > 65535) {
        return false;
    }
    port = static_cast<int>(value);
    return true;
}

// GLOBAL_NONE: the word is not a global option and is left to the caller; GLOBAL_TAKEN: the word,
// and its value when separate, are consumed; GLOBAL_BAD: the error has been printed.
enum GlobalResult { GLOBAL_NONE, GLOBAL_TAKEN, GLOBAL_BAD };

// Takes a global option at words[i] (moving i past its value). GLOBAL_BAD after saying why.
GlobalResult takeGlobal(const std::vector<std::string> &words, size_t &i, Options &opt)
{
    // A copy, because the word is cut at '=' below while words[i] must stay as it is.
    std::string word = words[i];
    std::string value;
    size_t eq = word.find('=');
    // Only words that start with "--" are split: "--state=/tmp/s" gives the word "--state" and the
    // value "/tmp/s". "--json=1" is split too, but then matches no global option and is returned
    // as GLOBAL_NONE, so before the verb it is refused as an unknown option.
    bool inline_value = word.compare(0, 2, "--") == 0 && eq != std::string::npos;
    if (inline_value) {
        value = word.substr(eq + 1);
        word.resize(eq);
    }
    if (word == "--json" && !inline_value) {
        opt.json_output = true;
        return GLOBAL_TAKEN;
    }
    // Any other word, including those that look like options, is left to main to sort out.
    if (word != "--state" && word != "--port") {
        return GLOBAL_NONE;
    }
    // A value in the next word moves i onto it, so main's loop goes on with the word after it;
    // "--port" as the last word is an error.
    if (!inline_value) {
        if (i + 1 >= words.size()) {
            fail(word + " needs a value", EXIT_USAGE);
            return GLOBAL_BAD;
        }
        value = words[++i];
    }
    // The state path is stored absolute.
    if (word == "--state") {
        opt.state_path = absolutePath(value);
    } else if (!parsePort(value, opt.port)) {
        fail("not a port number: " + value, EXIT_USAGE);
        return GLOBAL_BAD;
    }
    return GLOBAL_TAKEN;
}

// Library log lines would mix with the tool's output; they go to a file beside the state.
void quietLibraryLogs(const Options &opt)
{
    Logger::Initialize(Logger::FILE_LOGGER, ustring(opt.state_path + ".log"), ustring(), 1);
}

// A verb's --help after the verb name ("status --help") is found here by the verb's own parse; one
// before the verb name is handled in main.
int runVerb(const VerbDef &verb, const Options &opt)
{
    Args args;
    if (!args.parse(verb, opt.args)) {
        return args.usage();
    }
    if (args.help) {
        printVerbHelp(verb);
        return EXIT_OK;
    }
    quietLibraryLogs(opt);
    return verb.run(opt, args);
}

} // namespace

// Exact, case-sensitive match on the name; nullptr for an unknown verb.
const VerbDef *findVerb(const std::string &name)
{
    for (const VerbDef &verb : verbTable()) {
        if (name == verb.name) {
            return &verb;
        }
    }
    return nullptr;
}

// main calls takeGlobal for every word, before and after the verb, so "aerolithctl status --json"
// and "aerolithctl --json status" are alike; a verb's word spelled like a global option is taken
// as one too. Every word after the verb that is not a global option goes to the verb.
int main(int argc, char **argv)
{
    std::vector<std::string> words(argv + 1, argv + argc);
    Options opt;
    // Set before the loop so that a --state anywhere on the line replaces it.
    opt.state_path = defaultStatePath();
    bool help = false;
    for (size_t i = 0; i < words.size(); ++i) {
        GlobalResult global = takeGlobal(words, i, opt);
        if (global == GLOBAL_BAD) {
            return EXIT_USAGE;
        }
        if (global == GLOBAL_TAKEN) {
            continue;
        }
        const std::string &word = words[i];
        // Help and --version count only before the verb; after it they go to the verb.
        // "aerolithctl --help status" sets help and then prints the help of status.
        if (opt.verb.empty() && (word == "--help" || word == "-h" || word == "help")) {
            help = true;
        } else if (opt.verb.empty() && word == "--version") {
            // --version ends at once, so words after it are never looked at.
            std::printf("aerolithctl %s\n", AEROLITH_VERSION);
            return EXIT_OK;
        } else if (opt.verb.empty() && word.size() > 1 && word[0] == '-') {
            fail("unknown option " + word + " (run 'aerolithctl --help')", EXIT_USAGE);
            return EXIT_USAGE;
        } else if (opt.verb.empty()) {
            opt.verb = word;
        } else {
            opt.args.push_back(word);
        }
    }
    // Without a verb, the general help goes to standard output with exit 0 when asked for,
    // otherwise to standard error with EXIT_USAGE, so a bare "aerolithctl" counts as a wrong
    // command line.
    if (opt.verb.empty()) {
        printHelp(help ? stdout : stderr);
        return help ? EXIT_OK : EXIT_USAGE;
    }
    const VerbDef *verb = findVerb(opt.verb);
    if (verb == nullptr) {
        fail("unknown verb '" + opt.verb + "' (run 'aerolithctl --help')", EXIT_USAGE);
        return EXIT_USAGE;
    }
    // The verb's help is printed without parsing its arguments, so it works even with words the
    // verb would refuse.
    if (help) {
        printVerbHelp(*verb);
        return EXIT_OK;
    }
    return runVerb(*verb, opt);
}
