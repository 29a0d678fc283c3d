// SPDX-License-Identifier: MPL-2.0
// Control sockets: listener port search, readiness, one message each way, the owner-only
// local-domain transport, and the check of who is at the other end.
#include "ipc.h"
#include "support/control-fake-ui.h"
#include "support/other-user.h"
#include "support/temp-dir.h"

#include "utility.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

namespace
{

// The bytes of a literal that holds NULs.
template <size_t N> std::string bytes(const char (&text)[N])
{
    // N counts the literal's closing NUL, so N - 1 keeps every byte, embedded NULs included;
    // building from a plain char pointer would stop at the first NUL. For example, bytes("a\0b")
    // is 3 bytes long.
    return std::string(text, N - 1);
}

TEST(IpcListenerTest, GivesUpAbovePort65535AndWithoutSocket)
{
    // A listener that was never prepared has no socket, so it is not ready and accept gives -1.
    IPCListener listener;
    EXPECT_FALSE(listener.isReady());
    EXPECT_EQ(-1, listener.accept());
    // 65536 is past the 16-bit port range, so prepare fails instead of searching upward from it.
    EXPECT_EQ(-1, listener.prepare(65536));
    EXPECT_EQ(-1, listener.getFd());
    EXPECT_EQ(-1, listener.prepare(ustring("/nonexistent-dir/some.sock")));
    // The path has more than 200 bytes, which is too long for a sockaddr_un path, so prepare
    // refuses it as it does a path under a missing directory.
    EXPECT_EQ(-1, listener.prepare(ustring(("/tmp/" + std::string(200, 'x')).c_str())));
    // Both failed prepares leave getFd at -1, so a failure keeps no half-made descriptor.
    EXPECT_EQ(-1, listener.getFd());
}

TEST(IpcListenerTest, SearchesUpwardsAndServesOneExchange)
{
    int base = unusedPort();
    IPCListener first;
    IPCListener second;
    // prepare returns the port it bound. first holds base, which forces second to search.
    ASSERT_EQ(base, first.prepare(base));
    int port = second.prepare(base);
    // Only the direction is checked, not base + 1, because other processes may hold the next
    // ports.
    ASSERT_GT(port, base);

    second.setTimeout({0, 100 * 1000});
    // No client exists yet, so isReady can only return false when its short wait runs out.
    EXPECT_FALSE(second.isReady()); // nobody connects: the wait ends with the timeout

    // The client needs its own thread because send with true waits for a reply, and that reply is
    // only made after this thread accepts, reads and answers.
    std::thread client([port] {
        IPCSender sender;
        PObject request;
        request["action"] = "ping";
        PObject reply;
        EXPECT_EQ(0, sender.connect(port));
        EXPECT_EQ(0, sender.send(request, true, reply));
        EXPECT_EQ("pong", reply["answer"].asString());
    });
    second.setTimeout({5, 0});
    // The client may not have connected yet, so the wait is raised before isReady blocks for a
    // pending connection.
    ASSERT_TRUE(second.isReady());
    IPCSender server_side;
    // assign wraps the accepted descriptor in the same IPCSender type the client uses, so the
    // server end can recv and send on it.
    ASSERT_EQ(0, server_side.assign(second.accept()));
    PObject got;
    ASSERT_EQ(0, server_side.recv(got));
    EXPECT_EQ("ping", got["action"].asString());
    PObject reply;
    reply["answer"] = "pong";
    // The server answers once with a plain send and does not wait for anything back.
    EXPECT_EQ(0, server_side.send(reply));
    client.join();

    second.close();
    // Once closed, the listener has no socket, so it is never ready again.
    EXPECT_FALSE(second.isReady());
}

TEST(IpcSenderTest, ReceivedBinaryItemsLeaveNoFilesBehind)
{
    // Binary items arrive in the test's own empty directory, so is_empty shows any file that recv
    // leaves. The old prefix is saved so it can be put back at the end.
    TempDir dir;
    ustring saved = TempFile::defaultPrefix();
    TempFile::initialize(dir.path());
    // A map whose key "b" first holds a 3-byte binary item and then, repeated, a null;
    // then a well-formed map with a binary in an array; then a binary cut short.
    const std::string inputs[] = {
        bytes("\x42\x10\x00\x01"
              "b"
              "\x30\0\0\0\0\0\0\0\x03"
              "abc"
              "\x10\x00\x01"
              "b"
              "\x00\x00"
              "\x40"),
        bytes("\x42\x10\x00\x01"
              "a"
              "\x41\x30\0\0\0\0\0\0\0\x02"
              "xy"
              "\x40\x40"),
        bytes("\x42\x10\x00\x01"
              "c"
              "\x30\0\0\0\0\0\0\0\x09"
              "abc"),
    };
    // results[i] belongs to inputs[i]. Only the third input fails, yet after every recv the
    // directory must be empty, the failing one included.
    const int results[] = {0, 0, -1};
    for (size_t i = 0; i < 3; ++i) {
        int fds[2];
        // A connected local pair lets raw bytes be written into one end and parsed from the other
        // without a listener.
        ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, fds));
        ASSERT_EQ(static_cast<ssize_t>(inputs[i].size()),
                  write(fds[0], inputs[i].data(), inputs[i].size()));
        // Closing the writing end gives the reader end of stream after the written bytes, so a
        // message cut short ends recv instead of blocking it.
        close(fds[0]);
        IPCSender conn;
        ASSERT_EQ(0, conn.assign(fds[1]));
        PObject msg;
        EXPECT_EQ(results[i], conn.recv(msg)) << i;
        EXPECT_TRUE(std::filesystem::is_empty(dir.path())) << i;
        // Only parsed messages are inspected. After a failed recv, the content of msg is not
        // checked.
        if (results[i] == 0) {
            EXPECT_FALSE(msg.toString().empty());
            EXPECT_EQ(std::string::npos, std::string(msg.toString().c_str_utf8()).find("offset"))
                << msg.toString().c_str_utf8();
        }
    }
    // The default prefix is restored so later tests write their temporary files where they expect
    // to.
    TempFile::initialize(saved);
}

