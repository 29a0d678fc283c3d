// SPDX-License-Identifier: MPL-2.0
// The application object in process: its message thread, the status reply and the
// pieces the control thread uses to interrupt workers.
#include "client/core/app.h"
#include "client/core/registry.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace
{

std::string render(const PObject &obj)
{
    return obj.toString().c_str_utf8();
}

TEST(AppThreadTest, ConcurrentSendersEachGetTheirOwnReply)
{
    AerolithApp app;
    // The first run starts the message thread and returns 0; a second run on the same running
    // object must return -1.
    ASSERT_EQ(0, app.run());
    EXPECT_EQ(-1, app.run());
    std::vector<std::thread> senders;
    // One counter per sender, written only by its own thread and read only after every join, so no
    // lock is needed.
    std::vector<int> good(4, 0);
    for (int t = 0; t < 4; ++t) {
        senders.emplace_back([&app, &good, t] {
            for (int i = 0; i < 200; ++i) {
                PObject request;
                // Odd i sends get_status and even i an unknown action, so every sender mixes both
                // kinds of reply.
                request["action"] = (i % 2) != 0 ? "get_status" : "no_such_action";
                PObject reply;
                // The marker is set before sending; if it is still t afterwards, this sender's
                // reply object was filled without another thread's reply being swapped in.
                reply["mine"] = static_cast<uint64_t>(t); // the reply object is the sender's
                // A message counts only if all checks hold. For example, i = 3 is get_status and
                // must carry worker_list, while i = 4 is unknown and must not, yet still gets ack
                // "ok".
                if (app.send_message(request, reply) == 0 && reply["ack"].asString() == "ok" &&
                    reply["mine"].asUInt64() == static_cast<uint64_t>(t) &&
                    reply.hasMember("worker_list") == ((i % 2) != 0)) {
                    ++good[t];
                }
            }
        });
    }
    for (auto &s : senders) {
        s.join();
    }
    for (int t = 0; t < 4; ++t) {
        // Every one of a thread's 200 messages must have passed.
        EXPECT_EQ(200, good[t]) << t;
    }
    app.kill();
    app.kill(); // a second kill finds nothing to stop
}

TEST(AppThreadTest, AfterStopNothingWaitsForever)
{
    AerolithApp unstarted;
    unstarted.kill(); // never ran: returns at once

    AerolithApp app;
    ASSERT_EQ(0, app.run());
    PObject stop;
    stop["action"] = "stop";
    PObject reply;
    // The stop request itself is still answered with 0; only messages sent after it fail.
    EXPECT_EQ(0, app.send_message(stop, reply));
    EXPECT_EQ(-1, app.send_message(stop)); // the message thread has ended
    app.kill();
}

TEST(AppThreadTest, StatusListsRegisteredSessions)
{
    // Registry is a shared singleton, so it is cleared here and again at the end to keep these
    // entries out of other tests.
    Registry &reg = Registry::getInstance();
    reg.Clear();
    Registry::Entry paused;
    paused.sess_id = 9;
    paused.conn_id = 2;
    paused.pause = true;
    paused.local_path = "/srv/paused";
    Registry::Entry idle;
    idle.sess_id = 4;
    idle.conn_id = 2;
    idle.local_path = "/srv/idle";
    reg.Set(paused);
    // Session 9 is set first, yet the expected reply lists session 4 before it.
    reg.Set(idle);

    AerolithApp app;
    PObject reply;
    // get_status is called directly, without run, and reads only the registry entries set above.
    app.get_status(PObject(), reply);
    // The designed members as they were, and the state and the progress beside them: a
    // session that was never pulled is not idle yet. Each carries its folder.
    EXPECT_EQ("{\"connection_list\": null, \"session_list\": [{\"bytes_done\": 0, "
              "\"bytes_left\": 0, \"bytes_per_second\": 0, \"connection_id\": 2, "
              "\"files_done\": 0, \"files_left\": 0, \"files_unsized\": 0, "
              "\"folder\": \"/srv/idle\", \"idle_pulls\": 0, \"last_idle_pull\": 0, \"parked\": 0, \"pull_waiting\": 0, "
              "\"pulls_begun\": 0, \"session_id\": 4, \"state\": \"syncing\", "
              "\"status\": \"uptodate\", \"unfinished_files\": 0}, "
              "{\"bytes_done\": 0, \"bytes_left\": 0, \"bytes_per_second\": 0, "
              "\"connection_id\": 2, \"files_done\": 0, \"files_left\": 0, \"files_unsized\": 0, "
              "\"folder\": \"/srv/paused\", \"idle_pulls\": 0, \"last_idle_pull\": 0, \"parked\": 0, \"pull_waiting\": 0, "
              "\"pulls_begun\": 0, \"session_id\": 9, \"state\": \"paused\", \"status\": \"pause\", "
              "\"unfinished_files\": 0}], "
              "\"worker_list\": null}",
              render(reply));
    reg.Clear();
}

TEST(WorkerInterruptTest, BarrierWaitsForEveryRegisteredWorker)
{
    Worker::Barrier barrier;
    // With nobody registered, wait must return at once rather than block.
    barrier.wait(); // nobody registered
    for (int id = 0; id < 3; ++id) {
        barrier.increase(id);
    }
    std::vector<std::thread> workers;
    for (int id = 0; id < 3; ++id) {
        // Each of the three threads signals its own id once; the wait below must return only after
        // ids 0, 1 and 2 have all signalled.
        workers.emplace_back([&barrier, id] { barrier.signal(id); });
    }
    barrier.wait();
    for (auto &w : workers) {
        w.join();
    }

    AerolithApp app;
    app.interrupt_worker(Worker::AbortFilter()); // no workers: returns at once
}

// A set session decides alone, and session 0 matches any session. For example, session5_conn2
// rejects (6, 2) despite connection 2 and accepts (5, 3). Without a session, the connection
// decides, and an empty filter matches nothing.
TEST(WorkerInterruptTest, AbortFilterSelectsBySessionFirstThenConnection)
{
    Worker::AbortFilter none;
    Worker::AbortFilter session5;
    session5.setSession(5);
    Worker::AbortFilter all_sessions;
    all_sessions.setSession(0);
    Worker::AbortFilter conn2;
    conn2.setConnection(2);
    Worker::AbortFilter session5_conn2 = session5;
    session5_conn2.setConnection(2);
    const struct {
        const Worker::AbortFilter *filter;
        uint64_t sess;
        uint64_t conn;
        bool match;
    } cases[] = {
        {&none, 5, 2, false},           {&session5, 5, 9, true},       {&session5, 6, 2, false},
        {&all_sessions, 6, 9, true},    {&conn2, 7, 2, true},          {&conn2, 7, 3, false},
        {&session5_conn2, 6, 2, false}, {&session5_conn2, 5, 3, true},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(c.match, c.filter->matches(c.sess, c.conn)) << c.sess << "/" << c.conn;
    }
}

} // namespace
