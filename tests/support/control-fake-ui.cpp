// SPDX-License-Identifier: MPL-2.0
#include "support/control-fake-ui.h"

#include "ipc.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <stdexcept>

namespace
{

// The daemon binary is found in the build directory named at compile time.
const std::string kDaemon = std::string(AEROLITH_BINARY_DIR) + "/client/core/aerolith-daemon";

} // namespace

// Binding loopback to port 0 lets the kernel pick a free port, which getsockname then reads back
// into `port`. Any failing step throws.
int listenEphemeral(int &port)
{
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_port = 0;
    inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
    socklen_t len = sizeof(addr);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) != 0 ||
        ::listen(fd, 64) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len) != 0) {
        throw std::runtime_error("cannot listen on loopback");
    }
    port = ntohs(addr.sin_port);
    return fd;
}

// The socket is bound before the thread starts, so port() is valid as soon as the constructor
// returns.
FakeUI::FakeUI() : m_fd(-1), m_port(0), m_done(false)
{
    m_fd = listenEphemeral(m_port);
    m_thread = std::thread(&FakeUI::serve, this);
}

// serve() polls with a 50 ms timeout, so it notices m_done soon after, unless it is still reading
// a connection in several-messages mode.
FakeUI::~FakeUI()
{
    m_done = true;
    m_thread.join();
    ::close(m_fd);
}

// Serves one connection at a time. The first message is read before the lock is taken. A
// connection that fails to assign or whose first message fails to arrive is dropped and not
// counted.
void FakeUI::serve()
{
    while (!m_done) {
        struct pollfd pfd = {m_fd, POLLIN, 0};
        if (::poll(&pfd, 1, 50) <= 0) {
            continue;
        }
        int sock = ::accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (sock < 0) {
            continue;
        }
        IPCSender conn;
        conn.setTimeout(5);
        PObject msg;
        if (conn.assign(sock) != 0 || conn.recv(msg) != 0) {
            continue;
        }
        std::unique_lock<std::mutex> guard(m_lock);
        ++m_connections;
        do {
            // The reply goes out before the message is recorded, so a test woken by waitFor knows
            // the reply has been sent.
            if (m_answers) {
                conn.send(m_answer);
            }
            m_messages.push_back(msg);
            m_arrivals.push_back(std::chrono::steady_clock::now());
            m_arrived.notify_all();
            if (!m_several) {
                break;
            }
            // The lock is released while blocking on the next message, so the test can read the
            // state or change it meanwhile.
            guard.unlock();
            const bool more = conn.recv(msg) == 0;
            guard.lock();
            if (!more) {
                break;
            }
        } while (true);
    }
}

void FakeUI::readSeveral()
{
    std::lock_guard<std::mutex> guard(m_lock);
    m_several = true;
}

size_t FakeUI::connections()
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_connections;
}

void FakeUI::answerWith(const PObject &reply)
{
    std::lock_guard<std::mutex> guard(m_lock);
    m_answer = reply;
    m_answers = true;
}

// True once at least n messages have been recorded in total, across all connections; false if the
// timeout passes first.
bool FakeUI::waitFor(size_t n, int timeout_ms)
{
    std::unique_lock<std::mutex> guard(m_lock);
    return m_arrived.wait_for(guard, std::chrono::milliseconds(timeout_ms),
                              [&] { return m_messages.size() >= n; });
}

std::vector<PObject> FakeUI::messages()
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_messages;
}

std::vector<std::chrono::steady_clock::time_point> FakeUI::arrivals()
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_arrivals;
}

void writeSessionFilterFiles(const std::string &config)
{
    ::mkdir(config.c_str(), 0700);
    ::mkdir((config + "/conf").c_str(), 0700);
    const std::string version = "[Version]\nmajor = 1\nminor = 0\n";
    // Each filter file starts with the version section; the whitelist adds a File section with
    // white_ext set to "*".
    std::ofstream(config + "/conf/blacklist.filter") << version;
    std::ofstream(config + "/conf/whitelist.filter") << version << "[File]\nwhite_ext = \"*\"\n";
    std::ofstream(config + "/conf/force-hash-check-list.filter") << version;
}