TEST(IpcSenderTest, ConnectFailsWhereNobodyListens)
{
    TempDir dir;
    IPCSender sender;
    // Nothing listens on a freshly unused port or on a path in an empty directory, so both
    // connects return -1.
    EXPECT_EQ(-1, sender.connect(unusedPort()));
    EXPECT_EQ(-1, sender.connect(ustring(dir.file("none.sock").c_str())));
}

TEST(IpcLocalSocketTest, OwnerOnlySocketServesAnExchangeAndGoesWithTheListener)
{
    TempDir dir;
    std::string path = dir.file("control.sock");
    IPCListener listener;
    // For a path, prepare returns 0 on success rather than a port number.
    ASSERT_EQ(0, listener.prepare(ustring(path.c_str())));
    struct stat st;
    ASSERT_EQ(0, ::stat(path.c_str(), &st));
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    // Only the owner's read and write bits are set, so no other local user can open the socket
    // file.
    EXPECT_EQ(0600u, st.st_mode & 0777);

    std::thread client([&path] {
        IPCSender sender;
        PObject request;
        request["action"] = "ping";
        PObject reply;
        EXPECT_EQ(0, sender.connect(ustring(path.c_str())));
        EXPECT_EQ(0, sender.send(request, true, reply));
        EXPECT_EQ("pong", reply["answer"].asString());
    });
    listener.setTimeout({5, 0});
    ASSERT_TRUE(listener.isReady());
    int sock = listener.accept();
    // The peer is checked on the accepted descriptor before any byte is read. The client runs as
    // this process's user, so the check passes.
    EXPECT_TRUE(IPCPeerTrusted(sock, IPC_PEER_CONNECTION, "test connection"));
    IPCSender server_side;
    ASSERT_EQ(0, server_side.assign(sock));
    PObject got;
    ASSERT_EQ(0, server_side.recv(got));
    PObject reply;
    reply["answer"] = "pong";
    EXPECT_EQ(0, server_side.send(reply));
    client.join();

    listener.close();
    // close removes the socket file as well as the descriptor.
    EXPECT_FALSE(fileExists(path));
    // A socket left behind is replaced; a live one and a file of another kind are not.
    int stale = ::socket(AF_UNIX, SOCK_STREAM, 0);
    // The zero initializer, together with copying at most sizeof - 1 bytes, keeps sun_path
    // NUL-terminated.
    struct sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    path.copy(addr.sun_path, sizeof(addr.sun_path) - 1);
    // The socket is bound but never listens and is then closed, which leaves a socket file that
    // nobody serves. prepare must take that file over.
    ASSERT_EQ(0, ::bind(stale, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)));
    ::close(stale);
    ASSERT_EQ(0, listener.prepare(ustring(path.c_str())));
    IPCListener again;
    // The path now belongs to a live listener, so a second prepare fails and must not unlink it.
    EXPECT_EQ(-1, again.prepare(ustring(path.c_str())));
    EXPECT_TRUE(fileExists(path));
    std::string plain = dir.write("plain", "user data");
    // A regular file at the path is neither bound over nor removed, and its content survives.
    EXPECT_EQ(-1, again.prepare(ustring(plain.c_str())));
    EXPECT_EQ("user data", readFile(plain));
}

