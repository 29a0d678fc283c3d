// SPDX-License-Identifier: MPL-2.0
#include "client/core/daemon-main.h"

#include "client/core/app.h"
#include "client/core/settings.h"
#include "client/core/ui-ipc-batch.h"
#include "client/core/ui-ipc-closer.h"
#include "client/core/ui-ipc.h"
#include "client/event-manager.h"
#include "aerolith-version.h"
#include "lock-file.h"
#include "log.h"
#include "low-priority.h"
#include "private-path.h"
#include "transfer-limits.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <atomic>
#include <clocale>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <thread>
#include <vector>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace
{

// Configuration paths longer than this are refused, as the conversion buffer of the
// original start-up would.
const size_t kMaxConfigPath = 8191;

const char *const kUsageLines[] = {
    "* Controling application: ",
    "    Control <action>",
    "",
    "* Controling session: ",
    "    ControlSession <action> <session_id> ",
    "",
    "* Supported actions: ",
    "    stop",
    "    link",
    "    unlink",
    "    pause",
    "    resume",
    "    reload_setting",
    "    reload_session",
    "    add_session",
    "    remove_session",
    "",
};

// What `aerolith-daemon --help` prints.
const char kHelpText[] =
    "usage: aerolith-daemon [CONFIG-FILE]\n"
    "       aerolith-daemon --help | --version\n"
    "\n"
    "Runs the sync daemon with the settings of CONFIG-FILE (key = value lines, see\n"
    "aerolith-daemon(1)); without one every setting keeps its default. 'aerolithctl start'\n"
    "(or the user service aerolith.service) starts it and drives it; 'aerolithctl stop'\n"
    "ends it.\n"
    "\n"
    "Exit status: 0 after an orderly stop; 1 when CONFIG-FILE cannot be read or a line of\n"
    "it is wrong (named on standard error as FILE:LINE: 'line': reason); 2 for an unknown\n"
    "option; 255 when another start-up step fails.\n";

void prepareSockets()
{
    // A write to a closed peer must fail with EPIPE, never kill the process.
    std::signal(SIGPIPE, SIG_IGN);
    // A hang-up of the terminal it was started from stops nothing: the daemon ends by a
    // "stop" message, SIGTERM or SIGINT, always the orderly way.
    std::signal(SIGHUP, SIG_IGN);
}

// Reads the configuration file into the settings. A file that cannot be read or holds a
// wrong line ends the start at once with the line and the reason on standard error; an
// unknown key is only a warning, also logged once logging runs.
int loadConfiguration(Settings &settings, const char *path, std::vector<std::string> &warnings)
{
    ConfigReport report;
    if (settings.loadConfigSettings(ustring(path), report) != 0) {
        std::fprintf(stderr, "%s\n", report.error.c_str());
        return -1;
    }
    for (const std::string &warning : report.warnings) {
        std::fprintf(stderr, "%s\n", warning.c_str());
    }
    warnings = report.warnings;
    RateLimitPair plain;
    plain.up = settings.getLimitUp();
    plain.down = settings.getLimitDown();
    TransferLimits::getInstance().Configure(plain, settings.getLimitSchedule());
    SetLowPriorityWork(settings.isLowPriority());
    return 0;
}

void prepareTls()
{
    // OpenSSL 3 locks internally; loading the error strings and initialising the
    // library is all that is left of the thread set-up.
    OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
}

int startLogging(Settings &settings)
{
    ustring level_path = settings.getLogLevelFilePath();
    if (settings.isForeground()) {
        return Logger::Initialize(Logger::STDOUT_LOGGER, ustring(), level_path, 50);
    }
    ustring log_path = settings.getLogFilePath();
    if (Logger::Initialize(Logger::FILE_LOGGER, log_path, level_path, 50) != 0) {
        return -1;
    }
    Logger::LogMsg(Logger::L_NOTICE, "client_debug",
                   "[NOTE] test.cpp(%d): daemon is now running in the background\n", __LINE__);
    return 0;
}

void writePidFile(const ustring &pid_path)
{
    int fd = OpenPrivateFile(pid_path.c_str_utf8(), O_WRONLY | O_CREAT | O_TRUNC);
    FILE *fp = fd >= 0 ? fdopen(fd, "w") : nullptr;
    if (fp == nullptr) {
        if (fd >= 0) {
            ::close(fd);
        }
        Logger::LogMsg(Logger::L_ERR, "client_debug",
                       "[ERROR] test.cpp(%d): failed to create pid file at '%s'\n", __LINE__,
                       pid_path.c_str_utf8());
        return;
    }
    std::fprintf(fp, "%d\n", static_cast<int>(getpid()));
    std::fclose(fp);
}

// The lock that keeps a second daemon off the same configuration sits beside the pid file
// ("daemon.pid" -> "daemon.lock"). It is a file of its own: the pid file is created anew by
// every start, which would reset a lock held on it. Empty without a pid file.
std::string instanceLockPath(const ustring &pid_path)
{
    std::string path = pid_path.c_str_utf8();
    const std::string suffix = ".pid";
    if (path.empty()) {
        return path;
    }
    if (path.size() > suffix.size() &&
        path.compare(path.size() - suffix.size(), suffix.size(), suffix) == 0) {
        path.resize(path.size() - suffix.size());
    }
    return path + ".lock";
}

// 0 when this daemon may run: it holds the lock, or the lock file cannot be made (nothing
// else could lock it either; the pid file's own failure is logged later). -1 after telling
// on standard error which process holds it.
int claimInstance(const ustring &pid_path, LockFile &lock)
{
    std::string path = instanceLockPath(pid_path);
    if (path.empty() || lock.acquire(path) != LockFile::HELD_ELSEWHERE) {
        return 0;
    }
    std::fprintf(stderr,
                 "aerolith-daemon: another daemon runs with this configuration: %s holds %s\n",
                 DescribeProcess(lock.holder()).c_str(), path.c_str());
    return -1;
}

// SIGTERM and SIGINT end the daemon like a "stop" control message. They are blocked in
// every thread and taken by one watcher thread, which asks the application to stop and
// wakes the control listener with a connection of its own.
class StopSignalWatcher
{
public:
    static void blockStopSignals()
    {
        // An ignored signal would be discarded even while blocked (a daemon started in
        // the background by a shell inherits SIGINT ignored), so restore the default first;
        // blocked, the default action never runs.
        std::signal(SIGTERM, SIG_DFL);
        std::signal(SIGINT, SIG_DFL);
        sigset_t set = sigset();
        pthread_sigmask(SIG_BLOCK, &set, nullptr);
    }

    void start(AerolithApp *app) { m_thread = std::thread(&StopSignalWatcher::watch, this, app); }

    ~StopSignalWatcher()
    {
        m_done = true;
        if (m_thread.joinable()) {
            m_thread.join();
        }
    }

private:
    static sigset_t sigset()
    {
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, SIGTERM);
        sigaddset(&set, SIGINT);
        return set;
    }

    void watch(AerolithApp *app)
    {
        sigset_t set = sigset();
        struct timespec poll_interval = {0, 200 * 1000 * 1000};
        while (!m_done) {
            int sig = sigtimedwait(&set, nullptr, &poll_interval);
            if (sig == SIGTERM || sig == SIGINT) {
                Logger::LogMsg(Logger::L_NOTICE, "client_debug",
                               "[NOTE] test.cpp(%d): signal %d received, stopping\n", __LINE__,
                               sig);
                app->request_stop();
                wakeListener(app->control_port());
                return;
            }
        }
    }

    static void wakeListener(int port)
    {
        if (port <= 0) {
            return; // the listener checks the stop request before it serves anything
        }
        // A bare connection is enough to end the listener's wait: the listener checks the
        // stop request before it reads anything. The listener may also have closed
        // already, so the attempt is silent whatever its outcome.
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            return;
        }
        struct sockaddr_in addr = {};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<uint16_t>(port));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::connect(fd, reinterpret_cast<struct sockaddr *>(&addr), sizeof(addr));
        ::close(fd);
    }

    std::atomic<bool> m_done{false};
    std::thread m_thread;
};

} // namespace

