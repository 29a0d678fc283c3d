// SPDX-License-Identifier: MPL-2.0
// The daemon binary end to end over loopback sockets: port announcement, control
// messages and their replies, link and unlink, stop, and hostile clients.
#include "ipc.h"
#include "support/control-fake-ui.h"
#include "support/other-user.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

namespace
{

// Tests compare whole messages through their string form, so any extra or differing member fails
// the comparison.
std::string render(const PObject &obj)
{
    return obj.toString().c_str_utf8();
}

// The bare reply to any handled message; tests add the members they expect on top of it.
PObject ackOnly()
{
    PObject reply;
    reply["ack"] = "ok";
    return reply;
}

int connectRaw(int port)
{
    // A raw TCP connection to loopback, bypassing IPCSender, so tests can write arbitrary bytes.
    // Returns -1 when connect fails.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
    if (::connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Binds 127.0.0.1:port so that nobody else can; -1 when it is taken already.
int occupy(int port)
{
    // It binds without listening, so the port is held but accepts nothing. The other-user test
    // calls listen on the result itself.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
    if (::bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

class DaemonControlTest : public ::testing::Test
{
protected:
    void SetUp() override { ASSERT_TRUE(daemon.start()) << daemon.output(); }
    void TearDown() override
    {
        // Tests that already stopped the daemon skip this. Otherwise SIGTERM must end it with exit
        // status 0.
        if (daemon.running()) {
            ::kill(daemon.pid(), SIGTERM);
            EXPECT_EQ(0, daemon.waitExit());
        }
    }

    // A failed exchange is recorded as a test failure, but the reply is still returned and may be
    // empty.
    PObject request(const PObject &msg)
    {
        PObject reply;
        EXPECT_EQ(0, controlRequest(daemon.controlPort(), msg, reply)) << render(msg);
        return reply;
    }

    TempDir dir;
    FakeUI ui;
    // The daemon is declared last because members are built in declaration order and it takes dir
    // and ui.
    DaemonProcess daemon{dir, ui};
};

TEST_F(DaemonControlTest, AnnouncesItsPortOnceAndAnswersStatusWithThreeNulls)
{
    // The control port lies above the UI port; WalksPastTakenPorts shows the daemon searching
    // upward from there.
    EXPECT_GT(daemon.controlPort(), ui.port());
    PObject status = request(action("get_status"));
    PObject expected = ackOnly();
    expected["connection_list"] = PObject();
    expected["session_list"] = PObject();
    expected["worker_list"] = PObject();
    EXPECT_EQ(render(expected), render(status));

    // Exactly one message reaches the UI: the port announcement. The status request adds nothing
    // to it.
    ASSERT_EQ(1u, ui.messages().size());
    PObject announcement;
    announcement["daemon_port"] = static_cast<uint64_t>(daemon.controlPort());
    EXPECT_EQ(render(announcement), render(ui.messages()[0]));
}

TEST_F(DaemonControlTest, UnknownActionsAndMessagesWithoutActionGetAckOnly)
{
    PObject no_action;
    no_action["session_id"] = static_cast<uint64_t>(7);
    PObject number_action;
    number_action["action"] = static_cast<uint64_t>(3);
    // This covers empty, wrongly cased and numeric actions, a missing action, a non-map message
    // and a null message; each gets only the ack.
    const PObject cases[] = {
        action("reload_setting"), action(""), action("Link"), no_action, number_action,
        PObject("not a map"),     PObject()};
    for (const PObject &msg : cases) {
        EXPECT_EQ(render(ackOnly()), render(request(msg))) << render(msg);
    }
    // Only the reload_setting case is checked in the log.
    EXPECT_NE(std::string::npos, daemon.output().find("<<< Unknown IPC action: reload_setting\n"));
}

TEST_F(DaemonControlTest, LinkFailsWithoutSystemFilterThenLinksAndUnlinksTwice)
{
    // Linking before the system filter exists is answered with an error, and the log names the
    // filter path the daemon tried.
    PObject failed = request(action("link"));
    PObject expected = ackOnly();
    expected["error"] = "Failed to initialize environment";
    EXPECT_EQ(render(expected), render(failed));
    EXPECT_NE(std::string::npos, daemon.output().find("Failed to load system filter from " +
                                                      dir.file("system.filter") + ".\n"));

    daemon.writeSystemFilter();
    // With the filter present, link succeeds. Repeating link or unlink is also acked, and the
    // daemon stays up.
    EXPECT_EQ(render(ackOnly()), render(request(action("link"))));
    EXPECT_NE(std::string::npos, daemon.output().find("): totally 6 tasks\n"));
    EXPECT_EQ(render(ackOnly()), render(request(action("link")))); // already linked
    EXPECT_EQ(render(ackOnly()), render(request(action("unlink"))));
    EXPECT_EQ(render(ackOnly()), render(request(action("unlink"))));
    EXPECT_EQ(render(ackOnly()), render(request(action("link"))));
    EXPECT_TRUE(daemon.running());
}

TEST_F(DaemonControlTest, StopGetsNoReplyAndTheDaemonExitsCleanly)
{
    daemon.writeSystemFilter();
    request(action("link"));
    PObject none;
    // The stop request is expected to give -2, not 0, from controlRequest. The daemon must then
    // exit 0, remove its pid file and log the unlink and the main thread ending.
    EXPECT_EQ(-2, controlRequest(daemon.controlPort(), action("stop"), none));
    EXPECT_EQ(0, daemon.waitExit());
    EXPECT_FALSE(fileExists(daemon.pidPath()));
    std::string out = daemon.output();
    EXPECT_NE(std::string::npos, out.find("): unlink daemon\n"));
    EXPECT_NE(std::string::npos, out.find("): main thread down\n"));
}

TEST_F(DaemonControlTest, TermAndIntSignalsStopInOrder)
{
    // SIGTERM goes to the daemon from SetUp, which is then restarted for SIGINT. TearDown finds it
    // already stopped.
    for (int sig : {SIGTERM, SIGINT}) {
        if (sig == SIGINT) {
            ASSERT_TRUE(daemon.start());
        }
        daemon.writeSystemFilter();
        request(action("link"));
        ASSERT_EQ(0, ::kill(daemon.pid(), sig));
        EXPECT_EQ(0, daemon.waitExit()) << sig;
        EXPECT_FALSE(fileExists(daemon.pidPath())) << sig;
        EXPECT_NE(std::string::npos, daemon.output().find("): unlink daemon\n")) << sig;
    }
}

TEST_F(DaemonControlTest, HostileClientsDoNotStopWellFormedMessages)
{
    // Garbage bytes: an unknown tag.
    int fd = connectRaw(daemon.controlPort());
    ASSERT_GE(fd, 0);
    // The garbage connection stays open until after the well-formed request below.
    ASSERT_EQ(5, ::write(fd, "\x77\x01\x02\x03\x04", 5));
    // A truncated map: the peer closes in the middle of a string.
    int cut = connectRaw(daemon.controlPort());
    ASSERT_EQ(6, ::write(cut,
                         "\x42\x10\x00\x06"
                         "ac",
                         6));
    ::close(cut);
    // A client that connects and says nothing, and one that never reads its reply.
    int idle = connectRaw(daemon.controlPort());
    // The deaf connection never reads, so its queued reply must not hold up other clients.
    int deaf = connectRaw(daemon.controlPort());
    IPCSender sender;
    ASSERT_EQ(0, sender.assign(deaf));
    ASSERT_EQ(0, sender.send(action("get_status")));

    // This well-formed request is answered while the garbage, idle and deaf connections are all
    // still open.
    EXPECT_EQ(render(ackOnly()), render(request(action("unknown"))));
    ::close(fd);
    ::close(idle);
    EXPECT_TRUE(daemon.running());
    // The log must show at least one receive failure from these peers.
    EXPECT_NE(std::string::npos, daemon.output().find("Failed to recieve message from channel.\n"));
}

TEST_F(DaemonControlTest, EndlessMessagesAreCutOffAtTheirBoundsWithoutAnAnswer)
{
    // An array of nulls without end, and a map of 60000-byte strings without end: the
    // daemon must close each long before the peer runs out of patience.
    std::string nulls(1 << 16, '\0');
    std::string strings;
    for (int i = 0; i < 4; ++i) {
        // Each key and value is a 3-byte header followed by 60000 bytes, repeated 4 times per
        // chunk.
        strings += std::string("\x10\xea\x60", 3) + std::string(60000, 'k'); // key
        strings += std::string("\x10\xea\x60", 3) + std::string(60000, 'v'); // value
    }
    const struct {
        const char *name;
        std::string head;
        std::string chunk;
    } peers[] = {{"array", "\x41", nulls},
                 {"map", "\x42", strings},
                 // A binary item announced at 2^62 bytes: refused before anything is stored.
                 {"binary", std::string("\x30\x40\0\0\0\0\0\0\0", 9), nulls}};
    for (const auto &peer : peers) {
        int fd = connectRaw(daemon.controlPort());
        ASSERT_GE(fd, 0);
        ASSERT_EQ(static_cast<ssize_t>(peer.head.size()),
                  ::send(fd, peer.head.data(), peer.head.size(), MSG_NOSIGNAL));
        size_t sent = 0;
        // 256 MiB is the most the test sends. Reaching it means the daemon kept reading and never
        // closed.
        const size_t give_up = size_t(256) << 20;
        while (sent < give_up) {
            ssize_t n = ::send(fd, peer.chunk.data(), peer.chunk.size(), MSG_NOSIGNAL);
            // With MSG_NOSIGNAL, a connection the daemon closed makes send fail instead of raising
            // SIGPIPE, which ends the loop.
            if (n <= 0) {
                break;
            }
            sent += static_cast<size_t>(n);
        }
        EXPECT_LT(sent, give_up) << peer.name << ": the daemon kept reading";
        char byte;
        // recv returning 0 or less means the daemon closed the connection without sending a single
        // byte.
        EXPECT_LE(::recv(fd, &byte, 1, 0), 0) << peer.name << ": no answer";
        ::close(fd);
    }
    EXPECT_EQ(render(ackOnly()), render(request(action("unknown"))));
    std::string out = daemon.output();
    // Each of the three peers must hit its own logged limit rather than the generic receive
    // failure checked below.
    EXPECT_NE(std::string::npos, out.find("receive limit: items above 100000")) << out;
    EXPECT_NE(std::string::npos, out.find("receive limit: bytes above 1048576")) << out;
    EXPECT_NE(std::string::npos, out.find("receive limit: binary length above 1048576")) << out;
    EXPECT_EQ(std::string::npos, out.find("Failed to recieve message from channel.\n")) << out;
}

TEST_F(DaemonControlTest, AnotherUsersConnectionGetsNoAnswerAndOwnUserIsStillServed)
{
    std::string why = otherUserUnavailable();
    if (!why.empty())
        GTEST_SKIP() << why;
    // The other user sends a complete "get_status" and waits for the connection to end:
    // exit 0 when it ended without a byte of answer.
    std::string wire;
    wire += std::string("\x42\x10\x00\x06", 4) + "action";
    wire += std::string("\x10\x00\x0a", 3) + "get_status";
    wire += '\x40';
    int port = daemon.controlPort();
    // The child runs as another user. It returns 2 if the send fails, 3 if no event comes within
    // 10 s, 1 if a byte arrives, and 0 if the connection ended without any answer.
    EXPECT_EQ(0, runAsNobody([port, &wire] {
                  int fd = connectRaw(port);
                  if (fd < 0 || ::send(fd, wire.data(), wire.size(), MSG_NOSIGNAL) !=
                                    static_cast<ssize_t>(wire.size()))
                      return 2;
                  struct pollfd pfd = {fd, POLLIN, 0};
                  if (::poll(&pfd, 1, 10000) <= 0)
                      return 3;
                  char byte;
                  return ::recv(fd, &byte, 1, 0) <= 0 ? 0 : 1;
              }));
    // After refusing the other user, the daemon still answers its own user.
    PObject status = request(action("get_status"));
    EXPECT_EQ("ok", status["ack"].asString());
    EXPECT_TRUE(daemon.running());
    EXPECT_NE(std::string::npos,
              daemon.output().find("refused the control connection of another user (uid "))
        << daemon.output();
}

TEST_F(DaemonControlTest, BinaryItemsInControlMessagesLeaveNoFilesBehind)
{
    PObject msg = action("get_status");
    PObject::binary_type blob;
    blob.path = dir.write("blob", "hello");
    blob.length = 5;
    // The binary item sits inside an array under "list", so the daemon must find and drop it even
    // when nested.
    msg["list"].asArray().push_back(PObject());
    msg["list"][size_t(0)] = blob;
    PObject reply = request(msg);
    EXPECT_EQ("ok", reply["ack"].asString());
    EXPECT_TRUE(reply.hasMember("worker_list"));

    std::string out = daemon.output();
    const std::string mark = "dropped a binary item stored at '";
    size_t at = out.find(mark);
    ASSERT_NE(std::string::npos, at) << out;
    // The stored path is the text between the log mark and the next quote. It must be non-empty
    // and the file must be gone.
    std::string stored =
        out.substr(at + mark.size(), out.find('\'', at + mark.size()) - at - mark.size());
    EXPECT_FALSE(stored.empty());
    EXPECT_FALSE(fileExists(stored)) << stored;
}

TEST_F(DaemonControlTest, ThousandConnectionsInARowAreAllAnswered)
{
    int answered = 0;
    // 1000 sequential connections must all be answered, which would fail if each one left
    // something behind in the daemon.
    for (int i = 0; i < 1000; ++i) {
        PObject reply;
        if (controlRequest(daemon.controlPort(), action("get_status"), reply) == 0 &&
            reply["ack"].asString() == "ok") {
            ++answered;
        }
    }
    EXPECT_EQ(1000, answered);
    EXPECT_TRUE(daemon.running());
}

TEST(DaemonBindTest, WalksPastTakenPorts)
{
    TempDir dir;
    FakeUI ui;
    std::vector<int> held;
    // The three ports right above the UI port are held so the daemon has to skip them.
    for (int p = ui.port() + 1; p <= ui.port() + 3; ++p) {
        held.push_back(occupy(p));
    }
    for (int fd : held) {
        // If any of them is already taken, the expected port would differ, so the test is skipped.
        if (fd < 0) {
            GTEST_SKIP() << "a port right above the stand-in UI is in use";
        }
    }
    DaemonProcess daemon(dir, ui);
    ASSERT_TRUE(daemon.start());
    // The daemon lands on UI port + 4 and logs one "try next one" line per skipped port.
    EXPECT_EQ(ui.port() + 4, daemon.controlPort());
    std::string out = daemon.output();
    for (int p = ui.port() + 1; p <= ui.port() + 3; ++p) {
        EXPECT_NE(std::string::npos,
                  out.find("Bind port " + std::to_string(p) + " failed, try next one\n"));
    }
    ::kill(daemon.pid(), SIGTERM);
    EXPECT_EQ(0, daemon.waitExit());
    for (int fd : held) {
        ::close(fd);
    }
}

TEST(DaemonBindTest, WithoutAUserInterfaceTheDaemonEndsInOrder)
{
    TempDir dir;
    int port = unusedPort();
    // The extra config line points ui_port at an unused port, so the announcement fails and
    // start(300) is expected to report false.
    FakeUI ui; // hears nothing: the later ui_port line points the daemon elsewhere
    DaemonProcess daemon(dir, ui, "ui_port = " + std::to_string(port) + "\n");
    EXPECT_FALSE(daemon.start(300));
    EXPECT_EQ(0, daemon.waitExit());
    EXPECT_FALSE(fileExists(daemon.pidPath()));
    EXPECT_NE(std::string::npos, daemon.output().find("failed to send daemon port back to ui\n"));
}

TEST(DaemonBindTest, AnotherUsersListenerOnTheUIPortHearsNothing)
{
    std::string why = otherUserUnavailable();
    if (!why.empty())
        GTEST_SKIP() << why;
    TempDir dir;
    int port = unusedPort();
    // `ready` tells the main thread whether the other user's listener is up; `done` tells the
    // listener to stop.
    int ready[2], done[2];
    ASSERT_EQ(0, ::pipe(ready));
    ASSERT_EQ(0, ::pipe(done));
    // The other user's listener counts what reaches it until told to stop.
    std::thread other([&] {
        EXPECT_EQ(0, runAsNobody([&] {
                      int fd = occupy(port);
                      char ok = fd >= 0 && ::listen(fd, 8) == 0 ? 1 : 0;
                      if (::write(ready[1], &ok, 1) != 1 || !ok)
                          return 2;
                      long heard = 0;
                      for (;;) {
                          struct pollfd pfds[2] = {{fd, POLLIN, 0}, {done[0], POLLIN, 0}};
                          // The listener ends on a `done` message or after 20 s without events. It
                          // returns 0 only if no byte ever reached it.
                          if (::poll(pfds, 2, 20000) <= 0 || pfds[1].revents != 0)
                              return heard == 0 ? 0 : 1;
                          int conn = ::accept(fd, nullptr, nullptr);
                          char buf[256];
                          ssize_t n;
                          while (conn >= 0 && (n = ::read(conn, buf, sizeof(buf))) > 0)
                              heard += n;
                          if (conn >= 0)
                              ::close(conn);
                      }
                  }));
    });
    char ok = 0;
    // The daemon starts only after the listener confirms it is listening, so the daemon finds it
    // there.
    ASSERT_EQ(1, ::read(ready[0], &ok, 1));
    ASSERT_EQ(1, ok);
    FakeUI ui; // hears nothing: the later ui_port line points the daemon at the other user
    DaemonProcess daemon(dir, ui, "ui_port = " + std::to_string(port) + "\n");
    EXPECT_FALSE(daemon.start(300));
    EXPECT_EQ(0, daemon.waitExit());
    // `done` is written only after the daemon exited, so any bytes it sent have already been
    // counted.
    ASSERT_EQ(1, ::write(done[1], "x", 1));
    other.join();
    EXPECT_NE(std::string::npos, daemon.output().find("refused the listener of another user (uid "))
        << daemon.output();
    for (int fd : {ready[0], ready[1], done[0], done[1]})
        ::close(fd);
}

TEST(DaemonBindTest, LocalSocketTransportServesTheOwner)
{
    TempDir dir;
    std::string path = dir.file("control.sock");
    FakeUI ui;
    DaemonProcess daemon(dir, ui, "socket_path = " + path + "\n");
    EXPECT_FALSE(daemon.start(300)); // nothing is announced on this transport
    struct stat st;
    // The test polls up to 500 times, 20 ms apart, for the socket file, and stops early if the
    // daemon dies.
    for (int i = 0; i < 500 && ::stat(path.c_str(), &st) != 0 && daemon.running(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_EQ(0, ::stat(path.c_str(), &st)) << daemon.output();
    // The socket file must carry mode 0600.
    EXPECT_EQ(0600u, st.st_mode & 0777);
    IPCSender sender;
    ASSERT_EQ(0, sender.connect(ustring(path.c_str())));
    PObject reply;
    ASSERT_EQ(0, sender.send(action("get_status"), true, reply));
    EXPECT_EQ("ok", reply["ack"].asString());
    IPCSender stopper;
    ASSERT_EQ(0, stopper.connect(ustring(path.c_str())));
    // The stop message is sent without waiting for a reply. The daemon must then exit 0 and remove
    // its socket file.
    ASSERT_EQ(0, stopper.send(action("stop")));
    EXPECT_EQ(0, daemon.waitExit());
    EXPECT_FALSE(fileExists(path));
    EXPECT_NE(std::string::npos, daemon.output().find("daemon is listening on socket " + path));
}

} // namespace
