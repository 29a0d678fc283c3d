// SPDX-License-Identifier: MPL-2.0
// What aerolithctl says in words: the status of every state a session and a connection can
// be in (against a stand-in that answers as the daemon does), wait-idle's timeout, init's
// files, the conflict copies and the log.
#include "ctl-fixture.h"
#include "support/server-process.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <string>

namespace
{

using nlohmann::json;

// Times in these answers are shown in UTC.
const uint64_t kSince = 1700000000; // 2023-11-14 22:13:20

class CtlTextTest : public CtlTest
{
protected:
    void SetUp() override
    {
        CtlTest::SetUp();
        const char *home = std::getenv("HOME");
        saved_home = home != nullptr ? home : "";
        ::setenv("HOME", dir.path().c_str(), 1);
        ::setenv("TZ", "UTC", 1);
    }
    void TearDown() override
    {
        ::setenv("HOME", saved_home.c_str(), 1);
        ::unsetenv("TZ");
        CtlTest::TearDown();
    }

    // The sessions aerolithctl would have added.
    void remember(const json &data)
    {
        ::mkdir(dir.file("xdg").c_str(), 0700);
        ::mkdir(dir.file("xdg/aerolithctl").c_str(), 0700);
        dir.write("xdg/aerolithctl/remembered.json", data.dump());
    }

