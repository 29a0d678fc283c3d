// SPDX-License-Identifier: MPL-2.0
// aerolithctl against the real daemon: start, the shortcuts and stop, error answers, the
// remembered state, one start at a time, and how notifications are read.
#include "ctl-fixture.h"

#include "lock-file.h"
#include "support/other-user.h"
#include "support/process-usage.h"
#include "support/server-process.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace
{

using json = nlohmann::json;

class CtlDaemonTest : public CtlTest
{
protected:
    // A linked daemon with connection 1, which leads nowhere: sessions added to it stay
    // paused and never pull.
    void startLinkedWithAConnection()
    {
        startDaemon();
        ASSERT_EQ(0, ctl({"link"}).status);
        ASSERT_EQ(0, ctl({"connect", "--server-ip", "127.0.0.1", "--server-port",
                          std::to_string(unusedPort()), "--session", "t"})
                         .status);
    }

    // A folder for a session, made in the test's directory.
    std::string folder(const std::string &name)
    {
        std::string path = dir.file(name);
        ::mkdir(path.c_str(), 0700);
        return path;
    }
};

TEST_F(CtlDaemonTest, StartSendShortcutsAndStop)
{
    startDaemon();
    EXPECT_NE(std::string::npos, readFile(state).find("daemon_port = "));

    CtlResult status = ctl({"status", "--json"});
    EXPECT_EQ(0, status.status) << status.err;
    EXPECT_EQ("{\"ack\":\"ok\",\"connection_list\":null,\"session_list\":null,"
              "\"worker_list\":null}\n",
              status.out);
    EXPECT_EQ("no sessions (add one with 'aerolithctl add-session')\n"
              "no connections (add one with 'aerolithctl connect')\n",
              ctl({"status"}).out);
    EXPECT_EQ("{\"ack\":\"ok\"}\n", ctl({"--json", "link"}).out);
    EXPECT_EQ("linked\n", ctl({"link"}).out);
    CtlResult sent = ctl({"send", "{\"action\":\"probe\",\"n\":-5,\"b\":[true,false,null],"
                                  "\"m\":{\"s\":\"\xc3\xa9t\xc3\xa9\"}}"});
    EXPECT_EQ("{\"ack\":\"ok\"}\n", sent.out) << sent.err;
    EXPECT_EQ("unlinked: the daemon stopped syncing and holds no sessions\n", ctl({"unlink"}).out);

    CtlResult stop = ctl({"--json", "stop"});
    EXPECT_EQ(0, stop.status) << stop.err;
    EXPECT_EQ("", stop.out);
    EXPECT_EQ(0, waitStatus(starter));
    starter = -1;
    EXPECT_FALSE(fileExists(state));
    EXPECT_FALSE(fileExists(dir.file("daemon.pid")));

    std::string out = readFile(dir.file("start.out"));
    EXPECT_NE(std::string::npos, out.find("{\"daemon_port\":")) << out;
    // The daemon's own log shows how the JSON arrived.
    EXPECT_NE(std::string::npos,
              out.find(">>> {\"action\": \"probe\", \"b\": [1, 0, null], \"m\": {\"s\": "
                       "\"\xc3\xa9t\xc3\xa9\"}, \"n\": 18446744073709551611}"))
        << out;
}

// A configuration with a wrong line starts nothing: both the daemon and start exit 1 at once
// naming the line. An unknown key is a warning and the daemon runs; a hang-up of the
// terminal stops neither it nor start, and stop still ends both the orderly way.
TEST_F(CtlDaemonTest, WrongConfigurationsAndHangUps)
{
    const std::string good = readFile(writeConfig());
    const std::string bad = dir.write("bad.conf", good + "# pulls\npull_interval = 2 s\n");
    const std::string expected =
        bad + ":9: 'pull_interval = 2 s': a number of seconds is expected\n";
    CtlResult start = ctl({"start", "--config", bad});
    EXPECT_EQ(1, start.status);
    EXPECT_EQ(expected, start.err);
    EXPECT_FALSE(fileExists(state));
    CtlResult daemon =
        runProgram(std::string(AEROLITH_BINARY_DIR) + "/client/core/aerolith-daemon", {bad}, dir);
    EXPECT_EQ(1, daemon.status);
    EXPECT_EQ(expected, daemon.err);
    EXPECT_FALSE(fileExists(dir.file("daemon.pid")));

    conf = dir.write("typo.conf", good + "pul_interval = 2\n");
    startDaemon();
    EXPECT_NE(
        std::string::npos,
        readFile(dir.file("start.err")).find(conf + ":8: 'pul_interval = 2': unknown key, ignored"))
        << readFile(dir.file("start.err"));
    pid_t daemon_pid = std::stoi(readFile(dir.file("daemon.pid")));
    ASSERT_EQ(0, kill(starter, SIGHUP));
    ASSERT_EQ(0, kill(daemon_pid, SIGHUP));
    EXPECT_EQ(0, ctl({"link"}).status);
    EXPECT_TRUE(ProcessAlive(starter));
    EXPECT_EQ(0, ctl({"stop"}).status);
    EXPECT_EQ(0, waitStatus(starter));
    starter = -1;
    EXPECT_FALSE(fileExists(dir.file("daemon.pid")));
}

// A refusal is exit 1 with the daemon's reason on standard error, in words or with --json
// (which prints the answer as it came); refused actions are not remembered.
TEST_F(CtlDaemonTest, ErrorAnswersExitOneWithTheDaemonsText)
{
    startDaemon();
    CtlResult refused = ctl({"remove-session", "--session-id", "4"});
    EXPECT_EQ(1, refused.status);
    EXPECT_EQ("", refused.out);
    EXPECT_EQ("aerolithctl: the daemon refused: Invalid session.\n", refused.err);
    CtlResult raw = ctl({"--json", "remove-session", "--session-id", "4"});
    EXPECT_EQ(1, raw.status);
    EXPECT_EQ("{\"ack\":\"ok\",\"error\":\"Invalid session.\"}\n", raw.out);
    CtlResult unknown_connection =
        ctl({"add-session", "--session-id", "1", "--view-id", "1", "--connection-id", "7",
             "--folder", folder("a"), "--config-dir", dir.file("a-config")});
    EXPECT_EQ(1, unknown_connection.status);
    EXPECT_EQ("aerolithctl: the daemon refused: Connection 7 is not linked.\n",
              unknown_connection.err);
    EXPECT_EQ(std::string::npos,
              readFile(dir.file("xdg/aerolithctl/remembered.json")).find("\"sessions\": {\n"));
}

TEST_F(CtlDaemonTest, StartSendsTheRememberedStateAgain)
{
    startDaemon();
    EXPECT_EQ(0, ctl({"link"}).status);
    std::string remembered = readFile(dir.file("xdg/aerolithctl/remembered.json"));
    EXPECT_NE(std::string::npos, remembered.find("\"linked\": true")) << remembered;
    EXPECT_EQ(0, ctl({"stop"}).status);
    EXPECT_EQ(0, waitStatus(starter));

    // A new start links the daemon again without being asked.
    startDaemon();
    std::string out = waitForOutput("remembered messages");
    EXPECT_NE(std::string::npos, out.find("sent 1 remembered messages to the daemon (0 failed)"))
        << out;
    // The link says that this reader takes several notifications per connection.
    EXPECT_NE(std::string::npos, out.find(">>> {\"action\": \"link\", \"notify_batch\": 1}"))
        << out;
}

// After unlink the daemon holds nothing; link sends the remembered connection and session
// again, and a session id that is remembered for another folder is refused.
TEST_F(CtlDaemonTest, LinkAfterUnlinkBringsTheSessionsBack)
{
    startLinkedWithAConnection();
    CtlResult added = ctl({"add-session", "--session-id", "3", "--view-id", "1", "--folder",
                           folder("a"), "--config-dir", dir.file("a-config"), "--paused"});
    ASSERT_EQ(0, added.status) << added.err;
    EXPECT_EQ("added session 3: " + dir.file("a") +
                  " <-> view 1 on connection 1 (paused: "
                  "'aerolithctl resume --session-id 3' starts it)\n",
              added.out);
    EXPECT_EQ(0, ctl({"unlink"}).status);
    EXPECT_NE(std::string::npos, ctl({"status", "--json"}).out.find("\"session_list\":null"));

    CtlResult link = ctl({"link"});
    EXPECT_EQ(0, link.status) << link.err;
    EXPECT_EQ("linked\nsent the remembered connections (1) and sessions (1) to the daemon\n",
              link.out);
    std::string status = ctl({"status", "--json"}).out;
    EXPECT_NE(std::string::npos, status.find("\"session_id\":3")) << status;
    EXPECT_NE(std::string::npos, status.find("\"connection_list\":[{\"connection_id\":1"));
    // Linking again sends nothing twice.
    EXPECT_EQ("linked\n", ctl({"link"}).out);

    CtlResult other = ctl({"add-session", "--session-id", "3", "--view-id", "1", "--folder",
                           folder("b"), "--config-dir", dir.file("b-config")});
    EXPECT_EQ(1, other.status);
    EXPECT_EQ(0u, other.err.find("aerolithctl: session 3 is already the session of " +
                                 dir.file("a") + "; remove it first"))
        << other.err;
}

// After each step of connect, reconnect and disconnect, a restart brings back exactly the
// connections and sessions the daemon held before it. A session whose connection was
// removed waits for it, and the next connect of that id brings it back.
TEST_F(CtlDaemonTest, ARestartAfterEachConnectionStepBringsBackWhatTheDaemonHeld)
{
    const std::string port = std::to_string(unusedPort());
    auto held = [&] {
        json status = json::parse(ctl({"--json", "status"}).out);
        std::string text;
        for (const char *list : {"connection_list", "session_list"}) {
            text += std::string(text.empty() ? "" : "; ") + list + ":";
            for (const json &item : status.value(list, json::array())) {
                if (item.contains("remembered_only")) {
                    continue; // shown by aerolithctl, not held by the daemon
                }
                text += " " + std::to_string(
                                  item.value(list[0] == 'c' ? "connection_id" : "session_id", 0));
            }
        }
        return text;
    };
    auto restart = [&](size_t messages) {
        EXPECT_EQ(0, ctl({"stop"}).status);
        EXPECT_EQ(0, waitStatus(starter));
        startDaemon();
        std::string out = waitForOutput("remembered messages");
        EXPECT_NE(std::string::npos, out.find("sent " + std::to_string(messages) +
                                              " remembered messages to the daemon (0 failed)"))
            << out;
        return out;
    };
    const std::string both = "connection_list: 1; session_list: 3";

    startDaemon();
    ASSERT_EQ(0, ctl({"link"}).status);
    ASSERT_EQ(
        0, ctl({"connect", "--server-ip", "127.0.0.1", "--server-port", port, "--session", "first"})
               .status);
    ASSERT_EQ(0, ctl({"add-session", "--session-id", "3", "--view-id", "1", "--folder", folder("a"),
                      "--config-dir", dir.file("a-config"), "--paused"})
                     .status);
    restart(3); // link, the connection, the session
    EXPECT_EQ(both, held());

    CtlResult changed = ctl({"reconnect", "--connection-id", "1", "--server-ip", "127.0.0.1",
                             "--server-port", port, "--session", "second"});
    EXPECT_EQ(0, changed.status) << changed.err;
    EXPECT_EQ("changed connection 1 (127.0.0.1:" + port + ")\n", changed.out);
    // A connection the daemon does not hold cannot be changed, and is not remembered.
    CtlResult unknown = ctl({"reconnect", "--connection-id", "9", "--server-ip", "127.0.0.1",
                             "--server-port", port, "--session", "t"});
    EXPECT_EQ(1, unknown.status);
    EXPECT_EQ("aerolithctl: connection 9 is not added; add it with 'aerolithctl connect "
              "--connection-id 9 ...' (the same options)\n",
              unknown.err);
    std::string out = restart(3);
    EXPECT_EQ(both, held());
    EXPECT_NE(std::string::npos, out.find("\"session\": \"second\"")) << out;
    EXPECT_EQ(std::string::npos, out.find("is not linked")) << out;

    ASSERT_EQ(0, ctl({"disconnect", "--connection-id", "1"}).status);
    out = restart(1); // only the link
    EXPECT_EQ("connection_list:; session_list:", held());
    EXPECT_NE(std::string::npos,
              out.find("aerolithctl: session 3 waits for connection 1: 'aerolithctl connect "
                       "--connection-id 1 ...' brings it back"))
        << out;

    CtlResult again =
        ctl({"connect", "--server-ip", "127.0.0.1", "--server-port", port, "--session", "third"});
    EXPECT_EQ(0, again.status) << again.err;
    EXPECT_EQ("added connection 1 (127.0.0.1:" + port +
                  ")\nsent the remembered connections (0) and sessions (1) to the daemon\n",
              again.out);
    EXPECT_EQ(both, held());
    restart(3);
    EXPECT_EQ(both, held());

    // A file written by an earlier version kept the change as its "reload_connection".
    std::string path = dir.file("xdg/aerolithctl/remembered.json");
    json remembered = json::parse(readFile(path));
    remembered["connections"]["1"]["action"] = "reload_connection";
    std::ofstream(path) << remembered.dump();
    restart(3);
    EXPECT_EQ(both, held());

    // A session that waits for its connection is removed by forgetting it.
    ASSERT_EQ(0, ctl({"disconnect", "--connection-id", "1"}).status);
    restart(1);
    CtlResult removed = ctl({"remove-session", "--session-id", "3"});
    EXPECT_EQ(0, removed.status) << removed.err;
    EXPECT_EQ("removed (folders and files stay): session 3\n", removed.out);
    EXPECT_FALSE(json::parse(readFile(path))["sessions"].contains("3"));
}

// Limits set with "limit" are remembered and sent again after an unlink, until --reset; a
// bad RATE is a usage error, and a connection the daemon lacks is refused.
TEST_F(CtlDaemonTest, LimitsAreSetShownRememberedAndReset)
{
    startLinkedWithAConnection();
    EXPECT_EQ(2, ctl({"limit", "--up", "1MB"}).status);
    EXPECT_EQ(2, ctl({"limit", "--reset", "--up", "1KiB"}).status);
    CtlResult unknown = ctl({"limit", "--down", "1KiB", "--connection-id", "9"});
    EXPECT_EQ(1, unknown.status);
    EXPECT_EQ("aerolithctl: the daemon refused: Unknown connection 9\n", unknown.err);
    EXPECT_EQ("daemon limits set: up 2MiB/s\n", ctl({"limit", "--up", "2MiB"}).out);
    EXPECT_EQ(0, ctl({"limit", "--down", "300KiB", "--connection-id", "1"}).status);
    EXPECT_EQ(0, ctl({"unlink"}).status);
    EXPECT_EQ(0, ctl({"link"}).status);
    EXPECT_EQ("daemon: up 2MiB/s (now 0 B/s), down none (now 0 B/s), set with 'aerolithctl "
              "limit'\nconnection 1: up none (now 0 B/s), down 300KiB/s (now 0 B/s), set with "
              "'aerolithctl limit'\n",
              ctl({"limit"}).out);
    EXPECT_EQ(0, ctl({"limit", "--reset"}).status);
    EXPECT_EQ("daemon: up none (now 0 B/s), down none (now 0 B/s)\nconnection 1: up none (now 0 "
              "B/s), down none (now 0 B/s)\n",
              ctl({"limit"}).out);

    // A connection's own limits come with its link_connection.
    std::vector<std::string> second = {"connect", "--connection-id", "2", "--server-ip",
                                       "127.0.0.1", "--server-port", "9", "--session", "t",
                                       "--limit-up", "1MB"};
    CtlResult bad = ctl(second);
    EXPECT_EQ(1, bad.status);
    EXPECT_EQ("aerolithctl: the daemon refused: limit_up: unknown unit 'MB': B, KiB, MiB or GiB "
              "is expected\n",
              bad.err);
    second.back() = "64KiB";
    ASSERT_EQ(0, ctl(second).status);
    EXPECT_NE(std::string::npos,
              ctl({"limit"}).out.find("connection 2: up 64KiB/s (now 0 B/s), down none"));
}

// The verbs of the removals the daemon holds back and --adopt send their messages as the
// daemon's handlers read them.
TEST_F(CtlDaemonTest, RemovalVerbsAndAdoptSendTheirMessages)
{
    startLinkedWithAConnection();
    CtlResult adopt =
        ctl({"add-session", "--session-id", "2", "--view-id", "1", "--folder", folder("a"),
             "--config-dir", dir.file("a-config"), "--adopt", "--paused"});
    EXPECT_EQ(0, adopt.status) << adopt.err;
    // Nothing is held back for the new session: the daemon says so.
    for (const char *verb : {"confirm-removals", "discard-removals"}) {
        CtlResult r = ctl({verb, "--session-id", "2"});
        EXPECT_EQ(1, r.status) << verb;
        EXPECT_EQ("aerolithctl: the daemon refused: No removals are held for this session.\n",
                  r.err);
    }
    std::string log = waitForOutput("discard_removals");
    EXPECT_NE(std::string::npos, log.find(">>> {\"action\": \"add_session\", \"adopt\": 1, "));
    EXPECT_NE(std::string::npos,
              log.find(">>> {\"action\": \"confirm_removals\", \"session_id\": 2}"));
    EXPECT_NE(std::string::npos,
              log.find(">>> {\"action\": \"discard_removals\", \"session_id\": 2}"));
    // Adopting is decided once: a later start does not adopt again.
    EXPECT_EQ(std::string::npos,
              readFile(dir.file("xdg/aerolithctl/remembered.json")).find("adopt"));
}

// exclude and include find the session from the path, keep the session's filter file in
// step with what they say, and have the daemon reload it; a daemon that is not running
// applies the change when it adds the session.
TEST_F(CtlDaemonTest, ExcludeAndIncludeEditTheFilterFileAndReloadTheSession)
{
    startLinkedWithAConnection();
    std::string sync = folder("sync");
    ASSERT_EQ(0, ctl({"add-session", "--session-id", "3", "--view-id", "1", "--folder", sync,
                      "--config-dir", dir.file("cfg"), "--paused"})
                     .status);
    folder("sync/docs");
    folder("sync/docs/old");
    std::string filter = dir.file("cfg/conf/blacklist.filter");
    const std::string rule = "black_path_prefix_selective_sync = \"/docs/old\"\n";
    const std::string none =
        "aerolithctl: " + dir.file("elsewhere") +
        " is not inside the folder of a session (the session folders: " + sync + ")\n";
    const struct {
        std::vector<std::string> args;
        int status;
        std::string out;
        std::string err;
        bool rule_after;
    } steps[] = {
        {{"exclude", sync + "/docs/./new/../old/"},
         0,
         "excluded /docs/old of session 3: its local copy stays, nothing below it syncs any "
         "more\n",
         "",
         true},
        {{"exclude", sync + "/DOCS/old/x.txt"},
         0,
         "/DOCS/old/x.txt of session 3 is excluded already (by /docs/old)\n",
         "",
         true},
        {{"include", sync + "/docs/old/x.txt"},
         1,
         "",
         "aerolithctl: /docs/old/x.txt lies inside /docs/old, which session 3 excludes: "
         "'aerolithctl include " +
             sync + "/docs/old' brings all of it back\n",
         true},
        {{"include", sync + "/docs"},
         0,
         "included /docs/old of session 3 again: it syncs now\n",
         "",
         false},
        {{"include", sync + "/docs"}, 0, "/docs of session 3 is not excluded\n", "", false},
        {{"exclude", sync},
         1,
         "",
         "aerolithctl: " + sync +
             " is the folder of session 3 itself: 'aerolithctl "
             "remove-session --session-id 3' stops syncing it\n",
         false},
        {{"exclude", sync + "/.ZentoraWorkingDirectory/x"},
         1,
         "",
         "aerolithctl: " + sync +
             "/.ZentoraWorkingDirectory/x is in the daemon's working "
             "directory, which is never synced\n",
         false},
        {{"exclude", dir.file("elsewhere")}, 1, "", none, false},
        // Most often a typing mistake: said, but excluded all the same.
        {{"exclude", sync + "/dcos"},
         0,
         "excluded /dcos of session 3 (nothing is there in the folder now): nothing below it "
         "syncs\n",
         "",
         false},
    };
    for (const auto &step : steps) {
        CtlResult r = ctl(step.args);
        EXPECT_EQ(step.status, r.status) << step.args[1] << "\n" << r.err;
        EXPECT_EQ(step.out, r.out) << step.args[1];
        EXPECT_EQ(step.err, r.err) << step.args[1];
        EXPECT_EQ(step.rule_after, readFile(filter).find(rule) != std::string::npos)
            << step.args[1] << "\n"
            << readFile(filter);
    }
    // The daemon was asked to read the filter files again.
    std::string log = waitForOutput("do_reload_filter");
    size_t first = log.find(">>> {\"action\": \"reload_session\", \"do_reload_filter\": 1, "
                            "\"session_id\": 3}");
    ASSERT_NE(std::string::npos, first) << log;

    CtlResult json_out = ctl({"--json", "exclude", sync + "/docs/old"});
    EXPECT_EQ(0, json_out.status) << json_out.err;
    EXPECT_EQ("{\"changed\":true,\"excluded\":true,\"path\":\"/docs/old\",\"reply\":{\"ack\":"
              "\"ok\"},\"rules\":[\"/docs/old\"],\"session_id\":3}\n",
              json_out.out);

    // Without a daemon the file changes all the same, and the next add applies it.
    EXPECT_EQ(0, ctl({"stop"}).status);
    EXPECT_EQ(0, waitStatus(starter));
    starter = -1;
    CtlResult offline = ctl({"include", sync + "/docs/old"});
    EXPECT_EQ(0, offline.status) << offline.err;
    EXPECT_EQ("included /docs/old of session 3 again: it syncs now; the daemon applies it when "
              "it adds the session\n",
              offline.out);
    EXPECT_EQ(std::string::npos, readFile(filter).find(rule));
}

// rescan needs no selector when there is one session; the daemon answers which sessions
// it rescans.
TEST_F(CtlDaemonTest, RescanAsksTheDaemonForTheOneSessionOrTheNamedOnes)
{
    startLinkedWithAConnection();
    CtlResult none = ctl({"rescan"});
    EXPECT_EQ(2, none.status);
    EXPECT_EQ(0u, none.err.find("aerolithctl: rescan needs --session-id N or --all (aerolithctl "
                                "remembers 0 sessions)"))
        << none.err;
    ASSERT_EQ(0, ctl({"add-session", "--session-id", "3", "--view-id", "1", "--folder", folder("a"),
                      "--config-dir", dir.file("a-config"), "--paused"})
                     .status);
    CtlResult one = ctl({"rescan"});
    EXPECT_EQ(0, one.status) << one.err;
    EXPECT_EQ("rescanning session 3: the folder is compared with what was last synced "
              "('aerolithctl wait-idle' waits until it is done)\n",
              one.out);
    CtlResult unknown = ctl({"rescan", "--session-id", "4"});
    EXPECT_EQ(1, unknown.status);
    EXPECT_EQ("aerolithctl: the daemon refused: Invalid session.\n", unknown.err);
    CtlResult all = ctl({"--json", "rescan", "--all"});
    EXPECT_EQ(0, all.status) << all.err;
    EXPECT_EQ("{\"ack\":\"ok\",\"held\":[],\"rescanned\":[3]}\n", all.out);
    std::string log = waitForOutput("rescan_session\", \"session_id\": 0");
    EXPECT_NE(std::string::npos,
              log.find(">>> {\"action\": \"rescan_session\", \"session_id\": 3}"))
        << log;

    // A session whose folder is away is not rescanned: the reason is said instead.
    ASSERT_EQ(0, ctl({"resume", "--session-id", "3"}).status);
    std::filesystem::remove_all(dir.file("a"));
    ASSERT_TRUE(WaitFor([&] {
        return ctl({"status", "--json"}).out.find("\"state\":\"unavailable\"") != std::string::npos;
    })) << ctl({"status", "--json"}).out;
    CtlResult away = ctl({"rescan", "--session-id", "3"});
    EXPECT_EQ(1, away.status);
    EXPECT_EQ("aerolithctl: the daemon refused: The session cannot be rescanned now: session "
              "folder unavailable.\n",
              away.err);
    CtlResult all_away = ctl({"rescan", "--all"});
    EXPECT_EQ(0, all_away.status) << all_away.err;
    EXPECT_EQ("session 3 is not rescanned: session folder unavailable\n", all_away.out);
}

// One start per state file: a second one is refused naming the first, and after the first
// was killed with SIGKILL (its daemon still running) a new one names that daemon, which
// "stop" still reaches.
TEST_F(CtlDaemonTest, ASecondStartIsRefusedAlsoAfterTheFirstWasKilled)
{
    startDaemon();
    pid_t daemon = LockFile::ReadHolder(dir.file("daemon.lock"));
    ASSERT_GT(daemon, 0);
    CtlResult second = runProgram(kCtl, {"--state", state, "start", "--config", conf}, dir);
    EXPECT_EQ(1, second.status);
    EXPECT_EQ("aerolithctl: already started: process " + std::to_string(starter) +
                  " (aerolithctl) runs 'aerolithctl start' for " + state + "\n",
              second.err);

    kill(starter, SIGKILL);
    waitStatus(starter);
    starter = -1;
    ASSERT_TRUE(ProcessAlive(daemon));
    CtlResult third = runProgram(kCtl, {"--state", state, "start", "--config", conf}, dir);
    EXPECT_EQ(1, third.status);
    EXPECT_EQ("aerolithctl: the daemon of an earlier 'aerolithctl start' still runs: process " +
                  std::to_string(daemon) + " (aerolith-daemon); stop it with 'aerolithctl stop'\n",
              third.err);
    EXPECT_EQ(std::to_string(daemon) + "\n", readFile(dir.file("daemon.pid")));

    // The daemon itself refuses a second instance on its configuration, too.
    CtlResult direct =
        runProgram(std::string(AEROLITH_BINARY_DIR) + "/client/core/aerolith-daemon", {conf}, dir);
    EXPECT_EQ(255, direct.status);
    EXPECT_EQ("aerolith-daemon: another daemon runs with this configuration: process " +
                  std::to_string(daemon) + " (aerolith-daemon) holds " + dir.file("daemon.lock") +
                  "\n",
              direct.err);

    EXPECT_EQ(0, ctl({"stop"}).status);
    EXPECT_TRUE(WaitFor([&] { return !ProcessAlive(daemon); }));
    startDaemon();
}

// The token reaches the daemon from a file or standard input as it would from the command
// line, and what is remembered (tokens included) is for its owner only.
TEST_F(CtlDaemonTest, SecretsComeFromAFileOrStandardInput)
{
    startDaemon();
    // White space around a token (as a paste leaves it) is not part of it.
    std::string token_file = dir.write("token", "\n  from-file \t\r\n");
    ASSERT_EQ(0, ctl({"connect", "--connection-id", "5", "--server-ip", "127.0.0.1",
                      "--server-port", "7000", "--session-file", token_file})
                     .status);
    std::string stdin_file = dir.write("stdin", " from-stdin \n");
    CtlResult piped = ctl({"connect", "--connection-id", "6", "--server-ip", "localhost",
                           "--server-port", "7000", "--use-ssl", "--session", "-"},
                          stdin_file);
    EXPECT_EQ(0, piped.status) << piped.err;
    EXPECT_EQ("added connection 6 (localhost:7000, TLS)\n", piped.out);
    std::string log = waitForOutput("from-stdin");
    EXPECT_NE(std::string::npos, log.find("\"session\": \"from-file\"")) << log;
    // A server named is looked up (the daemon connects to addresses), and its certificate is
    // checked for that name unless another is given.
    EXPECT_NE(std::string::npos,
              log.find("\"server_ip\": \"127.0.0.1\", \"server_port\": 7000, \"session\": "
                       "\"from-stdin\", \"ssl_server_hostname\": \"localhost\""))
        << log;
    // The same connect again is harmless; one that would change connection 5 (a token typed
    // again) is refused with the way to change it, which then works.
    EXPECT_EQ(0, ctl({"connect", "--connection-id", "5", "--server-ip", "127.0.0.1",
                      "--server-port", "7000", "--session-file", token_file})
                     .status);
    CtlResult changed = ctl({"connect", "--connection-id", "5", "--server-ip", "127.0.0.1",
                             "--server-port", "7000", "--session", "retyped"});
    EXPECT_EQ(1, changed.status);
    EXPECT_EQ("aerolithctl: connection 5 is already added; change it with 'aerolithctl "
              "reconnect --connection-id 5 ...' (the same options), or choose another "
              "--connection-id\n",
              changed.err);
    EXPECT_EQ(0, ctl({"reconnect", "--connection-id", "5", "--server-ip", "127.0.0.1",
                      "--server-port", "7000", "--session", "retyped"})
                     .status);
    CtlResult unknown = ctl({"connect", "--server-ip", "no-such-host.invalid", "--server-port",
                             "7000", "--session", "t"});
    EXPECT_EQ(1, unknown.status);
    EXPECT_EQ("aerolithctl: cannot find the IPv4 address of no-such-host.invalid\n", unknown.err);
    struct stat st;
    ASSERT_EQ(0, ::stat(dir.file("xdg/aerolithctl/remembered.json").c_str(), &st));
    EXPECT_EQ(0600u, st.st_mode & 0777);
    ASSERT_EQ(0, ::stat(dir.file("xdg/aerolithctl").c_str(), &st));
    EXPECT_EQ(0700u, st.st_mode & 0777);
}

TEST_F(CtlDaemonTest, ConnectReconnectAndDisconnectCarryEveryConnectionKey)
{
    startDaemon();
    CtlResult added = ctl({"--json",
                           "connect",
                           "--connection-id",
                           "12",
                           "--server-ip=10.1.2.3",
                           "--server-port",
                           "7000",
                           "--session",
                           "tok",
                           "--connection-mode",
                           "2",
                           "--ssl-server-hostname",
                           "files.example.org",
                           "--username",
                           "alice",
                           "--computer-name",
                           "desk",
                           "--use-ssl",
                           "--no-ssl-allow-untrust",
                           "--package-major",
                           "4",
                           "--package-minor",
                           "2",
                           "--package-version",
                           "3301",
                           "--use-proxy=yes",
                           "--use-sys-proxy=0",
                           "--proxy-ip",
                           "10.9.9.9",
                           "--proxy-port",
                           "3128",
                           "--proxy-username",
                           "pu",
                           "--proxy-password",
                           "pw",
                           "--proxy-domain",
                           "CORP",
                           "--proxy-host",
                           "ws1",
                           "--use-tunnel",
                           "--tunnel-ip",
                           "10.8.8.8",
                           "--tunnel-port",
                           "443"});
    EXPECT_EQ("{\"ack\":\"ok\"}\n", added.out) << added.err;
    CtlResult status = ctl({"--json", "status"});
    EXPECT_NE(std::string::npos,
              status.out.find("\"connection_list\":[{\"connection_id\":12,"
                              "\"state\":\"unused\",\"status\":\"disconnected\"}]"))
        << status.out;
    std::string log = readFile(dir.file("start.out"));
    EXPECT_NE(std::string::npos,
              log.find(">>> {\"action\": \"link_connection\", \"computer_name\": \"desk\", "
                       "\"connection_id\": 12, \"connection_mode\": 2, \"package_major\": 4, "
                       "\"package_minor\": 2, \"package_version\": 3301, \"proxy_domain\": "
                       "\"CORP\", \"proxy_host\": \"ws1\", \"proxy_ip\": \"10.9.9.9\", "
                       "\"proxy_password\": \"pw\", \"proxy_port\": 3128, \"proxy_username\": "
                       "\"pu\", \"server_ip\": \"10.1.2.3\", \"server_port\": 7000, "
                       "\"session\": \"tok\", \"ssl_allow_untrust\": 0, "
                       "\"ssl_server_hostname\": \"files.example.org\", \"tunnel_ip\": "
                       "\"10.8.8.8\", \"tunnel_port\": 443, \"use_proxy\": 1, "
                       "\"use_ssl\": 1, \"use_sys_proxy\": 0, \"use_tunnel\": 1, "
                       "\"username\": \"alice\"}"))
        << log;

    CtlResult reloaded = ctl({"--json", "reconnect", "--connection-id", "12", "--server-ip",
                              "10.1.2.4", "--server-port", "7001", "--session", "tok2"});
    EXPECT_EQ("{\"ack\":\"ok\"}\n", reloaded.out) << reloaded.err;
    // A CA file goes as the path of a file that can be read now.
    std::string ca = dir.write("own-ca.pem", "pem");
    CtlResult with_ca = ctl({"reconnect", "--connection-id", "12", "--server-ip", "10.1.2.4",
                             "--server-port", "7001", "--session", "tok2", "--cert-path", ca});
    EXPECT_EQ(0, with_ca.status) << with_ca.err;
    EXPECT_NE(std::string::npos, waitForOutput("own-ca.pem").find("\"cert_path\": \"" + ca + "\""));
    CtlResult no_ca =
        ctl({"reconnect", "--connection-id", "12", "--server-ip", "10.1.2.4", "--server-port",
             "7001", "--session", "tok2", "--cert-path", dir.file("none.pem")});
    EXPECT_EQ(1, no_ca.status);
    EXPECT_EQ("aerolithctl: cannot read " + dir.file("none.pem") +
                  " (--cert-path): No such file or directory\n",
              no_ca.err);
    EXPECT_EQ(1, ctl({"connect", "--reload", "--connection-id", "13", "--server-ip", "10.1.2.5",
                      "--server-port", "7002", "--session", "t"})
                     .status); // unknown id: nothing added
    ctl({"connect", "--connection-id", "14", "--server-ip", "10.1.2.6", "--server-port", "7003",
         "--session", "t"});
    EXPECT_NE(std::string::npos,
              ctl({"--json", "status"})
                  .out.find("\"connection_list\":[{\"connection_id\":12,\"state\":\"unused\","
                            "\"status\":\"disconnected\"},{\"connection_id\":14,"));
    EXPECT_EQ("removed connection 12\n", ctl({"disconnect", "--connection-id", "12"}).out);
    EXPECT_NE(std::string::npos,
              ctl({"--json", "status"}).out.find("\"connection_list\":[{\"connection_id\":14,"));
    EXPECT_EQ("removed every connection\n", ctl({"disconnect", "--all"}).out);
    EXPECT_NE(std::string::npos, ctl({"--json", "status"}).out.find("\"connection_list\":null"));
}

TEST_F(CtlDaemonTest, StartIgnoresAnnouncementsOfAnotherUser)
{
    std::string why = otherUserUnavailable();
    if (!why.empty())
        GTEST_SKIP() << why;
    startDaemon();
    std::string before = readFile(state);
    // {"daemon_port": 1} from another user's process.
    std::string wire =
        std::string("\x42\x10\x00\x0b", 4) + "daemon_port" + std::string("\x01\x01\x01\x40", 4);
    int port = ui_port;
    EXPECT_EQ(0, runAsNobody([port, &wire] {
                  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
                  struct sockaddr_in addr = {};
                  addr.sin_family = AF_INET;
                  addr.sin_port = htons(static_cast<uint16_t>(port));
                  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
                  if (::connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) != 0)
                      return 2;
                  ssize_t n = ::send(fd, wire.data(), wire.size(), MSG_NOSIGNAL);
                  char byte;
                  ::recv(fd, &byte, 1, 0); // until aerolithctl has closed the connection
                  return n == static_cast<ssize_t>(wire.size()) ? 0 : 3;
              }));
    std::string err;
    for (int i = 0; i < 500 && err.find("refused") == std::string::npos; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        err = readFile(state + ".log");
    }
    EXPECT_NE(std::string::npos, err.find("refused the notification of another user")) << err;
    EXPECT_EQ(before, readFile(state));
    EXPECT_EQ(std::string::npos, readFile(dir.file("start.out")).find("{\"daemon_port\":1}"));
}

