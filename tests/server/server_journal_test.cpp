// SPDX-License-Identifier: MPL-2.0
// aerolith-server's journal as the pullers see it: the pull cursor, resume conditions,
// paging under a concurrent writer, removals with max_id, keep-alives and durability
// across kill -9.
#include "server-test-util.h"

#include <chrono>
#include <set>
#include <thread>

namespace
{

using namespace servertest;

// Drives a running server through client requests and admin commands to check the pull journal. It
// covers which entries a pull reports and in what order, how conditions filter them, and how
// paging behaves while another connection writes. It also covers how removals check sync_id and
// max_id, how keep-alives, held pulls and injected faults shape answers, and that answered changes
// outlive a kill -9. Paths turns a pull answer into its event paths, marking tombstones with "
// (removed)", so each test can compare whole lists. ServerKeepAlive differs from the shared
// fixture only by passing --keepalive 1 through ServerOptions.
std::vector<std::string> Paths(const PObject &pull)
{
    std::vector<std::string> out;
    for (const PObject &e : pull["event_list"].asArray())
        out.push_back(Text(e["path"]) + (e["is_removed"].asBool() ? " (removed)" : ""));
    return out;
}

class ServerJournal : public ServerFixture
{
};

TEST_F(ServerJournal, PullReportsTheLatestStatePerPathInSyncIdOrder)
{
    // Ids run a1 < b1 < a2, then the removal of b.txt takes the next id, then c1 follows.
    uint64_t a1 = Upload("/d/a.txt", "one", 0)["sync_id"].asUInt64();
    uint64_t b1 = Upload("/d/b.txt", "b", 0)["sync_id"].asUInt64();
    uint64_t a2 = Upload("/d/a.txt", "two", a1)["sync_id"].asUInt64();
    ASSERT_EQ(AnswerCode(Remove("/d/b.txt", b1, b1)), 0u);
    uint64_t c1 = Upload("/e/c.txt", "c", 0)["sync_id"].asUInt64();

    // A pull from 0 skips the tombstone of b.txt and reports each live path once, at its latest
    // id.
    PObject all = Pull(0);
    EXPECT_EQ(Paths(all), (std::vector<std::string>{"/d", "/d/a.txt", "/e", "/e/c.txt"}));
    uint64_t prev = 0;
    for (const PObject &e : all["event_list"].asArray()) {
        EXPECT_GT(e["sync_id"].asUInt64(), prev);
        prev = e["sync_id"].asUInt64();
        if (!e["is_dir"].asBool()) {
            // A file's max_id is its own id; only directories carry a newer one.
            EXPECT_EQ(e["max_id"].asUInt64(), e["sync_id"].asUInt64());
        }
        EXPECT_FALSE(e.hasMember("exec_bit"));
    }
    // The directory's max_id is the newest change below it, the removal of b.txt included.
    EXPECT_EQ(all["event_list"][0u]["max_id"].asUInt64(), a2 + 1);
    // Entry 1 is /d/a.txt, whose hash must be 32 characters long.
    EXPECT_EQ(all["event_list"][1u]["file"]["hash"].asString().length(), 32u);
    // The cursor is the id of the newest reported change, c1 itself, not one past it.
    EXPECT_EQ(all["next_sync_id"].asUInt64(), c1);
    // From a position, the tombstone is reported.
    EXPECT_EQ(Paths(Pull(b1)), (std::vector<std::string>{"/d/a.txt", "/d/b.txt (removed)",
                                                         "/e", "/e/c.txt"}));
    // Re-created after removal: a new live entry.
    Upload("/d/b.txt", "again", 0);
    // The new upload is the only change after c1, so it is the sole entry and it is reported live.
    EXPECT_EQ(Paths(Pull(c1)), (std::vector<std::string>{"/d/b.txt"}));
    // Non-recursive lists only direct children; a sub-folder pull gives relative paths.
    Upload("/d/sub/deep.txt", "deep", 0);
    // /d/sub is not a direct child of /, so the non-recursive root pull leaves it out; under /d it
    // appears as /sub.
    EXPECT_EQ(Paths(Pull(0, "/", false)), (std::vector<std::string>{"/d", "/e"}));
    EXPECT_EQ(Paths(Pull(0, "/d", false)),
              (std::vector<std::string>{"/a.txt", "/b.txt", "/sub"}));
    // A missing path and a path that names a file are both answered with 0x3003 rather than an
    // empty list.
    EXPECT_EQ(AnswerCode(Pull(0, "/missing")), 0x3003u);
    EXPECT_EQ(AnswerCode(Pull(0, "/d/a.txt")), 0x3003u);
    // Nothing new: the position comes back even while another view changes.
    uint64_t head = Pull(0)["next_sync_id"].asUInt64();
    // bob's view changes through an admin put, which must not move alice's cursor.
    ServerAccount bob = server.createAccount("bob", "other");
    server.admin({"put", std::to_string(bob.view_id), "/x", Local("x")});
    EXPECT_EQ(Pull(head)["next_sync_id"].asUInt64(), head);
    EXPECT_TRUE(Pull(head)["event_list"].asArray().empty());
    // A position beyond any the server issued (its journal went back) is answered
    // with the server's own latest one, so the client notices and stops.
    PObject beyond = Pull(head + 1000);
    // The answer is at least head, since the server's latest id is not behind it, and below the
    // asked head + 1000.
    EXPECT_GE(beyond["next_sync_id"].asUInt64(), head);
    EXPECT_LT(beyond["next_sync_id"].asUInt64(), head + 1000);
    EXPECT_TRUE(beyond["event_list"].asArray().empty());
}

TEST_F(ServerJournal, ConditionsSelectWhatALoosenedFilterHid)
{
    // /Photos and /Photosynth share a prefix, and .hidden has only a leading dot. old.txt ends as
    // a tombstone. raw.cr2 is 5000 bytes and every other file is 1 to 4.
    Upload("/Photos/IMG.JPG", "jpeg", 0);
    Upload("/Photos/raw.cr2", std::string(5000, 'r'), 0);
    Upload("/Photosynth/p.txt", "p", 0);
    Upload("/docs/.hidden", "h", 0);
    Upload("/docs/notes.txt", "n", 0);
    uint64_t s = Upload("/docs/old.txt", "o", 0)["sync_id"].asUInt64();
    ASSERT_EQ(AnswerCode(Remove("/docs/old.txt", s, s)), 0u);
    struct Case {
        const char *name;
        PObject cond;
        uint64_t since;
        std::vector<std::string> expect;
    };
    // Builds the condition map from key/value pairs given inline in each case.
    auto cond = [](std::initializer_list<std::pair<const char *, PObject>> kv) {
        PObject c;
        c.asMap();
        for (auto &p : kv)
            c[p.first] = p.second;
        return c;
    };
    // Cases with both size bounds list no directories, while a single bound is ignored and the
    // whole live tree comes back. Tombstones need a position after 0, here 1 and s - 1.
    const Case cases[] = {
        {"name, any case", cond({{"name", "img.jpg"}}), 0, {"/Photos/IMG.JPG"}},
        {"extension, any case", cond({{"extension", "jpg"}}), 0, {"/Photos/IMG.JPG"}},
        {"extension *", cond({{"extension", "*"}}), 0,
         {"/Photos/IMG.JPG", "/Photos/raw.cr2", "/Photosynth/p.txt", "/docs/.hidden",
          "/docs/notes.txt"}},
        {"a leading dot is no extension", cond({{"extension", "hidden"}}), 0, {}},
        {"prefix matches itself and below, not siblings", cond({{"prefix", "/photos"}}), 0,
         {"/Photos", "/Photos/IMG.JPG", "/Photos/raw.cr2"}},
        {"size bounds inclusive", cond({{"min_size", 1u}, {"max_size", 4u}}), 0,
         {"/Photos/IMG.JPG", "/Photosynth/p.txt", "/docs/.hidden", "/docs/notes.txt"}},
        {"size without both bounds is ignored", cond({{"min_size", 4000u}}), 0,
         {"/Photos", "/Photos/IMG.JPG", "/Photos/raw.cr2", "/Photosynth", "/Photosynth/p.txt",
          "/docs", "/docs/.hidden", "/docs/notes.txt"}},
        {"tombstones by name", cond({{"name", "old.txt"}}), 1, {"/docs/old.txt (removed)"}},
        {"no tombstones by size", cond({{"min_size", 0u}, {"max_size", 10u}}), s - 1, {}},
        {"kinds combine", cond({{"prefix", "/docs"}, {"extension", "txt"}}), 0,
         {"/docs/notes.txt"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Each case pulls afresh with its condition added. Both lists are sorted, so only
        // membership is checked, not the server's order.
        PObject req = PullRequest(c.since);
        req["condition"] = c.cond;
        std::vector<std::string> got = Paths(Send(6, "pull_event", req));
        std::sort(got.begin(), got.end());
        std::vector<std::string> want = c.expect;
        std::sort(want.begin(), want.end());
        EXPECT_EQ(got, want);
    }
}

TEST_F(ServerJournal, PagingAcrossAConcurrentWriterNeitherLosesNorRepeats)
{
    // The server restarts with --page 2 so 26 entries take many pulls, and the client is replaced
    // because its connection went with the stopped process.
    ASSERT_TRUE(server.stop());
    ServerProcess::Options o;
    o.extra_args = {"--page", "2"};
    ASSERT_TRUE(server.start(o));
    client = NewClient();
    ASSERT_TRUE(client);
    // Six files go in first and the writer adds 20 more, all at the root, so no parent directories
    // appear and exactly 26 paths are expected.
    for (int i = 0; i < 6; ++i)
        Upload("/f" + std::to_string(i), "x", 0);
    std::atomic<bool> writing{true};
    // The writer has its own connection so its uploads interleave with the pulls on the main one;
    // it stops if that connection could not be made.
    std::thread writer([&] {
        std::unique_ptr<ServerClient> w = NewClient();
        for (int i = 0; i < 20 && w; ++i)
            Send(23, "upload", UploadRequest("/w" + std::to_string(i), Local("w"), 0), w.get());
        writing = false;
    });
    // seen catches any sync_id reported on two pages; paths collects every reported path for the
    // final count.
    std::set<uint64_t> seen;
    std::set<std::string> paths;
    uint64_t pos = 0;
    // The deadline bounds the loop if the cursor never settles.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (std::chrono::steady_clock::now() < deadline) {
        // Read before the pull: a pull that finds nothing new after the writer ended has
        // seen all of its changes.
        bool was_writing = writing;
        PObject page = Pull(pos);
        EXPECT_LE(page["event_list"].asArray().size(), 2u);
        for (const PObject &e : page["event_list"].asArray()) {
            EXPECT_TRUE(seen.insert(e["sync_id"].asUInt64()).second) << "repeated";
            paths.insert(Text(e["path"]));
        }
        uint64_t next = page["next_sync_id"].asUInt64();
        // Stopping needs both an unmoved cursor and a writer that had finished before this pull;
        // an unmoved cursor alone may only mean the writer is between uploads.
        if (next == pos && !was_writing)
            break;
        pos = next;
    }
    // The writer is joined before the count so all 20 of its uploads have been answered.
    writer.join();
    EXPECT_EQ(paths.size(), 26u);
}

TEST_F(ServerJournal, RemoveHonoursSyncIdAndMaxId)
{
    uint64_t f = Upload("/file", "f", 0)["sync_id"].asUInt64();
    uint64_t g = Upload("/file", "g", f)["sync_id"].asUInt64();
    // f was superseded by g, so removing against f is refused, with a code different from the one
    // for a never-written path.
    EXPECT_EQ(AnswerCode(Remove("/file", f, f)), 0xA002u);
    EXPECT_EQ(AnswerCode(Remove("/nothing", 1, 1)), 0xA001u);
    EXPECT_EQ(AnswerCode(Remove("/file", g, g)), 0u);
    // Once removed, the path answers like one that does not exist.
    EXPECT_EQ(AnswerCode(Remove("/file", g, g)), 0xA001u);

    Upload("/top/a/x.txt", "x", 0);
    Upload("/top/a/y.txt", "y", 0);
    Upload("/top/b.txt", "b", 0);
    uint64_t seen_max = Upload("/top/a/z/w.txt", "w", 0)["sync_id"].asUInt64();
    // /top's own sync_id comes from the admin listing of view 1, since each upload answers with
    // its file's id.
    nlohmann::json top, ls = server.adminJson({"ls", "1"});
    for (auto &e : ls["entries"])
        if (e["path"] == "/top")
            top = e;
    // Another client adds below /top after the remover last looked.
    Put("/top/late.txt", "late");
    // seen_max predates late.txt, so the subtree holds a change newer than the given max_id and
    // the removal is refused.
    EXPECT_EQ(AnswerCode(Remove("/top", top["sync_id"].get<uint64_t>(), seen_max)), 0xA002u);
    uint64_t head = Pull(0)["next_sync_id"].asUInt64();
    // With the journal head as max_id, no change below /top is newer, and the removal goes
    // through.
    PObject rm = Remove("/top", top["sync_id"].get<uint64_t>(), head);
    ASSERT_EQ(AnswerCode(rm), 0u);
    // Post-order, consecutive ids, the directory last.
    PObject pulled = Pull(head);
    EXPECT_EQ(Paths(pulled),
              (std::vector<std::string>{"/top/a/x.txt (removed)", "/top/a/y.txt (removed)",
                                        "/top/a/z/w.txt (removed)", "/top/a/z (removed)",
                                        "/top/a (removed)", "/top/b.txt (removed)",
                                        "/top/late.txt (removed)", "/top (removed)"}));
    // Each tombstone takes the next id after head, so the eight run from head + 1 to head + 8, and
    // the answer's sync_id is the last one, the directory's.
    uint64_t id = head;
    for (const PObject &e : pulled["event_list"].asArray())
        EXPECT_EQ(e["sync_id"].asUInt64(), ++id);
    EXPECT_EQ(rm["sync_id"].asUInt64(), id);
    // Entry 7 is /top itself; its max_id equals its own id because its removal is the newest
    // change below it.
    EXPECT_EQ(pulled["event_list"][7u]["max_id"].asUInt64(), id);
}

class ServerKeepAlive : public ServerFixture
{
protected:
    // Passes --keepalive 1 to the server this fixture starts.
    ServerProcess::Options ServerOptions() override
    {
        ServerProcess::Options o;
        o.extra_args = {"--keepalive", "1"};
        return o;
    }
};

TEST_F(ServerKeepAlive, DelaySendsKeepAlivesAndStallSendsNone)
{
    // The injected delay is three times the keep-alive setting, so at least two keep-alives arrive
    // before the answer.
    server.admin({"fault", "add", "delay", "3", "--action", "pull_event"});
    int keepalives = 0;
    PObject ans = Send(6, "pull_event", PullRequest(0), nullptr, &keepalives);
    EXPECT_EQ(AnswerCode(ans), 0u);
    EXPECT_GE(keepalives, 2);
    // A stall holds the answer back without any keep-alive, yet the request is still answered with
    // code 0.
    server.admin({"fault", "add", "stall", "2", "--action", "pull_event"});
    ans = Send(6, "pull_event", PullRequest(0), nullptr, &keepalives);
    EXPECT_EQ(AnswerCode(ans), 0u);
    EXPECT_EQ(keepalives, 0);
}

// A pull that asks for a hold and finds nothing new waits, with keep-alives, until an
// upload to its view commits (and then reports it) or until its bound passes.
TEST_F(ServerKeepAlive, HeldPullAnswersOnTheNextUploadOrAtItsBound)
{
    // A separate connection reads the hello answer, which must advertise a nonzero pull_hold_ms.
    std::unique_ptr<ServerClient> fresh(new ServerClient(server.port()));
    ASSERT_EQ(fresh->open(), 0);
    PObject hello;
    ASSERT_EQ(fresh->request(14, "connect", Base(), hello), 0);
    EXPECT_GT(hello["server"]["pull_hold_ms"].asUInt64(), 0u);

    uint64_t head = Upload("/first.txt", "1", 0)["sync_id"].asUInt64();
    using Clock = std::chrono::steady_clock;
    std::thread writer([&] {
        std::unique_ptr<ServerClient> w = NewClient();
        // Long enough for the pull below to be waiting; the result holds either way.
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        if (w)
            Send(23, "upload", UploadRequest("/late.txt", Local("late"), 0), w.get());
    });
    // hold_ms asks the server to wait, because nothing is newer than head when the pull arrives.
    PObject req = PullRequest(head);
    req["hold_ms"] = 30000u;
    int keepalives = 0;
    auto t0 = Clock::now();
    PObject ans = Send(6, "pull_event", req, nullptr, &keepalives);
    double waited = std::chrono::duration<double>(Clock::now() - t0).count();
    writer.join();
    EXPECT_EQ(Paths(ans), (std::vector<std::string>{"/late.txt"}));
    EXPECT_TRUE(ans["held"].asBool());
    EXPECT_GE(keepalives, 1);
    // The wait stays well under the 30000 hold, so the upload, not the bound, ended it.
    EXPECT_LT(waited, 20.0);

    head = ans["next_sync_id"].asUInt64();
    req = PullRequest(head);
    // With no writer this time, the hold runs out. The answer is empty, the cursor is unchanged,
    // and the wait is at least 1.9 seconds, a small margin below 2000.
    req["hold_ms"] = 2000u;
    t0 = Clock::now();
    ans = Send(6, "pull_event", req);
    waited = std::chrono::duration<double>(Clock::now() - t0).count();
    EXPECT_TRUE(ans["event_list"].asArray().empty());
    EXPECT_EQ(ans["next_sync_id"].asUInt64(), head);
    EXPECT_GE(waited, 1.9);
    // Without the key the answer comes at once, as before.
    EXPECT_FALSE(Pull(head).hasMember("held"));
}

TEST_F(ServerKeepAlive, FaultKindsAnswerAsInjected)
{
    // --count 2 makes the error answer exactly the next two pulls; the third pull is normal.
    server.admin({"fault", "add", "error", "0x3002", "--action", "pull_event", "--count", "2"});
    EXPECT_EQ(AnswerCode(Pull(0)), 0x3002u);
    EXPECT_EQ(AnswerCode(Pull(0)), 0x3002u);
    EXPECT_EQ(AnswerCode(Pull(0)), 0u);
    server.admin({"fault", "add", "alive0", "--action", "pull_event"});
    EXPECT_EQ(Pull(0)["alive"].asUInt32(), 0u);
    client = NewClient();
    ASSERT_TRUE(client);
    server.admin({"fault", "add", "close", "--action", "pull_event"});
    PObject ans;
    // The close fault drops the connection, so request returns a negative result instead of an
    // answer code.
    EXPECT_LT(client->request(6, "pull_event", PullRequest(0), ans), 0);
    // The reject fault on accept fails one connect, while the next NewClient succeeds, so it fires
    // once.
    server.admin({"fault", "add", "reject", "--action", "accept"});
    ServerClient rejected(server.port());
    ASSERT_EQ(rejected.open(), 0);
    EXPECT_NE(rejected.connect(acct), 0);
    EXPECT_TRUE(NewClient() != nullptr);
    // A bad token still sees its own code before any fault.
    client = NewClient();
    ASSERT_TRUE(client);
    // With no --action, this error fault is not tied to pull_event.
    server.admin({"fault", "add", "error", "0x4002"});
    PObject bad = PullRequest(0);
    bad["session"] = "nope";
    // The bad session is refused with its own code and leaves the fault in place, so the next
    // valid pull receives it.
    EXPECT_EQ(AnswerCode(Send(6, "pull_event", bad)), 0x1001u);
    EXPECT_EQ(AnswerCode(Pull(0)), 0x4002u);
    // Every fault added in this test has fired, so the list comes back empty.
    EXPECT_EQ(server.adminJson({"fault", "list"})["faults"].size(), 0u);
}

TEST_F(ServerJournal, AnsweredChangesSurviveKillNine)
{
    // 700 * 1024 bytes from RandomBytes, large enough to span many writes.
    std::string content = RandomBytes(700 * 1024, 12);
    PObject up = Upload("/durable.bin", content, 0);
    ASSERT_EQ(AnswerCode(up), 0u);
    uint64_t sync_id = up["sync_id"].asUInt64();
    // The kill follows the answer with no orderly stop, so the file is kept only if the server
    // made it durable before answering.
    server.kill9();
    ASSERT_TRUE(server.start());
    client = NewClient();
    ASSERT_TRUE(client);
    // After restart the file must come back with the same id and, through the admin get, the same
    // bytes.
    PObject pull = Pull(0);
    ASSERT_EQ(Paths(pull), (std::vector<std::string>{"/durable.bin"}));
    EXPECT_EQ(pull["event_list"][0u]["sync_id"].asUInt64(), sync_id);
    std::string out = tmp.file("after");
    ASSERT_TRUE(server.adminJson({"get", "1", "/durable.bin", out}).is_object());
    EXPECT_TRUE(readFile(out) == content);
    // New changes continue the id sequence.
    EXPECT_GT(Upload("/next", "n", 0)["sync_id"].asUInt64(), sync_id);
}

} // namespace