    std::string saved_home;
};

// Every session and connection state of the status contract, the progress members, and
// the members an older daemon leaves out.
json StatusAnswerJson()
{
    return json{
        {"ack", "ok"},
        {"session_list",
         json::array(
             {{{"connection_id", 1},
               {"session_id", 1},
               {"unfinished_files", 28},
               {"status", "syncing"},
               {"state", "syncing"},
               {"files_done", 12},
               {"files_left", 28},
               {"bytes_done", 3355443},
               {"bytes_left", 7130317},
               {"files_unsized", 5},
               {"bytes_per_second", 1153434},
               {"seconds_left", 7},
               {"parked", 2},
               {"away",
                json::array({{{"code", -108},
                              {"text", "sub-folder away"},
                              {"detail", "nothing is mounted at '/home/u/A/usb'"},
                              {"path", "/usb"},
                              {"since", kSince}}})},
               {"parked_paths",
                json::array({{{"path", "/locked.doc"},
                              {"code", -23},
                              {"text", "file locked or no permission"},
                              {"retry_in", 12}}})},
               {"conditions",
                json::array({{{"code", -104},
                              {"text", "name cannot be synced"},
                              {"path", "/a\\b"},
                              {"since", kSince}}})}},
              {{"connection_id", 2},
               {"session_id", 2},
               {"unfinished_files", 3},
               {"status", "syncing"},
               {"state", "error"},
               {"files_done", 0},
               {"files_left", 3},
               {"bytes_done", 0},
               {"bytes_left", 0},
               {"files_unsized", 3},
               {"bytes_per_second", 0},
               {"last_error",
                {{"code", -22}, {"text", "local disk full"}, {"path", "/a/b"}, {"since", kSince}}}},
              {{"connection_id", 1},
               {"session_id", 3},
               {"unfinished_files", 0},
               {"status", "pause"}}})},
        {"connection_list",
         json::array({{{"connection_id", 1}, {"status", "connected"}, {"state", "connected"}},
                      {{"connection_id", 2},
                       {"status", "disconnected"},
                       {"state", "failed"},
                       {"last_error",
                        {{"code", -6},
                         {"text", "unknown token"},
                         {"detail", "the server refused the token of alice"},
                         {"since", kSince}}}},
                      {{"connection_id", 3}, {"status", "disconnected"}, {"state", "unused"}}})},
        {"worker_list", json::array({{{"session_id", 1},
                                      {"path", "/big.iso"},
                                      {"status", "downloading"},
                                      {"progress", 314572800},
                                      {"total_size", 1073741824}}})},
    };
}

PObject StatusAnswer()
{
    return ObjectFrom(StatusAnswerJson());
}

TEST_F(CtlTextTest, StatusTellsEveryStateInWords)
{
    remember({{"sessions",
               {{"1", {{"sync_folder", dir.file("A")}, {"view_id", 4}, {"connection_id", 1}}}}}});
    FakeUI daemon;
    daemon.answerWith(StatusAnswer());
    CtlResult r = ctl({"--port", std::to_string(daemon.port()), "status"});
    // A session in error and a failed connection: scripts learn it from the exit status.
    EXPECT_EQ(1, r.status) << r.err;
    EXPECT_EQ("session 1: syncing - ~/A <-> view 4 on connection 1\n"
              "  12 of 40 files, 3.2 MiB of 10.0 MiB, 1.1 MiB/s, about 7 s left (5 files of "
              "unknown size)\n"
              "  downloading /big.iso: 300.0 MiB of 1.0 GiB\n"
              "  2 events wait to be tried again\n"
              "    /locked.doc: file locked or no permission, again in 12 s\n"
              "  away: sub-folder away (code -108): nothing is mounted at '/home/u/A/usb' at "
              "/usb since 2023-11-14 22:13:20\n"
              "  note: name cannot be synced (code -104) at /a\\b since 2023-11-14 22:13:20\n"
              "session 2: error on connection 2\n"
              "  0 of 3 files (3 files of unknown size)\n"
              "  error: local disk full (code -22) at /a/b since 2023-11-14 22:13:20\n"
              "session 3: paused on connection 1\n"
              "connection 1: connected\n"
              "connection 2: failed - unknown token (code -6): the server refused the token of "
              "alice since 2023-11-14 22:13:20\n"
              "connection 3: not used by any session\n",
              r.out);
}

// A status answer of one session in `state` (with `pending` files) beside StatusAnswer's
// syncing session 1, which then is the only other one.
PObject AnswerWith(const json &session)
{
    json answer = StatusAnswerJson();
    answer["session_list"] = json::array({answer["session_list"][0], session});
    return ObjectFrom(answer);
}

// A session that never settles: wait-idle gives up with 4, naming what keeps it busy, and
// (not on a terminal) prints no progress line. The first question asks the daemon to pull
// at once.
TEST_F(CtlTextTest, WaitIdleTimesOutWithFour)
{
    FakeUI daemon;
    daemon.answerWith(AnswerWith({{"session_id", 3}, {"unfinished_files", 0}, {"state", "paused"}}));
    CtlResult r = ctl({"--port", std::to_string(daemon.port()), "wait-idle", "--timeout", "1"});
    EXPECT_EQ(4, r.status);
    EXPECT_EQ("", r.out);
    EXPECT_EQ("aerolithctl: not idle after 1 s: session 1 syncing, 28 pending\n", r.err);
    std::vector<PObject> asked = daemon.messages();
    ASSERT_GE(asked.size(), 2u);
    EXPECT_TRUE(asked[0]["pull_now"].asBool());
    EXPECT_FALSE(asked[1].hasMember("pull_now"));
}

// A session that cannot become idle by itself ends wait-idle at once with 5, named with its
// reason; a paused one with nothing pending is left alone.
TEST_F(CtlTextTest, WaitIdleEndsAtOnceWhenASessionCannotSettle)
{
    const json error = {{"code", -107},
                        {"text", "view missing or not granted"},
                        {"detail", "view 99 does not exist or the user may not use it"},
                        {"since", kSince}};
    struct Case {
        json session;
        std::string named;
    } cases[] = {
        {{{"session_id", 2}, {"unfinished_files", 0}, {"state", "error"}, {"last_error", error}},
         "session 2 error: view missing or not granted (code -107): view 99 does not exist or "
         "the user may not use it since 2023-11-14 22:13:20"},
        {{{"session_id", 2}, {"unfinished_files", 4}, {"state", "unavailable"}},
         "session 2 unavailable with 4 pending"},
        {{{"session_id", 2}, {"unfinished_files", 1}, {"state", "paused"}},
         "session 2 paused with 1 pending"},
        {{{"session_id", 2}, {"unfinished_files", 1}, {"status", "pause"}},
         "session 2 paused with 1 pending"},
    };
    for (const Case &c : cases) {
        FakeUI daemon;
        daemon.answerWith(AnswerWith(c.session));
        auto begun = std::chrono::steady_clock::now();
        CtlResult r = ctl({"--port", std::to_string(daemon.port()), "wait-idle"});
        EXPECT_EQ(5, r.status) << c.named;
        EXPECT_EQ("aerolithctl: cannot become idle: " + c.named + "\n", r.err);
        EXPECT_LT(std::chrono::steady_clock::now() - begun, std::chrono::seconds(5));
    }
}

// A failure that passes by itself (the server restarting: no answer) is waited out for a
// while; once it has lasted 30 s it ends wait-idle like any other error.
TEST_F(CtlTextTest, WaitIdleWaitsOutAPassingFailureForAWhile)
{
    const uint64_t now = static_cast<uint64_t>(std::time(nullptr));
    struct Case {
        uint64_t since;
        int status;
    } cases[] = {{now, 4}, {now - 31, 5}};
    for (const Case &c : cases) {
        FakeUI daemon;
        daemon.answerWith(AnswerWith({{"session_id", 2},
                                      {"unfinished_files", 1},
                                      {"state", "error"},
                                      {"last_error",
                                       {{"code", -2},
                                        {"text", "I/O error"},
                                        {"detail", "no answer from 127.0.0.1:7070"},
                                        {"since", c.since}}}}));
        CtlResult r =
            ctl({"--port", std::to_string(daemon.port()), "wait-idle", "--timeout", "1"});
        EXPECT_EQ(c.status, r.status) << r.err;
    }
}

// Idle sessions whose pull waits at the server (which answers it as soon as anything
// changes) settle within half a second; a paused one with nothing pending is named.
TEST_F(CtlTextTest, WaitIdleAnswersAtOnceWhenAllIsIdle)
{
    FakeUI daemon;
    daemon.answerWith(ObjectFrom(json{
        {"session_list",
         json::array({{{"session_id", 1},
                       {"unfinished_files", 0},
                       {"state", "idle"},
                       {"pulls_begun", 7},
                       {"last_idle_pull", 7},
                       {"pull_waiting", 1}},
                      {{"session_id", 3}, {"unfinished_files", 0}, {"state", "paused"}}})}}));
    auto begun = std::chrono::steady_clock::now();
    CtlResult r = ctl({"--port", std::to_string(daemon.port()), "wait-idle"});
    EXPECT_EQ(0, r.status) << r.err;
    EXPECT_EQ("idle: nothing left to sync (paused: session 3)\n", r.out);
    EXPECT_LT(std::chrono::steady_clock::now() - begun, std::chrono::milliseconds(1500));
}

// While "start" gives a new daemon its remembered sessions, status says it is starting
// (not "no sessions") and exits 0; wait-idle waits for it instead of calling it idle.
TEST_F(CtlTextTest, StatusSaysTheDaemonIsStartingWhileSessionsAreAddedAgain)
{
    remember({{"sessions",
               {{"1", {{"sync_folder", dir.file("A")}, {"view_id", 4}, {"connection_id", 1}}},
                {"2", {{"sync_folder", dir.file("B")}, {"view_id", 5}, {"connection_id", 1}}}}},
              {"paused", {{"1", false}, {"2", false}}},
              {"connections", {{"1", {{"action", "link_connection"}, {"connection_id", 1}}}}}});
    FakeUI daemon;
    daemon.answerWith(ObjectFrom(json{
        {"session_list",
         json::array({{{"session_id", 1},
                       {"connection_id", 1},
                       {"unfinished_files", 0},
                       {"state", "paused"}}})},
        {"connection_list", nullptr}}));
    dir.write("ctl.state", "daemon_port = " + std::to_string(daemon.port()) +
                               "\npid = " + std::to_string(::getpid()) + "\nreplaying = 1\n");
    CtlResult r = ctl({"status"});
    EXPECT_EQ(0, r.status) << r.err;
    EXPECT_EQ("the daemon is starting: re-adding 2 sessions\n"
              "session 1: starting (being added again) - ~/A <-> view 4 on connection 1\n"
              "session 2: starting (being added again) - ~/B <-> view 5 on connection 1\n",
              r.out);
    json answer = json::parse(ctl({"--json", "status"}).out);
    EXPECT_EQ(1, answer["starting"]);
    EXPECT_EQ("starting", answer["session_list"][1]["state"]);
    EXPECT_EQ(4, ctl({"wait-idle", "--timeout", "1"}).status);

    // Once the replay is done, session 1 is paused for real, and the remembered session 2
    // that the daemon lacks syncs nowhere: an error for status and wait-idle alike.
    dir.write("ctl.state", "daemon_port = " + std::to_string(daemon.port()) +
                               "\npid = " + std::to_string(::getpid()) + "\n");
    CtlResult after = ctl({"status"});
    EXPECT_EQ(1, after.status);
    EXPECT_EQ("session 1: paused - ~/A <-> view 4 on connection 1\n"
              "session 2: error - ~/B <-> view 5 on connection 1\n"
              "  error: not added to the daemon: remembered but not held by the daemon (see the "
              "output of 'aerolithctl start'); 'aerolithctl link' sends it again\n"
              "no connections (add one with 'aerolithctl connect')\n",
              after.out);
    EXPECT_EQ(5, ctl({"wait-idle"}).status);
}

// --watch goes on while no daemon answers (one that restarts) and shows it again once it
// is back; SIGTERM ends it with 0.
TEST_F(CtlTextTest, WatchWaitsOutADaemonRestart)
{
    std::string out = dir.file("watch.out");
    pid_t pid = spawnProgram(kCtl, {"--state", state, "status", "--watch"}, out,
                             dir.file("watch.err"));
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(WaitFor([&] {
        return readFile(out).find("; waiting for the daemon (Ctrl-C ends)") != std::string::npos;
    })) << readFile(out);
    FakeUI daemon;
    daemon.answerWith(StatusAnswer());
    dir.write("ctl.state", "daemon_port = " + std::to_string(daemon.port()) +
                               "\npid = " + std::to_string(::getpid()) + "\n");
    EXPECT_TRUE(WaitFor([&] {
        return readFile(out).find("session 1: syncing") != std::string::npos;
    })) << readFile(out);
    ::kill(pid, SIGTERM);
    EXPECT_EQ(0, waitStatus(pid));
}

TEST_F(CtlTextTest, InitWritesAWorkingSetUpAndOverwritesOnlyWithForce)
{
    CtlResult missing = ctl({"start"});
    EXPECT_EQ(1, missing.status);
    EXPECT_EQ("aerolithctl: no configuration at " + dir.file("xdg/aerolith/aerolith.conf") +
                  ": run 'aerolithctl init' first, or give --config FILE\n",
              missing.err);

    CtlResult first = ctl({"init", "--ui-port", "4000"});
    EXPECT_EQ(0, first.status) << first.err;
    EXPECT_EQ("made ~/xdg/aerolith\nmade ~/xdg-state/aerolith\nmade ~/xdg-state/aerolith/sessions\n"
              "wrote ~/xdg/aerolith/aerolith.conf\nwrote ~/xdg/aerolith/log-level\n"
              "wrote ~/xdg/aerolith/system.filter\n"
              "next: 'aerolithctl start' (or 'systemctl --user enable --now aerolith.service'), "
              "then 'aerolithctl connect'\n",
              first.out);
    std::string conf = readFile(dir.file("xdg/aerolith/aerolith.conf"));
    EXPECT_NE(std::string::npos, conf.find("ui_port = 4000\n")) << conf;
    EXPECT_NE(std::string::npos,
              conf.find("log_file_path = \"" + dir.file("xdg-state/aerolith/daemon.log") + "\""));
    EXPECT_NE(std::string::npos, readFile(dir.file("xdg/aerolith/system.filter"))
                                     .find("black_prefix = \".~lock.\", \"~$\""));

    dir.write("xdg/aerolith/aerolith.conf", "# mine\n");
    CtlResult again = ctl({"init"});
    EXPECT_EQ(0, again.status);
    EXPECT_EQ(0u, again.out.find("kept ~/xdg/aerolith/aerolith.conf (it exists; --force writes "
                                 "it again)\n"))
        << again.out;
    EXPECT_EQ("# mine\n", readFile(dir.file("xdg/aerolith/aerolith.conf")));
    EXPECT_EQ(0, ctl({"init", "--force"}).status);
    EXPECT_NE(std::string::npos, readFile(dir.file("xdg/aerolith/aerolith.conf")).find("ui_port"));
}

TEST_F(CtlTextTest, ConflictsAreListedBesideTheirFiles)
{
    std::string folder = dir.file("A");
    ::mkdir(folder.c_str(), 0700);
    ::mkdir((folder + "/sub").c_str(), 0700);
    ::mkdir((folder + "/.ZentoraWorkingDirectory").c_str(), 0700);
    dir.write("A/report.txt", "mine");
    dir.write("A/report_my_pc_Dec-08-140305-2026_Conflict.txt", "theirs");
    dir.write("A/sub/notes_OTHER_Jan-02-030405-2025_TailCharacterConflict_1", "x");
    dir.write("A/a_b_c.txt", "not a copy");
    // Made while the computer name was empty by default.
    dir.write("A/welcome__Dec-14-050710-2026_Conflict.txt", "old copy");
    dir.write("A/.ZentoraWorkingDirectory/t_PC_Dec-08-140305-2026_Conflict.txt", "scratch");
    remember({{"sessions", {{"1", {{"sync_folder", folder}, {"connection_id", 1}}}}},
              {"connections", {{"1", {{"computer_name", "my_pc"}}}}}});

    CtlResult r = ctl({"conflicts"});
    EXPECT_EQ(0, r.status) << r.err;
    EXPECT_EQ("session 1: /report_my_pc_Dec-08-140305-2026_Conflict.txt\n"
              "    is a Conflict copy of /report.txt, made on my_pc at Dec-08-140305-2026\n"
              "session 1: /sub/notes_OTHER_Jan-02-030405-2025_TailCharacterConflict_1\n"
              "    is a TailCharacterConflict copy of /sub/notes (which no longer exists), made "
              "on OTHER at Jan-02-030405-2025\n"
              "session 1: /welcome__Dec-14-050710-2026_Conflict.txt\n"
              "    is a Conflict copy of /welcome.txt (which no longer exists), made at "
              "Dec-14-050710-2026\n",
              r.out);
    json listed = json::parse(ctl({"--json", "conflicts", "--session-id", "1"}).out);
    ASSERT_EQ(3u, listed.size());
    EXPECT_EQ("", listed[2]["computer"]);
    EXPECT_EQ("/report.txt", listed[0]["original"]);
    EXPECT_TRUE(listed[0]["original_exists"].get<bool>());
    EXPECT_EQ(1, ctl({"conflicts", "--session-id", "7"}).status);
}

TEST_F(CtlTextTest, LogShowsTheLastLinesAcrossARotation)
{
    std::string conf = dir.write("conf", "log_file_path = ~/daemon.log\n");
    dir.write("daemon.log_0", "one\ntwo\n");
    dir.write("daemon.log", "three\nfour\n");
    CtlResult r = ctl({"log", "--config", conf, "-n", "3"});
    EXPECT_EQ(0, r.status) << r.err;
    EXPECT_EQ("two\nthree\nfour\n", r.out);
    std::string foreground = dir.write("fg.conf", "is_foreground = true\n");
    CtlResult fg = ctl({"log", "--config", foreground});
    EXPECT_EQ(1, fg.status);
    EXPECT_EQ(0u, fg.err.find("aerolithctl: the daemon logs to the output of 'aerolithctl start'"));
}

// -f prints what is added, to the file and to the new one a rotation starts, until SIGTERM
// ends it with status 0.
TEST_F(CtlTextTest, LogFollowsAcrossARotationUntilStopped)
{
    std::string conf = dir.write("conf", "log_file_path = ~/daemon.log\n");
    std::string log = dir.write("daemon.log", "old\n");
    std::string out = dir.file("follow.out");
    pid_t pid = spawnProgram(kCtl, {"--state", state, "log", "-f", "--config", conf}, out,
                             dir.file("follow.err"));
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(WaitFor([&] { return readFile(out) == "old\n"; }));
    std::ofstream(log, std::ios::app) << "added\n";
    ASSERT_TRUE(WaitFor([&] { return readFile(out) == "old\nadded\n"; }));
    // A line written just before the rotation is not lost.
    std::ofstream(log, std::ios::app) << "late\n";
    ASSERT_EQ(0, ::rename(log.c_str(), (log + "_0").c_str()));
    dir.write("daemon.log", "rotated\n");
    EXPECT_TRUE(WaitFor([&] { return readFile(out) == "old\nadded\nlate\nrotated\n"; }))
        << readFile(out);
    ::kill(pid, SIGTERM);
    EXPECT_EQ(0, waitStatus(pid));
}

} // namespace

