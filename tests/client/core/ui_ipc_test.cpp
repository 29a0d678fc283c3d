// SPDX-License-Identifier: MPL-2.0
// Notifications to the user interface, received by a stand-in listener.
#include "client/core/settings.h"
#include "client/core/ui-ipc-batch.h"
#include "client/core/ui-ipc.h"
#include "event.h"
#include "ipc.h"
#include "support/control-fake-ui.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace
{

// Gives a received message as text, so each one can be compared whole against an expected string.
std::string render(const PObject &obj)
{
    return obj.toString().c_str_utf8();
}

// Loads a config holding only ui_port, so that the notifications sent after it go to `port`. A
// failed ASSERT here returns from this helper only, not from the calling test.
void pointNotificationsAt(int port)
{
    TempDir dir;
    std::string conf = dir.write("conf", "ui_port = " + std::to_string(port) + "\n");
    ASSERT_EQ(0, Settings::getInstance().loadConfigSettings(conf));
}

// Every event is in session 12. The first test's expected texts carry this number as session_id.
Event event(Event::Type type, bool dir, const char *path)
{
    Event e;
    e.m_type = type;
    e.m_sess_id = 12;
    e.m_path = path;
    if (dir) {
        e.setDir();
    }
    return e;
}

// One notification of each kind is sent before any is checked. waitFor(6, 5000) holds the test
// until all six have arrived, so the comparison below sees them in sending order.
TEST(UiIpcTest, EveryNotificationCarriesItsMembers)
{
    FakeUI ui;
    pointNotificationsAt(ui.port());
    Event file = event(Event::EV_MODIFY, false, "/a/b.txt");
    Event dir = event(Event::EV_CREATE, true, "/d");

    ASSERT_EQ(0, UI_IPC::ReportConnectionErrorToUI(3, 12, -9));
    ASSERT_EQ(0, UI_IPC::ReportSessionErrorToUI(3, 12, -17));
    ASSERT_EQ(0, UI_IPC::ReportFileLockedEventToUI(file, -23));
    ASSERT_EQ(0, UI_IPC::ReportFileEventToUI(file));
    ASSERT_EQ(0, UI_IPC::ReportFileROToUI(dir));
    ASSERT_EQ(0, UI_IPC::ReportFileSyncingEventToUI(dir));
    ASSERT_TRUE(ui.waitFor(6, 5000));

    // Negative codes show in the text as unsigned 64-bit numbers: -9 becomes 18446744073709551607.
    // The last check shows that the same member still reads back as -9 through asInt64. Connection
    // errors carry both conn_id and connection_id, and session errors carry sess_id and
    // session_id. The file notifications take event_type from the event, 3 for the EV_MODIFY file
    // and 1 for the EV_CREATE folder.
    const char *expected[] = {
        "{\"conn_id\": 3, \"connection_id\": 3, \"error_type\": 18446744073709551607, "
        "\"notify\": \"error\", \"sess_id\": 12}",
        "{\"conn_id\": 3, \"error_type\": 18446744073709551599, \"notify\": \"error\", "
        "\"sess_id\": 12, \"session_id\": 12}",
        "{\"error\": {\"code\": 18446744073709551593, \"reason\": \"file locked\"}, "
        "\"is_dir\": 0, \"notify\": \"locked_file\", \"path\": \"/a/b.txt\", "
        "\"session_id\": 12}",
        "{\"event_type\": 3, \"is_dir\": 0, \"notify\": \"recent_file\", \"path\": "
        "\"/a/b.txt\", \"session_id\": 12}",
        "{\"event_type\": 1, \"is_dir\": 1, \"notify\": \"readonly_file\", \"path\": \"/d\", "
        "\"session_id\": 12}",
        "{\"event_type\": 1, \"is_dir\": 1, \"notify\": \"syncing_file\", \"path\": \"/d\", "
        "\"session_id\": 12}",
    };
    std::vector<PObject> got = ui.messages();
    ASSERT_EQ(6u, got.size());
    for (size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(expected[i], render(got[i])) << i;
    }
    EXPECT_EQ(-9, got[0]["error_type"].asInt64());
}

// With nothing at the port, each report returns -1. The stderr log names the failed connection and
// quotes the message that was dropped.
TEST(UiIpcTest, WithoutAListenerNotificationsFailAndAreDropped)
{
    pointNotificationsAt(unusedPort());
    testing::internal::CaptureStderr();
    EXPECT_EQ(-1, UI_IPC::ReportConnectionErrorToUI(1, 2, -2));
    EXPECT_EQ(-1, UI_IPC::ReportFileEventToUI(event(Event::EV_REMOVE, false, "/x")));
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(std::string::npos, log.find("[ERROR] ui-ipc.cpp(")) << log;
    EXPECT_NE(std::string::npos, log.find("): failed to connect to local port ")) << log;
    EXPECT_NE(std::string::npos, log.find("\"notify\": \"recent_file\"")) << log;
    EXPECT_NE(std::string::npos, log.find(") is not sent\n")) << log;
}

// A user interface that is slow to take its connections: the senders do not wait for it,
// and each connection stays open (its owner still known, so the peer check passes) until
// the user interface has read it.
TEST(UiIpcTest, SendersDoNotWaitForASlowReaderWhoseMessagesStayCheckable)
{
    // The listener is bound to loopback with port 0 from the zeroed address, and getsockname then
    // reads back the port the kernel picked. It calls accept only after all three sends, which
    // makes the user interface a slow reader.
    int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    struct sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(addr);
    ASSERT_EQ(0, ::bind(listener, reinterpret_cast<struct sockaddr *>(&addr), sizeof(addr)));
    ASSERT_EQ(0, ::listen(listener, 16));
    ASSERT_EQ(0, ::getsockname(listener, reinterpret_cast<struct sockaddr *>(&addr), &len));
    pointNotificationsAt(ntohs(addr.sin_port));

    const char *paths[] = {"/one", "/two", "/three"};
    // Three sends that each waited on the reader would take far longer than the 2000 ms allowed
    // below.
    auto begun = std::chrono::steady_clock::now();
    for (const char *path : paths) {
        ASSERT_EQ(0, UI_IPC::ReportFileEventToUI(event(Event::EV_MODIFY, false, path)));
    }
    // Waiting for the reader would take its whole 3 s timeout per message.
    EXPECT_LT(std::chrono::steady_clock::now() - begun, std::chrono::milliseconds(2000));

    // Connections are accepted in the order they were opened, so each one carries the next path.
    // The peer check must still pass on a connection that has waited in the queue.
    for (const char *path : paths) {
        int sock = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        ASSERT_GE(sock, 0);
        EXPECT_TRUE(IPCPeerTrusted(sock, IPC_PEER_CONNECTION, "notification")) << path;
        IPCSender conn;
        conn.setTimeout(3);
        ASSERT_EQ(0, conn.assign(sock));
        PObject msg;
        ASSERT_EQ(0, conn.recv(msg));
        EXPECT_EQ(path, std::string(msg["path"].asString().c_str_utf8()));
    }
    ::close(listener);
}

// A user interface that reads several messages per connection gets every notification, in
// the order they were made, on far fewer connections; without a listener they are dropped
// at once for a moment instead of each waiting for its own failed connection.
TEST(UiIpcTest, BatchedNotificationsArriveInOrderOnFewConnections)
{
    // When the test ends, even by an early ASSERT return, the Off guard turns batching back off,
    // so later tests see the unbatched sender.
    NotificationBatcher &batcher = NotificationBatcher::getInstance();
    struct Off {
        ~Off() { NotificationBatcher::getInstance().SetEnabled(false); }
    } off;
    FakeUI ui;
    // The listener takes several messages per connection. Using fewer than 300 connections for 600
    // messages shows that notifications were grouped.
    ui.readSeveral();
    pointNotificationsAt(ui.port());
    batcher.SetEnabled(true);
    const int kCount = 600;
    for (int i = 0; i < kCount; ++i) {
        std::string path = "/f" + std::to_string(i);
        ASSERT_EQ(0, UI_IPC::ReportFileEventToUI(event(Event::EV_MODIFY, false, path.c_str())));
    }
    ASSERT_TRUE(ui.waitFor(kCount, 10000)) << ui.messages().size();
    batcher.Flush(5000);
    std::vector<PObject> got = ui.messages();
    ASSERT_EQ(static_cast<size_t>(kCount), got.size());
    for (int i = 0; i < kCount; ++i) {
        EXPECT_EQ("/f" + std::to_string(i), std::string(got[i]["path"].asString().c_str_utf8()));
    }
    EXPECT_LT(ui.connections(), static_cast<size_t>(kCount / 2));

    // After one report to a port with no listener has been flushed, the next 100 reports each
    // return -1. The whole loop stays under 500 ms, so none of them waits for a connection attempt
    // of its own.
    pointNotificationsAt(unusedPort());
    UI_IPC::ReportFileEventToUI(event(Event::EV_MODIFY, false, "/lost"));
    batcher.Flush(5000);
    auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < 100; ++i) {
        EXPECT_EQ(-1, UI_IPC::ReportFileEventToUI(event(Event::EV_MODIFY, false, "/away")));
    }
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(500));
}

} // namespace