TEST(IpcPeerTest, OwnUserIsFoundAtBothEndsOfALoopbackConnection)
{
    IPCListener listener;
    int port = listener.prepare(unusedPort());
    ASSERT_GT(port, 0);
    IPCSender sender;
    ASSERT_EQ(0, sender.connect(port)); // the listener's owner was checked
    listener.setTimeout({5, 0});
    ASSERT_TRUE(listener.isReady());
    int sock = listener.accept();
    // uid is seeded with a value other than the effective uid, so a call that never writes it
    // fails the next check.
    uid_t uid = 12345;
    EXPECT_EQ(0, IPCPeerUid(sock, IPC_PEER_CONNECTION, "test connection", uid));
    EXPECT_EQ(::geteuid(), uid);
    EXPECT_TRUE(IPCPeerTrusted(sock, IPC_PEER_CONNECTION, "test connection"));
    // Once the peer has closed its socket, nobody owns it any more: refused.
    sender.close();
    EXPECT_FALSE(IPCPeerTrusted(sock, IPC_PEER_CONNECTION, "test connection"));
    ::close(sock);
}

// A notification is checked after it was sent: the sender's end must still have its owner
// when a slow receiver accepts it, so the sender closes only once the receiver is done.
TEST(IpcPeerTest, SenderStaysIdentifiableUntilTheReceiverIsDone)
{
    IPCListener listener;
    int port = listener.prepare(unusedPort());
    ASSERT_GT(port, 0);
    // sent says the message is out. closed says the thread has finished, whether after
    // closeWhenPeerDone or after a failed connect or send.
    std::atomic<bool> sent{false}, closed{false};
    std::thread sender_thread([&] {
        IPCSender sender;
        PObject msg;
        msg["daemon_port"] = 4242;
        if (sender.connect(port) == 0 && sender.send(msg) == 0) {
            sent = true;
            // This call waits until the receiving end closes, up to the given limit.
            sender.closeWhenPeerDone(10000);
        }
        // closed is set on every path, so the wait loop below always ends even if connect or send
        // fails.
        closed = true;
    });
    listener.setTimeout({5, 0});
    ASSERT_TRUE(listener.isReady());
    // If closed comes first, sent stays false and the assertion below fails instead of hanging.
    while (!sent && !closed) {
        std::this_thread::yield();
    }
    ASSERT_TRUE(sent);
    // However late the receiver looks, the sender is still there to be identified.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    // 200 ms after its send, the sender is still waiting, so a completed send alone does not close
    // it.
    EXPECT_FALSE(closed);
    int sock = listener.accept();
    EXPECT_TRUE(IPCPeerTrusted(sock, IPC_PEER_CONNECTION, "test connection"));
    {
        // The receiver is scoped so that it closes the accepted socket at the brace, which is what
        // lets closeWhenPeerDone return on the other thread.
        IPCSender receiver;
        ASSERT_EQ(0, receiver.assign(sock));
        PObject got;
        ASSERT_EQ(0, receiver.recv(got));
        EXPECT_EQ(4242, got["daemon_port"].asInt32());
    }
    sender_thread.join(); // returns at once now that the receiver has closed
    EXPECT_TRUE(closed);
}

