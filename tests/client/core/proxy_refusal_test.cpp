// SPDX-License-Identifier: MPL-2.0
// A daemon whose connection goes through a real squid with a wrong Basic password: the user
// interface learns of it once, as a connection error that names the refusal, the status
// says why nothing syncs, the puller retries at a pace that slows down rather than
// hammering the proxy, and once the right password arrives by "reload_connection" the
// session syncs and the interface hears that the connection works again.
#include "support/control-fake-ui.h"
#include "support/server-process.h"
#include "support/squid-process.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

namespace
{

using Clock = std::chrono::steady_clock;

const int kAuthError = -6;

PObject connectionMessage(const char *name, int server_port, const std::string &token,
                          int proxy_port, const char *password)
{
    PObject msg = action(name);
    msg["connection_id"] = static_cast<uint64_t>(1);
    msg["server_ip"] = "127.0.0.1";
    msg["server_port"] = static_cast<uint64_t>(server_port);
    msg["session"] = ustring(token);
    msg["use_proxy"] = true;
    msg["proxy_ip"] = "127.0.0.1";
    msg["proxy_port"] = static_cast<uint64_t>(proxy_port);
    msg["proxy_username"] = "User";
    msg["proxy_password"] = password;
    return msg;
}

// The connection notifications of connection 1 with the given code.
std::vector<PObject> connectionNotes(FakeUI &ui, int64_t code)
{
    std::vector<PObject> found;
    for (PObject &m : ui.messages()) {
        if (m["notify"].asString() == ustring("error") && m.hasMember("connection_id") &&
            m["error_type"].asInt64() == code && m["conn_id"].asUInt64() == 1)
            found.push_back(m);
    }
    return found;
}

size_t countOf(const std::string &text, const std::string &needle)
{
    size_t n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
        ++n;
    return n;
}

template <typename Pred> bool waitUntil(Pred pred, int seconds)
{
    Clock::time_point end = Clock::now() + std::chrono::seconds(seconds);
    while (Clock::now() < end) {
        if (pred())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return pred();
}

} // namespace

TEST(ProxyRefusalTest, WrongPasswordIsReportedAndRetriedAtThePullersPace)
{
    ASSERT_NE("", SquidProcess::Binary()) << "squid is not installed (scripts/deps.sh)";
    SquidProcess squid;
    std::string error;
    ASSERT_TRUE(squid.Start(SquidProcess::BASIC, "User", "Password", error)) << error;
    ServerProcess server;
    ASSERT_TRUE(server.start());
    ServerAccount acct = server.createAccount("alice", "docs");

    TempDir dir;
    ::setenv("XDG_DATA_HOME", (dir.path() + "/data-home").c_str(), 1);
    FakeUI ui;
    DaemonProcess daemon(dir, ui, "worker_count = 1\n");
    daemon.writeSystemFilter();
    ASSERT_TRUE(daemon.start()) << daemon.output();
    auto request = [&](const PObject &msg) {
        PObject reply;
        EXPECT_EQ(0, controlRequest(daemon.controlPort(), msg, reply));
        EXPECT_FALSE(reply.hasMember("error")) << reply.toString().c_str_utf8();
    };
    request(action("link"));
    request(connectionMessage("link_connection", server.port(), acct.token, squid.port(), "wrong"));
    std::string base = dir.path() + "/s1";
    ::mkdir(base.c_str(), 0700);
    ::mkdir((base + "/folder").c_str(), 0700);
    writeSessionFilterFiles(base + "/config");
    PObject add = action("add_session");
    add["connection_id"] = static_cast<uint64_t>(1);
    add["session_id"] = static_cast<uint64_t>(1);
    add["view_id"] = acct.view_id;
    add["config_path"] = ustring(base + "/config");
    add["sync_folder"] = ustring(base + "/folder");
    request(add);
    PObject resume = action("resume");
    resume["session_id"] = static_cast<uint64_t>(1);
    request(resume);

    // The refusal is one authentication error of the connection, however often the puller
    // tries again (three attempts take 3 + 6 seconds of back-off at least).
    const std::string refused = "refused the credentials of user 'User'";
    Clock::time_point first_try = Clock::now();
    const std::string attempt = "ProxyChannel::Open: proxy server (";
    ASSERT_TRUE(waitUntil([&] { return countOf(daemon.output(), attempt) >= 3; }, 40))
        << daemon.output();
    EXPECT_GE(Clock::now() - first_try, std::chrono::seconds(8));
    std::vector<PObject> notes = connectionNotes(ui, kAuthError);
    ASSERT_EQ(1u, notes.size());
    EXPECT_NE(std::string::npos, std::string(notes[0]["text"].asString().c_str_utf8()).find(refused));

    // The status says why nothing syncs, without the log.
    PObject status;
    ASSERT_EQ(0, controlRequest(daemon.controlPort(), action("get_status"), status));
    PObject &conn = status["connection_list"][0];
    EXPECT_EQ(ustring("failed"), conn["state"].asString());
    EXPECT_EQ(kAuthError, conn["last_error"]["code"].asInt64());
    EXPECT_NE(std::string::npos,
              std::string(conn["last_error"]["detail"].asString().c_str_utf8()).find(refused));
    PObject &session = status["session_list"][0];
    EXPECT_EQ(ustring("error"), session["state"].asString());
    EXPECT_EQ(kAuthError, session["last_error"]["code"].asInt64());
    EXPECT_EQ(ustring("uptodate"), session["status"].asString()); // the designed member stays

    // The right password: the next pull goes through and a server file arrives.
    std::string content = "through the proxy";
    std::ofstream(dir.path() + "/content") << content;
    ASSERT_EQ(0, server.admin({"put", std::to_string(acct.view_id), "/a.txt", dir.path() + "/content"}));
    request(connectionMessage("reload_connection", server.port(), acct.token, squid.port(),
                              "Password"));
    std::string synced = base + "/folder/a.txt";
    ASSERT_TRUE(waitUntil([&] { return readFile(synced) == content; }, 60)) << daemon.output();
    // The condition's end is told once, too.
    ASSERT_TRUE(waitUntil([&] { return connectionNotes(ui, 0).size() == 1; }, 10));
    EXPECT_EQ(1u, connectionNotes(ui, kAuthError).size());
    ASSERT_TRUE(waitUntil(
        [&] {
            PObject now;
            return controlRequest(daemon.controlPort(), action("get_status"), now) == 0 &&
                   now["session_list"][0]["state"].asString() == ustring("idle") &&
                   now["connection_list"][0]["state"].asString() == ustring("connected");
        },
        30));

    ::kill(daemon.pid(), SIGTERM);
    EXPECT_EQ(0, daemon.waitExit());
}
