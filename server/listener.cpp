// SPDX-License-Identifier: MPL-2.0
// Start-up and the accept loop of the server.
#include "server/listener.h"

#include "channel.h"
#include "log.h"
#include "server/connection.h"
#include "server/history.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <thread>

namespace srv
{

namespace
{

const char *kComponent = "aerolith_server";

// Creates the root with mode 0700 (an existing one is accepted), prepares the content store, opens
// a database handle of its own and clears out spool files. Each step returns -1 with a message in
// err on failure, and later steps do not run.
int PrepareRoot(ServerContext &ctx, std::string &err)
{
    const std::string &root = ctx.opt.root;
    if (mkdir(root.c_str(), 0700) != 0 && errno != EEXIST) {
        err = "cannot create " + root + ": " + strerror(errno);
        return -1;
    }
    if (ctx.content.prepare() < 0) {
        err = "cannot prepare the content store under " + root;
        return -1;
    }
    Store store;
    if (store.open(root) < 0) {
        err = "cannot open the database under " + root;
        return -1;
    }
    // Spool files that no live token references are left-overs of interrupted requests.
    std::vector<std::string> expired;
    // Expired tokens are dropped before the remaining ones are listed, so an expired token's spool
    // files are not in keep and cleanSpool removes them.
    store.expireTokens(time(nullptr), ctx.opt.token_ttl, 4096, expired);
    std::vector<std::string> keep;
    store.tokenFiles(keep);
    ctx.content.cleanSpool(keep);
    return 0;
}

// Makes a TCP socket on the IPv4 address opt.listen and port opt.port, and writes the bound port
// back to port. On a bind or listen failure it closes fd and returns -1.
int Bind(const ServerOptions &opt, int &fd, int &port, std::string &err)
{
    fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        err = std::string("socket: ") + strerror(errno);
        return -1;
    }
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    struct sockaddr_in addr;
    memset(&addr, 0, sizeof(addr));
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(opt.port));
    inet_pton(AF_INET, opt.listen.c_str(), &addr.sin_addr);
    if (bind(fd, reinterpret_cast<struct sockaddr *>(&addr), sizeof(addr)) != 0 ||
        listen(fd, 256) != 0) {
        err = "cannot listen on " + opt.listen + ":" + std::to_string(opt.port) + ": " +
              strerror(errno);
        close(fd);
        return -1;
    }
    socklen_t len = sizeof(addr);
    getsockname(fd, reinterpret_cast<struct sockaddr *>(&addr), &len);
    port = ntohs(addr.sin_port);
    return 0;
}

std::string PeerName(const struct sockaddr_in &addr)
{
    char ip[INET_ADDRSTRLEN] = "?";
    inet_ntop(AF_INET, &addr.sin_addr, ip, sizeof(ip));
    return std::string(ip) + ":" + std::to_string(ntohs(addr.sin_port));
}

// Runs on a detached thread. The inner block destroys the channel before the counter drops, so
// RunListener's final wait sees zero only once every channel is gone. When Open fails, the fd is
// closed here.
void ConnectionThread(ServerContext *ctx, int fd, std::string peer)
{
    {
        // Answers end with a short write; without this it would wait for the client's
        // delayed acknowledgement of the write before.
        int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
        ServerChannel channel;
        if (channel.Open(fd, true) == 0)
            ServeConnection(*ctx, channel, peer);
        else
            close(fd);
    }
    // Balances the fetch_add done in RunListener before the thread started.
    ctx->connections.fetch_sub(1);
}

// A reject fault closes accepted connections at once.
bool RejectFault(Store &store)
{
    // Checks for a "reject" fault on the "accept" action. When one fires, RunListener closes the
    // accepted socket without serving it.
    FaultProbe probe;
    probe.action = "accept";
    FaultRow f;
    return store.fireFault(probe, {"reject"}, f);
}

} // namespace

// TLS paths are set on Channel before any connection exists. The "listening" line is flushed so
// that a process reading stdout learns the chosen port at once.
int StartServer(ServerContext &ctx, int &listen_fd, std::string &err)
{
    if (PrepareRoot(ctx, err) < 0)
        return -1;
    if (ctx.opt.tls()) {
        Channel::SetCERTPath(ustring(ctx.opt.tls_cert));
        Channel::SetPriKeyPath(ustring(ctx.opt.tls_key));
    }
    // Warns when the address does not start with "127." and TLS is off.
    if (ctx.opt.listen.compare(0, 4, "127.") != 0 && !ctx.opt.tls())
        Logger::LogMsg(Logger::L_WARNING, kComponent,
                       "[WARNING] listener.cpp(%d): listening on %s without TLS\n", __LINE__,
                       ctx.opt.listen.c_str());
    int port = 0;
    if (Bind(ctx.opt, listen_fd, port, err) < 0)
        return -1;
    printf("aerolith-server listening on %s:%d\n", ctx.opt.listen.c_str(), port);
    fflush(stdout);
    return 0;
}

// The listener keeps its own Store for pruning and fault checks. The poll timeout of 1000 ms makes
// the loop check the stop flag and tick the pruner at least once a second, even with no clients.
void RunListener(ServerContext &ctx, int listen_fd)
{
    Store store;
    store.open(ctx.opt.root);
    HistoryPruner pruner(ctx);
    while (!ctx.stop.load()) {
        pruner.tick(store);
        struct pollfd pfd = {listen_fd, POLLIN, 0};
        if (poll(&pfd, 1, 1000) <= 0)
            continue;
        struct sockaddr_in addr;
        socklen_t len = sizeof(addr);
        int fd = accept4(listen_fd, reinterpret_cast<struct sockaddr *>(&addr), &len, SOCK_CLOEXEC);
        if (fd < 0)
            continue;
        // The connection is counted before its thread starts, so the next accept already sees it
        // against max_conn.
        if (ctx.connections.load() >= static_cast<int>(ctx.opt.max_conn) || RejectFault(store)) {
            close(fd);
            continue;
        }
        ctx.connections.fetch_add(1);
        // When the thread cannot start, the count is undone and the socket closed, so a failed
        // start does not hold a connection slot.
        try {
            std::thread(ConnectionThread, &ctx, fd, PeerName(addr)).detach();
        } catch (const std::exception &e) {
            ctx.connections.fetch_sub(1);
            close(fd);
            Logger::LogMsg(Logger::L_ERR, kComponent,
                           "[ERROR] listener.cpp(%d): cannot start a connection thread: %s\n",
                           __LINE__, e.what());
        }
    }
    // Closing the listening socket refuses new clients. The loop then waits at most 1200 × 50 ms =
    // 60 s for the counter to reach zero, and returns either way.
    close(listen_fd);
    // Every connection watches the stop flag and ends within a second or so, after its
    // running transaction.
    for (int i = 0; i < 1200 && ctx.connections.load() > 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

} // namespace srv