// Returns −1 if connecting or sending fails, −2 if no reply arrives, and 0 otherwise.
int controlRequest(int port, const PObject &request, PObject &reply)
{
    IPCSender sender;
    sender.setTimeout(10);
    if (sender.connect(port) != 0 || sender.send(request) != 0) {
        return -1;
    }
    return sender.recv(reply) == 0 ? 0 : -2;
}

PObject action(const char *name)
{
    PObject msg;
    msg["action"] = name;
    return msg;
}

// The port is free when closed but is not reserved, so another socket can take it before it is
// used.
int unusedPort()
{
    int port = 0;
    int fd = listenEphemeral(port);
    ::close(fd);
    return port;
}

DaemonProcess::DaemonProcess(const TempDir &dir, FakeUI &ui, const std::string &extra)
    : m_dir(dir), m_ui(ui), m_pid(-1), m_status(-1), m_control_port(0)
{
    m_pid_path = dir.file("daemon.pid");
    m_out_path = dir.file("daemon.out");
    std::string levels = dir.write("levels", "client_debug = 7\nipc = 6\n");
    // The config points the daemon's pid file, log levels and databases into the test directory,
    // and its ui_port at the FakeUI. `extra` is appended last.
    m_config_path = dir.write(
        "daemon.conf",
        "is_foreground = true\npid_file_path = " + m_pid_path +
            "\nlog_level_file_path = " + levels + "\nfstat_db_path = " + dir.file("fstat.sqlite") +
            "\nfilter_db_path = " + dir.file("filter.sqlite") + "\nhistory_db_path = " +
            dir.file("history.sqlite") + "\nsystem_filter_path = " + dir.file("system.filter") +
            "\nworker_count = 2\nui_port = " + std::to_string(ui.port()) + "\n" + extra);
}

DaemonProcess::~DaemonProcess()
{
    if (running()) {
        ::kill(m_pid, SIGKILL);
        waitpid(m_pid, nullptr, 0);
    }
}

void DaemonProcess::writeSystemFilter()
{
    m_dir.write("system.filter", "[Version]\nmajor = 1\nminor = 0\n[File]\nblack_ext = \"tmp\"\n");
}

// The message count is taken before the fork, so message `seen` is the first one sent by this
// daemon, and its daemon_port becomes the control port. Both stdout and stderr go to the one
// output file.
bool DaemonProcess::start(int timeout_ms)
{
    size_t seen = m_ui.messages().size();
    m_pid = fork();
    if (m_pid == 0) {
        int out = open(m_out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(out, 1);
        dup2(out, 2);
        execl(kDaemon.c_str(), kDaemon.c_str(), m_config_path.c_str(),
              static_cast<char *>(nullptr));
        _exit(127);
    }
    if (m_pid < 0 || !m_ui.waitFor(seen + 1, timeout_ms)) {
        return false;
    }
    m_control_port = m_ui.messages()[seen]["daemon_port"].asInt32();
    return m_control_port > 0;
}

// Reaps the child without waiting, so a daemon that has exited counts as not running.
bool DaemonProcess::running()
{
    waitExit(0);
    return m_pid > 0;
}

// Polls every 20 ms until the child is reaped or the deadline passes. A timeout of 0 checks once.
// Once the child is reaped, m_pid is −1 and later calls return the stored status; a timeout or
// waitpid error returns −1.
int DaemonProcess::waitExit(int timeout_ms)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (m_pid > 0) {
        int status = 0;
        pid_t done = waitpid(m_pid, &status, WNOHANG);
        if (done == m_pid) {
            m_pid = -1;
            m_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            break;
        }
        if (done < 0 || std::chrono::steady_clock::now() >= deadline) {
            return -1;
        }
        usleep(20 * 1000);
    }
    return m_status;
}

std::string DaemonProcess::output() const
{
    return readFile(m_out_path);
}
