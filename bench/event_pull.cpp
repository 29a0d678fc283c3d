// SPDX-License-Identifier: MPL-2.0
// Pulling a large server view into one session: the stand-in server (build/server/
// aerolith-server) holds N changed files; the server event puller pulls them page by page,
// turns every object into a server event, a worker stand-in takes and completes them, and
// the figure is the time until the session's stored position reaches the last change.
// Reference in the same run: the same pages fetched over one connection with bare
// "pull_event" exchanges and nothing done with the answers.
// Usage: bench_event_pull [changes] [server binary]
#include "client/core/connection.h"
#include "client/core/registry.h"
#include "client/core/settings.h"
#include "client/core/syncer.h"
#include "client/event-db.h"
#include "client/event-manager.h"
#include "client/task.h"
#include "fstat-db.h"
#include "log.h"
#include "proto-common.h"
#include "protocol/stream.h"

#include <signal.h>
#include <sqlite3.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

namespace
{

using Clock = std::chrono::steady_clock;

// Prepares a scratch server root, fills one view straight into the server's SQLite tables, starts
// the server and reads its port, then times two ways of reaching the view's last change. g_root
// and g_binary are set once at the top of main, before admin, fillView and startServer read them.
// The bare loop in rawPull runs first over its own connection. Then the session is built from
// singletons (ConnectionManager, Registry, FileStatusDB, EventManager) keyed by connection id 1
// and session id 1. A Syncer pulls into the session while a worker thread takes and completes
// events, and main polls the event database until its stored sync id equals the last journal row
// id.
std::string g_root;
std::string g_binary;

// Uses the steady clock, so a wall-clock change during the run does not bend the figures.
double secondsSince(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Runs the server's admin command line; its standard output.
std::string admin(const std::string &args)
{
    // Output is read in 256-byte pieces until the command exits; if popen fails the empty string
    // comes back, and jsonText then yields empty fields.
    std::string cmd = g_binary + " admin --root " + g_root + " " + args;
    std::string out;
    FILE *p = popen(cmd.c_str(), "r");
    if (!p)
        return out;
    char buf[256];
    while (fgets(buf, sizeof(buf), p))
        out += buf;
    pclose(p);
    return out;
}

// Finds the quoted key, steps past the colon, then past any blanks and an opening quote, and stops
// at the next quote, comma or brace. For example, {"view_id": 3} gives "3" and "token": "abc"
// gives abc. Returns an empty string when the key is absent.
std::string jsonText(const std::string &json, const std::string &key)
{
    // Takes the first place the quoted key appears, wherever that is in the text.
    size_t at = json.find("\"" + key + "\"");
    if (at == std::string::npos)
        return "";
    at = json.find(':', at) + 1;
    while (json[at] == ' ' || json[at] == '"')
        ++at;
    size_t end = json.find_first_of("\",}", at);
    return json.substr(at, end - at);
}

// Writes N file entries straight into the server's tables in one transaction (the server
// reads them afresh for every request); the last sync id.
uint64_t fillView(uint64_t view, size_t n)
{
    // The file rows are all written between one BEGIN and one COMMIT, so N rows cost a single
    // commit.
    sqlite3 *db = nullptr;
    sqlite3_open((g_root + "/server.sqlite").c_str(), &db);
    // Waits up to 5000 ms for the lock instead of failing at once when another connection holds
    // the database.
    sqlite3_busy_timeout(db, 5000);
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    // One shared content row: every file entry points at this rowid, so the files differ only in
    // path.
    sqlite3_exec(db,
                 "INSERT INTO content(md4, sha256, size) VALUES "
                 "('0123456789abcdef0123456789abcdef', 'bench', 4096)",
                 nullptr, nullptr, nullptr);
    sqlite3_int64 content = sqlite3_last_insert_rowid(db);
    sqlite3_stmt *j = nullptr, *c = nullptr;
    sqlite3_prepare_v2(db,
                       "INSERT INTO journal(view_id, path, is_dir, is_removed, content_id, mtime, "
                       "origin, time) VALUES (?, ?, ?, 0, ?, 1700000000, 'admin', 1700000000)",
                       -1, &j, nullptr);
    sqlite3_prepare_v2(db,
                       "INSERT INTO current(view_id, path, parent, sync_id, max_id, is_dir, "
                       "is_removed, content_id, mtime, origin) VALUES (?, ?, ?, ?, ?, ?, 0, ?, "
                       "1700000000, 'admin')",
                       -1, &c, nullptr);
    uint64_t last = 0;
    // The journal row is written first because its rowid becomes both sync_id and max_id of the
    // matching current row. last keeps the latest rowid, so the function returns the sync id of
    // the final entry.
    auto add = [&](const std::string &path, const std::string &parent, bool dir) {
        sqlite3_bind_int64(j, 1, static_cast<sqlite3_int64>(view));
        sqlite3_bind_text(j, 2, path.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_int(j, 3, dir ? 1 : 0);
        sqlite3_bind_int64(j, 4, dir ? 0 : content);
        sqlite3_step(j);
        // Resetting after each step lets the same prepared statement be bound again for the next
        // row.
        sqlite3_reset(j);
        // Read here, before the insert into current, because that insert would replace the last
        // insert rowid.
        last = static_cast<uint64_t>(sqlite3_last_insert_rowid(db));
        sqlite3_bind_int64(c, 1, static_cast<sqlite3_int64>(view));
        sqlite3_bind_text(c, 2, path.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(c, 3, parent.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_int64(c, 4, static_cast<sqlite3_int64>(last));
        sqlite3_bind_int64(c, 5, static_cast<sqlite3_int64>(last));
        sqlite3_bind_int(c, 6, dir ? 1 : 0);
        sqlite3_bind_int64(c, 7, dir ? 0 : content);
        sqlite3_step(c);
        sqlite3_reset(c);
    };
    // Files go 1000 to a directory, and each directory entry is added just before its first file.
    // With n = 2500 that gives /d0, /d1 and /d2 plus 2500 files, 2503 rows in all, the last being
    // /d2/f2499.dat.
    const size_t per_dir = 1000;
    for (size_t i = 0; i < n; ++i) {
        std::string d = "/d" + std::to_string(i / per_dir);
        if (i % per_dir == 0)
            add(d, "/", true);
        add(d + "/f" + std::to_string(i) + ".dat", d, false);
    }
    sqlite3_finalize(j);
    sqlite3_finalize(c);
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_close(db);
    return last;
}

// Forks the server, reads its first output line and takes the number after the last colon as the
// port; a line such as "...:4567" gives 4567. Returns the pid, or -1 when the pipe fails or no
// line arrives. With no colon the port is 0, which main treats as a failed start.
pid_t startServer(int &port)
{
    int fds[2];
    if (pipe(fds) != 0)
        return -1;
    pid_t pid = fork();
    if (pid == 0) {
        // The child's standard output goes into the pipe before exec, so the server's announcement
        // line reaches the parent; standard error is dropped to /dev/null.
        dup2(fds[1], 1);
        close(fds[0]);
        int null = open("/dev/null", 0);
        dup2(null, 2);
        execl(g_binary.c_str(), g_binary.c_str(), "--root", g_root.c_str(), (char *)nullptr);
        // Reached only when execl fails; _exit leaves the stdio buffers copied from the parent
        // unflushed.
        _exit(127);
    }
    // Closing the parent's write end lets fgets see end of file if the child exits without
    // printing.
    close(fds[1]);
    FILE *f = fdopen(fds[0], "r");
    char line[256] = {0};
    if (!fgets(line, sizeof(line), f))
        return -1;
    const char *colon = strrchr(line, ':');
    port = colon ? atoi(colon + 1) : 0;
    return pid;
}

// Bare pulls over one connection until the answer's next position equals the request's.
double rawPull(int port, const std::string &token, uint64_t view)
{
    // Returns -1 when the connection cannot be opened or any pull exchange fails.
    Channel ch;
    if (ch.Open("127.0.0.1", port) != 0)
        return -1;
    PStream stream;
    ProtoExchangeOptions options;
    ProtoExchangeHooks hooks;
    PObject request, answer;
    InitRequest(request, "connect");
    request["session"] = token.c_str();
    request["view_id"] = view;
    ProtoRunExchange(ch, stream, SCMD_REQUEST_CONNECT, request, answer, options, hooks);
    // The clock starts after the connect exchange, so only the pull pages are timed.
    Clock::time_point start = Clock::now();
    uint64_t pos = 0;
    for (;;) {
        PObject pull;
        InitRequest(pull, "pull_event");
        pull["session"] = token.c_str();
        pull["view_id"] = view;
        pull["path"] = "/";
        pull["recursive"] = 1;
        // Each request asks from the position the previous answer gave, starting at 0.
        pull["sync_id"] = pos;
        PObject got;
        if (ProtoRunExchange(ch, stream, SCMD_EVT_PULL, pull, got, options, hooks) != 0)
            return -1;
        uint64_t next = got["next_sync_id"].asUInt64();
        // An answer whose next_sync_id equals the requested one ends the loop.
        if (next == pos)
            break;
        pos = next;
    }
    return secondsSince(start);
}

// Adds nothing to Task; an instance's address is the worker identity handed to PullEvent and
// DoneEvent.
class WorkerStandIn : public Task
{
};

} // namespace

int main(int argc, char **argv)
{
    // The defaults are 100000 changes and the binary named by AEROLITH_SERVER_BINARY.
    size_t n = argc > 1 ? strtoull(argv[1], nullptr, 10) : 100000;
    g_binary = argc > 2 ? argv[2] : AEROLITH_SERVER_BINARY;
    // mkdtemp rewrites the XXXXXX in place, so tmpl then holds the created directory's name.
    char tmpl[] = "/tmp/bench-pull-XXXXXX";
    if (!mkdtemp(tmpl))
        return 1;
    std::string dir = tmpl;
    g_root = dir + "/root";
    // The user, view and grant are made through the admin command before fillView and the server
    // start; the token and view id are read from its JSON output.
    std::string token = jsonText(admin("add-user alice"), "token");
    uint64_t view = strtoull(jsonText(admin("add-view docs"), "view_id").c_str(), nullptr, 10);
    admin("grant " + std::to_string(view) + " alice rw");
    // last is the sync id that the session's stored position has to reach.
    uint64_t last = fillView(view, n);
    int port = 0;
    pid_t server = startServer(port);
    if (server <= 0 || port == 0) {
        fprintf(stderr, "server did not start (%s)\n", g_binary.c_str());
        return 1;
    }

    // Quiet logs, no user interface listening, the usual page and rest.
    std::string conf = dir + "/conf";
    FILE *f = fopen(conf.c_str(), "w");
    // Written before loadConfigSettings reads the file.
    fprintf(f, "ui_port = 1\npull_interval = 1\n");
    fclose(f);
    Settings::getInstance().loadConfigSettings(conf.c_str());
    std::string levels = dir + "/levels";
    f = fopen(levels.c_str(), "w");
    fprintf(f, "channel_ui_debug = -1\nchannel_debug = -1\nfstat_db_debug = -1\n");
    fclose(f);
    Logger::Initialize(Logger::STDERR_LOGGER, "", levels.c_str(), 1);

    // The bare pull runs to the end before the syncer starts, so the two measurements do not
    // overlap.
    double raw = rawPull(port, token, view);

    ConnectionInfo info;
    info.conn_id = 1;
    info.server_ip = "127.0.0.1";
    info.server_port = port;
    info.session = token.c_str();
    info.use_ssl = false;
    // conn_id 1 here is the connection that the registry entry below names.
    ConnectionManager::getInstance().add(info, nullptr, nullptr);
    mkdir((dir + "/local").c_str(), 0700);
    // The session's event database; main polls its sync id below to detect the end.
    FileEventDB *db = new FileEventDB;
    db->initialize((dir + "/event-db.sqlite").c_str());
    Registry::Entry entry;
    entry.sess_id = 1;
    entry.conn_id = 1;
    entry.view_id = view;
    entry.recursive = true;
    entry.remote_path = "/";
    entry.local_path = (dir + "/local").c_str();
    entry.event_db = db;
    Registry::getInstance().Set(entry);

    // The daemon marks queued paths in its file-status database.
    FileStatusDB::initialize((dir + "/file-status.sqlite").c_str());

    std::atomic<bool> quit{false};
    std::atomic<size_t> done{0};
    WorkerStandIn worker;
    std::thread work([&] {
        EventManager &em = EventManager::getInstance();
        Event e;
        while (!quit) {
            // A nonzero result is treated as no event available.
            if (em.PullEvent(&worker, e) != 0) {
                // An idle worker waits before asking again (the daemon's workers wait a
                // second); spinning would take the puller's processor time.
                std::this_thread::sleep_for(std::chrono::microseconds(200));
                continue;
            }
            // DoneEvent is repeated until it returns 0, so each pulled event is counted once,
            // after it is done.
            while (em.DoneEvent(&worker, e) != 0) {
            }
            ++done;
        }
    });
    // Timing starts before syncer.Run, so the syncer's start-up is part of the figure.
    Clock::time_point start = Clock::now();
    Syncer syncer;
    syncer.Run();
    uint64_t pos = 0;
    // Polls every 5 ms and gives up after 600 s, so a stalled puller still ends the run, with a
    // figure of about 600 s.
    while (pos != last && secondsSince(start) < 600) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        db->getSyncId(pos);
    }
    double pulled = secondsSince(start);
    syncer.Stop();
    syncer.Join();
    // The syncer is stopped and joined before the worker is told to quit.
    quit = true;
    work.join();

    printf("%zu changes pulled into one session\n", n);
    printf("  server event puller:  %8.2f s  (%zu events done, %.0f events/s)\n", pulled,
           done.load(), done.load() / pulled);
    printf("  bare pull exchanges:  %8.2f s  (puller takes %.1fx the bare exchanges)\n", raw,
           pulled / raw);
    // The server is terminated and reaped before its root is removed.
    kill(server, SIGTERM);
    waitpid(server, nullptr, 0);
    std::string cleanup = "rm -rf " + dir;
    return system(cleanup.c_str()) == 0 ? 0 : 1;
}
