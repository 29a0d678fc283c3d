// SPDX-License-Identifier: MPL-2.0
// The removal guard with the real detector on real folders: a burst of removals is
// measured whole (pauses included, removals already sent counted), a small session emptied
// with `rm -r folder/*` is held, and removals wait only while removals go on: writes in
// the folder or in the working directory never keep them waiting.
#include "client/core/removal-guard.h"
#include "client/linux/detector-linux.h"
#include "support/local-session.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <thread>

namespace
{

using Clock = std::chrono::steady_clock;

TEST(RemovalHoldLimits, HoldsMostOfASessionOrNearlyAllOfASmallOne)
{
    struct Case {
        uint64_t files, session;
        bool held;
    } cases[] = {
        {150, 200, true},   // most, and at least 100
        {120, 370, false},  // a third
        {100, 200, false},  // half is not more than half
        {99, 150, false},   // most, but fewer than 100 and short of 90 %
        {50, 50, true},     // `rm -r folder/*` of a small session
        {9, 10, true},      // 90 % of a session of 10
        {8, 9, false},      // a session of fewer than 10 files is never held whole
        {0, 0, false},
    };
    RemovalHoldLimits limits;
    for (const Case &c : cases) {
        EXPECT_EQ(c.held, limits.Holds(c.files, c.session)) << c.files << " of " << c.session;
    }
}

// Remembers the paths the detector reported created, so that a test knows every
// notification before a marker was handled.
class MarkerSink : public DetectorSink
{
public:
    void PushLocalEvent(const Event &e) override
    {
        if (e.m_type == Event::EV_CREATE) {
            std::lock_guard<std::mutex> guard(mutex);
            created.insert(e.m_path.c_str_utf8());
            cond.notify_all();
        }
    }
    void IssueRescan(uint64_t, const ustring &, bool) override {}
    void IssueExpand(uint64_t, const ustring &) override {}
    void ReportWatchLimit(uint64_t) override {}

    bool waitCreated(const std::string &path)
    {
        std::unique_lock<std::mutex> guard(mutex);
        return cond.wait_for(guard, std::chrono::seconds(10), [&] { return created.count(path) != 0; });
    }

private:
    std::mutex mutex;
    std::condition_variable cond;
    std::set<std::string> created;
};

const char *name(RemovalGuard::Admission a)
{
    return a == RemovalGuard::REMOVAL_GOES ? "goes" : a == RemovalGuard::REMOVAL_WAITS ? "waits" : "held";
}

class RemovalGuardTest : public ::testing::Test
{
protected:
    // Each test has a session id of its own: the guard is process-wide.
    RemovalGuardTest() : sess(next_sess++), session(sess), detector(&sink) {}

    void SetUp() override
    {
        guard().SetLimits(RemovalHoldLimits());
        ASSERT_EQ(0, detector.AddWatch(session.folder().c_str(), sess));
        ASSERT_EQ(0, detector.Run());
    }
    void TearDown() override
    {
        detector.Stop();
        detector.Join();
        guard().ForgetSession(sess);
    }

    static RemovalGuard &guard() { return RemovalGuard::getInstance(); }

    // Synced files "/<dir>/<prefix><i>" on the disk and in the database.
    void syncedFiles(const std::string &dir, const std::string &prefix, int count)
    {
        if (!dir.empty()) {
            ASSERT_EQ(0, ::mkdir(session.full(dir).c_str(), 0755));
            session.synced(dir, true);
        }
        for (int i = 0; i < count; ++i) {
            std::string path = dir + "/" + prefix + std::to_string(i);
            std::ofstream(session.full(path)) << i;
            session.synced(path);
        }
    }
    // Every notification made so far has been handled by the detector.
    void settle()
    {
        std::string marker = "/.marker-" + std::to_string(++markers);
        std::ofstream(session.full(marker)) << "";
        ASSERT_TRUE(sink.waitCreated(marker));
        ::unlink(session.full(marker).c_str());
    }
    RemovalGuard::Admission admit(const std::string &path, bool is_dir = false)
    {
        words = ustring();
        return guard().Admit(sess, session.db(), session.folder().c_str(), path.c_str(), is_dir, words);
    }
    // Asks as a worker does until the removal no longer waits (at most `limit`).
    RemovalGuard::Admission admitOnceQuiet(const std::string &path, bool is_dir = false,
                                           std::chrono::seconds limit = std::chrono::seconds(20))
    {
        Clock::time_point end = Clock::now() + limit;
        RemovalGuard::Admission a = admit(path, is_dir);
        while (a == RemovalGuard::REMOVAL_WAITS && Clock::now() < end) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            a = admit(path, is_dir);
        }
        return a;
    }
    // The 50 files of "/top*" and "/sub" are gone: held, whichever removal comes first.
    void expectEmptyingHeld()
    {
        settle();
        EXPECT_STREQ("held", name(admitOnceQuiet("/top7")));
        EXPECT_NE(std::string::npos, std::string(words.c_str_utf8()).find("50 of the session's 50"))
            << words.c_str_utf8();
        EXPECT_STREQ("held", name(admit("/sub", true)));
        EXPECT_EQ(2u, guard().HeldCount(sess));
    }
    // The removal went to the server: its row goes, as the worker's commit does.
    void sent(const std::string &path) { ASSERT_EQ(0, session.db().rmEventInfo(path.c_str())); }