void usage()
{
    for (const char *line : kUsageLines) {
        std::fprintf(stdout, "%s\n", line);
        std::fflush(stdout);
    }
}

int DaemonMain(int argc, char **argv)
{
    if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
        std::printf("aerolith-daemon %s\n", AEROLITH_VERSION);
        return 0;
    }
    if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
        std::fputs(kHelpText, stdout);
        return 0;
    }
    if (argc >= 2 && argv[1][0] == '-' && argv[1][1] != '\0') {
        std::fprintf(stderr, "aerolith-daemon: unknown option '%s'; see 'aerolith-daemon --help'\n",
                     argv[1]);
        return 2;
    }
    if (argc > 3) {
        return -1;
    }
    // Blocked before any thread exists, so that every thread inherits the mask and the
    // watcher alone takes the signals.
    StopSignalWatcher::blockStopSignals();
    prepareSockets();
    std::setlocale(LC_ALL, "");
    prepareTls();

    Settings &settings = Settings::getInstance();
    std::vector<std::string> config_warnings;
    if (argc >= 2 && std::strlen(argv[1]) > kMaxConfigPath) {
        return -1;
    }
    if (argc >= 2 && loadConfiguration(settings, argv[1], config_warnings) != 0) {
        return 1;
    }

    // Taken before the log and the pid file are touched: a refused second daemon leaves
    // the running one's files alone.
    LockFile instance_lock;
    if (claimInstance(settings.getPidFilePath(), instance_lock) != 0) {
        return -1;
    }

    if (startLogging(settings) != 0) {
        std::fprintf(stderr, "Aerolith: client is not enabled %s %s\n",
                     settings.getLogFilePath().c_str_utf8(),
                     settings.getLogLevelFilePath().c_str_utf8());
        return -1;
    }

    for (const std::string &warning : config_warnings) {
        Logger::LogMsg(Logger::L_WARNING, "client_debug", "[WARNING] test.cpp(%d): %s\n", __LINE__,
                       warning.c_str());
    }

    ustring pid_path = settings.getPidFilePath();
    if (!pid_path.empty()) {
        writePidFile(pid_path);
    }
    usage();

    {
        AerolithApp app;
        StopSignalWatcher watcher;
        app.run();
        watcher.start(&app);
        recieve_from_ipc(&app);
        app.kill();
    }
    EventManager::getInstance().StopMarks();
    // Messages sent just before the end still get their time to be read.
    NotificationBatcher::getInstance().Flush(UI_IPC::kPeerDoneMs);
    PeerDoneCloser::getInstance().drain();

    if (!pid_path.empty()) {
        std::remove(pid_path.c_str_utf8());
    }
    return 0;
}