namespace
{

// history and removed find the session of a local path from the folders of get_status (the
// deepest one when folders nest, by the path's words even where nothing exists), send the
// path inside it, and pass a refusal on with exit 1; a wrong command line sends nothing
// the daemon acts on and exits 2.
TEST_F(CtlTextTest, HistoryVerbsFindTheSessionOfAPathAndPassRefusalsOn)
{
    FakeUI daemon;
    daemon.answerWith(ObjectFrom(json{
        {"session_list", json::array({{{"session_id", 1}, {"folder", dir.file("A")}},
                                      {{"session_id", 2}, {"folder", dir.file("A/inner")}}})},
        {"error", "the server keeps no history"}}));
    dir.write("ctl.state", "daemon_port = " + std::to_string(daemon.port()) +
                               "\npid = " + std::to_string(::getpid()) + "\n");

    CtlResult r = ctl({"history", dir.file("A/inner/gone/../old.txt")});
    EXPECT_EQ(1, r.status);
    EXPECT_NE(std::string::npos, r.err.find("the server keeps no history")) << r.err;
    r = ctl({"removed", dir.file("A/x"), "--since", "2h"});
    EXPECT_EQ(1, r.status);
    std::vector<PObject> sent = daemon.messages();
    ASSERT_EQ(4u, sent.size());
    EXPECT_EQ("list_versions", sent[1]["action"].asString());
    EXPECT_EQ(2u, sent[1]["session_id"].asUInt64());
    EXPECT_EQ("/old.txt", sent[1]["path"].asString());
    EXPECT_EQ("list_removed", sent[3]["action"].asString());
    EXPECT_EQ(1u, sent[3]["session_id"].asUInt64());
    EXPECT_EQ("/x", sent[3]["path"].asString());
    EXPECT_EQ(7200u, sent[3]["since"].asUInt64());

    const std::vector<std::vector<std::string>> usage = {
        {"history"},
        {"history", dir.file("elsewhere/f")},
        {"removed", dir.file("A"), "--since", "2x"},
        {"removed", dir.file("A")},
        {"removed", dir.file("A"), "--session-id", "2", "--since", "1d"},
    };
    for (const auto &args : usage) {
        EXPECT_EQ(2, ctl(args).status) << args.size() << " " << args[0];
    }
    sent = daemon.messages();
    for (size_t i = 4; i < sent.size(); ++i) {
        EXPECT_EQ("get_status", sent[i]["action"].asString()) << "sent after a usage error";
    }
}

} // namespace
