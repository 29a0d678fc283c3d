// SPDX-License-Identifier: MPL-2.0
// Starting and driving aerolith-server for tests.
#include "support/server-process.h"

#include "proto-common.h"
#include "support/temp-dir.h"
#include "support/tls-certs.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <thread>

namespace
{

// fork + exec of the server binary with args; stdout to a pipe (read end in out_fd) or
// captured, stderr appended to log.
pid_t Spawn(const std::vector<std::string> &args, const std::string &log, int &out_fd)
{
    // The pipe is close-on-exec, but dup2 onto fd 1 gives a descriptor without that flag. So the
    // server keeps its stdout while both original pipe ends close at exec.
    int pipe_fds[2];
    if (pipe2(pipe_fds, O_CLOEXEC) != 0)
        return -1;
    pid_t pid = fork();
    if (pid < 0) {
        ::close(pipe_fds[0]);
        ::close(pipe_fds[1]);
        return -1;
    }
    if (pid == 0) {
        dup2(pipe_fds[1], 1);
        int err = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        if (err >= 0)
            dup2(err, 2);
        std::vector<char *> argv;
        for (const std::string &a : args)
            argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        // Reached only when exec failed; 127 is then the exit status the parent sees.
        _exit(127);
    }
    ::close(pipe_fds[1]);
    out_fd = pipe_fds[0];
    return pid;
}

// Reads from fd until it closes or timeout_ms passed (or, with until_newline, a line
// arrived).
std::string ReadOut(int fd, int timeout_ms, bool until_newline)
{
    std::string out;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    char buf[4096];
    while (std::chrono::steady_clock::now() < deadline) {
        struct pollfd pfd = {fd, POLLIN, 0};
        // Polls in 100 ms slices so the deadline is checked even when nothing arrives.
        if (poll(&pfd, 1, 100) <= 0)
            continue;
        ssize_t n = read(fd, buf, sizeof(buf));
        // End of file or a read error ends the loop.
        if (n <= 0)
            break;
        out.append(buf, static_cast<size_t>(n));
        // The whole chunk that holds the newline is kept, so text after the newline may be
        // returned too.
        if (until_newline && out.find('\n') != std::string::npos)
            break;
    }
    return out;
}

bool Reap(pid_t pid, int timeout_ms, int &status)
{
    return WaitFor(
        [&] {
            pid_t r = waitpid(pid, &status, WNOHANG);
            return r == pid;
        },
        timeout_ms);
}

} // namespace

// cond is checked before the deadline, so it runs at least once, even with timeout_ms 0.
bool WaitFor(const std::function<bool()> &cond, int timeout_ms)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        if (cond())
            return true;
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

std::string ServerProcess::binaryPath()
{
    return std::string(AEROLITH_BINARY_DIR) + "/server/aerolith-server";
}

ServerProcess::ServerProcess() : m_dir(new TempDir())
{
    m_root = m_dir->file("root");
    m_log = m_dir->file("server.log");
}

ServerProcess::~ServerProcess()
{
    // A server that does not end cleanly on SIGTERM (a sanitizer report, a crash, a hang)
    // fails the test that ran it, with the end of its log.
    if (m_pid > 0 && !stop()) {
        kill9();
        std::string text = log();
        // Only the last 4000 characters of the log go into the failure message.
        const size_t kTail = 4000;
        ADD_FAILURE() << "aerolith-server did not end cleanly on SIGTERM; the end of its log:\n"
                      << (text.size() > kTail ? text.substr(text.size() - kTail) : text);
    }
}

std::string ServerProcess::caPath() const
{
    return m_certs ? m_certs->caPath() : std::string();
}

bool ServerProcess::start(const Options &options)
{
    // A running server is not started a second time.
    if (m_pid > 0)
        return false;
    m_options = options;
    std::vector<std::string> args = {binaryPath(), "--root", m_root, "--port",
                                     std::to_string(options.port)};
    if (options.tls) {
        // The certificates are made once per ServerProcess, so a restart keeps the same CA and
        // caPath.
        if (!m_certs) {
            m_certs.reset(new TlsTestCerts(m_dir->path()));
            TlsTestCerts::Leaf leaf;
            if (!m_certs->ok() || !m_certs->issue("server", "localhost", {"localhost"}, true, leaf))
                return false;
            m_cert = leaf.cert_path;
            m_key = leaf.key_path;
        }
        args.insert(args.end(), {"--tls", m_cert, m_key});
    }
    args.insert(args.end(), options.extra_args.begin(), options.extra_args.end());
    int out_fd = -1;
    m_pid = Spawn(args, m_log, out_fd);
    if (m_pid < 0)
        return false;
    // Waits up to 20 s for the first line on stdout; the pipe is closed afterwards.
    std::string line = ReadOut(out_fd, 20000, true);
    ::close(out_fd);
    const std::string kPrefix = "aerolith-server listening on ";
    size_t at = line.find(kPrefix);
    size_t colon = at == std::string::npos ? std::string::npos : line.rfind(':');
    if (colon == std::string::npos || colon < at) {
        kill9();
        return false;
    }
    m_port = atoi(line.c_str() + colon + 1);
    return m_port > 0;
}