    static uint64_t next_sess;
    uint64_t sess;
    LocalSession session;
    MarkerSink sink;
    Detector detector;
    ustring words;
    int markers = 0;
};

uint64_t RemovalGuardTest::next_sess = 100;

// `rm -r folder/*` leaves the hidden working directory (and the folder's token), and so
// does moving everything out (to the Trash, to another disk): a session of 50 files is
// emptied all the same, and held.
TEST_F(RemovalGuardTest, EmptyingASmallSessionIsHeld)
{
    syncedFiles("", "top", 30);
    syncedFiles("/sub", "low", 20);
    ASSERT_EQ(0, std::system(("rm -r '" + session.folder() + "'/*").c_str()));
    expectEmptyingHeld();
}

TEST_F(RemovalGuardTest, MovingEverythingOutOfASmallSessionIsHeld)
{
    syncedFiles("", "top", 30);
    syncedFiles("/sub", "low", 20);
    const std::string away = session.scratch().file("away");
    ASSERT_EQ(0, ::mkdir(away.c_str(), 0755));
    ASSERT_EQ(0, std::system(("mv '" + session.folder() + "'/* '" + away + "'/").c_str()));
    expectEmptyingHeld();
}

// A deletion that pauses: the first 150 of 400 files are a minority and go; once the
// rest is removed as well, the burst takes everything and none of the rest goes.
TEST_F(RemovalGuardTest, DeletionThatPausesIsHeldOnceItTakesMost)
{
    syncedFiles("", "f", 400);
    for (int i = 0; i < 150; ++i) {
        ASSERT_EQ(0, ::unlink(session.full("/f" + std::to_string(i)).c_str()));
    }
    settle();
    for (int i = 0; i < 150; ++i) {
        std::string path = "/f" + std::to_string(i);
        ASSERT_STREQ("goes", name(admitOnceQuiet(path))) << path << ": " << words.c_str_utf8();
        sent(path);
    }
    // The pause: longer than the wait for removals to stop.
    std::this_thread::sleep_for(std::chrono::seconds(5));
    for (int i = 150; i < 400; ++i) {
        ASSERT_EQ(0, ::unlink(session.full("/f" + std::to_string(i)).c_str()));
    }
    settle();
    EXPECT_STREQ("held", name(admitOnceQuiet("/f150")));
    EXPECT_NE(std::string::npos, std::string(words.c_str_utf8()).find("400 of the session's 400"))
        << words.c_str_utf8();
    for (int i = 151; i < 400; ++i) {
        ASSERT_STREQ("held", name(admit("/f" + std::to_string(i))));
    }
}

// A file written every 200 ms in the folder (a log, a download) and in the working
// directory does not keep a removal waiting; removals going on do, for as long as they go.
TEST_F(RemovalGuardTest, OnlyRemovalsInProgressKeepARemovalWaiting)
{
    syncedFiles("", "f", 40);
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        std::string work = session.folder() + "/.ZentoraWorkingDirectory";
        ::mkdir(work.c_str(), 0700);
        for (int i = 0; !stop; ++i) {
            std::ofstream(session.full("/app.log"), std::ios::app) << "line " << i << "\n";
            std::ofstream(work + "/scratch") << i;
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
    });
    struct Join {
        std::atomic<bool> &stop;
        std::thread &t;
        ~Join() { stop = true; t.join(); }
    } join{stop, writer};

    ASSERT_EQ(0, ::unlink(session.full("/f0").c_str()));
    Clock::time_point removed = Clock::now();
    EXPECT_STREQ("goes", name(admitOnceQuiet("/f0", false, std::chrono::seconds(6))));
    EXPECT_LT(Clock::now() - removed, std::chrono::seconds(5));

    // One removal every 300 ms for 3 s: the removal waits throughout, and goes after.
    Clock::time_point last = Clock::now();
    for (int i = 1; i <= 10; ++i) {
        ASSERT_EQ(0, ::unlink(session.full("/f" + std::to_string(i)).c_str()));
        last = Clock::now();
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        EXPECT_STREQ("waits", name(admit("/f1"))) << "after " << i << " removals";
    }
    EXPECT_STREQ("goes", name(admitOnceQuiet("/f1")));
    EXPECT_GE(Clock::now() - last, guard().quiet);
}

} // namespace
