// SPDX-License-Identifier: MPL-2.0
// aerolithctl start: listens on the user-interface port, starts the daemon and prints what
// it sends until it ends. One start at a time per state file: a lock beside the state file
// is held by this process and, inherited, by the daemon it starts, so that neither a second
// start nor one after this process was killed (the daemon still running) starts another
// daemon on the same configuration.
#include "ctl-verbs.h"

#include "client/core/settings.h"
#include "ctl-files.h"
#include "ctl-notify-text.h"
#include "ctl-signals.h"
#include "ipc.h"
#include "lock-file.h"
#include "private-path.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <limits.h>
#include <mutex>
#include <thread>
#include <vector>

namespace
{

const unsigned int kNotificationTimeout = 3;

// Sends the remembered connections and sessions to a daemon that has just announced
// itself; runs beside the notification loop, which keeps accepting what the daemon sends
// while it handles them.
std::thread g_replay;
std::mutex g_announce_lock;
bool g_state_written = false; // under g_announce_lock

void installStopHandlers()
{
    catchStopSignals();
    std::signal(SIGPIPE, SIG_IGN);
    // Closing the terminal this was started from stops nothing ('aerolithctl stop' does);
    // the daemon inherits the disposition and ignores the hang-up as well.
    std::signal(SIGHUP, SIG_IGN);
}

// A listening socket on exactly 127.0.0.1:port (the daemon announces itself there), or -1.
int listenOn(int port)
{
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return -1;
    }
    int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    struct sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
    if (::bind(fd, reinterpret_cast<struct sockaddr *>(&addr), sizeof(addr)) != 0 ||
        ::listen(fd, 64) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// The daemon beside this program (an installed aerolithctl finds the installed daemon),
// else where the build tree puts it; $AEROLITH_DAEMON wins over both.
std::string defaultDaemonPath()
{
    const char *env = std::getenv("AEROLITH_DAEMON");
    if (env != nullptr && *env != '\0') {
        return env;
    }
    char self[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
    if (n <= 0) {
        return "aerolith-daemon";
    }
    self[n] = '\0';
    std::string dir = parentOf(self);
    std::string beside = dir + "/aerolith-daemon";
    if (::access(beside.c_str(), X_OK) == 0) {
        return beside;
    }
    // tools/ and client/core/ sit side by side in the build tree.
    return dir + "/../client/core/aerolith-daemon";
}

// `quiet`: the daemon's standard output (the usage text it prints at start) goes nowhere;
// for a person reading this program's output, while its log goes to a file anyway.
pid_t spawnDaemon(const std::string &daemon, const std::string &config, int lock_fd, bool quiet)
{
    pid_t pid = fork();
    if (pid == 0) {
        int null_fd = quiet ? ::open("/dev/null", O_WRONLY) : -1;
        if (null_fd >= 0) {
            ::dup2(null_fd, STDOUT_FILENO);
            ::close(null_fd);
        }
        // The daemon holds the start lock with us, and keeps it should we be killed.
        int flags = fcntl(lock_fd, F_GETFD);
        fcntl(lock_fd, F_SETFD, flags & ~FD_CLOEXEC);
        // The daemon gets the default signal handling back.
        std::signal(SIGINT, SIG_DFL);
        std::signal(SIGTERM, SIG_DFL);
        std::signal(SIGPIPE, SIG_DFL);
        execl(daemon.c_str(), daemon.c_str(), config.c_str(), static_cast<char *>(nullptr));
        std::fprintf(stderr, "aerolithctl: cannot run %s: %s\n", daemon.c_str(),
                     std::strerror(errno));
        _exit(127);
    }
    return pid;
}

struct StartContext {
    Options opt;
    std::string config;
    pid_t daemon_pid = 0;
    bool replay = true;
};

void onAnnouncement(const StartContext &ctx, int port)
{
    std::lock_guard<std::mutex> guard(g_announce_lock);
    DaemonState state;
    state.port = port;
    state.pid = ctx.daemon_pid;
    state.config = ctx.config;
    // Until the replay is done, "status" says the daemon is starting and "wait-idle" waits
    // instead of taking the sessions added so far for the whole set.
    state.replaying = !g_replay.joinable() && ctx.replay;
    if (!writeState(ctx.opt.state_path, state)) {
        std::fprintf(stderr, "aerolithctl: cannot write %s\n", ctx.opt.state_path.c_str());
    }
    g_state_written = true;
    if (!g_replay.joinable() && ctx.replay) {
        Options replay = ctx.opt;
        replay.port = port;
        g_replay = std::thread([replay, state] {
            replayRemembered(replay, false);
            std::lock_guard<std::mutex> done_guard(g_announce_lock);
            DaemonState done = state;
            done.replaying = false;
            if (!writeState(replay.state_path, done)) {
                std::fprintf(stderr, "aerolithctl: cannot write %s\n", replay.state_path.c_str());
            }
        });
    }
}

// Prints one message of the daemon; remembers an announced control port.
void showNotification(const PObject &msg, const StartContext &ctx)
{
    if (ctx.opt.json_output) {
        printLine(msg);
    } else {
        std::string text = notificationText(msg, ctx.daemon_pid);
        if (!text.empty()) {
            std::printf("%s\n", text.c_str());
            std::fflush(stdout);
        }
    }
    if (msg.hasMember("daemon_port")) {
        onAnnouncement(ctx, msg["daemon_port"].asInt32());
    }
}

// Reads the messages of a connection of the daemon, one after the other until it ends its
// side (a daemon told at link that this reader takes several sends them that way).
void takeNotification(int sock, const StartContext &ctx)
{
    IPCSender conn;
    conn.setTimeout(kNotificationTimeout);
    if (conn.assign(sock) != 0) {
        return;
    }
    PObject msg;
    if (conn.recv(msg) != 0) {
        std::fprintf(stderr, "aerolithctl: unreadable message from the daemon\n");
        return;
    }
    do {
        showNotification(msg, ctx);
    } while (conn.recv(msg) == 0);
}

// Connections of the daemon are checked and read by a few threads: the daemon keeps each
// one open until it has been read, so a reader that takes them one at a time (and waits for
// the processor between them on a busy machine) would soon hold up every sender.
class NotificationReaders
{
public:
    explicit NotificationReaders(const StartContext &ctx) : m_ctx(ctx)
    {
        for (int i = 0; i < kThreads; ++i) {
            m_threads.emplace_back([this] { run(); });
        }
    }
    // Reads what was accepted before, then ends the threads.
    ~NotificationReaders()
    {
        {
            std::lock_guard<std::mutex> guard(m_lock);
            m_done = true;
        }
        m_ready.notify_all();
        for (std::thread &t : m_threads) {
            t.join();
        }
    }
    void take(int sock)
    {
        {
            std::lock_guard<std::mutex> guard(m_lock);
            m_socks.push_back(sock);
        }
        m_ready.notify_one();
    }
    // Whether another connection may be accepted, waiting up to `ms` for room. While the
    // queue is full, new connections wait in the kernel's backlog instead of taking a
    // descriptor each: a local process opening connections that say nothing (each holds a
    // reader for its timeout) cannot make this process run out of descriptors.
    bool waitForRoom(int ms)
    {
        std::unique_lock<std::mutex> guard(m_lock);
        return m_room.wait_for(guard, std::chrono::milliseconds(ms),
                               [this] { return m_socks.size() < kMaxQueued; });
    }

private:
    static const int kThreads = 4;
    static const size_t kMaxQueued = 64;

    void run()
    {
        for (;;) {
            int sock;
            {
                std::unique_lock<std::mutex> guard(m_lock);
                m_ready.wait(guard, [this] { return m_done || !m_socks.empty(); });
                if (m_socks.empty()) {
                    return;
                }
                sock = m_socks.front();
                m_socks.pop_front();
            }
            m_room.notify_one();
            // Only the daemon's user (or root) may announce a port or report files here.
            if (!IPCPeerTrusted(sock, IPC_PEER_CONNECTION, "notification")) {
                ::close(sock);
            } else {
                takeNotification(sock, m_ctx);
            }
        }
    }

    const StartContext &m_ctx;
    std::mutex m_lock;
    std::condition_variable m_ready;
    std::condition_variable m_room;
    std::deque<int> m_socks;
    bool m_done = false;
    std::vector<std::thread> m_threads;
};

// -1 while the daemon runs, else the status to exit with.
int daemonExitStatus(pid_t pid)
{
    int status = 0;
    pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == 0 || (done < 0 && errno == EINTR)) {
        return -1;
    }
    if (done < 0) {
        return 1;
    }
    if (WIFEXITED(status)) {
        return WEXITSTATUS(status);
    }
    return 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
}

int serveNotifications(int listen_fd, const StartContext &ctx)
{
    bool forwarded = false;
    NotificationReaders readers(ctx);
    for (;;) {
        if (stopSignal() != 0 && !forwarded) {
            ::kill(ctx.daemon_pid, SIGTERM);
            forwarded = true;
        }
        struct pollfd pfd = {listen_fd, POLLIN, 0};
        if (readers.waitForRoom(200) && ::poll(&pfd, 1, 200) > 0 && (pfd.revents & POLLIN) != 0) {
            int sock = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (sock >= 0) {
                readers.take(sock);
                continue;
            }
            if (errno != EINTR && errno != EAGAIN && errno != ECONNABORTED) {
                // Out of descriptors or memory: give the readers a moment instead of
                // polling the still readable socket again at once.
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
            continue;
        }
        int status = daemonExitStatus(ctx.daemon_pid);
        if (status >= 0) {
            return status;
        }
    }
}

// Why the daemon could not run with this configuration, before it is started: the
// directory of its log and a readable system filter (without it, linking fails). Empty
// when nothing is wrong.
std::string configurationProblem(Settings &settings, const std::string &config)
{
    if (!settings.isForeground()) {
        std::string log = settings.getLogFilePath().c_str_utf8();
        if (!isDirectory(parentOf(log))) {
            return "the log's directory " + parentOf(log) + " does not exist (log_file_path in " +
                   config + "); 'aerolithctl init' makes one";
        }
    }
    std::string filter = settings.getSystemFilterPath().c_str_utf8();
    if (::access(filter.c_str(), R_OK) != 0) {
        return "the system filter " + filter + " cannot be read (system_filter_path in " + config +
               "); 'aerolithctl init' writes one";
    }
    int ui_port = settings.getUIPort();
    if (ui_port < 1 || ui_port > 65534) {
        return "ui_port in " + config + " must be a port from 1 to 65534, not " +
               std::to_string(ui_port);
    }
    return std::string();
}

// The refusal when another start (or the daemon it left) holds the lock.
int refuseSecondStart(const LockFile &lock, const std::string &state_path)
{
    pid_t starter = lock.holder();
    if (ProcessAlive(starter)) {
        return fail("already started: " + DescribeProcess(starter) +
                    " runs 'aerolithctl start' for " + state_path);
    }
    DaemonState state;
    if (readState(state_path, state) && ProcessAlive(state.pid)) {
        return fail("the daemon of an earlier 'aerolithctl start' still runs: " +
                    DescribeProcess(state.pid) + "; stop it with 'aerolithctl stop'");
    }
    return fail("another process holds " + lock.path() + " (" + DescribeProcess(starter) + ")");
}

} // namespace

int commandStart(const Options &opt, Args &args)
{
    StartContext ctx;
    ctx.opt = opt;
    ctx.config = args.has("config") ? absolutePath(args.text("config")) : defaultConfigPath();
    if (!args.has("config") && !isFile(ctx.config)) {
        return fail("no configuration at " + ctx.config +
                    ": run 'aerolithctl init' first, or give --config FILE");
    }
    Settings settings;
    ConfigReport report;
    if (settings.loadConfigSettings(ustring(ctx.config), report) != 0) {
        // The line and the reason, as the daemon itself would print them; unknown keys are
        // left to the daemon, which warns of them as it starts.
        std::fprintf(stderr, "%s\n", report.error.c_str());
        return 1;
    }
    std::string problem = configurationProblem(settings, ctx.config);
    if (!problem.empty()) {
        return fail(problem);
    }
    LockFile lock;
    if (MakePrivateDirs(parentOf(opt.state_path)) != 0) {
        return fail("cannot create the directory of " + opt.state_path);
    }
    if (lock.acquire(opt.state_path + ".lock") != LockFile::LOCKED) {
        return lock.holder() != 0 || lock.error() == EWOULDBLOCK
                   ? refuseSecondStart(lock, opt.state_path)
                   : fail("cannot lock " + lock.path() + ": " + std::strerror(lock.error()));
    }
    int ui_port = settings.getUIPort();
    int listen_fd = listenOn(ui_port);
    if (listen_fd < 0) {
        return fail("cannot listen on the user-interface port " + std::to_string(ui_port) +
                    " (ui_port in " + ctx.config + "): another program uses it");
    }
    installStopHandlers();
    std::string daemon = args.has("daemon") ? args.text("daemon") : defaultDaemonPath();
    ctx.replay = loadRemembered().value("linked", true);
    ctx.daemon_pid =
        spawnDaemon(daemon, ctx.config, lock.fd(), !opt.json_output && !settings.isForeground());
    if (ctx.daemon_pid < 0) {
        ::close(listen_fd);
        return fail("cannot start " + daemon);
    }
    int status = serveNotifications(listen_fd, ctx);
    if (g_replay.joinable()) {
        g_replay.join();
    }
    ::close(listen_fd);
    if (g_state_written) {
        std::remove(opt.state_path.c_str());
    }
    if (status != 0) {
        std::fprintf(stderr, "aerolithctl: the daemon ended with status %d\n", status);
    } else if (!opt.json_output) {
        std::printf("the daemon has stopped\n");
    }
    return status;
}