bool ServerProcess::stop()
{
    if (m_pid <= 0)
        return true;
    kill(m_pid, SIGTERM);
    int status = 0;
    // Gives the server 30 s to exit; past that it is killed and stop reports false.
    bool ended = Reap(m_pid, 30000, status);
    if (!ended) {
        kill9();
        return false;
    }
    // m_pid is cleared once the child is reaped, whatever its exit status, so a non-zero exit
    // gives false without a later kill.
    m_pid = -1;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void ServerProcess::kill9()
{
    if (m_pid <= 0)
        return;
    kill(m_pid, SIGKILL);
    int status = 0;
    // A blocking waitpid: SIGKILL cannot be caught, so the child is reaped here and leaves no
    // zombie.
    waitpid(m_pid, &status, 0);
    m_pid = -1;
}

bool ServerProcess::restart()
{
    if (m_pid > 0 && !stop())
        return false;
    return start(m_options);
}

bool ServerProcess::restartOnSamePort()
{
    if (m_pid > 0 && !stop())
        return false;
    // Only the port differs from the last options, and start is retried every 10 ms for up to 10
    // s.
    Options options = m_options;
    options.port = m_port;
    // The port was just given up; binding it again may need a moment.
    return WaitFor([&] { return start(options); }, 10000);
}

std::string ServerProcess::log() const
{
    return readFile(m_log);
}

bool ServerProcess::waitForLog(const std::string &text, int timeout_ms) const
{
    // Rereads the whole log file on each poll.
    return WaitFor([&] { return log().find(text) != std::string::npos; }, timeout_ms);
}

int ServerProcess::admin(const std::vector<std::string> &args, std::string *out) const
{
    std::vector<std::string> all = {binaryPath(), "admin", "--root", m_root};
    all.insert(all.end(), args.begin(), args.end());
    int out_fd = -1;
    // The admin child's stderr is appended to admin.log in the scratch directory, not to the
    // server log.
    pid_t pid = Spawn(all, m_dir->file("admin.log"), out_fd);
    if (pid < 0)
        return -1;
    // stdout is read to end of file before waitpid, so a child with a lot of output cannot block
    // on a full pipe; waitpid then has no timeout.
    std::string text = ReadOut(out_fd, 30000, false);
    ::close(out_fd);
    int status = 0;
    waitpid(pid, &status, 0);
    if (out != nullptr)
        *out = text;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

nlohmann::json ServerProcess::adminJson(const std::vector<std::string> &args) const
{
    std::string out;
    // A non-zero exit gives a JSON null. Parsing without exceptions gives a discarded value for
    // output that is not JSON.
    if (admin(args, &out) != 0)
        return nlohmann::json();
    return nlohmann::json::parse(out, nullptr, false);
}

ServerAccount ServerProcess::createAccount(const std::string &user, const std::string &view)
{
    ServerAccount acct;
    acct.user = user;
    // A failed add-user is taken as an existing user, whose token is then reset with set-token. A
    // failed add-view leaves view_id 0, and the grant's exit status is not checked.
    nlohmann::json u = adminJson({"add-user", user});
    if (u.is_object())
        acct.token = u["token"].get<std::string>();
    else
        acct.token = adminJson({"set-token", user})["token"].get<std::string>();
    nlohmann::json v = adminJson({"add-view", view});
    acct.view_id = v.is_object() ? v["view_id"].get<uint64_t>() : 0;
    admin({"grant", std::to_string(acct.view_id), user, "rw"});
    return acct;
}

int ServerClient::open()
{
    // Closes any earlier connection first, so open can be called again to reconnect.
    m_channel.Close();
    return m_channel.Open("127.0.0.1", m_port);
}

void ServerClient::setRecvDir(const std::string &dir)
{
    m_stream.SetDefaultRecvLocation(ustring(dir));
}

int ServerClient::request(uint8_t command, const std::string &action, const PObject &fields,
                          PObject &answer, int *keepalives)
{
    // These local hooks count the keep-alive messages of this one exchange only.
    struct Counter : ProtoExchangeHooks {
        int count = 0;
        void OnKeepAlive() override { ++count; }
    } hooks;
    PObject req = fields;
    if (!req.isMap())
        req.asMap();
    InitRequest(req, ustring(action));
    ProtoExchangeOptions options;
    int rc = ProtoRunExchange(m_channel, m_stream, command, req, answer, options, hooks);
    // keepalives is written even when the exchange failed.
    if (keepalives != nullptr)
        *keepalives = hooks.count;
    return rc;
}

int ServerClient::connect(const ServerAccount &account)
{
    PObject req, ans;
    req["session"] = account.token;
    req["view_id"] = account.view_id;
    int rc = request(14, "connect", req, ans);
    if (rc < 0)
        return rc;
    // A transport failure is passed on unchanged; an answer that carries an error code gives -1.
    return AnswerCode(ans) == 0 ? 0 : -1;
}

uint32_t AnswerCode(const PObject &answer)
{
    const PObject &err = answer["error"];
    // An "error" entry that is not a map counts as no error.
    return err.isMap() ? err["code"].asUInt32() : 0;
}