// A connection to the port aerolithctl listens on for the daemon's notifications.
int connectTo(int port)
{
    struct sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Sends {"notify": word} on a new connection, left open for the caller to close.
int sendNotify(int port, const std::string &word)
{
    std::string wire = std::string("\x42\x10\x00\x06", 4) + "notify" + std::string("\x10\x00", 2) +
                       static_cast<char>(word.size()) + word + std::string("\x40", 1);
    int fd = connectTo(port);
    if (fd >= 0 &&
        ::send(fd, wire.data(), wire.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(wire.size())) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Senders that connect and then say nothing (each one would hold a lone reader for its
// whole timeout) do not hold up the notifications behind them.
TEST_F(CtlDaemonTest, SilentConnectionsDoNotHoldUpLaterNotifications)
{
    startDaemon();
    std::vector<int> silent;
    for (int i = 0; i < 2; ++i) {
        silent.push_back(connectTo(ui_port));
        ASSERT_GE(silent.back(), 0);
    }
    auto sent = std::chrono::steady_clock::now();
    int fd = sendNotify(ui_port, "probe");
    ASSERT_GE(fd, 0);
    std::string out = waitForOutput("{\"notify\":\"probe\"}");
    // One reader after another would have waited 3 s for each silent connection first.
    EXPECT_LT(std::chrono::steady_clock::now() - sent, std::chrono::seconds(3)) << out;
    EXPECT_NE(std::string::npos, out.find("{\"notify\":\"probe\"}")) << out;
    ::close(fd);
    for (int s : silent) {
        ::close(s);
    }
}

// A flood of connections that say nothing takes a bounded number of descriptors (the rest
// wait in the kernel's backlog), and notifications are read again once it ends.
TEST_F(CtlDaemonTest, AFloodOfSilentConnectionsHoldsBoundedDescriptors)
{
    startDaemon();
    int baseline = CountOpenFdsOf(starter);
    ASSERT_GT(baseline, 0);
    // More than the accept queue (64) and the readers (4) hold, fewer than those plus the
    // listen backlog (64), so that every connect completes.
    std::vector<int> silent;
    for (int i = 0; i < 120; ++i) {
        silent.push_back(connectTo(ui_port));
        ASSERT_GE(silent.back(), 0);
    }
    auto start = std::chrono::steady_clock::now();
    while (CountOpenFdsOf(starter) < baseline + 64 &&
           std::chrono::steady_clock::now() - start < std::chrono::seconds(5)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Watched for a while: an unbounded loop would have taken all 120 by now.
    int most = 0;
    for (int i = 0; i < 30; ++i) {
        most = std::max(most, CountOpenFdsOf(starter));
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_GE(most, baseline + 64);
    EXPECT_LE(most, baseline + 64 + 4 + 4);

    for (int s : silent) {
        ::close(s);
    }
    int fd = sendNotify(ui_port, "after");
    ASSERT_GE(fd, 0);
    std::string out = waitForOutput("{\"notify\":\"after\"}");
    EXPECT_NE(std::string::npos, out.find("{\"notify\":\"after\"}")) << out;
    ::close(fd);
}

} // namespace
