// SPDX-License-Identifier: MPL-2.0
// The connection actions through the application's message thread: the keys they read,
// duplicate and unknown ids, the proxy rule, removal of all connections, the status list,
// and workers paused and interrupted around a reload or removal so that borrowed channels
// come back.
#include "client/core/app.h"
#include "client/core/connection.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace
{

// Turns a message into UTF-8 text so a failed send can name the message and the status list can be
// compared as one string.
std::string render(const PObject &obj)
{
    return obj.toString().c_str_utf8();
}

// Builds a message holding only "action", for actions such as "get_status" that take no other
// keys.
PObject action(const char *name)
{
    PObject msg;
    msg["action"] = name;
    return msg;
}

// Builds a full "link_connection" message with the four keys the refusal test removes one at a
// time; the port and session are fixed, so tests vary only the id and the server address, and they
// reuse it for "reload_connection" by overwriting "action".
PObject linkMessage(uint64_t id, const char *ip = "10.0.0.1")
{
    PObject msg;
    msg["action"] = "link_connection";
    msg["connection_id"] = id;
    msg["server_ip"] = ip;
    msg["server_port"] = static_cast<uint64_t>(7000);
    msg["session"] = "token";
    return msg;
}

// Records what the application asks of it; when interrupted for the connection it holds a
// channel of, it gives that channel back from another thread, as a busy worker would.
class RecordingWorker : public Worker
{
public:
    // Both workers of a test share the same log and mutex, so their entries interleave in one
    // list; the vector and the mutex must outlive the workers.
    RecordingWorker(std::vector<std::string> &log, std::mutex &lock) : log(log), lock(lock) {}
    // SetAbort may leave the returner thread running when the application destroys the worker;
    // joining here keeps the thread from outliving the held and stat members it writes.
    ~RecordingWorker() override
    {
        if (returner.joinable()) {
            returner.join();
        }
    }

    // Takes one channel out of the connection's pool and keeps it, so the pool stays short by one
    // until SetAbort gives it back; the test calls it before start().
    void hold(const Connection &conn)
    {
        held = conn;
        stat = held.pop();
    }

    // Logs first, then lets Task's own Pause run, so the application's pause still takes effect.
    int Pause() override
    {
        record("pause");
        return Task::Pause();
    }
    int Resume() override
    {
        record("resume");
        return Task::Resume();
    }
    // Logs the filter, e.g. "abort 6 set". Only when a channel is held and the filter matches the
    // held connection's id does it join the barrier and return the channel on another thread; any
    // other call only logs. It returns 0 in every case.
    int SetAbort(const AbortFilter &filter, const std::shared_ptr<Barrier> &barrier) override
    {
        record("abort " + std::to_string(filter.conn_id) + (filter.conn_id_set ? " set" : ""));
        uint64_t held_id = held.getConnectionInfo().conn_id;
        if (stat.channel != nullptr && filter.matches(0, held_id)) {
            // The barrier is increased before the thread starts, so whoever waits on it cannot see
            // it finished before the channel is pushed; the signal after push lets the reload or
            // removal go on.
            barrier->increase(GetId());
            returner = std::thread([this, barrier] {
                held.push(stat);
                // Clearing stat makes later SetAbort calls see no held channel, so the channel is
                // returned at most once.
                stat = Connection::ChannelStat();
                record("returned");
                barrier->signal(GetId());
            });
        }
        return 0;
    }

    std::vector<std::string> &log;
    std::mutex &lock;

private:
    // Appends under the shared lock because the returner thread records too.
    void record(const std::string &what)
    {
        std::lock_guard<std::mutex> guard(lock);
        log.push_back(what);
    }

    // The connection the held channel came from, so push hands the channel back to that
    // connection's pool.
    Connection held;
    Connection::ChannelStat stat;
    std::thread returner;
};

class ConnectionControlTest : public ::testing::Test
{
protected:
    // The ConnectionManager is a process-wide singleton; clearing it before and after each test
    // keeps one test's connections out of the next test's lists.
    void SetUp() override { ConnectionManager::getInstance().clear(); }
    void TearDown() override
    {
        // The message thread is killed before the clear, so no queued action can add a connection
        // afterwards.
        app.kill();
        ConnectionManager::getInstance().clear();
    }

    // Starts the message thread; workers must be placed before.
    void start() { ASSERT_EQ(0, app.run()); }
    // Waits for the reply; a non-zero return fails the test and prints the message, yet the reply
    // is still returned so callers can check "error".
    PObject send(const PObject &msg)
    {
        PObject reply;
        EXPECT_EQ(0, app.send_message(msg, reply)) << render(msg);
        return reply;
    }
    // On a miss the failure names the id and a default Connection comes back.
    Connection get(uint64_t id)
    {
        Connection conn;
        EXPECT_EQ(0, ConnectionManager::getInstance().get(id, conn)) << id;
        return conn;
    }

    // Workers are installed with set_task before start(), as the last test does.
    AerolithApp app;
};

// Each of the four keys is removed from each of the two actions, 4 × 2 = 8 messages, and each must
// be refused with "Invalid parameters".
TEST_F(ConnectionControlTest, MissingRequiredKeysAreRefused)
{
    start();
    for (const char *key : {"connection_id", "server_ip", "server_port", "session"}) {
        for (const char *action : {"link_connection", "reload_connection"}) {
            PObject msg = linkMessage(3);
            msg["action"] = action;
            // Erasing from the map removes the key entirely instead of leaving it empty.
            msg.asMap().erase(ustring(key));
            PObject reply = send(msg);
            EXPECT_EQ("Invalid parameters", reply["error"].asString()) << key << " " << action;
        }
    }
    // None of the eight refused messages may have added a connection.
    std::list<Connection> all;
    ConnectionManager::getInstance().get(all);
    EXPECT_TRUE(all.empty());
}

// Every optional key is set and every field of the connection, proxy and tunnel records is read
// back, so a dropped key shows as one failed expectation; the id needs more than 32 bits.
TEST_F(ConnectionControlTest, EveryKeyOfTheMessageReachesTheConnection)
{
    start();
    PObject msg = linkMessage(0x1234567890ull, "192.168.1.10");
    msg["connection_mode"] = static_cast<uint64_t>(CM_DDNS);
    msg["ssl_server_hostname"] = "files.example.org";
    // Overrides the port from linkMessage, so the check proves the sent value is stored.
    msg["server_port"] = static_cast<uint64_t>(443);
    msg["username"] = "alice";
    msg["computer_name"] = "desk";
    msg["use_ssl"] = static_cast<uint64_t>(1);
    msg["ssl_allow_untrust"] = static_cast<uint64_t>(1);
    msg["package_major"] = static_cast<uint64_t>(4);
    msg["package_minor"] = static_cast<uint64_t>(2);
    msg["package_version"] = static_cast<uint64_t>(3301);
    msg["use_proxy"] = static_cast<uint64_t>(1);
    msg["use_sys_proxy"] = static_cast<uint64_t>(1);
    msg["proxy_ip"] = "10.9.9.9";
    msg["proxy_port"] = static_cast<uint64_t>(3128);
    msg["proxy_username"] = "puser";
    msg["proxy_password"] = "psecret";
    msg["proxy_domain"] = "CORP";
    msg["proxy_host"] = "ws1";
    msg["use_tunnel"] = static_cast<uint64_t>(1);
    msg["tunnel_ip"] = "10.8.8.8";
    msg["tunnel_port"] = static_cast<uint64_t>(443);
    msg["cert_path"] = "/etc/own-ca.pem";
    EXPECT_FALSE(send(msg).hasMember("error"));

    Connection conn = get(0x1234567890ull);
    const ConnectionInfo &ci = conn.getConnectionInfo();
    EXPECT_EQ(CM_DDNS, ci.c_mode);
    EXPECT_EQ("files.example.org", ci.server_name);
    EXPECT_EQ("192.168.1.10", ci.server_ip);
    EXPECT_EQ(443, ci.server_port);
    EXPECT_EQ("alice", ci.username);
    EXPECT_EQ("token", ci.session);
    EXPECT_EQ("desk", ci.computer_name);
    EXPECT_EQ("/etc/own-ca.pem", ci.ca_path);
    EXPECT_TRUE(ci.use_ssl);
    EXPECT_TRUE(ci.ssl_allow_untrust);
    EXPECT_EQ(4, ci.version_info.major);
    EXPECT_EQ(2, ci.version_info.minor);
    EXPECT_EQ(3301, ci.version_info.build_number);
    const ProxyInfo &pi = conn.getProxyInfo();
    EXPECT_TRUE(pi.use_proxy);
    EXPECT_TRUE(pi.use_sys_proxy);
    EXPECT_EQ("10.9.9.9", pi.proxy_ip);
    EXPECT_EQ(3128, pi.proxy_port);
    EXPECT_EQ("puser", pi.user_name);
    EXPECT_EQ("psecret", pi.password);
    EXPECT_EQ("CORP", pi.domain);
    EXPECT_EQ("ws1", pi.host);
    const TunnelInfo &ti = conn.getTunnelInfo();
    EXPECT_TRUE(ti.use_tunnel);
    EXPECT_EQ("10.8.8.8", ti.tunnel_ip);
    EXPECT_EQ(443, ti.tunnel_port);

    // Flags that are absent are off, whatever the record's own defaults; without a
    // computer name conflict copies carry the host name, and a reload changes the CA file.
    ASSERT_FALSE(send(linkMessage(5)).hasMember("error"));
    EXPECT_FALSE(get(5).getConnectionInfo().use_ssl);
    // The buffer is one byte longer than what gethostname may write, so the name stays terminated
    // even if it is cut.
    char host[256] = {0};
    ASSERT_EQ(0, gethostname(host, sizeof(host) - 1));
    // Makes sure the comparison below is against a real name.
    ASSERT_NE('\0', host[0]);
    EXPECT_EQ(ustring(host), get(5).getConnectionInfo().computer_name);
    EXPECT_TRUE(get(5).getConnectionInfo().ca_path.empty());
    PObject reload = linkMessage(5);
    reload["action"] = "reload_connection";
    reload["cert_path"] = "/etc/new-ca.pem";
    ASSERT_FALSE(send(reload).hasMember("error"));
    EXPECT_EQ("/etc/new-ca.pem", get(5).getConnectionInfo().ca_path);
}

// A second link for id 7 keeps the first address, and a reload for id 8, which was never linked,
// creates nothing; neither reply carries "error".
TEST_F(ConnectionControlTest, DuplicateAddsAndUnknownReloadsOnlyWarn)
{
    start();
    EXPECT_FALSE(send(linkMessage(7, "10.0.0.7")).hasMember("error"));
    EXPECT_FALSE(send(linkMessage(7, "10.0.0.70")).hasMember("error"));
    EXPECT_EQ("10.0.0.7", get(7).getConnectionInfo().server_ip);

    PObject reload = linkMessage(8);
    reload["action"] = "reload_connection";
    EXPECT_FALSE(send(reload).hasMember("error"));
    Connection none;
    // get returns -1 for an id the manager does not have.
    EXPECT_EQ(-1, ConnectionManager::getInstance().get(8, none));
}

// With use_proxy and a port but no proxy_ip, link switches the proxy off while reload keeps both
// settings.
TEST_F(ConnectionControlTest, AProxyWithoutAddressIsDroppedByLinkButKeptByReload)
{
    start();
    PObject msg = linkMessage(2);
    msg["use_proxy"] = static_cast<uint64_t>(1);
    msg["proxy_port"] = static_cast<uint64_t>(3128);
    send(msg);
    EXPECT_FALSE(get(2).getProxyInfo().use_proxy);

    msg["action"] = "reload_connection";
    send(msg);
    EXPECT_TRUE(get(2).getProxyInfo().use_proxy);
    EXPECT_EQ(3128, get(2).getProxyInfo().proxy_port);

    // A reload without proxy or tunnel goes back to direct channels and default records.
    send([] {
        PObject m = linkMessage(2);
        m["action"] = "reload_connection";
        return m;
    }());
    EXPECT_FALSE(get(2).getProxyInfo().use_proxy);
    EXPECT_EQ(0, get(2).getProxyInfo().proxy_port);
}

TEST_F(ConnectionControlTest, UnlinkRemovesOneOrAllAndStatusListsConnections)
{
    start();
    for (uint64_t id : {1, 2, 3}) {
        send(linkMessage(id));
    }
    // Borrows a channel of connection 2, marks it connected and passes it to update before pushing
    // it back, so only connection 2 reports "connected".
    Connection two = get(2);
    Connection::ChannelStat stat = two.pop();
    stat.setConnected();
    two.update(stat); // logged in, no answer yet: already "connected"
    two.push(stat);

    PObject status = send(action("get_status"));
    // "state" says what the daemon learnt from its requests: nothing asked yet.
    EXPECT_EQ("[{\"connection_id\": 1, \"state\": \"unused\", \"status\": \"disconnected\"}, "
              "{\"connection_id\": 2, \"state\": \"unused\", \"status\": \"connected\"}, "
              "{\"connection_id\": 3, \"state\": \"unused\", \"status\": \"disconnected\"}]",
              render(status["connection_list"]));

    // With connection_id 2 only that connection goes; connections 1 and 3 stay, 3 last.
    PObject unlink;
    unlink["action"] = "unlink_connection";
    unlink["connection_id"] = static_cast<uint64_t>(2);
    send(unlink);
    std::list<Connection> left;
    ConnectionManager::getInstance().get(left);
    ASSERT_EQ(2u, left.size());
    EXPECT_EQ(3u, left.back().getConnectionInfo().conn_id);

    // Without connection_id every connection is removed, and get_status then gives a null
    // connection_list instead of an empty one.
    PObject unlink_all;
    unlink_all["action"] = "unlink_connection";
    send(unlink_all);
    ConnectionManager::getInstance().get(left);
    EXPECT_TRUE(left.empty());
    EXPECT_TRUE(send(action("get_status"))["connection_list"].isNull());

    send(linkMessage(4));
    // An explicit id of 0 also removes every connection, as the empty list after it shows.
    unlink_all["connection_id"] = static_cast<uint64_t>(0);
    send(unlink_all);
    ConnectionManager::getInstance().get(left);
    EXPECT_TRUE(left.empty());
}

TEST_F(ConnectionControlTest, ReloadAndRemovePauseInterruptThenResumeTheWorkers)
{
    std::vector<std::string> log;
    std::mutex lock;
    // A raw pointer is kept before ownership moves to the application, so hold can be called on
    // the first worker.
    auto busy = std::make_unique<RecordingWorker>(log, lock);
    RecordingWorker *worker = busy.get();
    app.set_task(AerolithApp::TASK_FIRST_WORKER, std::move(busy));
    // The second worker holds no channel, so its abort only logs.
    app.set_task(AerolithApp::TASK_FIRST_WORKER + 1, std::make_unique<RecordingWorker>(log, lock));
    // Connection 6 is added straight to the manager, without proxy or tunnel, before the message
    // thread starts.
    ASSERT_EQ(0, ConnectionManager::getInstance().add(
                     [] {
                         ConnectionInfo ci;
                         ci.conn_id = 6;
                         return ci;
                     }(),
                     nullptr, nullptr));
    Connection conn = get(6);
    // The worker holds one channel and another copy holds nothing: the reload can only end
    // when the interrupted worker gives its channel back.
    worker->hold(conn);
    start();

    // The reload pauses both workers, aborts both for id 6, waits for the returned channel,
    // applies the new address and resumes both.
    PObject reload = linkMessage(6, "10.0.0.66");
    reload["action"] = "reload_connection";
    EXPECT_FALSE(send(reload).hasMember("error"));
    EXPECT_EQ("10.0.0.66", get(6).getConnectionInfo().server_ip);
    {
        std::lock_guard<std::mutex> guard(lock);
        std::vector<std::string> expected = {"pause",       "pause",  "abort 6 set", "returned",
                                             "abort 6 set", "resume", "resume"};
        // The two workers are asked in table order; the return may come before or after
        // the second one is asked.
        std::vector<std::string> alt = {"pause",    "pause",  "abort 6 set", "abort 6 set",
                                        "returned", "resume", "resume"};
        // Both orders keep the first worker's abort first and "returned" before both resumes.
        EXPECT_TRUE(log == expected || log == alt) << ::testing::PrintToString(log);
        // Cleared under the lock so the removal's entries start from an empty log.
        log.clear();
    }

    // Removing every connection aborts both workers with id 0 set; no "returned" follows because
    // the channel was already given back.
    PObject unlink;
    unlink["action"] = "unlink_connection";
    send(unlink);
    std::lock_guard<std::mutex> guard(lock);
    std::vector<std::string> expected = {"pause",       "pause",  "abort 0 set",
                                         "abort 0 set", "resume", "resume"};
    EXPECT_EQ(expected, log);
}

} // namespace