int connectLoopback(int port)
{
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    // The port and address are put in network byte order, as sockaddr_in requires.
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) != 0)
        return -1;
    return fd;
}

// Bytes read from fd until the other end closes; -1 when nothing closed within 10 s.
long drain(int fd)
{
    long total = 0;
    char buf[256];
    for (;;) {
        struct pollfd pfd = {fd, POLLIN, 0};
        // Each round waits up to 10000 ms for data or end of stream. A timeout or poll error gives
        // -1.
        if (::poll(&pfd, 1, 10000) <= 0)
            return -1;
        ssize_t n = ::read(fd, buf, sizeof(buf));
        // A read of 0 is end of stream, and an error also returns the count so far.
        if (n <= 0)
            return total;
        total += n;
    }
}

TEST(IpcPeerTest, AnotherUsersPeerIsRefusedBothWays)
{
    std::string why = otherUserUnavailable();
    if (!why.empty())
        GTEST_SKIP() << why;
    const struct passwd *nobody = ::getpwnam("nobody");
    // The uid falls back to 65534 when the account lookup fails.
    uid_t nobody_uid = nobody != nullptr ? nobody->pw_uid : 65534;

    // Another user connects to our listener.
    IPCListener listener;
    int port = listener.prepare(unusedPort());
    ASSERT_GT(port, 0);
    // runAsNobody blocks this thread, so accepting and judging the connection must happen on
    // another thread at the same time.
    std::thread judge([&] {
        listener.setTimeout({10, 0});
        ASSERT_TRUE(listener.isReady());
        int sock = listener.accept();
        uid_t uid = 0;
        EXPECT_EQ(0, IPCPeerUid(sock, IPC_PEER_CONNECTION, "test connection", uid));
        EXPECT_EQ(nobody_uid, uid);
        // IPCPeerUid still reports the foreign uid and returns 0, but IPCPeerTrusted refuses it.
        // The judge then closes without sending anything.
        EXPECT_FALSE(IPCPeerTrusted(sock, IPC_PEER_CONNECTION, "test connection"));
        ::close(sock);
    });
    EXPECT_EQ(0, runAsNobody([port] {
                  int fd = connectLoopback(port);
                  // The child succeeds only if it connected and then read end of stream with no
                  // bytes, that is, it was sent nothing.
                  return fd >= 0 && drain(fd) == 0 ? 0 : 1;
              }));
    judge.join();

    // Another user listens where we would send: nothing reaches it.
    int theirs = unusedPort();
    int ready[2];
    // The pipe holds the main thread back until the other user's socket is listening. Byte 1 means
    // bound and listening, byte 0 means setup failed.
    ASSERT_EQ(0, ::pipe(ready));
    std::thread other([&] {
        EXPECT_EQ(0, runAsNobody([theirs, &ready] {
                      int fd = ::socket(AF_INET, SOCK_STREAM, 0);
                      struct sockaddr_in addr = {};
                      addr.sin_family = AF_INET;
                      addr.sin_port = htons(static_cast<uint16_t>(theirs));
                      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
                      bool ok =
                          ::bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) == 0 &&
                          ::listen(fd, 4) == 0;
                      char byte = ok ? 1 : 0;
                      // The byte is written even on failure so that the read below never blocks
                      // forever. The check on its value then fails.
                      if (::write(ready[1], &byte, 1) != 1 || !ok)
                          return 2;
                      int conn = ::accept(fd, nullptr, nullptr);
                      return conn >= 0 && drain(conn) == 0 ? 0 : 1;
                  }));
    });
    char byte = 0;
    ASSERT_EQ(1, ::read(ready[0], &byte, 1));
    ASSERT_EQ(1, byte);
    IPCSender sender;
    // The port is served by another user's listener, so connect refuses with -1.
    EXPECT_EQ(-1, sender.connect(theirs));
    PObject msg;
    msg["notify"] = "secret file names";
    // The sender never connected, so send fails and the child's drain sees no bytes.
    EXPECT_NE(0, sender.send(msg));
    other.join();
    ::close(ready[0]);
    ::close(ready[1]);
}

} // namespace
